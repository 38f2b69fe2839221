// Timer service: wall-clock time in whole milliseconds, timers, and the one
// timer thread that serves them.
//
// Every instant is an absolute CLOCK_REALTIME `timespec`, normalised
// (0 <= tv_nsec < 1e9); instants read from the clock hold whole milliseconds.
// Durations are whole milliseconds in an `int`, never negative.
//
// Lock order: the space's lock, then the timer heap's lock, then a monitor's
// own mutex. The timer thread triggers proxies while it holds the heap's lock;
// timers are started outside every lock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <queue>
#include <vector>

#include "kelvora/thread.h"

namespace kelvora {

namespace internal {
struct TimerThreadAccess;
}  // namespace internal

// Wakes one proxy at wall-clock due times: once (period 0) or every period.
// Calling order: construct on a proxy, `start` once, optionally `stop`. A
// started timer belongs to the timer thread until it is finished or dropped,
// so it must not be destroyed or started again before then; the system
// creates timers on the heap and never frees them.
class Timer {
 public:
  explicit Timer(Proxy& proxy);

  // First due time: now, aligned on the `align_ms` grid (below a second: the
  // grid counted from the start of the current second; a second or more: the
  // grid of whole `align_ms / 1000` seconds counted from the epoch; none for 0
  // or below), plus `delay_ms`. Then queues the timer. Any thread.
  void start(int delay_ms, int period_ms, int align_ms);

  // Uses `*t` unchanged as the first due time, writes "timer <n> started" and
  // a flushing end of line to standard output, then queues the timer.
  void start(timespec* t, int period_ms);

  // Clears `active`; the timer stays queued and is dropped without a trigger
  // when it next comes due. Any thread.
  void stop();

  // Triggers the proxy now, as the timer thread does when the timer is due.
  void trigger();

  uint32_t tid() const { return _nid; }
  // The next due time. Stable only while the timer is not queued.
  timespec* getTiming() { return &timing; }
  bool isCyclic() const { return period != 0; }
  bool isActive() const { return active.load(); }
  int getPeriod() const { return period; }

  // Time order reversed: true when this timer is due strictly later than `o`.
  bool operator<(const Timer& o) const;
  bool operator==(const Timer& o) const;

  // Stores the current wall-clock time, truncated to whole milliseconds.
  static void get_time(timespec* t);
  // Adds `ms` (0 or more) milliseconds to the normalised instant `*t`.
  static void inc_time(timespec* t, int ms);
  // True when `*a` is earlier than or the same instant as `*b`.
  static bool cmp_time(const timespec* a, const timespec* b);

 private:
  friend class TimerThread;
  friend struct CompareTimer;
  friend std::ostream& operator<<(std::ostream& os, Timer& t);

  static std::atomic<uint32_t> nid;
  uint32_t _nid;
  Proxy* _proxy;
  timespec timing;  // written by `start`, then only under the heap's lock
  int period;
  std::atomic<bool> active;
};

// Writes "Timer <n> <tv_sec> : <tv_nsec>" without an end of line.
std::ostream& operator<<(std::ostream& os, Timer& t);

// Heap order: true when a is due strictly later than b, so that the front of
// a heap ordered by it is the earliest timer.
struct CompareTimer {
  bool operator()(const Timer* a, const Timer* b) const;
};

// The one thread that serves every timer. It sleeps until the earliest due
// time or until a timer is queued, never polls, triggers a timer only once the
// clock has reached its due time, and re-arms a cyclic timer one period after
// the due time just served, so that after a stall it fires once per missed
// period and keeps its grid. Created by the library's static initialisation
// before `main`; it is the process's first Thread and never ends.
class TimerThread final : public Thread {
 public:
  TimerThread();

  static TimerThread* getInstance() { return singleton; }

  // Queues `t` and wakes the timer thread. Any thread, holding no monitor's
  // lock.
  void enque(Timer* t);

  void run(void*) override;

 private:
  friend struct internal::TimerThreadAccess;

  static TimerThread* singleton;

  // Guarded by heap_lock. The array grows as needed and never shrinks, so
  // serving and re-arming allocate nothing.
  std::priority_queue<Timer*, std::vector<Timer*>, CompareTimer> timers;
  // The timer thread holds heap_lock across its look at the heap and the
  // start of each wait, so a timer queued at any moment is seen in time.
  pthread_mutex_t heap_lock;
  pthread_cond_t heap_changed;
};

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// Timer service: time in whole milliseconds, timers, and the one timer thread
// that serves them.
//
// Every instant is an absolute `timespec` on the library's clock, normalised
// (0 <= tv_nsec < 1e9); instants read from the clock hold whole milliseconds.
// The clock is the wall clock (CLOCK_REALTIME) unless a test selected the
// manual clock of kelvora/testing.h before the library first used time.
// Durations are whole milliseconds in an `int`.
//
// Lock order (docs/architecture.md): the heap's lock comes after the space's
// locks and before a monitor's mutex. The timer thread triggers proxies with
// no lock of its own held, and timers are started and cancelled outside
// every monitor's mutex.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "kelvora/thread.h"

namespace kelvora {

namespace internal {
class TimerHeap;
struct TimerAccess;
}  // namespace internal

// Wakes one proxy at due times on the library's clock: once (period 0) or
// every period.
//
// Calling order: construct on a proxy, `start`, optionally `stop`; `start`
// again only once the timer is no longer queued (finished or dropped).
// Destroying a timer takes it off the queue and waits for a trigger of it
// that is under way, so no trigger follows the destruction; `cancel` does the
// same for a timer created with `new`. Errors in the arguments throw and
// change nothing.
class Timer {
 public:
  // A timer on `proxy`, which the caller keeps alive as long as the timer.
  explicit Timer(Proxy& proxy);
  // A timer that owns its proxy: destroying or cancelling the timer frees it.
  explicit Timer(std::unique_ptr<Proxy> proxy);
  // Takes the timer off the queue and waits for a trigger under way. Takes
  // the heap's lock: never destroy a timer while holding a monitor's mutex.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // First due time: now, aligned on the `align_ms` grid (below a second: the
  // grid counted from the start of the current second; a second or more: the
  // grid of whole `align_ms / 1000` seconds counted from the epoch; none for 0
  // or below), plus `delay_ms`. Then queues the timer. Any thread.
  // Throws std::invalid_argument for a negative delay or period, and
  // std::logic_error if the timer is queued already; either way nothing
  // changes. An allocation failure while queuing leaves it unqueued.
  void start(int delay_ms, int period_ms, int align_ms);

  // Uses `*t` unchanged as the first due time, writes "timer <n> started" and
  // a flushing end of line to standard output, then queues the timer. Throws
  // std::invalid_argument for a null or non-normalised instant or a negative
  // period, std::logic_error if queued already, before printing anything.
  void start(timespec* t, int period_ms);

  // Clears `active`; the timer stays queued and is dropped without a trigger
  // when it next comes due. A trigger already under way still happens. Any
  // thread.
  void stop();

  // Ends the timer: once `cancel` returns, its proxy is never triggered by it
  // again (a trigger under way on the timer thread is waited for), and the
  // timer, with its proxy if it owns it, has been deleted, whether it was
  // queued, being served, finished or never started. Only for a timer
  // created with `new`; the pointer is dangling afterwards. Any thread except
  // while holding a monitor's mutex; costs O(log n) in the queued timers.
  void cancel();

  // Triggers the proxy now, as the timer thread does when the timer is due.
  void trigger();

  uint32_t tid() const { return _nid; }
  // The next due time. Stable only while the timer is not queued.
  timespec* getTiming() KELVORA_NO_THREAD_SAFETY_ANALYSIS { return &timing; }
  bool isCyclic() const { return period != 0; }
  bool isActive() const { return active.load(); }
  int getPeriod() const { return period; }

  // Time order reversed: true when this timer is due strictly later than `o`.
  bool operator<(const Timer& o) const;
  bool operator==(const Timer& o) const;

  // Stores the current time of the library's clock, in whole milliseconds.
  static void get_time(timespec* t);
  // Adds `ms` (0 or more) milliseconds to the normalised instant `*t`.
  static void inc_time(timespec* t, int ms);
  // True when `*a` is earlier than or the same instant as `*b`.
  static bool cmp_time(const timespec* a, const timespec* b);

 private:
  friend class internal::TimerHeap;  // the lock that guards the heap fields below
  friend struct internal::TimerAccess;

  static constexpr size_t kNotQueued = static_cast<size_t>(-1);

  Timer(Proxy& proxy, internal::TimerHeap* heap);  // queued on `heap`

  static std::atomic<uint32_t> nid;
  uint32_t _nid;
  Proxy* _proxy;
  std::unique_ptr<Proxy> _owned_proxy;  // null unless the timer owns `_proxy`
  int period;
  std::atomic<bool> active;

  // The heap that queues the timer; its lock guards the fields below.
  internal::TimerHeap* const _heap;
  timespec timing KELVORA_GUARDED_BY(_heap);  // written by `start` before queueing
  timespec _key
      KELVORA_GUARDED_BY(_heap);  // heap order: the due time, or the re-arm instant if later
  uint64_t _seq KELVORA_GUARDED_BY(_heap) = 0;              // heap order among equal keys
  size_t _index KELVORA_GUARDED_BY(_heap) = kNotQueued;     // position in the heap
  bool _serving KELVORA_GUARDED_BY(_heap) = false;          // its proxy is being triggered
  size_t _herd_pos KELVORA_GUARDED_BY(_heap) = kNotQueued;  // while serving in a herd: its place
};

// Writes "Timer <n> <tv_sec> : <tv_nsec>" without an end of line.
std::ostream& operator<<(std::ostream& os, Timer& t);

// True when a is due strictly later than b, so that the front of a heap
// ordered by it is the earliest timer.
struct CompareTimer {
  bool operator()(const Timer* a, const Timer* b) const;
};

// The one thread that serves every timer. It sleeps until the earliest due
// time or until a timer is queued, never polls, and triggers a timer only once
// the clock has reached its due time, in due-time order (equal due times in
// queueing order). It re-arms a cyclic timer one period after the due time
// just served, so that after a stall it fires once per missed period and
// keeps its grid. Fairness when it falls behind: a re-armed timer whose next
// due time has already passed is queued behind every timer due by now, so a
// timer that cannot keep up delays each other timer by at most one round of
// the queue instead of starving it.
//
// A herd, 64 timers or more due at the same instant on the wall clock, is
// taken off the heap at once and triggered by the timer thread together with
// helper threads (one per further core, created with the first herd) and the
// thread agents it wakes: their triggers begin in queueing order but overlap,
// and the next due time is served once every trigger of the herd has ended.
// Cancelling a timer of a herd under way skips it if its trigger has not
// begun and otherwise waits for that trigger only. Under the manual clock of
// kelvora/testing.h every timer is served one at a time.
//
// The heap's lock is held only to look at and change the heap, never while a
// proxy is triggered, and a thread waiting to queue or cancel is let in
// before the next timer is served: `start` and `cancel` get in promptly
// however far behind the timer thread is.
//
// Created by the library's static initialisation before `main`; it is the
// process's first Thread and never ends. It reads no time until the first
// timer is queued.
class TimerThread final : public Thread {
 public:
  TimerThread();

  static TimerThread* getInstance() { return singleton; }

  // Queues `t`, whose due time and period are set, and wakes the timer
  // thread. Any thread outside every monitor's mutex. Throws
  // std::logic_error if `t` is queued already, std::bad_alloc if the heap
  // cannot grow; either way nothing is queued.
  void enque(Timer* t);

  void run(void*) override;

 private:
  friend struct internal::TimerAccess;
  static TimerThread* singleton;
};

}  // namespace kelvora

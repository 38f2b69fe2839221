// SPDX-License-Identifier: Apache-2.0
// The timer engine: the heap of queued timers, its lock and its conditions.
// Not installed.
//
// A TimerHeap knows nothing of threads or of the clock's kind: it is handed
// `now`. The thread that serves it (TimerThread::run) is a loop that takes
// the due timer, triggers it outside the lock, and waits until the front
// comes due; any number of other threads queue and cancel.
//
// The heap is a capability for clang's thread-safety analysis: it guards its
// own fields and the heap fields of every Timer it queues (`Timer::_heap`).
// Lock order: docs/architecture.md.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kelvora/thread.h"
#include "kelvora/timer.h"

namespace kelvora {
namespace internal {

class KELVORA_CAPABILITY("mutex") TimerHeap {
 public:
  TimerHeap();
  ~TimerHeap();
  TimerHeap(const TimerHeap&) = delete;
  TimerHeap& operator=(const TimerHeap&) = delete;

  // The heap of the process's timer thread; every Timer is queued on it.
  static TimerHeap& process();

  // --- For any thread (each takes the lock, letting the server in last) ---

  // Queues `t` due at `due`, re-armed every `period_ms` (0: once), and wakes
  // the server. Throws std::logic_error if `t` is queued already and
  // std::bad_alloc if the heap cannot grow; either way nothing changes.
  void push(Timer* t, const timespec& due, int period_ms);
  // As push, with the due time and period already in `t`.
  void push(Timer* t);
  // Throws std::logic_error, as push does, if `t` is queued.
  void check_not_queued(Timer* t);
  // Takes `t` off the heap if it is queued, then waits until a trigger of it
  // under way has ended: afterwards nothing of the heap touches `t`.
  void remove(Timer* t);
  // The earliest key, false when the heap is empty.
  bool front(timespec* key);
  // Wakes the server to look at the heap and the clock again.
  void poke();

  // A queued timer as a listing shows it.
  struct Listed {
    uint32_t timer;  // Timer::tid()
    uint32_t pid;    // the proxy it wakes
    timespec due;    // its next due time
    int period_ms;   // 0: once
  };
  // Up to `limit` queued timers, in heap order (the earliest first, the rest
  // unsorted), copied under the lock.
  std::vector<Listed> list(size_t limit);

  // --- For the serving thread, under the lock ---

  // Takes the lock without being announced, and gives it back.
  void lock() KELVORA_ACQUIRE() { pthread_mutex_lock(&_mutex); }
  void unlock() KELVORA_RELEASE() { pthread_mutex_unlock(&_mutex); }
  // Lets the threads waiting to queue or cancel in first.
  void let_in() KELVORA_REQUIRES(this) {
    while (_wanting.load() > 0)
      pthread_cond_wait(&_let_in, &_mutex);
  }
  // The earliest key, false when empty.
  bool front_locked(timespec* key) KELVORA_REQUIRES(this);
  // A timer taken off the heap to be triggered.
  struct Due {
    Timer* timer;  // null: nothing was due
    Proxy* proxy;  // what to trigger
    timespec due;  // the due time served
  };
  // The earliest timer whose key is not after `now`, taken off the heap;
  // stopped timers on the way are dropped without a trigger. A cyclic timer
  // is re-armed one period after the due time served, keyed `now` if that
  // is already past. The timer is marked serving: call `served` once its
  // trigger has ended.
  Due pop_due(const timespec& now) KELVORA_REQUIRES(this);
  void served(Timer* t) KELVORA_REQUIRES(this);
  // As pop_due for every timer keyed the earliest key, if that is not after
  // `now` and at least `min` timers have it; otherwise takes nothing and
  // returns false. They come in queueing order, taken off in O(their number
  // + the heap's size), each marked serving: call served_all once their
  // triggers have ended. Allocates only when the herd is larger than any
  // before.
  bool pop_herd(const timespec& now, size_t min, std::vector<Due>* out) KELVORA_REQUIRES(this);
  void served_all(const std::vector<Due>& herd) KELVORA_REQUIRES(this);

  // The state of each timer of the herd being served, by its place in it.
  // Whoever triggers a timer of the herd first claims it (pending ->
  // triggering) and then marks it triggered; `remove` takes a pending one
  // (-> skipped: never triggered), or waits for its trigger to end (->
  // released); either way the herd touches it no more.
  enum HerdState : uint8_t { pending, triggering, triggered, skipped, released };
  std::atomic<uint8_t>* herd_states() KELVORA_REQUIRES(this) { return _herd_states.get(); }
  // Waits for a queued timer or a poke; and as much until `deadline` on the
  // library's clock. Spurious wake-ups happen; the caller looks again.
  void wait() KELVORA_REQUIRES(this);
  void wait_until(const timespec& deadline) KELVORA_REQUIRES(this);

  // The lock itself: a test that holds it stalls the server.
  pthread_mutex_t* native() { return &_mutex; }
  size_t size_locked() const KELVORA_REQUIRES(this) { return _timers.size(); }

  // Holds the lock for a scope, announced: the server lets it in before it
  // serves its next timer.
  class KELVORA_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(TimerHeap& heap) KELVORA_ACQUIRE(heap);
    ~Hold() KELVORA_RELEASE();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    TimerHeap& _heap;
  };

 private:
  // `t` is queued on this heap: its heap fields are guarded by this lock.
  void mine(const Timer* t) const KELVORA_REQUIRES(this) KELVORA_ASSERT_CAPABILITY(t->_heap) {
    (void)t;
  }
  void check_not_queued_locked(Timer* t) KELVORA_REQUIRES(this);
  void queue_locked(Timer* t, timespec due, int period_ms) KELVORA_REQUIRES(this);
  void push_locked(Timer* t) KELVORA_REQUIRES(this);
  void remove_locked(Timer* t) KELVORA_REQUIRES(this);
  void sift_up(size_t i) KELVORA_REQUIRES(this);
  void sift_down(size_t i) KELVORA_REQUIRES(this);
  void place(size_t i, Timer* t) KELVORA_REQUIRES(this);
  bool before(const Timer* a, const Timer* b) const KELVORA_REQUIRES(this);
  bool keyed_at(size_t i, const timespec& key) const KELVORA_REQUIRES(this);

  pthread_mutex_t _mutex;
  pthread_cond_t _changed;  // a timer was queued or the server was poked
  pthread_cond_t _let_in;   // `_wanting` fell to zero
  pthread_cond_t _served;   // a trigger outside the lock has ended

  // A binary heap on (key, seq); each timer knows its index. The array grows
  // as needed and never shrinks, so serving and re-arming allocate nothing.
  std::vector<Timer*> _timers KELVORA_GUARDED_BY(this);
  std::unique_ptr<std::atomic<uint8_t>[]> _herd_states KELVORA_GUARDED_BY(this);
  size_t _herd_room KELVORA_GUARDED_BY(this) = 0;  // the length of _herd_states
  // pop_herd's (sequence number, position) pairs, kept for reuse.
  std::vector<std::pair<uint64_t, size_t>> _herd KELVORA_GUARDED_BY(this);
  uint64_t _next_seq KELVORA_GUARDED_BY(this) = 0;
  // Threads about to take the lock to queue or cancel.
  std::atomic<int> _wanting{0};
};

// The timer service's way into the private parts of Timer and TimerThread.
struct TimerAccess {
  // A timer queued on `heap` instead of the process's heap: for tests of the
  // heap, which serve it by hand.
  static std::unique_ptr<Timer> on_heap(Proxy& proxy, TimerHeap& heap);
  static void create_thread();
  // The due time as `getTiming` reads it: stable only while not queued.
  static const timespec& timing(const Timer& t) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
    return t.timing;
  }
};

}  // namespace internal
}  // namespace kelvora

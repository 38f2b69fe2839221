#include <errno.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "clock.h"
#include "internal.h"
#include "kelvora/timer.h"
#include "stats_internal.h"
#include "timer_internal.h"
#include "trace.h"

namespace kelvora {

namespace {

bool key_before(const timespec& ka, uint64_t sa, const timespec& kb, uint64_t sb) {
  if (ka.tv_sec != kb.tv_sec) return ka.tv_sec < kb.tv_sec;
  if (ka.tv_nsec != kb.tv_nsec) return ka.tv_nsec < kb.tv_nsec;
  return sa < sb;
}

}  // namespace

namespace internal {

// Creates the timer thread before any default-priority static initialiser of
// the program, so that it is the process's first Thread.
struct TimerThreadAccess {
  static void create() { TimerThread::singleton = new TimerThread(); }
  static pthread_mutex_t* heap_lock() { return &TimerThread::singleton->heap_lock.native; }
  static bool before(const Timer* a, const Timer* b) {
    return key_before(a->_key, a->_seq, b->_key, b->_seq);
  }
};

pthread_mutex_t* timer_heap_lock() {
  return TimerThreadAccess::heap_lock();
}

}  // namespace internal

namespace {
struct TimerThreadInit {
  TimerThreadInit() { internal::TimerThreadAccess::create(); }
};
__attribute__((init_priority(101))) TimerThreadInit timer_thread_init;
}  // namespace

TimerThread* TimerThread::singleton = nullptr;

TimerThread::TimerThread() : Thread(nullptr) {
  pthread_cond_init(&heap_changed, nullptr);
  pthread_cond_init(&let_in, nullptr);
  pthread_cond_init(&served, nullptr);
  release();
}

// --- The heap: a binary heap on (key, seq), each timer holding its index ---

void TimerThread::place(size_t i, Timer* t) {
  timers[i] = t;
  t->_index = i;
}

void TimerThread::sift_up(size_t i) {
  Timer* t = timers[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!internal::TimerThreadAccess::before(t, timers[parent])) break;
    place(i, timers[parent]);
    i = parent;
  }
  place(i, t);
}

void TimerThread::sift_down(size_t i) {
  Timer* t = timers[i];
  const size_t n = timers.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && internal::TimerThreadAccess::before(timers[child + 1], timers[child])) {
      ++child;
    }
    if (!internal::TimerThreadAccess::before(timers[child], t)) break;
    place(i, timers[child]);
    i = child;
  }
  place(i, t);
}

void TimerThread::push_locked(Timer* t) {
  internal::stats::add(internal::stats::timers);  // the gauge is the heap's size
  t->_seq = _next_seq++;
  timers.push_back(t);  // callers make room first: this never allocates
  sift_up(timers.size() - 1);
}

Timer* TimerThread::pop_front_locked() {
  Timer* front = timers.front();
  remove_locked(front);
  return front;
}

void TimerThread::remove_locked(Timer* t) {
  const size_t i = t->_index;
  if (i == Timer::kNotQueued) return;
  internal::stats::add(internal::stats::timers, -1);
  t->_index = Timer::kNotQueued;
  Timer* last = timers.back();
  timers.pop_back();
  if (last == t) return;
  place(i, last);
  sift_down(i);
  sift_up(last->_index);
}

void TimerThread::check_not_queued_locked(const Timer* t) const {
  if (t->_index != Timer::kNotQueued) {
    throw std::logic_error("kelvora::Timer::start: timer " + std::to_string(t->_nid) +
                           " is queued already");
  }
}

void TimerThread::queue_locked(Timer* t, const timespec& due, int period_ms) {
  check_not_queued_locked(t);
  if (timers.size() == timers.capacity()) timers.reserve(timers.size() * 2 + 16);  // may throw
  t->timing = due;
  t->_key = due;
  t->period = period_ms;
  t->active.store(true);
  push_locked(t);
  if (internal::manual_clock()) internal::timer_thread_idle(-1);  // to look again
  pthread_cond_signal(&heap_changed);
}

void TimerThread::enque(Timer* t) {
  HeapLock lock(*this);
  queue_locked(t, t->timing, t->period);
}

// --- The manual clock's view of the timer thread ---

namespace internal {

void timer_thread_clock_changed() {
  TimerThread* thread = TimerThread::getInstance();
  TimerThread::HeapLock lock(*thread);
  pthread_cond_signal(&thread->heap_changed);
}

int64_t timer_front_ms() {
  TimerThread* thread = TimerThread::getInstance();
  TimerThread::HeapLock lock(*thread);
  if (thread->timers.empty()) return INT64_MAX;
  const timespec& key = thread->timers.front()->_key;
  return static_cast<int64_t>(key.tv_sec) * 1000 + (key.tv_nsec + 999999) / 1000000;
}

}  // namespace internal

// --- Serving ---

namespace {

// For stats(): how long after its due time a timer's trigger returned, on the
// wall clock the timer thread waits on.
void record_lateness(const timespec& due) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t late =
      (static_cast<int64_t>(now.tv_sec) - due.tv_sec) * 1000000000 + (now.tv_nsec - due.tv_nsec);
  internal::stats::timer_lateness(late > 0 ? late : 0);
}

}  // namespace

void TimerThread::run(void*) {
  HeapLock lock(*this, /*announce=*/false);
  for (;;) {
    // Threads waiting to queue or cancel go first.
    while (_wanting.load() > 0)
      lock.wait(&let_in);
    // No time is read while the heap is empty, so the clock can still be
    // chosen after this thread has started (before main).
    if (timers.empty()) {
      if (internal::manual_clock()) internal::timer_thread_idle(internal::manual_now_ms());
      lock.wait(&heap_changed);
      continue;
    }
    Timer* front = timers.front();
    const timespec key = front->_key;
    timespec now;
    Timer::get_time(&now);
    const bool manual = internal::manual_clock();
    if (!Timer::cmp_time(&key, &now)) {
      // Woken by a queued timer, a spurious wake-up, the deadline or (manual
      // clock, waited on without a deadline) a step of the clock: in every
      // case look at the (possibly new) front again.
      if (manual) {
        internal::timer_thread_idle(internal::manual_now_ms());
        lock.wait(&heap_changed);
      } else {
        pthread_cond_timedwait(&heap_changed, &heap_lock.native, &key);
      }
      continue;
    }
    if (manual && !internal::quiet_for_serving()) {
      // Under the manual clock each trigger's consequences run before the
      // next timer is served, so that a test sees every trigger on its own.
      internal::timer_thread_idle(-1);
      lock.unlock();
      internal::wait_quiet_for_serving();
      lock.relock();
      continue;
    }
    pop_front_locked();
    if (!front->active.load()) continue;  // stopped: dropped silently
    const timespec due = front->timing;
    if (front->period != 0) {
      // Re-armed before the trigger: one period after the due time served,
      // on the old grid. Behind the clock, it queues behind everything due by
      // now. The slot just freed makes room, so this allocates nothing.
      Timer::inc_time(&front->timing, front->period);
      front->_key = Timer::cmp_time(&front->timing, &now) ? now : front->timing;
      push_locked(front);
    }
    // A one-shot is finished here (still active). Triggered outside the lock;
    // `cancel` waits for `_serving` to clear before freeing the timer.
    front->_serving = true;
    Proxy* proxy = front->_proxy;
    lock.unlock();
    internal::trace::timer_fire(front->_nid, proxy->pid());
    proxy->trigger();  // takes only the monitor's mutex
    record_lateness(due);
    lock.relock();
    front->_serving = false;
    pthread_cond_broadcast(&served);
  }
}

}  // namespace kelvora

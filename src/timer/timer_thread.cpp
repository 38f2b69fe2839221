// SPDX-License-Identifier: Apache-2.0
// The timer thread: a loop that serves the process's timer heap.
#include <cstdint>
#include <vector>

#include "clock/clock.h"
#include "clock/time.h"
#include "kelvora/timer.h"
#include "stats/stats.h"
#include "timer/timer_heap.h"
#include "timer/timer_herd.h"
#include "timer/timer_internal.h"
#include "trace/trace.h"

namespace kelvora {

namespace internal {

pthread_mutex_t* timer_heap_lock() {
  return TimerHeap::process().native();
}

int64_t timer_front_ms() {
  timespec key;
  if (!TimerHeap::process().front(&key)) return INT64_MAX;
  return ms_ceil(key);
}

void timer_thread_clock_changed() {
  TimerHeap::process().poke();
}

}  // namespace internal

namespace {

// For stats(): how long after its due time a timer's trigger returned, on the
// wall clock the timer thread waits on.
void record_lateness(const timespec& due) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t late = internal::ns_between(due, now);
  internal::stats::timer_lateness(late > 0 ? late : 0);
}

}  // namespace

TimerThread* TimerThread::singleton = nullptr;

namespace internal {

void TimerAccess::create_thread() {
  TimerThread::singleton = new TimerThread();
}

void create_timer_thread() {
  TimerAccess::create_thread();
}

}  // namespace internal

TimerThread::TimerThread() : Thread(nullptr) {
  internal::TimerHeap::process();
  release();
}

void TimerThread::enque(Timer* t) {
  internal::TimerHeap::process().push(t);
}

// Waits until the front of the heap comes due, takes it and triggers it
// outside the lock, and again. The heap's lock is held across each look at
// the heap and the start of the wait after it, so a timer queued at any
// moment is seen in time.
void TimerThread::run(void*) {
  internal::TimerHeap& heap = internal::TimerHeap::process();
  std::vector<internal::TimerHeap::Due> herd;  // kept: grows to the largest herd
  heap.lock();
  for (;;) {
    heap.let_in();  // threads waiting to queue or cancel go first
    timespec key;
    if (!heap.front_locked(&key)) {
      // No time is read, and no clock chosen, while the heap is empty, so
      // that a test can still choose its clock after this thread started.
      if (internal::Clock* c = internal::chosen_clock()) c->timer_idle(nullptr);
      heap.wait();
      continue;
    }
    internal::Clock& clock = internal::clock();
    const timespec now = clock.now();
    if (!internal::not_after(key, now)) {
      // Woken by a queued timer, a spurious wake-up, a poke or the deadline:
      // in every case look at the (possibly new) front again.
      clock.timer_idle(&now);
      heap.wait_until(key);
      continue;
    }
    if (!clock.may_serve(heap.native())) continue;  // the lock was let go
    // Many timers due at one instant, on the wall clock: triggered together
    // with the helpers, then the next due time is looked at.
    if (internal::wall_clock_chosen() && heap.pop_herd(now, internal::kHerdMin, &herd)) {
      std::atomic<uint8_t>* const states = heap.herd_states();
      heap.unlock();
      internal::serve_herd(herd, states);
      heap.lock();
      heap.served_all(herd);
      continue;
    }
    const internal::TimerHeap::Due due = heap.pop_due(now);
    if (due.timer == nullptr) continue;  // only stopped timers were due
    heap.unlock();
    internal::trace::timer_fire(due.timer->tid(), due.proxy->pid());
    due.proxy->trigger();  // takes only the monitor's mutex
    record_lateness(due.due);
    heap.lock();
    heap.served(due.timer);
  }
}

}  // namespace kelvora

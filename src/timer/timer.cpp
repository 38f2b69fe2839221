// SPDX-License-Identifier: Apache-2.0
#include "kelvora/timer.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "clock/clock.h"
#include "clock/time.h"
#include "timer/timer_heap.h"
#include "timer/timer_internal.h"

namespace kelvora {

// Creates the timer thread before any default-priority static initialiser of
// the program, so that it is the process's first Thread. Here, in the object
// every user of timers links, so that the thread's object is linked too.
namespace {
struct TimerThreadInit {
  TimerThreadInit() { internal::create_timer_thread(); }
};
__attribute__((init_priority(101))) TimerThreadInit timer_thread_init;
}  // namespace

// --- Time arithmetic ---

void Timer::get_time(timespec* t) {
  *t = internal::clock().now();
}

void Timer::inc_time(timespec* t, int ms) {
  internal::add_ms(t, ms);
}

bool Timer::cmp_time(const timespec* a, const timespec* b) {
  return internal::not_after(*a, *b);
}

namespace internal {

timespec first_due_time(timespec base, int delay_ms, int align_ms) {
  if (align_ms > 0 && align_ms < kMsPerSec) {
    // Grid of align_ms counted from the start of the current second.
    const long r = static_cast<long>(align_ms) * kNsPerMs;
    const long x = r + base.tv_nsec - 1;
    base.tv_nsec = x - x % r;
    if (base.tv_nsec >= kNsPerSec) {
      base.tv_sec += 1;
      base.tv_nsec -= kNsPerSec;
    }
  } else if (align_ms >= kMsPerSec) {
    // Grid of whole q seconds counted from the epoch; the sub-second part is
    // dropped first, so a base already on the grid moves back to its second.
    const time_t q = align_ms / kMsPerSec;
    const time_t y = q + base.tv_sec - 1;
    base.tv_sec = y - y % q;
    base.tv_nsec = 0;
  }
  add_ms(&base, delay_ms);
  return base;
}

}  // namespace internal

// --- Timer ---

std::atomic<uint32_t> Timer::nid{0};

Timer::Timer(Proxy& proxy) : Timer(proxy, &internal::TimerHeap::process()) {}

Timer::Timer(Proxy& proxy, internal::TimerHeap* heap)
    : _nid(nid.fetch_add(1) + 1),
      _proxy(&proxy),
      period(0),
      active(false),
      _heap(heap),
      timing{0, 0},
      _key{0, 0} {}

namespace internal {

std::unique_ptr<Timer> TimerAccess::on_heap(Proxy& proxy, TimerHeap& heap) {
  return std::unique_ptr<Timer>(new Timer(proxy, &heap));
}

}  // namespace internal

Timer::Timer(std::unique_ptr<Proxy> proxy) : Timer(*proxy) {
  _owned_proxy = std::move(proxy);
}

namespace {

void check_period(int period_ms) {
  if (period_ms < 0) {
    throw std::invalid_argument("kelvora::Timer::start: negative period " +
                                std::to_string(period_ms) + " ms");
  }
}

}  // namespace

void Timer::start(int delay_ms, int period_ms, int align_ms) {
  if (delay_ms < 0) {
    throw std::invalid_argument("kelvora::Timer::start: negative delay " +
                                std::to_string(delay_ms) + " ms");
  }
  check_period(period_ms);
  timespec now;
  get_time(&now);
  _heap->push(this, internal::first_due_time(now, delay_ms, align_ms), period_ms);
}

void Timer::start(timespec* t, int period_ms) {
  if (t == nullptr) throw std::invalid_argument("kelvora::Timer::start: null instant");
  if (!internal::normalised(*t)) {
    throw std::invalid_argument("kelvora::Timer::start: instant not normalised (tv_nsec " +
                                std::to_string(t->tv_nsec) + ")");
  }
  check_period(period_ms);
  internal::clock();  // a timer is queued: the clock cannot change after this
  const timespec due = *t;
  _heap->check_not_queued(this);
  std::cout << "timer " << _nid << " started" << std::endl;
  _heap->push(this, due, period_ms);
}

void Timer::stop() {
  active.store(false);
}

// Off the queue, and a trigger under way waited for: no trigger follows.
Timer::~Timer() {
  _heap->remove(this);
}

void Timer::cancel() {
  active.store(false);
  delete this;
}

void Timer::trigger() {
  _proxy->trigger();
}

bool Timer::operator<(const Timer& o) const {
  return CompareTimer()(this, &o);
}

// Due times are compared as `getTiming` reads them: stable only while the
// timers are not queued.
bool Timer::operator==(const Timer& o) const KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  return timing.tv_sec == o.timing.tv_sec && timing.tv_nsec == o.timing.tv_nsec;
}

std::ostream& operator<<(std::ostream& os, Timer& t) {
  const timespec& due = internal::TimerAccess::timing(t);
  return os << "Timer " << t.tid() << " " << due.tv_sec << " : " << due.tv_nsec;
}

bool CompareTimer::operator()(const Timer* a, const Timer* b) const {
  const timespec& ta = internal::TimerAccess::timing(*a);
  const timespec& tb = internal::TimerAccess::timing(*b);
  if (ta.tv_sec != tb.tv_sec) return ta.tv_sec > tb.tv_sec;
  return ta.tv_nsec > tb.tv_nsec;
}

}  // namespace kelvora

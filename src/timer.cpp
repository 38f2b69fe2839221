/*
 * Turns a start request into a due instant and hands the timer to the shared timer thread under
 * its heap lock. A relative start reads the clock, rounds up to the alignment grid, then adds the
 * delay; an absolute start takes the caller's instant as given. Stopping only clears a flag, while
 * destruction takes the timer off the queue and waits for a trigger in progress.
 */
#include "kelvora/timer.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "clock.h"
#include "internal.h"
#include "timer_internal.h"

namespace kelvora {

namespace {
constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerSec = 1000000000L;
constexpr int kMsPerSec = 1000;
}  // namespace

// --- Time arithmetic ---

// One load and one well-predicted branch on the wall clock's path.
void Timer::get_time(timespec* t) {
  // Any mode other than wall, undecided included, goes through decide_clock, which settles the
  // answer.
  if (internal::clock_mode.load(std::memory_order_acquire) != internal::kClockWall &&
      internal::decide_clock() == internal::kClockManual) {
    const int64_t ms = internal::manual_now_ms();
    t->tv_sec = static_cast<time_t>(ms / kMsPerSec);
    t->tv_nsec = static_cast<long>(ms % kMsPerSec) * kNsPerMs;
    return;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  t->tv_sec = now.tv_sec;
  // Integer division drops the part below a millisecond: 123456789 ns becomes 123000000.
  t->tv_nsec = now.tv_nsec / kNsPerMs * kNsPerMs;
}

void Timer::inc_time(timespec* t, int ms) {
  const long whole = ms / kMsPerSec;
  const long n = static_cast<long>(ms % kMsPerSec) * kNsPerMs + t->tv_nsec;
  // Both parts are below one second, so one carry is enough. Adding 2500 ms to 600000000 ns gives
  // whole = 2 and n = 1100000000, hence 3 seconds more and 100000000 ns.
  if (n >= kNsPerSec) {
    t->tv_sec += whole + 1;
    t->tv_nsec = n - kNsPerSec;
  } else {
    t->tv_sec += whole;
    t->tv_nsec = n;
  }
}

// Equal instants count as true: this is "not after", not "before".
bool Timer::cmp_time(const timespec* a, const timespec* b) {
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec;
  return a->tv_nsec <= b->tv_nsec;
}

namespace internal {

timespec first_due_time(timespec base, int delay_ms, int align_ms) {
  if (align_ms > 0 && align_ms < kMsPerSec) {
    // Grid of align_ms counted from the start of the current second.
    const long r = static_cast<long>(align_ms) * kNsPerMs;
    // Adding r - 1 before cutting to a multiple rounds up yet leaves a base on the grid alone.
    // With 250 ms, 300 ms goes to 500 ms and 500 ms stays; 900 ms goes to 1000 ms, which the carry
    // below turns into the next second.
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
    // An alignment of 2500 ms gives q = 2: second 101 moves to 102, and second 100 stays.
    const time_t y = q + base.tv_sec - 1;
    base.tv_sec = y - y % q;
    base.tv_nsec = 0;
  }
  // The delay is added after rounding, so it shifts the result off the grid unless it is a
  // multiple of the step.
  Timer::inc_time(&base, delay_ms);
  return base;
}

}  // namespace internal

// --- Timer ---

std::atomic<uint32_t> Timer::nid{0};

// fetch_add returns the old value, so the first id is 1.
Timer::Timer(Proxy& proxy)
    : _nid(nid.fetch_add(1) + 1),
      _proxy(&proxy),
      timing{0, 0},
      period(0),
      active(false),
      _key{0, 0} {}

// The delegated constructor takes the proxy's address before ownership moves; the move leaves the
// object in place, so _proxy stays valid.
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
  const timespec due = internal::first_due_time(now, delay_ms, align_ms);
  TimerThread* thread = TimerThread::getInstance();
  TimerThread::HeapLock lock(*thread);
  thread->queue_locked(this, due, period_ms);
}

void Timer::start(timespec* t, int period_ms) {
  if (t == nullptr) throw std::invalid_argument("kelvora::Timer::start: null instant");
  if (t->tv_nsec < 0 || t->tv_nsec >= kNsPerSec) {
    throw std::invalid_argument("kelvora::Timer::start: instant not normalised (tv_nsec " +
                                std::to_string(t->tv_nsec) + ")");
  }
  check_period(period_ms);
  internal::decide_clock();  // a timer is queued: the clock cannot change after this
  const timespec due = *t;
  TimerThread* thread = TimerThread::getInstance();
  {
    // The inner scope releases the lock before the console write, so slow output does not hold it.
    TimerThread::HeapLock lock(*thread);
    thread->check_not_queued_locked(this);
  }
  std::cout << "timer " << _nid << " started" << std::endl;
  TimerThread::HeapLock lock(*thread);
  thread->queue_locked(this, due, period_ms);
}

void Timer::stop() {
  active.store(false);
}

Timer::~Timer() {
  TimerThread* thread = TimerThread::getInstance();
  TimerThread::HeapLock lock(*thread);
  thread->remove_locked(this);
  // A trigger under way ends first; the timer thread does not touch the timer
  // after it has cleared `_serving`.
  while (_serving)
    lock.wait(&thread->served);
}

// Needs a timer created with new; no pointer to it may be used afterwards.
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

bool Timer::operator==(const Timer& o) const {
  return timing.tv_sec == o.timing.tv_sec && timing.tv_nsec == o.timing.tv_nsec;
}

std::ostream& operator<<(std::ostream& os, Timer& t) {
  return os << "Timer " << t._nid << " " << t.timing.tv_sec << " : " << t.timing.tv_nsec;
}

// Reversed on purpose for heaps that keep the greatest element on top: true when a is due later,
// which brings the earliest timer to the front.
bool CompareTimer::operator()(const Timer* a, const Timer* b) const {
  const timespec& ta = a->timing;
  const timespec& tb = b->timing;
  if (ta.tv_sec != tb.tv_sec) return ta.tv_sec > tb.tv_sec;
  return ta.tv_nsec > tb.tv_nsec;
}

}  // namespace kelvora

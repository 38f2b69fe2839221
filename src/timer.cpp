#include "kelvora/timer.h"

#include <iostream>

#include "internal.h"

namespace kelvora {

namespace {
constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerSec = 1000000000L;
constexpr int kMsPerSec = 1000;
}  // namespace

// --- Time arithmetic ---

void Timer::get_time(timespec* t) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  t->tv_sec = now.tv_sec;
  t->tv_nsec = now.tv_nsec / kNsPerMs * kNsPerMs;
}

void Timer::inc_time(timespec* t, int ms) {
  const long whole = ms / kMsPerSec;
  const long n = static_cast<long>(ms % kMsPerSec) * kNsPerMs + t->tv_nsec;
  if (n >= kNsPerSec) {
    t->tv_sec += whole + 1;
    t->tv_nsec = n - kNsPerSec;
  } else {
    t->tv_sec += whole;
    t->tv_nsec = n;
  }
}

bool Timer::cmp_time(const timespec* a, const timespec* b) {
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec;
  return a->tv_nsec <= b->tv_nsec;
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
  Timer::inc_time(&base, delay_ms);
  return base;
}

// Creates the timer thread before any default-priority static initialiser of
// the program, so that it is the process's first Thread.
struct TimerThreadAccess {
  static void create() { TimerThread::singleton = new TimerThread(); }
  static pthread_mutex_t* heap_lock() { return &TimerThread::singleton->heap_lock; }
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

// --- Timer ---

std::atomic<uint32_t> Timer::nid{0};

Timer::Timer(Proxy& proxy)
    : _nid(nid.fetch_add(1) + 1), _proxy(&proxy), timing{0, 0}, period(0), active(false) {}

void Timer::start(int delay_ms, int period_ms, int align_ms) {
  timespec now;
  get_time(&now);
  timing = internal::first_due_time(now, delay_ms, align_ms);
  period = period_ms;
  active.store(true);
  TimerThread::getInstance()->enque(this);
}

void Timer::start(timespec* t, int period_ms) {
  timing = *t;
  period = period_ms;
  active.store(true);
  std::cout << "timer " << _nid << " started" << std::endl;
  TimerThread::getInstance()->enque(this);
}

void Timer::stop() {
  active.store(false);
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

bool CompareTimer::operator()(const Timer* a, const Timer* b) const {
  const timespec& ta = a->timing;
  const timespec& tb = b->timing;
  if (ta.tv_sec != tb.tv_sec) return ta.tv_sec > tb.tv_sec;
  return ta.tv_nsec > tb.tv_nsec;
}

// --- TimerThread ---

TimerThread* TimerThread::singleton = nullptr;

TimerThread::TimerThread() : Thread(nullptr) {
  pthread_mutex_init(&heap_lock, nullptr);
  pthread_cond_init(&heap_changed, nullptr);
  release();
}

void TimerThread::enque(Timer* t) {
  pthread_mutex_lock(&heap_lock);
  timers.push(t);
  pthread_cond_signal(&heap_changed);
  pthread_mutex_unlock(&heap_lock);
}

void TimerThread::run(void*) {
  pthread_mutex_lock(&heap_lock);
  for (;;) {
    if (timers.empty()) {
      pthread_cond_wait(&heap_changed, &heap_lock);
      continue;
    }
    Timer* front = timers.top();
    const timespec due = front->timing;
    timespec now;
    Timer::get_time(&now);
    if (!Timer::cmp_time(&due, &now)) {
      // Woken by a queued timer, a spurious wake-up or the deadline: in every
      // case look at the (possibly new) front again.
      pthread_cond_timedwait(&heap_changed, &heap_lock, &due);
      continue;
    }
    timers.pop();
    if (!front->active.load()) continue;  // stopped: dropped silently
    front->_proxy->trigger();             // monitor's mutex: innermost
    if (front->period == 0) continue;     // one-shot: finished, still active
    Timer::inc_time(&front->timing, front->period);
    timers.push(front);
  }
}

}  // namespace kelvora

// The library's clock: the switch between the wall clock and the manual
// clock, the manual clock's sleepers, and the count of busy threads that
// tells a test when everything due at the current instant has run.
#include "clock.h"

#include <cxxabi.h>
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "internal.h"

namespace kelvora {
namespace internal {

std::atomic<int> clock_mode{kClockUndecided};
std::atomic<bool> delay_on_manual_clock{false};
thread_local Quiet* t_quiet = nullptr;
Quiet* sweep_quiet = nullptr;

int decide_clock() {
  int mode = clock_mode.load(std::memory_order_acquire);
  if (mode == kClockUndecided &&
      clock_mode.compare_exchange_strong(mode, kClockWall, std::memory_order_acq_rel)) {
    return kClockWall;
  }
  return mode;  // what another thread decided, if it won the race
}

struct Quiet {
  explicit Quiet(std::string l) : label(std::move(l)) {}
  // All guarded by the clock's lock.
  std::string label;
  bool tracked = true;
  bool busy = true;
  int64_t sleeping_until = -1;  // while quiet in a sleep on the manual clock
};

namespace {

// A timed wait on the manual clock: woken by a step that reaches `due`.
struct Sleeper {
  pthread_cond_t* cond;
  pthread_mutex_t* mutex;
  Quiet* quiet;
  bool claimed = false;  // a step is waking it: it must not leave until done
};

struct ClockState {
  detail::MutexCond mc;  // its condition: the settled state or a claim changed
  std::atomic<int64_t> now_ms{0};
  std::multimap<int64_t, Sleeper*> sleepers KELVORA_GUARDED_BY(mc);
  std::set<Quiet*> counted KELVORA_GUARDED_BY(mc);
  int busy KELVORA_GUARDED_BY(mc) = 0;
  int claims KELVORA_GUARDED_BY(mc) = 0;
  int64_t timer_idle_ms KELVORA_GUARDED_BY(mc) = -1;
};

ClockState& state() {
  static ClockState* const s = new ClockState();  // used until the process ends
  return *s;
}

int64_t ceil_ms(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + (t.tv_nsec + 999999) / 1000000;
}

void set_quiet_locked(ClockState& s, Quiet* q, bool quiet) KELVORA_REQUIRES(s.mc) {
  if (q == nullptr || !q->tracked || q->busy == !quiet) return;
  q->busy = !quiet;
  if (quiet) {
    if (--s.busy == 0) s.mc.broadcast();
  } else {
    ++s.busy;
    q->sleeping_until = -1;
  }
}

}  // namespace

bool select_manual_clock(int64_t start_ms) {
  if (clock_mode.load(std::memory_order_acquire) != kClockUndecided) return false;
  ClockState& s = state();
  {
    // Nothing has read the time yet, so the timer thread has no timer and
    // waits on its empty heap: idle at the start.
    detail::MutexCond::Hold hold(s.mc);
    s.now_ms.store(start_ms, std::memory_order_relaxed);
    s.timer_idle_ms = start_ms;
  }
  int expected = kClockUndecided;
  return clock_mode.compare_exchange_strong(expected, kClockManual, std::memory_order_acq_rel);
}

int64_t manual_now_ms() {
  return state().now_ms.load(std::memory_order_acquire);
}

// The caller holds `mutex`; the clock's lock is taken inside it, never the
// other way round. A claimed sleeper waits, with `mutex` released, until the
// step that claimed it has signalled it, so that the step never signals a
// condition that has been destroyed.
bool manual_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex,
                       const timespec& deadline) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  ClockState& s = state();
  const int64_t due = ceil_ms(deadline);
  Sleeper sleeper{cond, mutex, t_quiet};
  std::multimap<int64_t, Sleeper*>::iterator entry;
  {
    detail::MutexCond::Hold hold(s.mc);
    if (s.now_ms.load(std::memory_order_relaxed) >= due) return false;
    entry = s.sleepers.emplace(due, &sleeper);
    set_quiet_locked(s, sleeper.quiet, true);
    if (sleeper.quiet != nullptr && sleeper.quiet->tracked) sleeper.quiet->sleeping_until = due;
  }
  pthread_cond_wait(cond, mutex);
  s.mc.lock();
  const bool claimed = sleeper.claimed;
  if (claimed) pthread_mutex_unlock(mutex);
  while (sleeper.claimed)
    s.mc.wait();
  s.sleepers.erase(entry);
  const bool reached = s.now_ms.load(std::memory_order_relaxed) >= due;
  s.mc.unlock();
  if (claimed) pthread_mutex_lock(mutex);
  return !reached;
}

void manual_sleep(int ms) {
  const int64_t now = manual_now_ms();  // one reading: both fields of one instant
  timespec deadline;
  deadline.tv_sec = static_cast<time_t>(now / 1000);
  deadline.tv_nsec = static_cast<long>(now % 1000) * 1000000L;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  detail::MutexCond mc;
  detail::MutexCond::Hold hold(mc);
  while (manual_wait_until(mc.native_cond(), mc.native_mutex(), deadline)) {
  }
}

void manual_step(int64_t ms) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  ClockState& s = state();
  std::vector<Sleeper*> woken;
  {
    detail::MutexCond::Hold hold(s.mc);
    s.now_ms.store(ms, std::memory_order_release);
    s.timer_idle_ms = -1;
    for (auto it = s.sleepers.begin(); it != s.sleepers.end() && it->first <= ms; ++it) {
      Sleeper* sleeper = it->second;
      if (sleeper->claimed) continue;
      sleeper->claimed = true;
      set_quiet_locked(s, sleeper->quiet, false);
      woken.push_back(sleeper);
    }
    s.claims += static_cast<int>(woken.size());
  }
  for (Sleeper* sleeper : woken) {
    pthread_mutex_lock(sleeper->mutex);
    pthread_cond_broadcast(sleeper->cond);
    pthread_mutex_unlock(sleeper->mutex);
  }
  {
    detail::MutexCond::Hold hold(s.mc);
    for (Sleeper* sleeper : woken)
      sleeper->claimed = false;
    s.claims -= static_cast<int>(woken.size());
    s.mc.broadcast();
  }
  timer_thread_clock_changed();
}

int64_t next_manual_event_ms() {
  int64_t next = timer_front_ms();
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  for (const auto& entry : s.sleepers) {
    if (entry.second->claimed) continue;
    next = std::min(next, entry.first);
    break;
  }
  return next;
}

// --- Quiescence ---

std::shared_ptr<Quiet> quiet_track(std::string label) {
  if (decide_clock() != kClockManual) return nullptr;
  auto q = std::make_shared<Quiet>(std::move(label));
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  s.counted.insert(q.get());
  ++s.busy;
  return q;
}

Quiet* quiet_track_forever(std::string label) {
  static auto* const kept = new std::vector<std::shared_ptr<Quiet>>();  // never freed
  std::shared_ptr<Quiet> q = quiet_track(std::move(label));
  if (q == nullptr) return nullptr;
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  kept->push_back(q);
  return q.get();
}

void quiet_untrack(Quiet* q) {
  if (q == nullptr) return;
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  if (!q->tracked) return;
  set_quiet_locked(s, q, true);
  q->tracked = false;
  s.counted.erase(q);
  s.mc.broadcast();
}

std::string thread_label(uint32_t tid, const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string label =
      "agent " + std::to_string(tid) + " (" + (status == 0 ? name : type.name()) + ")";
  std::free(name);
  return label;
}

void quiet_relabel(Quiet* q, std::string label) {
  if (q == nullptr) return;
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  q->label = std::move(label);
}

void quiet_set(Quiet* q, bool quiet) {
  if (q == nullptr) return;
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  set_quiet_locked(s, q, quiet);
}

void timer_thread_idle(int64_t now_ms) {
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  s.timer_idle_ms = now_ms;
  if (now_ms >= 0) s.mc.broadcast();
}

bool quiet_for_serving() {
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  return s.busy == 0 && s.claims == 0;
}

void wait_quiet_for_serving() {
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  while (s.busy != 0 || s.claims != 0)
    s.mc.wait();
}

std::vector<std::string> wait_settled(std::chrono::steady_clock::time_point until) {
  ClockState& s = state();
  detail::MutexCond::Hold hold(s.mc);
  for (;;) {
    const int64_t now = s.now_ms.load(std::memory_order_relaxed);
    if (s.busy == 0 && s.claims == 0 && s.timer_idle_ms >= now) return {};
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // A real-time wait, bounded by the time left.
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    real.tv_sec += static_cast<time_t>(ns / 1000000000);
    real.tv_nsec += static_cast<long>(ns % 1000000000);
    if (real.tv_nsec >= 1000000000L) {
      real.tv_sec += 1;
      real.tv_nsec -= 1000000000L;
    }
    s.mc.wait_until_real(real);
  }
  std::vector<std::string> busy;
  for (const Quiet* q : s.counted) {
    if (q->busy) busy.push_back(q->label + ": busy");
  }
  if (s.claims != 0) busy.push_back("a sleeper being woken");
  if (s.timer_idle_ms < s.now_ms.load(std::memory_order_relaxed)) {
    busy.push_back("the timer thread: serving timers due by now");
  }
  return busy;
}

}  // namespace internal
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// The manual clock: its sleepers, and the count of busy threads that tells a
// test when everything due at the current instant has run.
#include "testing/manual_clock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "clock/clock.h"
#include "clock/time.h"
#include "thread/mutex_cond.h"
#include "timer/timer_internal.h"

namespace kelvora {
namespace internal {

struct Quiet {
  explicit Quiet(std::string l) : label(std::move(l)) {}
  // All guarded by the clock's lock.
  std::string label;
  bool tracked = true;
  bool busy = true;
  int64_t sleeping_until = -1;  // while quiet in a sleep on the manual clock
};

namespace manual {

namespace {

// A timed wait on the manual clock: woken by a step that reaches `due`.
struct Sleeper {
  pthread_cond_t* cond;
  pthread_mutex_t* mutex;
  Quiet* quiet;
  bool claimed = false;  // a step is waking it: it must not leave until done
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms) : _now_ms(start_ms), _timer_idle_ms(start_ms) {}

  timespec now() override { return timespec_of_ms(now_ms()); }
  bool wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline) override;
  void sleep(int ms) override;

  std::shared_ptr<Quiet> track(std::string label) override;
  void untrack(Quiet* q) override;
  void relabel(Quiet* q, std::string label) override;
  void set_idle(Quiet* q, bool idle) override;
  void timer_idle(const timespec* looked_at) override;
  void timer_queued() override;
  bool may_serve(pthread_mutex_t* heap_mutex) override;

  int64_t now_ms() const { return _now_ms.load(std::memory_order_acquire); }
  void step(int64_t ms);
  int64_t next_event_ms();
  std::vector<std::string> wait_settled(std::chrono::steady_clock::time_point until);

 private:
  void set_quiet_locked(Quiet* q, bool quiet) KELVORA_REQUIRES(_mc);

  internal::MutexCond _mc;  // its condition: the settled state or a claim changed
  std::atomic<int64_t> _now_ms;
  std::multimap<int64_t, Sleeper*> _sleepers KELVORA_GUARDED_BY(_mc);
  std::set<Quiet*> _counted KELVORA_GUARDED_BY(_mc);
  int _busy KELVORA_GUARDED_BY(_mc) = 0;
  int _claims KELVORA_GUARDED_BY(_mc) = 0;
  // The instant at which the timer thread last saw nothing due; -1 while it
  // has something to do. Nothing has read the time before the clock is
  // installed, so the timer thread has no timer: idle at the start.
  int64_t _timer_idle_ms KELVORA_GUARDED_BY(_mc);
};

// Installed once, used until the process ends.
std::atomic<ManualClock*> g_manual{nullptr};
std::atomic<bool> g_delay_follows{false};

void ManualClock::set_quiet_locked(Quiet* q, bool quiet) {
  if (q == nullptr || !q->tracked || q->busy == !quiet) return;
  q->busy = !quiet;
  if (quiet) {
    if (--_busy == 0) _mc.broadcast();
  } else {
    ++_busy;
    q->sleeping_until = -1;
  }
}

// The caller holds `mutex`; the clock's lock is taken inside it, never the
// other way round. A claimed sleeper waits, with `mutex` released, until the
// step that claimed it has signalled it, so that the step never signals a
// condition that has been destroyed.
bool ManualClock::wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex,
                             const timespec& deadline) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  const int64_t due = ms_ceil(deadline);
  Sleeper sleeper{cond, mutex, current_quiet()};
  std::multimap<int64_t, Sleeper*>::iterator entry;
  {
    internal::MutexCond::Hold hold(_mc);
    if (now_ms() >= due) return false;
    entry = _sleepers.emplace(due, &sleeper);
    set_quiet_locked(sleeper.quiet, true);
    if (sleeper.quiet != nullptr && sleeper.quiet->tracked) sleeper.quiet->sleeping_until = due;
  }
  pthread_cond_wait(cond, mutex);
  _mc.lock();
  const bool claimed = sleeper.claimed;
  if (claimed) pthread_mutex_unlock(mutex);
  while (sleeper.claimed)
    _mc.wait();
  _sleepers.erase(entry);
  const bool reached = now_ms() >= due;
  _mc.unlock();
  if (claimed) pthread_mutex_lock(mutex);
  return !reached;
}

void ManualClock::sleep(int ms) {
  if (!g_delay_follows.load()) {
    real_sleep(ms);
    return;
  }
  timespec deadline = now();  // one reading: both fields of one instant
  add_ms(&deadline, ms);
  internal::MutexCond mc;
  internal::MutexCond::Hold hold(mc);
  while (wait_until(mc.native_cond(), mc.native_mutex(), deadline)) {
  }
}

void ManualClock::step(int64_t ms) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<Sleeper*> woken;
  {
    internal::MutexCond::Hold hold(_mc);
    _now_ms.store(ms, std::memory_order_release);
    _timer_idle_ms = -1;
    for (auto it = _sleepers.begin(); it != _sleepers.end() && it->first <= ms; ++it) {
      Sleeper* sleeper = it->second;
      if (sleeper->claimed) continue;
      sleeper->claimed = true;
      set_quiet_locked(sleeper->quiet, false);
      woken.push_back(sleeper);
    }
    _claims += static_cast<int>(woken.size());
  }
  for (Sleeper* sleeper : woken) {
    pthread_mutex_lock(sleeper->mutex);
    pthread_cond_broadcast(sleeper->cond);
    pthread_mutex_unlock(sleeper->mutex);
  }
  {
    internal::MutexCond::Hold hold(_mc);
    for (Sleeper* sleeper : woken)
      sleeper->claimed = false;
    _claims -= static_cast<int>(woken.size());
    _mc.broadcast();
  }
  timer_thread_clock_changed();
}

int64_t ManualClock::next_event_ms() {
  int64_t next = timer_front_ms();
  internal::MutexCond::Hold hold(_mc);
  for (const auto& entry : _sleepers) {
    if (entry.second->claimed) continue;
    next = std::min(next, entry.first);
    break;
  }
  return next;
}

// --- Quiescence ---

std::shared_ptr<Quiet> ManualClock::track(std::string label) {
  auto q = std::make_shared<Quiet>(std::move(label));
  internal::MutexCond::Hold hold(_mc);
  _counted.insert(q.get());
  ++_busy;
  return q;
}

void ManualClock::untrack(Quiet* q) {
  internal::MutexCond::Hold hold(_mc);
  if (!q->tracked) return;
  set_quiet_locked(q, true);
  q->tracked = false;
  _counted.erase(q);
  _mc.broadcast();
}

void ManualClock::relabel(Quiet* q, std::string label) {
  internal::MutexCond::Hold hold(_mc);
  q->label = std::move(label);
}

void ManualClock::set_idle(Quiet* q, bool idle) {
  internal::MutexCond::Hold hold(_mc);
  set_quiet_locked(q, idle);
}

// Idle at the instant the timer thread compared, not at the clock's time now:
// a step made since then leaves it busy until it looks again.
void ManualClock::timer_idle(const timespec* looked_at) {
  internal::MutexCond::Hold hold(_mc);
  _timer_idle_ms = looked_at != nullptr ? ms_floor(*looked_at) : now_ms();
  if (_timer_idle_ms >= 0) _mc.broadcast();
}

void ManualClock::timer_queued() {
  internal::MutexCond::Hold hold(_mc);
  _timer_idle_ms = -1;  // to look again
}

// Under the manual clock each trigger's consequences run before the next
// timer is served, so that a test sees every trigger on its own.
bool ManualClock::may_serve(pthread_mutex_t* heap_mutex) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  internal::MutexCond::Hold hold(_mc);
  if (_busy == 0 && _claims == 0) return true;
  _timer_idle_ms = -1;
  _mc.unlock();
  pthread_mutex_unlock(heap_mutex);
  _mc.lock();
  while (_busy != 0 || _claims != 0)
    _mc.wait();
  _mc.unlock();
  pthread_mutex_lock(heap_mutex);
  _mc.lock();
  return false;
}

std::vector<std::string> ManualClock::wait_settled(std::chrono::steady_clock::time_point until) {
  internal::MutexCond::Hold hold(_mc);
  for (;;) {
    const int64_t now = now_ms();
    if (_busy == 0 && _claims == 0 && _timer_idle_ms >= now) return {};
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // A real-time wait, bounded by the time left.
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    add_ns(&real, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    _mc.wait_until_real(real);
  }
  std::vector<std::string> busy;
  for (const Quiet* q : _counted) {
    if (q->busy) busy.push_back(q->label + ": busy");
  }
  if (_claims != 0) busy.push_back("a sleeper being woken");
  if (_timer_idle_ms < now_ms()) busy.push_back("the timer thread: serving timers due by now");
  return busy;
}

}  // namespace

bool select(int64_t start_ms) {
  if (chosen_clock() != nullptr) return false;
  auto* c = new ManualClock(start_ms);
  if (!install_clock(c)) {
    delete c;
    return false;
  }
  g_manual.store(c, std::memory_order_release);
  return true;
}

bool selected() {
  ManualClock* m = g_manual.load(std::memory_order_acquire);
  return m != nullptr;
}

int64_t now_ms() {
  ManualClock* m = g_manual.load(std::memory_order_acquire);
  return m != nullptr ? m->now_ms() : 0;
}

void set_delay_follows(bool on) {
  g_delay_follows.store(on);
}

void step(int64_t ms) {
  g_manual.load(std::memory_order_acquire)->step(ms);
}

int64_t next_event_ms() {
  return g_manual.load(std::memory_order_acquire)->next_event_ms();
}

std::vector<std::string> wait_settled(std::chrono::steady_clock::time_point until) {
  return g_manual.load(std::memory_order_acquire)->wait_settled(until);
}

}  // namespace manual
}  // namespace internal
}  // namespace kelvora

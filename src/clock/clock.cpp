// SPDX-License-Identifier: Apache-2.0
// The clock seam's choice, the wall clock, and the thin forms of the hooks.
#include "clock/clock.h"

#include <errno.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "clock/time.h"
#include "util/demangle.h"

namespace kelvora {
namespace internal {

namespace {

// CLOCK_REALTIME in whole milliseconds; counts nothing.
class WallClock final : public Clock {
 public:
  timespec now() override { return wall_now(); }
  bool wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline) override {
    return wall_wait_until(cond, mutex, deadline);
  }
  void sleep(int ms) override { real_sleep(ms); }
};

WallClock g_wall;
// Null until a clock is chosen. It leaves null once, by compare-exchange, and nothing here resets
// it, so a reference from clock() stays the process's clock.
std::atomic<Clock*> g_clock{nullptr};
thread_local Quiet* t_quiet = nullptr;

}  // namespace

Quiet* sweep_quiet = nullptr;

// --- The hooks' defaults: nothing is counted ---

std::shared_ptr<Quiet> Clock::track(std::string) {
  // A null record makes quiet_untrack, quiet_relabel and quiet_set return before they reach a
  // hook.
  return nullptr;
}
void Clock::untrack(Quiet*) {}
void Clock::relabel(Quiet*, std::string) {}
void Clock::set_idle(Quiet*, bool) {}
void Clock::timer_idle(const timespec*) {}
void Clock::timer_queued() {}
bool Clock::may_serve(pthread_mutex_t*) {
  return true;
}

// --- The choice ---

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  Clock* expected = nullptr;
  // Two threads may both have read null. One exchange wins, and the loser's failed exchange stores
  // the winner in `expected`, so both return the same clock.
  if (g_clock.compare_exchange_strong(expected, &g_wall, std::memory_order_acq_rel)) return g_wall;
  return *expected;  // what another thread chose, if it won the race
}

Clock* chosen_clock() {
  return g_clock.load(std::memory_order_acquire);
}

bool install_clock(Clock* c) {
  Clock* expected = nullptr;
  // Succeeds only from null, so it also fails once clock() has fallen back to the wall clock.
  return g_clock.compare_exchange_strong(expected, c, std::memory_order_acq_rel);
}

bool wall_clock_chosen() {
  return g_clock.load(std::memory_order_acquire) == &g_wall;
}

Quiet* current_quiet() {
  return t_quiet;
}
void adopt_quiet(Quiet* q) {
  t_quiet = q;
}

// --- The wall clock's parts ---

timespec wall_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return truncate_to_ms(now);
}

bool wall_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline) {
  // Anything but a timeout gives true, spurious wakes and other error codes included, so true does
  // not mean the predicate holds.
  return pthread_cond_timedwait(cond, mutex, &deadline) != ETIMEDOUT;
}

void real_sleep(int ms) {
  if (ms <= 0) return;
  timespec left = span_of_ms(ms);
  // The sleep is relative, and a signal leaves the unslept time in `left`, so the loop resumes
  // with the remainder: 1500 ms interrupted after 600 ms goes on for about 900 ms.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

std::string thread_label(uint32_t tid, const std::type_info& type) {
  return "agent " + std::to_string(tid) + " (" + type_name(type) + ")";
}

// --- Thin forms of the hooks ---

std::shared_ptr<Quiet> quiet_track(std::string label) {
  return clock().track(std::move(label));
}

Quiet* quiet_track_forever(std::string label) {
  static auto* const kept = new std::vector<std::shared_ptr<Quiet>>();  // never freed
  static auto* const kept_lock = new std::mutex();
  std::shared_ptr<Quiet> q = quiet_track(std::move(label));
  if (q == nullptr) return nullptr;
  // The list holds a reference for good, which keeps the returned raw pointer valid. The lock is
  // needed because several threads may register at once.
  std::lock_guard<std::mutex> hold(*kept_lock);
  kept->push_back(q);
  return q.get();
}

void quiet_untrack(Quiet* q) {
  // The null test comes first because clock() would choose the wall clock if none was chosen yet.
  if (q != nullptr) clock().untrack(q);
}

void quiet_relabel(Quiet* q, std::string label) {
  if (q != nullptr) clock().relabel(q, std::move(label));
}

void quiet_set(Quiet* q, bool quiet) {
  if (q != nullptr) clock().set_idle(q, quiet);
}

}  // namespace internal
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
#include "kelvora/testing.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "clock/clock.h"
#include "clock/time.h"
#include "testing/manual_clock.h"

namespace kelvora {
namespace testing {

namespace {

// One advance or set at a time: each owns the clock while it steps.
std::mutex& stepping() {
  // Allocated once and never deleted, so a call made while static objects are being destroyed
  // still finds a live mutex.
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::string describe(const std::vector<std::string>& busy) {
  std::string what = "kelvora::testing: the program did not settle; still busy:";
  for (const std::string& b : busy)
    what += " [" + b + "]";
  return what;
}

// `call` is spliced in right after "kelvora::testing::", so members pass "ManualClock::advance"
// and the free function just "settle"; `ms_of` adds the class name itself.
void require_manual(const char* call) {
  if (!internal::manual::selected()) {
    throw std::logic_error(std::string("kelvora::testing::") + call +
                           ": the manual clock is not selected");
  }
  if (internal::quiet_current() != nullptr) {
    throw std::logic_error(std::string("kelvora::testing::") + call +
                           ": called from a counted thread (an agent's step), which would wait "
                           "for itself");
  }
}

// Takes an instant, not a span, so that the several settles of one advance or set share a single
// patience.
void settle_until(std::chrono::steady_clock::time_point until) {
  std::vector<std::string> busy = internal::manual::wait_settled(until);
  if (!busy.empty()) throw NotSettled(std::move(busy));
}

int64_t ms_of(const timespec& t, const char* call) {
  if (!internal::normalised(t)) {
    throw std::invalid_argument(std::string("kelvora::testing::ManualClock::") + call +
                                ": instant not normalised (tv_nsec " + std::to_string(t.tv_nsec) +
                                ")");
  }
  return internal::ms_floor(t);
}

}  // namespace

// The base class is initialised before the member, so `describe` reads `busy` before it is moved
// from.
NotSettled::NotSettled(std::vector<std::string> busy)
    : std::runtime_error(describe(busy)), _busy(std::move(busy)) {}

void ManualClock::select(const timespec& start) {
  const int64_t ms = ms_of(start, "select");
  if (!internal::manual::select(ms)) {
    throw std::logic_error(
        internal::manual::selected()
            ? "kelvora::testing::ManualClock::select: the manual clock is selected already"
            : "kelvora::testing::ManualClock::select: the library has used the wall clock "
              "already; select the manual clock before any agent, space, timer or timed wait");
  }
}

bool ManualClock::selected() {
  return internal::manual::selected();
}

timespec ManualClock::now() {
  return internal::timespec_of_ms(internal::manual::now_ms());
}

// Steps from event to event, so that each sleeper runs with the clock at its own deadline. From
// 1000 with ms = 50 and events at 1010 and 1030, the clock goes to 1010, 1030, then 1050; a wait
// for 1020 begun by the work at 1010 gets its own step. If a settle throws, the clock stays at the
// instant it had reached.
void ManualClock::advance(int ms, std::chrono::milliseconds patience) {
  if (ms < 0) {
    throw std::invalid_argument("kelvora::testing::ManualClock::advance: negative span " +
                                std::to_string(ms) + " ms");
  }
  require_manual("ManualClock::advance");
  // Taken before the lock, so time spent queueing behind another advance counts against the
  // patience.
  const auto until = std::chrono::steady_clock::now() + patience;
  std::lock_guard<std::mutex> one_at_a_time(stepping());
  settle_until(until);
  // Read under the lock and after settling, so the span starts where any earlier advance or set
  // left the clock.
  const int64_t target = internal::manual::now_ms() + ms;
  for (;;) {
    const int64_t now = internal::manual::now_ms();
    const int64_t next = internal::manual::next_event_ms();
    // An event exactly at the target is still stepped to here; with nothing waiting, INT64_MAX
    // ends the loop.
    if (next > target) break;
    // Settled means nothing is due by now, so `next` lies ahead.
    internal::manual::step(std::max(next, now + 1));
    settle_until(until);
  }
  if (internal::manual::now_ms() < target) {
    internal::manual::step(target);
    settle_until(until);
  }
}

// Jumps in one step: from 1000 to 1050, sleepers due at 1010 and 1030 both wake with the clock
// reading 1050.
void ManualClock::set(const timespec& instant, std::chrono::milliseconds patience) {
  const int64_t ms = ms_of(instant, "set");
  require_manual("ManualClock::set");
  const auto until = std::chrono::steady_clock::now() + patience;
  std::lock_guard<std::mutex> one_at_a_time(stepping());
  settle_until(until);
  internal::manual::step(ms);
  settle_until(until);
}

void ManualClock::delay_follows(bool on) {
  internal::manual::set_delay_follows(on);
}

// Moves no time and does not take the stepping lock.
void settle(std::chrono::milliseconds patience) {
  require_manual("settle");
  settle_until(std::chrono::steady_clock::now() + patience);
}

// Counted only under the manual clock: under the wall clock nothing is.
TrackedThread::TrackedThread(std::string label) : _quiet(internal::quiet_track(std::move(label))) {
  internal::quiet_adopt(_quiet.get());
}

TrackedThread::~TrackedThread() {
  // The calling thread lets go of the record before it is untracked; `_quiet` itself is destroyed
  // only after this body.
  internal::quiet_adopt(nullptr);
  internal::quiet_untrack(_quiet.get());
}

}  // namespace testing
}  // namespace kelvora

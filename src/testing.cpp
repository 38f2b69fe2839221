/*
 * Lets a test drive the library's time by hand and wait for the work each step sets off. Time is
 * moved in steps under one process-wide mutex, and a step is followed by a real-time-bounded wait
 * until the library reports nobody busy. If that wait runs out, the labels of whatever is still
 * busy travel to the caller in a NotSettled exception. The manual clock must be selected before
 * any call that steps or settles.
 */
#include "kelvora/testing.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "clock.h"

namespace kelvora {
namespace testing {

namespace {

// One advance or set at a time: each owns the clock while it steps.
std::mutex& stepping() {
  // Never deleted, so it stays usable while static objects are destroyed.
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::string describe(const std::vector<std::string>& busy) {
  std::string what = "kelvora::testing: the program did not settle; still busy:";
  for (const std::string& b : busy)
    what += " [" + b + "]";
  return what;
}

// Callers run this before taking stepping(), so a refused call neither waits nor moves time.
void require_manual(const char* call) {
  if (!internal::manual_clock()) {
    throw std::logic_error(std::string("kelvora::testing::") + call +
                           ": the manual clock is not selected");
  }
  if (internal::quiet_current() != nullptr) {
    throw std::logic_error(std::string("kelvora::testing::") + call +
                           ": called from a counted thread (an agent's step), which would wait "
                           "for itself");
  }
}

void settle_until(std::chrono::steady_clock::time_point until) {
  std::vector<std::string> busy = internal::wait_settled(until);
  if (!busy.empty()) throw NotSettled(std::move(busy));
}

int64_t ms_of(const timespec& t, const char* call) {
  if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000L) {
    throw std::invalid_argument(std::string("kelvora::testing::ManualClock::") + call +
                                ": instant not normalised (tv_nsec " + std::to_string(t.tv_nsec) +
                                ")");
  }
  // Drops the part below a millisecond: {1 s, 234567890 ns} gives 1000 + 234 = 1234.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// The base is initialised before _busy, so describe() reads the list before it is moved from.
NotSettled::NotSettled(std::vector<std::string> busy)
    : std::runtime_error(describe(busy)), _busy(std::move(busy)) {}

void ManualClock::select(const timespec& start) {
  // Validated first, so a malformed instant throws with no clock selected.
  const int64_t ms = ms_of(start, "select");
  if (!internal::select_manual_clock(ms)) {
    throw std::logic_error(
        internal::manual_clock()
            ? "kelvora::testing::ManualClock::select: the manual clock is selected already"
            : "kelvora::testing::ManualClock::select: the library has used the wall clock "
              "already; select the manual clock before any agent, space, timer or timed wait");
  }
}

bool ManualClock::selected() {
  return internal::manual_clock();
}

timespec ManualClock::now() {
  const int64_t ms = internal::manual_now_ms();
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

void ManualClock::advance(int ms, std::chrono::milliseconds patience) {
  if (ms < 0) {
    throw std::invalid_argument("kelvora::testing::ManualClock::advance: negative span " +
                                std::to_string(ms) + " ms");
  }
  require_manual("ManualClock::advance");
  // One deadline covers every settle below, however many steps are made; time spent waiting for
  // the mutex counts against it too.
  const auto until = std::chrono::steady_clock::now() + patience;
  std::lock_guard<std::mutex> one_at_a_time(stepping());
  settle_until(until);
  // Read under the mutex and after settling, so another thread's finished advance is included.
  const int64_t target = internal::manual_now_ms() + ms;
  // Stops at each event in turn: from 1000, advance(100) with events at 1030 and 1250 steps to
  // 1030, settles, then leaves the loop for the final step to 1100.
  for (;;) {
    const int64_t now = internal::manual_now_ms();
    const int64_t next = internal::next_manual_event_ms();
    if (next > target) break;
    // Settled means nothing is due by now, so `next` lies ahead.
    internal::manual_step(std::max(next, now + 1));
    settle_until(until);
  }
  if (internal::manual_now_ms() < target) {
    internal::manual_step(target);
    settle_until(until);
  }
}

void ManualClock::set(const timespec& instant, std::chrono::milliseconds patience) {
  const int64_t ms = ms_of(instant, "set");
  require_manual("ManualClock::set");
  const auto until = std::chrono::steady_clock::now() + patience;
  std::lock_guard<std::mutex> one_at_a_time(stepping());
  settle_until(until);
  // A single jump, without advance()'s stops at the events in between.
  internal::manual_step(ms);
  settle_until(until);
}

void ManualClock::delay_follows(bool on) {
  internal::delay_on_manual_clock.store(on);
}

void settle(std::chrono::milliseconds patience) {
  require_manual("settle");
  settle_until(std::chrono::steady_clock::now() + patience);
}

TrackedThread::TrackedThread(std::string label) : _quiet(internal::quiet_track(std::move(label))) {
  internal::quiet_adopt(_quiet.get());
}

TrackedThread::~TrackedThread() {
  // Ends the adoption first, while _quiet still owns the object behind the raw pointer.
  internal::quiet_adopt(nullptr);
  internal::quiet_untrack(_quiet.get());
}

}  // namespace testing
}  // namespace kelvora

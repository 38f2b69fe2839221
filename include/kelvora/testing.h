// SPDX-License-Identifier: Apache-2.0
// Test support: a manual clock that a test moves by hand, and settling, so
// that a test of an agent program runs in milliseconds and gives the same
// result every time. Link kelvora::testing.
//
// Selecting the clock. `ManualClock::select(start)` replaces the library's
// wall clock, for the rest of the process, with a clock frozen at `start`.
// It must come before the library first uses time: before any agent, the
// space, a timer or a timed wait (a test's main or SetUp, or a static
// initialiser). The timer thread starts before main but reads no time while
// it has no timer, so selecting later is safe; once the library has used the
// wall clock, `select` throws std::logic_error.
//
// Under the manual clock, everything that reads or waits for time follows
// it: Timer::get_time, timer due times and the timer thread, blocks'
// validity and the space's sweep (its 20 ms grid), the agents' 100 ms start
// delay, and Monitor::wait with a deadline. Time inside an agent's step
// (`delay`) stays real unless `ManualClock::delay_follows(true)`.
//
// Quiescence. Agents and the space's sweep are counted: each is busy, or
// quiet while it waits on its monitor with nothing pending or sleeps on the
// manual clock. Threads of a test's own that wait on monitors can be counted
// with `TrackedThread`. The state is settled when every counted thread is
// quiet and the timer thread has served everything due by now.
//
// Thread safety: call these from a test's own threads (not from an agent's
// step, which would wait for itself); `advance` and `set` are serialised.
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora {

namespace internal {
struct Quiet;
}  // namespace internal

namespace testing {

// How long `advance`, `set` and `settle` wait, in real time, for the program
// to settle before they give up, unless told otherwise.
constexpr std::chrono::milliseconds kSettlePatience{10000};

// Thrown when the program did not settle in time: names what was busy (for
// an agent, "agent <thread number> (<type>): busy").
class NotSettled : public std::runtime_error {
 public:
  explicit NotSettled(std::vector<std::string> busy);
  const std::vector<std::string>& busy() const { return _busy; }

 private:
  std::vector<std::string> _busy;
};

class ManualClock {
 public:
  // Selects the manual clock, frozen at `start` (normalised; anything below
  // a millisecond is dropped). Throws std::invalid_argument for an instant
  // that is not normalised, std::logic_error once the clock is decided.
  static void select(const timespec& start);
  static bool selected();

  // The manual clock's time.
  static timespec now();

  // Moves time forward by `ms` (0 or more), stepping from one due time to
  // the next: every timer due in the span is served at its own instant, in
  // due-time order (equal due times in queueing order), a periodic one once
  // per period crossed, every sweep pass due in the span runs, and after each
  // instant the program settles before time moves on. Returns once the clock
  // reads now + ms and the program has settled. Throws NotSettled if it does
  // not settle within `patience` (real time) of the call.
  static void advance(int ms, std::chrono::milliseconds patience = kSettlePatience);

  // Jumps to `instant`, as after a stall or a step of the wall clock. Later
  // than now: everything due by then is served at the new instant, in
  // due-time order, a periodic timer once per period it missed (each trigger
  // settled before the next), and it keeps its grid. Earlier: nothing fires.
  // Returns once settled; throws as `advance`.
  static void set(const timespec& instant, std::chrono::milliseconds patience = kSettlePatience);

  // Whether `delay(ms)` lasts ms of manual time (a sleep that `advance`
  // wakes when the clock gets there, in step with the timers) instead of real
  // time. Off by default.
  static void delay_follows(bool on);

 private:
  ManualClock() = delete;
};

// Returns once the program has settled at the current instant: every agent
// waits on its monitor with nothing pending (no step running, no trigger in
// flight) or sleeps on the manual clock, the sweep is idle, and nothing is
// due. Does not move time. Throws NotSettled, naming what is still busy, if
// that takes longer than `patience` in real time. Manual clock only.
void settle(std::chrono::milliseconds patience = kSettlePatience);

// Counts the calling thread, for its scope, in the quiescence of `settle`:
// busy, except while it waits on a monitor with nothing pending or sleeps on
// the manual clock. Create it on the thread itself, before it first waits.
// Does nothing under the wall clock.
class TrackedThread {
 public:
  explicit TrackedThread(std::string label);
  ~TrackedThread();
  TrackedThread(const TrackedThread&) = delete;
  TrackedThread& operator=(const TrackedThread&) = delete;

 private:
  std::shared_ptr<internal::Quiet> _quiet;
};

}  // namespace testing
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// The manual clock of kelvora::testing and its count of busy threads. Not
// installed.
//
// Once installed (`select`), it is the library's clock: time moves only
// through `step`; each timed wait is a sleeper that a step wakes when the
// clock reaches its deadline, and the threads whose waiting state matters
// (agents, the sweep, threads a test tracks) are counted as busy or quiet, so
// that a step can wait until every consequence of the time it set has run.
//
// Lock order: its own lock is the innermost of all (docs/architecture.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {
namespace internal {
namespace manual {

// Installs the manual clock at `start_ms` (ms since the epoch). False if a
// clock was chosen already.
bool select(int64_t start_ms);
// Whether the manual clock is the library's clock.
bool selected();

// The manual clock's time in ms since the epoch.
int64_t now_ms();

// Whether `delay` sleeps on the manual clock (else in real time).
void set_delay_follows(bool on);

// Moves the clock to `ms`, wakes the sleepers due by then and the timer
// thread. Does not wait.
void step(int64_t ms);

// The earliest instant at which something waits on the clock (timer or
// sleeper), or INT64_MAX.
int64_t next_event_ms();

// Waits in real time until nothing is left to run at the current instant:
// every counted thread quiet, no sleeper being woken, and the timer thread
// idle with nothing due. Returns the labels of what is still busy (empty
// when settled).
std::vector<std::string> wait_settled(std::chrono::steady_clock::time_point until);

}  // namespace manual
}  // namespace internal
}  // namespace kelvora

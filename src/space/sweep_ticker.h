// SPDX-License-Identifier: Apache-2.0
// The one clock of the space's sweeps, the in-process one and a shared
// space's: a pass every 20 ms on the clock's 20 ms grid, on the space's own
// thread. Internal.
#pragma once

namespace kelvora {
namespace internal {

constexpr int kSweepPeriodMs = 20;

// Calls `pass(arg, tick)` every kSweepPeriodMs for ever on the calling thread
// (the space's); `tick` counts the passes from 1. A pass that overruns the
// period is followed at once by the next.
[[noreturn]] void run_sweep_ticker(void (*pass)(void* arg, unsigned tick), void* arg);

}  // namespace internal
}  // namespace kelvora

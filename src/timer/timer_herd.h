// SPDX-License-Identifier: Apache-2.0
// Serving a herd: many timers due at the same instant, triggered by the timer
// thread together with helper threads. Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "timer/timer_heap.h"

namespace kelvora {
namespace internal {

// A herd smaller than this is served by the timer thread alone, one timer at
// a time: there a helper's wake-up costs more than it saves.
constexpr size_t kHerdMin = 64;

// Triggers every timer of `herd` (each one's proxy once, and records its
// lateness), spread over the calling timer thread and up to one helper per
// further core, and the threads it wakes (help_herd). The helpers are created with the first herd
// and then sleep between herds; each wakes once per herd, and wakes the next one while work
// remains. Chunks are handed out in the herd's order, so triggers begin in
// queueing order, but they overlap. Returns once every trigger has ended.
// Called by the timer thread only, with no lock held.
// `states` are the heap's herd_states(): a timer is triggered only if it
// is claimed from pending.
void serve_herd(const std::vector<TimerHeap::Due>& herd, std::atomic<uint8_t>* states);

// Lends the calling thread to the herd being served, if one is: it triggers
// chunks of it until none is left. For a thread that a herd's trigger has
// just woken (a thread agent, before its step), so that the triggering
// spreads over as many threads as it wakes. Returns whether a herd was being
// served; one atomic load when none is. Any thread holding no lock.
bool help_herd();

}  // namespace internal
}  // namespace kelvora

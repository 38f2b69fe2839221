// SPDX-License-Identifier: Apache-2.0
// A snapshot of the library's counters and gauges, for monitoring a running
// program.
//
// `stats()` may be called from any thread at any time; it takes no lock of
// the space or the timer thread and stops nothing. Counting costs every
// counted operation one relaxed atomic add on a slot of its own thread.
// Figures are exact once the threads that change them are quiet; while they
// run, each figure is a recent value and the gauges may be briefly off by the
// changes in flight.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <typeinfo>
#include <vector>

namespace kelvora {

// One live agent's figures.
struct AgentStats {
  uint32_t thread = 0;                   // the agent's thread number, Thread::tid()
  uint64_t steps = 0;                    // sense_select_act calls finished
  uint64_t step_ns = 0;                  // time spent in init and in those calls, nanoseconds
  const std::type_info* type = nullptr;  // the agent's class; null until its thread runs
  const char* kind = "thread";           // "thread" (a thread of its own) or "pooled"
  uint32_t last_pid = 0;                 // the pid of its last wake-up; 0 before the first
};

struct Stats {
  // Gauges: the state now.
  uint64_t blocks = 0;         // blocks in the space
  uint64_t pending_masks = 0;  // pending entries: wildcard masks, unwritten exact names
  uint64_t subscriptions = 0;  // proxies attached to the space and not detached
  uint64_t timers = 0;         // live timers (queued, not finished or cancelled)
  // Counters since the program started.
  uint64_t writes_accepted = 0;  // writes that stored their value
  uint64_t writes_refused = 0;   // writes refused by priority
  uint64_t expiries = 0;         // blocks marked expired by the sweep
  uint64_t wakes_delivered = 0;  // notifications that found their owner waiting
  uint64_t wakes_lost = 0;       // notifications that found it not waiting
  uint64_t trace_dropped = 0;    // timeline events dropped by a full buffer (kelvora::inspect)
  // Durations in nanoseconds; 0 until the first event.
  int64_t sweep_last_ns = 0;
  int64_t sweep_longest_ns = 0;
  int64_t timer_lateness_last_ns = 0;  // due time to the timer's trigger
  int64_t timer_lateness_worst_ns = 0;
  // Live agents, in ascending thread number.
  std::vector<AgentStats> agents;
};

// The current figures. Any thread; allocates only the agents' vector.
Stats stats();

// One line, for example: "blocks 2, pending 0, subscriptions 3, timers 1,
// writes 10 accepted 1 refused, expiries 1, wakes 12 delivered 0 lost, sweep
// last 3us longest 9us, timer lateness last 80us worst 120us, agents [#2: 5
// steps 40us, #3: 5 steps 12us]" (durations in whole microseconds). No end of
// line.
std::ostream& operator<<(std::ostream& os, const Stats& s);

// The same figures as one JSON object; durations in nanoseconds under the
// field names of Stats.
std::string to_json(const Stats& s);

}  // namespace kelvora

// Counting for kelvora::stats(). Not installed; user code never includes this.
//
// Counters and gauges are sharded: each thread adds to a slot of its own (one
// of kShards, assigned on its first count), so two threads counting at once
// touch different cache lines. A count is one relaxed fetch_add on the
// thread's slot; a read sums every slot. No lock is taken on either side, so
// counting may happen under any lock, the space's and a monitor's included.
// A snapshot taken while other threads count is a sum of relaxed reads: each
// figure is exact once those threads are quiet, and a gauge read mid-change
// may be briefly off by the changes in flight (it is clamped at 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kelvora/stats.h"

namespace kelvora {
namespace internal {
namespace stats {

// What is counted. Gauges go up and down (add +1 / -1); the others only grow.
enum Counter : unsigned {
  blocks,           // gauge: blocks in the space
  pending_masks,    // gauge: subscriptions kept pending for blocks not yet written
  subscriptions,    // gauge: live subscriptions (attached and not detached)
  timers,           // gauge: timers queued or being served, not finished or cancelled
  writes_accepted,  // writes that stored their value
  writes_refused,   // writes refused by priority (validity refreshed, value kept)
  expiries,         // blocks the sweep marked expired
  wakes_delivered,  // notifications that found their monitor's owner waiting
  wakes_lost,       // notifications that found it not waiting (or overwrote one)
  kCounters
};

constexpr unsigned kShards = 64;

struct alignas(128) Shard {
  std::atomic<uint64_t> value[kCounters];
};
static_assert(sizeof(Shard) == 128, "a shard fills two cache lines, no more");

extern Shard shards[kShards];
// 1 + the calling thread's slot; 0 before its first count. Inline with a
// constant initialiser, so every use is a plain thread-local access.
inline thread_local unsigned t_shard = 0;
unsigned assign_shard() noexcept;

// Adds `n` (negative for a gauge going down) to counter `c`. Any thread, any
// lock held; never blocks, never allocates.
inline void add(Counter c, int64_t n = 1) noexcept {
  unsigned s = t_shard;
  if (s == 0) s = assign_shard();
  shards[s - 1].value[c].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// Records one sweep pass of `ns` nanoseconds: the last pass and the longest.
void sweep_pass(int64_t ns) noexcept;
// Records how late the timer thread served a timer, in nanoseconds past its
// due time: the last and the worst.
void timer_lateness(int64_t ns) noexcept;

// The sum of counter `c` over every shard.
int64_t sum(Counter c) noexcept;

// Appends the figures of every live agent, by thread number (agent.cpp).
void append_agents(std::vector<AgentStats>& out);

}  // namespace stats
}  // namespace internal
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// Counting for kelvora::stats(). Not installed; user code never includes this.
//
// Counters and gauges are per thread: each thread adds to a block of its own,
// so two threads counting at once touch different cache lines and a count
// needs no locked instruction; a read sums every block. Counting takes no
// lock (but at a thread's first and last count), so it may happen under any
// lock, the space's and a monitor's included.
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

// Each thread counts into a block of its own, registered on its first count
// and folded into the totals of ended threads when it ends. The block has
// one writer, so a count is a relaxed load and store (no locked
// instruction); stats() reads every block with relaxed loads.
struct alignas(128) ThreadCounts {
  std::atomic<uint64_t> value[kCounters];
  ThreadCounts* prev = nullptr;  // guarded by the registry's lock (stats.cpp)
  ThreadCounts* next = nullptr;  // guarded by the registry's lock
};

// The calling thread's block; null before its first count. Inline with a
// constant initialiser, so every use is a plain thread-local access; the
// initial-exec model makes that one load at a fixed offset from the thread
// pointer even in position-independent code, where the default model calls
// __tls_get_addr at every count (8 bytes of static TLS; a shared object that
// holds the library still loads with dlopen, from glibc's reserve).
[[gnu::tls_model("initial-exec")]] inline thread_local ThreadCounts* t_counts = nullptr;
ThreadCounts* register_thread() noexcept;  // never null

// Adds `n` (negative for a gauge going down) to counter `c`. Any thread, any
// lock held; never blocks, and allocates only at a thread's first count.
// (KELVORA_UNCOUNTED builds a copy of the library that counts nothing, the
// baseline against which stats_bench measures what counting costs.)
inline void add(Counter c, int64_t n = 1) noexcept {
#ifdef KELVORA_UNCOUNTED
  static_cast<void>(c);
  static_cast<void>(n);
#else
  ThreadCounts* counts = t_counts;
  if (counts == nullptr) counts = register_thread();
  std::atomic<uint64_t>& v = counts->value[c];
  v.store(v.load(std::memory_order_relaxed) + static_cast<uint64_t>(n), std::memory_order_relaxed);
#endif
}

// Records one sweep pass of `ns` nanoseconds: the last pass and the longest.
void sweep_pass(int64_t ns) noexcept;
// Records how late the timer thread served a timer, in nanoseconds past its
// due time: the last and the worst.
void timer_lateness(int64_t ns) noexcept;

// The sum of counter `c` over every thread, ended ones included.
int64_t sum(Counter c) noexcept;

// Appends the figures of every live agent, by thread number (agent.cpp).
void append_agents(std::vector<AgentStats>& out);

}  // namespace stats
}  // namespace internal
}  // namespace kelvora

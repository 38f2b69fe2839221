// SPDX-License-Identifier: Apache-2.0
// Counting for kelvora::stats(). Not installed; user code never includes this.
//
// Counters and gauges are per thread: each thread adds to a block of its own
// (and the space's writes to the writer's reader slot, which one thread owns
// at a time), so two threads counting at once touch different cache lines and
// a count needs no locked instruction; a read sums every block. Counting takes no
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

// An add to a counter that only the calling thread writes (others read it
// with owner_read). On x86-64 one add instruction to memory: an aligned
// 8-byte store is never torn, so a reader sees the value before or after
// it. Elsewhere, and under ThreadSanitizer (which sees no access inside asm),
// a relaxed atomic load and store.
#if defined(__SANITIZE_THREAD__)
#define KELVORA_OWNER_ADD_ATOMIC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVORA_OWNER_ADD_ATOMIC 1
#endif
#endif
inline void owner_add(uint64_t& counter, uint64_t n) noexcept {
#if defined(__x86_64__) && !defined(KELVORA_OWNER_ADD_ATOMIC)
  asm("addq %1, %0" : "+m"(counter) : "er"(n));
#else
  __atomic_store_n(&counter, __atomic_load_n(&counter, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
#endif
}
inline uint64_t owner_read(const uint64_t& counter) noexcept {
  return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

// Each thread counts into a block of its own thread-local storage, linked
// into the registry (stats.cpp) at its first count and folded into the
// totals of ended threads when the thread ends, after its thread_local
// destructors have run (a count from one of those still lands in the block).
// The block has one writer, so a count is an owner_add at a fixed offset from
// the thread pointer (initial-exec: no call to __tls_get_addr, no pointer to
// follow) after one test of `state`, in the same line; stats() reads every
// linked block with owner_read.
// The block takes 128 bytes of static TLS: a shared object that holds the
// library still loads with dlopen, from glibc's reserve for such variables.
struct alignas(64) ThreadCounts {
  enum State : uint8_t { unlinked, linked, retired };
  uint64_t value[kCounters];  // owner_add by the thread, owner_read by stats()
  State state;                // the owning thread's only
  ThreadCounts* prev;         // guarded by the registry's lock
  ThreadCounts* next;         // guarded by the registry's lock
};
static_assert(sizeof(ThreadCounts) <= 128, "two cache lines of static TLS at most");

// Zero-initialised, without a constructor or destructor: every use is a plain
// thread-local access, without a guard.
[[gnu::tls_model("initial-exec")]] inline thread_local ThreadCounts t_counts{};

// A count of a thread whose block is not linked: links it (its first count),
// or, once the thread has retired its block, adds to the shared overflow.
void add_unlinked(Counter c, int64_t n) noexcept;

// Adds `n` (negative for a gauge going down) to counter `c`. Any thread, any
// lock held; never blocks, and allocates only at a thread's first count.
// (KELVORA_UNCOUNTED builds a copy of the library that counts nothing, the
// baseline against which stats_bench measures what counting costs.)
inline void add(Counter c, int64_t n = 1) noexcept {
#ifdef KELVORA_UNCOUNTED
  static_cast<void>(c);
  static_cast<void>(n);
#else
  ThreadCounts& counts = t_counts;
  if (__builtin_expect(counts.state != ThreadCounts::linked, 0)) {
    add_unlinked(c, n);
    return;
  }
  owner_add(counts.value[c], static_cast<uint64_t>(n));
#endif
}

// The counts of the space's writes, kept in the writer's reader slot of the
// space's lock (space/lock.h), on the line each write already stores to, so
// that counting a write touches no other line and costs an add or two. A
// slot is owned by one thread at a time (handed on with release and
// acquire), so its counts have one writer. Slots are never freed: each block
// is published once and summed by stats() for good, across the threads that
// owned it.
struct WriteCounts {
  enum Field : unsigned { refused, accepted, wakes_lost, kFields };  // accepted: a bool's 1
  uint64_t value[kFields] = {};  // owner_add by the owner, owner_read by stats()
  WriteCounts* next = nullptr;   // immutable once published

  // Counts a write: `field` is accepted or refused (by priority).
  void count(Field field) noexcept {
#ifdef KELVORA_UNCOUNTED
    static_cast<void>(field);
#else
    owner_add(value[field], 1);
#endif
  }
  // Counts a write and the wakes it lost (unconditionally: a test of `lost`
  // would cost more than the add).
  void count(Field field, uint64_t lost) noexcept {
    count(field);
#ifdef KELVORA_UNCOUNTED
    static_cast<void>(lost);
#else
    owner_add(value[wakes_lost], lost);
#endif
  }
};

// Adds `counts` to what stats() sums, for the rest of the process.
void publish(WriteCounts* counts) noexcept;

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

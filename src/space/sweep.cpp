// SPDX-License-Identifier: Apache-2.0
// The in-process store's expiry sweep.
//
// The sweep runs every 20 ms on the space's thread (on the clock's 20 ms
// grid). A pass reads the clock once (`now`); if the heap's front is not due
// it ends there, without taking space_lock (it is then atomic against writes
// all the same: it changes nothing). Otherwise it holds space_lock
// exclusively, reads the clock again, and pops every heap entry whose
// deadline is before `now` (a block is valid up to and including its
// deadline's millisecond); the expired blocks, sorted by name, are marked and
// their subscribers woken, matching sets first.
#include <algorithm>
#include <atomic>

#include "clock/time.h"
#include "space/local_store.h"
#include "space/seam.h"
#include "space/sweep_ticker.h"
#include "stats/stats.h"
#include "trace/trace.h"

namespace kelvora {

namespace {

std::atomic<int64_t> g_last_pass_ns{0};
std::atomic<int64_t> g_longest_pass_ns{0};
std::atomic<uint64_t> g_passes{0};
std::atomic<bool> g_sweep_cpu_clock_known{false};
clockid_t g_sweep_cpu_clock;

uint64_t now_ms() {
  timespec now;
  Timer::get_time(&now);
  return static_cast<uint64_t>(internal::to_ms(now));
}

}  // namespace

namespace internal {

void LocalStore::sweep() {
  const uint64_t now = now_ms();
  {
    Locked lock(expiry_lock);
    if (!expiry.due(now)) return;
  }
  ExclusiveGuard guard(*this);
  sweep_pass(now_ms());
}

void LocalStore::sweep_pass(uint64_t now) {
  expired_batch.clear();
  {
    Locked lock(expiry_lock);
    expiry.pop_due(now, expired_batch);
  }
  std::sort(expired_batch.begin(), expired_batch.end(),
            [](const BaseBlock* a, const BaseBlock* b) { return a->name < b->name; });
  SetNodes nodes;
  for (size_t i = 0; i < expired_batch.size(); ++i) {
    BaseBlock* block = expired_batch[i];
    nodes.clear();
    try {
      prepare_wake(block, nodes);
    } catch (const std::bad_alloc&) {
      // Out of memory: the blocks not yet marked go back to the heap (where
      // they came from, so it has room) for the next pass.
      Locked lock(expiry_lock);
      for (size_t j = i; j < expired_batch.size(); ++j)
        expiry.push(expired_batch[j], to_ms(expired_batch[j]->validity));
      expired_batch.clear();
      throw;
    }
    block->erased = true;
    internal::trace::expiry(block->name);
    const uint64_t lost = wake_subscribers(block, nodes);
    stats::add(stats::expiries);
    stats::add(stats::wakes_lost, static_cast<int64_t>(lost));
  }
  expired_batch.clear();
}

void run_sweep_ticker(void (*pass)(void*, unsigned), void* arg) {
  Monitor monitor;
  Proxy* proxy = new Proxy(monitor);  // both live as long as the process
  Timer* timer = new Timer(*proxy);
  timer->start(kSweepPeriodMs, kSweepPeriodMs, kSweepPeriodMs);
  for (unsigned tick = 1;; ++tick) {
    Proxy::receive(monitor);
    pass(arg, tick);
  }
}

void LocalStore::run_sweep() {
  internal::quiet_adopt(internal::sweep_quiet);
  clockid_t cpu;
  if (pthread_getcpuclockid(pthread_self(), &cpu) == 0) {
    g_sweep_cpu_clock = cpu;
    g_sweep_cpu_clock_known.store(true, std::memory_order_release);
  }
  run_sweep_ticker(
      [](void* store, unsigned) {
        const int64_t start = monotonic_ns();
        try {
          static_cast<LocalStore*>(store)->sweep();
        } catch (const std::bad_alloc&) {
          // Nothing was lost: the next pass finds the same entries.
        }
        const int64_t took = monotonic_ns() - start;
        g_last_pass_ns.store(took, std::memory_order_relaxed);
        if (took > g_longest_pass_ns.load(std::memory_order_relaxed))
          g_longest_pass_ns.store(took, std::memory_order_relaxed);
        g_passes.fetch_add(1, std::memory_order_relaxed);
        internal::stats::sweep_pass(took);
      },
      this);
}

}  // namespace internal

// --- For benchmarks and statistics ---

namespace internal {

SweepFigures sweep_figures() {
  SweepFigures f;
  f.last_pass_ns = g_last_pass_ns.load(std::memory_order_relaxed);
  f.longest_pass_ns = g_longest_pass_ns.load(std::memory_order_relaxed);
  f.passes = g_passes.load(std::memory_order_relaxed);
  f.thread_cpu_ns = -1;
  if (g_sweep_cpu_clock_known.load(std::memory_order_acquire)) {
    timespec t;
    if (clock_gettime(g_sweep_cpu_clock, &t) == 0) f.thread_cpu_ns = internal::ns_of(t);
  }
  return f;
}

void sweep_once() {
  Space::getSpace();
  if (internal::g_local_store != nullptr) internal::g_local_store->sweep();
}

std::vector<const BaseBlock*> list_blocks_after(const std::string& after, size_t limit) {
  Space::getSpace();
  if (internal::g_local_store == nullptr) return {};
  return internal::g_local_store->list_after(after, limit);
}

}  // namespace internal

}  // namespace kelvora

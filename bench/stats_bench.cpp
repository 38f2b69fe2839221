// What counting for kelvora::stats() costs the space's write path, beside the
// write itself, and what sharding buys when threads count at once.
//
// 1. Replacing writes of an int block with one subscriber (the write path,
//    its wake counted once) against the counting alone: the counts one such
//    write makes (a wake, an accepted write), timed by themselves.
// 2. Four threads counting at once into their own shards against the same
//    threads adding to one shared atomic counter.
// Run: build/default/bench/stats_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kelvora/kelvora.h"
#include "stats_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_op(Clock::time_point start, long ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

double best_of(int runs, double (*measure)()) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double v = measure();
    if (v < best) best = v;
  }
  return best;
}

constexpr long kWrites = 1000000;
constexpr long kAdds = 20000000;

double write_path() {
  kelvora::Space* space = kelvora::Space::getSpace();
  const auto start = Clock::now();
  for (long i = 0; i < kWrites; ++i)
    space->write("bench.block", static_cast<int>(i), 0, 1.0f);
  return ns_per_op(start, kWrites);
}

double counts_of_one_write() {
  namespace is = kelvora::internal::stats;
  const auto start = Clock::now();
  for (long i = 0; i < kAdds; ++i) {
    is::add(is::wakes_lost);
    is::add(is::writes_accepted);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the loop honest
  }
  return ns_per_op(start, kAdds);
}

std::atomic<uint64_t> shared_counter{0};

template <bool kSharded>
double four_threads_counting() {
  namespace is = kelvora::internal::stats;
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      for (long i = 0; i < kAdds / 4; ++i) {
        if (kSharded) {
          is::add(is::wakes_delivered);
        } else {
          shared_counter.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  while (ready.load() < kThreads) {
  }
  const auto start = Clock::now();
  go = true;
  for (std::thread& t : threads)
    t.join();
  return ns_per_op(start, kAdds / 4);
}

}  // namespace

int main() {
  kelvora::Monitor monitor;
  kelvora::Proxy subscriber(monitor);  // never waited on: every wake is lost, and counted
  kelvora::Space* space = kelvora::Space::getSpace();
  space->write("bench.block", 0, 0, 1.0f);
  space->trigger_attach("bench.block", &subscriber, TRIGGER_NORMAL);

  const double write_ns = best_of(5, write_path);
  const double count_ns = best_of(5, counts_of_one_write);
  std::printf("%-52s %9s %9s %8s\n", "figure", "ns/op", "baseline", "ratio");
  std::printf("%-52s %9.2f %9.2f %7.2f%%\n", "counts of one write (a wake, a write) vs the write",
              count_ns, write_ns, 100.0 * count_ns / write_ns);
  const double sharded = best_of(5, four_threads_counting<true>);
  const double shared = best_of(5, four_threads_counting<false>);
  std::printf("%-52s %9.2f %9.2f %8.2f\n", "4 threads counting: sharded vs one shared atomic",
              sharded, shared, sharded / shared);
  space->trigger_detach(&subscriber);
  return 0;
}

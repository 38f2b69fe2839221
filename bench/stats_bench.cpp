// SPDX-License-Identifier: Apache-2.0
// What counting for kelvora::stats() costs the space's write path, and what
// per-thread counting buys when threads count at once.
//
// 1. Replacing writes of an int block with a matching-kind subscriber (half
//    accepted, half refused by priority; each wake and each write counted),
//    through the library and through a copy of the same sources built to
//    count nothing (namespace kelvora_uncounted), in alternating slices of
//    one run, so that load on the machine falls on both alike. Reported: the
//    median slice of each and the median of the per-pair ratios.
// 2. The counts of one such write timed alone, beside the write.
// 3. Four threads counting at once into their own blocks against the same
//    threads adding to one shared atomic counter.
// Prints met or missed for the target (the counted write at most 1.02x the
// uncounted one) and exits 1 when missed.
// Run: build/default/bench/stats_bench [pairs]   (--help for this text)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kelvora/kelvora.h"
#include "stats/stats.h"

namespace kelvora {
namespace bench {
void prepare_write_path();
double write_slice_ns(long writes);
}  // namespace bench
}  // namespace kelvora

namespace kelvora_uncounted {
namespace bench {
void prepare_write_path();
double write_slice_ns(long writes);
}  // namespace bench
}  // namespace kelvora_uncounted

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_op(Clock::time_point start, long ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best_of(int runs, double (*measure)()) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double v = measure();
    if (v < best) best = v;
  }
  return best;
}

constexpr long kSliceWrites = 20000;
constexpr long kAdds = 20000000;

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

int main(int argc, char** argv) {
  if (argc > 1 && (std::atoi(argv[1]) <= 0 || argc > 2)) {
    std::printf(
        "usage: %s [pairs]\n"
        "  What counting for kelvora::stats() costs a replacing write, against the\n"
        "  same sources built to count nothing, in alternating slices (default 1000\n"
        "  pairs). Prints met/missed for the target (ratio <= 1.02), exits 1 on a miss.\n",
        argv[0]);
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 1000;
  kelvora::bench::prepare_write_path();
  kelvora_uncounted::bench::prepare_write_path();
  for (int w = 0; w < 20; ++w) {  // warm both
    kelvora::bench::write_slice_ns(kSliceWrites);
    kelvora_uncounted::bench::write_slice_ns(kSliceWrites);
  }
  std::vector<double> counted;
  std::vector<double> uncounted;
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    double c;
    double u;
    if (p % 2 == 0) {  // alternate which goes first
      c = kelvora::bench::write_slice_ns(kSliceWrites);
      u = kelvora_uncounted::bench::write_slice_ns(kSliceWrites);
    } else {
      u = kelvora_uncounted::bench::write_slice_ns(kSliceWrites);
      c = kelvora::bench::write_slice_ns(kSliceWrites);
    }
    counted.push_back(c);
    uncounted.push_back(u);
    ratios.push_back(c / u);
  }
  const double write_ns = median(counted);
  const double base_ns = median(uncounted);
  std::printf("%-58s %9s %9s %9s\n", "figure", "ns/op", "baseline", "ratio");
  const double ratio = median(ratios);
  const bool met = ratio <= 1.02;
  std::printf("%-58s %9.2f %9.2f %9.4f  %s\n", "replacing write, counted vs built without counting",
              write_ns, base_ns, ratio, met ? "met" : "MISSED");
  std::printf("  (%d pairs of %ld writes; ratio of medians %.4f; target <= 1.02)\n", pairs,
              kSliceWrites, write_ns / base_ns);

  const kelvora::Stats s = kelvora::stats();
  std::printf(
      "  (the counted copy's figures: %llu writes accepted, %llu refused, %llu wakes lost)\n",
      static_cast<unsigned long long>(s.writes_accepted),
      static_cast<unsigned long long>(s.writes_refused),
      static_cast<unsigned long long>(s.wakes_lost));

  const double count_ns = best_of(5, counts_of_one_write);
  std::printf("%-58s %9.2f %9.2f %8.2f%%\n", "counts of one write (a wake, a write) vs the write",
              count_ns, write_ns, 100.0 * count_ns / write_ns);
  const double sharded = best_of(5, four_threads_counting<true>);
  const double shared = best_of(5, four_threads_counting<false>);
  std::printf("%-58s %9.2f %9.2f %9.2f\n", "4 threads counting: per-thread vs one shared atomic",
              sharded, shared, sharded / shared);
  return met ? 0 : 1;
}

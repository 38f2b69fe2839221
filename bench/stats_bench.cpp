// SPDX-License-Identifier: Apache-2.0
// What counting for kelvora::stats() costs the space's write path, and what
// per-thread counting buys when threads count at once.
//
// 1. Replacing writes of an int block with a matching-kind subscriber (half
//    accepted, half refused by priority; each wake lost and each write
//    counted), through the library and through a copy of the same sources
//    built to count nothing (namespace kelvora_uncounted), in alternating
//    slices of 2,000 writes on one pinned CPU (bench/paired_slices.h).
//    Reported: the median slice of each, the median of the per-pair ratios
//    and the ratio of the two builds' quiet (10th-percentile) slices; and,
//    as the comparison's noise floor, the library against a copy of the same
//    counting sources built as the uncounted one is (kelvora_counted).
//    The verdict is on the two copies, counting and not, built alike (static,
//    position-independent, the same flags): that pair differs by counting
//    alone, where the library and a copy also differ by where their code and
//    data landed, which the floor shows can be several per cent either way.
// 2. The counts of one such write timed alone, beside the write.
// 3. Four threads counting at once into their own blocks against the same
//    threads adding to one shared atomic counter.
// Prints met or missed for the target (the counting copy's write at most
// 1.02x the uncounted copy's, by the median round of the pairs' ratios; the
// library's own ratio is printed beside it) and exits 1 when
// missed; writes the figures to stats_bench.csv beside the program.
//
//   build/default/bench/stats_bench [--pairs N] [--csv PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"
#include "paired_slices.h"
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

namespace kelvora_counted {
namespace bench {
void prepare_write_path();
double write_slice_ns(long writes);
}  // namespace bench
}  // namespace kelvora_counted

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

constexpr long kSliceWrites = 2000;
constexpr long kAdds = 20000000;

// What a write with one subscriber counts: itself and a lost wake, on the
// writer's reader slot.
double counts_of_one_write() {
  static kelvora::internal::stats::WriteCounts counts;
  const auto start = Clock::now();
  for (long i = 0; i < kAdds; ++i) {
    counts.count((i & 1) != 0 ? kelvora::internal::stats::WriteCounts::accepted
                              : kelvora::internal::stats::WriteCounts::refused,
                 1);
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
  const kelvora_bench::Args args(
      argc, argv,
      "What counting for kelvora::stats() costs a replacing write with a subscriber, against\n"
      "the same sources built to count nothing, in alternating slices on one pinned CPU.\n"
      "Target: the counting copy <= 1.02x the uncounted copy, both built alike (median round\n"
      "of the pairs' ratios); the library's own ratio beside it. About 20 s.",
      {{"--pairs", "N", "slices of each build (default 4000)"},
       {"--csv", "PATH", "where the figures go (default stats_bench.csv beside the program)"}},
      false);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const int pairs = args.number("--pairs", 4000);
  if (pairs <= 0) {
    std::fprintf(stderr, "%s: --pairs needs a positive number\n", argv[0]);
    return 2;
  }
  const std::string csv = kelvora_bench::output_path(args.value("--csv"), "stats_bench.csv");
  FILE* out = kelvora_bench::open_output(csv);
  std::fprintf(out, "metric,now,baseline,ratio,unit,target,verdict\n");
  const int cpu = kelvora_bench::pin_to_this_cpu();

  // Rounds, each with fresh blocks and subscribers in every copy: the
  // verdict is on the median round, so that one unlucky placement of a
  // copy's data cannot decide it alone (the floor shows such a placement).
  constexpr int kRounds = 5;
  std::vector<kelvora_bench::Paired> rounds;
  std::vector<double> round_ratios;
  std::vector<double> floor_ratios;
  std::vector<kelvora_bench::Paired> copy_rounds;
  std::vector<double> copy_ratios;
  for (int r = 0; r < kRounds; ++r) {
    kelvora::bench::prepare_write_path();
    kelvora_uncounted::bench::prepare_write_path();
    kelvora_counted::bench::prepare_write_path();
    rounds.push_back(kelvora_bench::run_paired(&kelvora::bench::write_slice_ns,
                                               &kelvora_uncounted::bench::write_slice_ns,
                                               kSliceWrites, pairs / kRounds));
    round_ratios.push_back(rounds.back().median_ratio);
    // How far two builds of the same counting sources differ: the
    // comparison's noise floor.
    floor_ratios.push_back(kelvora_bench::run_paired(&kelvora::bench::write_slice_ns,
                                                     &kelvora_counted::bench::write_slice_ns,
                                                     kSliceWrites, pairs / kRounds / 2)
                               .median_ratio);
    // The two copies built alike, which differ by counting alone: the verdict.
    copy_rounds.push_back(kelvora_bench::run_paired(&kelvora_counted::bench::write_slice_ns,
                                                    &kelvora_uncounted::bench::write_slice_ns,
                                                    kSliceWrites, pairs / kRounds));
    copy_ratios.push_back(copy_rounds.back().median_ratio);
  }
  const auto median_round = [](const std::vector<double>& ratios) {
    const double median = kelvora_bench::quantile(ratios, 0.5);
    return static_cast<size_t>(std::min_element(ratios.begin(), ratios.end(),
                                                [&](double a, double b) {
                                                  return std::abs(a - median) <
                                                         std::abs(b - median);
                                                }) -
                               ratios.begin());
  };
  const size_t mid = median_round(round_ratios);
  const kelvora_bench::Paired& w = rounds[mid];
  const double library_ratio = round_ratios[mid];
  const size_t copy_mid = median_round(copy_ratios);
  const kelvora_bench::Paired& c = copy_rounds[copy_mid];
  const double ratio = copy_ratios[copy_mid];
  const double floor = kelvora_bench::quantile(floor_ratios, 0.5);
  std::printf("%-58s %9s %9s %9s\n", "figure", "ns/op", "baseline", "ratio");
  std::printf("%-58s %9.2f %9.2f %9.4f\n", "replacing write, counting copy vs uncounted copy",
              c.measured_ns, c.baseline_ns, ratio);
  std::printf("  (rounds:");
  for (double r : copy_ratios)
    std::printf(" %.4f", r);
  std::printf("; median round's quiet slices %.4f)\n", c.quiet_ratio);
  std::printf("%-58s %9.2f %9.2f %9.4f\n", "replacing write, the library vs uncounted copy",
              w.measured_ns, w.baseline_ns, library_ratio);
  std::printf("  (%d rounds of %d pairs of %ld writes on cpu %d; rounds:", kRounds, pairs / kRounds,
              kSliceWrites, cpu);
  for (double r : round_ratios)
    std::printf(" %.4f", r);
  std::printf("; median round's quiet slices %.4f)\n", w.quiet_ratio);
  std::printf("%-58s %9s %9s %9.4f\n", "floor: the library vs a copy of it, both counting", "", "",
              floor);
  std::fprintf(out, "floor: library vs a counting copy,0,0,%.6f,ratio,0,\n", floor);
  kelvora_bench::Verdicts verdicts;
  char detail[128];
  std::snprintf(detail, sizeof detail, "counting copy's write %.4fx the uncounted copy's (<= 1.02)",
                ratio);
  const bool met = verdicts.check("counting <= 2% of a write", ratio <= 1.02, detail);
  std::fprintf(out, "write counting copy vs uncounted copy,%.4f,%.4f,%.6f,ns,1.02,%s\n",
               c.measured_ns, c.baseline_ns, ratio, met ? "met" : "missed");
  std::fprintf(out, "write library vs uncounted copy,%.4f,%.4f,%.6f,ns,0,\n", w.measured_ns,
               w.baseline_ns, library_ratio);
  std::fprintf(out, "write counted vs uncounted (quiet slices),%.4f,%.4f,%.6f,ns,0,\n",
               w.measured_ns, w.baseline_ns, w.quiet_ratio);

  const kelvora::Stats s = kelvora::stats();
  std::printf(
      "  (the counted copy's figures: %llu writes accepted, %llu refused, %llu wakes lost)\n",
      static_cast<unsigned long long>(s.writes_accepted),
      static_cast<unsigned long long>(s.writes_refused),
      static_cast<unsigned long long>(s.wakes_lost));

  const double count_ns = best_of(5, counts_of_one_write);
  std::printf("%-58s %9.2f %9.2f %8.2f%%\n",
              "counts of one write alone, back to back (an upper bound)", count_ns, w.measured_ns,
              100.0 * count_ns / w.measured_ns);
  std::fprintf(out, "thread counts of one write,%.4f,%.4f,%.6f,ns,0,\n", count_ns, w.measured_ns,
               count_ns / w.measured_ns);
  const double sharded = best_of(5, four_threads_counting<true>);
  const double shared = best_of(5, four_threads_counting<false>);
  std::printf("%-58s %9.2f %9.2f %9.2f\n", "4 threads counting: per-thread vs one shared atomic",
              sharded, shared, sharded / shared);
  std::fprintf(out, "4 threads counting per-thread vs shared,%.4f,%.4f,%.6f,ns,0,\n", sharded,
               shared, sharded / shared);
  std::fclose(out);
  std::printf("figures in %s\n", csv.c_str());
  verdicts.print_summary();
  return verdicts.exit_code();
}

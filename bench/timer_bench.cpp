// SPDX-License-Identifier: Apache-2.0
// Timer service benchmarks.
//
// Lateness: the time from a timer's due time to the moment the thread waiting
// on the timer's monitor returns from its wait, with 1, 1,000 and 100,000
// timers queued. The extra timers are one-shots due an hour later, so none of
// them fires during the run; they stay queued (and keep the heap that large)
// for the rest of the process. Every timer sample is paired with a baseline
// sample on the same thread: clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME)
// to a due time of the same kind (a whole millisecond, 1 to 2 ms ahead). The
// target is a timer median at most 50 us above the baseline median at every
// size.
//
// Allocations: the global operator new is counted while a cyclic timer is
// served and re-armed in steady state, with the 100,000 timers still queued.
// The target is none.
//
// Clock reading: Timer::get_time, which goes through the library's one clock
// (the wall clock here), against the plain reading it replaced
// (clock_gettime(CLOCK_REALTIME) truncated to whole milliseconds), in
// interleaved batches on one thread. The target is a ratio of at most 1.05.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "alloc_hook.h"
#include "bench_util.h"
#include "internal.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Timer;

constexpr int kSamples = 1000;       // per queue size, for each of the two
constexpr int kAheadMs = 2;          // due: the current millisecond + 2
constexpr int kFarMs = 3600 * 1000;  // the extra timers: due in an hour
constexpr int kTargetExcessUs = 50;

int64_t ns_from(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
}

timespec clock_now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

struct Stats {
  double median_us;
  double p99_us;
};

Stats stats_of(std::vector<int64_t> ns) {
  if (ns.empty()) return {0, 0};
  std::sort(ns.begin(), ns.end());
  const size_t p99 = std::min(ns.size() - 1, (ns.size() * 99 + 99) / 100 - 1);
  return {ns[ns.size() / 2] / 1000.0, ns[p99] / 1000.0};
}

// Tops the heap up with far-off one-shots until `total` timers are queued,
// the measured one included. Never freed: they stay queued.
void queue_extra_timers(int total) {
  static auto* idle_monitor = new Monitor();  // nobody waits on it
  static auto* idle_proxy = new Proxy(*idle_monitor);
  static int queued = 1;  // the measured timer
  for (; queued < total; ++queued)
    (new Timer(*idle_proxy))->start(kFarMs, 0, 0);
}

struct LatenessRow {
  int queued;
  Stats timer;
  Stats sleep;
  int lost;
  uint64_t allocations;
};
std::vector<LatenessRow> g_rows;

struct AllocationRow {
  int64_t served;
  uint64_t allocations;
};
std::vector<AllocationRow> g_allocation_rows;

void BM_TimerLateness(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  queue_extra_timers(queued);

  Monitor monitor;
  Proxy* proxy = new Proxy(monitor);  // timers and their proxies are never freed
  Timer* timer = new Timer(*proxy);
  std::vector<int64_t> timer_ns, sleep_ns;
  timer_ns.reserve(kSamples);
  sleep_ns.reserve(kSamples);
  int lost = 0;
  uint64_t allocations = 0;

  // One unmeasured round first: the first timer ever queued grows the heap's
  // array.
  timer->start(kAheadMs, 0, 0);
  timespec warm_guard = *timer->getTiming();
  Timer::inc_time(&warm_guard, 1000);
  monitor.wait(&warm_guard);

  for (auto _ : state) {
    // The timer service: a finished one-shot may be started again.
    const uint64_t before = kelvora_test::allocation_count();
    timer->start(kAheadMs, 0, 0);
    // Written by `start` on this thread only: a one-shot is never re-armed.
    const timespec due = *timer->getTiming();
    timespec guard = due;
    Timer::inc_time(&guard, 1000);
    // The wait of Proxy::receive, with a guard deadline so that a trigger
    // lost to a preemption before the wait cannot hang the run.
    void* msg = monitor.wait(&guard);
    const timespec woke = clock_now();
    allocations += kelvora_test::allocation_count() - before;
    if (msg == proxy) {
      timer_ns.push_back(ns_from(due, woke));
      state.SetIterationTime(ns_from(due, woke) / 1e9);
    } else {
      ++lost;
      state.SetIterationTime(0);
    }

    // The baseline: a plain absolute sleep to the same kind of due time.
    timespec sleep_due;
    Timer::get_time(&sleep_due);
    Timer::inc_time(&sleep_due, kAheadMs);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &sleep_due, nullptr) != 0) {
    }
    sleep_ns.push_back(ns_from(sleep_due, clock_now()));
  }

  const Stats t = stats_of(timer_ns);
  const Stats s = stats_of(sleep_ns);
  state.counters["timer_med_us"] = t.median_us;
  state.counters["timer_p99_us"] = t.p99_us;
  state.counters["sleep_med_us"] = s.median_us;
  state.counters["sleep_p99_us"] = s.p99_us;
  state.counters["med_ratio"] = s.median_us > 0 ? t.median_us / s.median_us : 0;
  state.counters["med_excess_us"] = t.median_us - s.median_us;
  state.counters["lost"] = lost;
  state.counters["allocs"] = static_cast<double>(allocations);
  g_rows.push_back({queued, t, s, lost, allocations});
}
BENCHMARK(BM_TimerLateness)
    ->ArgName("queued")
    ->Arg(1)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Reads a queued timer's due time under the heap's lock.
int64_t due_ms_of(Timer* t) {
  pthread_mutex_lock(kelvora::internal::timer_heap_lock());
  const timespec due = *t->getTiming();
  pthread_mutex_unlock(kelvora::internal::timer_heap_lock());
  return static_cast<int64_t>(due.tv_sec) * 1000 + due.tv_nsec / 1000000;
}

void BM_CyclicTimerAllocations(benchmark::State& state) {
  constexpr int kPeriodMs = 1;
  constexpr int kRunMs = 500;
  Monitor monitor;
  Proxy* proxy = new Proxy(monitor);
  Timer* timer = new Timer(*proxy);
  timer->start(kPeriodMs, kPeriodMs, 0);
  for (int i = 0; i < 20; ++i)
    monitor.wait();  // warm up

  uint64_t allocations = 0;
  int64_t served = 0;
  for (auto _ : state) {
    const int64_t first = due_ms_of(timer);
    const uint64_t before = kelvora_test::allocation_count();
    timespec end;
    Timer::get_time(&end);
    Timer::inc_time(&end, kRunMs);
    while (monitor.wait(&end) != nullptr) {
    }
    allocations += kelvora_test::allocation_count() - before;
    served += (due_ms_of(timer) - first) / kPeriodMs;
  }
  timer->stop();  // dropped at its next due time

  state.counters["served"] = static_cast<double>(served);
  state.counters["allocations"] = static_cast<double>(allocations);
  g_allocation_rows.push_back({served, allocations});
}
BENCHMARK(BM_CyclicTimerAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

struct ClockRow {
  double library_ns;
  double plain_ns;
  double ratio;  // median of the batches' ratios
};
std::vector<ClockRow> g_clock_rows;
constexpr double kTargetClockRatio = 1.05;

// The reading that Timer::get_time replaced: one clock_gettime, truncated.
__attribute__((noinline)) void plain_get_time(timespec* t) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  t->tv_sec = now.tv_sec;
  t->tv_nsec = now.tv_nsec / 1000000 * 1000000;
}

// Times one batch of `reads` readings through `read`.
template <class Read>
int64_t batch_ns(Read read, int reads, timespec* sink) {
  const timespec a = clock_now();
  for (int i = 0; i < reads; ++i) {
    timespec t;
    read(&t);
    sink->tv_nsec ^= t.tv_nsec;
  }
  return ns_from(a, clock_now());
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Batches of the two readings alternate in order (ABBA), so that a drift of
// the machine's speed falls on both; the figures are medians over batches.
void BM_ClockReading(benchmark::State& state) {
  constexpr int kBatch = 1000;
  std::vector<double> library, plain, ratios;
  timespec sink{0, 0};
  bool library_first = true;
  for (auto _ : state) {
    int64_t lib_ns, plain_ns;
    if (library_first) {
      lib_ns = batch_ns(Timer::get_time, kBatch, &sink);
      plain_ns = batch_ns(plain_get_time, kBatch, &sink);
    } else {
      plain_ns = batch_ns(plain_get_time, kBatch, &sink);
      lib_ns = batch_ns(Timer::get_time, kBatch, &sink);
    }
    library_first = !library_first;
    library.push_back(static_cast<double>(lib_ns) / kBatch);
    plain.push_back(static_cast<double>(plain_ns) / kBatch);
    ratios.push_back(static_cast<double>(lib_ns) / static_cast<double>(plain_ns));
  }
  benchmark::DoNotOptimize(sink);
  const ClockRow row{median_of(library), median_of(plain), median_of(ratios)};
  state.counters["get_time_ns"] = row.library_ns;
  state.counters["plain_ns"] = row.plain_ns;
  state.counters["ratio"] = row.ratio;
  g_clock_rows.push_back(row);
}
BENCHMARK(BM_ClockReading)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// Prints the tables and every target's verdict, and writes each figure to
// the CSV file: figure,queued,now,baseline,ratio,unit.
void print_summary(kelvora_bench::Verdicts& verdicts, FILE* csv) {
  std::fprintf(csv, "figure,queued,now,baseline,ratio,unit\n");
  std::printf("\nTimer lateness (from the due time to the return of the wait), %d samples each\n",
              kSamples);
  std::printf("%9s | %12s %12s | %12s %12s | %7s %11s | %5s %11s\n", "queued", "timer med",
              "timer p99", "sleep med", "sleep p99", "ratio", "excess", "lost", "allocs");
  for (const LatenessRow& r : g_rows) {
    const double ratio = r.sleep.median_us > 0 ? r.timer.median_us / r.sleep.median_us : 0;
    std::printf("%9d | %9.1f us %9.1f us | %9.1f us %9.1f us | %7.2f %8.1f us | %5d %11llu\n",
                r.queued, r.timer.median_us, r.timer.p99_us, r.sleep.median_us, r.sleep.p99_us,
                ratio, r.timer.median_us - r.sleep.median_us, r.lost,
                static_cast<unsigned long long>(r.allocations));
    std::fprintf(csv, "lateness median,%d,%.3f,%.3f,%.4f,us\n", r.queued, r.timer.median_us,
                 r.sleep.median_us, ratio);
    std::fprintf(csv, "lateness p99,%d,%.3f,%.3f,%.4f,us\n", r.queued, r.timer.p99_us,
                 r.sleep.p99_us, r.sleep.p99_us > 0 ? r.timer.p99_us / r.sleep.p99_us : 0);
    std::fprintf(csv, "lost wake-ups,%d,%d,0,,count\n", r.queued, r.lost);
  }
  for (const LatenessRow& r : g_rows) {
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "timer median %.1f us <= sleep median %.1f us + %d us, none lost (%d lost)",
                  r.timer.median_us, r.sleep.median_us, kTargetExcessUs, r.lost);
    verdicts.check("lateness, " + std::to_string(r.queued) + " queued",
                   r.timer.median_us - r.sleep.median_us <= kTargetExcessUs && r.lost == 0, detail);
  }
  for (const AllocationRow& r : g_allocation_rows) {
    std::fprintf(csv, "allocations while serving,%lld,%llu,0,,count\n",
                 static_cast<long long>(r.served), static_cast<unsigned long long>(r.allocations));
    verdicts.check("no allocation while serving", r.allocations == 0,
                   std::to_string(r.served) + " serves and re-arms of a cyclic timer, " +
                       std::to_string(r.allocations) + " allocations");
  }
  for (const ClockRow& r : g_clock_rows) {
    std::fprintf(csv, "clock reading,,%.3f,%.3f,%.4f,ns\n", r.library_ns, r.plain_ns, r.ratio);
    char detail[160];
    std::snprintf(
        detail, sizeof detail,
        "Timer::get_time %.1f ns / clock_gettime + truncation %.1f ns: ratio %.3f <= %.2f",
        r.library_ns, r.plain_ns, r.ratio, kTargetClockRatio);
    verdicts.check("clock reading", r.ratio <= kTargetClockRatio, detail);
  }
  verdicts.print_summary();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvora_bench::Args args(
      argc, argv,
      "Timer lateness with 1, 1,000 and 100,000 timers queued, beside clock_nanosleep to the\n"
      "same kind of due time; allocations while a cyclic timer is served; the clock reading\n"
      "beside clock_gettime. About 15 s. Targets: timer median <= sleep median + 50 us at\n"
      "every size, no wake-up lost, no allocation, clock reading ratio <= 1.05.",
      {{"--csv", "PATH", "write every figure here (default: timer_bench.csv beside the program)"}},
      true);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const std::string csv_path = kelvora_bench::output_path(args.value("--csv"), "timer_bench.csv");
  FILE* csv = kelvora_bench::open_output(csv_path);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stderr);
  kelvora_bench::Verdicts verdicts;
  print_summary(verdicts, csv);
  std::fclose(csv);
  std::printf("wrote %s\n", csv_path.c_str());
  return verdicts.exit_code();
}

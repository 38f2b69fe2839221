// SPDX-License-Identifier: Apache-2.0
// What the inspector costs the program it watches, each figure beside its
// baseline in the same run:
//  - a writer every 50 us, with 10^6 blocks in the space, while a page
//    refreshes every second (its blocks, a filtered listing that scans every
//    name, agents, timeline, metrics), against the same writer without the
//    inspector: p99 lateness from the schedule, target ratio <= 2;
//  - recording switched off: a write with a subscriber and an agent's step
//    woken by a write, against the same through a copy of the library built
//    without trace sites (KELVORA_UNTRACED), in alternating slices on one
//    pinned CPU, target <= 1.01x by the median of the pairs' ratios;
//  - recording switched on: the recording thread's cost per event, target
//    <= 100 ns.
//
//   build/default/bench/viewer_bench [--quick] [--blocks N] [--csv PATH]
//
// Prints a table and every target's verdict, and writes each figure to PATH
// (default viewer_bench.csv beside the executable) as
// `metric,now,baseline,ratio,unit,target,verdict`. Exits 1 if a target is
// missed. About 90 s (--quick: 15 s).
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"
#include "kelvora/viewer.h"
#include "paired_slices.h"
#include "trace/trace.h"
#include "viewer/access.h"

namespace {

using kelvora::Space;
namespace trace = kelvora::internal::trace;

}  // namespace

// The loops of write_path.cpp, through the library and through its copy
// built without trace sites.
namespace kelvora {
namespace bench {
void prepare_write_path();
double write_slice_ns(long writes);
void prepare_step_path();
double step_slice_ns(long steps);
}  // namespace bench
}  // namespace kelvora
namespace kelvora_untraced {
namespace bench {
void prepare_write_path();
double write_slice_ns(long writes);
void prepare_step_path();
double step_slice_ns(long steps);
}  // namespace bench
}  // namespace kelvora_untraced

namespace {

using kelvora::Space;

constexpr int kHour = 3600 * 1000;

using kelvora_bench::mono_ns;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

FILE* g_csv = nullptr;
kelvora_bench::Verdicts g_verdicts;

// One figure; `target` > 0 gives the verdict: the ratio (or, when
// `absolute`, the figure itself) must not exceed it.
void emit(const char* metric, double now, double baseline, const char* unit, double target,
          bool absolute = false) {
  const double ratio = baseline > 0 ? now / baseline : 0;
  const char* verdict = "";
  std::printf("%-46s %12.3f %12.3f %9.4f %s\n", metric, now, baseline, ratio, unit);
  if (target > 0) {
    const double figure = absolute ? now : ratio;
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s %.4g <= %g", absolute ? unit : "ratio", figure,
                  target);
    verdict = g_verdicts.check(metric, figure <= target, detail) ? "met" : "missed";
  }
  if (g_csv != nullptr)
    std::fprintf(g_csv, "%s,%.6f,%.6f,%.6f,%s,%g,%s\n", metric, now, baseline, ratio, unit, target,
                 verdict);
}

// --- The writer beside the page ---

// Lateness from the schedule of a write every 50 us for `span_ns`, in us.
std::vector<double> writer_lateness(int64_t span_ns) {
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(span_ns / 50000));
  timespec due;
  const int64_t start = mono_ns();
  for (int64_t at = start + 50000; at < start + span_ns; at += 50000) {
    due.tv_sec = at / 1000000000;
    due.tv_nsec = at % 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    Space::getSpace()->write("lat.writer", static_cast<int>(at), kHour, 1.0f);
    lat.push_back(static_cast<double>(mono_ns() - at) / 1e3);
  }
  return lat;
}

// What the page asks once a second, and a filter whose mask begins with a
// wildcard, so that its listing looks at every name (in bounded holds, over
// several requests).
void refresh_page(httplib::Client& client) {
  for (const char* path :
       {"/api/blocks?limit=50", "/api/blocks?mask=blk.0012*&limit=50",
        "/api/blocks?mask=*7&limit=50", "/api/agents", "/api/timeline?ms=5000", "/metrics"}) {
    auto res = client.Get(path);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "viewer_bench: GET %s failed\n", path);
      std::exit(2);
    }
  }
}

void measure_writer_beside_page(long blocks, bool quick) {
  std::printf("filling %ld blocks...\n", blocks);
  for (long i = 0; i < blocks; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "blk.%07ld", i);
    Space::getSpace()->write(name, static_cast<int>(i), kHour, 1.0f);
  }
  Space::getSpace()->write("lat.writer", 0, kHour, 1.0f);
  // The first ordered listing after many creations brings the space's name
  // order up to date under one exclusive hold: timed here, once, and kept
  // out of the rounds, which measure the steady state.
  const int64_t t0 = mono_ns();
  kelvora::internal::inspect::list_blocks("", "", 1, nullptr);
  emit("first listing after the blocks' creation", static_cast<double>(mono_ns() - t0) / 1e6, 0,
       "ms", 0);
  const int64_t span = quick ? 2000000000 : 3000000000;
  const int rounds = quick ? 1 : 7;
  std::vector<double> off_p99, on_p99, off_p50, on_p50, ratios;
  for (int round = 0; round < rounds; ++round) {
    // Odd rounds measure without the page first, even rounds with it first,
    // so that a drift of the machine's load favours neither.
    std::vector<double> off, on;
    if (round % 2 == 0) off = writer_lateness(span);
    const int port = kelvora::inspect::serve("127.0.0.1:0");
    std::atomic<bool> done{false};
    std::thread page([&] {
      httplib::Client client("127.0.0.1", port);
      while (!done.load()) {
        const int64_t next = mono_ns() + 1000000000;
        refresh_page(client);
        while (!done.load() && mono_ns() < next)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    on = writer_lateness(span);
    done.store(true);
    page.join();
    kelvora::inspect::stop();
    if (round % 2 == 1) off = writer_lateness(span);
    off_p99.push_back(percentile(off, 0.99));
    on_p99.push_back(percentile(on, 0.99));
    off_p50.push_back(percentile(off, 0.5));
    on_p50.push_back(percentile(on, 0.5));
    ratios.push_back(on_p99.back() / off_p99.back());
    std::printf("  round %d: p99 %.1f us with the page, %.1f us without\n", round + 1,
                on_p99.back(), off_p99.back());
  }
  // The round with the median ratio, so that one noisy round decides nothing.
  std::vector<size_t> order(ratios.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratios[a] < ratios[b]; });
  const size_t mid = order[order.size() / 2];
  emit("writer every 50us p50, page each second", on_p50[mid], off_p50[mid], "us", 0);
  emit("writer every 50us p99, page each second", on_p99[mid], off_p99[mid], "us", 2.0);
}

// --- Recording off and on ---

// A subscriber nobody waits for: a wake costs the notification, no thread.
struct Subscriber {
  kelvora::Monitor monitor;
  kelvora::Proxy* proxy = new kelvora::Proxy(monitor);  // attached for the process
};

double ns_per_write(int n) {
  const int64_t t0 = mono_ns();
  for (int i = 0; i < n; ++i)
    Space::getSpace()->write("cost.block", i, 0, 1.0f);
  return static_cast<double>(mono_ns() - t0) / n;
}

// A loop passing one site per iteration with recording off, and the same
// loop without the site, in ns per iteration.
struct SiteCost {
  double with_site;
  double without;
};
SiteCost ns_per_site_off(long n) {
  const std::string name = "cost.block";
  const int64_t t0 = mono_ns();
  for (long i = 0; i < n; ++i) {
    trace::wake(name, static_cast<uint32_t>(i));
    asm volatile("" ::: "memory");
  }
  const int64_t t1 = mono_ns();
  for (long i = 0; i < n; ++i)
    asm volatile("" ::: "memory");
  const int64_t t2 = mono_ns();
  return {static_cast<double>(t1 - t0) / static_cast<double>(n),
          static_cast<double>(t2 - t1) / static_cast<double>(n)};
}

// Events recorded on this thread with recording on, drained between
// batches (not timed), in ns each; the wake and the step's two events.
double ns_per_event_on(long batches) {
  trace::want_recording(true);
  const std::string name = "room.12.temperature";
  const uint32_t batch = trace::ring_events() / 2;
  int64_t total = 0;
  for (long b = 0; b < batches; ++b) {
    const int64_t t0 = mono_ns();
    for (uint32_t i = 0; i < batch; i += 3) {
      trace::step_begin(7, i, &typeid(Subscriber));
      trace::wake(name, i);
      trace::step_end(7);
    }
    total += mono_ns() - t0;
    trace::drain([](const trace::Batch&, void*) {}, nullptr);
  }
  trace::want_recording(false);
  const double events = static_cast<double>(batches) * ((batch + 2) / 3) * 3;
  return static_cast<double>(total) / events;
}

// The sites with recording off, against the same write and step through a
// copy of the library built without sites: alternating slices, on threads of
// their own so that the rest of the benchmark is not pinned. Both copies'
// agents run pinned to one CPU, and the thread that writes and times to
// another: the two copies meet the same conditions.
void measure_sites_off(bool quick) {
  int agents_cpu = -1;
  std::thread([&agents_cpu] {
    agents_cpu = kelvora_bench::pin_to_this_cpu();  // the agents' threads inherit it
    kelvora::bench::prepare_step_path();
    kelvora_untraced::bench::prepare_step_path();
  }).join();
  std::thread([quick, agents_cpu] {
    const int cpu = kelvora_bench::other_cpu(agents_cpu);
    if (cpu >= 0) kelvora_bench::pin_to_cpu(cpu);
    kelvora::bench::prepare_write_path();
    kelvora_untraced::bench::prepare_write_path();
    const kelvora_bench::Paired w = kelvora_bench::run_paired(
        &kelvora::bench::write_slice_ns, &kelvora_untraced::bench::write_slice_ns, 2000,
        quick ? 1000 : 4000);
    const kelvora_bench::Paired s =
        kelvora_bench::run_paired(&kelvora::bench::step_slice_ns,
                                  &kelvora_untraced::bench::step_slice_ns, 50, quick ? 300 : 1500);
    std::printf(
        "  (recording off, against a copy built without sites: quiet-slice ratios: "
        "write %.4f, step %.4f; cpu %d, agents on cpu %d)\n",
        w.quiet_ratio, s.quiet_ratio, cpu, agents_cpu);
    // The verdicts are on the median of the pairs' ratios.
    emit("recording off: write, one subscriber vs no sites", w.baseline_ns * w.median_ratio,
         w.baseline_ns, "ns", 1.01);
    emit("recording off: step woken by a write vs no sites", s.baseline_ns * s.median_ratio,
         s.baseline_ns, "ns", 1.01);
  }).join();
}

void measure_recording(bool quick) {
  measure_sites_off(quick);
  Subscriber sub;
  Space::getSpace()->write("cost.block", 0, 0, 1.0f);
  Space::getSpace()->trigger_attach("cost.block", sub.proxy, TRIGGER_NORMAL);
  const int writes = quick ? 200000 : 2000000;
  ns_per_write(writes / 10);  // warm up
  std::vector<double> write_ns, site_ns, loop_ns;
  for (int r = 0; r < 5; ++r) {
    write_ns.push_back(ns_per_write(writes));
    const SiteCost c = ns_per_site_off(quick ? 20000000 : 200000000);
    site_ns.push_back(c.with_site);
    loop_ns.push_back(c.without);
  }
  const double write = percentile(write_ns, 0.5);
  // One site alone in a loop, for reference (no verdict: the loop's own
  // layout moves it by as much as the site costs).
  emit("loop iteration with a site off vs without", percentile(site_ns, 0.5),
       percentile(loop_ns, 0.5), "ns", 0);
  std::vector<double> event_ns;
  for (int r = 0; r < 5; ++r)
    event_ns.push_back(ns_per_event_on(quick ? 20 : 200));
  emit("recording on: per event, recording thread", percentile(event_ns, 0.5), 100, "ns", 100,
       true);
  // With a trace being written (the collector draining every 10 ms).
  const std::string path = "/dev/null";
  kelvora::inspect::trace_to(path);
  const double traced = ns_per_write(writes);
  kelvora::inspect::trace_stop();
  emit("write, one subscriber, trace on", traced, write, "ns", 0);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvora_bench::Args args(
      argc, argv,
      "What the inspector costs the program it watches, each figure beside its baseline:\n"
      "a writer every 50 us among N blocks while a page refreshes each second (p99 ratio\n"
      "<= 2), recording off against a write and a step (<= 1 %), recording on per event\n"
      "(<= 100 ns). About 90 s; --quick about 15 s.",
      {{"--quick", nullptr, "shorter runs (noisier)"},
       {"--blocks", "N", "blocks in the space beside the writer (default 1000000)"},
       {"--csv", "PATH", "where the figures go (default viewer_bench.csv beside the program)"}},
      false);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const bool quick = args.flag("--quick");
  const long blocks =
      args.value("--blocks") != nullptr ? std::atol(args.value("--blocks")) : 1000000;
  const std::string csv = kelvora_bench::output_path(args.value("--csv"), "viewer_bench.csv");
  g_csv = kelvora_bench::open_output(csv);
  std::fprintf(g_csv, "metric,now,baseline,ratio,unit,target,verdict\n");
  std::printf("%-46s %12s %12s %9s\n", "metric", "now", "baseline", "ratio");
  measure_recording(quick);
  measure_writer_beside_page(blocks, quick);
  std::fclose(g_csv);
  std::printf("figures in %s\n", csv.c_str());
  g_verdicts.print_summary();
  return g_verdicts.exit_code();
}

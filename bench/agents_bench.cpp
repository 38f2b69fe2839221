// SPDX-License-Identifier: Apache-2.0
// Agents at scale, thread agents (Started<T>) and pooled agents (Pooled<T>),
// each figure beside its baseline in the same run: memory per idle agent,
// creation and destruction, write -> step latency beside a raw mutex +
// condition variable handoff, the lateness of a herd of agents on one 1 s
// grid, idle process CPU and lost wake-ups.
//
//   build/default/bench/agents_bench [--quick] [--csv PATH] [--max-n N]
//                                    [--herd-seconds S]
//
// Every (kind, N) runs in a child process of its own, so that memory and
// timings of one do not disturb the next. Prints a table and a "met" or
// "missed" line per target, writes every figure to PATH (default
// agents_bench.csv beside the program, in the build directory) as
// `kind,n,metric,value,baseline,ratio,unit`, and exits non-zero if a target
// is missed. `bench/plot agents PATH DIR` draws it.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"
#include "kelvora/stats.h"

namespace {

using kelvora_bench::mono_ns;

int64_t real_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double process_cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// --- The child: one kind at one N ---

constexpr int kBuckets = 16;

// The herd's figures of one thread (a thread agent's, or a worker's), so
// that measuring adds no shared cache line to the steps measured: per second
// (mod kBuckets), the latest step after the second began, and the steps.
struct HerdSlot {
  std::atomic<int64_t> late[kBuckets] = {};
  std::atomic<int> count[kBuckets] = {};
};
std::mutex g_slots_mutex;
std::vector<HerdSlot*> g_slots;  // never freed: the bench's threads keep theirs

HerdSlot& herd_slot() {
  static thread_local HerdSlot* slot = [] {
    auto* made = new HerdSlot();
    std::lock_guard<std::mutex> hold(g_slots_mutex);
    g_slots.push_back(made);
    return made;
  }();
  return *slot;
}

// What the agents report, shared by all of them.
struct Shared {
  std::atomic<int> inited{0};
  std::atomic<bool> herd{false};
  // write -> step: the sample number written and the time its step began.
  std::atomic<int64_t> stepped_ns{0};
  std::atomic<int> stepped{-1};
  std::atomic<int> expect{-1};
};
Shared g;

class BenchAgent : public kelvora::Agent {
 public:
  BenchAgent() : Agent("") {}
  unsigned subscribe(const std::string& name) { return trigger_attach(name, TRIGGER_NORMAL); }
  void grid() { _grid = timer_attach(0, 1000, 1000); }
  void ungrid() { timer_cancel(_grid); }

 protected:
  void init(std::string) override { g.inited.fetch_add(1, std::memory_order_relaxed); }
  unsigned _grid = 0;
  void sense_select_act(int) override {
    if (g.herd.load(std::memory_order_relaxed)) {
      const int64_t now = real_ns();
      const int64_t late = now % 1000000000;
      const size_t b = static_cast<size_t>((now / 1000000000) % kBuckets);
      HerdSlot& slot = herd_slot();
      if (late > slot.late[b].load(std::memory_order_relaxed))
        slot.late[b].store(late, std::memory_order_relaxed);
      slot.count[b].store(slot.count[b].load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      return;
    }
    g.stepped_ns.store(mono_ns());
    g.stepped.store(g.expect.load());
  }
};

void result(const char* metric, double value, const char* unit) {
  std::printf("RESULT %s %.6g %s\n", metric, value, unit);
  std::fflush(stdout);
}

// A raw handoff: one thread waits on a mutex + condition variable; the
// caller lets it fall asleep (20 us), hands it a number and waits, yielding,
// for its answer. Latency from the hand to the waiter's wake-up. Sampled in
// turn with the agents' write -> step, so that both see the same machine.
class RawHandoff {
 public:
  RawHandoff()
      : _waiter([this] {
          for (int k = 0;; ++k) {
            std::unique_lock<std::mutex> lock(_m);
            _waiting.store(true);
            _cv.wait(lock, [&] { return _given >= k || _given < 0; });
            if (_given < 0) return;
            _woke_ns.store(mono_ns());
            _answered.store(k);
          }
        }) {}
  ~RawHandoff() {
    while (!_waiting.exchange(false))
      std::this_thread::yield();
    {
      std::lock_guard<std::mutex> hold(_m);
      _given = -1;
    }
    _cv.notify_one();
    _waiter.join();
  }

  // One sample, in microseconds.
  double sample() {
    while (!_waiting.exchange(false))
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    const int64_t t0 = mono_ns();
    {
      std::lock_guard<std::mutex> hold(_m);
      _given = ++_k;
    }
    _cv.notify_one();
    while (_answered.load() != _k)
      std::this_thread::yield();
    return static_cast<double>(_woke_ns.load() - t0) / 1e3;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  int _given = 0;  // under _m; -1 ends the waiter
  int _k = 0;
  std::atomic<bool> _waiting{false};
  std::atomic<int> _answered{0};
  std::atomic<int64_t> _woke_ns{0};
  std::thread _waiter;
};

void wait_inited(int n) {
  const int64_t give_up = mono_ns() + 120 * 1000000000LL;
  while (g.inited.load() < n && mono_ns() < give_up)
    kelvora::delay(5);
}

template <class Made>
int child(int n, int herd_seconds, int samples) {
  kelvora::Space* space = kelvora::Space::getSpace();
  {
    Made warm;  // starts the pool (pooled) and the timer thread
    wait_inited(1);
  }
  g.inited = 0;
  kelvora::delay(200);
  const size_t rss_before = resident_bytes();
  const auto idle_cpu_now = [] {
    const double cpu0 = process_cpu_s();
    const int64_t w0 = mono_ns();
    kelvora::delay(2000);
    return (process_cpu_s() - cpu0) / (static_cast<double>(mono_ns() - w0) / 1e9) * 100.0;
  };
  const double idle_base = idle_cpu_now();  // the process without agents

  std::vector<std::unique_ptr<Made>> agents;
  agents.reserve(static_cast<size_t>(n));
  const int64_t c0 = mono_ns();
  for (int i = 0; i < n; ++i)
    agents.push_back(std::make_unique<Made>());
  const double create_s = static_cast<double>(mono_ns() - c0) / 1e9;
  wait_inited(n);
  result("inited", g.inited.load(), "agents");
  result("futex_hash_slots", prctl(78 /* PR_FUTEX_HASH */, 2 /* GET_SLOTS */, 0, 0, 0), "slots");
  result("create_per_agent", create_s * 1e6 / n, "us");
  result("create_all", create_s, "s");
  kelvora::delay(300);
  const size_t rss_idle = resident_bytes();
  result("rss_per_idle_agent",
         static_cast<double>(rss_idle - std::min(rss_idle, rss_before)) / n / 1024.0, "KiB");

  // Idle CPU with every agent idle (no subscription, no timer), beside the
  // same process before the agents existed.
  const double idle_cpu = idle_cpu_now();
  result("idle_cpu", idle_cpu, "%core");
  result("idle_cpu_base", idle_base, "%core");

  // write -> step: each agent on its own block; one write at a time, each to
  // an agent other than the last few, so that none is still in its step.
  for (int i = 0; i < n; ++i)
    agents[static_cast<size_t>(i)]->subscribe("agent." + std::to_string(i));
  kelvora::delay(200);
  std::mt19937 rng(12345);
  std::vector<double> w2s, write_us, raw;
  RawHandoff handoff;
  const uint64_t lost0 = kelvora::stats().wakes_lost;
  int last[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (int k = 0; k < samples; ++k) {
    int i;
    do {
      i = static_cast<int>(rng() % static_cast<unsigned>(n));
    } while (std::find(std::begin(last), std::end(last), i) != std::end(last) && n > 8);
    last[k % 8] = i;
    raw.push_back(handoff.sample());
    g.expect = k;
    const std::string name = "agent." + std::to_string(i);
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // as the raw handoff
    const int64_t t0 = mono_ns();
    space->write(name, k, 0, 1.0f);
    const int64_t t1 = mono_ns();
    const int64_t give_up = t1 + 5000000000LL;
    while (g.stepped.load() != k) {
      if (mono_ns() > give_up) {
        std::fprintf(stderr, "agents_bench: no step for write %d\n", k);
        return 1;
      }
      std::this_thread::yield();
    }
    w2s.push_back(static_cast<double>(g.stepped_ns.load() - t0) / 1e3);
    write_us.push_back(static_cast<double>(t1 - t0) / 1e3);
  }
  const uint64_t lost_w2s = kelvora::stats().wakes_lost - lost0;
  result("write_step_p50", percentile(w2s, 0.5), "us");
  result("write_step_p99", percentile(w2s, 0.99), "us");
  result("write_call_p50", percentile(write_us, 0.5), "us");
  result("raw_handoff_p50", percentile(raw, 0.5), "us");
  result("raw_handoff_p99", percentile(raw, 0.99), "us");
  result("lost_write_step", static_cast<double>(lost_w2s), "wakes");

  // The herd: every agent on one 1 s grid. The first second is left out
  // (its first expiry is the start of the current second, already past).
  if (herd_seconds > 0) {
    g.herd = true;
    for (auto& a : agents)
      a->grid();
    const int64_t first = real_ns() / 1000000000 + 2;
    // Lost wake-ups are counted over the measured seconds: a timer attached
    // just before a second ends fires for that second and again at once.
    while (real_ns() < first * 1000000000LL)
      kelvora::delay(10);
    const uint64_t lost1 = kelvora::stats().wakes_lost;
    static_assert(kBuckets > 8, "the herd's seconds, and the two before, fit in the buckets");
    // Sleep until well into the second after the last measured one.
    const int64_t until_ns = (first + herd_seconds) * 1000000000LL + 900000000LL;
    while (real_ns() < until_ns)
      kelvora::delay(50);
    const uint64_t lost_herd = kelvora::stats().wakes_lost - lost1;  // up to here
    std::vector<double> late_ms;
    int full = 0;
    std::lock_guard<std::mutex> hold(g_slots_mutex);
    for (int64_t s = first; s < first + herd_seconds; ++s) {
      const size_t b = static_cast<size_t>(s % kBuckets);
      int64_t late = 0;
      int count = 0;
      for (const HerdSlot* slot : g_slots) {
        late = std::max(late, slot->late[b].load());
        count += slot->count[b].load();
      }
      late_ms.push_back(static_cast<double>(late) / 1e6);
      if (count == n) ++full;
    }
    result("herd_late_p50", percentile(late_ms, 0.5), "ms");
    result("herd_full_seconds", full, "s");
    result("herd_seconds", herd_seconds, "s");
    result("lost_herd", static_cast<double>(lost_herd), "wakes");
    g.herd = false;
    for (auto& a : agents)
      a->ungrid();
    kelvora::delay(1500);  // destruction is measured with no timer firing
  }

  const int64_t d0 = mono_ns();
  agents.clear();
  const double destroy_s = static_cast<double>(mono_ns() - d0) / 1e9;
  result("destroy_per_agent", destroy_s * 1e6 / n, "us");
  result("destroy_all", destroy_s, "s");
  return 0;
}

// --- The parent ---

struct Config {
  std::string kind;
  int n;
};

using Figures = std::map<std::string, double>;

bool run_child(const char* self, const Config& c, int herd_seconds, int samples, Figures* out) {
  const std::string cmd = std::string(self) + " --child " + c.kind + " " + std::to_string(c.n) +
                          " " + std::to_string(herd_seconds) + " " + std::to_string(samples);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char metric[128], unit[32];
    double value;
    if (std::sscanf(line, "RESULT %127s %lf %31s", metric, &value, unit) == 3)
      (*out)[metric] = value;
  }
  const int status = pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void usage() {
  std::printf(
      "usage: agents_bench [--quick] [--csv PATH] [--max-n N] [--herd-seconds S]\n"
      "Thread and pooled agents at scale, beside baselines.\n"
      "  --quick            smaller N, 2 s herd, fewer samples\n"
      "  --csv PATH         where the figures go (default: agents_bench.csv beside the program)\n"
      "  --max-n N          leave out every N above this\n"
      "  --herd-seconds S   seconds of the grid herd measured (default 5)\n"
      "Exits non-zero if a target is missed.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
    const int n = std::atoi(argv[3]);
    const int herd = std::atoi(argv[4]);
    const int samples = std::atoi(argv[5]);
    if (std::strcmp(argv[2], "thread") == 0)
      return child<kelvora::Started<BenchAgent>>(n, herd, samples);
    return child<kelvora::Pooled<BenchAgent>>(n, herd, samples);
  }
  bool quick = false;
  std::string csv_path = kelvora_bench::output_path(nullptr, "agents_bench.csv");
  int max_n = 1000000;
  int herd_seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--csv" && i + 1 < argc) {
      csv_path = argv[++i];
    } else if (a == "--max-n" && i + 1 < argc) {
      max_n = std::atoi(argv[++i]);
    } else if (a == "--herd-seconds" && i + 1 < argc) {
      herd_seconds = std::max(0, std::min(12, std::atoi(argv[++i])));
    } else {
      usage();
      return 2;
    }
  }
  if (quick) herd_seconds = std::min(herd_seconds, 2);
  const int samples = quick ? 300 : 2000;
  std::vector<Config> configs = {{"thread", 1000},   {"thread", 10000}, {"thread", 30000},
                                 {"pooled", 1000},   {"pooled", 10000}, {"pooled", 100000},
                                 {"pooled", 1000000}};
  if (quick) configs = {{"thread", 1000}, {"thread", 5000}, {"pooled", 1000}, {"pooled", 100000}};

  FILE* csv = kelvora_bench::open_output(csv_path);
  std::fprintf(csv, "kind,n,metric,value,baseline,ratio,unit\n");
  std::map<std::string, std::map<int, Figures>> all;
  std::printf("%-7s %8s %9s %9s %9s %9s %9s %9s %9s %7s %7s %8s %6s\n", "kind", "N", "KiB/agent",
              "create s", "destroy s", "w->s p50", "w->s p99", "raw p50", "herd ms", "idle %",
              "base %", "inited", "lost");
  for (const Config& c : configs) {
    if (c.n > max_n) continue;
    Figures f;
    if (!run_child(argv[0], c, herd_seconds, samples, &f))
      std::fprintf(stderr, "agents_bench: %s at %d did not finish\n", c.kind.c_str(), c.n);
    all[c.kind][c.n] = f;
    std::printf("%-7s %8d %9.3f %9.3f %9.3f %9.1f %9.1f %9.1f %9.2f %7.3f %7.3f %8.0f %6.0f\n",
                c.kind.c_str(), c.n, f["rss_per_idle_agent"], f["create_all"], f["destroy_all"],
                f["write_step_p50"], f["write_step_p99"], f["raw_handoff_p50"], f["herd_late_p50"],
                f["idle_cpu"], f["idle_cpu_base"], f["inited"],
                f["lost_write_step"] + f["lost_herd"]);
    std::fflush(stdout);
    const auto row = [&](const char* metric, double value, double baseline, const char* unit) {
      std::fprintf(csv, "%s,%d,%s,%.6g,%.6g,%.6g,%s\n", c.kind.c_str(), c.n, metric, value,
                   baseline, baseline > 0 ? value / baseline : 0.0, unit);
    };
    row("rss per idle agent", f["rss_per_idle_agent"], 0, "KiB");
    row("create per agent", f["create_per_agent"], 0, "us");
    row("destroy per agent", f["destroy_per_agent"], 0, "us");
    row("create all", f["create_all"], 0, "s");
    row("destroy all", f["destroy_all"], 0, "s");
    row("write to step p50", f["write_step_p50"], f["raw_handoff_p50"], "us");
    row("write to step p99", f["write_step_p99"], f["raw_handoff_p99"], "us");
    row("write call p50", f["write_call_p50"], 0, "us");
    row("herd lateness p50", f["herd_late_p50"], 0, "ms");
    row("idle cpu", f["idle_cpu"], f["idle_cpu_base"], "% of a core");
    row("lost wake-ups", f["lost_write_step"] + f["lost_herd"], 0, "wakes");
  }
  std::fclose(csv);
  std::printf("figures: %s\n", csv_path.c_str());

  // The targets.
  int missed = 0;
  const auto verdict = [&](bool ok, const std::string& what) {
    std::printf("%-6s %s\n", ok ? "met" : "missed", what.c_str());
    if (!ok) ++missed;
  };
  const auto has = [&](const std::string& kind, int n) {
    return all.count(kind) != 0 && all[kind].count(n) != 0 && all[kind][n].count("destroy_all");
  };
  char buf[256];
  auto& th = all["thread"];
  const int th_top = quick ? 5000 : 30000;
  if (has("thread", 1000) && has("thread", th_top)) {
    const double r = th[th_top]["write_step_p50"] / th[1000]["write_step_p50"];
    std::snprintf(buf, sizeof buf,
                  "thread write->step p50 at %d: %.1f us = %.2fx its %.1f us at 1000 (<= 1.3x)",
                  th_top, th[th_top]["write_step_p50"], r, th[1000]["write_step_p50"]);
    verdict(r <= 1.3, buf);
    std::snprintf(buf, sizeof buf, "thread destruction of %d: %.3f s (<= 2 s)", th_top,
                  th[th_top]["destroy_all"]);
    verdict(th[th_top]["destroy_all"] <= 2.0, buf);
    if (herd_seconds > 0) {
      const double h = th[th_top]["herd_late_p50"] / th[1000]["herd_late_p50"];
      std::snprintf(buf, sizeof buf,
                    "thread herd at %d: %.2f ms = %.2fx its %.2f ms at 1000 (<= 3x)", th_top,
                    th[th_top]["herd_late_p50"], h, th[1000]["herd_late_p50"]);
      verdict(h <= 3.0, buf);
    }
  }
  auto& po = all["pooled"];
  for (auto& entry : po) {
    if (entry.first < 100000 || !has("pooled", entry.first)) continue;
    std::snprintf(buf, sizeof buf, "pooled RSS per idle agent at %d: %.3f KiB (<= 1 KiB)",
                  entry.first, entry.second["rss_per_idle_agent"]);
    verdict(entry.second["rss_per_idle_agent"] <= 1.0, buf);
  }
  const int po_top = quick ? 100000 : 1000000;
  if (has("pooled", po_top)) {
    std::snprintf(buf, sizeof buf, "pooled creation of %d: %.3f s (<= 2 s)", po_top,
                  po[po_top]["create_all"]);
    verdict(po[po_top]["create_all"] <= 2.0, buf);
    std::snprintf(buf, sizeof buf, "pooled destruction of %d: %.3f s (<= 2 s)", po_top,
                  po[po_top]["destroy_all"]);
    verdict(po[po_top]["destroy_all"] <= 2.0, buf);
  }
  if (has("pooled", 100000)) {
    Figures& f = po[100000];
    const double r = f["write_step_p50"] / f["raw_handoff_p50"];
    std::snprintf(
        buf, sizeof buf,
        "pooled write->step p50 at 100000: %.1f us = %.2fx the raw handoff's %.1f us (<= 1.5x)",
        f["write_step_p50"], r, f["raw_handoff_p50"]);
    verdict(r <= 1.5, buf);
    if (herd_seconds > 0) {
      std::snprintf(buf, sizeof buf,
                    "pooled herd of 100000: %.2f ms (<= 20 ms), %g of %g seconds complete",
                    f["herd_late_p50"], f["herd_full_seconds"], f["herd_seconds"]);
      verdict(f["herd_late_p50"] <= 20.0 && f["herd_full_seconds"] == f["herd_seconds"], buf);
    }
    // What the idle agents add to the process's own idle CPU (its timer and
    // sweep threads), both measured in the same child.
    const double added = f["idle_cpu"] - f["idle_cpu_base"];
    std::snprintf(buf, sizeof buf,
                  "pooled idle CPU with 100000 idle agents: %.3f %% of a core, %+.3f %% beside "
                  "the same process without agents (<= 0.1 %%)",
                  f["idle_cpu"], added);
    verdict(added <= 0.1, buf);
  }
  // Lost wake-ups where none may be lost: every write of write -> step went
  // to an idle agent and the child waits for that write's step (it fails
  // otherwise), and in the herd every agent must step in every measured
  // second. The process-wide count of lost notifications, which also counts
  // other monitors (the sweep's when it is late under load), is reported.
  for (auto& kind : all) {
    for (auto& entry : kind.second) {
      Figures& f = entry.second;
      const bool every = has(kind.first, entry.first) &&
                         (herd_seconds == 0 || f["herd_full_seconds"] == f["herd_seconds"]);
      std::snprintf(buf, sizeof buf,
                    "%s at %d: every write stepped its agent, %g of %g herd seconds stepped every "
                    "agent (no wake-up lost); the process counted %g lost notifications",
                    kind.first.c_str(), entry.first, f["herd_full_seconds"], f["herd_seconds"],
                    f["lost_write_step"] + f["lost_herd"]);
      verdict(every, buf);
    }
  }
  return missed == 0 ? 0 : 1;
}

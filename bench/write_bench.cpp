// SPDX-License-Identifier: Apache-2.0
// A single writer of the space beside the simplest stores a user could write,
// and a write that wakes a subscribed agent beside a plain condition-variable
// handoff, each row measured beside its baselines in the same run (slices
// alternate, and the median slice of each is reported).
//
//   build/default/bench/write_bench [--quick] [--wake-only] [--csv PATH]
//
// Rows (replacing writes of existing blocks, validity 0):
//   1 block int; 1 block 64-byte struct; 1,000 blocks int (12-character
//   names); 1,000 blocks 64-byte struct; 1,000 blocks int (24-character
//   names); 10^5 blocks int: kelvora against mutex + std::map and
//   mutex + std::unordered_map (targets >= 1.0x and >= 0.5x);
//   writes/s with one subscribed agent against a one-slot condition-variable
//   handoff (target >= 0.8x) and a counting one, and write -> step latency
//   p50 against the raw handoff (target <= 1.1x).
// Writes PATH (default write_bench.csv beside the program) as
// `row,metric,now,baseline,ratio,target,verdict`. Exits 1 on a missed target.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::Space;

using kelvora_bench::mono_ns;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Wide {
  int64_t v[8];
};

template <class T>
T make(long i) {
  if constexpr (std::is_same_v<T, int>) {
    return static_cast<int>(i);
  } else {
    T t{};
    t.v[0] = i;
    return t;
  }
}

FILE* g_csv = nullptr;
int g_missed = 0;

void verdict(const char* row, const char* metric, double now, double base, double target,
             bool at_least) {
  const double ratio = base > 0 ? now / base : 0;
  const bool met = at_least ? ratio >= target : ratio <= target;
  if (!met) ++g_missed;
  std::printf("  %-44s %-24s %9.2f  %9.2f  %6.2fx  %s %.2fx  %s\n", row, metric, now, base, ratio,
              at_least ? ">=" : "<=", target, met ? "met" : "MISSED");
  if (g_csv != nullptr)
    std::fprintf(g_csv, "%s,%s,%.4f,%.4f,%.4f,%s%.2f,%s\n", row, metric, now, base, ratio,
                 at_least ? ">=" : "<=", target, met ? "met" : "missed");
  std::fflush(stdout);
}

// Million writes per second over one slice of `writes` writes cycling over
// `names`.
template <class Write>
double slice_rate(const std::vector<std::string>& names, long writes, Write&& write) {
  const size_t n = names.size();
  const int64_t t0 = mono_ns();
  size_t at = 0;
  for (long i = 0; i < writes; ++i) {
    write(names[at], i);
    if (++at == n) at = 0;
  }
  return static_cast<double>(writes) * 1e3 / static_cast<double>(mono_ns() - t0);
}

template <class T>
void single_writer_row(const char* row, const char* prefix, size_t count, size_t name_len,
                       bool quick) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    std::string name = std::string(prefix) + std::to_string(i);
    name.resize(std::max(name_len, name.size()), '_');
    names.push_back(name);
  }
  Space* space = Space::getSpace();
  std::mutex map_lock;
  std::map<std::string, T> map;
  std::mutex hash_lock;
  std::unordered_map<std::string, T> hash;
  for (const std::string& name : names) {
    space->write(name, make<T>(0), 0, 1.0f);
    map[name] = make<T>(0);
    hash[name] = make<T>(0);
  }
  auto kelvora_write = [&](const std::string& name, long i) {
    space->write(name, make<T>(i), 0, 1.0f);
  };
  auto map_write = [&](const std::string& name, long i) {
    std::lock_guard<std::mutex> lock(map_lock);
    map[name] = make<T>(i);
  };
  auto hash_write = [&](const std::string& name, long i) {
    std::lock_guard<std::mutex> lock(hash_lock);
    hash[name] = make<T>(i);
  };
  const long writes = std::max<long>(static_cast<long>(count), quick ? 100000 : 400000);
  const int slices = quick ? 7 : 21;
  std::vector<double> k, m, h;
  for (int s = -1; s < slices; ++s) {  // slice -1 warms every store
    const double a = slice_rate(names, writes, kelvora_write);
    const double b = slice_rate(names, writes, map_write);
    const double c = slice_rate(names, writes, hash_write);
    if (s < 0) continue;
    k.push_back(a);
    m.push_back(b);
    h.push_back(c);
  }
  verdict(row, "vs mutex+std::map M/s", median(k), median(m), 1.0, true);
  verdict(row, "vs mutex+unordered M/s", median(k), median(h), 0.5, true);
}

// --- A write that wakes a subscriber ---

// An agent subscribed to one block; each step counts itself, and the writer
// reads the count for the latency rounds.
class Counter : public kelvora::Agent {
 public:
  Counter() : Agent("") {}
  std::atomic<long> steps{0};
  std::atomic<int64_t> last_step_ns{0};
  std::atomic<bool> ready{false};

 protected:
  void init(std::string) override {
    trigger_attach("wake.bench", TRIGGER_MATCHING);
    ready.store(true);
  }
  void sense_select_act(int) override {
    last_step_ns.store(mono_ns(), std::memory_order_relaxed);
    steps.fetch_add(1, std::memory_order_release);
  }
};

// The plain handoffs: one slot under a mutex, written and notified; the
// receiver takes it and runs its step outside the lock, as an agent's step
// runs outside its monitor's. `counting` keeps a count instead of a value.
struct Handoff {
  std::mutex mutex;
  std::condition_variable cv;
  long slot = 0;
  bool full = false;
  bool stop = false;
  std::atomic<long> taken{0};
  std::atomic<int64_t> last_ns{0};
  std::thread receiver;

  explicit Handoff(bool counting) {
    receiver = std::thread([this, counting] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        cv.wait(lock, [&] { return full || stop; });
        if (stop) return;
        long got = slot;
        full = false;
        if (counting) slot = 0;
        static_cast<void>(got);
        lock.unlock();
        last_ns.store(mono_ns(), std::memory_order_relaxed);
        taken.fetch_add(1, std::memory_order_release);
        lock.lock();
      }
    });
  }
  void write(long v, bool counting) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      slot = counting ? slot + 1 : v;
      full = true;
    }
    cv.notify_one();
  }
  ~Handoff() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_one();
    receiver.join();
  }
};

template <class Write>
double tight_rate(long writes, Write&& write) {
  const int64_t t0 = mono_ns();
  for (long i = 0; i < writes; ++i)
    write(i);
  return static_cast<double>(writes) * 1e3 / static_cast<double>(mono_ns() - t0);
}

// One write while the receiver waits, to the receiver's step: microseconds.
template <class Write, class Count, class At>
double round_latency(Write&& write, Count&& count, At&& at) {
  const long before = count();
  std::this_thread::sleep_for(std::chrono::microseconds(50));  // the receiver is asleep again
  const int64_t t0 = mono_ns();
  write();
  const int64_t give_up = t0 + 100000000;
  while (count() == before && mono_ns() < give_up)
    std::this_thread::yield();
  return count() == before ? 1e5 : static_cast<double>(at() - t0) / 1e3;
}

void wake_rows(bool quick) {
  Space* space = Space::getSpace();
  space->write("wake.bench", 0, 0, 1.0f);
  kelvora::Started<Counter> agent;
  while (!agent.ready.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  space->write("wake.bench", 0, 0, 1.0f);  // joins the agent's matching set
  Handoff slot(false);
  Handoff counting(true);
  const long writes = quick ? 100000 : 400000;
  const int slices = quick ? 5 : 15;
  std::vector<double> k, s, c;
  const long steps0 = agent.steps.load();
  const long taken0 = slot.taken.load();
  for (int i = -1; i < slices; ++i) {
    const double a = tight_rate(
        writes, [&](long v) { space->write("wake.bench", static_cast<int>(v), 0, 1.0f); });
    const double b = tight_rate(writes, [&](long v) { slot.write(v, false); });
    const double d = tight_rate(writes, [&](long v) { counting.write(v, true); });
    if (i < 0) continue;
    k.push_back(a);
    s.push_back(b);
    c.push_back(d);
  }
  const double total = static_cast<double>(writes) * (slices + 1);
  std::printf("  (receiver woken per write: agent %.4f, one-slot handoff %.4f)\n",
              static_cast<double>(agent.steps.load() - steps0) / total,
              static_cast<double>(slot.taken.load() - taken0) / total);
  verdict("writes/s with one subscribed agent", "vs one-slot handoff M/s", median(k), median(s),
          0.8, true);
  std::printf("  %-44s %-24s %9.2f  %9.2f  %6.2fx  (no target)\n",
              "writes/s with one subscribed agent", "vs counting handoff M/s", median(k), median(c),
              median(k) / median(c));

  const int rounds = quick ? 200 : 1000;
  std::vector<double> kl, sl;
  for (int i = 0; i < rounds; ++i) {
    kl.push_back(round_latency([&] { space->write("wake.bench", i, 0, 1.0f); },
                               [&] { return agent.steps.load(std::memory_order_acquire); },
                               [&] { return agent.last_step_ns.load(std::memory_order_relaxed); }));
    sl.push_back(round_latency([&] { slot.write(i, false); },
                               [&] { return slot.taken.load(std::memory_order_acquire); },
                               [&] { return slot.last_ns.load(std::memory_order_relaxed); }));
  }
  verdict("write -> step latency p50 (us)", "vs one-slot handoff", median(kl), median(sl), 1.1,
          false);
  agent.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvora_bench::Args args(
      argc, argv,
      "A single writer of the space beside mutex + std::map and mutex + std::unordered_map\n"
      "(targets >= 1.0x and >= 0.5x in every row), and a write that wakes a subscribed agent\n"
      "beside a one-slot condition-variable handoff (target >= 0.8x, write -> step p50\n"
      "<= 1.1x). About 20 s; --quick about 5 s.",
      {{"--quick", nullptr, "fewer and shorter slices"},
       {"--wake-only", nullptr, "only the rows of a write that wakes a subscriber"},
       {"--csv", "PATH", "write every figure here (default: write_bench.csv beside the program)"}},
      false);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const bool quick = args.flag("--quick");
  const std::string csv = kelvora_bench::output_path(args.value("--csv"), "write_bench.csv");
  g_csv = kelvora_bench::open_output(csv);
  std::fprintf(g_csv, "row,metric,now,baseline,ratio,target,verdict\n");
  std::printf("  %-44s %-24s %9s  %9s  %7s\n", "row", "metric", "kelvora", "baseline", "ratio");
  if (!args.flag("--wake-only")) {
    single_writer_row<int>("1 block, int", "one.int", 1, 0, quick);
    single_writer_row<Wide>("1 block, 64-byte struct", "one.wide", 1, 0, quick);
    single_writer_row<int>("1,000 blocks, int, 12-char names", "k.int.", 1000, 12, quick);
    single_writer_row<Wide>("1,000 blocks, 64-byte struct", "k.wide.", 1000, 12, quick);
    single_writer_row<int>("1,000 blocks, int, 24-char names", "k.long.int.", 1000, 24, quick);
    single_writer_row<int>("10^5 blocks, int", "big.", 100000, 12, quick);
  }
  wake_rows(quick);
  std::fclose(g_csv);
  std::printf("wrote %s; %d target(s) missed\n", csv.c_str(), g_missed);
  return g_missed == 0 ? 0 : 1;
}

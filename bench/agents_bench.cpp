// SPDX-License-Identifier: Apache-2.0
// Agents at scale, thread agents (Started<T>) and pooled agents (Pooled<T>),
// each figure beside its baseline in the same run: memory per idle agent,
// creation and destruction, write -> step latency beside a raw mutex +
// condition variable handoff, the lateness of a herd of agents on one 1 s
// grid, idle process CPU and lost wake-ups. Plain threads of the platform
// (no library) are measured alike, as the floor under thread agents.
//
//   build/default/bench/agents_bench [--quick] [--csv PATH] [--max-n N]
//                                    [--herd-seconds S] [--windows W]
//
// Every (kind, N) runs in a child process of its own, so that memory and
// timings of one do not disturb the next. A ratio is taken from figures
// measured in the same stretch of time:
// - write -> step beside the raw handoff: one sample of each in turn;
// - thread agents' write -> step at the top N beside its value at 10^3: two
//   processes, one with 10^3 agents and one with the top N, live side by
//   side and are asked in turn for a window of samples (10^3, top, 10^3,
//   ..., W top windows); the verdict is the median over windows of the top
//   window's p50 over the mean of the 10^3 p50s just before and after it.
// - the herd at the top N beside 10^3, and thread agents beside plain
//   threads (no library) at the same N: processes run one after the other.
// Prints a table and a "met" or "missed" line per target ("info" lines for
// figures without a target), writes every figure to PATH (default
// agents_bench.csv beside the program, in the build directory) as
// `kind,n,metric,value,baseline,ratio,unit`, and exits non-zero if a
// target is missed. `bench/plot agents PATH DIR` draws it.
//
// Children (run by the parent; each prints RESULT lines):
//   --child thread|pooled|rawthreads N HERD_SECONDS SAMPLES
//   --child threadserve N   (windows of write -> step on request, on stdin)
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
std::vector<HerdSlot*>& g_slots =
    *new std::vector<HerdSlot*>();  // never freed: threads keep theirs

HerdSlot& herd_slot() {
  static thread_local HerdSlot* slot = [] {
    auto* made = new HerdSlot();
    std::lock_guard<std::mutex> hold(g_slots_mutex);
    g_slots.push_back(made);
    return made;
  }();
  return *slot;
}

// Records a herd step at `now` (real time) in the calling thread's slot.
void herd_record(int64_t now) {
  const int64_t late = now % 1000000000;
  const size_t b = static_cast<size_t>((now / 1000000000) % kBuckets);
  HerdSlot& slot = herd_slot();
  if (late > slot.late[b].load(std::memory_order_relaxed))
    slot.late[b].store(late, std::memory_order_relaxed);
  slot.count[b].store(slot.count[b].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// What the agents report, shared by all of them.
struct Shared {
  std::atomic<int> inited{0};
  std::atomic<bool> herd{false};
  // write -> step: the sample number written and the time its step began.
  std::atomic<int64_t> stepped_ns{0};
  std::atomic<int> stepped{-1};
  std::atomic<int> expect{-1};
  std::atomic<int> expect_agent{-1};  // set before expect
  std::atomic<int> stray{0};          // steps of agents not written to
};
Shared g;

class BenchAgent : public kelvora::Agent {
 public:
  BenchAgent() : Agent("") {}
  // Agent `index` subscribes to its own block, "agent.<index>".
  unsigned subscribe(int index) {
    _index.store(index);
    return trigger_attach("agent." + std::to_string(index), TRIGGER_NORMAL);
  }
  void grid() { _grid = timer_attach(0, 1000, 1000); }
  void ungrid() { timer_cancel(_grid); }

 protected:
  void init(std::string) override { g.inited.fetch_add(1, std::memory_order_relaxed); }
  unsigned _grid = 0;
  std::atomic<int> _index{-1};
  void sense_select_act(int) override {
    if (g.herd.load(std::memory_order_relaxed)) {
      herd_record(real_ns());
      return;
    }
    // Only the agent written to answers: a step of another (a subscription
    // that fires on attaching, say) is counted and otherwise ignored.
    if (_index.load(std::memory_order_relaxed) != g.expect_agent.load()) {
      g.stray.fetch_add(1, std::memory_order_relaxed);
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

void sleep_until_real(int64_t ns) {
  for (int64_t left = ns - real_ns(); left > 0; left = ns - real_ns())
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left, 50000000)));
}

// Samples of write -> step (for plain threads: of one thread's hand-over),
// each taken in turn with a sample of the raw handoff, in microseconds.
struct Wakes {
  std::vector<double> w2s, call, raw;
};

// Sample numbers are unique within a process, so that a step answering an
// earlier sample is never taken for the current one.
int g_next_sample = 0;

// `samples` times: picks one of `n` targets at random, other than the last
// 8 (so that none is still in its step), takes one raw handoff sample, then
// sleeps 20 us as the handoff does and times `poke(k, prepare(i))` until
// the target's step reports k. Both sides of each pair see the same
// thread placement (none is pinned), the same sleep before the clock
// starts, and the same machine within a fraction of a millisecond. False if
// a step did not come within 5 s.
template <class Prepare, class Poke>
bool sample_wakes(int n, int samples, RawHandoff& handoff, unsigned seed, Prepare prepare,
                  Poke poke, Wakes* out) {
  std::mt19937 rng(seed);
  int last[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (int s = 0; s < samples; ++s) {
    int i;
    do {
      i = static_cast<int>(rng() % static_cast<unsigned>(n));
    } while (std::find(std::begin(last), std::end(last), i) != std::end(last) && n > 8);
    last[s % 8] = i;
    const auto target = prepare(i);
    out->raw.push_back(handoff.sample());
    const int k = g_next_sample++;
    g.expect_agent = i;
    g.expect = k;
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // as the raw handoff
    const int64_t t0 = mono_ns();
    poke(k, target);
    const int64_t t1 = mono_ns();
    const int64_t give_up = t1 + 5000000000LL;
    while (g.stepped.load() != k) {
      if (mono_ns() > give_up) {
        std::fprintf(stderr, "agents_bench: no step for sample %d\n", k);
        return false;
      }
      std::this_thread::yield();
    }
    out->w2s.push_back(static_cast<double>(g.stepped_ns.load() - t0) / 1e3);
    out->call.push_back(static_cast<double>(t1 - t0) / 1e3);
  }
  return true;
}

// Prints the write -> step figures. The windowed ratio is the median, over
// windows of 200 consecutive pairs, of write -> step p50 over raw handoff
// p50 in that window: what a change of load during the run cannot tilt.
void report_wakes(const Wakes& w) {
  result("write_step_p50", percentile(w.w2s, 0.5), "us");
  result("write_step_p99", percentile(w.w2s, 0.99), "us");
  result("write_call_p50", percentile(w.call, 0.5), "us");
  result("raw_handoff_p50", percentile(w.raw, 0.5), "us");
  result("raw_handoff_p99", percentile(w.raw, 0.99), "us");
  constexpr size_t kWindow = 200;
  std::vector<double> ratios;
  for (size_t at = 0; at + kWindow <= w.w2s.size(); at += kWindow) {
    const std::vector<double> a(w.w2s.begin() + static_cast<long>(at),
                                w.w2s.begin() + static_cast<long>(at + kWindow));
    const std::vector<double> b(w.raw.begin() + static_cast<long>(at),
                                w.raw.begin() + static_cast<long>(at + kWindow));
    ratios.push_back(percentile(a, 0.5) / std::max(percentile(b, 0.5), 1e-3));
  }
  if (!ratios.empty()) result("write_step_ratio_windowed", percentile(ratios, 0.5), "x");
}

// The herd's figures, read once every thread is past the measured seconds:
// per second from `first`, the latest step after the second began (ms), and
// how many seconds saw `n` steps.
void report_herd(int64_t first, int herd_seconds, int n) {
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
}

// Gives agent i the block "agent.<i>", written once before it subscribes,
// so that every write measured replaces an existing block, whatever N and
// however many samples: at 10^3 agents most blocks would otherwise exist
// after the first thousand samples, at 3x10^4 hardly any.
template <class Made>
void own_blocks(kelvora::Space* space, std::vector<std::unique_ptr<Made>>& agents) {
  for (size_t i = 0; i < agents.size(); ++i)
    space->write("agent." + std::to_string(i), -1, 0, 1.0f);
  for (size_t i = 0; i < agents.size(); ++i)
    agents[i]->subscribe(static_cast<int>(i));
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
  // Over 4 s: the process's own floor (the space's sweep and the timer thread
  // wake 50 times a second) varies by about 0.05 % of a core from one 2 s
  // window to the next on a shared machine, half the margin judged.
  const auto idle_cpu_now = [] {
    const double cpu0 = process_cpu_s();
    const int64_t w0 = mono_ns();
    kelvora::delay(4000);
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

  // write -> step: each agent on its own block; one write at a time.
  own_blocks(space, agents);
  kelvora::delay(200);
  {
    RawHandoff handoff;
    Wakes w;
    const uint64_t lost0 = kelvora::stats().wakes_lost;
    if (!sample_wakes(
            n, samples, handoff, 12345, [](int i) { return "agent." + std::to_string(i); },
            [&](int k, const std::string& name) { space->write(name, k, 0, 1.0f); }, &w))
      return 1;
    result("lost_write_step", static_cast<double>(kelvora::stats().wakes_lost - lost0), "wakes");
    result("stray_steps", g.stray.load(), "steps");
    report_wakes(w);
  }

  // The herd: every agent on one 1 s grid. The first second is left out
  // (its first expiry is the start of the current second, already past).
  if (herd_seconds > 0) {
    g.herd = true;
    for (auto& a : agents)
      a->grid();
    const int64_t first = real_ns() / 1000000000 + 2;
    // Lost wake-ups are counted over the measured seconds: a timer attached
    // just before a second ends fires for that second and again at once.
    sleep_until_real(first * 1000000000LL);
    const uint64_t lost1 = kelvora::stats().wakes_lost;
    static_assert(kBuckets > 8, "the herd's seconds, and the two before, fit in the buckets");
    // Until well into the second after the last measured one.
    sleep_until_real((first + herd_seconds) * 1000000000LL + 900000000LL);
    result("lost_herd", static_cast<double>(kelvora::stats().wakes_lost - lost1), "wakes");
    report_herd(first, herd_seconds, n);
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
  result("done", 1, "");
  return 0;
}

// Thread agents' write -> step served in windows: `n` agents, each on its
// own block, then one window of samples per "sample K" line read from
// stdin, answered with "window W2S_P50 RAW_P50" (us). At the end of input
// it prints the p50s over every window as RESULT lines. The parent runs two
// of these side by side, one at 10^3 agents and one at the top N, and asks
// each for a window in turn: both populations are measured within the same
// few milliseconds, each in a process of its own (its own futex hash,
// timer heap and trigger index), while the other's agents sleep.
int serve_child(int n) {
  using Made = kelvora::Started<BenchAgent>;
  kelvora::Space* space = kelvora::Space::getSpace();
  {
    Made warm;
    wait_inited(1);
  }
  g.inited = 0;
  std::vector<std::unique_ptr<Made>> agents;
  agents.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    agents.push_back(std::make_unique<Made>());
  wait_inited(n);
  own_blocks(space, agents);
  kelvora::delay(200);
  RawHandoff handoff;
  const uint64_t lost0 = kelvora::stats().wakes_lost;
  std::printf("ready %d\n", g.inited.load());
  std::fflush(stdout);
  Wakes all;
  char line[64];
  for (unsigned seed = 1; std::fgets(line, sizeof line, stdin) != nullptr; ++seed) {
    int count = 0;
    if (std::sscanf(line, "sample %d", &count) != 1) break;
    Wakes w;
    if (!sample_wakes(
            n, count, handoff, seed, [](int i) { return "agent." + std::to_string(i); },
            [&](int k, const std::string& name) { space->write(name, k, 0, 1.0f); }, &w))
      return 1;
    std::printf("window %.6g %.6g\n", percentile(w.w2s, 0.5), percentile(w.raw, 0.5));
    std::fflush(stdout);
    all.w2s.insert(all.w2s.end(), w.w2s.begin(), w.w2s.end());
    all.raw.insert(all.raw.end(), w.raw.begin(), w.raw.end());
  }
  result("write_step_p50", percentile(all.w2s, 0.5), "us");
  result("raw_handoff_p50", percentile(all.raw, 0.5), "us");
  result("lost_write_step", static_cast<double>(kelvora::stats().wakes_lost - lost0), "wakes");
  result("stray_steps", g.stray.load(), "steps");
  agents.clear();
  result("done", 1, "");
  return 0;
}

// --- Plain threads: the platform's floor under thread agents ---
//
// N pthreads with 64 KiB stacks and no library. Each first waits on a mutex
// + condition variable of its own, as a thread agent waits for a trigger:
// handing one of them a number is the plain counterpart of write -> step.
// Then, for the herd, each sleeps with clock_nanosleep(CLOCK_REALTIME,
// TIMER_ABSTIME) to every whole second, as a thread agent on a 1 s grid,
// and records its lateness as the agents do.

struct RawThread {
  std::mutex m;
  std::condition_variable cv;
  int given = -1;  // under m: the last sample number handed over
  pthread_t id{};
};

enum RawMode { kHandOver, kHerd, kEnd };
std::atomic<int> g_raw_mode{kHandOver};
std::atomic<int> g_raw_ready{0};

void* raw_thread_main(void* arg) {
  RawThread& t = *static_cast<RawThread*>(arg);
  herd_slot();  // registered before anything is measured
  g_raw_ready.fetch_add(1);
  int seen = -1;
  for (;;) {
    std::unique_lock<std::mutex> lock(t.m);
    t.cv.wait(lock, [&] { return t.given != seen || g_raw_mode.load() != kHandOver; });
    if (g_raw_mode.load() != kHandOver) break;
    seen = t.given;
    g.stepped_ns.store(mono_ns());
    g.stepped.store(seen);
  }
  while (g_raw_mode.load() == kHerd) {
    const int64_t due = (real_ns() / 1000000000 + 1) * 1000000000;
    const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    herd_record(real_ns());
  }
  return nullptr;
}

void raw_set_mode(std::vector<std::unique_ptr<RawThread>>& threads, RawMode mode) {
  g_raw_mode.store(mode);
  for (auto& t : threads) {
    { std::lock_guard<std::mutex> hold(t->m); }  // a waiter sees the mode or is woken
    t->cv.notify_one();
  }
}

int raw_child(int n, int herd_seconds, int samples) {
  // The futex hash sized as the library sizes it (a power of two of at
  // least 4 slots per thread, else the global hash), so that the floor is
  // the platform's best rather than its default for a few threads.
  unsigned long slots = 16;
  while (slots < 4UL * static_cast<unsigned long>(n))
    slots *= 2;
  if (prctl(78 /* PR_FUTEX_HASH */, 1 /* SET_SLOTS */, slots, 0UL, 0UL) != 0)
    static_cast<void>(prctl(78, 1, 0UL, 0UL, 0UL));
  result("futex_hash_slots", prctl(78, 2 /* GET_SLOTS */, 0, 0, 0), "slots");
  const size_t rss_before = resident_bytes();
  std::vector<std::unique_ptr<RawThread>> threads;
  threads.reserve(static_cast<size_t>(n));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  const auto join_all = [&] {
    for (auto& t : threads)
      pthread_join(t->id, nullptr);
  };
  const int64_t c0 = mono_ns();
  for (int i = 0; i < n; ++i) {
    threads.push_back(std::make_unique<RawThread>());
    RawThread* t = threads.back().get();
    // The thread and pid limits are shared with every other process: a
    // refusal for want of resources is retried for up to 10 s.
    int error = 0;
    for (int pause_ms = 1, waited_ms = 0;; pause_ms = std::min(pause_ms * 2, 64)) {
      error = pthread_create(&t->id, &attr, &raw_thread_main, t);
      if (error != EAGAIN || waited_ms >= 10000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      waited_ms += pause_ms;
    }
    if (error != 0) {
      std::fprintf(stderr, "agents_bench: plain thread %d of %d: %s\n", i, n, std::strerror(error));
      threads.pop_back();
      raw_set_mode(threads, kEnd);
      join_all();
      return 1;
    }
  }
  const double create_s = static_cast<double>(mono_ns() - c0) / 1e9;
  pthread_attr_destroy(&attr);
  const int64_t give_up = mono_ns() + 120 * 1000000000LL;
  while (g_raw_ready.load() < n && mono_ns() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  result("inited", g_raw_ready.load(), "threads");
  result("create_per_agent", create_s * 1e6 / n, "us");
  result("create_all", create_s, "s");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t rss_idle = resident_bytes();
  result("rss_per_idle_agent",
         static_cast<double>(rss_idle - std::min(rss_idle, rss_before)) / n / 1024.0, "KiB");
  {
    RawHandoff handoff;
    Wakes w;
    if (!sample_wakes(
            n, samples, handoff, 12345,
            [&](int i) { return threads[static_cast<size_t>(i)].get(); },
            [](int k, RawThread* t) {
              {
                std::lock_guard<std::mutex> hold(t->m);
                t->given = k;
              }
              t->cv.notify_one();
            },
            &w)) {
      raw_set_mode(threads, kEnd);
      join_all();
      return 1;
    }
    report_wakes(w);
  }
  if (herd_seconds > 0) {
    raw_set_mode(threads, kHerd);
    const int64_t first = real_ns() / 1000000000 + 2;
    sleep_until_real((first + herd_seconds) * 1000000000LL + 900000000LL);
    report_herd(first, herd_seconds, n);
  }
  raw_set_mode(threads, kEnd);  // those in the herd end at their next second
  join_all();
  result("done", 1, "");
  return 0;
}

// --- The parent ---

using Figures = std::map<std::string, double>;

// Runs `self --child ARGS` and gathers its RESULT lines; true if it ended
// well.
bool run_child(const char* self, const std::string& args, Figures* out) {
  const std::string cmd = std::string(self) + " --child " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char metric[128], unit[32] = "";
    double value;
    if (std::sscanf(line, "RESULT %127s %lf %31s", metric, &value, unit) >= 2)
      (*out)[metric] = value;
  }
  const int status = pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A served child (serve_child): the parent writes its stdin and reads its
// stdout.
struct Served {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

bool serve(const char* self, int n, Served* s) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  const std::string count = std::to_string(n);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);  // the copies lose O_CLOEXEC; every other end closes
    dup2(out[1], 1);
    execl(self, self, "--child", "threadserve", count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  s->pid = pid;
  s->to = fdopen(in[1], "w");
  s->from = fdopen(out[0], "r");
  return true;
}

// One window of `count` samples: true with its p50s, false if the child
// failed.
bool window(Served& s, int count, double* w2s, double* raw) {
  std::fprintf(s.to, "sample %d\n", count);
  std::fflush(s.to);
  char line[256];
  while (std::fgets(line, sizeof line, s.from) != nullptr)
    if (std::sscanf(line, "window %lf %lf", w2s, raw) == 2) return true;
  return false;
}

// Ends the child's input, gathers its RESULT lines under `prefix`, and
// reaps it; true if it ended well.
bool finish(Served& s, const std::string& prefix, Figures* out) {
  if (s.to != nullptr) std::fclose(s.to);
  char line[512];
  if (s.from != nullptr) {
    while (std::fgets(line, sizeof line, s.from) != nullptr) {
      char metric[128], unit[32] = "";
      double value;
      if (std::sscanf(line, "RESULT %127s %lf %31s", metric, &value, unit) >= 2)
        (*out)[prefix + metric] = value;
    }
    std::fclose(s.from);
  }
  int status = 0;
  if (s.pid <= 0 || waitpid(s.pid, &status, 0) != s.pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Thread agents' write -> step at `small` and at `big` live agents, each in
// a serve_child of its own, side by side, in alternate windows of `count`
// samples: small, big, small, ..., big, small (`windows` big windows).
// Figures: small<k>_w2s_p50, small<k>_raw_p50, big<k>_..., and each side's
// RESULT lines under "small_" and "big_".
bool run_pair(const char* self, int small, int big, int windows, int count, Figures* out) {
  Served s, b;
  const auto ready = [](Served& c) {
    char line[256];
    while (std::fgets(line, sizeof line, c.from) != nullptr)
      if (std::strncmp(line, "ready", 5) == 0) return true;
    return false;
  };
  bool ok = serve(self, big, &b) && ready(b) && serve(self, small, &s) && ready(s);
  for (int k = 0; ok && k <= windows; ++k) {
    const std::string ks = std::to_string(k);
    ok = window(s, count, &(*out)["small" + ks + "_w2s_p50"], &(*out)["small" + ks + "_raw_p50"]);
    if (ok && k < windows)
      ok = window(b, count, &(*out)["big" + ks + "_w2s_p50"], &(*out)["big" + ks + "_raw_p50"]);
  }
  const bool small_ok = s.pid <= 0 || finish(s, "small_", out);
  const bool big_ok = b.pid <= 0 || finish(b, "big_", out);
  if (!(ok && small_ok && big_ok)) return false;
  (*out)["lost_write_step"] = (*out)["small_lost_write_step"] + (*out)["big_lost_write_step"];
  (*out)["done"] = 1;
  return true;
}

void usage() {
  std::printf(
      "usage: agents_bench [--quick] [--csv PATH] [--max-n N] [--herd-seconds S] [--windows W]\n"
      "Thread and pooled agents at scale, beside baselines: a raw mutex + condition\n"
      "variable handoff sampled in turn with write -> step, and plain threads (no\n"
      "library) at the thread agents' N for the herd and the wake of one of N.\n"
      "  --quick            smaller N, 2 s herd, fewer samples and windows\n"
      "  --csv PATH         where the figures go (default: agents_bench.csv beside the program)\n"
      "  --max-n N          leave out every N above this\n"
      "  --herd-seconds S   seconds of the grid herd measured (default 5)\n"
      "  --windows W        windows of thread agents' write -> step at the top N, each\n"
      "                     between two at 1000 agents in a process beside it (default 20)\n"
      "Exits non-zero if a target is missed.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "threadserve") == 0)
    return serve_child(std::atoi(argv[3]));
  if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
    const int n = std::atoi(argv[3]);
    const int herd = std::atoi(argv[4]);
    const int samples = std::atoi(argv[5]);
    if (std::strcmp(argv[2], "thread") == 0)
      return child<kelvora::Started<BenchAgent>>(n, herd, samples);
    if (std::strcmp(argv[2], "rawthreads") == 0) return raw_child(n, herd, samples);
    return child<kelvora::Pooled<BenchAgent>>(n, herd, samples);
  }
  bool quick = false;
  std::string csv_path = kelvora_bench::output_path(nullptr, "agents_bench.csv");
  int max_n = 1000000;
  int herd_seconds = 5;
  int windows = -1;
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
    } else if (a == "--windows" && i + 1 < argc) {
      windows = std::max(1, std::min(200, std::atoi(argv[++i])));
    } else {
      usage();
      return 2;
    }
  }
  if (quick) herd_seconds = std::min(herd_seconds, 2);
  if (windows < 0) windows = quick ? 6 : 20;
  const int samples = quick ? 300 : 2000;
  const int window_samples = quick ? 50 : 100;
  const int th_top = quick ? 5000 : 30000;
  struct Config {
    std::string kind;
    int n;
  };
  // Plain threads run right after the thread agents at the same N.
  std::vector<Config> configs = {{"thread", 1000},      {"rawthreads", 1000}, {"thread", 10000},
                                 {"rawthreads", 10000}, {"thread", 30000},    {"rawthreads", 30000},
                                 {"threadpair", 30000}, {"pooled", 1000},     {"pooled", 10000},
                                 {"pooled", 100000},    {"pooled", 1000000}};
  if (quick)
    configs = {{"thread", 1000},     {"rawthreads", 1000}, {"thread", 5000},  {"rawthreads", 5000},
               {"threadpair", 5000}, {"pooled", 1000},     {"pooled", 100000}};

  FILE* csv = kelvora_bench::open_output(csv_path);
  std::fprintf(csv, "kind,n,metric,value,baseline,ratio,unit\n");
  std::map<std::string, std::map<int, Figures>> all;
  std::printf("%-10s %8s %9s %9s %9s %9s %9s %9s %9s %7s %7s %8s %6s\n", "kind", "N", "KiB/agent",
              "create s", "destroy s", "w->s p50", "w->s p99", "raw p50", "herd ms", "idle %",
              "base %", "inited", "lost");
  for (const Config& c : configs) {
    if (c.n > max_n) continue;
    Figures f;
    const bool pair = c.kind == "threadpair";
    if (pair && (c.n <= 1000 || !all["thread"].count(1000))) continue;
    const bool ok =
        pair ? run_pair(argv[0], 1000, c.n, windows, window_samples, &f)
             : run_child(argv[0],
                         c.kind + " " + std::to_string(c.n) + " " + std::to_string(herd_seconds) +
                             " " + std::to_string(samples),
                         &f);
    if (!ok) std::fprintf(stderr, "agents_bench: %s at %d did not finish\n", c.kind.c_str(), c.n);
    all[c.kind][c.n] = f;
    const auto row = [&](const std::string& metric, double value, double baseline,
                         const char* unit) {
      std::fprintf(csv, "%s,%d,%s,%.6g,%.6g,%.6g,%s\n", pair ? "thread" : c.kind.c_str(), c.n,
                   metric.c_str(), value, baseline, baseline > 0 ? value / baseline : 0.0, unit);
    };
    if (pair) {
      // Each big window against the mean of the small windows around it. A
      // window is steady when the raw handoff's p50s of the three lie within
      // 1.5x of each other (the machine's load did not change across them);
      // the median is taken over the steady windows when they are at least
      // half, else over all.
      std::vector<double> ratios, steady_ratios;
      for (int k = 0; k < windows && f.count("small" + std::to_string(k + 1) + "_w2s_p50"); ++k) {
        const std::string ks = std::to_string(k), kn = std::to_string(k + 1);
        const double big = f["big" + ks + "_w2s_p50"];
        const double small = (f["small" + ks + "_w2s_p50"] + f["small" + kn + "_w2s_p50"]) / 2;
        const double raws[3] = {f["small" + ks + "_raw_p50"], f["big" + ks + "_raw_p50"],
                                f["small" + kn + "_raw_p50"]};
        const double lo = *std::min_element(raws, raws + 3), hi = *std::max_element(raws, raws + 3);
        const bool steady = hi <= 1.5 * lo;
        ratios.push_back(big / small);
        if (steady) steady_ratios.push_back(big / small);
        row("alternated write to step p50 window " + ks, big, small, "us");
        row("alternated raw handoff p50 window " + ks, raws[1], (raws[0] + raws[2]) / 2, "us");
      }
      const bool by_steady = !ratios.empty() && 2 * steady_ratios.size() >= ratios.size();
      f["ratio_median"] = percentile(by_steady ? steady_ratios : ratios, 0.5);
      f["windows_done"] = static_cast<double>(ratios.size());
      f["windows_steady"] = static_cast<double>(steady_ratios.size());
      f["by_steady"] = by_steady ? 1 : 0;
      f["ratio_all"] =
          f["small_write_step_p50"] > 0 ? f["big_write_step_p50"] / f["small_write_step_p50"] : 0.0;
      row("alternated write to step p50 median of windows", f["ratio_median"], 0, "x");
      row("alternated write to step p50 all windows", f["big_write_step_p50"],
          f["small_write_step_p50"], "us");
      row("alternated raw handoff p50 all windows", f["big_raw_handoff_p50"],
          f["small_raw_handoff_p50"], "us");
      std::printf(
          "%-10s %8d  write->step p50 beside 1000 in alternate windows: %.1f us over %.1f us,"
          " %g of %g windows steady\n",
          "thread", c.n, f["big_write_step_p50"], f["small_write_step_p50"], f["windows_steady"],
          f["windows_done"]);
      all[c.kind][c.n] = f;
      std::fflush(stdout);
      continue;
    }
    std::printf("%-10s %8d %9.3f %9.3f %9.3f %9.1f %9.1f %9.1f %9.2f %7.3f %7.3f %8.0f %6.0f\n",
                c.kind.c_str(), c.n, f["rss_per_idle_agent"], f["create_all"], f["destroy_all"],
                f["write_step_p50"], f["write_step_p99"], f["raw_handoff_p50"], f["herd_late_p50"],
                f["idle_cpu"], f["idle_cpu_base"], f["inited"],
                f["lost_write_step"] + f["lost_herd"]);
    std::fflush(stdout);
    row("rss per idle agent", f["rss_per_idle_agent"], 0, "KiB");
    row("create per agent", f["create_per_agent"], 0, "us");
    row("create all", f["create_all"], 0, "s");
    row("write to step p50", f["write_step_p50"], f["raw_handoff_p50"], "us");
    row("write to step p99", f["write_step_p99"], f["raw_handoff_p99"], "us");
    row("write call p50", f["write_call_p50"], 0, "us");
    row("herd lateness p50", f["herd_late_p50"], 0, "ms");
    if (c.kind == "rawthreads") {
      Figures& agent = all["thread"][c.n];
      row("thread agents' write to step p50 vs plain threads", agent["write_step_p50"],
          f["write_step_p50"], "us");
      row("thread agents' herd lateness p50 vs plain threads", agent["herd_late_p50"],
          f["herd_late_p50"], "ms");
      continue;
    }
    row("destroy per agent", f["destroy_per_agent"], 0, "us");
    row("destroy all", f["destroy_all"], 0, "s");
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
  const auto info = [](const std::string& what) { std::printf("info   %s\n", what.c_str()); };
  const auto has = [&](const std::string& kind, int n) {
    return all.count(kind) != 0 && all[kind].count(n) != 0 && all[kind][n].count("done");
  };
  char buf[512];
  auto& th = all["thread"];
  auto& raw = all["rawthreads"];
  if (has("thread", 1000) && has("thread", th_top)) {
    Figures& pr = all["threadpair"][th_top];
    if (has("threadpair", th_top) && pr["windows_done"] > 0) {
      std::snprintf(buf, sizeof buf,
                    "thread write->step p50 at %d: %.2fx its value at 1000 (<= 1.3x): median over "
                    "%g %s windows of %d samples of the %d agents' p50 over the mean of the "
                    "1000 agents' p50s in the windows just before and after, the two in "
                    "processes side by side; over all windows %.1f us / %.1f us = %.2fx",
                    th_top, pr["ratio_median"],
                    pr["by_steady"] > 0 ? pr["windows_steady"] : pr["windows_done"],
                    pr["by_steady"] > 0 ? "steady" : "(too few steady: all)", window_samples,
                    th_top, pr["big_write_step_p50"], pr["small_write_step_p50"], pr["ratio_all"]);
      verdict(pr["ratio_median"] <= 1.3, buf);
    } else {
      verdict(false, "thread write->step p50 at " + std::to_string(th_top) +
                         " against 1000: the side-by-side run did not finish");
    }
    std::snprintf(buf, sizeof buf,
                  "thread write->step p50 in processes of their own (run at different times, "
                  "not judged): %.1f us at %d, %.2fx the %.1f us at 1000",
                  th[th_top]["write_step_p50"], th_top,
                  th[th_top]["write_step_p50"] / th[1000]["write_step_p50"],
                  th[1000]["write_step_p50"]);
    info(buf);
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
  // The platform's floor: plain threads at the same N, run right after.
  for (auto& entry : raw) {
    const int n = entry.first;
    if (!has("rawthreads", n) || !has("thread", n)) continue;
    Figures& p = entry.second;
    if (herd_seconds > 0) {
      std::snprintf(buf, sizeof buf,
                    "thread herd vs plain threads at %d: %.2f x (%.2f ms over the plain "
                    "threads' %.2f ms)",
                    n, th[n]["herd_late_p50"] / p["herd_late_p50"], th[n]["herd_late_p50"],
                    p["herd_late_p50"]);
      info(buf);
    }
    std::snprintf(buf, sizeof buf,
                  "thread write->step vs waking one of %d plain threads at %d: %.2f x (%.1f us "
                  "over %.1f us)",
                  n, n, th[n]["write_step_p50"] / p["write_step_p50"], th[n]["write_step_p50"],
                  p["write_step_p50"]);
    info(buf);
  }
  if (herd_seconds > 0 && has("rawthreads", 1000) && has("rawthreads", th_top)) {
    std::snprintf(
        buf, sizeof buf, "plain threads' own herd at %d: %.2f ms = %.2fx their %.2f ms at 1000",
        th_top, raw[th_top]["herd_late_p50"],
        raw[th_top]["herd_late_p50"] / raw[1000]["herd_late_p50"], raw[1000]["herd_late_p50"]);
    info(buf);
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
    std::snprintf(buf, sizeof buf,
                  "pooled write->step at 100000 over the raw handoff, median of per-window "
                  "ratios (200 pairs each): %.2fx",
                  f["write_step_ratio_windowed"]);
    info(buf);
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
    if (kind.first == "rawthreads" || kind.first == "threadpair") continue;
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
  for (auto& entry : all["threadpair"]) {
    std::snprintf(buf, sizeof buf,
                  "thread, 1000 beside %d: every write stepped its agent (no wake-up "
                  "lost); the process counted %g lost notifications",
                  entry.first, entry.second["lost_write_step"]);
    verdict(has("threadpair", entry.first), buf);
  }
  return missed == 0 ? 0 : 1;
}

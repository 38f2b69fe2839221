// SPDX-License-Identifier: Apache-2.0
// One side of a side-by-side figure: how long a space write takes to wake a
// thread waiting on a subscribed proxy, beside a condition-variable handoff,
// measured by one sender and one receiver thread, each pinned to a core of
// its own. The rounds alternate (write -> wake, handoff, write -> wake, ...)
// with the same 20 us pause before each, so both kinds see the same thread
// placement, the same idle state of the receiver's core and the same load.
// It uses only the public API, so the same source builds against this tree
// or against an older build of the library (bench/core_ab builds both and
// alternates them).
//
// Prints a table, then one line "result wake_p50=.. condvar_p50=.. ratio=..
// window_ratio=.. windows=.. missed=..": the p50 of each kind in us, their
// ratio, and the median over windows of consecutive rounds of each window's
// own ratio. No target of its own: bench/core_ab compares two builds.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora_bench::mono_ns;

// Pins the calling thread to `core`; -1 leaves it where it is.
void pin_self(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "wake_pair: cannot pin to core %d\n", core);
    std::exit(2);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  kelvora_bench::Args args(
      argc, argv,
      "Write -> wake-up of a thread waiting on a subscribed proxy, beside a\n"
      "condition-variable handoff, in alternating rounds of one pinned sender\n"
      "and one pinned receiver. Prints the p50 of each, their ratio and the\n"
      "median of per-window ratios; no target (bench/core_ab judges two builds).\n"
      "About a second.",
      {{"--rounds", "N", "rounds of each kind (default 3000)"},
       {"--window", "N", "rounds of each kind per window (default 100)"},
       {"--sender-core", "CPU", "core of the writing thread (default 11, -1: unpinned)"},
       {"--receiver-core", "CPU", "core of the woken thread (default 12, -1: unpinned)"}},
      false);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const int rounds = std::max(1, args.number("--rounds", 3000));
  const int window = std::max(1, args.number("--window", 100));
  const int sender_core = args.number("--sender-core", 11);
  const int receiver_core = args.number("--receiver-core", 12);

  // The space and whatever threads it starts exist before the pinning, so
  // that they keep the process's own placement.
  Space* space = Space::getSpace();
  const std::string name = "wake_pair.block";
  space->write(name, 0, 0, 1.0f);
  Monitor monitor;
  Proxy* proxy = new Proxy(monitor);
  space->trigger_attach(name, proxy, TRIGGER_NORMAL);

  std::mutex mutex;
  std::condition_variable cv;
  int value = 0;  // guarded by mutex
  std::atomic<bool> waiting{false};
  std::atomic<int> seen{0};
  std::atomic<int64_t> woke_at{0};
  const int total = 2 * rounds;  // even rounds: write -> wake; odd: handoff

  pin_self(sender_core);
  std::thread receiver([&] {
    pin_self(receiver_core);
    for (int i = 0; i < total; ++i) {
      if (i % 2 == 0) {
        waiting.store(true);
        Proxy::receive(monitor);
      } else {
        std::unique_lock<std::mutex> lock(mutex);
        waiting.store(true);
        cv.wait(lock, [&] { return value == i + 1; });
      }
      woke_at.store(mono_ns());
      seen.store(i + 1);
    }
  });

  std::vector<double> wake, handoff;
  int missed = 0;
  for (int i = 0; i < total; ++i) {
    while (!waiting.exchange(false))
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    const bool is_wake = i % 2 == 0;
    const int64_t t0 = mono_ns();
    if (is_wake) {
      space->write(name, i, 0, 1.0f);
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex);
        value = i + 1;
      }
      cv.notify_one();
    }
    // The clock is read once every 1,024 turns, so that both kinds wait in
    // the same plain loop. A write that found the receiver not yet inside
    // its wait (kept off its core longer than the pause) may leave it
    // waiting: the round is dropped and written again until it wakes.
    bool late = false;
    for (int turn = 1; seen.load() != i + 1; ++turn) {
      std::this_thread::yield();
      if (is_wake && turn % 1024 == 0 && mono_ns() - t0 > 1000000000) {
        late = true;
        space->write(name, i, 0, 1.0f);
      }
    }
    if (late) {
      ++missed;
      continue;
    }
    (is_wake ? wake : handoff).push_back(static_cast<double>(woke_at.load() - t0) / 1e3);
  }
  receiver.join();
  space->trigger_detach(proxy);
  delete proxy;

  std::vector<double> window_ratios;
  for (size_t at = 0; at + window <= std::min(wake.size(), handoff.size()); at += window) {
    const double base = median({handoff.begin() + at, handoff.begin() + at + window});
    if (base > 0)
      window_ratios.push_back(median({wake.begin() + at, wake.begin() + at + window}) / base);
  }
  const double wake_p50 = percentile(wake, 0.5), base_p50 = percentile(handoff, 0.5);
  const double ratio = base_p50 > 0 ? wake_p50 / base_p50 : 0;
  std::printf("%-28s %10s %10s %8s\n", "rounds (sender/receiver core)", "p50 us", "p99 us",
              "rounds");
  std::printf("%-28s %10.2f %10.2f %8zu\n", "write -> wake", wake_p50, percentile(wake, 0.99),
              wake.size());
  std::printf("%-28s %10.2f %10.2f %8zu\n", "condvar handoff", base_p50, percentile(handoff, 0.99),
              handoff.size());
  std::printf("ratio of p50s %.3f; median of %zu windows of %d rounds each: %.3f; cores %d/%d\n",
              ratio, window_ratios.size(), window, median(window_ratios), sender_core,
              receiver_core);
  std::printf(
      "result wake_p50=%.3f condvar_p50=%.3f ratio=%.4f window_ratio=%.4f windows=%zu missed=%d\n",
      wake_p50, base_p50, ratio, median(window_ratios), window_ratios.size(), missed);
  return 0;
}

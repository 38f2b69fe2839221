// SPDX-License-Identifier: Apache-2.0
// The space's replacing write and an agent's step, timed in slices. Compiled
// into a benchmark against the library and (with -Dkelvora=...) into each
// copy of it that switches something off (bench/CMakeLists.txt), so that the
// same loops run through both.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <string>

#include "kelvora/kelvora.h"

namespace kelvora {
namespace bench {

namespace {

Monitor* g_monitor = nullptr;
Proxy* g_subscriber = nullptr;  // never waited on: each wake is lost (and counted)
std::string g_block;            // the block write_slice_ns writes
int g_prepared = 0;

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// An agent that counts its steps, each woken by a write of "bench.ping".
std::atomic<int> g_steps{0};
class Echo : public Agent {
 public:
  Echo() : Agent("") {}

 protected:
  void init(std::string) override {
    trigger_attach("bench.ping", TRIGGER_NORMAL);
    g_steps.store(-1);
  }
  void sense_select_act(int) override { g_steps.fetch_add(1); }
};

}  // namespace

// An int block with one subscriber, as an agent's would be. Each call makes
// a new block, monitor and proxy (after a gap of a different size on the
// heap), which later slices write: rounds that call it again see the copy's
// data land elsewhere, so that no one placement decides a comparison.
void prepare_write_path() {
  ++g_prepared;
  static_cast<void>(new char[static_cast<size_t>(64 + (g_prepared * 1352) % 4096)]);
  g_monitor = new Monitor();
  g_subscriber = new Proxy(*g_monitor);
  g_block = "bench.block." + std::to_string(g_prepared);
  Space* space = Space::getSpace();
  space->write(g_block, 0, 0, 1.0f);
  space->trigger_attach(g_block, g_subscriber, TRIGGER_MATCHING);
  space->write(g_block, 0, 0, 1.0f);  // in the matching set from here on
}

// Nanoseconds per write over `writes` replacing writes; every other write is
// refused by priority, so both counts are exercised.
double write_slice_ns(long writes) {
  Space* space = Space::getSpace();
  const double start = now_ns();
  const char* name = g_block.c_str();  // a string made for each write, as from a literal
  for (long i = 0; i < writes; ++i)
    space->write(name, static_cast<int>(i), 0, (i & 1) != 0 ? 0.5f : 1.0f);
  return (now_ns() - start) / static_cast<double>(writes);
}

// Starts the agent and waits until it has subscribed.
void prepare_step_path() {
  Space::getSpace()->write("bench.ping", 0, 0, 1.0f);
  new Started<Echo>();  // runs for the rest of the process
  while (g_steps.load() != -1)
    sched_yield();
  g_steps.store(0);
}

// Nanoseconds per round trip over `steps`: a write, the agent's step it
// wakes, and this thread seeing the step's count. Before the clock starts:
// 50 us, which outlast the other copy's agent spinning after its own slice
// (both run on one CPU), and one round trip.
double step_slice_ns(long steps) {
  Space* space = Space::getSpace();
  for (const double until = now_ns() + 50000; now_ns() < until;) {
  }
  double start = 0;
  for (long i = -1; i < steps; ++i) {
    if (i == 0) start = now_ns();
    const int before = g_steps.load();
    space->write("bench.ping", static_cast<int>(i), 0, 1.0f);
    // A write that lands while the agent is between its step and its wait
    // is lost (as the agent contract says): write again after a while.
    for (double again = now_ns() + 500000; g_steps.load() == before;) {
      if (now_ns() > again) {
        space->write("bench.ping", static_cast<int>(i), 0, 1.0f);
        again = now_ns() + 500000;
      }
    }
  }
  return (now_ns() - start) / static_cast<double>(steps);
}

}  // namespace bench
}  // namespace kelvora

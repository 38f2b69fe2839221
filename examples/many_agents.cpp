// SPDX-License-Identifier: Apache-2.0
// Many pooled agents: each subscribes to a block of its own and steps on a
// 1 s grid timer; once a second the program prints how many stepped in the
// last second and how late the last of them was after the second began.
//
//   kelvora-many-agents [AGENTS] [SECONDS]   (default: 100000 agents, run on)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"

namespace {

int64_t wall_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Per second (mod 4): steps taken and the latest step after the second began.
std::atomic<long> g_steps[4];
std::atomic<int64_t> g_latest_ns[4];

class Ticker : public kelvora::Agent {
 public:
  explicit Ticker(std::string block) : Agent(std::move(block)) {}

 protected:
  void init(std::string block) override {
    trigger_attach(block, TRIGGER_NORMAL);  // its own block: written by nobody here
    timer_attach(0, 1000, 1000);            // every whole second
  }
  void sense_select_act(int) override {
    const int64_t now = wall_ns();
    const size_t second = static_cast<size_t>(now / 1000000000 % 4);
    const int64_t late = now % 1000000000;
    g_steps[second].fetch_add(1, std::memory_order_relaxed);
    int64_t seen = g_latest_ns[second].load(std::memory_order_relaxed);
    while (late > seen && !g_latest_ns[second].compare_exchange_weak(seen, late)) {
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 0;  // 0: run on
  std::vector<std::unique_ptr<kelvora::Pooled<Ticker>>> agents;
  agents.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    agents.push_back(std::make_unique<kelvora::Pooled<Ticker>>("many." + std::to_string(i)));
  std::printf("%d pooled agents on %d workers\n", n, kelvora::Pool::threads());
  std::fflush(stdout);
  int64_t second = wall_ns() / 1000000000 + 1;
  for (int printed = 0; seconds == 0 || printed < seconds; ++printed) {
    // A little after the end of the next second, report that second.
    while (wall_ns() < (second + 1) * 1000000000 + 200000000)
      kelvora::delay(50);
    const size_t slot = static_cast<size_t>(second % 4);
    std::printf("second %d: %ld of %d stepped, the last %.1f ms after the second began\n",
                printed + 1, g_steps[slot].exchange(0), n,
                static_cast<double>(g_latest_ns[slot].exchange(0)) / 1e6);
    std::fflush(stdout);
    // The slot of the second after next is reused: clear it before it fills.
    g_steps[(slot + 2) % 4] = 0;
    g_latest_ns[(slot + 2) % 4] = 0;
    ++second;
  }
  agents.clear();
  return 0;
}

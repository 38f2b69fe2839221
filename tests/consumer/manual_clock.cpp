// SPDX-License-Identifier: Apache-2.0
// A program outside the project that tests an agent with the installed
// test support: a 1 s timer under the manual clock, three ticks in three
// seconds of manual time.
#include <kelvora/kelvora.h>
#include <kelvora/testing.h>

#include <atomic>
#include <string>

namespace {

class Counter : public kelvora::Agent {
 public:
  explicit Counter(std::string args) : Agent(std::move(args)) {}
  std::atomic<int> ticks{0};

 protected:
  void init(std::string) override { timer_attach(1000, 1000, 1000); }
  void sense_select_act(int) override { ++ticks; }
};

}  // namespace

int main() {
  kelvora::testing::ManualClock::select(timespec{1700000000, 0});
  kelvora::Started<Counter> agent("");
  kelvora::testing::ManualClock::advance(3000);
  return agent.ticks.load() == 3 ? 0 : 1;
}

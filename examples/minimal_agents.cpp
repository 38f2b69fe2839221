// SPDX-License-Identifier: Apache-2.0
// Two agents: a ticker writes its tick count to the block "tick.count" every
// 100 ms; a watcher subscribed to "tick.*" prints each block that woke it.
// The program ends by itself once the watcher has seen the fifth tick.
#include <future>
#include <iostream>
#include <string>

#include "kelvora/kelvora.h"

class Ticker : public kelvora::Agent {
 public:
  explicit Ticker(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { timer_attach(100, 100, 0); }  // every 100 ms
  void sense_select_act(int) override { space_write("tick.count", ++ticks, 0, 1.0f); }

 private:
  int ticks = 0;  // used only on the agent's own thread
};

class Watcher : public kelvora::Agent {
  std::promise<void> seen_five;  // set once, on the agent's thread
  bool finished = false;

 public:
  explicit Watcher(std::string mask) : Agent(std::move(mask)) {}
  std::future<void> done = seen_five.get_future();

 protected:
  void init(std::string mask) override { trigger_attach(mask, TRIGGER_MATCHING); }
  void sense_select_act(int pid) override {
    kelvora::SpaceIterator<int> it;  // walks the blocks that woke this pid
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it) {
      std::cout << it->name << " = " << it->value << std::endl;
      if (it->value >= 5 && !finished) {
        finished = true;
        seen_five.set_value();
      }
    }
  }
};

int main() {
  kelvora::Started<Ticker> ticker("");
  kelvora::Started<Watcher> watcher("tick.*");
  watcher.done.wait();
  return 0;  // destroying the agents retires their threads
}

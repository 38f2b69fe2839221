// SPDX-License-Identifier: Apache-2.0
// Two small agents and the library's statistics, printed every second: a
// writer stores a count every 100 ms, a reader walks the blocks that woke it.
// With an argument N the program ends after N prints; without, it runs on.
#include <cstdlib>
#include <iostream>
#include <string>

#include "kelvora/kelvora.h"
#include "kelvora/stats.h"

class Counter : public kelvora::Agent {
 public:
  explicit Counter(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { timer_attach(100, 100, 0); }
  void sense_select_act(int) override { space_write("stats.count", ++count, 500, 1.0f); }

 private:
  int count = 0;  // used only on the agent's own thread
};

class Reader : public kelvora::Agent {
 public:
  explicit Reader(std::string mask) : Agent(std::move(mask)) {}

 protected:
  void init(std::string mask) override { trigger_attach(mask, TRIGGER_MATCHING); }
  void sense_select_act(int pid) override {
    kelvora::SpaceIterator<int> it;
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it)
      last = it->value;
  }

 private:
  int last = 0;
};

int main(int argc, char** argv) {
  const int prints = argc > 1 ? std::atoi(argv[1]) : -1;
  kelvora::Started<Counter> counter("");
  kelvora::Started<Reader> reader("stats.*");
  for (int i = 0; prints < 0 || i < prints; ++i) {
    kelvora::delay(1000);
    std::cout << kelvora::stats() << std::endl;
  }
  counter.stop();
  reader.stop();
  std::cout << kelvora::to_json(kelvora::stats()) << std::endl;
  return 0;
}

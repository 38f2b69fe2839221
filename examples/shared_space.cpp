// SPDX-License-Identifier: Apache-2.0
// Two processes, one block: run `kelvora-shared reader` and then
// `kelvora-shared writer`, both with KELVORA_SPACE naming the same Redis
// server. The writer stores its count in `shared.count` every 200 ms, ten
// times; the reader, subscribed to `shared.*` in its own process, prints what
// it reads and ends once it has seen a count of 5 or more.
#include <future>
#include <iostream>
#include <string>

#include "kelvora/kelvora.h"

namespace {

class Writer : public kelvora::Agent {
  std::promise<void> wrote_ten;  // set once, on the agent's thread
  int count = 0;

 public:
  explicit Writer(std::string args) : Agent(std::move(args)) {}
  std::future<void> done = wrote_ten.get_future();

 protected:
  void init(std::string) override { timer_attach(200, 200, 0); }
  void sense_select_act(int) override {
    if (count == 10) return;
    space_write("shared.count", ++count, 0, 1.0f);
    std::cout << "writer: shared.count = " << count << std::endl;
    if (count == 10) wrote_ten.set_value();
  }
};

class Reader : public kelvora::Agent {
  std::promise<void> seen_five;  // set once, on the agent's thread
  bool finished = false;

 public:
  explicit Reader(std::string mask) : Agent(std::move(mask)) {}
  std::future<void> done = seen_five.get_future();

 protected:
  void init(std::string mask) override {
    trigger_attach(mask, TRIGGER_MATCHING);
    std::cout << "reader: subscribed to " << mask << std::endl;
  }
  void sense_select_act(int pid) override {
    kelvora::SpaceIterator<int> it;  // a snapshot of the blocks that woke this pid
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it) {
      std::cout << "reader: " << it->name << " = " << it->value << std::endl;
      if (it->value >= 5 && !finished) {
        finished = true;
        seen_five.set_value();
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc == 2 ? argv[1] : "";
  if (role == "writer") {
    kelvora::Started<Writer> writer("");
    writer.done.wait();
  } else if (role == "reader") {
    kelvora::Started<Reader> reader("shared.*");
    reader.done.wait();
  } else {
    std::cerr << "usage: KELVORA_SPACE=redis+unix:///PATH kelvora-shared reader|writer\n";
    return 2;
  }
  return 0;
}

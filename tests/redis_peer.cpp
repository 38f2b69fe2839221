// SPDX-License-Identifier: Apache-2.0
// Another process on the same shared space, driven by the Redis tests one
// command per line on standard input; it answers on standard output:
//   attach MASK TYPE         -> "attached PID"
//   write NAME INT VALIDITY PRIORITY -> "written" or "error MESSAGE"
//   counts                   -> "counts PID=N ..." (every proxy's wake-ups)
//   quit                     -> exits
// and, for every wake-up of one of its proxies, "wake PID NAME=VALUE ..."
// with the sorted contents of the proxy's matching set (int blocks).
// Every wake-up is recorded as it is triggered (the proxies' monitor hands
// them to a queue instead of its one slot), so none is lost while the peer
// is busy walking a matching set.
// Usage: redis_peer URL
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/kelvora.h"
#include "thread/monitor_core.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::cout << line << std::endl;
}

// Every trigger of a proxy bound to the monitor, counted and queued.
class Recorder final : public kelvora::internal::WakeSink {
 public:
  void deliver(uint32_t pid) override {
    std::lock_guard<std::mutex> lock(_lock);
    ++_counts[pid];
    _queue.push_back(pid);
    _ready.notify_one();
  }
  void add(uint32_t pid) {
    std::lock_guard<std::mutex> lock(_lock);
    _counts.emplace(pid, 0);
  }
  uint32_t next() {
    std::unique_lock<std::mutex> lock(_lock);
    _ready.wait(lock, [this] { return !_queue.empty(); });
    const uint32_t pid = _queue.front();
    _queue.pop_front();
    return pid;
  }
  std::string counts() {
    std::lock_guard<std::mutex> lock(_lock);
    std::string line = "counts";
    for (const auto& c : _counts)
      line += " " + std::to_string(c.first) + "=" + std::to_string(c.second);
    return line;
  }

 private:
  std::mutex _lock;
  std::condition_variable _ready;
  std::map<uint32_t, unsigned long> _counts;
  std::deque<uint32_t> _queue;
};

void report_wakes(Recorder* recorder) {
  for (;;) {
    const int pid = static_cast<int>(recorder->next());
    std::vector<std::string> entries;
    try {
      kelvora::SpaceIterator<int> it;
      kelvora::Space* space = kelvora::Space::getSpace();
      for (it = space->read_begin(pid); it != space->read_end(pid); ++it)
        entries.push_back(it->name + "=" + std::to_string(it->value));
    } catch (const std::exception& e) {
      entries.push_back(std::string("error:") + e.what());
    }
    std::sort(entries.begin(), entries.end());
    std::string line = "wake " + std::to_string(pid);
    for (const std::string& e : entries)
      line += " " + e;
    say(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: redis_peer URL\n";
    return 2;
  }
  kelvora::Space::configure(argv[1]);
  kelvora::Space* space = kelvora::Space::getSpace();
  auto* monitor = new kelvora::Monitor();  // bound to the proxies for good
  auto recorder = std::make_shared<Recorder>();
  kelvora::internal::MonitorAccess::core(*monitor).redirect(recorder, nullptr);
  std::thread(report_wakes, recorder.get()).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    try {
      if (command == "attach") {
        std::string mask;
        int type = 0;
        in >> mask >> type;
        auto* proxy = new kelvora::Proxy(*monitor);
        recorder->add(proxy->pid());
        space->trigger_attach(mask, proxy, type);
        say("attached " + std::to_string(proxy->pid()));
      } else if (command == "counts") {
        say(recorder->counts());
      } else if (command == "write") {
        std::string name;
        int value = 0, validity = 0;
        float priority = 0;
        in >> name >> value >> validity >> priority;
        space->write(name, value, validity, priority);
        say("written");
      } else if (command == "quit") {
        break;
      }
    } catch (const std::exception& e) {
      say(std::string("error ") + e.what());
    }
  }
  std::cout.flush();
  std::_Exit(0);  // the space's threads never end; nothing is left to flush
}

// SPDX-License-Identifier: Apache-2.0
// Another process on the same shared space, driven by the Redis tests one
// command per line on standard input; it answers on standard output:
//   attach MASK TYPE         -> "attached PID"
//   write NAME INT VALIDITY PRIORITY -> "written" or "error MESSAGE"
//   quit                     -> exits
// and, for every wake-up of one of its proxies, "wake PID NAME=VALUE ..."
// with the sorted contents of the proxy's matching set (int blocks).
// Usage: redis_peer URL
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/kelvora.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::cout << line << std::endl;
}

void report_wakes(kelvora::Monitor* monitor) {
  for (;;) {
    kelvora::Proxy* proxy = kelvora::Proxy::receive(*monitor);
    const int pid = static_cast<int>(proxy->pid());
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
  auto* monitor = new kelvora::Monitor();  // shared with the reporting thread for good
  std::thread(report_wakes, monitor).detach();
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
        space->trigger_attach(mask, proxy, type);
        say("attached " + std::to_string(proxy->pid()));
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

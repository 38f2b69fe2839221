// SPDX-License-Identifier: Apache-2.0
// One side of a side-by-side figure: space writes to a block set that another
// process is subscribed to, beside plain SETs on the same connection kind,
// over a private redis-server on a Unix socket. It uses only the public API,
// so the same source builds against this tree or against an older build of
// the library (bench/redis_write_ab builds and alternates both).
//
// The server, this process and the subscribing process can each be pinned to
// a core, so that a run does not drift between busy and idle cores. The
// writes are timed in chunks that alternate with chunks of SETs, and the
// figure is the ratio of the two rates; alternation makes slow drift in the
// machine's load hit both alike. It also counts, from the server's own
// statistics, the requests this process's writes sent (FCALLs) and the
// commands the server ran for them, per write, and the CPU time each of the
// three processes spent on the writes (the client's share is the library's
// own cost, the server's share that of the server-side functions).
//
// Prints one line "result space_wps=.. set_wps=.. ratio=.. fcalls_per_write=..
// commands_per_write=.. client_us=.. server_us=.. subscriber_us=.." after the human-readable table.
// No target of its own: bench/redis_write_ab compares two builds and judges.
#include <hiredis/hiredis.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"
#include "redis_fixture.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora_bench::mono_ns;
using kelvora_test::Child;
using kelvora_test::RawClient;
using kelvora_test::RedisServer;

constexpr int kBlocks = 100;  // names written round-robin

// Pins every thread of `pid` (0: this process) to `core`; -1 leaves it.
void pin(pid_t pid, int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  const pid_t whole = pid == 0 ? getpid() : pid;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(whole) + "/task", ignored))
    sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
}

// The subscribing process: attaches to every written block and takes its
// wake-ups until its input closes.
int subscriber_main(const std::string& url) {
  Space::configure(url);
  Space* space = Space::getSpace();
  Monitor monitor;
  Proxy counted(monitor);
  space->trigger_attach("tp.*", &counted, TRIGGER_NORMAL);
  std::thread taker([&] {
    for (;;)
      Proxy::receive(monitor);
  });
  taker.detach();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

// Calls per command from INFO commandstats, INFO itself left out.
std::map<std::string, long long> command_calls(RawClient& raw) {
  std::map<std::string, long long> calls;
  auto reply = raw.call({"INFO", "commandstats"});
  std::istringstream in(std::string(reply->str, reply->len));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    const size_t at = line.find("calls=");
    if (line.compare(0, 8, "cmdstat_") != 0 || colon == std::string::npos || at == line.npos)
      continue;
    const std::string name = line.substr(8, colon - 8);
    if (name != "info") calls[name] = std::atoll(line.c_str() + at + 6);
  }
  return calls;
}

// CPU time in nanoseconds of every thread of `pid` (0: this process).
int64_t cpu_ns(pid_t pid) {
  const pid_t whole = pid == 0 ? getpid() : pid;
  int64_t sum = 0;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(whole) + "/task", ignored)) {
    std::ifstream in(task.path() / "schedstat");
    long long on_cpu = 0;
    if (in >> on_cpu) sum += on_cpu;
  }
  return sum;
}

void add_delta(std::map<std::string, long long>* total,
               const std::map<std::string, long long>& before,
               const std::map<std::string, long long>& after) {
  for (const auto& c : after) {
    const auto b = before.find(c.first);
    (*total)[c.first] += c.second - (b == before.end() ? 0 : b->second);
  }
}

int run(int writes, int chunks, int server_core, int client_core, int subscriber_core) {
  RedisServer server;
  pin(server.pid(), server_core);
  pin(0, client_core);
  Space::configure(server.url());
  Space* space = Space::getSpace();
  RawClient raw(server.socket());
  Child subscriber({"/proc/self/exe", "--subscriber", server.url()});
  if (subscriber.read_line() != "ready") {
    std::fprintf(stderr, "the subscribing process did not start\n");
    return 1;
  }
  pin(subscriber.pid(), subscriber_core);

  const int per_chunk = writes / chunks;
  for (int i = 0; i < per_chunk; ++i) {  // warm-up: blocks created, caches hot
    space->write("tp." + std::to_string(i % kBlocks), i, 0, 1.0f);
    raw.call({"SET", "plain.tp." + std::to_string(i % kBlocks), std::to_string(i)});
  }
  int64_t space_ns = 0, set_ns = 0;
  int64_t cpu[3] = {0, 0, 0};  // this process, the server, the subscriber
  const pid_t pids[3] = {0, server.pid(), subscriber.pid()};
  std::map<std::string, long long> during;
  for (int c = 0; c < chunks; ++c) {
    const auto before = command_calls(raw);
    int64_t cpu_before[3];
    for (int p = 0; p < 3; ++p)
      cpu_before[p] = cpu_ns(pids[p]);
    int64_t start = mono_ns();
    for (int i = 0; i < per_chunk; ++i)
      space->write("tp." + std::to_string(i % kBlocks), i, 0, 1.0f);
    space_ns += mono_ns() - start;
    for (int p = 0; p < 3; ++p)
      cpu[p] += cpu_ns(pids[p]) - cpu_before[p];
    add_delta(&during, before, command_calls(raw));
    start = mono_ns();
    for (int i = 0; i < per_chunk; ++i)
      raw.call({"SET", "plain.tp." + std::to_string(i % kBlocks), std::to_string(i)});
    set_ns += mono_ns() - start;
  }
  const double total = static_cast<double>(per_chunk) * chunks;
  const double space_wps = total / (static_cast<double>(space_ns) / 1e9);
  const double set_wps = total / (static_cast<double>(set_ns) / 1e9);
  long long commands = 0;
  for (const auto& c : during)
    commands += c.second;
  const double fcalls = static_cast<double>(during["fcall"]) / total;

  std::printf("writes per second, one at a time, another process subscribed (%.0f each)\n", total);
  std::printf("%-34s %10.0f\n", "space write", space_wps);
  std::printf("%-34s %10.0f\n", "SET", set_wps);
  std::printf("%-34s %10.3f\n", "ratio", space_wps / set_wps);
  std::printf("CPU per space write, microseconds: client %.2f, server %.2f, subscriber %.2f\n",
              static_cast<double>(cpu[0]) / total / 1e3, static_cast<double>(cpu[1]) / total / 1e3,
              static_cast<double>(cpu[2]) / total / 1e3);
  std::printf("server commands per space write (sweeps and heartbeats included):\n");
  for (const auto& c : during)
    if (c.second > 0)
      std::printf("  %-20s %8.3f\n", c.first.c_str(), static_cast<double>(c.second) / total);
  std::printf(
      "result space_wps=%.0f set_wps=%.0f ratio=%.4f fcalls_per_write=%.3f "
      "commands_per_write=%.3f client_us=%.3f server_us=%.3f subscriber_us=%.3f\n",
      space_wps, set_wps, space_wps / set_wps, fcalls, static_cast<double>(commands) / total,
      static_cast<double>(cpu[0]) / total / 1e3, static_cast<double>(cpu[1]) / total / 1e3,
      static_cast<double>(cpu[2]) / total / 1e3);
  std::fflush(stdout);
  // The backend reports the server's going away, which is no news here.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--subscriber") return subscriber_main(argv[2]);
  kelvora_bench::Args args(
      argc, argv,
      "Space writes to blocks another process is subscribed to, beside plain SETs, on a\n"
      "private redis-server; prints the rates, their ratio and the server commands per\n"
      "write. One side of bench/redis_write_ab, which judges old against new. About 5 s.",
      {{"--writes", "N", "space writes and SETs each (default 40000)"},
       {"--chunks", "N", "alternating timed chunks (default 20)"},
       {"--server-core", "CPU", "pin the redis-server to CPU"},
       {"--client-core", "CPU", "pin this process to CPU"},
       {"--subscriber-core", "CPU", "pin the subscribing process to CPU"}},
      false);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const int chunks = std::max(1, args.number("--chunks", 20));
  const int writes = std::max(chunks, args.number("--writes", 40000));
  try {
    return run(writes, chunks, args.number("--server-core", -1), args.number("--client-core", -1),
               args.number("--subscriber-core", -1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "redis_write_pair: %s\n", e.what());
    return 1;
  }
}

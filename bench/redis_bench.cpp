// SPDX-License-Identifier: Apache-2.0
// The space shared through Redis, each figure beside the plain Redis way of
// doing the same work, in the same run, on the same private server (a Unix
// socket in a temporary directory):
// - write->wake latency from this process to another one: a space write
//   until the other process's proxy wakes, beside a PUBLISH until the other
//   process's SUBSCRIBE connection receives it;
// - write throughput while another process is subscribed, beside plain SETs
//   (both one request at a time over one connection);
// - expiry lag (deadline to wake-up) with 10^3, 10^5 and 10^6 blocks in the
//   space, beside Redis's own `expired` keyspace events with as many volatile
//   keys (in another database of the same server).
// - another client's PING round trip while this process walks a matching set
//   of 10^5 blocks and while it attaches a subscription over 10^6 blocks,
//   beside PINGs to the idle server (target: p99 <= 20 ms).
// Prints "met" or "missed" for each target and exits non-zero on a miss. The
// server is stopped and its directory removed however the run ends (a
// signal, a closed output, an exception).
// Run: build/default/bench/redis_bench   (a few minutes; needs redis-server)
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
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
using kelvora::SpaceIterator;
using kelvora_test::Child;
using kelvora_test::RawClient;
using kelvora_test::RedisServer;

constexpr int kLatencyRounds = 2000;
constexpr int kThroughputWrites = 20000;
constexpr int kProbes = 50;
constexpr int kProbeValidityMs = 300;
constexpr int kProbeSpacingMs = 7;     // spreads the deadlines over the 20 ms grid
constexpr int kBaselineCapMs = 10000;  // how long Redis's own events are awaited

using kelvora_bench::mono_ns;

int64_t wall_ms() {
  return kelvora_test::now_ms();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::string stats(const std::vector<double>& v) {
  std::ostringstream out;
  out << percentile(v, 0.5) << " " << percentile(v, 0.99);
  return out.str();
}

// --- The other process ---

// Echoes pings: a space write of `lat.ping` (its value: the writer's
// CLOCK_MONOTONIC nanoseconds) is answered with a write of `lat.pong`; a
// PUBLISH on bench:ping with one on bench:pong. Records the one-way latency
// of each (the clock is the same across processes) and prints both sets of
// percentiles, in microseconds, when its input ends.
int echo_main(const std::string& url, const std::string& socket) {
  Space::configure(url);
  Space* space = Space::getSpace();
  Monitor monitor;
  Proxy ping(monitor);
  Proxy counted(monitor);
  space->trigger_attach("lat.ping", &ping, TRIGGER_MATCHING);
  space->trigger_attach("tp.*", &counted, TRIGGER_NORMAL);

  std::mutex lock;
  std::vector<double> ours, plain;
  std::atomic<bool> done{false};
  std::thread space_echo([&] {
    while (!done.load()) {
      Proxy* p = Proxy::receive(monitor);
      const int64_t woken = mono_ns();
      if (p != &ping) continue;
      SpaceIterator<int64_t> it;
      int64_t sent = 0;
      for (it = space->read_begin(static_cast<int>(ping.pid()));
           it != space->read_end(static_cast<int>(ping.pid())); ++it)
        sent = it->value;
      space->write("lat.pong", sent, 0, 1.0f);
      std::lock_guard<std::mutex> g(lock);
      ours.push_back(static_cast<double>(woken - sent) / 1000.0);
    }
  });
  std::thread plain_echo([&] {
    RawClient sub(socket), pub(socket);
    sub.call({"SUBSCRIBE", "bench:ping"});
    while (auto m = sub.next()) {
      const int64_t received = mono_ns();
      if (m->type != REDIS_REPLY_ARRAY || m->elements != 3) continue;
      const std::string payload(m->element[2]->str, m->element[2]->len);
      pub.call({"PUBLISH", "bench:pong", payload});
      std::lock_guard<std::mutex> g(lock);
      plain.push_back(static_cast<double>(received - std::stoll(payload)) / 1000.0);
    }
  });
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "report") continue;
    std::lock_guard<std::mutex> g(lock);
    std::cout << "ours " << stats(ours) << " " << ours.size() << std::endl;
    std::cout << "plain " << stats(plain) << " " << plain.size() << std::endl;
  }
  std::_Exit(0);
}

// --- Write -> wake latency ---

void latency(Child& echo, RawClient& raw, const std::string& socket) {
  Space* space = Space::getSpace();
  Monitor monitor;
  Proxy pong(monitor);
  space->trigger_attach("lat.pong", &pong, TRIGGER_NORMAL);
  for (int i = 0; i < kLatencyRounds; ++i) {
    for (;;) {
      space->write("lat.ping", static_cast<int64_t>(mono_ns()), 0, 1.0f);
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      kelvora::Timer::inc_time(&deadline, 200);
      if (monitor.wait(&deadline) != nullptr) break;  // else the echo missed it: again
    }
  }
  RawClient sub(socket);
  sub.call({"SUBSCRIBE", "bench:pong"});
  for (int i = 0; i < kLatencyRounds; ++i) {
    raw.call({"PUBLISH", "bench:ping", std::to_string(mono_ns())});
    sub.next();
  }
  space->trigger_detach(&pong);
  echo.send("report");
  double o50 = 0, o99 = 0, p50 = 0, p99 = 0;
  size_t on = 0, pn = 0;
  std::sscanf(echo.read_line_starting("ours ").c_str(), "ours %lf %lf %zu", &o50, &o99, &on);
  std::sscanf(echo.read_line_starting("plain ").c_str(), "plain %lf %lf %zu", &p50, &p99, &pn);
  std::printf("\nwrite -> wake in another process (%zu and %zu samples), microseconds\n", on, pn);
  std::printf("%-34s %10s %10s\n", "", "p50", "p99");
  std::printf("%-34s %10.1f %10.1f\n", "space write -> proxy woken", o50, o99);
  std::printf("%-34s %10.1f %10.1f\n", "PUBLISH -> SUBSCRIBE received", p50, p99);
  std::printf("%-34s %10.2f %10.2f\n", "ratio", o50 / p50, o99 / p99);
}

// --- Throughput ---

void throughput(RawClient& raw) {
  Space* space = Space::getSpace();
  int64_t start = mono_ns();
  for (int i = 0; i < kThroughputWrites; ++i)
    space->write("tp." + std::to_string(i % 100), i, 0, 1.0f);
  const double ours = kThroughputWrites / (static_cast<double>(mono_ns() - start) / 1e9);
  start = mono_ns();
  for (int i = 0; i < kThroughputWrites; ++i)
    raw.call({"SET", "plain.tp." + std::to_string(i % 100), std::to_string(i)});
  const double plain = kThroughputWrites / (static_cast<double>(mono_ns() - start) / 1e9);
  std::printf("\nwrites per second, one at a time, another process subscribed to them\n");
  std::printf("%-34s %10.0f\n", "space write", ours);
  std::printf("%-34s %10.0f\n", "SET", plain);
  std::printf("%-34s %10.2f\n", "ratio", ours / plain);
}

// --- Expiry lag ---

// Pipelines `count` requests made by `make(i)` over `raw`.
template <class F>
void pipelined(redisContext* ctx, int from, int to, F make) {
  constexpr int kWindow = 1000;
  for (int base = from; base < to; base += kWindow) {
    const int end = std::min(to, base + kWindow);
    for (int i = base; i < end; ++i) {
      const std::vector<std::string> args = make(i);
      std::vector<const char*> argv;
      std::vector<size_t> lengths;
      for (const std::string& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
      }
      redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lengths.data());
    }
    for (int i = base; i < end; ++i) {
      void* reply = nullptr;
      if (redisGetReply(ctx, &reply) != REDIS_OK) throw std::runtime_error("pipeline");
      freeReplyObject(reply);
    }
  }
}

// Our lag: probes with a short validity among `blocks` long-lived blocks;
// a matching subscription's walks see each probe's deadline and mark.
std::vector<double> our_lags(int size) {
  Space* space = Space::getSpace();
  Monitor monitor;
  Proxy watcher(monitor);
  const std::string prefix = "probe." + std::to_string(size) + ".";
  space->trigger_attach(prefix + "*", &watcher, TRIGGER_MATCHING);
  std::mutex lock;
  std::map<std::string, double> lags;
  std::atomic<bool> stop{false};
  std::thread wait([&] {
    const int pid = static_cast<int>(watcher.pid());
    while (!stop.load()) {
      monitor.wait();
      const int64_t now = wall_ms();
      SpaceIterator<int> it;
      std::lock_guard<std::mutex> g(lock);
      for (it = space->read_begin(pid); it != space->read_end(pid); ++it) {
        if (!it->erased || lags.count(it->name) != 0) continue;
        lags[it->name] = static_cast<double>(now - kelvora_test::to_ms(it->validity));
      }
    }
  });
  for (int k = 0; k < kProbes; ++k) {
    space->write(prefix + std::to_string(k), k, kProbeValidityMs, 1.0f);
    kelvora::delay(kProbeSpacingMs);
  }
  const int64_t give_up = wall_ms() + kProbeValidityMs + 5000;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (lags.size() == kProbes || wall_ms() > give_up) break;
    }
    kelvora::delay(10);
  }
  space->trigger_detach(&watcher);
  stop.store(true);
  monitor.notify(&watcher);
  wait.join();
  std::vector<double> v;
  for (auto& l : lags)
    v.push_back(l.second);
  return v;
}

// Redis's own: probe keys with PX among `size` volatile keys, their
// `expired` events on a subscription. Missing events count as unseen.
std::vector<double> redis_lags(const std::string& socket, int size) {
  RawClient raw(socket);
  raw.call({"SELECT", "1"});
  RawClient sub(socket);
  sub.call({"SUBSCRIBE", "__keyevent@1__:expired"});
  std::mutex lock;
  std::map<std::string, int64_t> deadlines;
  std::vector<double> lags;
  std::thread listen([&] {
    while (auto m = sub.next()) {
      const int64_t now = wall_ms();
      if (m->type != REDIS_REPLY_ARRAY || m->elements != 3) continue;
      const std::string key(m->element[2]->str, m->element[2]->len);
      std::lock_guard<std::mutex> g(lock);
      auto d = deadlines.find(key);
      if (d != deadlines.end()) lags.push_back(static_cast<double>(now - d->second));
    }
  });
  const std::string prefix = "probe." + std::to_string(size) + ".";
  for (int k = 0; k < kProbes; ++k) {
    const std::string key = prefix + std::to_string(k);
    {
      std::lock_guard<std::mutex> g(lock);
      deadlines[key] = wall_ms() + kProbeValidityMs;
    }
    raw.call({"SET", key, "1", "PX", std::to_string(kProbeValidityMs)});
    kelvora::delay(kProbeSpacingMs);
  }
  const int64_t give_up = wall_ms() + kProbeValidityMs + kBaselineCapMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (lags.size() == kProbes || wall_ms() > give_up) break;
    }
    kelvora::delay(10);
  }
  sub.shut();
  listen.join();
  return lags;
}

std::string lag_text(const std::vector<double>& lags, double p) {
  char text[64];
  if (lags.size() * 1.0 / kProbes <= p) {
    std::snprintf(text, sizeof(text), "> %d", kBaselineCapMs);
    return text;
  }
  // Unseen probes are later than every seen one: rank among all probes.
  std::vector<double> sorted = lags;
  std::sort(sorted.begin(), sorted.end());
  std::snprintf(text, sizeof(text), "%.1f", sorted[static_cast<size_t>(p * kProbes)]);
  return text;
}

// The server's used_memory_human: our blocks and the plain volatile keys.
std::string server_memory(RawClient& raw) {
  auto info = raw.call({"INFO", "memory"});
  const std::string text(info->str, info->len);
  const std::string key = "used_memory_human:";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "?";
  return text.substr(at + key.size(), text.find('\r', at) - at - key.size());
}

bool g_missed = false;

void verdict(bool met) {
  std::printf("  %s\n", met ? "met" : "missed");
  g_missed = g_missed || !met;
}

void expiry(const std::string& socket) {
  RawClient raw(socket);
  raw.call({"CONFIG", "SET", "notify-keyspace-events", "Ex"});
  RawClient db1(socket);
  db1.call({"SELECT", "1"});
  std::printf(
      "\nexpiry lag, deadline -> subscriber woken, milliseconds (%d probes; target: ours p50 <= "
      "40)\n",
      kProbes);
  std::printf("%-10s %10s %10s %14s %14s %8s %12s\n", "blocks", "ours p50", "ours p99",
              "expired p50", "expired p99", "seen", "server mem");
  int filled = 0;
  for (int size : {1000, 100000, 1000000}) {
    // Long-lived blocks, and as many volatile keys for Redis's own expiry.
    pipelined(raw.context(), filled, size, [](int i) {
      return std::vector<std::string>{
          "FCALL", "kelvora_write",      "0",       "kelvora:", "fill." + std::to_string(i),
          "int32", std::string(4, '\0'), "3600000", "1"};
    });
    pipelined(db1.context(), filled, size, [](int i) {
      return std::vector<std::string>{"SET", "vol." + std::to_string(i), "1", "PX", "3600000"};
    });
    filled = size;
    const std::vector<double> ours = our_lags(size);
    const std::vector<double> theirs = redis_lags(socket, size);
    std::printf("%-10d %10s %10s %14s %14s %5zu/%d %12s", size, lag_text(ours, 0.5).c_str(),
                lag_text(ours, 0.99).c_str(), lag_text(theirs, 0.5).c_str(),
                lag_text(theirs, 0.99).c_str(), theirs.size(), kProbes, server_memory(raw).c_str());
    verdict(ours.size() > kProbes / 2 && percentile(ours, 0.5) <= 40);
    std::fflush(stdout);
  }
}

// --- Another client during long operations ---

// PINGs `socket` one at a time from its own connection until `stop`, each
// round trip in milliseconds.
class Pinger {
 public:
  explicit Pinger(const std::string& socket) : _client(socket) {
    _thread = std::thread([this] {
      while (!_stop.load()) {
        const int64_t start = mono_ns();
        _client.call({"PING"});
        _ms.push_back(static_cast<double>(mono_ns() - start) / 1e6);
      }
    });
  }
  std::vector<double> stop() {
    _stop.store(true);
    _thread.join();
    return _ms;
  }

 private:
  RawClient _client;
  std::atomic<bool> _stop{false};
  std::vector<double> _ms;  // the pinging thread's until stop() joins it
  std::thread _thread;
};

std::vector<double> idle_pings(const std::string& socket) {
  Pinger pinger(socket);
  kelvora::delay(500);
  return pinger.stop();
}

void print_pings(const char* what, const std::vector<double>& busy, const std::vector<double>& idle,
                 double took_ms) {
  std::printf("%-44s %10.2f %10.2f %10.2f %8zu %10.0f", what, percentile(busy, 0.5),
              percentile(busy, 0.99), percentile(idle, 0.99), busy.size(), took_ms);
  verdict(!busy.empty() && percentile(busy, 0.99) <= 20.0);
}

// After expiry(): the space holds 10^6 blocks fill.N. A subscription over
// all of them is attached, then 10^5 of them are written again so that its
// matching set holds them, and walked.
void other_client(const std::string& socket) {
  constexpr int kWalked = 100000;
  Space* space = Space::getSpace();
  RawClient raw(socket);
  std::printf(
      "\nanother client's PING while this process works, milliseconds (target: p99 <= 20)\n");
  std::printf("%-44s %10s %10s %10s %8s %10s\n", "", "p50", "p99", "idle p99", "pings", "took ms");
  Monitor monitor;
  Proxy all(monitor);
  const std::vector<double> idle = idle_pings(socket);
  int64_t start = mono_ns();
  Pinger during_attach(socket);
  space->trigger_attach("fill.*", &all, TRIGGER_MATCHING);
  const double attach_ms = static_cast<double>(mono_ns() - start) / 1e6;
  print_pings("attach over 10^6 blocks", during_attach.stop(), idle, attach_ms);
  pipelined(raw.context(), 0, kWalked, [](int i) {
    return std::vector<std::string>{
        "FCALL", "kelvora_write",      "0",       "kelvora:", "fill." + std::to_string(i),
        "int32", std::string(4, '\0'), "3600000", "1"};
  });
  start = mono_ns();
  Pinger during_walk(socket);
  size_t walked = 0;
  SpaceIterator<int> it;
  const int pid = static_cast<int>(all.pid());
  for (it = space->read_begin(pid); it != space->read_end(pid); ++it)
    ++walked;
  const double walk_ms = static_cast<double>(mono_ns() - start) / 1e6;
  char label[64];
  std::snprintf(label, sizeof(label), "walk of %zu blocks", walked);
  print_pings(label, during_walk.stop(), idle, walk_ms);
  space->trigger_detach(&all);
}

// --- Ending cleanly ---

// Set once the server runs: what a signal handler needs to stop it and
// remove its directory (async-signal-safe calls only).
volatile pid_t g_server_pid = -1;
char g_socket_path[512];
char g_dir_path[512];

extern "C" void on_fatal_signal(int sig) {
  if (g_server_pid > 0) kill(g_server_pid, SIGKILL);
  if (g_socket_path[0] != '\0') unlink(g_socket_path);
  if (g_dir_path[0] != '\0') rmdir(g_dir_path);
  _exit(128 + sig);
}

void stop_server_on_signals(const RedisServer& server) {
  std::snprintf(g_socket_path, sizeof(g_socket_path), "%s", server.socket().c_str());
  std::snprintf(g_dir_path, sizeof(g_dir_path), "%s", server.dir().c_str());
  g_server_pid = server.pid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

int run() {
  RedisServer server;
  stop_server_on_signals(server);
  Space::configure(server.url());
  Space::getSpace();
  RawClient raw(server.socket());
  Child echo({"/proc/self/exe", "--echo", server.url(), server.socket()});
  if (echo.read_line() != "ready") {
    std::fprintf(stderr, "the echo process did not start\n");
    return 1;
  }
  latency(echo, raw, server.socket());
  throughput(raw);
  expiry(server.socket());
  other_client(server.socket());
  // The backend reports the server's going away, which is no news here.
  std::fflush(stdout);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  return g_missed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--echo") return echo_main(argv[2], argv[3]);
  if (argc != 1) {
    std::printf(
        "usage: redis_bench\n"
        "Starts a private redis-server (a Unix socket in a temporary directory) and measures the\n"
        "shared space beside plain Redis: write->wake latency, write throughput, expiry lag at\n"
        "10^3..10^6 blocks, and another client's PING during a walk of 10^5 blocks and an attach\n"
        "over 10^6. Prints met/missed per target; exits 1 on a miss.\n");
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "redis_bench: %s\n", e.what());
    return 1;
  }
}

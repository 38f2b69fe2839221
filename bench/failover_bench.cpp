// SPDX-License-Identifier: Apache-2.0
// A failover of the shared space's server beside a raw client in the same
// run: a primary, two replicas and three sentinels on loopback
// (down-after-milliseconds 1000, see tests/redis_fixture.h); the primary is
// SIGKILLed while
// - a space writer (this process, wait=1&wait_ms=200) writes f.count = 1, 2,
//   ... one at a time, and a subscriber process (`--subscriber`) walks f.*
//   at every wake-up;
// - a raw client (hiredis, its own thread) does INCR + WAIT 1 200, finding
//   the master through the sentinels (checked with ROLE) after each failure.
// Figures, with targets:
// - writes unavailable (last success before the kill to first after it):
//   ours <= raw + 1000 ms;
// - acknowledged writes lost (ours with wait=1, and the raw client's): 0;
// - the subscriber's first sight of a value written on the new master, after
//   the election (the sentinels name the new master): <= 2000 ms.
// Run: build/default/bench/failover_bench [--rounds N]   (about 15 s a round)
#include <hiredis/hiredis.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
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
using kelvora_test::SentinelGroup;

int64_t mono_ms() {
  return kelvora_bench::mono_ns() / 1000000;
}

// Prints "seen VALUE MONO_MS" for every new value of f.count it walks.
int subscriber_main(const std::string& url) {
  Space::configure(url);
  Space* space = Space::getSpace();
  Monitor monitor;
  Proxy proxy(monitor);
  space->trigger_attach("f.*", &proxy, TRIGGER_MATCHING);
  std::printf("ready\n");
  std::fflush(stdout);
  int last = -1;
  for (;;) {
    Proxy::receive(monitor);
    try {
      SpaceIterator<int> it;
      const int pid = static_cast<int>(proxy.pid());
      for (it = space->read_begin(pid); it != space->read_end(pid); ++it) {
        if (it->value != last) {
          last = it->value;
          std::printf("seen %d %lld\n", last, static_cast<long long>(mono_ms()));
          std::fflush(stdout);
        }
      }
    } catch (const std::exception&) {
      // an outage: the next wake-up comes once it is over
    }
  }
}

// INCR + WAIT 1 200 in a loop, following the master through the sentinels.
class RawWriter {
 public:
  explicit RawWriter(SentinelGroup& group) : _group(group) {
    _thread = std::thread([this] { run(); });
  }
  ~RawWriter() { stop(); }
  void stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
  }
  std::vector<int64_t> successes() {
    std::lock_guard<std::mutex> g(_lock);
    return _ok;
  }
  long long acknowledged() const { return _acked.load(); }

 private:
  void run() {
    redisContext* c = nullptr;
    while (!_stop.load()) {
      if (c == nullptr) c = connect();
      if (c == nullptr) {
        kelvora::delay(20);
        continue;
      }
      auto* incr = static_cast<redisReply*>(redisCommand(c, "INCR raw.counter"));
      auto* wait =
          incr == nullptr ? nullptr : static_cast<redisReply*>(redisCommand(c, "WAIT 1 200"));
      const bool ok = incr != nullptr && incr->type == REDIS_REPLY_INTEGER && wait != nullptr &&
                      wait->type == REDIS_REPLY_INTEGER && wait->integer >= 1;
      if (ok) {
        _acked.store(incr->integer);
        std::lock_guard<std::mutex> g(_lock);
        _ok.push_back(mono_ms());
      }
      if (incr != nullptr) freeReplyObject(incr);
      if (wait != nullptr) freeReplyObject(wait);
      if (!ok) {
        redisFree(c);
        c = nullptr;
        kelvora::delay(20);
      }
    }
    if (c != nullptr) redisFree(c);
  }

  redisContext* connect() {
    int port = -1;
    try {
      port = _group.master_port();
    } catch (const std::exception&) {
      return nullptr;
    }
    timeval timeout{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (c == nullptr || c->err != 0) {
      if (c != nullptr) redisFree(c);
      return nullptr;
    }
    redisSetTimeout(c, timeout);
    auto* role = static_cast<redisReply*>(redisCommand(c, "ROLE"));
    const bool master = role != nullptr && role->type == REDIS_REPLY_ARRAY && role->elements > 0 &&
                        std::strcmp(role->element[0]->str, "master") == 0;
    if (role != nullptr) freeReplyObject(role);
    if (!master) {
      redisFree(c);
      return nullptr;
    }
    return c;
  }

  SentinelGroup& _group;
  std::atomic<bool> _stop{false};
  std::mutex _lock;
  std::vector<int64_t> _ok;
  std::atomic<long long> _acked{0};
  std::thread _thread;
};

// The longest gap between successes that spans `at`.
int64_t gap_across(const std::vector<int64_t>& ok, int64_t at) {
  int64_t before = -1, after = -1;
  for (int64_t t : ok) {
    if (t <= at) before = t;
    if (t > at && after < 0) after = t;
  }
  return before < 0 || after < 0 ? -1 : after - before;
}

struct Round {
  int64_t ours_gap = -1, raw_gap = -1, seen_after_election = -1;
  long long ours_lost = -1, raw_lost = -1;
};

Round one_round(const char* self) {
  Round r;
  SentinelGroup group;
  static bool configured = false;
  if (configured) throw std::runtime_error("one space per process");
  configured = true;
  Space::configure(group.url("?wait=1&wait_ms=200"));
  Space* space = Space::getSpace();
  Child subscriber({self, "--subscriber", group.url()});
  if (subscriber.read_line() != "ready") throw std::runtime_error("the subscriber did not start");
  RawWriter raw(group);
  // The subscriber's lines are read as they come: a full pipe would stop it
  // (and a wake-up that reaches it meanwhile is lost).
  std::mutex seen_lock;
  std::vector<int64_t> seen_at;  // when it printed each line
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      const std::string line =
          subscriber.read_line_starting("seen ", std::chrono::milliseconds(100));
      long long v = 0, at = 0;
      if (line.empty() || std::sscanf(line.c_str(), "seen %lld %lld", &v, &at) != 2) continue;
      std::lock_guard<std::mutex> lock(seen_lock);
      seen_at.push_back(at);
    }
  });

  std::vector<int64_t> ours_ok;
  int acknowledged = 0;
  int value = 0;
  const int old_master = group.master_port();
  int64_t killed = 0, elected = 0;
  const int64_t start = mono_ms();
  while (mono_ms() - start < 9000) {
    const int64_t now = mono_ms();
    if (killed == 0 && now - start > 2000) {
      group.kill_server(0);
      killed = mono_ms();
    }
    if (killed != 0 && elected == 0 && group.master_port() != old_master) elected = mono_ms();
    try {
      space->write("f.count", ++value, 0, 1.0f);
      acknowledged = value;
      ours_ok.push_back(mono_ms());
    } catch (const std::exception&) {
      kelvora::delay(20);
    }
  }
  raw.stop();
  r.ours_gap = gap_across(ours_ok, killed);
  r.raw_gap = gap_across(raw.successes(), killed);
  // The first value the subscriber saw that was written after the election.
  for (const int64_t deadline = mono_ms() + 3000;
       r.seen_after_election < 0 && elected != 0 && mono_ms() < deadline;) {
    {
      std::lock_guard<std::mutex> lock(seen_lock);
      for (int64_t at : seen_at) {
        if (at > elected) {
          r.seen_after_election = at - elected;
          break;
        }
      }
    }
    if (r.seen_after_election < 0) kelvora::delay(50);
  }
  reading.store(false);
  reader.join();
  // What the new master holds, beside what was acknowledged.
  redisContext* c = redisConnect("127.0.0.1", group.master_port());
  if (c != nullptr && c->err == 0) {
    auto* ours = static_cast<redisReply*>(redisCommand(c, "HGET kelvora:b:f.count value"));
    if (ours != nullptr && ours->type == REDIS_REPLY_STRING && ours->len == 4) {
      int32_t stored = 0;
      std::memcpy(&stored, ours->str, 4);
      r.ours_lost = stored >= acknowledged ? 0 : acknowledged - stored;
    }
    if (ours != nullptr) freeReplyObject(ours);
    auto* theirs = static_cast<redisReply*>(redisCommand(c, "GET raw.counter"));
    if (theirs != nullptr && theirs->type == REDIS_REPLY_STRING) {
      const long long stored = std::atoll(theirs->str);
      r.raw_lost = stored >= raw.acknowledged() ? 0 : raw.acknowledged() - stored;
    }
    if (theirs != nullptr) freeReplyObject(theirs);
  }
  if (c != nullptr) redisFree(c);
  return r;
}

void verdict(bool met, bool* missed) {
  std::printf("  %s\n", met ? "met" : "missed");
  *missed = *missed || !met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--subscriber") return subscriber_main(argv[2]);
  if (argc != 1) {
    std::printf(
        "usage: failover_bench\n"
        "Starts a primary, two replicas and three sentinels on loopback, kills the primary under\n"
        "a space writer (wait=1) and subscriber and beside a raw INCR+WAIT client, and prints\n"
        "how long writes were unavailable, acknowledged writes lost and how soon the subscriber\n"
        "saw a new value after the election. Prints met/missed per target; exits 1 on a miss.\n");
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  try {
    const Round r = one_round("/proc/self/exe");
    bool missed = false;
    std::printf("failover (3 sentinels, down-after 1000 ms, SIGKILL of the primary)\n");
    std::printf("%-52s %8lld ms\n", "raw INCR+WAIT: writes unavailable",
                static_cast<long long>(r.raw_gap));
    std::printf("%-52s %8lld ms", "space write (wait=1): writes unavailable",
                static_cast<long long>(r.ours_gap));
    verdict(r.ours_gap >= 0 && r.raw_gap >= 0 && r.ours_gap <= r.raw_gap + 1000, &missed);
    std::printf("%-52s %8lld ms\n", "  difference", static_cast<long long>(r.ours_gap - r.raw_gap));
    std::printf("%-52s %8lld", "raw: acknowledged writes lost", r.raw_lost);
    verdict(r.raw_lost == 0, &missed);
    std::printf("%-52s %8lld", "space: acknowledged writes lost", r.ours_lost);
    verdict(r.ours_lost == 0, &missed);
    std::printf("%-52s %8lld ms", "subscriber: new value seen after the election",
                static_cast<long long>(r.seen_after_election));
    verdict(r.seen_after_election >= 0 && r.seen_after_election <= 2000, &missed);
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);  // the outage's own lines are no news
    std::_Exit(missed ? 1 : 0);                      // the space's threads never end
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failover_bench: %s\n", e.what());
    return 1;
  }
}

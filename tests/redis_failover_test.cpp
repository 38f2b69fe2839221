// SPDX-License-Identifier: Apache-2.0
// The shared space through a failover: a primary, two replicas and three
// sentinels on loopback (redis_fixture.h); the primary is killed, or
// stopped, under a writer (this process) and subscribers (`redis_peer`s).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"
#include "redis_fixture.h"
#include "support.h"

namespace {

using kelvora::Space;
using kelvora::SpaceUnavailable;
using kelvora_test::kPatience;
using kelvora_test::now_ms;
using kelvora_test::Peer;
using kelvora_test::SentinelGroup;
using std::chrono::milliseconds;

// The value of `f.count` in a wake line of the peer, or -1.
long count_in(const std::string& line) {
  const size_t at = line.find("f.count=");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 8);
}

TEST(RedisFailover, WritersAndSubscribersFollowTheNewMaster) {
  SentinelGroup group;
  Space::configure(group.url("?wait=1&wait_ms=500"));
  Space* space = Space::getSpace();
  Peer peer(group.url());
  peer.attach("f.*", TRIGGER_MATCHING);
  // Writes until the subscriber has seen one (a wake-up that reaches a busy
  // thread is lost).
  long acknowledged = 0;
  bool heard = false;
  for (long v = 1; v <= 50 && !heard; ++v) {
    space->write("f.count", static_cast<int>(v), 0, 1.0f);
    acknowledged = v;
    heard = !peer.read_line_starting("wake", milliseconds(300)).empty();
  }
  ASSERT_TRUE(heard);

  const int old_master = group.port(0);
  group.kill_server(0);
  const int64_t killed = now_ms();
  // Writes fail (SpaceUnavailable) until a replica is promoted; each one
  // that returns was acknowledged by a replica.
  long v = acknowledged;
  int64_t back = 0;
  while (now_ms() - killed < 30000) {
    try {
      space->write("f.count", static_cast<int>(++v), 0, 1.0f);
      acknowledged = v;
      if (back == 0) back = now_ms();
      if (now_ms() - back > 500) break;
    } catch (const SpaceUnavailable&) {
      kelvora::delay(20);
    }
  }
  ASSERT_NE(back, 0) << "no write succeeded within 30 s of the kill";
  EXPECT_NE(group.master_port(), old_master);
  std::fprintf(stderr, "writes were unavailable for %lld ms after the kill\n",
               static_cast<long long>(back - killed));
  // The subscriber follows without restarting and sees new values (a wake-up
  // that reaches it while it is busy is lost, so the write repeats).
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    space->write("f.count", static_cast<int>(++v), 0, 1.0f);
    acknowledged = v;
    for (std::string line = peer.read_line_starting("wake", milliseconds(300));
         !line.empty() && !seen; line = peer.read_line_starting("wake", milliseconds(300)))
      seen = count_in(line) == acknowledged;
  }
  EXPECT_TRUE(seen) << "the subscriber never saw " << acknowledged;
  redisContext* c = redisConnect("127.0.0.1", group.master_port());
  ASSERT_TRUE(c != nullptr && c->err == 0);
  auto* r = static_cast<redisReply*>(redisCommand(c, "HGET kelvora:b:f.count value"));
  ASSERT_TRUE(r != nullptr && r->type == REDIS_REPLY_STRING && r->len == 4);
  int32_t stored = 0;
  std::memcpy(&stored, r->str, 4);
  EXPECT_EQ(stored, acknowledged);
  freeReplyObject(r);
  redisFree(c);
}

// The wake-ups each proxy of `peer` recorded, by pid.
std::map<uint32_t, long> counts_of(Peer& peer) {
  peer.send("counts");
  const std::string line = peer.read_line_starting("counts");
  std::map<uint32_t, long> counts;
  std::istringstream in(line.substr(std::min(line.size(), size_t{6})));
  for (std::string item; in >> item;) {
    const size_t eq = item.find('=');
    counts[static_cast<uint32_t>(std::stoul(item.substr(0, eq)))] = std::stol(item.substr(eq + 1));
  }
  return counts;
}

// Writes f.count until one write succeeds (each failing write throws
// SpaceUnavailable); the number written, or 0 if none succeeded within
// `patience`.
long write_until_back(Space* space, long* v, std::chrono::milliseconds patience) {
  const int64_t give_up = now_ms() + patience.count();
  while (now_ms() < give_up) {
    try {
      space->write("f.count", static_cast<int>(++*v), 0, 1.0f);
      return *v;
    } catch (const SpaceUnavailable&) {
      kelvora::delay(20);
    }
  }
  return 0;
}

// Each expiry wakes each subscriber exactly once across a SIGKILL of the
// primary: blocks written before the kill expire before, during and after
// the failover, while this process goes on writing. Each subscriber has an
// subscription per block (woken by its write and its expiry; "x.07*", since
// an exact one would leave the other subscriber's pending) and one to a
// block nobody writes, which counts the wake-ups that every subscription gets
// when its process recovers: a block's wake-ups less those are two.
TEST(RedisFailover, EachExpiryWakesEachSubscriberOnceAcrossAKill) {
  SentinelGroup group;
  Space::configure(group.url("?wait=1&wait_ms=500"));
  Space* space = Space::getSpace();
  constexpr int kBlocks = 24;
  const auto block = [](int i) { return std::string(i < 10 ? "x.0" : "x.") + std::to_string(i); };
  struct Subscriber {
    std::unique_ptr<Peer> peer;
    std::vector<uint32_t> block_pid;
    uint32_t idle_pid = 0;
    uint32_t fence_pid = 0;
  };
  std::vector<Subscriber> subscribers(2);
  for (Subscriber& s : subscribers) {
    s.peer = std::make_unique<Peer>(group.url());
    s.peer->attach("f.*", TRIGGER_MATCHING);  // kept busy by the writes
    for (int i = 0; i < kBlocks; ++i)
      s.block_pid.push_back(s.peer->attach(block(i) + "*", TRIGGER_NORMAL));
    s.idle_pid = s.peer->attach("x.idle*", TRIGGER_NORMAL);
    s.fence_pid = s.peer->attach("x.fence*", TRIGGER_NORMAL);
  }
  // Deadlines 0.3 s to 6.1 s after the writes: the promotion comes about
  // 2.3 s after the kill.
  for (int i = 0; i < kBlocks; ++i)
    space->write(block(i), i, 300 + 250 * i, 1.0f);
  const int64_t last_deadline = now_ms() + 300 + 250 * (kBlocks - 1);
  // Every write's wake-up arrived before the kill.
  for (Subscriber& s : subscribers) {
    bool all = false;
    for (const int64_t give_up = now_ms() + kPatience.count(); !all && now_ms() < give_up;) {
      const auto counts = counts_of(*s.peer);
      all = std::all_of(s.block_pid.begin(), s.block_pid.end(),
                        [&](uint32_t pid) { return counts.at(pid) >= 1; });
    }
    ASSERT_TRUE(all) << "a write's wake-up did not arrive";
  }
  group.kill_server(0);
  long v = 0;
  ASSERT_NE(write_until_back(space, &v, milliseconds(30000)), 0) << "no write after the kill";
  while (now_ms() < last_deadline + 500) {
    try {
      space->write("f.count", static_cast<int>(++v), 0, 1.0f);
    } catch (const SpaceUnavailable&) {
      kelvora::delay(20);
    }
  }
  // Once the new master holds no unmarked deadline, every sweep's wake-up
  // was published; a fence written then is delivered after all of them.
  redisContext* c = redisConnect("127.0.0.1", group.master_port());
  ASSERT_TRUE(c != nullptr && c->err == 0);
  for (long left = 1; left != 0;) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "ZCARD kelvora:exp"));
    ASSERT_TRUE(r != nullptr && r->type == REDIS_REPLY_INTEGER);
    left = r->integer;
    freeReplyObject(r);
    if (left != 0) kelvora::delay(20);
  }
  redisFree(c);
  // Until a replica acknowledges it (the other replica may still be syncing
  // with the new master); a repeat only wakes the fence again.
  bool fenced = false;
  for (const int64_t give_up = now_ms() + kPatience.count(); !fenced && now_ms() < give_up;) {
    try {
      space->write("x.fence", 1, 0, 1.0f);
      fenced = true;
    } catch (const SpaceUnavailable&) {
      kelvora::delay(20);
    }
  }
  ASSERT_TRUE(fenced);
  for (Subscriber& s : subscribers) {
    std::map<uint32_t, long> counts;
    for (const int64_t give_up = now_ms() + kPatience.count();
         counts[s.fence_pid] == 0 && now_ms() < give_up;)
      counts = counts_of(*s.peer);
    ASSERT_GE(counts[s.fence_pid], 1) << "the fence's wake-up did not arrive";
    const long recoveries = counts.at(s.idle_pid);
    for (int i = 0; i < kBlocks; ++i)
      EXPECT_EQ(counts.at(s.block_pid[static_cast<size_t>(i)]) - recoveries, 2)
          << block(i) << ": its write and its expiry, each once (" << recoveries
          << " recovery wake-up(s))";
  }
}

// A failover that only the sentinels' announcement tells of: the primary is
// stopped (its connections stay open and silent) and the command timeout is
// longer than the test, so no connection fails by itself; every connection
// still moves to the new master at the announcement, a write in flight is
// sent again there, and the stopped server keeps no connection of ours.
TEST(RedisFailover, AnnouncementMovesEveryConnectionOffAStoppedMaster) {
  setenv("KELVORA_REDIS_TIMEOUT_MS", "60000", 1);  // inherited by the peer
  SentinelGroup group;
  Space::configure(group.url());
  Space* space = Space::getSpace();
  Peer peer(group.url());
  peer.attach("f.*", TRIGGER_MATCHING);
  space->write("f.count", 0, 0, 1.0f);
  ASSERT_FALSE(peer.read_line_starting("wake").empty());

  group.pause_server(0);
  const int64_t stopped = now_ms();
  long v = 0;
  ASSERT_NE(write_until_back(space, &v, milliseconds(30000)), 0);
  const int64_t back = now_ms();
  EXPECT_NE(group.master_port(), group.port(0));
  EXPECT_LT(back - stopped, 15000) << "the write waited for the stopped master";
  std::fprintf(stderr, "writes were back %lld ms after the stop\n",
               static_cast<long long>(back - stopped));
  // The subscriber, whose listener was blocked on the stopped master, hears
  // a value written on the new one.
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    space->write("f.count", static_cast<int>(++v), 0, 1.0f);
    for (std::string line = peer.read_line_starting("wake", milliseconds(300));
         !line.empty() && !seen; line = peer.read_line_starting("wake", milliseconds(300)))
      seen = count_in(line) == v;
  }
  EXPECT_TRUE(seen) << "the subscriber never saw " << v;
  EXPECT_LT(now_ms() - stopped, 20000);

  group.resume_server(0);
  int left = -1;
  for (const int64_t give_up = now_ms() + kPatience.count(); left != 0 && now_ms() < give_up;) {
    left = group.client_connections(0);
    if (left != 0) kelvora::delay(50);
  }
  EXPECT_EQ(left, 0) << "connections left on the old master";
}

}  // namespace

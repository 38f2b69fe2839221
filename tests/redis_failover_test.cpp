// SPDX-License-Identifier: Apache-2.0
// The shared space through a failover: a primary, two replicas and three
// sentinels on loopback (redis_fixture.h); the primary is killed under a
// writer (this process, wait=1) and a subscriber (a `redis_peer`).
#include <gtest/gtest.h>

#include <string>

#include "kelvora/kelvora.h"
#include "redis_fixture.h"
#include "support.h"

namespace {

using kelvora::Space;
using kelvora::SpaceUnavailable;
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

}  // namespace

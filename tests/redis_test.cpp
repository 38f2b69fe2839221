// SPDX-License-Identifier: Apache-2.0
// The space shared through a Redis server: the same rules across processes,
// decided on the server; codecs on the way; outages survived.
//
// Each test starts its own redis-server on a Unix socket in a temporary
// directory (no TCP port, nothing saved) and stops it by its process id.
// Other processes are the `redis_peer` program. Wake-ups are counted on the
// server's side (WakeRecorder sees every wake-up message of every process),
// so a count is exact even where a monitor would keep only the last trigger;
// values are read through walks of matching sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "kelvora/kelvora.h"
#include "redis_fixture.h"
#include "support.h"

namespace {

using kelvora::CodecError;
using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::SpaceIterator;
using kelvora::SpaceUnavailable;
using kelvora_test::Child;
using kelvora_test::EventLog;
using kelvora_test::kPatience;
using kelvora_test::Latch;
using kelvora_test::now_ms;
using kelvora_test::Peer;
using kelvora_test::RawClient;
using kelvora_test::RedisServer;
using kelvora_test::WakeRecorder;
using std::chrono::milliseconds;

Space* space() {
  return Space::getSpace();
}

const long kSelf = static_cast<long>(getpid());

// The "name=value" entries of the matching set of `pid`, sorted, in one walk.
std::vector<std::string> walk(int pid) {
  std::vector<std::string> entries;
  SpaceIterator<int> it;
  for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it)
    entries.push_back(it->name + "=" + std::to_string(it->value));
  std::sort(entries.begin(), entries.end());
  return entries;
}

using Entries = std::vector<std::string>;

void sleep_past(int64_t deadline_ms) {
  while (now_ms() <= deadline_ms)
    kelvora::delay(1);
}

// Waits (bounded) until `done()` holds: for state that another process or the
// server's sweep changes, which nothing here can wait on directly.
template <class F>
bool eventually(F done, milliseconds patience = kPatience) {
  const int64_t give_up = now_ms() + patience.count();
  while (!done()) {
    if (now_ms() > give_up) return false;
    kelvora::delay(5);
  }
  return true;
}

// Subscribes a proxy on a monitor nobody waits on; its matching set (and the
// server's wake-up messages) record what reached it.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Space::configure(server.url());
    space();
  }

  uint32_t watch(const std::string& mask, int type = TRIGGER_MATCHING) {
    auto* proxy = new Proxy(quiet);
    space()->trigger_attach(mask, proxy, type);
    return proxy->pid();
  }

  RedisServer server;  // first: destroyed last
  RawClient raw{server.socket()};
  WakeRecorder recorder{server.socket()};
  Monitor quiet;
};

// An agent that walks its matching set at every wake-up, and survives a walk
// that fails (an outage) by recording it.
class Reader : public kelvora::Agent {
 public:
  explicit Reader(std::string mask) : Agent(std::move(mask)) {}
  Latch attached{1};
  EventLog<Entries> seen;

 protected:
  void init(std::string mask) override {
    trigger_attach(mask, TRIGGER_MATCHING);
    attached.count_down();
  }
  void sense_select_act(int pid) override {
    try {
      Entries entries;
      SpaceIterator<int> it;
      for (it = space_read_begin(pid); it != space_read_end(pid); ++it)
        entries.push_back(it->name + "=" + std::to_string(it->value) +
                          (it->erased ? " expired" : ""));
      std::sort(entries.begin(), entries.end());
      seen.add(entries);
    } catch (const SpaceUnavailable&) {
      seen.add({"unavailable"});
    }
  }
};

bool seen_entries(EventLog<Entries>& log, const Entries& wanted,
                  milliseconds patience = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (size_t n = 1;; ++n) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !log.wait_for_count(n, left)) return false;
    if (log.snapshot()[n - 1] == wanted) return true;
  }
}

// A trigger that reaches a thread while it is not waiting is lost, so a check
// that a wake-up arrives repeats its cause until it does.
template <class Cause, class Seen>
bool repeat_until(Cause cause, Seen seen) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    cause();
    if (seen(milliseconds(200))) return true;
  }
  return false;
}

// --- Two processes ---

TEST_F(RedisTest, TwoProcessesShareABlock) {
  kelvora::Started<Reader> reader("shared.*");
  ASSERT_TRUE(reader.attached.wait());
  Peer peer(server.url());

  // The other process writes; this process's agent is woken and reads it.
  EXPECT_TRUE(
      repeat_until([&] { peer.write("shared.x", 42, 0, 1.0f); },
                   [&](milliseconds p) { return seen_entries(reader.seen, {"shared.x=42"}, p); }));

  // And the other way round.
  const uint32_t theirs = peer.attach("shared.*", TRIGGER_MATCHING);
  const std::string woken = "wake " + std::to_string(theirs) + " shared.y=7";
  EXPECT_TRUE(
      repeat_until([&] { space()->write("shared.y", 7, 0, 1.0f); },
                   [&](milliseconds p) { return peer.read_line_starting("wake", p) == woken; }));
}

TEST_F(RedisTest, ReplacementRuleAndRefusedWritesAcrossProcesses) {
  const uint32_t mine = watch("*");
  Peer peer(server.url());

  space()->write("r", 1, 0, 1.0f);
  peer.write("r", 2, 0, 0.5f);  // valid block, lower priority: refused
  EXPECT_EQ(walk(mine), Entries{"r=1"});
  EXPECT_EQ(recorder.wakes().wait_for_count(2), true) << "a refused write still wakes";
  EXPECT_EQ(recorder.count(kSelf, mine), 2u);
  peer.write("r", 3, 0, 1.0f);  // equal priority: replaced
  EXPECT_EQ(walk(mine), Entries{"r=3"});

  // A refused write refreshes the validity: the block no longer expires.
  space()->write("v", 1, 200, 1.0f);
  peer.write("v", 2, 0, 0.25f);
  EXPECT_EQ(walk(mine), (Entries{"r=3", "v=1"}));
  EXPECT_EQ(raw.call({"HGET", "kelvora:b:v", "deadline"})->str, std::string("0"));

  // An expired block takes any write, whatever its priority.
  space()->write("e", 10, 30, 1.0f);
  const int64_t deadline = now_ms() + 30;
  sleep_past(deadline);
  peer.write("e", 11, 0, 0.25f);
  EXPECT_EQ(walk(mine), (Entries{"e=11", "r=3", "v=1"}));
}

TEST_F(RedisTest, PendingExactEntryComesFirstAcrossProcesses) {
  Peer first(server.url());
  Peer writer(server.url());
  // Pending, in this order across two processes: x (the peer), * and z
  // (this process), z again (the peer).
  const uint32_t exact = first.attach("x", TRIGGER_MATCHING);
  const uint32_t any = watch("*");
  const uint32_t same = watch("z");
  first.attach("z", TRIGGER_MATCHING);

  writer.write("x", 1, 0, 1.0f);
  writer.write("z", 2, 0, 1.0f);
  writer.write("y", 3, 0, 1.0f);
  // The exact entry for x was attached and ended the scan: `any` missed x,
  // and it is attached to blocks written later.
  EXPECT_EQ(walk(any), (Entries{"y=3", "z=2"}));
  // Wake-ups: x woke the peer's exact subscription, z woke `any` and `same`,
  // y woke `any`.
  ASSERT_TRUE(recorder.wakes().wait_for_count(4));
  EXPECT_EQ(recorder.count(first.pid(), exact), 1u);
  EXPECT_EQ(recorder.count(kSelf, any), 2u);
  // Of two exact entries for z, the older one (`same`, this process's) won.
  EXPECT_EQ(walk(same), Entries{"z=2"});
  const std::set<std::string> left = [&] {
    std::set<std::string> entries;
    auto reply = raw.call({"ZRANGE", "kelvora:pending", "0", "-1"});
    for (size_t i = 0; i < reply->elements; ++i)
      entries.insert(std::string(reply->element[i]->str, reply->element[i]->len));
    return entries;
  }();
  EXPECT_EQ(left.size(), 2u) << "the `*` entry and the younger exact z";
}

TEST_F(RedisTest, ExpiryWakesEachSubscriberOnceWithSeveralSweepingProcesses) {
  Peer a(server.url());
  Peer b(server.url());
  const uint32_t pa = a.attach("e.*", TRIGGER_MATCHING);
  const uint32_t pb = b.attach("e.*", TRIGGER_MATCHING);
  const uint32_t mine = watch("e.*");
  constexpr int kBlocks = 40;
  for (int i = 0; i < kBlocks; ++i)
    space()->write("e." + std::to_string(i), i, 40 + i, 1.0f);
  // Three processes sweep; every block expires once. Each subscriber is woken
  // by every write and by every expiry.
  const size_t per_subscriber = 2 * kBlocks;
  ASSERT_TRUE(recorder.wakes().wait_for_count(3 * per_subscriber));
  ASSERT_TRUE(eventually([&] { return raw.integer({"ZCARD", "kelvora:exp"}) == 0; }));
  // Strengthens the negative check: ten more sweep periods of all three
  // processes, then a fence write whose wake-up comes after any earlier one.
  kelvora::delay(200);
  space()->write("e.fence", 0, 0, 1.0f);
  ASSERT_TRUE(recorder.wakes().wait_for_count(3 * per_subscriber + 3));
  EXPECT_EQ(recorder.count(a.pid(), pa), per_subscriber + 1);
  EXPECT_EQ(recorder.count(b.pid(), pb), per_subscriber + 1);
  EXPECT_EQ(recorder.count(kSelf, mine), per_subscriber + 1);
  for (int i = 0; i < kBlocks; ++i) {
    const std::string key = "kelvora:b:e." + std::to_string(i);
    EXPECT_EQ(raw.call({"HGET", key, "erased"})->str, std::string("1")) << key;
    EXPECT_EQ(raw.integer({"PTTL", key}), -1) << "blocks never get a key expiry";
  }
}

// A sweep's mark lost in a failover (the new master never saw it) makes the
// next sweep mark the block again; the subscriber still wakes once for that
// expiry. The lost mark is made by hand: the block goes back to unmarked.
TEST_F(RedisTest, ExpiryWhoseMarkWasLostWakesOnce) {
  kelvora::Started<Reader> reader("x.*");
  ASSERT_TRUE(reader.attached.wait());
  ASSERT_TRUE(
      repeat_until([&] { space()->write("x.a", 1, 0, 1.0f); },
                   [&](milliseconds p) { return seen_entries(reader.seen, {"x.a=1"}, p); }));
  space()->write("x.a", 1, 60, 1.0f);
  ASSERT_TRUE(seen_entries(reader.seen, {"x.a=1 expired"}));
  const size_t before = reader.seen.snapshot().size();
  const std::string key = "kelvora:b:x.a";
  const std::string deadline = raw.call({"HGET", key, "deadline"})->str;
  raw.call({"HSET", key, "erased", "0"});
  raw.call({"ZADD", "kelvora:exp", deadline, "x.a"});
  ASSERT_TRUE(eventually([&] {
    return raw.integer({"ZCARD", "kelvora:exp"}) == 0 &&
           raw.call({"HGET", key, "erased"})->str == std::string("1");
  })) << "the sweep did not mark the block again";
  // The fence's wake-up comes after the second sweep's, were it delivered.
  space()->write("x.fence", 0, 0, 1.0f);
  ASSERT_TRUE(reader.seen.wait_for_count(before + 1, kPatience));
  EXPECT_EQ(reader.seen.snapshot().back(), (Entries{"x.a=1 expired", "x.fence=0"}));
  EXPECT_EQ(reader.seen.snapshot().size(), before + 1);

  // A later expiry of the same block (a new deadline) wakes again.
  space()->write("x.a", 2, 60, 1.0f);
  EXPECT_TRUE(seen_entries(reader.seen, {"x.a=2 expired", "x.fence=0"}));
}

TEST_F(RedisTest, ExpiryWakesInByteOrderOfNames) {
  const std::vector<std::string> names = {"b", "B", "a", "_", "\xc3\xa9", "Z", "ab", "a\x01", "~"};
  std::map<uint32_t, std::string> by_proxy;
  for (const std::string& n : names)
    by_proxy[watch(n, TRIGGER_NORMAL)] = n;
  space()->write("warm-up", 0, 0, 1.0f);  // the sweeper's connection is up
  {
    // This process is the only sweeper; stalling the timer thread holds its
    // sweep until every deadline has passed, so one pass marks them all.
    pthread_mutex_lock(kelvora::internal::timer_heap_lock());
    for (const std::string& n : names)
      space()->write(n, 1, 20, 1.0f);
    sleep_past(now_ms() + 60);
    pthread_mutex_unlock(kelvora::internal::timer_heap_lock());
  }
  ASSERT_TRUE(recorder.wakes().wait_for_count(2 * names.size()));
  std::vector<std::string> order;
  const auto wakes = recorder.wakes().snapshot();
  for (size_t i = names.size(); i < wakes.size(); ++i)
    order.push_back(by_proxy.at(wakes[i].proxy));
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());  // std::string compares bytes
  EXPECT_EQ(order, expected);
}

// --- Codecs ---

struct NoCodec {
  std::string text;
};

TEST_F(RedisTest, ValuesWithoutACodecOrOfAnotherTypeAreRefused) {
  try {
    space()->write("nc", NoCodec{"x"}, 0, 1.0f);
    FAIL() << "a value without a codec was written";
  } catch (const CodecError& e) {
    EXPECT_NE(std::string(e.what()).find("NoCodec"), std::string::npos) << e.what();
  }
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:nc"}), 0);

  const uint32_t mine = watch("n");
  space()->write("n", 5, 0, 1.0f);
  try {
    space()->write("n", std::string("five"), 0, 1.0f);
    FAIL() << "a string replaced an int";
  } catch (const kelvora::BlockTypeError& e) {
    EXPECT_NE(std::string(e.what()).find("int32"), std::string::npos) << e.what();
  }
  EXPECT_EQ(walk(mine), Entries{"n=5"});

  SpaceIterator<std::string> as_string;
  as_string = space()->read_begin(mine);
  ASSERT_TRUE(as_string != space()->read_end(mine));
  EXPECT_TRUE(as_string.holds<int>());
  EXPECT_FALSE(as_string.holds<std::string>());
  EXPECT_FALSE(as_string.holds<NoCodec>());
  EXPECT_THROW(as_string->value.size(), kelvora::BlockTypeError);
  SpaceIterator<NoCodec> as_nothing;
  as_nothing = space()->read_begin(mine);
  EXPECT_THROW(as_nothing->value.text.size(), CodecError);
}

TEST(RedisChoice, UnreachableServerFailsAtFirstUseThenRetries) {
  Space::configure("redis+unix:///nonexistent/kelvora/redis.sock");
  try {
    Space::getSpace();
    FAIL() << "a space without its server";
  } catch (const SpaceUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("/nonexistent/kelvora/redis.sock"), std::string::npos);
  }
  RedisServer server;
  Space::configure(server.url());
  space()->write("up", 1, 0, 1.0f);
  RawClient raw(server.socket());
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:up"}), 1);
}

#ifdef KELVORA_SHARED_EXAMPLE
TEST(RedisExample, WriterAndReaderProcessesShareOneBlock) {
  RedisServer server;
  setenv("KELVORA_SPACE", server.url().c_str(), 1);  // inherited by both
  Child reader({KELVORA_SHARED_EXAMPLE, "reader"});
  ASSERT_EQ(reader.read_line(), "reader: subscribed to shared.*");
  Child writer({KELVORA_SHARED_EXAMPLE, "writer"});
  EXPECT_NE(reader.read_line_starting("reader: shared.count = "), "");
  EXPECT_EQ(reader.wait_exit(), 0) << "it ends once it has read a count of 5 or more";
  EXPECT_EQ(writer.wait_exit(), 0);
}

// The demonstration on a shared space: the reader reads the writer's ticks,
// the first key stops the writer, the second ends the program.
TEST(RedisExample, DemonstrationRunsOnASharedSpace) {
  RedisServer server;
  setenv("KELVORA_SPACE", server.url().c_str(), 1);
  Child demo({KELVORA_DEMO_PROGRAM});
  ASSERT_EQ(demo.read_line_starting("JE ", std::chrono::seconds(10)), "JE DOBRE");
  demo.send_bytes("k");  // one byte, one key
  // At least one more JE DOBRE follows (a tick under way, or the expiry's
  // wake-up 1.5 s after the last write).
  std::string line;
  do {
    line = demo.read_line(std::chrono::seconds(10));
    ASSERT_NE(line, "") << "no line after the first key";
  } while (line != "JE DOBRE");
  demo.send_bytes("k");
  EXPECT_EQ(demo.wait_exit(), 0);
}
#endif

// --- Outages and dead processes ---

TEST_F(RedisTest, ServerGoingAwayAndComingBack) {
  kelvora::Started<Reader> reader("o.*");
  ASSERT_TRUE(reader.attached.wait());
  ASSERT_TRUE(
      repeat_until([&] { space()->write("o.1", 1, 0, 1.0f); },
                   [&](milliseconds p) { return seen_entries(reader.seen, {"o.1=1"}, p); }));
  // The reader is idle long before the server is back (the listener waits
  // 100 ms before it reconnects), so its one wake-up at the return is seen.
  const size_t before = reader.seen.size();

  server.stop();
  EXPECT_THROW(space()->write("o.2", 2, 0, 1.0f), SpaceUnavailable);
  EXPECT_THROW(space()->write("o.2", 2, 0, 1.0f), SpaceUnavailable) << "still away";

  // The server comes back empty: the subscription is registered again and
  // the agent is woken once, to an empty matching set; writes work again.
  server.start();
  ASSERT_TRUE(eventually([&] {
    const std::vector<Entries> seen = reader.seen.snapshot();
    return std::find(seen.begin() + static_cast<long>(before), seen.end(), Entries{}) != seen.end();
  }));
  EXPECT_TRUE(
      repeat_until([&] { space()->write("o.3", 3, 0, 1.0f); },
                   [&](milliseconds p) { return seen_entries(reader.seen, {"o.3=3"}, p); }));
}

TEST_F(RedisTest, DeadProcessesLoseTheirSubscriptions) {
  Peer peer(server.url());
  peer.attach("d", TRIGGER_MATCHING);
  peer.attach("d.*", TRIGGER_NORMAL);
  watch("d.*");
  space()->write("d.1", 1, 0, 1.0f);
  EXPECT_EQ(raw.integer({"ZCARD", "kelvora:procs"}), 2);
  EXPECT_EQ(raw.integer({"SCARD", "kelvora:t:d.1"}), 2);

  peer.kill_and_reap(SIGKILL);
  // Its heartbeat runs out within seconds; the next beat of this process
  // removes its subscriptions and pending entries, and keeps this one's.
  ASSERT_TRUE(eventually([&] { return raw.integer({"ZCARD", "kelvora:procs"}) == 1; }));
  EXPECT_EQ(raw.integer({"SCARD", "kelvora:t:d.1"}), 1);
  EXPECT_EQ(raw.integer({"ZCARD", "kelvora:pending"}), 1);
}

// --- The server's matcher ---

bool server_match(RawClient& raw, const std::string& mask, const std::string& name) {
  return raw.integer({"FCALL", "kelvora_match", "0", "kelvora:", mask, name}) == 1;
}

TEST_F(RedisTest, ServerMatcherAgreesWithTheSpacesMatcher) {
  space();  // loads the function library
  const char* const worked[][2] = {{"", ""},     {"", "a"},    {"*", ""},      {"*", "abc"},
                                   {"?", ""},    {"?", "a"},   {"?", "ab"},    {"a", "A"},
                                   {"a*", "a"},  {"*a", "ab"}, {"a?c", "ac"},  {"a*b*c", "aXbYc"},
                                   {"**a", "a"}, {"*?", ""},   {"*ab", "aab"}, {"*aa", "aaa"},
                                   {"a", "*"},   {"?", "*"},   {"[a]", "a"},   {"\\*", "\\x"}};
  for (const auto& w : worked)
    EXPECT_EQ(server_match(raw, w[0], w[1]), Space::wildcard(w[0], w[1])) << w[0] << " / " << w[1];
  // A zero byte ends either string.
  EXPECT_TRUE(server_match(raw, std::string("a\0b", 3), "a"));
  EXPECT_TRUE(server_match(raw, "a*", std::string("ab\0*", 4)));

  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 random(seed);
  auto pick = [&](const char* alphabet, size_t max_len) {
    std::string s(random() % (max_len + 1), ' ');
    const size_t n = std::char_traits<char>::length(alphabet);
    for (char& c : s)
      c = alphabet[random() % n];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string mask = pick("ab*?", 8);
    const std::string name = pick("ab", 10);
    ASSERT_EQ(server_match(raw, mask, name), Space::wildcard(mask, name))
        << "mask " << mask << " name " << name << " seed " << seed;
  }
  // Many stars against a long name: one pass with one resume point.
  const std::string stars = "a*a*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_FALSE(server_match(raw, stars, std::string(20000, 'a')));
}

// --- The space's rules, on both backends ---

enum class Where { local, redis };

std::string where_name(const ::testing::TestParamInfo<Where>& info) {
  return info.param == Where::local ? "Local" : "Redis";
}

class SpaceRules : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    if (GetParam() == Where::redis) {
      server = std::make_unique<RedisServer>();
      Space::configure(server->url());
    }
    space();
  }

  int watch(const std::string& mask, int type = TRIGGER_MATCHING) {
    auto* proxy = new Proxy(quiet);
    space()->trigger_attach(mask, proxy, type);
    return static_cast<int>(proxy->pid());
  }

  struct State {
    bool found = false;
    bool erased = false;
    bool valid = false;
  };
  State state_of(int pid, const std::string& name) {
    State s;
    SpaceIterator<int> it;
    for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it) {
      if (it->name != name) continue;
      s = {true, it->erased, it->isValid()};
    }
    return s;
  }

  std::unique_ptr<RedisServer> server;
  Monitor quiet;
};

TEST_P(SpaceRules, ReplacementByPriorityAndValidity) {
  struct Row {
    int line;
    int validity_ms;  // of the first write
    bool expire;      // wait past its deadline before the second write
    float priority;   // of the second write
    int expected;
  };
  const Row rows[] = {
      {__LINE__, 0, false, 1.0f, 2},     {__LINE__, 0, false, 2.0f, 2},
      {__LINE__, 0, false, 0.999f, 1},   {__LINE__, 0, false, -1.0f, 1},
      {__LINE__, 60000, false, 0.5f, 1}, {__LINE__, 20, true, 0.5f, 2},
      {__LINE__, 20, true, -5.0f, 2},
  };
  const int pid = watch("p.*");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::string name = "p." + std::to_string(n++);
    space()->write(name, 1, row.validity_ms, 1.0f);
    if (row.expire) sleep_past(now_ms() + row.validity_ms);
    space()->write(name, 2, 0, row.priority);
    const Entries entries = walk(pid);
    EXPECT_NE(std::find(entries.begin(), entries.end(), name + "=" + std::to_string(row.expected)),
              entries.end());
  }
}

TEST_P(SpaceRules, PendingExactEntryEndsTheScan) {
  const int exact = watch("x");
  const int any = watch("*");
  const int older = watch("z");
  const int younger = watch("z");
  space()->write("x", 1, 0, 1.0f);
  space()->write("z", 2, 0, 1.0f);
  space()->write("x", 3, 0, 1.0f);  // created once: `any` never attached to x
  space()->write("y", 4, 0, 1.0f);
  EXPECT_EQ(walk(exact), Entries{"x=3"});
  EXPECT_EQ(walk(any), (Entries{"y=4", "z=2"})) << "x's scan ended at its exact entry";
  EXPECT_EQ(walk(older), Entries{"z=2"});
  EXPECT_EQ(walk(younger), Entries{}) << "the younger exact entry for z is never attached";
}

TEST_P(SpaceRules, SubscriptionsReachExistingAndLaterBlocks) {
  space()->write("w.1", 1, 0, 1.0f);
  space()->write("q", 1, 0, 1.0f);
  const int wild = watch("w.*");
  const int exact = watch("q");
  const int twice = watch("w.?");
  space()->trigger_attach("w.*", new Proxy(quiet), TRIGGER_MATCHING);
  EXPECT_EQ(walk(wild), Entries{}) << "attaching wakes nobody and fills no set";
  space()->write("w.2", 2, 0, 1.0f);
  space()->write("w.1", 3, 0, 1.0f);
  space()->write("w.1", 4, 0, 1.0f);
  space()->write("q", 5, 0, 1.0f);
  space()->write("w.10", 6, 0, 1.0f);
  EXPECT_EQ(walk(wild), (Entries{"w.10=6", "w.1=4", "w.2=2"}));
  EXPECT_EQ(walk(exact), Entries{"q=5"});
  EXPECT_EQ(walk(twice), (Entries{"w.1=4", "w.2=2"}));
  EXPECT_EQ(walk(12345), Entries{}) << "a pid without a set";
  EXPECT_EQ(walk(watch("w.*", TRIGGER_NORMAL)), Entries{});
}

TEST_P(SpaceRules, SweepMarksExpiredBlocksAndWritesRevive) {
  const int pid = watch("*");
  space()->write("short", 1, 30, 1.0f);
  space()->write("forever", 1, 0, 1.0f);
  ASSERT_TRUE(eventually([&] { return state_of(pid, "short").erased; }));
  EXPECT_FALSE(state_of(pid, "short").valid);
  EXPECT_TRUE(state_of(pid, "short").found) << "an expired block stays in the set";
  space()->write("short", 2, 0, 1.0f);
  EXPECT_FALSE(state_of(pid, "short").erased);
  EXPECT_TRUE(state_of(pid, "short").valid);
  const State forever = state_of(pid, "forever");
  EXPECT_TRUE(forever.valid && !forever.erased) << "validity 0 never expires";
}

TEST_P(SpaceRules, WritesAndExpiriesWakeTheSubscriber) {
  kelvora::Started<Reader> reader("k.*");
  ASSERT_TRUE(reader.attached.wait());
  EXPECT_TRUE(
      repeat_until([&] { space()->write("k.1", 1, 0, 1.0f); },
                   [&](milliseconds p) { return seen_entries(reader.seen, {"k.1=1"}, p); }));
  // The expiry wakes the reader, idle by then, once more; its walk shows the
  // mark.
  space()->write("k.2", 2, 150, 0.5f);
  EXPECT_TRUE(seen_entries(reader.seen, {"k.1=1", "k.2=2 expired"}));
}

TEST_P(SpaceRules, BadWritesChangeNothing) {
  const int pid = watch("t");
  space()->write("t", 1, 0, 1.0f);
  EXPECT_THROW(space()->write("t", std::string("one"), 0, 1.0f), kelvora::BlockTypeError);
  EXPECT_THROW(space()->write("t", 2, -1, 1.0f), std::invalid_argument);
  EXPECT_THROW(space()->write("t", 3, 0, std::numeric_limits<float>::quiet_NaN()),
               std::invalid_argument);
  EXPECT_EQ(walk(pid), Entries{"t=1"});
  SpaceIterator<double> it;
  it = space()->read_begin(pid);
  ASSERT_TRUE(it != space()->read_end(pid));
  EXPECT_TRUE(it.holds<int>());
  EXPECT_FALSE(it.holds<double>());
  EXPECT_THROW(static_cast<void>(it->value), kelvora::BlockTypeError);
}

TEST_P(SpaceRules, DetachEndsTheSubscription) {
  auto owned = std::make_unique<Proxy>(quiet);  // detached, so it may be destroyed
  Proxy* proxy = owned.get();
  const int pid = static_cast<int>(proxy->pid());
  space()->trigger_attach("d.*", proxy, TRIGGER_MATCHING);
  space()->write("d.1", 1, 0, 1.0f);
  EXPECT_EQ(walk(pid), Entries{"d.1=1"});
  EXPECT_TRUE(space()->trigger_detach(proxy));
  space()->write("d.1", 2, 0, 1.0f);
  space()->write("d.2", 2, 0, 1.0f);
  EXPECT_EQ(walk(pid), Entries{}) << "neither attached nor pending any more";
  EXPECT_FALSE(space()->trigger_detach(proxy));
}

INSTANTIATE_TEST_SUITE_P(Backends, SpaceRules, ::testing::Values(Where::local, Where::redis),
                         where_name);

}  // namespace

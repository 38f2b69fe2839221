// SPDX-License-Identifier: Apache-2.0
// The shared space when its server misbehaves: stalls, restarts, timeouts,
// dead processes, damaged keys, a deleted library, a full or evicting server;
// credentials and namespaces. Each test has its own redis-server (see
// redis_fixture.h) and, where another process is needed, `redis_peer`.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "kelvora/kelvora.h"
#include "redis_fixture.h"
#include "remote/backend.h"
#include "support.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::SpaceIterator;
using kelvora::SpaceUnavailable;
using kelvora_test::kPatience;
using kelvora_test::now_ms;
using kelvora_test::Peer;
using kelvora_test::RawClient;
using kelvora_test::RedisServer;
using std::chrono::milliseconds;
using Entries = std::vector<std::string>;

Space* space() {
  return Space::getSpace();
}

Entries walk(int pid) {
  Entries entries;
  SpaceIterator<int> it;
  for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it)
    entries.push_back(it->name + "=" + std::to_string(it->value));
  std::sort(entries.begin(), entries.end());
  return entries;
}

template <class F>
bool eventually(F done, milliseconds patience = kPatience) {
  const int64_t give_up = now_ms() + patience.count();
  while (!done()) {
    if (now_ms() > give_up) return false;
    kelvora::delay(5);
  }
  return true;
}

std::string text(const RawClient::Reply& r) {
  return r == nullptr || r->str == nullptr ? std::string() : std::string(r->str, r->len);
}

// The space token of the process with id `process` (HOST.PID.RANDOM), from
// the server's list of registered processes; empty if it is not there.
std::string token_of(RawClient& raw, long process) {
  auto reply = raw.call({"ZRANGE", "kelvora:procs", "0", "-1"});
  const std::string mark = "." + std::to_string(process) + ".";
  for (size_t i = 0; i < reply->elements; ++i) {
    const std::string token(reply->element[i]->str, reply->element[i]->len);
    if (token.find(mark) != std::string::npos) return token;
  }
  return std::string();
}

const long kSelf = static_cast<long>(getpid());

class RedisFault : public ::testing::Test {
 protected:
  void SetUp() override {
    Space::configure(server.url());
    space();
  }

  int watch(const std::string& mask, int type = TRIGGER_MATCHING) {
    auto* proxy = new Proxy(quiet);
    space()->trigger_attach(mask, proxy, type);
    return static_cast<int>(proxy->pid());
  }

  // Writes `name` = 1, 2, ... from this process until `peer` reports a wake
  // whose matching set shows the value just written. Values go on rising
  // from call to call: a line left from an earlier call (the peer reports
  // every wake-up) never passes for a new one.
  bool peer_hears(Peer& peer, const std::string& name) {
    for (int tries = 0; tries < 50; ++tries) {
      const int value = ++_last_value;
      space()->write(name, value, 0, 1.0f);
      const std::string wanted = " " + name + "=" + std::to_string(value) + " ";
      for (std::string line = peer.read_line_starting("wake", milliseconds(300)); !line.empty();
           line = peer.read_line_starting("wake", milliseconds(300))) {
        if ((line + " ").find(wanted) != std::string::npos) return true;
      }
    }
    return false;
  }

  int _last_value = 0;  // of peer_hears()
  RedisServer server;   // first: destroyed last
  RawClient raw{server.socket()};
  Monitor quiet;
};

// --- Stalls and restarts ---

// A stall longer than the heartbeat leaves every heartbeat run out; nobody
// may be taken for dead for it, and every subscriber still hears new values.
class RedisStall : public RedisFault, public ::testing::WithParamInterface<int> {};

TEST_P(RedisStall, EveryProcessKeepsItsSubscriptions) {
  // A stall past the command timeout (10 s) is the long suite's.
  if (GetParam() > 10000 && std::getenv("KELVORA_LONG_TESTS") == nullptr)
    GTEST_SKIP() << "set KELVORA_LONG_TESTS=1 to run it";
  Peer peer(server.url());
  peer.attach("c.*", TRIGGER_MATCHING);
  peer.attach("c.count", TRIGGER_MATCHING);
  ASSERT_TRUE(peer_hears(peer, "c.count"));
  const std::string token = token_of(raw, peer.pid());
  ASSERT_FALSE(token.empty());

  server.pause();
  kelvora::delay(GetParam());  // the fault itself: a server that does nothing
  server.resume();

  EXPECT_TRUE(peer_hears(peer, "c.count"));
  // Two beats later the server still holds both of the peer's subscriptions.
  kelvora::delay(2200);
  EXPECT_EQ(raw.integer({"SCARD", "kelvora:ps:" + token}), 2);
  EXPECT_TRUE(peer_hears(peer, "c.count"));
}

INSTANTIATE_TEST_SUITE_P(Seconds, RedisStall, ::testing::Values(2000, 6000, 12000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param / 1000) + "s";
                         });

TEST_F(RedisFault, FirstCallsAfterARestartSucceed) {
  const int pid = watch("o.*");
  space()->write("o.1", 1, 0, 1.0f);
  server.stop();
  server.start();
  // The command connection was idle through the outage: it is replaced
  // before the call fails.
  EXPECT_NO_THROW(space()->write("o.2", 2, 0, 1.0f));
  Entries seen;
  EXPECT_NO_THROW(seen = walk(pid));
}

TEST_F(RedisFault, SubscribersHearBlocksAgainAfterARestartWithoutPersistence) {
  Peer peer(server.url());
  peer.attach("c.*", TRIGGER_MATCHING);
  peer.attach("c.count", TRIGGER_MATCHING);
  ASSERT_TRUE(peer_hears(peer, "c.count"));
  server.stop();
  server.start();
  // Writes may fail until this process notices the restart; the peer then
  // hears the block written afresh, through both subscriptions.
  ASSERT_TRUE(eventually([&] {
    try {
      space()->write("c.count", 0, 0, 1.0f);
      return true;
    } catch (const SpaceUnavailable&) {
      return false;
    }
  }));
  EXPECT_TRUE(peer_hears(peer, "c.count"));
  RawClient after(server.socket());  // `raw` went with the old server
  const std::string token = token_of(after, peer.pid());
  EXPECT_EQ(after.integer({"SCARD", "kelvora:t:c.count"}), 2) << "both attached to the block";
  EXPECT_EQ(after.integer({"SCARD", "kelvora:ps:" + token}), 2);
}

TEST(RedisRestart, PersistentServerKeepsValuesAcrossALongOutage) {
  RedisServer server({"--appendonly", "yes", "--appendfsync", "always"});
  Space::configure(server.url());
  Monitor quiet;
  auto* proxy = new Proxy(quiet);
  space()->trigger_attach("c.*", proxy, TRIGGER_MATCHING);
  const int pid = static_cast<int>(proxy->pid());
  space()->write("c.count", 30, 0, 1.0f);
  server.stop();
  kelvora::delay(3500);  // the fault: an outage longer than the heartbeat
  server.start();
  // The first walk succeeds and shows what the server holds.
  EXPECT_EQ(walk(pid), Entries{"c.count=30"});
  space()->write("c.count", 31, 0, 1.0f);
  EXPECT_EQ(walk(pid), Entries{"c.count=31"});
}

// A request that timed out may have been applied: it must say so.
TEST(RedisTimeout, TimedOutWriteSaysItMayHaveBeenApplied) {
  setenv("KELVORA_REDIS_TIMEOUT_MS", "1000", 1);
  RedisServer server;
  Space::configure(server.url());
  space()->write("warm", 1, 0, 1.0f);
  server.pause();
  const int64_t start = now_ms();
  try {
    space()->write("t.late", 7, 0, 1.0f);
    ADD_FAILURE() << "a write to a stalled server returned";
  } catch (const SpaceUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("may have been applied"), std::string::npos) << e.what();
  }
  EXPECT_LT(now_ms() - start, 8000) << "one timeout, not a retry after it";
  server.resume();
  RawClient raw(server.socket());
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:t.late"}), 1) << "it was applied once resumed";
}

// --- Dead processes and the pending list ---

TEST_F(RedisFault, DeadProcessTakesNoFirstWrite) {
  // A process that registered an exact subscription, then died: its
  // heartbeat (1 ms) has run out, and nobody has removed it yet.
  raw.call({"FCALL", "kelvora_join", "0", "kelvora:", "ghost", "1"});
  auto attached = raw.call(
      {"FCALL", "kelvora_attach", "0", "kelvora:", "ghost", "1", "k.first", "2", "0", "0"});
  ASSERT_EQ(attached->type, REDIS_REPLY_ARRAY) << text(attached);
  const int mine = watch("k.first");  // younger exact entry, of a live process
  ASSERT_TRUE(eventually([&] {        // the server's clock passes the ghost's deadline
    auto time = raw.call({"TIME"});
    const long long now =
        std::atoll(time->element[0]->str) * 1000 + std::atoll(time->element[1]->str) / 1000;
    auto score = raw.call({"ZSCORE", "kelvora:procs", "ghost"});
    return score->type != REDIS_REPLY_STRING || now > std::atoll(score->str);
  }));
  space()->write("k.first", 1, 0, 1.0f);
  EXPECT_EQ(walk(mine), Entries{"k.first=1"});
}

TEST_F(RedisFault, ReRegistrationKeepsThePendingOrderAcrossProcesses) {
  const int any = watch("r.*");  // first in the pending list
  Peer peer(server.url());
  peer.attach("r.x", TRIGGER_MATCHING);  // after it
  const std::string mine = token_of(raw, kSelf);
  ASSERT_FALSE(mine.empty());
  // The server forgets this process (as after it was taken for dead); it
  // registers again at its next heartbeat.
  raw.call({"FCALL", "kelvora_leave", "0", "kelvora:", mine});
  ASSERT_TRUE(eventually([&] { return raw.integer({"SCARD", "kelvora:ps:" + mine}) == 1; }));
  // `r.*` is still ahead of the peer's exact entry, so it gets r.x too.
  space()->write("r.x", 1, 0, 1.0f);
  EXPECT_EQ(walk(any), Entries{"r.x=1"});
}

// --- Damaged keys, a deleted library, a full server ---

TEST_F(RedisFault, DamagedKeysAreErrorsOfTheirBlockOnly) {
  const int any = watch("*");
  struct Row {
    int line;
    std::vector<std::string> damage;
    std::string name;  // written after the damage
    bool refused;      // the write throws (and leaves nothing behind)
  };
  const Row rows[] = {
      {__LINE__, {"SET", "kelvora:b:bad", "x"}, "bad", true},
      {__LINE__, {"SET", "kelvora:t:half", "x"}, "half", true},
      {__LINE__, {"ZADD", "kelvora:pending", "0", "no-colon"}, "p.new", false},
      {__LINE__, {"HSET", "kelvora:b:noprio", "type", "int32", "value", "x"}, "noprio", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    raw.call(row.damage);
    const long long before = raw.integer({"EXISTS", "kelvora:b:" + row.name});
    if (row.refused) {
      EXPECT_THROW(space()->write(row.name, 1, 0, 1.0f), std::runtime_error);
      EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:" + row.name}), before) << "nothing half done";
    } else {
      EXPECT_NO_THROW(space()->write(row.name, 1, 0, 1.0f));
    }
  }
  // A subscription with damaged flags is left out, not an error for writes.
  const int other = watch("f.*");
  raw.call({"HSET",
            "kelvora:s:" + text(raw.call({"HGET", "kelvora:pp:" + token_of(raw, kSelf),
                                          std::to_string(other)})),
            "flags", "x"});
  EXPECT_NO_THROW(space()->write("f.1", 1, 0, 1.0f));
  space()->write("ok", 1, 0, 1.0f);
  const Entries seen = walk(any);
  for (const char* name : {"p.new=1", "f.1=1", "ok=1"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
}

// A damaged key that every write, or every first write, changes refuses the
// write with nothing changed; a write that does not touch it goes through.
TEST_F(RedisFault, DamagedSharedKeysRefuseOnlyTheWritesThatTouchThem) {
  space()->write("kept", 1, 0, 1.0f);
  struct Row {
    int line;
    const char* key;
    bool replace_refused;  // a write of the existing block "kept" throws
  };
  const Row rows[] = {
      {__LINE__, "kelvora:exp", true},
      {__LINE__, "kelvora:names", false},
      {__LINE__, "kelvora:pending", false},
  };
  int value = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    raw.call({"SET", row.key, "x"});
    const std::string kept = text(raw.call({"HGET", "kelvora:b:kept", "value"}));
    EXPECT_THROW(space()->write("fresh", 1, 10000, 1.0f), std::runtime_error);
    EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:fresh"}), 0) << "nothing half done";
    if (row.replace_refused) {
      EXPECT_THROW(space()->write("kept", ++value, 10000, 1.0f), std::runtime_error);
      EXPECT_EQ(text(raw.call({"HGET", "kelvora:b:kept", "value"})), kept);
    } else {
      EXPECT_NO_THROW(space()->write("kept", ++value, 10000, 1.0f));
    }
    EXPECT_EQ(text(raw.call({"TYPE", row.key})), "string");
    raw.call({"DEL", row.key});
  }
}

// A write sent again as a retry with its id (after a lost reply) returns the
// first result and changes nothing, also when other processes wrote its block
// in between (once or more, and other blocks of the writer too); a new id is
// a new write, and so is a retry of a write that never arrived.
TEST_F(RedisFault, RepeatedWriteIdIsAppliedOnce) {
  for (const char* proc : {"a", "b", "c"})
    raw.call({"FCALL", "kelvora_join", "0", "kelvora:", proc, "60000"});
  auto fcall = [&](const char* name, const char* proc, const char* id, const char* bytes,
                   bool retry = false) {
    std::vector<std::string> args{
        "FCALL", "kelvora_write", "0", "kelvora:", name, "t", bytes, "0", "1", proc, id};
    if (retry) args.emplace_back("1");
    return text(raw.call(args));
  };
  auto stored = [&](const char* name) {
    return text(raw.call({"HGET", std::string("kelvora:b:") + name, "value"}));
  };
  struct Step {
    int line;
    const char* name;
    const char* proc;
    const char* id;
    const char* bytes;
    bool retry;
    const char* result;
    const char* stored;  // the block's value afterwards
  };
  const Step steps[] = {
      {__LINE__, "dup", "a", "7", "A", false, "created", "A"},
      {__LINE__, "dup", "a", "7", "B", true, "created", "A"},    // its own w
      {__LINE__, "dup", "a", "8", "B", false, "replaced", "B"},  // a new id
      {__LINE__, "dup", "b", "1", "C", false, "replaced", "C"},  // a's record to lw
      {__LINE__, "dup", "a", "8", "B", true, "replaced", "C"},   // found in lw
      {__LINE__, "dup", "c", "1", "D", false, "replaced", "D"},  // b's to lw
      {__LINE__, "dup", "b", "1", "C", true, "replaced", "D"},
      // a's later write, of another block, is replaced first: the earlier
      // one's record does not overwrite it in lw.
      {__LINE__, "other", "a", "9", "E", false, "created", "E"},
      {__LINE__, "dup", "a", "10", "F", false, "replaced", "F"},
      {__LINE__, "other", "a", "11", "G", false, "replaced", "G"},
      {__LINE__, "other", "b", "2", "H", false, "replaced", "H"},  // lw: a's 11
      {__LINE__, "dup", "b", "3", "I", false, "replaced", "I"},    // a's 10 is older
      {__LINE__, "other", "a", "11", "G", true, "replaced", "H"},
      {__LINE__, "dup", "a", "12", "J", true, "replaced", "J"},  // never arrived
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(fcall(step.name, step.proc, step.id, step.bytes, step.retry), step.result);
    EXPECT_EQ(stored(step.name), step.stored);
  }
  // A damaged lw refuses only the writes that would read or change it, with
  // nothing changed.
  raw.call({"SET", "kelvora:lw", "x"});
  EXPECT_EQ(fcall("dup", "a", "13", "K"), "replaced");  // its own block: lw untouched
  for (const char* proc : {"b", "a"}) {
    SCOPED_TRACE(proc);
    EXPECT_EQ(fcall("dup", proc, "14", "L", proc[0] == 'a').rfind("KELVORA_DAMAGED", 0), 0u);
    EXPECT_EQ(stored("dup"), "K");
  }
}

// Where a write's id is kept does not grow with the processes that ever
// wrote: a block holds one record of its last writer, and the processes'
// records go with them (also when a block still names one that left).
TEST_F(RedisFault, WriteRecordsDoNotGrowWithTheWriters) {
  const long long fields = [&] {
    space()->write("shared", 0, 0, 1.0f);
    return raw.integer({"HLEN", "kelvora:b:shared"});
  }();
  const long long before = raw.integer({"HLEN", "kelvora:lw"});  // this process's
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string proc = "w" + std::to_string(i);
      raw.call({"FCALL", "kelvora_join", "0", "kelvora:", proc, "60000"});
      for (int id = 1; id <= 3; ++id)
        ASSERT_EQ(
            text(raw.call({"FCALL", "kelvora_write", "0", "kelvora:", "shared", "int32",
                           std::string(4, '\0'), "0", "1", proc, std::to_string(round * 3 + id)})),
            "replaced");
      raw.call({"FCALL", "kelvora_leave", "0", "kelvora:", proc});
    }
    EXPECT_EQ(raw.integer({"HLEN", "kelvora:b:shared"}), fields);
    EXPECT_EQ(raw.integer({"HLEN", "kelvora:lw"}), before);
  }
  space()->write("shared", 1, 0, 1.0f);  // replaces the record of one that left
  EXPECT_EQ(raw.integer({"HLEN", "kelvora:lw"}), before);
  EXPECT_EQ(raw.integer({"HEXISTS", "kelvora:lw", "w19"}), 0);
}

TEST_F(RedisFault, DeletedLibraryIsLoadedAgain) {
  const int pid = watch("l.*");
  raw.call({"FUNCTION", "DELETE", "kelvora"});
  EXPECT_NO_THROW(space()->write("l.1", 1, 0, 1.0f));
  EXPECT_EQ(walk(pid), Entries{"l.1=1"});
}

TEST_F(RedisFault, FullServerIsReportedWithoutAFlood) {
  watch("m.*");
  space()->write("m.short", 1, 20, 1.0f);  // gives the sweep work
  ::testing::internal::CaptureStderr();
  raw.call({"CONFIG", "SET", "maxmemory", "1"});
  EXPECT_THROW(space()->write("m.1", 1, 0, 1.0f), std::runtime_error);
  kelvora::delay(2000);  // strengthens the negative check: 100 sweep periods
  raw.call({"CONFIG", "SET", "maxmemory", "0"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NO_THROW(space()->write("m.1", 1, 0, 1.0f));
}

// --- Server time ---

TEST_F(RedisFault, LongNamesAgainstMasksMatchInBoundedTime) {
  std::string stars = "*";
  for (int i = 0; i < 256; ++i)
    stars += "a*";
  const std::string masks[] = {stars + "b", "*" + std::string(511, 'a') + "?b",
                               std::string(4096, '?') + "*b", "a*" + std::string(300, 'a') + "*"};
  const std::string name(65536, 'a');
  for (const std::string& mask : masks) {
    const int64_t start = now_ms();
    const long long got = raw.integer({"FCALL", "kelvora_match", "0", "kelvora:", mask, name});
    EXPECT_EQ(got == 1, Space::wildcard(mask, name)) << mask.substr(0, 40);
    EXPECT_LT(now_ms() - start, 1500) << mask.substr(0, 40);
  }
}

// A subscription attached to many blocks leaves them in chunks after its
// detach (no single call walks them all), and is never woken meanwhile.
TEST_F(RedisFault, LargeDetachIsCollectedInChunks) {
  constexpr int kBlocks = 3000;
  for (int i = 0; i < kBlocks; ++i)
    raw.call({"FCALL", "kelvora_write", "0", "kelvora:", "g." + std::to_string(i), "int32",
              std::string(4, '\0'), "0", "1"});
  auto owned = std::make_unique<Proxy>(quiet);
  space()->trigger_attach("g.*", owned.get(), TRIGGER_MATCHING);
  EXPECT_EQ(raw.integer({"SCARD", "kelvora:t:g.2999"}), 1);
  EXPECT_TRUE(space()->trigger_detach(owned.get()));
  EXPECT_EQ(walk(static_cast<int>(owned->pid())), Entries{});
  ASSERT_TRUE(eventually([&] { return raw.integer({"EXISTS", "kelvora:gc"}) == 0; }));
  for (const char* name : {"g.0", "g.1500", "g.2999"})
    EXPECT_EQ(raw.integer({"SCARD", std::string("kelvora:t:") + name}), 0) << name;
}

// A relay on a Unix socket in front of a server that can lose one reply:
// the next request holding the armed marker is passed on, and when its reply
// comes back, `meanwhile` runs and the client's connection is closed instead
// (a request applied whose answer never arrives). One thread relays every
// connection; the destructor stops it.
class ReplyLosingRelay {
 public:
  ReplyLosingRelay(std::string server, const std::string& dir)
      : _server(std::move(server)), _path(dir + "/relay.sock") {
    _listen = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un at = address(_path);
    if (_listen < 0 || bind(_listen, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        listen(_listen, 16) != 0 || pipe(_stop) != 0)
      throw std::runtime_error("relay: " + std::string(std::strerror(errno)));
    _thread = std::thread([this] { run(); });
  }
  ~ReplyLosingRelay() {
    const char stop = 0;
    if (write(_stop[1], &stop, 1) != 1) std::abort();
    _thread.join();
    for (int fd : {_listen, _stop[0], _stop[1]})
      close(fd);
  }
  ReplyLosingRelay(const ReplyLosingRelay&) = delete;
  ReplyLosingRelay& operator=(const ReplyLosingRelay&) = delete;

  std::string url() const { return "redis+unix://" + _path; }
  void lose_next(const std::string& marker, std::function<void()> meanwhile) {
    std::lock_guard<std::mutex> lock(_lock);
    _marker = marker;
    _meanwhile = std::move(meanwhile);
  }
  int lost() {
    std::lock_guard<std::mutex> lock(_lock);
    return _lost;
  }

 private:
  struct Pair {
    int client;
    int server;
    bool losing;  // its next reply is lost
  };

  static sockaddr_un address(const std::string& path) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    return at;
  }
  static bool pass(int from, int to, std::string* seen) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (seen != nullptr) seen->assign(buffer, static_cast<size_t>(n));
    if (to < 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t sent = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += sent;
    }
    return true;
  }

  void run() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> fds{{_stop[0], POLLIN, 0}, {_listen, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      std::vector<bool> open(pairs.size(), true);
      for (size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        if (fds[2 + 2 * i].revents != 0) {
          std::string request;
          open[i] = pass(p.client, p.server, &request);
          std::lock_guard<std::mutex> lock(_lock);
          if (!_marker.empty() && request.find(_marker) != std::string::npos) {
            p.losing = true;
            _marker.clear();
          }
        }
        if (open[i] && fds[3 + 2 * i].revents != 0) {
          open[i] = pass(p.server, p.losing ? -1 : p.client, nullptr) && !p.losing;
          if (p.losing) {
            std::function<void()> meanwhile;
            {
              std::lock_guard<std::mutex> lock(_lock);
              meanwhile.swap(_meanwhile);
              ++_lost;
            }
            if (meanwhile) meanwhile();
          }
        }
      }
      for (size_t i = pairs.size(); i-- > 0;) {
        if (open[i]) continue;
        close(pairs[i].client);
        close(pairs[i].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents != 0) {
        const int client = accept(_listen, nullptr, nullptr);
        const int server = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un at = address(_server);
        if (client >= 0 && server >= 0 &&
            connect(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
          pairs.push_back({client, server, false});
        } else {
          for (int fd : {client, server})
            if (fd >= 0) close(fd);
        }
      }
    }
    for (const Pair& p : pairs) {
      close(p.client);
      close(p.server);
    }
  }

  const std::string _server;
  const std::string _path;
  int _listen = -1;
  int _stop[2] = {-1, -1};
  std::mutex _lock;
  std::string _marker;               // guarded by _lock
  std::function<void()> _meanwhile;  // guarded by _lock
  int _lost = 0;                     // guarded by _lock
  std::thread _thread;
};

std::string int32_bytes(int32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// A write whose reply is lost is sent again as a retry on a new connection,
// and is applied once: also when another process replaced the block before
// the retry arrived (the retry then finds its id among the processes'
// records and changes nothing).
TEST(RedisRetry, AWriteWhoseReplyIsLostIsAppliedOnce) {
  RedisServer server;
  ReplyLosingRelay relay(server.socket(), server.dir());
  Space::configure(relay.url());
  RawClient raw(server.socket());
  raw.call({"FCALL", "kelvora_join", "0", "kelvora:", "other", "60000"});
  space()->write("s", 1, 0, 1.0f);
  ASSERT_EQ(text(raw.call({"HGET", "kelvora:b:s", "value"})), int32_bytes(1));
  const std::string type = text(raw.call({"HGET", "kelvora:b:s", "type"}));
  const std::string socket = server.socket();
  relay.lose_next("kelvora_write", [socket, type] {
    RawClient other(socket);
    other.call({"FCALL", "kelvora_write", "0", "kelvora:", "s", type, int32_bytes(3), "0", "1",
                "other", "1"});
  });
  EXPECT_NO_THROW(space()->write("s", 2, 0, 1.0f));
  EXPECT_EQ(relay.lost(), 1);
  EXPECT_EQ(text(raw.call({"HGET", "kelvora:b:s", "w"})), "other");
  EXPECT_EQ(text(raw.call({"HGET", "kelvora:b:s", "value"})), int32_bytes(3))
      << "the retry was applied again over the other process's write";
  space()->write("s", 4, 0, 1.0f);  // a new write after it
  EXPECT_EQ(text(raw.call({"HGET", "kelvora:b:s", "value"})), int32_bytes(4));
}

// --- Eviction, credentials, namespaces ---

TEST(RedisPolicy, AnEvictingServerIsRefused) {
  RedisServer server({"--maxmemory-policy", "allkeys-lru"});
  Space::configure(server.url());
  try {
    space();
    FAIL() << "a server that may evict the space's keys was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("maxmemory-policy allkeys-lru"), std::string::npos)
        << e.what();
  }
  RawClient raw(server.socket());
  raw.call({"CONFIG", "SET", "maxmemory-policy", "volatile-lru"});  // evicts no key of ours
  EXPECT_NO_THROW(space()->write("x", 1, 0, 1.0f));
}

const char kPassword[] = "S3cretPw-7xQ";

std::string with_password(const RedisServer& server, const std::string& userinfo) {
  return "redis+unix://" + userinfo + "@" + server.socket();
}

TEST(RedisCredentials, PasswordIsSentAndNeverShown) {
  RedisServer server({"--requirepass", kPassword});
  const std::string wrong = with_password(server, ":wrong-" + std::string(kPassword));
  struct Attempt {
    std::string url;
    const char* said;
  };
  for (const Attempt& a :
       {Attempt{server.url(), "needs a password"}, Attempt{wrong, "refused the credentials"}}) {
    Space::configure(a.url);
    try {
      space();
      ADD_FAILURE() << "accepted " << a.url;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(a.said), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
    }
  }
  Space::configure(with_password(server, std::string(":") + kPassword));
  space()->write("in", 1, 0, 1.0f);
  RawClient raw(server.socket(), kPassword);
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:in"}), 1);
}

TEST(RedisCredentials, AclUserAndPasswordFromTheEnvironment) {
  RedisServer server;
  RawClient raw(server.socket());
  raw.call({"ACL", "SETUSER", "app", "on", std::string(">") + kPassword, "~kelvora*", "&kelvora*",
            "+@all", "-@dangerous", "-@admin"});
  raw.call({"ACL", "SETUSER", "default", "off"});
  setenv("KELVORA_REDIS_PASSWORD", kPassword, 1);
  Space::configure("redis+unix://app@" + server.socket());
  space()->write("acl", 1, 0, 1.0f);
  Monitor quiet;
  Proxy proxy(quiet);
  space()->trigger_attach("acl", &proxy, TRIGGER_MATCHING);
  EXPECT_EQ(walk(static_cast<int>(proxy.pid())), Entries{});
  EXPECT_TRUE(space()->trigger_detach(&proxy));
}

TEST(RedisUrl, FormsAndHiddenPasswords) {
  using kelvora::internal::parse_space_url;
  using Kind = kelvora::internal::SpaceUrl::Kind;
  struct Row {
    const char* url;
    Kind kind;
    const char* where;  // host or path or master
    const char* user;
    const char* password;
    const char* ns;
    int db;
  };
  const Row rows[] = {
      {"redis://h:1", Kind::tcp, "h", "", "", "", 0},
      {"redis://app:S3cretPw-7xQ@127.0.0.1:6379/2", Kind::tcp, "127.0.0.1", "app", "S3cretPw-7xQ",
       "", 2},
      {"redis://:p%40ss%2F@h:1?namespace=a.b-c_d", Kind::tcp, "h", "", "p@ss/", "a.b-c_d", 0},
      {"redis+unix:///run/r.sock?db=3&namespace=x", Kind::unix_socket, "/run/r.sock", "", "", "x",
       3},
      {"redis+unix://u:p@/run/r.sock", Kind::unix_socket, "/run/r.sock", "u", "p", "", 0},
      {"redis+sentinel://h:1,[::1]:2/main?db=1&wait=1&wait_ms=200", Kind::sentinel, "main", "", "",
       "", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    const kelvora::internal::SpaceUrl u = parse_space_url(r.url);
    EXPECT_EQ(u.kind, r.kind);
    EXPECT_EQ(r.kind == Kind::tcp ? u.host : r.kind == Kind::sentinel ? u.master : u.path, r.where);
    EXPECT_EQ(u.user, r.user);
    EXPECT_EQ(u.password, r.password);
    EXPECT_EQ(u.space_namespace, r.ns);
    EXPECT_EQ(u.db, r.db);
    if (*r.password != '\0') {
      EXPECT_EQ(u.text.find(r.password), std::string::npos) << u.text;
    }
  }
  const kelvora::internal::SpaceUrl s = parse_space_url("redis+sentinel://h:1,[::1]:2/m?wait=2");
  ASSERT_EQ(s.sentinels.size(), 2u);
  EXPECT_EQ(s.sentinels[1].first, "::1");
  EXPECT_EQ(s.sentinels[1].second, 2);
  EXPECT_EQ(s.wait_replicas, 2);

  for (const char* bad :
       {"redis://app:S3cretPw-7xQ@127.0.0.1:\xe2\x80\xa6/0", "redis://app:S3cretPw-7xQ@h:1?x=1",
        "redis+unix://app:S3cretPw-7xQ@/run/r.sock?namespace=a}b", "redis://h:1?wait=1",
        "redis+sentinel://h:1/", "redis://app:S3cretPw-7xQ@h:1/%zz"}) {
    try {
      parse_space_url(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
    }
  }
  // The environment's URL and configure() after first use show no password.
  setenv("KELVORA_SPACE", "redis://app:S3cretPw-7xQ@127.0.0.1:\xe2\x80\xa6/0", 1);
  try {
    space();
    ADD_FAILURE() << "a malformed KELVORA_SPACE was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
  }
}

TEST(RedisNamespace, TwoApplicationsInOneDatabaseNeverMeet) {
  RedisServer server;
  Space::configure(server.url() + "?namespace=a");
  Monitor quiet;
  auto* proxy = new Proxy(quiet);
  space()->trigger_attach("x", proxy, TRIGGER_MATCHING);
  Peer other(server.url() + "?namespace=b");
  const std::string theirs = "wake " + std::to_string(other.attach("x", TRIGGER_MATCHING));
  // The other application writes until its subscriber has seen its value (a
  // wake-up that reaches a busy thread is lost); no line it prints may show
  // this application's value 2.
  int value = 2;
  auto other_hears_itself = [&] {
    for (int attempt = 0; attempt < 50; ++attempt) {
      value += 2;
      other.write("x", value, 0, 1.0f);
      for (std::string line = other.read_line_starting("wake", milliseconds(300)); !line.empty();
           line = other.read_line_starting("wake", milliseconds(300))) {
        EXPECT_EQ(line.find("x=2"), std::string::npos) << line;
        if (line == theirs + " x=" + std::to_string(value)) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(other_hears_itself());
  space()->write("x", 2, 0, 1.0f);
  EXPECT_EQ(walk(static_cast<int>(proxy->pid())), Entries{"x=2"});
  RawClient raw(server.socket());
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora{a}:b:x"}), 1);
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora{b}:b:x"}), 1);
  EXPECT_EQ(raw.integer({"EXISTS", "kelvora:b:x"}), 0);
  EXPECT_TRUE(other_hears_itself()) << "a fence after this application's write";
}

}  // namespace

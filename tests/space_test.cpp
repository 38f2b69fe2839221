// SPDX-License-Identifier: Apache-2.0
// The shared space: block validity, writes and the copies they make,
// subscriptions and the pending list, matching sets, walks and their hold on
// the space lock, and the expiry sweep.
//
// Most checks read matching sets instead of waiting for wake-ups: a write or
// an expiry adds a block to the set of every matching-kind proxy it wakes,
// before waking it, so a set is an exact record that needs no waiting thread.
// Wake-ups themselves are observed through a Receiver; a trigger that arrives
// while its thread is not waiting is lost, so positive checks either repeat
// the cause or leave the receiver idle well before it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/stats.h"
#include "space/seam.h"
#include "support.h"

namespace {

using kelvora::BaseBlock;
using kelvora::Block;
using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::SpaceIterator;
using kelvora::Timer;
using kelvora_test::EventLog;
using kelvora_test::Latch;
using kelvora_test::now_ms;
using kelvora_test::to_ms;
using Names = std::vector<std::string>;
using std::chrono::milliseconds;

Space* space() {
  return Space::getSpace();
}

int pid_of(const Proxy* proxy) {
  return static_cast<int>(proxy->pid());
}

// Subscribes a new proxy bound to `monitor`. The space keeps the proxy, so it
// lives for the rest of the process.
Proxy* subscribe(Monitor& monitor, const std::string& mask, int trigger_type) {
  auto* proxy = new Proxy(monitor);
  space()->trigger_attach(mask, proxy, trigger_type);
  return proxy;
}

// The sorted names in the matching set of `pid`, read in one walk. Every
// block in the set must hold a T.
template <class T>
Names set_names(int pid) {
  Names names;
  SpaceIterator<T> it;
  for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it)
    names.push_back(it->name);
  std::sort(names.begin(), names.end());
  return names;
}

// Calls `look(block)` inside a walk of the set of `pid`, on the block called
// `name`, and leaves the walk at once. False if the set does not hold it.
template <class T, class F>
bool inspect(int pid, const std::string& name, F look) {
  SpaceIterator<T> it;
  for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it) {
    if (it->name == name) {
      look(*it);
      return true;
    }
  }
  return false;
}

// Sleeps until the wall clock has passed `deadline_ms`. This waits for time,
// not for another thread.
void sleep_past(int64_t deadline_ms) {
  while (now_ms() <= deadline_ms)
    kelvora::delay(1);
}

// A thread still blocked after the patience means that the space lock was
// never released; such a thread cannot be joined, so the process ends.
[[noreturn]] void blocked_for_good(const char* what) {
  std::fprintf(stderr, "%s: still blocked after %lld ms\n", what,
               static_cast<long long>(kelvora_test::kPatience.count()));
  std::abort();
}

// Writes `name` from a new thread and waits until the write has returned.
void expect_other_thread_can_write(const std::string& name) {
  auto done = std::make_shared<Latch>(1);
  std::thread writer([name, done] {
    space()->write(name, 1, 0, 1.0f);
    done->count_down();
  });
  if (!done->wait()) blocked_for_good("write from another thread");
  writer.join();
}

// A write of `name` started on a new thread, for checks that it is held up.
class BackgroundWrite {
 public:
  BackgroundWrite(std::string name, int value) : _state(std::make_shared<State>()) {
    auto state = _state;
    _thread = std::thread([state, name, value] {
      state->started.count_down();
      space()->write(name, value, 0, 1.0f);
      state->done.count_down();
    });
    _state->started.wait();
  }
  ~BackgroundWrite() {
    if (!_state->done.wait()) blocked_for_good("background write");
    _thread.join();
  }

  bool finished_within(milliseconds patience) { return _state->done.wait(patience); }

 private:
  struct State {
    Latch started{1};
    Latch done{1};
  };
  std::shared_ptr<State> _state;
  std::thread _thread;
};

struct Wake {
  uint32_t pid;
  int64_t at_ms;
};

// A thread that owns a monitor and records every wake-up of the proxies bound
// to it, with the wall-clock time it saw it.
class Receiver {
 public:
  Receiver() : _stop(new Proxy(_monitor)), _ping(new Proxy(_monitor)), _thread([this] { loop(); }) {
    // Returns once the thread has come round its loop at least once.
    do {
      _ping->trigger();
    } while (!_pinged.wait(milliseconds(10)));
  }

  ~Receiver() {
    do {
      _stop->trigger();
    } while (!_exited.wait(milliseconds(10)));
    _thread.join();
  }

  Proxy* subscribe(const std::string& mask, int trigger_type) {
    return ::subscribe(_monitor, mask, trigger_type);
  }

  EventLog<Wake>& wakes() { return _wakes; }

  // Waits until a wake-up of `pid` is recorded; false if patience ran out.
  bool wait_until_heard(uint32_t pid, milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const std::vector<Wake> wakes = _wakes.snapshot();
      for (const Wake& w : wakes) {
        if (w.pid == pid) return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      _wakes.wait_for_count(wakes.size() + 1,
                            std::chrono::duration_cast<milliseconds>(left) + milliseconds(1));
    }
  }

 private:
  void loop() {
    for (;;) {
      Proxy* proxy = Proxy::receive(_monitor);
      if (proxy == _stop.get()) break;
      if (proxy == _ping.get()) {
        _pinged.count_down();
        continue;
      }
      _wakes.add({proxy->pid(), now_ms()});
    }
    _exited.count_down();
  }

  Monitor _monitor;
  std::unique_ptr<Proxy> _stop;
  std::unique_ptr<Proxy> _ping;
  EventLog<Wake> _wakes;
  Latch _pinged{1};
  Latch _exited{1};
  std::thread _thread;
};

class SpaceTest : public ::testing::Test {
 protected:
  // Subscribes a matching-kind proxy on a monitor nobody waits on and returns
  // its pid; its matching set then records every write and expiry that
  // reaches it.
  int watch(const std::string& mask) { return pid_of(subscribe(quiet, mask, TRIGGER_MATCHING)); }

  Monitor quiet;
};

// --- Block validity ---

timespec from_ms(int64_t ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

TEST(BlockValidity, ValidUpToAndIncludingTheDeadline) {
  BaseBlock block;
  block.erased = false;
  block.setValidity(0);
  EXPECT_EQ(block.validity.tv_sec, 0);
  EXPECT_EQ(block.validity.tv_nsec, 0);
  EXPECT_TRUE(block.isValid()) << "zero validity means no limit";

  const int64_t now = now_ms();
  block.validity = from_ms(now - 1);
  EXPECT_FALSE(block.isValid()) << "deadline passed";
  block.validity = from_ms(now + 60000);
  EXPECT_TRUE(block.isValid());

  // At the deadline's own instant: retried until the clock stays on one
  // millisecond around the call.
  bool checked = false;
  for (int attempt = 0; attempt < 1000 && !checked; ++attempt) {
    timespec at;
    Timer::get_time(&at);
    block.validity = at;
    const bool valid = block.isValid();
    timespec after;
    Timer::get_time(&after);
    if (after.tv_sec == at.tv_sec && after.tv_nsec == at.tv_nsec) {
      EXPECT_TRUE(valid) << "not valid at the deadline itself";
      checked = true;
    }
  }
  EXPECT_TRUE(checked);

  const int64_t before = now_ms();
  block.setValidity(1500);
  const int64_t after = now_ms();
  EXPECT_GE(to_ms(block.validity), before + 1500);
  EXPECT_LE(to_ms(block.validity), after + 1500);
  EXPECT_EQ(block.validity.tv_nsec % 1000000, 0);

  block.erased = true;
  EXPECT_FALSE(block.isValid()) << "erased, deadline ahead";
  block.setValidity(0);
  EXPECT_FALSE(block.isValid()) << "erased, no limit";
}

// --- Writes: copies and destructions of the value ---

struct CopyFailed : std::runtime_error {
  CopyFailed() : std::runtime_error("copy failed") {}
};

// Every copy and destruction of a Tracked, in order. Touched only by the
// thread that writes Tracked values, the test's main thread.
std::vector<std::string> g_value_log;
std::vector<const void*> g_value_addresses;  // where each logged event happened
int g_next_id = 1;
int g_copies_until_throw = 0;  // when positive, the copy that brings it to 0 throws

struct Tracked {
  explicit Tracked(int v) : id(g_next_id++), value(v) {}
  Tracked(const Tracked& other) : id(0), value(other.value) {
    if (g_copies_until_throw > 0 && --g_copies_until_throw == 0) throw CopyFailed();
    id = g_next_id++;
    g_value_log.push_back("copy " + std::to_string(id) + " from " + std::to_string(other.id));
    g_value_addresses.push_back(this);
  }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    g_value_log.push_back("destroy " + std::to_string(id));
    g_value_addresses.push_back(this);
  }

  int id;
  int value;
};

std::string copy_of(int id, int from) {
  return "copy " + std::to_string(id) + " from " + std::to_string(from);
}
std::string destruction_of(int id) {
  return "destroy " + std::to_string(id);
}
void clear_value_log() {
  g_value_log.clear();
  g_value_addresses.clear();
}

TEST_F(SpaceTest, EachKindOfWriteCopiesAndDestroysAsDocumented) {
  const int all = watch("*");
  Tracked first(10);
  clear_value_log();
  int next = g_next_id;
  space()->write("tracked", first, 0, 1.0f);
  // A temporary copy, the block's copy made from it, then the temporary goes.
  EXPECT_EQ(g_value_log,
            (Names{copy_of(next, first.id), copy_of(next + 1, next), destruction_of(next)}));
  const void* stored = nullptr;
  ASSERT_TRUE(inspect<Tracked>(all, "tracked", [&](Block<Tracked>* b) {
    EXPECT_EQ(b->value.id, next + 1);
    EXPECT_EQ(b->value.value, 10);
    stored = &b->value;
  }));
  ASSERT_EQ(g_value_addresses.size(), 3u);
  EXPECT_EQ(g_value_addresses[1], stored);
  EXPECT_EQ(g_value_log.size(), 3u) << "a read copied or destroyed a value";
  const int stored_id = next + 1;

  // Replacing: the stored value is destroyed, then the new copy takes its place.
  Tracked second(20);
  clear_value_log();
  next = g_next_id;
  space()->write("tracked", second, 0, 1.0f);
  EXPECT_EQ(g_value_log, (Names{destruction_of(stored_id), copy_of(next, second.id)}));
  ASSERT_EQ(g_value_addresses.size(), 2u);
  EXPECT_EQ(g_value_addresses[0], stored);
  EXPECT_EQ(g_value_addresses[1], stored);

  // Refused (valid block, priority below 1.0): nothing is copied or destroyed.
  Tracked third(30);
  clear_value_log();
  space()->write("tracked", third, 0, 0.5f);
  EXPECT_TRUE(g_value_log.empty());
  ASSERT_TRUE(inspect<Tracked>(all, "tracked", [&](Block<Tracked>* b) {
    EXPECT_EQ(b->value.id, next);
    EXPECT_EQ(b->value.value, 20);
  }));
  EXPECT_TRUE(g_value_log.empty()) << "a read copied or destroyed a value";
  // The callers' values are untouched.
  EXPECT_EQ(first.value, 10);
  EXPECT_EQ(second.value, 20);
  EXPECT_EQ(third.value, 30);
}

TEST_F(SpaceTest, ThrowingCopyInFirstWriteLeavesTheSpaceUsable) {
  struct Case {
    const char* which;
    int throwing_copy;  // 1: the temporary, 2: the block's copy
    int logged;         // copies and destructions seen before the throw
  };
  const Case cases[] = {{"temporary", 1, 0}, {"block's copy", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    const std::string name = std::string("fail_") + std::to_string(c.throwing_copy);
    const int early = watch("fail_*");  // wildcard: attached and pending
    const int exact = watch(name);      // exact and pending
    Tracked value(c.throwing_copy);
    clear_value_log();
    g_copies_until_throw = c.throwing_copy;
    EXPECT_THROW(space()->write(name, value, 0, 1.0f), CopyFailed);
    g_copies_until_throw = 0;
    EXPECT_EQ(g_value_log.size(), static_cast<size_t>(c.logged));
    if (c.logged == 2) {
      EXPECT_EQ(g_value_log[1], destruction_of(g_next_id - 1)) << "temporary kept";
    }

    // The lock was released.
    expect_other_thread_can_write("side_" + std::to_string(c.throwing_copy));
    // No null block was left: subscribing to every name walks every block.
    subscribe(quiet, "*", TRIGGER_NORMAL);

    // The next write creates the block properly and finds the pending list
    // as it was.
    clear_value_log();
    space()->write(name, value, 0, 1.0f);
    EXPECT_EQ(g_value_log.size(), 3u) << "not a first write";
    EXPECT_EQ(set_names<Tracked>(exact), Names{name});
    EXPECT_EQ(set_names<Tracked>(early), Names{name});
  }
}

TEST_F(SpaceTest, ThrowingCopyInReplacingWriteLeavesTheSpaceUsable) {
  const int all = watch("swap");
  Tracked first(1);
  space()->write("swap", first, 0, 1.0f);
  const int stored_id = g_next_id - 1;
  Tracked second(2);
  clear_value_log();
  g_copies_until_throw = 1;
  EXPECT_THROW(space()->write("swap", second, 0, 1.0f), CopyFailed);
  g_copies_until_throw = 0;
  EXPECT_EQ(g_value_log, Names{destruction_of(stored_id)});
  expect_other_thread_can_write("side");
  EXPECT_TRUE(set_names<Tracked>(all).empty()) << "a walk reached the destroyed value";

  // The block lost its value, so any write, even one below priority 1.0,
  // stores a copy, and the dead value is not destroyed a second time.
  Tracked third(3);
  clear_value_log();
  const int next = g_next_id;
  space()->write("swap", third, 0, 0.5f);
  EXPECT_EQ(g_value_log, Names{copy_of(next, third.id)});
  ASSERT_TRUE(inspect<Tracked>(all, "swap", [](Block<Tracked>* b) {
    EXPECT_EQ(b->value.value, 3);
    EXPECT_FALSE(b->erased);
  }));
}

// --- Writes: replacement and wake-ups ---

TEST_F(SpaceTest, PriorityBelowOneReplacesOnlyAnInvalidBlock) {
  const int all = watch("prio");
  auto stored = [&] {
    int value = -1;
    EXPECT_TRUE(inspect<int>(all, "prio", [&](Block<int>* b) { value = b->value; }));
    return value;
  };
  space()->write("prio", 1, 0, 1.0f);
  EXPECT_EQ(stored(), 1);
  const struct {
    int value;
    float priority;
    int stored;
  } steps[] = {
      {2, 0.5f, 1}, {3, 1.0f, 3}, {4, 2.0f, 4}, {5, 0.999f, 4}, {7, 0.0f, 4},
  };
  for (const auto& step : steps) {
    space()->write("prio", step.value, 0, step.priority);
    EXPECT_EQ(stored(), step.stored) << "write of " << step.value << " at " << step.priority;
  }

  // Once the sweep has marked the block, a low-priority write replaces it and
  // makes it valid again.
  Receiver receiver;
  space()->write("prio", 8, 100, 1.0f);
  receiver.subscribe("prio", TRIGGER_NORMAL);  // attached now: only the expiry wakes it
  ASSERT_TRUE(receiver.wakes().wait_for_count(1));
  space()->write("prio", 9, 0, 0.5f);
  EXPECT_EQ(stored(), 9);
  space()->write("prio", 10, 0, 0.5f);
  EXPECT_EQ(stored(), 9);
  EXPECT_TRUE(inspect<int>(all, "prio", [](Block<int>* b) {
    EXPECT_FALSE(b->erased);
    EXPECT_TRUE(b->isValid());
  }));
}

TEST_F(SpaceTest, BadArgumentsAreRejectedWithNothingChanged) {
  const int early = watch("bad.old");
  space()->write("bad.old", 1, 60000, 1.0f);
  int64_t deadline = 0;
  ASSERT_TRUE(
      inspect<int>(early, "bad.old", [&](Block<int>* b) { deadline = to_ms(b->validity); }));
  const int all = watch("bad*");  // attached to bad.old and pending for new names
  const struct {
    const char* name;
    int validity;
    float priority;
  } cases[] = {
      {"bad.old", 0, std::numeric_limits<float>::quiet_NaN()},
      {"bad.old", -1, 1.0f},
      {"bad.new", 0, std::numeric_limits<float>::quiet_NaN()},
      {"bad.new", -1, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.validity));
    EXPECT_THROW(space()->write(c.name, 2, c.validity, c.priority), std::invalid_argument);
  }
  EXPECT_TRUE(set_names<int>(all).empty()) << "a rejected write woke or created a block";
  EXPECT_TRUE(inspect<int>(early, "bad.old", [&](Block<int>* b) {
    EXPECT_EQ(b->value, 1);
    EXPECT_EQ(to_ms(b->validity), deadline);
  }));
}

// A '?' segment over the limit would make matching cost grow with the mask
// times the name; such a mask is refused before anything is attached or
// pending, and one at the limit works.
TEST_F(SpaceTest, MaskWithAnOverlongQuestionSegmentIsRefused) {
  const std::string at_limit(4096, '?');
  const std::string name(4096, 'n');
  space()->write("q." + name, 1, 0, 1.0f);
  for (const std::string& mask : {"q.*" + at_limit + "?", "q." + at_limit + "*x"}) {
    Proxy proxy(quiet);
    EXPECT_THROW(space()->trigger_attach(mask, &proxy, TRIGGER_MATCHING), std::length_error);
    space()->write("q." + name, 2, 0, 1.0f);   // existing: nothing attached
    space()->write("q.x" + name, 2, 0, 1.0f);  // new: nothing pending
    EXPECT_TRUE(set_names<int>(pid_of(&proxy)).empty()) << "a refused mask took effect";
  }
  const int fits = watch("q.*" + at_limit);
  space()->write("q." + name, 3, 0, 1.0f);
  EXPECT_EQ(set_names<int>(fits), Names{"q." + name});
}

TEST_F(SpaceTest, RefusedWriteStillRefreshesFillsSetsAndWakesEverySubscriber) {
  space()->write("stale", 1, 0, 1.0f);
  // One monitor each: triggers that meet on one monitor overwrite each other.
  Receiver normal_receiver;
  Receiver matching_receiver;
  normal_receiver.subscribe("stale", TRIGGER_NORMAL);
  Proxy* matching = matching_receiver.subscribe("stale", TRIGGER_MATCHING);
  EXPECT_TRUE(set_names<int>(pid_of(matching)).empty());

  const int64_t before = now_ms();
  // Every write here is refused. A wake-up that comes while its receiver is
  // not yet waiting is lost, so writes repeat until both were heard.
  auto heard = [&] {
    return normal_receiver.wakes().size() > 0 && matching_receiver.wakes().size() > 0;
  };
  for (int i = 0; i < 100 && !heard(); ++i) {
    space()->write("stale", 2, 60000, 0.5f);
    normal_receiver.wakes().wait_for_count(1, milliseconds(100));
    matching_receiver.wakes().wait_for_count(1, milliseconds(100));
  }
  EXPECT_TRUE(heard());
  EXPECT_EQ(set_names<int>(pid_of(matching)), Names{"stale"});
  EXPECT_TRUE(inspect<int>(pid_of(matching), "stale", [&](Block<int>* b) {
    EXPECT_EQ(b->value, 1) << "the write was not refused";
    EXPECT_GE(to_ms(b->validity), before + 60000) << "validity not refreshed";
  }));
}

// --- Subscriptions and the pending list ---
//
// A proxy is attached to a block exactly when a later write of it puts the
// block in the proxy's matching set. An exact mask "x" also matches the
// distinct name "x\0z", since a zero byte ends a name for matching: writing
// that name shows whether an exact entry for "x" is still pending.

const std::string kHiddenX("x\0z", 3);

TEST_F(SpaceTest, ExactPendingEntryEndsTheScanOfTheFirstWrite) {
  const int exact = watch("x");
  const int star = watch("*");
  space()->write("x", 1, 0, 1.0f);
  EXPECT_EQ(set_names<int>(exact), Names{"x"});
  EXPECT_TRUE(set_names<int>(star).empty()) << "the scan went past the exact entry";
  space()->write("x", 2, 0, 1.0f);
  EXPECT_TRUE(set_names<int>(star).empty()) << "attached to x after its first write";

  space()->write("y", 3, 0, 1.0f);
  EXPECT_EQ(set_names<int>(star), Names{"y"}) << "the wildcard entry left the pending list";
  space()->write(kHiddenX, 4, 0, 1.0f);
  EXPECT_EQ(set_names<int>(exact), Names{"x"}) << "the exact entry is still pending";
  EXPECT_EQ(set_names<int>(star), (Names{kHiddenX, "y"}));
}

TEST_F(SpaceTest, FirstWriteConsumesOnlyTheOlderOfTwoEqualExactEntries) {
  const int older = watch("x");
  const int younger = watch("x");
  space()->write("x", 1, 0, 1.0f);
  space()->write("x", 2, 0, 1.0f);
  EXPECT_EQ(set_names<int>(older), Names{"x"});
  EXPECT_TRUE(set_names<int>(younger).empty());
  space()->write(kHiddenX, 3, 0, 1.0f);
  EXPECT_EQ(set_names<int>(older), Names{"x"});
  EXPECT_EQ(set_names<int>(younger), Names{kHiddenX}) << "the younger entry stays pending";
}

TEST_F(SpaceTest, ExactMaskOfAnExistingBlockIsAttachedAndNotPending) {
  space()->write("x", 1, 0, 1.0f);
  const int exact = watch("x");
  EXPECT_TRUE(set_names<int>(exact).empty()) << "subscribing filled a set";
  space()->write("x", 2, 0, 1.0f);
  EXPECT_EQ(set_names<int>(exact), Names{"x"});
  space()->write(kHiddenX, 3, 0, 1.0f);
  EXPECT_EQ(set_names<int>(exact), Names{"x"}) << "the mask was also kept pending";
}

TEST_F(SpaceTest, WildcardMaskIsAttachedToExistingBlocksAndStaysPending) {
  for (const char* name : {"w1", "w2", "v1"})
    space()->write(name, 1, 0, 1.0f);
  const int w = watch("w*");
  EXPECT_TRUE(set_names<int>(w).empty()) << "subscribing filled a set";
  for (const char* name : {"w1", "w2", "v1"})
    space()->write(name, 2, 0, 1.0f);
  EXPECT_EQ(set_names<int>(w), (Names{"w1", "w2"}));
  space()->write("w3", 3, 0, 1.0f);
  space()->write("v2", 3, 0, 1.0f);
  EXPECT_EQ(set_names<int>(w), (Names{"w1", "w2", "w3"}));
}

TEST_F(SpaceTest, SubscribingWakesNobody) {
  space()->write("k", 1, 0, 1.0f);
  Receiver receiver;
  // Strengthens the negative check below: the receiver is surely back in its
  // wait before the subscriptions are made.
  kelvora::delay(20);
  receiver.subscribe("k", TRIGGER_NORMAL);                  // exact, existing block
  Proxy* all = receiver.subscribe("k*", TRIGGER_MATCHING);  // wildcard, existing block
  receiver.subscribe("kk", TRIGGER_NORMAL);                 // exact, pending
  // Strengthened by a short wait: a wrongful wake-up would be recorded by now.
  kelvora::delay(100);
  EXPECT_EQ(receiver.wakes().size(), 0u);
  EXPECT_TRUE(set_names<int>(pid_of(all)).empty());
  // The subscriptions are in place: the next write is heard.
  space()->write("k", 2, 0, 1.0f);
  EXPECT_TRUE(receiver.wakes().wait_for_count(1));
}

// --- Matching sets ---

TEST_F(SpaceTest, ReadsOfAnUnusedPidGiveAnEmptySet) {
  auto* proxy = new Proxy(quiet);
  const int pid = pid_of(proxy);
  EXPECT_TRUE(space()->read_begin(pid) == space()->read_end(pid));
  EXPECT_TRUE(space()->read_begin(pid) == space()->read_end(pid));
  // The set the reads made is the one that later fills.
  space()->trigger_attach("r", proxy, TRIGGER_MATCHING);
  space()->write("r", 1, 0, 1.0f);
  EXPECT_EQ(set_names<int>(pid), Names{"r"});
}

TEST_F(SpaceTest, SetsBelongToSubscriptionsNotToMonitors) {
  const int first = watch("s1");
  const int second = watch("s2");  // same monitor, own set
  space()->write("s1", 1, 0, 1.0f);
  space()->write("s2", 1, 0, 1.0f);
  EXPECT_EQ(set_names<int>(first), Names{"s1"});
  EXPECT_EQ(set_names<int>(second), Names{"s2"});
}

TEST_F(SpaceTest, SetHoldsABlockOnceThroughRewritesAndExpiry) {
  const int all = watch("*");
  for (int i = 0; i < 10; ++i)
    space()->write("often", i, 0, 1.0f);
  Receiver receiver;
  space()->write("brief", 0, 100, 1.0f);
  receiver.subscribe("brief", TRIGGER_NORMAL);  // woken by the expiry only
  ASSERT_TRUE(receiver.wakes().wait_for_count(1));
  EXPECT_EQ(set_names<int>(all), (Names{"brief", "often"}));
  EXPECT_TRUE(inspect<int>(all, "brief", [](Block<int>* b) {
    EXPECT_TRUE(b->erased);
    EXPECT_FALSE(b->isValid());
  }));
  space()->write("brief", 1, 0, 1.0f);
  EXPECT_EQ(set_names<int>(all), (Names{"brief", "often"}));
}

// --- Walks ---

TEST_F(SpaceTest, WalkKeepsOtherThreadsOutUntilItEnds) {
  const int pid = watch("guarded");
  space()->write("guarded", 1, 0, 1.0f);
  {
    SpaceIterator<int> it;
    it = space()->read_begin(pid);
    ASSERT_TRUE(it != space()->read_end(pid));
    BackgroundWrite writer("guarded", 2);
    // Strengthened by a short wait: an unheld walk would have let it finish.
    EXPECT_FALSE(writer.finished_within(milliseconds(100)));
    EXPECT_EQ(it->value, 1);
    ++it;
    EXPECT_FALSE(it != space()->read_end(pid));  // this comparison ends the walk
    EXPECT_TRUE(writer.finished_within(kelvora_test::kPatience));
  }
  EXPECT_TRUE(inspect<int>(pid, "guarded", [](Block<int>* b) { EXPECT_EQ(b->value, 2); }));
}

TEST_F(SpaceTest, WalkEndedEarlyLeavesNothingLocked) {
  const int pid = watch("held*");
  space()->write("held1", 1, 0, 1.0f);
  space()->write("held2", 2, 0, 1.0f);
  auto begin = [pid] { return space()->read_begin(pid); };
  auto end = [pid] { return space()->read_end(pid); };
  struct Way {
    const char* how;
    std::function<void()> walk;
  };
  const Way ways[] = {
      {"break, then the iterator goes",
       [&] {
         SpaceIterator<int> it;
         for (it = begin(); it != end(); ++it)
           break;
       }},
      {"return from inside the loop",
       [&] { EXPECT_TRUE(inspect<int>(pid, "held1", [](Block<int>*) {})); }},
      {"exception out of the loop",
       [&] {
         try {
           SpaceIterator<int> it;
           for (it = begin(); it != end(); ++it)
             throw std::runtime_error("leave");
         } catch (const std::runtime_error&) {
         }
       }},
      {"walked to the end, iterator still alive",
       [&] {
         SpaceIterator<int> it;
         for (it = begin(); it != end(); ++it) {
         }
         expect_other_thread_can_write("while_alive");
       }},
      {"started twice, then walked to the end",
       [&] {
         SpaceIterator<int> it;
         it = begin();
         it = begin();
         while (it != end())
           ++it;
         expect_other_thread_can_write("after_restart");
       }},
      {"nested walk inside an unfinished one",
       [&] {
         SpaceIterator<int> outer;
         outer = begin();
         SpaceIterator<int> inner;
         for (inner = begin(); inner != end(); ++inner) {
         }
       }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.how);
    way.walk();
    expect_other_thread_can_write("after_walk_" + std::to_string(n++));
  }
}

TEST_F(SpaceTest, SpaceCallsInsideAWalkRunWithinItsHold) {
  const int pid = watch("inner*");
  const int other = watch("other");
  space()->write("inner", 1, 0, 1.0f);
  // On a thread of its own, so that a deadlock is reported, not waited out.
  auto done = std::make_shared<Latch>(1);
  std::thread walker([&, done] {
    SpaceIterator<int> it;
    it = space()->read_begin(pid);
    if (it != space()->read_end(pid)) {
      space()->write("inner", 2, 0, 1.0f);  // replaces the value being read
      EXPECT_EQ(it->value, 2);
      space()->write("inner_new", 3, 0, 1.0f);  // joins the set being walked
      subscribe(quiet, "inner*", TRIGGER_MATCHING);
      EXPECT_TRUE(space()->read_begin(other) == space()->read_end(other));
      EXPECT_EQ(set_names<int>(pid), (Names{"inner", "inner_new"}));  // a nested walk
      {
        BackgroundWrite writer("inner", 4);
        // Strengthened by a short wait: none of the calls above ended the hold.
        EXPECT_FALSE(writer.finished_within(milliseconds(100)));
        EXPECT_EQ(it->value, 2);
        while (it != space()->read_end(pid))
          ++it;
        EXPECT_TRUE(writer.finished_within(kelvora_test::kPatience));
      }
    } else {
      ADD_FAILURE() << "empty set";
    }
    done->count_down();
  });
  if (!done->wait()) blocked_for_good("space calls inside a walk");
  walker.join();
  EXPECT_TRUE(inspect<int>(pid, "inner", [](Block<int>* b) { EXPECT_EQ(b->value, 4); }));
}

// --- Expiry sweep ---

TEST_F(SpaceTest, RefreshedBlockLivesThenExpiresOnceAfterItsDeadline) {
  const int all = watch("*");
  space()->write("forever", 0, 0, 1.0f);
  constexpr int kValidity = 200;
  // Rewritten every 20 ms for three times its validity.
  int64_t last_write = now_ms();
  space()->write("life", 0, kValidity, 1.0f);
  for (int round = 1; round <= 30; ++round) {
    kelvora::delay(20);
    bool erased = false;
    EXPECT_TRUE(inspect<int>(all, "life", [&](Block<int>* b) { erased = b->erased; }));
    // Only a stall of this thread past the deadline excuses a mark.
    if (erased) {
      EXPECT_GT(now_ms(), last_write + kValidity) << "marked early, round " << round;
    }
    last_write = now_ms();
    space()->write("life", round, kValidity, 1.0f);
  }

  Receiver receiver;
  Proxy* sub = receiver.subscribe("life", TRIGGER_MATCHING);  // only the expiry wakes it
  int64_t deadline = 0;
  EXPECT_TRUE(inspect<int>(all, "life", [&](Block<int>* b) { deadline = to_ms(b->validity); }));
  ASSERT_TRUE(receiver.wakes().wait_for_count(1));
  const Wake woken = receiver.wakes().snapshot()[0];
  EXPECT_EQ(woken.pid, sub->pid());
  EXPECT_GT(woken.at_ms, deadline);
  EXPECT_LE(woken.at_ms, deadline + 100);
  EXPECT_EQ(set_names<int>(pid_of(sub)), Names{"life"});
  EXPECT_TRUE(inspect<int>(all, "life", [](Block<int>* b) {
    EXPECT_TRUE(b->erased);
    EXPECT_FALSE(b->isValid());
    EXPECT_EQ(b->value, 30);
  }));
  // Strengthened by a short wait: five more passes leave the mark alone.
  kelvora::delay(100);
  EXPECT_EQ(receiver.wakes().size(), 1u);

  // A write revives it (and wakes the subscriber); its next expiry wakes it again.
  space()->write("life", 31, 50, 1.0f);
  EXPECT_TRUE(inspect<int>(all, "life", [&](Block<int>* b) {
    EXPECT_FALSE(b->erased);
    EXPECT_TRUE(b->isValid());
    deadline = to_ms(b->validity);
  }));
  ASSERT_TRUE(receiver.wakes().wait_for_count(3));
  EXPECT_GT(receiver.wakes().snapshot()[2].at_ms, deadline);

  EXPECT_TRUE(inspect<int>(all, "forever", [](Block<int>* b) {
    EXPECT_FALSE(b->erased) << "no limit, yet marked";
    EXPECT_TRUE(b->isValid());
  }));
}

TEST_F(SpaceTest, LateSubscriberIsNotWokenByAnEarlierExpiry) {
  Receiver witness;
  space()->write("gone", 1, 100, 1.0f);
  witness.subscribe("gone", TRIGGER_NORMAL);  // woken by the expiry only
  ASSERT_TRUE(witness.wakes().wait_for_count(1));
  const int late = watch("gone");
  // Strengthened by a short wait: five more passes skip the marked block.
  kelvora::delay(100);
  EXPECT_TRUE(set_names<int>(late).empty());
  EXPECT_EQ(witness.wakes().size(), 1u);
  space()->write("gone", 2, 0, 1.0f);
  EXPECT_EQ(set_names<int>(late), Names{"gone"});
}

TEST_F(SpaceTest, BlocksExpiringInOnePassWakeInNameOrder) {
  // One receiver hears the proxies of blocks "0", "a", "b" and "c", written
  // and subscribed in the order b, a, c, 0. Its monitor may lose a trigger but
  // never reorders them, so what it records is a subsequence of the real
  // order. Filler blocks between the names keep the pass busy, so that the
  // receiver catches each one; "0" only wakes it from a long sleep, which may
  // take longer than a gap. An incomplete record is retried (a loaded
  // machine may need many attempts), one out of order fails.
  constexpr int kFillers = 400;
  constexpr int kFillerProxies = 200;
  constexpr int kValidity = 20;
  const char* const kNamesInOrder[] = {"0", "a", "b", "c"};
  Proxy stall_proxy(quiet);
  const int stall = pid_of(&stall_proxy);
  bool complete = false;
  for (int attempt = 0; attempt < 30 && !complete; ++attempt) {
    const std::string prefix = "order" + std::to_string(attempt) + "_";
    Receiver receiver;
    std::vector<uint32_t> pids(4);
    {
      // Holding a walk keeps the sweep out until every block below expired.
      SpaceIterator<int> hold;
      hold = space()->read_begin(stall);
      for (const char* gap : {"0#*", "a#*", "b#*"}) {
        for (int i = 0; i < kFillerProxies; ++i)
          subscribe(quiet, prefix + gap, TRIGGER_MATCHING);
      }
      for (const char* name : {"b", "a", "c", "0"})
        space()->write(prefix + name, 0, kValidity, 1.0f);
      for (int i = 0; i < kFillers; ++i) {
        for (const char* gap : {"0#", "a#", "b#"})
          space()->write(prefix + gap + std::to_string(i), 0, kValidity, 1.0f);
      }
      for (int i : {2, 1, 3, 0})
        pids[i] = receiver.subscribe(prefix + kNamesInOrder[i], TRIGGER_NORMAL)->pid();
      sleep_past(now_ms() + kValidity);
    }
    receiver.wait_until_heard(pids[3], milliseconds(2000));
    std::vector<int> order;
    for (const Wake& w : receiver.wakes().snapshot())
      order.push_back(static_cast<int>(std::find(pids.begin(), pids.end(), w.pid) - pids.begin()));
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end())
        << "attempt " << attempt << ": woken out of name order";
    complete = order.size() >= 3 && order[order.size() - 3] == 1;
  }
  EXPECT_TRUE(complete) << "no attempt heard all of a, b and c";
}

// --- Concurrency ---

struct Reading {
  int n;
  std::string text;  // always spells n
};

TEST(SpaceConcurrency, WritersReadersAndSubscribersRunTogether) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kNames = 4;
  constexpr int kRounds = 1000;
  Monitor quiet;
  std::vector<Space*> seen(kWriters + kReaders, nullptr);
  std::vector<int> reader_pid(kReaders, 0);
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> writes{0};
  std::atomic<int> torn{0};
  std::atomic<long> valid_reads{0};
  Latch start(1);
  Latch subscribed(kReaders);
  Latch readers_saw_blocks(kReaders);
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.wait();
      seen[w] = Space::getSpace();  // the first calls of the process, all at once
      subscribed.wait();
      for (int round = 0; round < kRounds; ++round) {
        // Halfway, every reader has read blocks: the walks overlap the writes.
        if (round == kRounds / 2) {
          EXPECT_TRUE(readers_saw_blocks.wait());
        }
        const int n = round * kWriters + w;
        const Reading value{n, std::to_string(n)};
        // Short validities let the sweep mark blocks meanwhile, so that
        // low-priority writes are sometimes stored and sometimes refused.
        const int validity = round % 3 == 0 ? 1 : 30;
        const float priority = round % 2 == 0 ? 1.0f : 0.5f;
        space()->write("c_shared", value, validity, priority);
        space()->write("c" + std::to_string(w) + "_" + std::to_string(round % kNames), value,
                       validity, priority);
        writes.fetch_add(1);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      start.wait();
      seen[kWriters + r] = Space::getSpace();
      reader_pid[r] = pid_of(subscribe(quiet, "c*", TRIGGER_MATCHING));
      subscribed.count_down();
      bool saw_blocks = false;
      for (int walk = 0; writers_left.load() > 0; ++walk) {
        const long writes_before = writes.load();
        int read = 0;
        SpaceIterator<Reading> it;
        for (it = space()->read_begin(reader_pid[r]); it != space()->read_end(reader_pid[r]);
             ++it) {
          if (it->value.text != std::to_string(it->value.n)) torn.fetch_add(1);
          valid_reads.fetch_add(it->isValid() ? 1 : 0);
          ++read;
        }
        if (read > 0 && !saw_blocks) {
          saw_blocks = true;
          readers_saw_blocks.count_down();
        }
        if (walk % 50 == 0 && walk < 500) subscribe(quiet, "c*", TRIGGER_MATCHING);
        // One walk per round of writes at most: walking back to back would
        // keep the writers from the lock for as long as they are not done.
        while (writes.load() == writes_before && writers_left.load() > 0)
          std::this_thread::yield();
      }
    });
  }
  start.count_down();
  for (std::thread& t : threads)
    t.join();

  EXPECT_EQ(torn.load(), 0);
  for (Space* s : seen)
    EXPECT_EQ(s, Space::getSpace());
  Names expected{"c_shared"};
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kNames; ++k)
      expected.push_back("c" + std::to_string(w) + "_" + std::to_string(k));
  }
  std::sort(expected.begin(), expected.end());
  for (int r = 0; r < kReaders; ++r)
    EXPECT_EQ(set_names<Reading>(reader_pid[r]), expected) << "reader " << r;
}

// --- Detaching subscriptions ---

TEST_F(SpaceTest, DetachedProxyLeavesBlocksPendingListAndSet) {
  space()->write("d1", 1, 0, 1.0f);
  space()->write("d2", 1, 0, 1.0f);
  auto* proxy = new Proxy(quiet);
  const int pid = pid_of(proxy);
  space()->trigger_attach("d1", proxy, TRIGGER_MATCHING);  // exact, attached
  space()->trigger_attach("d*", proxy, TRIGGER_MATCHING);  // attached and pending
  space()->trigger_attach("dz", proxy, TRIGGER_MATCHING);  // exact, pending
  space()->write("d1", 2, 0, 1.0f);
  ASSERT_EQ(set_names<int>(pid), Names{"d1"});
  const int witness = watch("d*");

  EXPECT_TRUE(space()->trigger_detach(proxy));
  EXPECT_TRUE(set_names<int>(pid).empty()) << "the set was not freed";
  for (const char* name : {"d1", "d2", "d3", "dz"})
    space()->write(name, 3, 0, 1.0f);
  EXPECT_TRUE(set_names<int>(pid).empty()) << "a detached proxy still matched";
  EXPECT_EQ(set_names<int>(witness), (Names{"d1", "d2", "d3", "dz"}));
  EXPECT_FALSE(space()->trigger_detach(proxy)) << "detached twice";
  Proxy never(quiet);
  EXPECT_FALSE(space()->trigger_detach(&never));
  delete proxy;  // nothing in the space refers to it any more
  space()->write("d1", 4, 10, 1.0f);
}

TEST_F(SpaceTest, DetachInsideAWalkOfItsOwnSet) {
  auto* proxy = new Proxy(quiet);
  const int pid = pid_of(proxy);
  space()->trigger_attach("dw*", proxy, TRIGGER_MATCHING);
  space()->write("dw1", 1, 0, 1.0f);
  space()->write("dw2", 2, 0, 1.0f);
  int seen = 0;
  {
    SpaceIterator<int> it;
    for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it) {
      if (seen++ == 0) {
        EXPECT_TRUE(space()->trigger_detach(proxy));
      }
    }
  }
  EXPECT_EQ(seen, 2) << "the walk's set went away under it";
  EXPECT_TRUE(set_names<int>(pid).empty());
  expect_other_thread_can_write("dw3");
  delete proxy;
}

// `read_begin` lets go of the lock before the walk's assignment takes it:
// a detach in between frees the set that the returned position points into.
// First the window is held open by latches, then walks race detaches.
TEST(SpaceConcurrency, DetachBetweenReadBeginAndTheWalksAssignment) {
  Monitor quiet;
  auto proxy = std::make_unique<Proxy>(quiet);
  const int pid = pid_of(proxy.get());
  space()->write("rb1", 1, 0, 1.0f);
  space()->write("rb2", 2, 0, 1.0f);
  space()->trigger_attach("rb*", proxy.get(), TRIGGER_MATCHING);
  space()->write("rb1", 1, 0, 1.0f);
  ASSERT_EQ(set_names<int>(pid), (Names{"rb1"}));

  Latch begun(1);
  Latch detached(1);
  size_t walked = 99;
  std::thread walker([&] {
    const Space::MatchingSet::const_iterator begin = space()->read_begin(pid);
    begun.count_down();
    detached.wait();
    walked = 0;
    SpaceIterator<int> it;
    for (it = begin; it != space()->read_end(pid); ++it)
      ++walked;
  });
  ASSERT_TRUE(begun.wait());
  EXPECT_TRUE(space()->trigger_detach(proxy.get()));
  detached.count_down();
  walker.join();
  EXPECT_EQ(walked, 0u) << "the walk of a detached pid was not empty";

  std::atomic<bool> stop{false};
  std::thread walks([&] {
    while (!stop.load()) {
      SpaceIterator<int> it;
      for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it)
        EXPECT_EQ(it->value, it->name == "rb1" ? 1 : 2);
    }
  });
  for (int round = 0; round < 2000; ++round) {
    space()->trigger_attach("rb*", proxy.get(), TRIGGER_MATCHING);
    space()->write(round % 2 == 0 ? "rb1" : "rb2", round % 2 == 0 ? 1 : 2, 0, 1.0f);
    space()->trigger_detach(proxy.get());
  }
  stop.store(true);
  walks.join();
}

TEST(SpaceConcurrency, NoTriggerAfterDetachReturns) {
  // Writers and the sweep keep reaching the proxies while they are detached
  // and then destroyed; a trigger after the return would touch freed memory.
  constexpr int kWriters = 3;
  std::atomic<bool> stop{false};
  Monitor quiet;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i)
        space()->write("dt" + std::to_string((i + w) % 8), i, 1 + i % 3, 1.0f);
    });
  }
  for (int round = 0; round < 200; ++round) {
    auto proxy = std::make_unique<Proxy>(quiet);
    space()->trigger_attach(round % 2 == 0 ? "dt*" : "dt3", proxy.get(),
                            round % 3 == 0 ? TRIGGER_NORMAL : TRIGGER_MATCHING);
    std::this_thread::yield();
    EXPECT_TRUE(space()->trigger_detach(proxy.get()));
  }
  stop.store(true);
  for (std::thread& t : writers)
    t.join();
}

// --- Indexes: the pending buckets ---

// Each row subscribes its masks in order (one matching-kind proxy each), then
// writes `name` for the first time; `attached` lists the masks whose proxy the
// write attached. `#` stands for a prefix of the row's own.
TEST_F(SpaceTest, FirstWriteAttachesWhatTheOrderedScanWould) {
  struct Case {
    int line;
    std::vector<std::string> masks;
    std::string name;
    std::vector<int> attached;
  };
  const Case cases[] = {
      {__LINE__, {"#x", "*"}, "#x", {0}},
      {__LINE__, {"*", "#x"}, "#x", {0, 1}},
      {__LINE__, {"#*", "#x", "*"}, "#x", {0, 1}},
      {__LINE__, {"#x", "#*"}, "#x", {0}},
      {__LINE__, {"#x*", "#xy", "*y", "#xy", "#?y"}, "#xy", {0, 1}},
      {__LINE__, {"#ab*", "#a*", "#?bc", "*c", "#abc", "#abc*"}, "#abc", {0, 1, 2, 3, 4}},
      {__LINE__, {"#b*", "#abc", "#a?c"}, "#abc", {1}},
      {__LINE__, {"#abcd*", "#ab", "#abc?"}, "#abc", {}},
      {__LINE__, {"#x", "#x*"}, std::string("#x\0z", 4), {0}},
      {__LINE__, {std::string("#x\0*", 4), "#x*"}, "#x", {0}},
      {__LINE__, {"#?", "#", "#*"}, "#", {1}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    const std::string tag = "pend" + std::to_string(row++) + ".";
    auto tagged = [&](std::string s) {
      const size_t at = s.find('#');
      return at == std::string::npos ? s : s.replace(at, 1, tag);
    };
    std::vector<int> pids;
    for (const std::string& mask : c.masks)
      pids.push_back(watch(tagged(mask)));
    space()->write(tagged(c.name), 1, 0, 1.0f);
    std::vector<int> attached;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (!set_names<int>(pids[i]).empty()) attached.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(attached, c.attached);
  }
}

// A plain model of the ordered pending list and of attachment, against which
// random subscriptions (some adding a mask, perhaps one it has already, to a
// proxy subscribed before), detaches and first writes are compared.
TEST_F(SpaceTest, IndexedAttachAgreesWithAnOrderedScan) {
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](const char* alphabet, int max_len) {
    std::string s;
    const int len = static_cast<int>(rng() % (max_len + 1));
    const size_t n = std::strlen(alphabet);
    for (int i = 0; i < len; ++i)
      s += alphabet[rng() % n];
    return s;
  };
  struct Sub {
    Proxy* proxy;
    std::set<std::string> attached;
    bool detached = false;
  };
  std::vector<Sub> subs;
  std::vector<std::pair<std::string, size_t>> pending;  // mask, subscriber
  std::set<std::string> existing;
  auto live = [&] {
    size_t i = rng() % subs.size();
    while (subs[i].detached)
      i = (i + 1) % subs.size();
    return i;
  };
  size_t live_count = 0;
  for (int step = 0; step < 1500; ++step) {
    const unsigned op = rng() % 8;
    if (op < 4) {
      const std::string mask = rng() % 4 == 0 ? pick("abc*?", 3) : "r" + pick("abc*?", 3);
      size_t at = subs.size();
      if (op == 3 && live_count > 0) {
        at = live();
        space()->trigger_attach(mask, subs[at].proxy, TRIGGER_MATCHING);
      } else {
        subs.push_back({subscribe(quiet, mask, TRIGGER_MATCHING), {}});
        ++live_count;
      }
      bool found = false;
      for (const std::string& name : existing) {
        if (Space::wildcard(mask, name)) {
          subs[at].attached.insert(name);
          found = true;
        }
      }
      if (Space::is_wildcard(mask) || !found) pending.emplace_back(mask, at);
    } else if (op == 4 && live_count > 0) {
      const size_t at = live();
      space()->trigger_detach(subs[at].proxy);
      subs[at].detached = true;
      --live_count;
      pending.erase(std::remove_if(pending.begin(), pending.end(),
                                   [&](const auto& entry) { return entry.second == at; }),
                    pending.end());
    } else {
      const std::string name = "r" + pick("abc", 3);
      if (existing.insert(name).second) {
        for (auto entry = pending.begin(); entry != pending.end(); ++entry) {
          if (!Space::wildcard(entry->first, name)) continue;
          subs[entry->second].attached.insert(name);
          if (!Space::is_wildcard(entry->first)) {
            pending.erase(entry);
            break;
          }
        }
      }
      space()->write(name, step, 0, 1.0f);
    }
  }
  // One more write of every block puts it in the set of each proxy attached to it.
  for (const std::string& name : existing)
    space()->write(name, -1, 0, 1.0f);
  for (size_t i = 0; i < subs.size(); ++i) {
    Names seen;
    for (const std::string& name : set_names<int>(pid_of(subs[i].proxy))) {
      if (existing.count(name) != 0) seen.push_back(name);
    }
    const Names want =
        subs[i].detached ? Names{} : Names(subs[i].attached.begin(), subs[i].attached.end());
    EXPECT_EQ(seen, want) << "subscriber " << i << (subs[i].detached ? " (detached)" : "");
  }
  EXPECT_EQ(kelvora::stats().pending_masks, pending.size()) << "entries left behind";
  for (const Sub& sub : subs) {
    if (sub.detached) delete sub.proxy;  // nothing in the space refers to it any more
  }
}

// --- Indexes: deadlines ---

TEST_F(SpaceTest, RewrittenDeadlinesExpireOnceAtTheLatestDeadline) {
  struct Case {
    const char* name;
    std::vector<int> validities;  // written in turn; the last one counts
  };
  const Case cases[] = {
      // Spans long enough that a loaded machine subscribes before they end.
      {"dl.earlier", {5000, 240}},
      {"dl.later", {120, 1000}},
      {"dl.same", {320, 320, 320}},
      {"dl.unlimited", {120, 0}},
      {"dl.limited_again", {0, 120, 0, 240}},
  };
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<int64_t> deadlines;
  const int all = watch("dl.*");
  for (const Case& c : cases) {
    for (int validity : c.validities)
      space()->write(c.name, validity, validity, 1.0f);
    receivers.push_back(std::make_unique<Receiver>());
    receivers.back()->subscribe(c.name, TRIGGER_NORMAL);  // only an expiry wakes it
    int64_t deadline = 0;
    EXPECT_TRUE(inspect<int>(all, c.name, [&](Block<int>* b) { deadline = to_ms(b->validity); }));
    deadlines.push_back(deadline);
  }
  for (size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (deadlines[i] == 0) continue;
    ASSERT_TRUE(receivers[i]->wakes().wait_for_count(1));
    EXPECT_GT(receivers[i]->wakes().snapshot()[0].at_ms, deadlines[i]) << "expired early";
  }
  // Strengthened by a short wait: later passes leave every mark alone.
  kelvora::delay(100);
  for (size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(receivers[i]->wakes().size(), deadlines[i] == 0 ? 0u : 1u);
  }
  EXPECT_LT(receivers[0]->wakes().snapshot()[0].at_ms, deadlines[0] + 4000)
      << "the earlier deadline was not honoured";

  // Expired, then written again: it expires again, once, at its new deadline.
  space()->write("dl.earlier", 0, 40, 1.0f);
  int64_t deadline = 0;
  EXPECT_TRUE(
      inspect<int>(all, "dl.earlier", [&](Block<int>* b) { deadline = to_ms(b->validity); }));
  ASSERT_TRUE(receivers[0]->wakes().wait_for_count(3));  // the write, then the expiry
  EXPECT_GT(receivers[0]->wakes().snapshot()[2].at_ms, deadline);
}

TEST_F(SpaceTest, ManyBlocksExpiringInOnePassAreAllMarked) {
  // A pass run by hand, while the space's own sweep is held off by a walk.
  const int all = watch("batch.*");
  constexpr int kBlocks = 3000;
  int64_t latest = 0;
  {
    SpaceIterator<int> hold;
    hold = space()->read_begin(all);
    for (int i = 0; i < kBlocks; ++i)
      space()->write("batch." + std::to_string((i * 7919) % kBlocks), i, 1 + i % 5, 1.0f);
    latest = now_ms() + 5;
    sleep_past(latest);
    kelvora::internal::sweep_once();  // inside the walk's hold
    int marked = 0;
    for (hold = space()->read_begin(all); hold != space()->read_end(all); ++hold)
      marked += hold->erased ? 1 : 0;
    EXPECT_EQ(marked, kBlocks);
  }
}

// --- Checked block types ---

TEST_F(SpaceTest, WriteOrReadWithAnotherTypeThrowsAndChangesNothing) {
  const int all = watch("typed.*");
  const int ints_only = watch("typed.int");
  space()->write("typed.int", 7, 60000, 1.0f);
  space()->write("typed.text", std::string("seven"), 0, 1.0f);
  int64_t deadline = 0;
  ASSERT_TRUE(
      inspect<int>(ints_only, "typed.int", [&](Block<int>* b) { deadline = to_ms(b->validity); }));
  const int later = watch("typed.int");  // attached: a write would fill its set
  try {
    space()->write("typed.int", std::string("eight"), 0, 1.0f);
    ADD_FAILURE() << "no exception";
  } catch (const kelvora::BlockTypeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("typed.int"), std::string::npos) << what;
    EXPECT_NE(what.find("int"), std::string::npos) << what;
    EXPECT_NE(what.find("string"), std::string::npos) << what;
  }
  EXPECT_THROW(space()->write("typed.int", 8.0, 0, 0.5f), std::logic_error);
  expect_other_thread_can_write("side.typed");
  EXPECT_TRUE(set_names<int>(later).empty()) << "a refused type woke a subscriber";

  // A reader of several types asks first; reading as another type throws.
  int ints = 0;
  int texts = 0;
  SpaceIterator<int> it;
  for (it = space()->read_begin(all); it != space()->read_end(all); ++it) {
    if (it.holds<std::string>()) {
      ++texts;
      EXPECT_EQ(it.type(), typeid(std::string));
      EXPECT_EQ(it.block()->name, "typed.text");
      EXPECT_THROW((void)it->value, kelvora::BlockTypeError);
      continue;
    }
    ++ints;
    EXPECT_EQ(it->value, 7);
    EXPECT_EQ(to_ms(it->validity), deadline);
  }
  EXPECT_EQ(ints, 1);
  EXPECT_EQ(texts, 1);
}

// --- Walks on the wrong thread ---

TEST_F(SpaceTest, IteratorDestroyedOnAnotherThreadReleasesNothingThere) {
  const int pid = watch("moved");
  space()->write("moved", 1, 0, 1.0f);
  auto it = std::make_unique<SpaceIterator<int>>();
  std::thread walker([&] {
    *it = space()->read_begin(pid);
    EXPECT_TRUE(*it != space()->read_end(pid));
    kelvora::internal::end_walks_of_this_thread();  // as an agent does before it waits
  });
  walker.join();
  auto go = std::make_shared<Latch>(1);
  auto done = std::make_shared<Latch>(1);
  std::thread other([&, go, done] {
    it.reset();  // on a thread that never walked
    go->wait();
    space()->write("moved", 2, 0, 1.0f);
    done->count_down();
  });
  {
    SpaceIterator<int> hold;
    hold = space()->read_begin(pid);
    go->count_down();
    // Strengthened by a short wait: a thread that lost track of its lock
    // would write through the walk.
    EXPECT_FALSE(done->wait(milliseconds(100))) << "a write ran inside another thread's walk";
  }
  if (!done->wait()) blocked_for_good("write after the walk");
  other.join();
}

// --- Writers in parallel ---

// Two stores that must never be seen apart: every copy writes `a`, yields,
// then writes `b`.
struct Pair {
  long a = 0;
  long b = 0;
  Pair() = default;
  explicit Pair(long n) : a(n), b(n) {}
  Pair(const Pair& other) : a(other.a) {
    std::this_thread::yield();
    b = other.b;
  }
  Pair& operator=(const Pair&) = delete;
};

TEST(SpaceConcurrency, WalksNeverSeeAHalfDoneWrite) {
  constexpr int kWriters = 8;
  constexpr int kWalkers = 2;
  constexpr int kBlocks = 6;
  constexpr int kRounds = 1500;
  Monitor quiet;
  std::vector<int> pids;
  for (int w = 0; w < kWalkers; ++w)
    pids.push_back(pid_of(subscribe(quiet, "torn.*", TRIGGER_MATCHING)));
  for (int b = 0; b < kBlocks; ++b)
    space()->write("torn." + std::to_string(b), Pair(0), 0, 1.0f);
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Short validities keep the sweep marking these blocks meanwhile.
        space()->write("torn." + std::to_string((round + w) % kBlocks), Pair(round * kWriters + w),
                       round % 4 == 0 ? 1 : 0, 1.0f);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int w = 0; w < kWalkers; ++w) {
    threads.emplace_back([&, w] {
      while (writers_left.load() > 0) {
        SpaceIterator<Pair> it;
        for (it = space()->read_begin(pids[w]); it != space()->read_end(pids[w]); ++it) {
          if (it->value.a != it->value.b) torn.fetch_add(1);
          reads.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(SpaceConcurrency, WritersRaceCreationAndSubscription) {
  constexpr int kCreators = 3;
  constexpr int kHotWriters = 3;
  constexpr int kNew = 300;
  Monitor quiet;
  for (int k = 0; k < 4; ++k)
    space()->write("race.hot" + std::to_string(k), 0, 0, 1.0f);
  std::vector<int> early;
  early.push_back(pid_of(subscribe(quiet, "race.*", TRIGGER_MATCHING)));
  std::atomic<int> busy{kCreators};
  std::vector<int> late;  // subscribed while blocks are created
  std::vector<std::thread> threads;
  for (int c = 0; c < kCreators; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kNew; ++i)
        space()->write("race.c" + std::to_string(c) + "." + std::to_string(i), i, i % 3, 1.0f);
      busy.fetch_sub(1);
    });
  }
  for (int h = 0; h < kHotWriters; ++h) {
    threads.emplace_back([&, h] {
      for (int i = 0; busy.load() > 0; ++i)
        space()->write("race.hot" + std::to_string((i + h) % 4), i, 0, 1.0f);
    });
  }
  threads.emplace_back([&] {
    while (busy.load() > 0)
      late.push_back(pid_of(subscribe(quiet, "race.*", TRIGGER_MATCHING)));
  });
  for (std::thread& t : threads)
    t.join();
  // One more write of every block must reach every subscriber, whenever it
  // subscribed: as an attachment to the blocks that existed, as a pending
  // entry for the rest.
  Names all;
  for (int k = 0; k < 4; ++k)
    all.push_back("race.hot" + std::to_string(k));
  for (int c = 0; c < kCreators; ++c) {
    for (int i = 0; i < kNew; ++i)
      all.push_back("race.c" + std::to_string(c) + "." + std::to_string(i));
  }
  for (const std::string& name : all)
    space()->write(name, -1, 0, 1.0f);
  std::sort(all.begin(), all.end());
  late.insert(late.end(), early.begin(), early.end());
  ASSERT_FALSE(late.empty());
  for (int pid : late)
    EXPECT_EQ(set_names<int>(pid), all) << "pid " << pid;
}

// --- Statistics ---

// A script of subscriptions, writes (accepted, refused by priority, rejected
// as bad input or as another type), an expiry and detaches. After each step
// the space's figures in kelvora::stats() have moved from where they were
// before the script by the step's cumulative changes.
TEST(SpaceStats, FiguresFollowAScriptOfWritesRefusalsAndExpiries) {
  // The sweep's figures are set by the first pass of the space's thread.
  space();
  const auto give_up = std::chrono::steady_clock::now() + kelvora_test::kPatience;
  while (kelvora::stats().sweep_last_ns == 0 && std::chrono::steady_clock::now() < give_up)
    kelvora::delay(1);
  ASSERT_GT(kelvora::stats().sweep_last_ns, 0) << "no sweep pass was recorded";
  Monitor quiet;
  Proxy star(quiet);
  Proxy exact(quiet);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    const char* what;
    std::function<void()> act;
    int64_t blocks, pending, subscriptions, accepted, refused, expiries;
  };
  const Step steps[] = {
      {"a pattern subscription", [&] { space()->trigger_attach("st.*", &star, TRIGGER_MATCHING); },
       0, 1, 1, 0, 0, 0},
      {"an exact one, of a name not yet written",
       [&] { space()->trigger_attach("st.x", &exact, TRIGGER_NORMAL); }, 0, 2, 2, 0, 0, 0},
      {"a second mask of the same proxy",
       [&] { space()->trigger_attach("st.y*", &star, TRIGGER_MATCHING); }, 0, 3, 2, 0, 0, 0},
      {"a first write", [&] { space()->write("st.a", 1, 0, 0.5f); }, 1, 3, 2, 1, 0, 0},
      {"the first write of the exact name", [&] { space()->write("st.x", 1, 0, 1.0f); }, 2, 2, 2, 2,
       0, 0},
      {"a priority of 1.0 or more replaces", [&] { space()->write("st.a", 2, 0, 2.0f); }, 2, 2, 2,
       3, 0, 0},
      {"a priority below the block's 1.0 is refused", [&] { space()->write("st.a", 3, 0, 0.5f); },
       2, 2, 2, 3, 1, 0},
      {"bad input and another type are neither",
       [&] {
         EXPECT_THROW(space()->write("st.a", 4, 0, nan), std::invalid_argument);
         EXPECT_THROW(space()->write("st.a", 4, -1, 5.0f), std::invalid_argument);
         EXPECT_THROW(space()->write("st.a", 4.0, 0, 5.0f), kelvora::BlockTypeError);
       },
       2, 2, 2, 3, 1, 0},
      {"a short-lived block expires once",
       [&] {
         space()->write("st.e", 1, 30, 2.0f);
         kelvora::delay(40);
         kelvora::internal::sweep_once();  // marked by now, by this pass or the sweep's
         kelvora::internal::sweep_once();
       },
       3, 2, 2, 4, 1, 1},
      {"the expired block takes a lower priority", [&] { space()->write("st.e", 2, 0, 0.5f); }, 3,
       2, 2, 5, 1, 1},
      {"the pattern proxy detached", [&] { EXPECT_TRUE(space()->trigger_detach(&star)); }, 3, 0, 1,
       5, 1, 1},
      {"the exact proxy detached", [&] { EXPECT_TRUE(space()->trigger_detach(&exact)); }, 3, 0, 0,
       5, 1, 1},
  };
  const kelvora::Stats before = kelvora::stats();
  const auto moved = [](uint64_t now, uint64_t then) {
    return static_cast<int64_t>(now) - static_cast<int64_t>(then);
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const kelvora::Stats s = kelvora::stats();
    EXPECT_EQ(moved(s.blocks, before.blocks), step.blocks);
    EXPECT_EQ(moved(s.pending_masks, before.pending_masks), step.pending);
    EXPECT_EQ(moved(s.subscriptions, before.subscriptions), step.subscriptions);
    EXPECT_EQ(moved(s.writes_accepted, before.writes_accepted), step.accepted);
    EXPECT_EQ(moved(s.writes_refused, before.writes_refused), step.refused);
    EXPECT_EQ(moved(s.expiries, before.expiries), step.expiries);
  }
  const kelvora::Stats after = kelvora::stats();
  EXPECT_GE(after.sweep_longest_ns, after.sweep_last_ns);
}

// Writes from several threads at once, accepted and refused, each losing a
// wake per subscriber nobody waits on; and in each thread, after its last
// write, a thread_local destructor that writes and notifies once more (run
// when the thread's own bookkeeping is already ending), and a pthread key's
// destructor that notifies (run after every thread_local destructor). Once
// the threads are joined, stats() holds every one of those counts once.
pthread_key_t g_late_key;
Monitor* g_unheard = nullptr;  // nobody ever waits on it: each notification is lost

struct LateWrite {
  bool armed = false;
  ~LateWrite() {
    if (!armed) return;
    space()->write("sc.accepted", 0, 0, 1.0f);  // two more lost wakes
    g_unheard->notify(nullptr);
  }
};
thread_local LateWrite t_late_write;

TEST(SpaceStats, EveryThreadsWritesAndLostWakesAreCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 3000;
  static Monitor unheard;
  g_unheard = &unheard;
  ASSERT_EQ(pthread_key_create(&g_late_key, [](void*) { g_unheard->notify(nullptr); }), 0);
  Proxy first(unheard);
  Proxy second(unheard);
  space()->write("sc.accepted", 0, 0, 1.0f);
  space()->write("sc.refused", 0, 0, 2.0f);  // kept: writes below 2.0 are refused
  space()->trigger_attach("sc.accepted", &first, TRIGGER_NORMAL);
  space()->trigger_attach("sc.accepted", &second, TRIGGER_MATCHING);
  const kelvora::Stats before = kelvora::stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      t_late_write.armed = true;  // constructed before the thread's first write
      pthread_setspecific(g_late_key, &g_late_key);
      for (int i = 0; i < kWrites; ++i) {
        space()->write("sc.accepted", i, 0, 1.0f);
        space()->write("sc.refused", i, 0, 0.5f);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  const kelvora::Stats after = kelvora::stats();
  EXPECT_TRUE(space()->trigger_detach(&first));
  EXPECT_TRUE(space()->trigger_detach(&second));
  pthread_key_delete(g_late_key);
  EXPECT_EQ(after.writes_accepted - before.writes_accepted, uint64_t{kThreads * (kWrites + 1)});
  EXPECT_EQ(after.writes_refused - before.writes_refused, uint64_t{kThreads * kWrites});
  EXPECT_EQ(after.wakes_lost - before.wakes_lost, uint64_t{kThreads * (2 * (kWrites + 1) + 2)});
}

// --- The block index and the write path ---

// Enough blocks, created out of name order, that the name order is split
// into several chunks and the hash table grown several times: every
// attachment by prefix and every page of the listing still sees each block
// once, in name order.
TEST_F(SpaceTest, ManyNewBlocksAreAttachedAndListedByNameOnce) {
  Names names;
  for (int i = 0; i < 1500; ++i)
    names.push_back("idx." + std::to_string((i * 7919) % 1500));
  for (const std::string& name : names)
    space()->write(name, 1, 0, 1.0f);
  std::sort(names.begin(), names.end());
  const int all = watch("idx.*");
  const int tens = watch("idx.1?");
  for (const std::string& name : names)
    space()->write(name, 2, 0, 1.0f);
  EXPECT_EQ(set_names<int>(all), names);
  EXPECT_EQ(set_names<int>(tens), (Names{"idx.10", "idx.11", "idx.12", "idx.13", "idx.14", "idx.15",
                                         "idx.16", "idx.17", "idx.18", "idx.19"}));

  Names listed;
  std::string cursor = "idx.";
  for (;;) {
    const std::vector<const BaseBlock*> page = kelvora::internal::list_blocks_after(cursor, 97);
    bool past = page.empty();
    for (const BaseBlock* block : page) {
      if (block->name.compare(0, 4, "idx.") != 0) {
        past = true;
        break;
      }
      listed.push_back(block->name);
    }
    if (past) break;
    cursor = page.back()->name;
  }
  EXPECT_EQ(listed, names);
}

// Two threads write one block at full speed (the second write of a block by
// the same thread takes the shortest path) while a third walks it: no walk
// ever sees a value torn between two writes, and a write of another type
// through the shortest path is refused without touching the value.
TEST_F(SpaceTest, ConcurrentWritesOfOneBlockNeverTearItsValue) {
  struct Pair {
    long a;
    long b;
  };
  space()->write("torn.pair", Pair{0, 0}, 0, 1.0f);
  const int pid = watch("torn.pair");
  std::atomic<bool> stop{false};
  auto writer = [&](long sign) {
    for (long i = 1; !stop.load(std::memory_order_relaxed); ++i)
      space()->write("torn.pair", Pair{sign * i, -sign * i}, 0, 1.0f);
  };
  std::thread w1(writer, 1);
  std::thread w2(writer, -1);
  long torn = 0;
  long walks = 0;
  for (; walks < 2000; ++walks) {
    SpaceIterator<Pair> it;
    for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it) {
      if (it->value.a != -it->value.b) ++torn;
    }
  }
  stop.store(true);
  w1.join();
  w2.join();
  EXPECT_EQ(torn, 0);

  space()->write("torn.pair", Pair{5, -5}, 0, 1.0f);
  EXPECT_THROW(space()->write("torn.pair", 1, 0, 1.0f), kelvora::BlockTypeError);
  long seen = 0;
  EXPECT_TRUE(inspect<Pair>(pid, "torn.pair", [&](Block<Pair>* b) { seen = b->value.a; }));
  EXPECT_EQ(seen, 5);
}

}  // namespace

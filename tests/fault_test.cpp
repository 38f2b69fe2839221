// SPDX-License-Identifier: Apache-2.0
// Allocation failures: each allocation of a write, a first write, a
// subscription, a timer start and an agent construction is failed in turn
// (k = 1, 2, ... until the operation completes without reaching the injected
// failure). After every injected failure the exception must have reached the
// caller, nothing half-made may remain, and the process must go on working: a
// fresh operation of the same kind succeeds and wakes whom it should, from
// another thread, within a bounded wait (so a lock left held fails the test
// instead of hanging it).
//
// The failure is armed per thread (alloc_hook.h), so it lands in the
// operation that the arming thread runs, never in the timer thread, the sweep
// or an agent's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_hook.h"
#include "kelvora/kelvora.h"
#include "kelvora/stats.h"
#include "support.h"

namespace {

using kelvora::Agent;
using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::SpaceIterator;
using kelvora::Started;
using kelvora::Timer;
using kelvora_test::disarm_allocation_failure;
using kelvora_test::EventLog;
using kelvora_test::fail_nth_allocation;
using kelvora_test::kPatience;
using kelvora_test::Latch;
using std::chrono::milliseconds;

// A value whose copy allocates twice (a vector made by the program's code,
// a string made by the C++ runtime) and that can tell whether it is whole.
struct Payload {
  explicit Payload(uint64_t tag = 0)
      : tag(tag), cells(16, static_cast<int>(tag)), text(48, static_cast<char>('a' + tag % 26)) {}

  bool whole() const {
    if (cells.size() != 16 || text.size() != 48) return false;
    for (int c : cells) {
      if (c != static_cast<int>(tag)) return false;
    }
    return text == std::string(48, static_cast<char>('a' + tag % 26));
  }

  uint64_t tag;
  std::vector<int> cells;
  std::string text;
};

Space* space() {
  return Space::getSpace();
}

// Runs `fn` on a thread of its own and waits for it at most `patience`. A call
// that does not return in time stays blocked on its detached thread, and the
// test fails.
bool finishes_within(std::function<void()> fn, milliseconds patience = kPatience) {
  auto done = std::make_shared<Latch>(1);
  std::thread([fn = std::move(fn), done] {
    fn();
    done->count_down();
  }).detach();
  return done->wait(patience);
}

// A thread that waits on its own monitor and records the pid of every proxy
// that wakes it. Like an agent, it misses triggers that arrive while it is
// recording, so positive checks repeat their cause (`heard`). Created with
// `new` and never destroyed: its proxies live in the space and the timer
// thread for the rest of the process.
class Waiter {
 public:
  Waiter() : _thread([this] { loop(); }) { _thread.detach(); }

  // A new proxy bound to the waiter, kept for the rest of the process.
  Proxy* proxy() {
    std::lock_guard<std::mutex> lock(_mutex);
    _proxies.push_back(std::make_unique<Proxy>(_monitor));
    return _proxies.back().get();
  }

  // Repeats `poke` until a wake-up by `pid` is recorded; false if patience ran
  // out.
  bool heard(
      uint32_t pid, const std::function<void()>& poke = [] {}) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      poke();
      _wakes.wait_for_count(_wakes.size() + 1, milliseconds(20));
      for (uint32_t p : _wakes.snapshot()) {
        if (p == pid) return true;
      }
    }
    return false;
  }

  bool ever_heard(uint32_t pid) {
    for (uint32_t p : _wakes.snapshot()) {
      if (p == pid) return true;
    }
    return false;
  }

 private:
  void loop() {
    for (;;)
      _wakes.add(Proxy::receive(_monitor)->pid());
  }

  Monitor _monitor;
  EventLog<uint32_t> _wakes;
  std::mutex _mutex;
  std::vector<std::unique_ptr<Proxy>> _proxies;  // guarded by _mutex
  std::thread _thread;
};

// The names of the blocks in the matching set of `pid`, each value checked
// whole while the walk holds the space's lock (under AddressSanitizer, a
// destroyed value handed to the walk is reported here).
std::set<std::string> walk(const Proxy* proxy, bool* all_whole) {
  std::set<std::string> names;
  SpaceIterator<Payload> it;
  const int pid = static_cast<int>(proxy->pid());
  for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it) {
    names.insert(it->name);
    if (!it->value.whole()) *all_whole = false;
  }
  return names;
}

std::set<std::string> walk(const Proxy* proxy) {
  bool all_whole = true;
  std::set<std::string> names = walk(proxy, &all_whole);
  EXPECT_TRUE(all_whole) << "a walk handed out a value that is not whole";
  return names;
}

// Runs `op` with the k-th allocation of this thread failing, for k = 1, 2, ...
// until `op` completes without reaching the failure. `setup(k)` runs before
// arming (fresh names, proxies, ...); `check(k)` after each injected failure.
// A failure must either reach the caller as std::bad_alloc or be absorbed by
// an operation that then completes (a statistics slot it can do without, for
// example); the loop ends there, since the operation has had its effect. Run
// the operation once unarmed first, so that such one-time allocations of the
// thread are made. Returns the number of allocations that `op` made when it
// completed.
long each_allocation_fails(const std::function<void(long)>& setup, const std::function<void()>& op,
                           const std::function<void(long)>& check, long limit = 2000) {
  for (long k = 1; k <= limit; ++k) {
    setup(k);
    bool threw = false;
    bool threw_other = false;
    fail_nth_allocation(k);
    try {
      op();
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (...) {
      threw_other = true;
    }
    const bool failed = disarm_allocation_failure();
    EXPECT_FALSE(threw_other) << "allocation " << k << ": an exception other than bad_alloc";
    if (!failed) {
      EXPECT_FALSE(threw) << "bad_alloc without an injected failure";
      return k - 1;
    }
    check(k);
    if (!threw || ::testing::Test::HasFatalFailure()) return k;
  }
  ADD_FAILURE() << "the operation never completed within " << limit << " allocations";
  return limit;
}

// An allocation the compiler cannot elide.
void allocate_once() {
  static int* volatile sink = nullptr;
  sink = new int(0);
  delete sink;
}

TEST(AllocationFailure, InjectionFailsOnlyTheArmedAllocationOfTheArmingThread) {
  std::vector<int> v;
  fail_nth_allocation(2);
  allocate_once();  // the first allocation succeeds
  bool threw = false;
  try {
    v.push_back(1);  // the second fails
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  allocate_once();
  EXPECT_TRUE(disarm_allocation_failure());
  EXPECT_TRUE(threw);

  Latch armed(1);
  std::thread other([&] {
    armed.wait();
    allocate_once();  // other threads are never failed
  });
  fail_nth_allocation(1);
  armed.count_down();
  other.join();
  bool later = false;
  try {
    allocate_once();
  } catch (const std::bad_alloc&) {
    later = true;
  }
  EXPECT_TRUE(disarm_allocation_failure());
  EXPECT_TRUE(later);

  if (kelvora_test::runtime_allocations_fail()) {
    const std::string big(100, 'x');
    fail_nth_allocation(1);
    EXPECT_THROW(std::string copy(big), std::bad_alloc);
    EXPECT_TRUE(disarm_allocation_failure());
  }
}

// A replacing write whose copy fails: the block keeps a whole value for every
// walk (or is skipped), and the next write replaces it and wakes.
TEST(AllocationFailure, ReplacingWrite) {
  auto* waiter = new Waiter();
  Proxy* seen = waiter->proxy();
  space()->trigger_attach("w.block", seen, TRIGGER_MATCHING);
  space()->write("w.block", Payload(1), 0, 1.0f);
  ASSERT_EQ(walk(seen).count("w.block"), 1u);

  std::string name;
  const Payload next(2);
  const long allocations = each_allocation_fails(
      [&](long) { name = "w.block"; }, [&] { space()->write(std::move(name), next, 0, 1.0f); },
      [&](long k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
        walk(seen);  // whole values only
        const Payload fresh(3 + static_cast<uint64_t>(k));
        ASSERT_TRUE(finishes_within([&] { space()->write("w.block", fresh, 0, 1.0f); }))
            << "the write after a failed one did not return: the space's lock is held";
        uint64_t tag = 0;
        SpaceIterator<Payload> it;
        for (it = space()->read_begin(static_cast<int>(seen->pid()));
             it != space()->read_end(static_cast<int>(seen->pid())); ++it) {
          tag = it->value.tag;
        }
        EXPECT_EQ(tag, fresh.tag);
        EXPECT_TRUE(waiter->heard(seen->pid(), [&] { space()->write("w.block", fresh, 0, 1.0f); }));
      });
  EXPECT_GE(allocations, 1);
}

// A first write whose allocations fail: afterwards the block either does not
// exist or holds every pending subscription it should; either way the next
// write of the name reaches all of them.
TEST(AllocationFailure, FirstWriteKeepsEveryPendingSubscription) {
  auto* waiter = new Waiter();
  auto* normal_waiter = new Waiter();  // hears only `normal`
  Proxy* star = waiter->proxy();
  Proxy* query = waiter->proxy();
  Proxy* normal = normal_waiter->proxy();
  space()->trigger_attach("fw.*", star, TRIGGER_MATCHING);
  space()->trigger_attach("f?.*", query, TRIGGER_MATCHING);
  space()->trigger_attach("fw*", normal, TRIGGER_NORMAL);

  std::string name;
  Proxy* exact = nullptr;
  Proxy* exact_too = nullptr;
  const Payload value(5);
  const long allocations = each_allocation_fails(
      [&](long k) {
        name = "fw." + std::to_string(k);
        exact = waiter->proxy();
        exact_too = waiter->proxy();  // younger exact entry: stays pending
        space()->trigger_attach(name, exact, TRIGGER_MATCHING);
        space()->trigger_attach(name, exact_too, TRIGGER_MATCHING);
      },
      [&] { space()->write(std::move(name), value, 0, 1.0f); },
      [&](long k) {
        const std::string again = "fw." + std::to_string(k);
        SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
        ASSERT_TRUE(finishes_within([&] { space()->write(again, value, 0, 1.0f); }))
            << "the write after a failed one did not return: the space's lock is held";
        for (Proxy* p : {star, query, exact}) {
          EXPECT_EQ(walk(p).count(again), 1u) << "pid " << p->pid() << " lost its subscription";
        }
        EXPECT_EQ(walk(exact_too).count(again), 0u) << "the younger exact entry was attached";
        EXPECT_TRUE(
            normal_waiter->heard(normal->pid(), [&] { space()->write(again, value, 0, 1.0f); }));
      });
  EXPECT_GE(allocations, 1);  // at least the block
}

// A subscription whose allocations fail attaches to no block, now or later;
// a fresh subscription with the same mask then attaches as it should.
TEST(AllocationFailure, SubscriptionAttachesToAllOrNone) {
  for (int i = 1; i <= 5; ++i)
    space()->write("sub." + std::to_string(i), Payload(static_cast<uint64_t>(i)), 0, 1.0f);
  auto* waiter = new Waiter();

  struct Case {
    const char* mask;  // "#" stands for the attempt's number
    std::set<std::string> existing;
    std::string later;  // a block written after the attempt that the mask matches
  };
  const std::vector<Case> cases = {
      {"sub.*", {"sub.1", "sub.2", "sub.3", "sub.4", "sub.5"}, "sub.#"},  // wildcard
      {"sub.3", {"sub.3"}, ""},                                           // exact, existing
      {"subx.#", {}, "subx.#"},                                           // exact, pending
      {"s?b.?", {"sub.1", "sub.2", "sub.3", "sub.4", "sub.5"}, "sub.#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    auto expand = [](std::string s, long k) {
      const auto at = s.find('#');
      if (at != std::string::npos) s.replace(at, 1, k < 10 ? std::to_string(k) : "z");
      return s;
    };
    std::string mask;
    Proxy* proxy = nullptr;
    std::string later;
    const long allocations = each_allocation_fails(
        [&](long k) {
          mask = expand(c.mask, k + 5);
          later = expand(c.later, k + 5);
          proxy = waiter->proxy();
        },
        [&] { space()->trigger_attach(std::move(mask), proxy, TRIGGER_MATCHING); },
        [&](long k) {
          SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
          const Payload value(9);
          ASSERT_TRUE(finishes_within([&] {
            for (const std::string& n : c.existing)
              space()->write(n, value, 0, 1.0f);
            if (!later.empty()) space()->write(later, value, 0, 1.0f);
          })) << "a write after the failed subscription did not return";
          EXPECT_TRUE(walk(proxy).empty()) << "the failed subscription attached to some block";

          Proxy* fresh = waiter->proxy();
          const std::string fresh_mask = expand(c.mask, k + 5);
          ASSERT_TRUE(finishes_within(
              [&] { space()->trigger_attach(fresh_mask, fresh, TRIGGER_MATCHING); }));
          std::set<std::string> expected = c.existing;
          if (!later.empty()) expected.insert(later);
          // Its matching set records every write that triggered it (many
          // proxies of one waiter share these blocks, so the waiter itself
          // hears only the last of each write's triggers).
          ASSERT_TRUE(finishes_within([&] {
            for (const std::string& n : expected)
              space()->write(n, value, 0, 1.0f);
          }));
          EXPECT_EQ(walk(fresh), expected);
        });
    EXPECT_GE(allocations, 1);  // at least its place in a block or in the pending list
  }
}

// Timers started by the tests, kept reachable for the rest of the process.
Timer* kept_timer(Proxy* proxy) {
  static auto* timers = new std::vector<std::unique_ptr<Timer>>();
  timers->push_back(std::make_unique<Timer>(*proxy));
  return timers->back().get();
}

// Timer::start allocates only when the heap's array grows. Every start here
// is due an hour ahead, so the heap only grows, and each growth falls on an
// armed start. After a failure the same timer is started again (the next k):
// had the failed start queued it, that would throw std::logic_error ("queued
// already") instead of bad_alloc or nothing. A marker timer started from
// another thread checks that the heap's lock is free and the thread serves.
TEST(AllocationFailure, TimerStartQueuesNothingAndLeavesTheTimerThreadWorking) {
  Space::getSpace();  // its sweep timer is queued first
  auto* waiter = new Waiter();
  kept_timer(waiter->proxy())->start(3600 * 1000, 0, 0);  // this thread's one-time allocations
  int failures = 0;
  for (int i = 0; i < 5000 && failures < 6 && !HasFatalFailure(); ++i) {
    Timer* timer = kept_timer(waiter->proxy());
    each_allocation_fails(
        [](long) {}, [&] { timer->start(3600 * 1000, 0, 0); },
        [&](long k) {
          ++failures;
          SCOPED_TRACE("timer " + std::to_string(i) + ", allocation " + std::to_string(k));
          Proxy* marker = waiter->proxy();
          Timer* marker_timer = kept_timer(marker);
          // Repeats every 5 ms, so that the waiter hears it even if it was
          // busy with another trigger.
          ASSERT_TRUE(finishes_within([&] { marker_timer->start(0, 5, 0); }))
              << "a timer start after a failed one did not return: the heap's lock is held";
          EXPECT_TRUE(waiter->heard(marker->pid())) << "the timer thread stopped serving";
          marker_timer->stop();
        });
  }
  EXPECT_GT(failures, 0) << "no timer start allocated";
}

// An agent whose timer_attach or trigger_attach fails in init gets the
// exception there and is left with nothing half-made: the live timers of the
// process are exactly those that succeeded, no step ever comes with a pid
// that no attach returned, and the last timer and subscription wake it.
class SourceAttacher : public Agent {
 public:
  struct Result {
    Latch done{1};
    EventLog<int> steps;
    long timer_allocations = 0, trigger_allocations = 0;
    long timer_failures = 0;
    uint64_t timers_before = 0, timers_after = 0;
    std::set<int> pids;  // returned by the attaches that succeeded
    int timer_pid = 0, trigger_pid = 0;
  };

  explicit SourceAttacher(Result* result) : Agent(""), _r(result) {}

 protected:
  void init(std::string) override {
    _r->timers_before = kelvora::stats().timers;
    _r->timer_allocations = each_allocation_fails(
        [](long) {}, [&] { _pid = static_cast<int>(timer_attach(3600 * 1000, 0, 0)); },
        [&](long k) {
          SCOPED_TRACE("timer_attach: allocation " + std::to_string(k) + " failed");
          ++_r->timer_failures;
          EXPECT_NO_THROW(_r->pids.insert(static_cast<int>(timer_attach(3600 * 1000, 0, 0))));
        });
    _r->pids.insert(_pid);
    _r->timers_after = kelvora::stats().timers;

    // "ta.pre" exists and "ta.block" is written later: a failed subscription
    // left attached or pending would wake the agent with a pid it never got.
    std::string mask;
    _r->trigger_allocations = each_allocation_fails(
        [&](long) { mask = "ta.*"; },
        [&] { _pid = static_cast<int>(trigger_attach(std::move(mask), TRIGGER_MATCHING)); },
        [&](long k) {
          SCOPED_TRACE("trigger_attach: allocation " + std::to_string(k) + " failed");
          EXPECT_NO_THROW(
              _r->pids.insert(static_cast<int>(trigger_attach("ta.x", TRIGGER_NORMAL))));
        });
    _r->pids.insert(_pid);

    _r->timer_pid = static_cast<int>(timer_attach(0, 10, 0));
    _r->trigger_pid = static_cast<int>(trigger_attach("ta.block", TRIGGER_NORMAL));
    _r->pids.insert(_r->timer_pid);
    _r->pids.insert(_r->trigger_pid);
    _r->done.count_down();
  }
  void sense_select_act(int pid) override { _r->steps.add(pid); }

 private:
  Result* const _r;
  int _pid = 0;
};

TEST(AllocationFailure, TimerAndTriggerAttachInAnAgent) {
  SourceAttacher::Result r;
  space()->write("ta.pre", 1, 0, 1.0f);
  {
    Started<SourceAttacher> agent(&r);
    ASSERT_TRUE(r.done.wait()) << "an attach hung after a failed one";
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    auto heard = [&](int pid) {
      for (int p : r.steps.snapshot()) {
        if (p == pid) return true;
      }
      return false;
    };
    while (!(heard(r.timer_pid) && heard(r.trigger_pid)) &&
           std::chrono::steady_clock::now() < give_up) {
      space()->write("ta.block", 1, 0, 1.0f);
      space()->write("ta.pre", 1, 0, 1.0f);
      r.steps.wait_for_count(r.steps.size() + 1, milliseconds(20));
    }
    EXPECT_TRUE(heard(r.timer_pid)) << "the agent's last timer never woke it";
    EXPECT_TRUE(heard(r.trigger_pid)) << "the agent's last subscription never woke it";
  }
  EXPECT_GE(r.timer_allocations, 2);  // at least its proxy and its timer
  EXPECT_GE(r.trigger_allocations, 2);
  // Each failure was followed by one successful attach, and the loop ended
  // with one: failed attaches left no live timer.
  EXPECT_EQ(r.timers_after, r.timers_before + static_cast<uint64_t>(r.timer_failures) + 1);
  for (int pid : r.steps.snapshot())
    EXPECT_EQ(r.pids.count(pid), 1u)
        << "a step came with pid " << pid << ", which no attach returned";
}

// An agent with members of its own that allocate: every allocation of its
// construction fails in turn. The exception reaches the constructing code at
// once, no thread of the failed agent touches it afterwards (AddressSanitizer
// reports one that does), and a fresh agent then runs, woken by its timer and
// by its subscription.
class Heavy : public Agent {
 public:
  Heavy(std::string args, EventLog<int>* steps)
      : Agent(std::move(args)), _steps(steps), _cells(32, 1), _label(64, 'h') {}

  unsigned timer_pid = 0;
  unsigned trigger_pid = 0;
  Latch ready{1};

 protected:
  void init(std::string mask) override {
    timer_pid = timer_attach(0, 10, 0);
    trigger_pid = trigger_attach(mask, TRIGGER_NORMAL);
    ready.count_down();
  }
  void sense_select_act(int pid) override { _steps->add(pid); }

 private:
  EventLog<int>* _steps;
  std::vector<int> _cells;
  std::string _label;
};

bool has(EventLog<int>& log, unsigned pid) {
  for (int p : log.snapshot()) {
    if (p == static_cast<int>(pid)) return true;
  }
  return false;
}

// Whether a fresh agent runs and is woken by its timer and its subscription.
void expect_fresh_agent_works(const std::string& block) {
  EventLog<int> steps;
  std::unique_ptr<Started<Heavy>> agent;
  ASSERT_TRUE(finishes_within([&] { agent.reset(new Started<Heavy>(block, &steps)); }))
      << "constructing an agent did not return";
  ASSERT_TRUE(agent->ready.wait()) << "the fresh agent never ran init";
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while ((!has(steps, agent->timer_pid) || !has(steps, agent->trigger_pid)) &&
         std::chrono::steady_clock::now() < give_up) {
    space()->write(block, 1, 0, 1.0f);
    steps.wait_for_count(steps.size() + 1, milliseconds(20));
  }
  EXPECT_TRUE(has(steps, agent->timer_pid)) << "the fresh agent's timer never woke it";
  EXPECT_TRUE(has(steps, agent->trigger_pid)) << "the fresh agent's subscription never woke it";
  ASSERT_TRUE(finishes_within([&] { agent.reset(); })) << "destroying an agent did not return";
}

TEST(AllocationFailure, AgentConstruction) {
  Space::getSpace();
  bool finished = false;
  // The whole loop runs on a thread of its own: a construction that hangs
  // fails the test instead of stalling it.
  ASSERT_TRUE(finishes_within(
      [&] {
        EventLog<int> steps;
        std::string args;
        std::unique_ptr<Started<Heavy>> agent;
        const long allocations =
            each_allocation_fails([&](long k) { args = "agent.block." + std::to_string(k); },
                                  [&] { agent.reset(new Started<Heavy>(std::move(args), &steps)); },
                                  [&](long k) {
                                    SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
                                    EXPECT_EQ(agent, nullptr);
                                    expect_fresh_agent_works("agent.fresh." + std::to_string(k));
                                  });
        EXPECT_GE(allocations, 4);  // the object, its members, its thread's and monitor's state
        agent.reset();
        finished = true;
      },
      milliseconds(120 * 1000)))
      << "a failed agent construction hung";
  EXPECT_TRUE(finished);
}

}  // namespace

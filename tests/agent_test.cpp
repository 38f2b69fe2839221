// SPDX-License-Identifier: Apache-2.0
// Agents: the loop (start delay, init, wake-ups, kill), the operations that
// attach wake-up sources and use the space, and what destroying an agent in
// each of its states guarantees.
//
// A trigger that reaches an agent while its thread is not waiting is lost, and
// nothing outside the agent can see when it waits. So a check that a trigger
// does reach the agent repeats the trigger until the agent reacts (poke_until),
// and a check that an event has happened on the timer thread uses a timer of
// the test's own, due later (let_timer_thread_pass).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "kelvora/kelvora.h"
#include "kelvora/stats.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"
#include "support.h"

namespace {

using kelvora::Agent;
using kelvora::Space;
using kelvora::SpaceIterator;
using kelvora::Started;
using kelvora_test::EventLog;
using kelvora_test::kPatience;
using kelvora_test::Latch;
using kelvora_test::now_ms;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Call {
  int pid;
  int64_t at_ms;  // wall clock at the start of the call
};

// What an agent did, kept outside the agent so that it outlives it.
struct Trace {
  EventLog<std::string> inits;
  EventLog<Call> calls;

  size_t count(unsigned pid) {
    const std::vector<Call> all = calls.snapshot();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const Call& c) { return c.pid == static_cast<int>(pid); }));
  }

  // True once a call with `pid` has been recorded; false if patience ran out.
  bool wait_for_call(unsigned pid, milliseconds patience = kPatience) {
    const auto give_up = steady_clock::now() + patience;
    for (;;) {
      const std::vector<Call> all = calls.snapshot();
      for (const Call& c : all) {
        if (c.pid == static_cast<int>(pid)) return true;
      }
      const auto left = give_up - steady_clock::now();
      if (left <= steady_clock::duration::zero()) return false;
      calls.wait_for_count(all.size() + 1, std::chrono::duration_cast<milliseconds>(left));
    }
  }
};

// An agent whose init and step are supplied by the test. Every init and step
// is recorded in the trace before the hook runs.
class Probe : public Agent {
 public:
  using InitHook = std::function<void(Probe&)>;
  using StepHook = std::function<void(Probe&, int pid)>;

  Probe(std::string args, Trace& trace, InitHook on_init = nullptr, StepHook on_step = nullptr)
      : Agent(std::move(args)),
        _trace(trace),
        _on_init(std::move(on_init)),
        _on_step(std::move(on_step)) {}

  unsigned subscribe(const std::string& mask, int trigger_type) {
    return trigger_attach(mask, trigger_type);
  }
  void write(const std::string& name, int value) { space_write(name, value, 0, 1.0f); }
  bool unsubscribe(unsigned pid) { return trigger_detach(pid); }
  std::vector<unsigned> fired() const { return fired_pids(); }

  // The number of blocks in the matching set of `pid`, counted by a walk.
  size_t matching_count(int pid) {
    size_t n = 0;
    SpaceIterator<int> it;
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it)
      ++n;
    return n;
  }

 protected:
  void init(std::string args) override {
    _trace.inits.add(args);
    if (_on_init) _on_init(*this);
  }
  void sense_select_act(int pid) override {
    _trace.calls.add(Call{pid, now_ms()});
    if (_on_step) _on_step(*this, pid);
  }

 private:
  Trace& _trace;
  InitHook _on_init;
  StepHook _on_step;
};

// Which kind of agent a test runs: on a thread of its own or on the pool.
enum class Kind { thread, pooled };

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::thread ? "Thread" : "Pooled";
}

// A T created as Started<T> or as Pooled<T>, by kind, or none yet; used as a
// std::optional of it.
template <class T>
class Made {
 public:
  explicit Made(Kind kind) : _kind(kind) {}
  template <class... Args>
  explicit Made(Kind kind, Args&&... args) : _kind(kind) {
    emplace(std::forward<Args>(args)...);
  }
  ~Made() { reset(); }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    if (_kind == Kind::thread) {
      _made = new Started<T>(std::forward<Args>(args)...);
      _delete = [](T* t) { delete static_cast<Started<T>*>(t); };
    } else {
      _made = new kelvora::Pooled<T>(std::forward<Args>(args)...);
      _delete = [](T* t) { delete static_cast<kelvora::Pooled<T>*>(t); };
    }
    return *_made;
  }
  void reset() {
    if (_made != nullptr) _delete(_made);
    _made = nullptr;
  }
  T* operator->() const { return _made; }
  T& operator*() const { return *_made; }
  T* get() const { return _made; }

 private:
  Kind _kind;
  T* _made = nullptr;
  void (*_delete)(T*) = nullptr;
};

// Returns once the agent runs no more init or step (its loop has ended, after
// a kill or a failure), without stopping it: a thread agent's thread is
// joined.
void wait_ended(Agent& agent) {
  kelvora::internal::await_agent_end(agent);
}

// The suites, each run over both kinds of agent.
class AgentCancel : public ::testing::TestWithParam<Kind> {};
class AgentEndOfLife : public ::testing::TestWithParam<Kind> {};
class AgentFaults : public ::testing::TestWithParam<Kind> {};
class AgentFaultsDeathTest : public ::testing::TestWithParam<Kind> {};
class AgentLoop : public ::testing::TestWithParam<Kind> {};
class AgentOperations : public ::testing::TestWithParam<Kind> {};
class AgentReclaim : public ::testing::TestWithParam<Kind> {};
class AgentStats : public ::testing::TestWithParam<Kind> {};
class AgentStop : public ::testing::TestWithParam<Kind> {};

// Repeats `poke` until `reacted(per_try)` reports that the agent reacted, or
// until patience runs out. Needed because a trigger that arrives while the
// agent is between waits is lost.
template <class Poke, class Reacted>
bool poke_until(Poke poke, Reacted reacted, milliseconds per_try = milliseconds(20)) {
  const auto give_up = steady_clock::now() + kPatience;
  while (steady_clock::now() < give_up) {
    poke();
    if (reacted(per_try)) return true;
  }
  return false;
}

// Timers handed to the timer thread by the tests; kept reachable for the rest
// of the process, as the timer thread may still refer to them.
std::vector<kelvora::Timer*>& test_timers() {
  static std::vector<kelvora::Timer*>* timers = new std::vector<kelvora::Timer*>();
  return *timers;
}

// Returns once the timer thread has served every timer queued before the call
// that was due up to `ms` milliseconds after it: the timer thread serves
// timers in due order, and a timer of the test's own, due after them, has
// fired. Its trigger repeats every 5 ms so that one is seen by the wait.
void let_timer_thread_pass(int ms) {
  kelvora::Monitor monitor;
  auto* timer = new kelvora::Timer(*new kelvora::Proxy(monitor));
  test_timers().push_back(timer);
  timer->start(ms + 1, 5, 0);
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kPatience.count() / 1000;
  EXPECT_NE(monitor.wait(&deadline), nullptr) << "the timer thread served nothing";
  timer->stop();
}

// As let_timer_thread_pass, for the pooled agents' own timers (served apart
// from the timer thread, in due order): a pooled agent's timer, due after
// every one queued before the call, has fired.
void let_pool_timers_pass(int ms) {
  Trace trace;
  Latch fired(1);
  Made<Probe> helper(
      Kind::pooled, "", trace, [ms](Probe& self) { self.timer_attach(ms + 1, 5, 0); },
      [&](Probe&, int) { fired.count_down(); });
  EXPECT_TRUE(fired.wait()) << "the pooled agents' timers served nothing";
}

// --- The loop ---

TEST_P(AgentLoop, KilledBeforeItsFirstWakeUpRunsInitOnceAndLeavesAtThatWakeUp) {
  for (const bool kill_in_init : {false, true}) {
    SCOPED_TRACE(kill_in_init ? "killed inside init" : "killed during the start delay");
    Trace trace;
    Latch killed(1);
    Made<Probe> agent_made(GetParam(), "", trace, [&](Probe& self) {
      if (kill_in_init) self.kill();
      killed.wait();               // however late the test thread runs, the kill comes first
      self.timer_attach(5, 5, 0);  // keeps waking the agent
    });
    Probe& agent = *agent_made;
    if (!kill_in_init) agent.kill();
    killed.count_down();
    wait_ended(agent);  // returns only once the thread has left its loop
    EXPECT_EQ(trace.inits.size(), 1u);
    EXPECT_EQ(trace.calls.size(), 0u);
  }
}

TEST_P(AgentLoop, KilledDuringAStepFinishesItAndMakesNoFurtherCall) {
  for (const bool from_the_step : {true, false}) {
    SCOPED_TRACE(from_the_step ? "killed by the step itself" : "killed by another thread");
    Trace trace;
    Latch in_step(1);
    Latch killed(1);
    std::atomic<bool> finished{false};
    Made<Probe> agent_made(
        GetParam(), "", trace, [](Probe& self) { self.timer_attach(5, 5, 0); },
        [&](Probe& self, int) {
          if (from_the_step) {
            self.kill();
          } else {
            in_step.count_down();
            killed.wait();
          }
          finished = true;
        });
    Probe& agent = *agent_made;
    if (!from_the_step) {
      ASSERT_TRUE(in_step.wait());
      agent.kill();
      killed.count_down();
    }
    wait_ended(agent);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(trace.calls.size(), 1u);
  }
}

TEST_P(AgentLoop, KillAloneLeavesTheThreadWaitingUntilTheNextWakeUp) {
  Trace trace;
  Latch ready(1);
  Made<Probe> agent_made(GetParam(), "", trace, [&](Probe& self) {
    self.subscribe("kill.alone", TRIGGER_NORMAL);
    ready.count_down();
  });
  Probe& agent = *agent_made;
  ASSERT_TRUE(ready.wait());
  agent.kill();

  Latch ended(1);
  std::thread joiner([&] {
    wait_ended(agent);
    ended.count_down();
  });
  // Nothing wakes the agent, so its thread must stay in the wait; the pause
  // only strengthens this negative check.
  EXPECT_FALSE(ended.wait(milliseconds(200)));
  // The next wake-up ends the thread, without a call.
  EXPECT_TRUE(poke_until([&] { agent.write("kill.alone", 1); },
                         [&](milliseconds patience) { return ended.wait(patience); }));
  joiner.join();
  EXPECT_EQ(trace.calls.size(), 0u);
}

TEST_P(AgentLoop, TriggersDuringTheStartDelayAndInitAreLost) {
  Trace trace;
  Latch init_entered(1);
  Latch attached_in_init(1);
  Latch release_init(1);
  std::atomic<unsigned> in_init_subscription{0};
  std::atomic<unsigned> in_init_timer{0};
  std::atomic<unsigned> anchor{0};
  Made<Probe> agent_made(GetParam(), "", trace, [&](Probe& self) {
    init_entered.count_down();
    in_init_subscription = self.subscribe("lost.init", TRIGGER_NORMAL);
    in_init_timer = self.timer_attach(0, 0, 0);
    attached_in_init.count_down();
    release_init.wait();
    // Wakes the agent from its first wait on; a trigger left over from the
    // start delay or init would be delivered before its first expiry.
    anchor = self.timer_attach(50, 50, 0);
  });
  Probe& agent = *agent_made;
  const unsigned in_delay_subscription = agent.subscribe("lost.delay", TRIGGER_NORMAL);

  // Writes while the agent sleeps in its start delay, until init begins.
  const auto give_up = steady_clock::now() + kPatience;
  do {
    agent.write("lost.delay", 1);
  } while (!init_entered.wait(milliseconds(1)) && steady_clock::now() < give_up);
  // Writes and a timer expiry while init runs.
  ASSERT_TRUE(attached_in_init.wait());
  agent.write("lost.delay", 2);
  agent.write("lost.init", 2);
  // The one-shot timer attached in init has fired.
  if (GetParam() == Kind::pooled)
    let_pool_timers_pass(0);
  else
    let_timer_thread_pass(0);
  release_init.count_down();

  ASSERT_TRUE(trace.calls.wait_for_count(3));
  for (const Call& call : trace.calls.snapshot())
    EXPECT_EQ(call.pid, static_cast<int>(anchor.load()));
  EXPECT_EQ(trace.count(in_init_timer), 0u);

  // The subscriptions themselves are live: once the agent waits, they wake it.
  EXPECT_TRUE(
      poke_until([&] { agent.write("lost.delay", 3); },
                 [&](milliseconds p) { return trace.wait_for_call(in_delay_subscription, p); }));
  EXPECT_TRUE(
      poke_until([&] { agent.write("lost.init", 3); },
                 [&](milliseconds p) { return trace.wait_for_call(in_init_subscription, p); }));
}

TEST_P(AgentLoop, InitReceivesExactlyTheConstructorString) {
  const std::vector<std::string> cases = {"", "args", "two words", std::string("nul\0inside", 10),
                                          std::string(1000, 'x')};
  std::vector<std::unique_ptr<Trace>> traces;
  std::vector<std::unique_ptr<Made<Probe>>> agents;
  for (const std::string& args : cases) {
    traces.push_back(std::make_unique<Trace>());
    agents.push_back(std::make_unique<Made<Probe>>(GetParam(), args, *traces.back()));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_TRUE(traces[i]->inits.wait_for_count(1));
    EXPECT_EQ(traces[i]->inits.snapshot(), std::vector<std::string>{cases[i]});
  }
  agents.clear();  // before the traces they record into
}

// --- Operations ---

// An agent that attaches, in init, a periodic timer, a normal subscription and
// a matching subscription, and walks the matching set of every waking pid.
class ThreeSources : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    agent.emplace(
        "", trace,
        [this](Probe& self) {
          timer = self.timer_attach(10, 10, 0);
          normal = self.subscribe("src.normal", TRIGGER_NORMAL);
          matching = self.subscribe("src.matching", TRIGGER_MATCHING);
          ready.count_down();
        },
        [this](Probe& self, int pid) {
          walks.add({pid, self.matching_count(pid)});
        });
    ASSERT_TRUE(ready.wait());
  }

  // Waits for a wake-up from each of the three sources.
  void wake_each_source() {
    EXPECT_TRUE(trace.wait_for_call(timer));
    EXPECT_TRUE(poke_until([&] { agent->write("src.normal", 1); },
                           [&](milliseconds p) { return trace.wait_for_call(normal, p); }));
    EXPECT_TRUE(poke_until([&] { agent->write("src.matching", 1); },
                           [&](milliseconds p) { return trace.wait_for_call(matching, p); }));
  }

  Trace trace;
  Latch ready{1};
  std::atomic<unsigned> timer{0};
  std::atomic<unsigned> normal{0};
  std::atomic<unsigned> matching{0};
  EventLog<std::pair<int, size_t>> walks;  // (pid, blocks in its matching set)
  Made<Probe> agent{GetParam()};           // last: destroyed first
};

TEST_P(ThreeSources, EachWakeUpCarriesThePidItsAttachReturned) {
  // Distinct, and in creation order.
  EXPECT_LT(timer.load(), normal.load());
  EXPECT_LT(normal.load(), matching.load());
  wake_each_source();
  const std::set<int> attached = {static_cast<int>(timer.load()), static_cast<int>(normal.load()),
                                  static_cast<int>(matching.load())};
  for (const Call& call : trace.calls.snapshot())
    EXPECT_EQ(attached.count(call.pid), 1u) << "pid " << call.pid;
}

TEST_P(ThreeSources, OnlyAMatchingPidHasBlocksToWalk) {
  wake_each_source();
  for (const auto& walk : walks.snapshot()) {
    SCOPED_TRACE("pid " + std::to_string(walk.first));
    EXPECT_EQ(walk.second, walk.first == static_cast<int>(matching.load()) ? 1u : 0u);
  }
  EXPECT_EQ(agent->matching_count(1000000), 0u);  // a pid nothing has used
}

TEST_P(AgentOperations, ConcurrentAttachCallsNeverShareAPid) {
  Trace trace;
  Made<Probe> agent_made(GetParam(), "", trace);
  Probe& agent = *agent_made;
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::vector<unsigned>> pids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The timers are due long after the test has ended.
        pids[t].push_back(
            i % 2 == 0 ? agent.timer_attach(600000, 0, 0)
                       : agent.subscribe("pids." + std::to_string(t) + "." + std::to_string(i),
                                         TRIGGER_NORMAL));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  std::set<unsigned> all;
  for (const std::vector<unsigned>& mine : pids) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_P(AgentOperations, OneShotTimerWithoutAlignmentWakesOnceDelayAfterTheCall) {
  constexpr int kDelayMs = 40;
  Trace trace;
  Latch ready(1);
  Made<Probe> agent_made(GetParam(), "", trace, [&](Probe&) { ready.count_down(); });
  Probe& agent = *agent_made;
  ASSERT_TRUE(ready.wait());
  for (const int align_ms : {0, -1}) {
    SCOPED_TRACE("align_ms " + std::to_string(align_ms));
    struct Attempt {
      unsigned pid;
      int64_t before_ms;
      int64_t after_ms;
    };
    std::vector<Attempt> attempts;
    ASSERT_TRUE(poke_until(
        [&] {
          const int64_t before = now_ms();
          const unsigned pid = agent.timer_attach(kDelayMs, 0, align_ms);
          attempts.push_back({pid, before, now_ms()});
        },
        [&](milliseconds p) { return trace.wait_for_call(attempts.back().pid, p); },
        milliseconds(kDelayMs + 500)));
    // A second expiry of a one-shot timer would be served by now; the pause
    // only strengthens this negative check.
    let_timer_thread_pass(4 * kDelayMs);
    for (const Attempt& attempt : attempts) {
      EXPECT_LE(trace.count(attempt.pid), 1u);
      for (const Call& call : trace.calls.snapshot()) {
        if (call.pid != static_cast<int>(attempt.pid)) continue;
        EXPECT_GE(call.at_ms, attempt.before_ms + kDelayMs);
        EXPECT_LE(call.at_ms, attempt.after_ms + kDelayMs + 100);
      }
    }
  }
}

TEST_P(AgentOperations, SubscribingWakesNobodyAndTheNextMatchingWriteDoes) {
  struct Case {
    const char* mask;
    const char* name;
    bool written_before;  // false: the mask matches no block when subscribing
  };
  for (const Case& c :
       {Case{"late.exact", "late.exact", false}, Case{"late.w*", "late.wild", false},
        Case{"early.exact", "early.exact", true}, Case{"early.w*", "early.wild", true}}) {
    SCOPED_TRACE(c.mask);
    Trace trace;
    Latch ready(1);
    Made<Probe> agent_made(GetParam(), "", trace, [&](Probe&) { ready.count_down(); });
    Probe& agent = *agent_made;
    ASSERT_TRUE(ready.wait());
    if (c.written_before) agent.write(c.name, 0);
    const unsigned pid = agent.subscribe(c.mask, TRIGGER_MATCHING);
    agent.write(std::string("other.") + c.name, 1);  // matches neither mask
    // Neither the subscription nor the other write wakes the agent; the pause
    // only strengthens this negative check.
    EXPECT_FALSE(trace.calls.wait_for_count(1, milliseconds(200)));
    EXPECT_EQ(agent.matching_count(static_cast<int>(pid)), 0u);

    agent.write(c.name, 1);
    // That write (the name's first, for a mask that matched nothing) reached
    // the subscription: the block joined the pid's set ...
    EXPECT_EQ(agent.matching_count(static_cast<int>(pid)), 1u);
    // ... and the subscription wakes the agent.
    EXPECT_TRUE(poke_until([&] { agent.write(c.name, 2); },
                           [&](milliseconds p) { return trace.wait_for_call(pid, p); }));
  }
}

// --- End of life ---

size_t agent_walk_count(int pid) {
  Space* space = Space::getSpace();
  size_t n = 0;
  SpaceIterator<int> it;
  for (it = space->read_begin(pid); it != space->read_end(pid); ++it)
    ++n;
  return n;
}

TEST_P(AgentEndOfLife, DestroyedWhileWaitingIgnoresLaterExpiriesWritesAndSweeps) {
  Trace trace;
  Latch ready(1);
  std::atomic<unsigned> timer{0};
  std::atomic<unsigned> subscription{0};
  Made<Probe> agent{GetParam()};
  agent.emplace("", trace, [&](Probe& self) {
    timer = self.timer_attach(10, 10, 0);
    subscription = self.subscribe("eol.*", TRIGGER_MATCHING);
    ready.count_down();
  });
  ASSERT_TRUE(ready.wait());

  std::atomic<bool> destroyed{false};
  std::atomic<bool> stop{false};
  Latch writes_after(50);
  std::thread writer([&] {
    Space* space = Space::getSpace();
    for (int i = 0; !stop.load(); ++i) {
      space->write("eol.block", i, 0, 1.0f);
      if (destroyed.load()) writes_after.count_down();
      kelvora::delay(1);  // paces the writes; nothing waits on it
    }
  });
  // Both sources reach the agent before it is destroyed.
  ASSERT_TRUE(trace.wait_for_call(timer));
  ASSERT_TRUE(trace.wait_for_call(subscription));

  agent.reset();
  destroyed = true;
  const size_t calls_at_destruction = trace.calls.size();

  EXPECT_TRUE(writes_after.wait());
  // A block that expires at once: the sweep marks it erased and wakes its
  // subscribers in the same pass. The test's own subscription sees it.
  Space* space = Space::getSpace();
  kelvora::Monitor observer_monitor;
  auto observer = std::make_unique<kelvora::Proxy>(observer_monitor);
  space->trigger_attach("eol.*", observer.get(), TRIGGER_MATCHING);
  space->write("eol.expiring", 0, 1, 1.0f);
  const int observer_pid = static_cast<int>(observer->pid());
  const auto expired = [&] {
    bool erased = false;
    SpaceIterator<int> it;
    for (it = space->read_begin(observer_pid); it != space->read_end(observer_pid); ++it) {
      if (it->name == "eol.expiring") erased = it->erased;
    }
    return erased;
  };
  const auto give_up = steady_clock::now() + kPatience;
  while (!expired() && steady_clock::now() < give_up)
    kelvora::delay(5);  // polls a condition; the sweep runs every 20 ms
  EXPECT_TRUE(expired());
  let_timer_thread_pass(50);  // several expiries of the agent's 10 ms timer
  stop = true;
  writer.join();
  EXPECT_EQ(trace.calls.size(), calls_at_destruction);
  // The destroyed agent's subscription is gone from the space.
  EXPECT_EQ(agent_walk_count(static_cast<int>(subscription.load())), 0u);
  EXPECT_TRUE(space->trigger_detach(observer.get()));
}

TEST_P(AgentEndOfLife, DestroyedDuringTheStartDelayNeverRunsInit) {
  Trace trace;
  const int64_t before = now_ms();
  {
    Made<Probe> agent_made(GetParam(), "", trace);
    Probe& agent = *agent_made;
    agent.timer_attach(0, 5, 0);  // fires during the delay and after destruction
  }
  // Only meaningful if the destruction came inside the 100 ms start delay
  // (whole milliseconds, so one is allowed for rounding).
  if (now_ms() - before >= 99) GTEST_SKIP() << "the test thread missed the start delay";
  // By now the start delay is long over; the pause only strengthens this
  // negative check.
  let_timer_thread_pass(200);
  EXPECT_EQ(trace.inits.size(), 0u);
  EXPECT_EQ(trace.calls.size(), 0u);
}

TEST_P(AgentEndOfLife, DestroyedDuringAStepWaitsForItToFinishAndMakesNoFurtherCall) {
  Trace trace;
  Latch in_step(1);
  Latch release_step(1);
  std::atomic<bool> finished{false};
  Made<Probe> agent{GetParam()};
  agent.emplace(
      "", trace, [](Probe& self) { self.timer_attach(5, 5, 0); },
      [&](Probe&, int) {
        in_step.count_down();
        release_step.wait();
        finished = true;
      });
  ASSERT_TRUE(in_step.wait());

  Latch destroyed(1);
  std::atomic<bool> finished_before_return{false};
  std::thread destroyer([&] {
    agent.reset();
    finished_before_return = finished.load();
    destroyed.count_down();
  });
  // The destructor waits while the step runs; the pause only strengthens
  // this negative check.
  EXPECT_FALSE(destroyed.wait(milliseconds(100)));
  release_step.count_down();
  EXPECT_TRUE(destroyed.wait());
  destroyer.join();
  EXPECT_TRUE(finished_before_return.load());

  let_timer_thread_pass(50);  // several expiries of the agent's 5 ms timer
  EXPECT_EQ(trace.calls.size(), 1u);
}

// --- Faults ---

// Runs `fn` on a thread of its own and reports whether it returned in time. A
// thread that hangs is left behind, so that the test fails instead of hanging.
bool returns_in_time(std::function<void()> fn, milliseconds patience = kPatience) {
  auto done = std::make_shared<Latch>(1);
  std::thread runner([fn, done] {
    fn();
    done->count_down();
  });
  if (!done->wait(patience)) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

struct FailingMember {
  FailingMember() { throw std::bad_alloc(); }
};

class ThrowsInBody : public Probe {
 public:
  ThrowsInBody(Trace& trace, bool attach_first) : Probe("", trace) {
    if (attach_first) timer_attach(0, 5, 0);  // reclaimed with the failed agent
    throw std::runtime_error("constructor failed");
  }
};

class ThrowsInMember : public Probe {
 public:
  explicit ThrowsInMember(Trace& trace) : Probe("", trace) {}
  FailingMember member;
};

TEST_P(AgentFaults, ThrowingSubclassConstructorReachesTheCreatorAndNoThreadRunsIt) {
  Trace trace;
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"throwing body", [&] { Made<ThrowsInBody> agent(GetParam(), trace, false); }},
      {"throwing body after timer_attach",
       [&] { Made<ThrowsInBody> agent(GetParam(), trace, true); }},
      {"failing member, with new", [&] { Made<ThrowsInMember> agent(GetParam(), trace); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    bool caught = false;
    EXPECT_TRUE(returns_in_time([&] {
      try {
        c.second();
      } catch (const std::exception&) {
        caught = true;
      }
    }));
    EXPECT_TRUE(caught);
  }
  // Well past every start delay; the pause only strengthens this negative check.
  let_timer_thread_pass(300);
  EXPECT_EQ(trace.inits.size(), 0u);
  EXPECT_EQ(trace.calls.size(), 0u);
}

TEST_P(AgentFaults, AnExceptionFromInitOrAStepStopsOnlyThatAgentAndStopRethrowsIt) {
  enum class Where { init, step };
  struct Case {
    const char* name;
    Where where;
    bool standard;  // std::runtime_error("boom"), or the int 7
  };
  for (const Case& c : {Case{"init", Where::init, true}, Case{"step", Where::step, true},
                        Case{"step, not std::exception", Where::step, false}}) {
    SCOPED_TRACE(c.name);
    const auto fail = [&] {
      if (c.standard) throw std::runtime_error("boom");
      throw 7;
    };
    Trace trace;
    Trace bystander_trace;
    Made<Probe> bystander(GetParam(), "", bystander_trace,
                          [](Probe& self) { self.timer_attach(5, 5, 0); });
    testing::internal::CaptureStderr();
    Made<Probe> agent{GetParam()};
    agent.emplace(
        "", trace,
        [&](Probe& self) {
          self.timer_attach(5, 5, 0);
          if (c.where == Where::init) fail();
        },
        [&](Probe&, int) { fail(); });
    if (c.where == Where::step) {
      ASSERT_TRUE(trace.calls.wait_for_count(1));
    } else {
      ASSERT_TRUE(trace.inits.wait_for_count(1));
    }
    // stop() joins the thread, so the report has been written when it returns.
    if (c.standard) {
      EXPECT_THROW(
          try { agent->stop(); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
            throw;
          },
          std::runtime_error);
    } else {
      EXPECT_THROW(agent->stop(), int);
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("agent " + std::to_string(agent->tid()) + " stopped"), std::string::npos)
        << report;
    EXPECT_NE(report.find(c.where == Where::init ? "init" : "sense_select_act"), std::string::npos)
        << report;
    if (c.standard) {
      EXPECT_NE(report.find("boom"), std::string::npos) << report;
    }
    EXPECT_EQ(trace.calls.size(), c.where == Where::init ? 0u : 1u);
    // The rest of the program goes on.
    const size_t seen = bystander_trace.calls.size();
    EXPECT_TRUE(bystander_trace.calls.wait_for_count(seen + 2));
    EXPECT_TRUE(returns_in_time([&] { agent.reset(); }, milliseconds(1000)));
  }
}

// Two agents whose steps each stop the other at the same time: the second
// stop would wait for an agent that is waiting for it, and is refused.
TEST_P(AgentFaults, MutualStopFromStepsIsRefusedOnOneSideAndBothEnd) {
  Trace trace_a;
  Trace trace_b;
  Latch both_in_step(2);
  std::atomic<int> refused{0};
  std::atomic<int> returned{0};
  Latch both_tried(2);
  Made<Probe> a{GetParam()};
  Made<Probe> b{GetParam()};
  Latch made(1);
  const auto step = [&](Made<Probe>& other) {
    return [&](Probe&, int) {
      both_in_step.count_down();
      both_in_step.wait();
      made.wait();
      try {
        other->stop();
        returned.fetch_add(1);
      } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("deadlock"), std::string::npos) << e.what();
        refused.fetch_add(1);
      }
      both_tried.count_down();
    };
  };
  const auto init = [](Probe& self) { self.timer_attach(5, 0, 0); };
  a.emplace("", trace_a, init, step(b));
  b.emplace("", trace_b, init, step(a));
  made.count_down();
  EXPECT_TRUE(both_tried.wait());
  EXPECT_TRUE(returns_in_time([&] {
    a->stop();
    b->stop();
  }));
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(returned.load(), 1);
  EXPECT_EQ(trace_a.calls.size() + trace_b.calls.size(), 2u);
}

TEST_P(AgentFaultsDeathTest, MutualDestructionFromStepsIsRefusedWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Trace trace_a;
        Trace trace_b;
        Latch both_in_step(2);
        Made<Probe>* a = nullptr;
        Made<Probe>* b = nullptr;
        Latch made(1);
        const auto step = [&](Made<Probe>*& other) {
          return [&](Probe&, int) {
            both_in_step.count_down();
            both_in_step.wait();
            made.wait();
            delete other;
          };
        };
        const auto init = [](Probe& self) { self.timer_attach(5, 0, 0); };
        a = new Made<Probe>(GetParam(), "", trace_a, init, step(b));
        b = new Made<Probe>(GetParam(), "", trace_b, init, step(a));
        made.count_down();
        Latch never(1);
        never.wait();
      },
      "would deadlock.*destruction refused");
}

// A thread in the middle of a walk stops or destroys an agent whose step is
// about to wait for the space's lock (a write, then a detach of the very
// subscription being walked). The walk lets go of the lock while it waits for
// the step, takes it again, and goes on over a set that is still there; the
// set is freed once the walk ends.
TEST_P(AgentFaults, StoppedOrDestroyedInsideAWalkWhileItsStepWaitsForTheSpace) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    Space* space = Space::getSpace();
    const std::string prefix = destroy ? "wd." : "ws.";
    kelvora::Monitor quiet;
    auto* watcher = new kelvora::Proxy(quiet);  // detached by the step, then deleted
    space->trigger_attach(prefix + "*", watcher, TRIGGER_MATCHING);
    space->write(prefix + "1", 1, 0, 1.0f);
    space->write(prefix + "2", 2, 0, 1.0f);
    const int pid = static_cast<int>(watcher->pid());

    Trace trace;
    Latch in_step(1);
    Latch go(1);
    Made<Probe> agent{GetParam()};
    agent.emplace(
        "", trace, [](Probe& self) { self.timer_attach(5, 5, 0); },  // a wake during init is lost
        [&](Probe& self, int) {
          in_step.count_down();
          go.wait();
          self.write(prefix + "1", 7);  // waits for the walk's hold
          space->trigger_detach(watcher);
        });
    ASSERT_TRUE(in_step.wait());

    std::vector<std::string> seen;
    const bool ended = returns_in_time([&] {
      SpaceIterator<int> it;
      bool first = true;
      for (it = space->read_begin(pid); it != space->read_end(pid); ++it) {
        seen.push_back(it->name);
        if (!first) continue;
        first = false;
        go.count_down();
        if (destroy) {
          agent.reset();
        } else {
          agent->stop();
        }
      }
    });
    ASSERT_TRUE(ended) << "deadlock: the walk kept the lock that the agent's step waits for";
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{prefix + "1", prefix + "2"}))
        << "the walk lost its set";
    EXPECT_EQ(trace.calls.size(), 1u);
    size_t left = 0;
    SpaceIterator<int> it;
    for (it = space->read_begin(pid); it != space->read_end(pid); ++it)
      ++left;
    EXPECT_EQ(left, 0u) << "the detached subscription's set was kept after the walk";
    delete watcher;
  }
}

// --- Stop ---

TEST_P(AgentStop, EndsTheAgentInEachStateAndLaterDestructionReturnsAtOnce) {
  enum class State { start_delay, waiting, in_step, own_step };
  struct Case {
    const char* name;
    State state;
  };
  for (const Case& c :
       {Case{"in the start delay", State::start_delay}, Case{"waiting", State::waiting},
        Case{"in a step", State::in_step}, Case{"from its own step", State::own_step}}) {
    SCOPED_TRACE(c.name);
    Trace trace;
    Latch ready(1);
    Latch in_step(1);
    Latch release_step(1);
    std::atomic<bool> step_finished{false};
    Made<Probe> agent{GetParam()};
    const int64_t created_ms = now_ms();
    agent.emplace(
        "", trace,
        [&](Probe& self) {
          self.timer_attach(c.state == State::waiting ? 600000 : 5, 5, 0);
          self.subscribe("stop.block", TRIGGER_NORMAL);
          ready.count_down();
        },
        [&](Probe& self, int) {
          if (c.state == State::own_step) self.stop();  // only marks
          if (c.state == State::in_step) {
            in_step.count_down();
            release_step.wait();
          }
          step_finished = true;
        });
    switch (c.state) {
      case State::start_delay: {
        EXPECT_TRUE(returns_in_time([&] { agent->stop(); }));
        if (now_ms() - created_ms >= 99) {
          agent.reset();
          GTEST_SKIP() << "the test thread missed the start delay";
        }
        EXPECT_EQ(trace.inits.size(), 0u);  // the thread is joined: init never ran
        break;
      }
      case State::waiting:
        ASSERT_TRUE(ready.wait());
        EXPECT_TRUE(returns_in_time([&] { agent->stop(); }));
        break;
      case State::in_step: {
        ASSERT_TRUE(in_step.wait());
        Latch stopped(1);
        std::thread stopper([&] {
          agent->stop();
          stopped.count_down();
        });
        // The stop waits for the step; the pause only strengthens this check.
        EXPECT_FALSE(stopped.wait(milliseconds(100)));
        release_step.count_down();
        EXPECT_TRUE(stopped.wait());
        stopper.join();
        EXPECT_TRUE(step_finished.load());
        break;
      }
      case State::own_step:
        ASSERT_TRUE(trace.calls.wait_for_count(1));
        EXPECT_TRUE(returns_in_time([&] { agent->stop(); }));  // joins the marked agent
        break;
    }
    const size_t calls = trace.calls.size();
    EXPECT_LE(calls, 1u);
    // Nothing wakes a stopped agent: its timer keeps no step coming and a
    // write to its subscription wakes nobody.
    agent->write("stop.block", 1);
    let_timer_thread_pass(50);
    EXPECT_EQ(trace.calls.size(), calls);
    EXPECT_TRUE(returns_in_time([&] { agent->stop(); }, milliseconds(1000)));  // idempotent
    EXPECT_TRUE(returns_in_time([&] { agent.reset(); }, milliseconds(1000)));
  }
}

// --- Cancel and detach ---

// Holds an agent's thread right after it has taken the wake of `held_pid`
// from its monitor, until the test lets it go on.
struct WakeHold {
  static inline std::atomic<unsigned> held_pid{0};
  static inline Latch* woken = nullptr;
  static inline Latch* go_on = nullptr;
  static void hook(uint32_t pid) {
    if (pid != held_pid.load()) return;
    held_pid = 0;
    woken->count_down();
    go_on->wait();
  }
};

TEST_P(AgentCancel, AWakeAlreadyTakenFromTheMonitorIsDroppedOnceCancelledOrDetached) {
  for (const bool timer : {true, false}) {
    SCOPED_TRACE(timer ? "timer_cancel" : "trigger_detach");
    Trace trace;
    Latch ready(1);
    std::atomic<unsigned> pid{0};
    std::atomic<unsigned> other{0};  // a live source of the other kind
    Made<Probe> agent_made(GetParam(), "", trace, [&](Probe& self) {
      pid = timer ? self.timer_attach(10, 10, 0) : self.subscribe("slot.block", TRIGGER_NORMAL);
      other = timer ? self.subscribe("slot.other", TRIGGER_NORMAL) : self.timer_attach(10, 10, 0);
      ready.count_down();
    });
    Probe& agent = *agent_made;
    ASSERT_TRUE(ready.wait());
    Latch woken(1);
    Latch go_on(1);
    WakeHold::woken = &woken;
    WakeHold::go_on = &go_on;
    WakeHold::held_pid = pid.load();
    kelvora::internal::agent_wake_hook = &WakeHold::hook;
    // The next wake of `pid` the agent takes is held in the hook.
    EXPECT_TRUE(poke_until([&] { agent.write("slot.block", 0); },
                           [&](milliseconds p) { return woken.wait(p); }));
    const size_t steps_before = trace.count(pid.load());  // the agent is held: none runs
    const auto cancel = [&](unsigned p) {
      return timer ? agent.timer_cancel(p) : agent.unsubscribe(p);
    };
    EXPECT_FALSE(cancel(other.load()));  // a source of the other kind
    EXPECT_FALSE(cancel(999999));        // no source at all
    const uint64_t subscriptions = kelvora::stats().subscriptions;
    EXPECT_TRUE(cancel(pid.load()));
    // Taken but not stepping, the agent is not busy: the space lets go of
    // the subscription before the detach returns.
    if (!timer) {
      EXPECT_EQ(kelvora::stats().subscriptions, subscriptions - 1);
    }
    EXPECT_FALSE(cancel(pid.load()));  // no longer live
    go_on.count_down();
    kelvora::internal::agent_wake_hook = nullptr;

    agent.write("slot.block", 1);
    let_timer_thread_pass(50);  // several periods of a 10 ms timer
    EXPECT_EQ(trace.count(pid.load()), steps_before);
    if (!timer) {
      EXPECT_EQ(agent.matching_count(static_cast<int>(pid.load())), 0u);
    }
  }
}

// A periodic 1 ms timer fires and a writer keeps creating blocks that a
// pattern subscription matches while another thread cancels and detaches
// them. After each call returns no step of that pid begins (one already
// dispatched may still be running), and the detached pid's walk stays empty.
TEST_P(AgentCancel, CancelAndDetachRaceAFiringTimerAndWritesCreatingBlocks) {
  constexpr int kRounds = 10;
  std::atomic<bool> stop_writer{false};
  std::atomic<int> round{0};
  std::thread writer([&] {
    Space* space = Space::getSpace();
    for (int i = 0; !stop_writer.load(); ++i)
      space->write("race." + std::to_string(round.load()) + "." + std::to_string(i % 500), i, 0,
                   1.0f);
  });
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    round = r;
    Trace trace;
    Latch ready(1);
    std::atomic<unsigned> timer{0};
    std::atomic<unsigned> pattern{0};
    Made<Probe> agent_made(
        GetParam(), "", trace,
        [&](Probe& self) {
          timer = self.timer_attach(1, 1, 0);
          pattern = self.subscribe("race." + std::to_string(r) + ".*", TRIGGER_MATCHING);
          ready.count_down();
        },
        [&](Probe& self, int pid) { self.matching_count(pid); });
    Probe& agent = *agent_made;
    ASSERT_TRUE(ready.wait());
    ASSERT_TRUE(trace.wait_for_call(timer));
    ASSERT_TRUE(trace.wait_for_call(pattern));
    EXPECT_TRUE(agent.timer_cancel(timer));
    const size_t timer_calls = trace.count(timer);
    EXPECT_TRUE(agent.unsubscribe(pattern));
    const size_t pattern_calls = trace.count(pattern);
    let_timer_thread_pass(20);  // many periods of the timer, many new blocks
    EXPECT_LE(trace.count(timer), timer_calls + 1);
    EXPECT_LE(trace.count(pattern), pattern_calls + 1);
    // Detached during a step, the subscription leaves the space when that
    // step ends, before the stopped thread is joined. (Walking the pid here
    // before then would race with that detach.)
    agent.stop();
    EXPECT_EQ(agent.matching_count(static_cast<int>(pattern.load())), 0u);
  }
  stop_writer = true;
  writer.join();
}

// --- Reclaim ---

// The first write of a name attaches the oldest pending exact subscription
// and ends the pending scan there: a destroyed agent's entry must not be it.
TEST_P(AgentReclaim, ADestroyedAgentsPendingExactSubscriptionTakesNoBlockFromLiveOnes) {
  Trace dead_trace;
  {
    Made<Probe> dead_made(GetParam(), "", dead_trace);
    Probe& dead = *dead_made;
    dead.subscribe("reclaim.exact", TRIGGER_MATCHING);
  }
  Trace trace;
  Made<Probe> live_made(GetParam(), "", trace);
  Probe& live = *live_made;
  const unsigned wild = live.subscribe("reclaim.*", TRIGGER_MATCHING);
  const unsigned exact = live.subscribe("reclaim.exact", TRIGGER_MATCHING);
  live.write("reclaim.exact", 1);
  EXPECT_EQ(live.matching_count(static_cast<int>(wild)), 1u);
  EXPECT_EQ(live.matching_count(static_cast<int>(exact)), 1u);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVORA_TEST_SANITIZED 1
#endif
#endif

// Resident memory of the process, in bytes.
size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long size = 0;
  long resident = 0;
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Agents created, given a periodic timer, a pattern and an exact subscription
// and a write that wakes them, then destroyed, in a loop: nothing of them
// stays. The timer gauge returns to where it was, and resident memory stays
// within 10 % of what it was after the first thousand cycles. (Under the
// sanitizers, which keep freed memory aside, fewer cycles and no memory
// bound: there the point is no leak and no race.)
TEST_P(AgentReclaim, CreateAttachWriteDestroyCyclesLeaveNothingBehind) {
  // 10^4 by default (about 5 s); KELVORA_RECLAIM_CYCLES=100000 for the long run.
#ifdef KELVORA_TEST_SANITIZED
  int kCycles = 2000;
#else
  int kCycles = 10000;
#endif
  if (const char* cycles = std::getenv("KELVORA_RECLAIM_CYCLES")) kCycles = std::atoi(cycles);
  constexpr int kWarmUp = 1000;
  Space* space = Space::getSpace();
  // The space's thread queues its sweep timer once it runs; polled, as
  // nothing else shows that moment.
  const auto give_up = steady_clock::now() + kPatience;
  while (kelvora::stats().timers == 0 && steady_clock::now() < give_up)
    kelvora::delay(1);
  Trace trace;
  const kelvora::Stats before = kelvora::stats();
  ASSERT_EQ(before.timers, 1u);  // the sweep's
  size_t warm_rss = 0;
  size_t outlived_delay = 0;  // cycles long enough that init may have run
  for (int i = 0; i < kCycles; ++i) {
    if (i == kWarmUp) warm_rss = resident_bytes();
    const auto born = steady_clock::now();
    {
      Made<Probe> agent_made(GetParam(), "", trace);
      Probe& agent = *agent_made;
      agent.timer_attach(600000, 1000, 0);
      agent.subscribe("reclaim.loop.*", TRIGGER_MATCHING);
      agent.subscribe("reclaim.loop.block", TRIGGER_NORMAL);
      space->write("reclaim.loop.block", i, 0, 1.0f);
    }
    if (steady_clock::now() - born >= milliseconds(90)) ++outlived_delay;
  }
  const size_t end_rss = resident_bytes();
  const kelvora::Stats after = kelvora::stats();
  EXPECT_EQ(after.timers, before.timers);
  // Each destroyed within its start delay never ran init (on a loaded
  // machine a cycle may outlast the delay).
  EXPECT_LE(trace.inits.size(), outlived_delay);
  std::printf("reclaim: %d cycles, RSS after %d: %zu KiB, at the end: %zu KiB (%.2f %%)\n", kCycles,
              kWarmUp, warm_rss / 1024, end_rss / 1024,
              100.0 * (static_cast<double>(end_rss) - static_cast<double>(warm_rss)) /
                  static_cast<double>(warm_rss));
#ifndef KELVORA_TEST_SANITIZED
  EXPECT_LE(end_rss, warm_rss + warm_rss / 10);
#endif
}

TEST_P(AgentStats, StepsAndStepTimeOfEachLiveAgentByThreadNumber) {
  Trace trace;
  Made<Probe> agent{GetParam()};
  agent.emplace(
      "", trace, [](Probe& self) { self.timer_attach(1, 1, 0); },
      [](Probe& self, int) {
        const int64_t until = now_ms() + 1;  // at least a millisecond in every step
        while (now_ms() <= until) {
        }
        (void)self;
      });
  ASSERT_TRUE(trace.calls.wait_for_count(3));
  agent->stop();
  const size_t steps = trace.calls.size();
  const kelvora::Stats s = kelvora::stats();
  const auto mine =
      std::find_if(s.agents.begin(), s.agents.end(),
                   [&](const kelvora::AgentStats& a) { return a.thread == agent->tid(); });
  ASSERT_NE(mine, s.agents.end());
  EXPECT_EQ(mine->steps, steps);
  EXPECT_GE(mine->step_ns, steps * 1000000u);
  EXPECT_TRUE(std::is_sorted(s.agents.begin(), s.agents.end(),
                             [](const kelvora::AgentStats& a, const kelvora::AgentStats& b) {
                               return a.thread < b.thread;
                             }));
  // Printed forms carry the same figures.
  std::ostringstream line;
  line << s;
  EXPECT_NE(
      line.str().find("#" + std::to_string(agent->tid()) + ": " + std::to_string(steps) + " steps"),
      std::string::npos)
      << line.str();
  EXPECT_EQ(line.str().find('\n'), std::string::npos);
  const std::string json = kelvora::to_json(s);
  EXPECT_NE(json.find("{\"thread\":" + std::to_string(agent->tid()) +
                      ",\"steps\":" + std::to_string(steps) + ","),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"timers\":" + std::to_string(s.timers)), std::string::npos) << json;
  // A destroyed agent is no longer listed.
  const uint32_t tid = agent->tid();
  agent.reset();
  const kelvora::Stats later = kelvora::stats();
  EXPECT_TRUE(std::none_of(later.agents.begin(), later.agents.end(),
                           [&](const kelvora::AgentStats& a) { return a.thread == tid; }));
}

// --- Delivery modes ---

class AgentDelivery : public ::testing::TestWithParam<Kind> {};

// Wake-ups that come while a coalescing agent is in a step are all answered
// by exactly one more step, which lists each pid once, in the order of their
// first firing.
TEST_P(AgentDelivery, CoalescedWakeUpsDuringAStepMakeOneMoreStepListingEachPidOnce) {
  Trace trace;
  Latch ready(1);
  Latch in_step(1);
  Latch release_step(1);
  std::atomic<unsigned> a{0}, b{0}, c{0};
  EventLog<std::vector<unsigned>> fired;
  Made<Probe> agent(
      GetParam(), "", trace,
      [&](Probe& self) {
        a = self.subscribe("coalesce.a", TRIGGER_NORMAL);
        b = self.subscribe("coalesce.b", TRIGGER_NORMAL);
        c = self.subscribe("coalesce.c", TRIGGER_NORMAL);
        ready.count_down();
      },
      [&](Probe& self, int) {
        fired.add(self.fired());
        if (fired.size() == 1) {
          in_step.count_down();
          release_step.wait();
        }
      });
  agent->set_delivery(kelvora::Delivery::coalesced);
  ASSERT_TRUE(ready.wait());
  agent->write("coalesce.a", 1);  // not lost even if init is still returning
  ASSERT_TRUE(in_step.wait());
  for (const char* name : {"coalesce.b", "coalesce.c", "coalesce.b", "coalesce.a", "coalesce.c"})
    agent->write(name, 2);
  release_step.count_down();
  ASSERT_TRUE(fired.wait_for_count(2));
  let_timer_thread_pass(50);  // a third step would have begun by now
  const std::vector<std::vector<unsigned>> steps = fired.snapshot();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (std::vector<unsigned>{a.load()}));
  EXPECT_EQ(steps[1], (std::vector<unsigned>{b.load(), c.load(), a.load()}));
  EXPECT_EQ(trace.calls.snapshot()[1].pid, static_cast<int>(b.load()));  // the oldest
}

// By default the same wake-ups are lost: the next step answers only a later
// wake-up, and lists only its own pid.
TEST_P(AgentDelivery, ByDefaultWakeUpsDuringAStepAreLostAndCounted) {
  Trace trace;
  Latch ready(1);
  Latch in_step(1);
  Latch release_step(1);
  std::atomic<unsigned> a{0}, b{0};
  EventLog<std::vector<unsigned>> fired;
  Made<Probe> agent(
      GetParam(), "", trace,
      [&](Probe& self) {
        a = self.subscribe("lossy.a", TRIGGER_NORMAL);
        b = self.subscribe("lossy.b", TRIGGER_NORMAL);
        ready.count_down();
      },
      [&](Probe& self, int) {
        fired.add(self.fired());
        if (fired.size() == 1) {
          in_step.count_down();
          release_step.wait();
        }
      });
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(poke_until([&] { agent->write("lossy.a", 1); },
                         [&](milliseconds p) { return in_step.wait(p); }));
  const uint64_t lost_before = kelvora::stats().wakes_lost;
  agent->write("lossy.b", 2);
  release_step.count_down();
  let_timer_thread_pass(50);
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_GE(kelvora::stats().wakes_lost, lost_before + 1);
  ASSERT_TRUE(poke_until([&] { agent->write("lossy.b", 3); },
                         [&](milliseconds p) { return fired.wait_for_count(2, p); }));
  EXPECT_EQ(fired.snapshot()[1], (std::vector<unsigned>{b.load()}));
}

// Wake-ups that arrive after one is taken from the monitor but before its
// step begins: a thread agent steps for the last of them, a pooled one for
// the one it took. (b then a: a stale "same pid" shortcut would keep b.)
TEST_P(AgentDelivery, WakeUpsBeforeAQueuedStepBeginsKeepTheLastPidOnAThread) {
  Trace trace;
  Latch ready(1);
  std::atomic<unsigned> a{0}, b{0};
  EventLog<std::vector<unsigned>> fired;
  Made<Probe> agent(
      GetParam(), "", trace,
      [&](Probe& self) {
        a = self.subscribe("queued.a", TRIGGER_NORMAL);
        b = self.subscribe("queued.b", TRIGGER_NORMAL);
        ready.count_down();
      },
      [&](Probe& self, int) { fired.add(self.fired()); });
  ASSERT_TRUE(ready.wait());
  Latch woken(1);
  Latch go_on(1);
  WakeHold::woken = &woken;
  WakeHold::go_on = &go_on;
  WakeHold::held_pid = a.load();
  kelvora::internal::agent_wake_hook = &WakeHold::hook;
  EXPECT_TRUE(poke_until([&] { agent->write("queued.a", 0); },
                         [&](milliseconds p) { return woken.wait(p); }));
  for (const char* name : {"queued.b", "queued.a", "queued.a"})
    agent->write(name, 1);
  go_on.count_down();
  kelvora::internal::agent_wake_hook = nullptr;
  ASSERT_TRUE(fired.wait_for_count(1, milliseconds(10000)));
  EXPECT_EQ(fired.snapshot()[0], (std::vector<unsigned>{a.load()}));
  // Then b alone, twice: the step that follows is b's.
  for (int i = 0; i < 2; ++i)
    agent->write("queued.b", 2);
  ASSERT_TRUE(poke_until([&] { agent->write("queued.b", 3); },
                         [&](milliseconds p) { return fired.wait_for_count(2, p); }));
  EXPECT_EQ(fired.snapshot()[1], (std::vector<unsigned>{b.load()}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentDelivery, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);

// --- Thread agents in numbers ---

// The threads of this process.
size_t task_count() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Each step counts; the third counts the latch down.
class GridAgent : public Agent {
 public:
  explicit GridAgent(kelvora_test::Latch* thrice) : Agent(""), _thrice(thrice) {}
  void grid(int period_ms) { timer_attach(0, period_ms, period_ms); }

 protected:
  void init(std::string) override {}
  void sense_select_act(int) override {
    if (++_steps == 3) _thrice->count_down();
  }

 private:
  kelvora_test::Latch* _thrice;
  int _steps = 0;  // the agent's thread only
};

// Enough thread agents on one grid that their timers, due together, are
// served as a herd by the timer thread, its helpers and the agents' own
// threads: every agent steps in every period. Destroying them while herds
// go on returns before their threads have ended; the threads end soon after
// and their timers are gone.
TEST(AgentHerd, ThreadAgentsOnOneGridEachStepAndTheirThreadsEndAfterDestruction) {
  constexpr int kAgents = 150;
  const uint64_t timers_before = kelvora::stats().timers;
  kelvora_test::Latch thrice(kAgents);
  std::vector<std::unique_ptr<kelvora::Started<GridAgent>>> agents;
  for (int i = 0; i < kAgents; ++i)
    agents.push_back(std::make_unique<kelvora::Started<GridAgent>>(&thrice));
  for (auto& a : agents)
    a->grid(20);
  ASSERT_TRUE(thrice.wait()) << "an agent on the grid missed its steps";
  const size_t tasks = task_count();
  agents.clear();
  EXPECT_EQ(kelvora::stats().timers, timers_before);
  // Polled: nothing else shows a thread's exit. The reaper may be new.
  const auto give_up = steady_clock::now() + kPatience;
  while (task_count() > tasks - kAgents + 1 && steady_clock::now() < give_up)
    kelvora::delay(5);
  EXPECT_LE(task_count(), tasks - kAgents + 1) << "destroyed agents' threads still running";
}

// --- The pool ---

TEST(AgentPool, ConfigureRefusesBadCountsAndAnyChangeOnceThePoolHasStarted) {
  EXPECT_THROW(kelvora::Pool::configure(0), std::invalid_argument);
  Trace trace;
  kelvora::Pooled<Probe> agent("", trace);  // starts the pool
  const int threads = kelvora::Pool::threads();
  EXPECT_GE(threads, 1);
  EXPECT_THROW(kelvora::Pool::configure(threads + 1), std::logic_error);
  EXPECT_EQ(kelvora::Pool::threads(), threads);
}

// Holds every worker of the pool in a step, until released.
class HeldPool {
 public:
  HeldPool() : _in_step(kelvora::Pool::threads()) {
    for (int i = 0; i < kelvora::Pool::threads(); ++i) {
      _agents.push_back(std::make_unique<Made<Probe>>(
          Kind::pooled, "", _trace, [](Probe& self) { self.timer_attach(0, 5, 0); },
          [this](Probe&, int) {
            _in_step.count_down();
            _release.wait();
          }));
    }
    EXPECT_TRUE(_in_step.wait());
  }
  ~HeldPool() {
    release();
    _agents.clear();
  }
  void release() { _release.count_down(); }

 private:
  Trace _trace;
  Latch _in_step;
  Latch _release{1};
  std::vector<std::unique_ptr<Made<Probe>>> _agents;
};

// With every worker held, a woken agent stays queued: destroying it takes it
// off the queue at once, and it never runs.
TEST(AgentPool, DestroyedWhileQueuedReturnsAtOnceAndNeverSteps) {
  Trace trace;
  Latch ready(1);
  Made<Probe> agent(Kind::pooled, "", trace, [&](Probe& self) {
    self.subscribe("queued.block", TRIGGER_NORMAL);
    ready.count_down();
  });
  ASSERT_TRUE(ready.wait());
  let_timer_thread_pass(0);  // init has returned: the agent is idle
  HeldPool held;
  agent->write("queued.block", 1);
  EXPECT_TRUE(returns_in_time([&] { agent.reset(); }));
  held.release();
  let_timer_thread_pass(50);
  EXPECT_EQ(trace.calls.size(), 0u);
}

// A step that blocks holds only its own worker: other pooled agents go on.
TEST(AgentPool, AStepThatBlocksHoldsOnlyItsWorker) {
  if (kelvora::Pool::threads() < 2) GTEST_SKIP() << "one worker";
  Trace blocked_trace;
  Trace other_trace;
  Latch in_step(1);
  Latch release(1);
  Made<Probe> blocked(
      Kind::pooled, "", blocked_trace, [](Probe& self) { self.timer_attach(0, 5, 0); },
      [&](Probe&, int) {
        in_step.count_down();
        release.wait();
      });
  Made<Probe> other(Kind::pooled, "", other_trace, [](Probe& self) { self.timer_attach(0, 5, 0); });
  ASSERT_TRUE(in_step.wait());
  EXPECT_TRUE(other_trace.calls.wait_for_count(other_trace.calls.size() + 3));
  release.count_down();
}

// A pooled agent's step stops or destroys another pooled agent, idle or in a
// step of its own on another worker: the call waits for that step, and the
// other agent never steps again.
TEST(AgentPool, AStepStopsOrDestroysAnotherPooledAgent) {
  if (kelvora::Pool::threads() < 2) GTEST_SKIP() << "one worker";
  for (const bool destroy : {false, true}) {
    for (const bool target_in_step : {false, true}) {
      SCOPED_TRACE(std::string(destroy ? "destroyed" : "stopped") +
                   (target_in_step ? " in a step" : " while idle"));
      Trace target_trace;
      Trace actor_trace;
      Latch target_ready(1);
      Latch target_in(1);
      Latch target_release(1);
      Latch acted(1);
      Made<Probe> target(
          Kind::pooled, "", target_trace,
          [&](Probe& self) {
            self.subscribe("target.block", TRIGGER_NORMAL);
            target_ready.count_down();
          },
          [&](Probe&, int) {
            target_in.count_down();
            target_release.wait();
          });
      ASSERT_TRUE(target_ready.wait());
      if (target_in_step) {
        ASSERT_TRUE(poke_until([&] { target->write("target.block", 1); },
                               [&](milliseconds p) { return target_in.wait(p); }));
      }
      Made<Probe> actor(
          Kind::pooled, "", actor_trace, [](Probe& self) { self.timer_attach(0, 5, 0); },
          [&](Probe&, int) {
            if (actor_trace.calls.size() > 1) return;  // acts once
            if (destroy) {
              target.reset();
            } else {
              target->stop();
            }
            acted.count_down();
          });
      if (target_in_step) {
        // The actor waits for the target's step; the pause only strengthens this check.
        EXPECT_FALSE(acted.wait(milliseconds(100)));
        target_release.count_down();
      }
      ASSERT_TRUE(acted.wait());
      const size_t calls = target_trace.calls.size();
      EXPECT_EQ(calls, target_in_step ? 1u : 0u);
      if (!destroy) {
        target->write("target.block", 2);
        let_timer_thread_pass(50);
        EXPECT_EQ(target_trace.calls.size(), calls);
      }
      target_release.count_down();
    }
  }
}

// A thread agent and a pooled agent subscribed to the same block are both
// woken by a write to it.
TEST(AgentPool, AThreadAndAPooledAgentShareABlock) {
  Trace thread_trace;
  Trace pooled_trace;
  Latch ready(2);
  std::atomic<unsigned> thread_pid{0};
  std::atomic<unsigned> pooled_pid{0};
  Made<Probe> thread_agent(Kind::thread, "", thread_trace, [&](Probe& self) {
    thread_pid = self.subscribe("mixed.*", TRIGGER_NORMAL);
    ready.count_down();
  });
  Made<Probe> pooled_agent(Kind::pooled, "", pooled_trace, [&](Probe& self) {
    pooled_pid = self.subscribe("mixed.*", TRIGGER_NORMAL);
    ready.count_down();
  });
  ASSERT_TRUE(ready.wait());
  EXPECT_TRUE(pooled_agent->pooled());
  EXPECT_FALSE(thread_agent->pooled());
  EXPECT_TRUE(poke_until([&] { thread_agent->write("mixed.block", 1); },
                         [&](milliseconds p) {
                           return thread_trace.wait_for_call(thread_pid, p) &&
                                  pooled_trace.wait_for_call(pooled_pid, p);
                         }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentCancel, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentEndOfLife, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentFaults, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentFaultsDeathTest, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentLoop, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentOperations, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentReclaim, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentStats, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, AgentStop, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, ThreeSources, ::testing::Values(Kind::thread, Kind::pooled),
                         kind_name);

}  // namespace

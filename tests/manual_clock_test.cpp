// SPDX-License-Identifier: Apache-2.0
// The manual clock: choosing it, timers on their grid at exact instants, a
// periodic timer catching up after a jump, expiry at the first sweep pass
// past the deadline, settling (and its report of a stuck agent), and a whole
// run of the demonstration's agents, all in milliseconds of real time. Each
// test runs in a process of its own, so each chooses its clock afresh.
#include "kelvora/testing.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_agents.h"
#include "internal.h"
#include "kelvora/kelvora.h"
#include "support.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::Timer;
using kelvora::testing::ManualClock;
using kelvora::testing::NotSettled;
using kelvora_test::EventLog;
using kelvora_test::Latch;
using kelvora_test::to_ms;

constexpr time_t kSec = 1700000000;  // a multiple of 20 seconds

timespec at(time_t sec, int ms) {
  return timespec{sec, ms * 1000000L};
}

int64_t clock_ms() {
  timespec t;
  Timer::get_time(&t);
  return to_ms(t);
}

struct Wake {
  uint32_t pid;
  int64_t ms;  // the library's clock when the wake was taken
};

// A counted thread that owns a monitor and logs each wake with the time of
// the library's clock. `on_wake`, if given, runs on it after each logged wake.
class Listener {
  Monitor _monitor;  // first: the proxies below are bound to it

 public:
  explicit Listener(std::function<void()> on_wake = nullptr)
      : proxy(*new Proxy(_monitor)), _quit(new Proxy(_monitor)), _on_wake(std::move(on_wake)) {
    _thread = std::thread([this] { loop(); });
    _counted.wait();  // counted (busy) from here until it waits
    if (ManualClock::selected()) kelvora::testing::settle();  // waiting from here on
  }
  ~Listener() {
    _quitting.store(true);
    do {
      _quit->trigger();
    } while (!_ended.wait(std::chrono::milliseconds(2)));
    _thread.join();
    delete _quit;
    delete &proxy;
  }

  Proxy& proxy;
  EventLog<Wake> log;

 private:
  void loop() {
    kelvora::testing::TrackedThread tracked("listener");
    _counted.count_down();
    for (;;) {
      Proxy* p = Proxy::receive(_monitor);
      if (p == _quit && _quitting.load()) break;
      if (p == _quit) continue;
      log.add({p->pid(), clock_ms()});
      if (_on_wake) _on_wake();
    }
    _ended.count_down();
  }

  Proxy* _quit;
  std::function<void()> _on_wake;
  std::atomic<bool> _quitting{false};
  Latch _counted{1};
  Latch _ended{1};
  std::thread _thread;
};

std::vector<int64_t> wake_times(Listener& l) {
  std::vector<int64_t> ms;
  for (const Wake& w : l.log.snapshot())
    ms.push_back(w.ms);
  return ms;
}

// --- Choosing the clock ---

TEST(ManualClock, IsChosenOnlyBeforeTheLibraryFirstUsesTime) {
  timespec t;
  Timer::get_time(&t);  // the wall clock is decided here
  EXPECT_THROW(ManualClock::select(at(kSec, 0)), std::logic_error);
  EXPECT_FALSE(ManualClock::selected());
  EXPECT_THROW(ManualClock::advance(10), std::logic_error);
  EXPECT_THROW(kelvora::testing::settle(), std::logic_error);
  Timer::get_time(&t);
  EXPECT_GT(t.tv_sec, kSec) << "not the wall clock";
}

TEST(ManualClock, StartsFrozenAndMovesOnlyWhenTold) {
  EXPECT_THROW(ManualClock::select(timespec{kSec, 1000000000L}), std::invalid_argument);
  ManualClock::select(timespec{kSec, 250999999});  // below a millisecond: dropped
  EXPECT_THROW(ManualClock::select(at(kSec, 0)), std::logic_error);
  timespec t;
  Timer::get_time(&t);
  EXPECT_EQ(to_ms(t), kSec * 1000 + 250);
  EXPECT_EQ(t.tv_nsec, 250000000L);
  EXPECT_THROW(ManualClock::advance(-1), std::invalid_argument);
  ManualClock::advance(1750);
  EXPECT_EQ(clock_ms(), (kSec + 2) * 1000);
  ManualClock::set(at(kSec - 5, 5));  // back: nothing is due
  EXPECT_EQ(clock_ms(), (kSec - 5) * 1000 + 5);
  // A timed wait measures its deadline on the manual clock.
  Monitor m;
  timespec deadline = at(kSec + 3600, 0);
  std::thread stepper([] { ManualClock::set(at(kSec + 3600, 0)); });
  EXPECT_EQ(m.wait(&deadline), nullptr);
  stepper.join();
  EXPECT_EQ(clock_ms(), (kSec + 3600) * 1000);
}

// --- Timers ---

struct GridCase {
  const char* what;
  int start_ms;  // after kSec
  int delay, period, align;
  int advance;
  std::vector<int> wakes;  // ms after kSec
};

TEST(ManualClock, TimersFireOnTheirGridAtExactInstants) {
  ManualClock::select(at(kSec, 0));
  const GridCase cases[] = {
      {"1 s grid from within a second", 250, 1000, 1000, 1000, 3000, {1000, 2000, 3000}},
      {"1 s grid from a whole second", 0, 1000, 1000, 1000, 2000, {1000, 2000}},
      {"1 s grid from 1 ms before one", 999, 1000, 1000, 1000, 1001, {1000, 2000}},
      {"20 ms grid off the grid", 613, 20, 20, 20, 100, {640, 660, 680, 700}},
      {"20 ms grid on the grid", 620, 20, 20, 20, 40, {640, 660}},
      {"20 ms grid carried into the next second", 985, 20, 20, 20, 60, {1020, 1040}},
      {"one-shot on a 600 ms grid", 610, 999, 0, 600, 3000, {2199}},
  };
  int64_t base = kSec * 1000;
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.what);
    base += 10000;  // each case on a fresh 10 s stretch, on every grid used here
    ManualClock::set(timespec{static_cast<time_t>(base / 1000), c.start_ms * 1000000L});
    Listener l;
    auto* t = new Timer(l.proxy);
    t->start(c.delay, c.period, c.align);
    const auto began = std::chrono::steady_clock::now();
    ManualClock::advance(c.advance);
    std::vector<int64_t> want;
    for (int ms : c.wakes)
      want.push_back(base + ms);
    EXPECT_EQ(wake_times(l), want);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    t->cancel();
  }
}

// A jump of the clock past four due times of a 50 ms timer, as after a stall:
// the timer fires for t0, t0 + P, t0 + 2P and t0 + 3P, in that order, each
// trigger taken on its own before the next is served, then at t0 + 4P.
TEST(ManualClock, AJumpServesEveryMissedPeriodOnceInOrderThenKeepsTheGrid) {
  constexpr int kPeriod = 50;
  ManualClock::select(at(kSec, 0));
  Timer* t = nullptr;
  std::vector<int64_t> served;  // written by the listener only
  Listener l([&] {
    // The timer is re-armed before its trigger, and the timer thread serves
    // nothing more until this wake has settled: one period back is the due
    // time just served.
    pthread_mutex_lock(kelvora::internal::timer_heap_lock());
    served.push_back(to_ms(*t->getTiming()) - kPeriod);
    pthread_mutex_unlock(kelvora::internal::timer_heap_lock());
  });
  t = new Timer(l.proxy);
  t->start(200, kPeriod, 0);
  const int64_t t0 = kSec * 1000 + 200;
  ManualClock::advance(199);
  EXPECT_EQ(l.log.size(), 0u);
  ManualClock::set(at(kSec, 200 + 3 * kPeriod + kPeriod / 2));
  ASSERT_EQ(l.log.size(), 4u) << "a trigger was lost or one too many was served";
  EXPECT_EQ(served, (std::vector<int64_t>{t0, t0 + kPeriod, t0 + 2 * kPeriod, t0 + 3 * kPeriod}));
  for (const Wake& w : l.log.snapshot())
    EXPECT_EQ(w.ms, t0 + 3 * kPeriod + kPeriod / 2) << "served at the instant jumped to";
  ManualClock::advance(kPeriod / 2 - 1);
  EXPECT_EQ(l.log.size(), 4u);
  ManualClock::advance(1);
  ASSERT_EQ(l.log.size(), 5u);
  EXPECT_EQ(l.log.snapshot()[4].ms, t0 + 4 * kPeriod);
  t->cancel();
}

// A pooled agent that logs each step with the time of the library's clock.
struct Tick {
  int agent;
  int64_t ms;
};
class Ticker : public kelvora::Agent {
 public:
  Ticker(int id, EventLog<Tick>* log) : Agent(""), _id(id), _log(log) {}
  unsigned every(int delay_ms, int period_ms) { return timer_attach(delay_ms, period_ms, 0); }

 protected:
  void init(std::string) override {}
  void sense_select_act(int) override { _log->add({_id, clock_ms()}); }

 private:
  const int _id;
  EventLog<Tick>* _log;
};

// Pooled agents' timers due at one millisecond are served together: a herd
// (more than one worker's share) of one period moves on as a whole, merging
// with the timers already due at its next time, in either direction of size;
// a bucket that also holds one-shots or other periods sends each timer its
// own way. Every timer keeps its own grid, one-shots fire once, and cancelled
// timers fire no more.
TEST(ManualClock, PooledTimersDueTogetherEachKeepTheirOwnGrid) {
  ManualClock::select(at(kSec, 0));
  constexpr int kHerd = 2500;
  constexpr int kCancelled = 100;  // the first herd agents, cancelled at +450
  EventLog<Tick> log;
  std::vector<std::unique_ptr<kelvora::Pooled<Ticker>>> agents;
  for (int i = 0; i < kHerd + 10; ++i)
    agents.push_back(std::make_unique<kelvora::Pooled<Ticker>>(i, &log));
  ManualClock::advance(100);  // past the start delay: every init has run
  const int64_t t0 = kSec * 1000;
  std::vector<unsigned> herd_pids;
  for (int i = 0; i < kHerd; ++i)
    herd_pids.push_back(agents[static_cast<size_t>(i)]->every(100, 100));  // +200, +300, ...
  for (int i = kHerd; i < kHerd + 5; ++i)
    agents[static_cast<size_t>(i)]->every(200, 0);  // once at +300, with the herd
  for (int i = kHerd + 5; i < kHerd + 10; ++i)
    agents[static_cast<size_t>(i)]->every(400, 50);  // +500, +550, ...: with it every 100
  ManualClock::advance(350);
  for (int i = 0; i < kCancelled; ++i)
    EXPECT_TRUE(agents[static_cast<size_t>(i)]->timer_cancel(herd_pids[static_cast<size_t>(i)]));
  ManualClock::advance(250);
  ASSERT_EQ(clock_ms(), t0 + 700);

  std::vector<std::vector<int64_t>> got(agents.size());
  for (const Tick& t : log.snapshot())
    got[static_cast<size_t>(t.agent)].push_back(t.ms - t0);
  const auto want = [&](int i) -> std::vector<int64_t> {
    if (i < kCancelled) return {200, 300, 400};
    if (i < kHerd) return {200, 300, 400, 500, 600, 700};
    if (i < kHerd + 5) return {300};
    return {500, 550, 600, 650, 700};
  };
  int wrong = 0;
  for (int i = 0; i < kHerd + 10 && wrong < 5; ++i) {
    std::sort(got[static_cast<size_t>(i)].begin(), got[static_cast<size_t>(i)].end());
    if (got[static_cast<size_t>(i)] == want(i)) continue;
    ++wrong;
    ADD_FAILURE() << "agent " << i << " stepped at "
                  << ::testing::PrintToString(got[static_cast<size_t>(i)]) << ", not "
                  << ::testing::PrintToString(want(i));
  }
  agents.clear();
}

// --- The sweep ---

TEST(ManualClock, ExpiryWakesEachSubscriberOnceAtTheFirstPassPastTheDeadline) {
  ManualClock::select(at(kSec, 5));
  Space* space = Space::getSpace();  // sweep passes at s.040, s.060, ...
  Listener la, lb;
  space->trigger_attach("a", &la.proxy, TRIGGER_NORMAL);
  space->trigger_attach("b", &lb.proxy, TRIGGER_NORMAL);
  space->write("b", 1, 30, 1.0f);  // valid up to and including s.035
  space->write("a", 1, 35, 1.0f);  // s.040
  space->write("c", 1, 0, 1.0f);   // no deadline
  kelvora::testing::settle();
  const int64_t s = kSec * 1000;
  ManualClock::advance(34);
  EXPECT_EQ(wake_times(lb), (std::vector<int64_t>{s + 5}));  // the write
  ManualClock::advance(1);  // the pass at s.040: "a" is still valid at its deadline
  EXPECT_EQ(wake_times(lb), (std::vector<int64_t>{s + 5, s + 40}));
  EXPECT_EQ(wake_times(la), (std::vector<int64_t>{s + 5}));
  ManualClock::advance(20);
  EXPECT_EQ(wake_times(la), (std::vector<int64_t>{s + 5, s + 60}));
  // Once per expiry: later passes leave the marked blocks alone.
  ManualClock::advance(2000);
  EXPECT_EQ(la.log.size(), 2u);
  EXPECT_EQ(lb.log.size(), 2u);
  // A write revives "a"; its next expiry wakes again, at its own first pass.
  space->write("a", 2, 10, 1.0f);  // at s.2060, valid up to s.2070
  ManualClock::advance(100);
  EXPECT_EQ(wake_times(la), (std::vector<int64_t>{s + 5, s + 60, s + 2060, s + 2080}));
  EXPECT_EQ(lb.log.size(), 2u);
}

// --- Settling ---

class Stuck : public kelvora::Agent {
 public:
  explicit Stuck(std::shared_ptr<Latch> gate) : Agent(""), _gate(std::move(gate)) {}

 protected:
  void init(std::string) override { timer_attach(10, 0, 0); }
  void sense_select_act(int) override { _gate->wait(std::chrono::seconds(60)); }

 private:
  std::shared_ptr<Latch> _gate;
};

TEST(Settle, ReportsAnAgentStuckInItsStepAndReturnsOnceItIsFree) {
  ManualClock::select(at(kSec, 0));
  auto gate = std::make_shared<Latch>(1);
  kelvora::Started<Stuck> stuck(gate);
  const std::string label = "agent " + std::to_string(stuck.tid());
  try {
    ManualClock::advance(200, std::chrono::milliseconds(200));
    ADD_FAILURE() << "settled with an agent stuck in its step";
  } catch (const NotSettled& e) {
    ASSERT_EQ(e.busy().size(), 1u) << e.what();
    EXPECT_EQ(e.busy()[0].rfind(label + " (", 0), 0u) << e.busy()[0];
    EXPECT_NE(std::string(e.what()).find("Stuck"), std::string::npos) << e.what();
  }
  EXPECT_EQ(clock_ms(), kSec * 1000 + 110) << "the clock moved on past the stuck step";
  gate->count_down();
  kelvora::testing::settle();
  ManualClock::advance(100);
}

// --- The demonstration's agents ---

class CoutCapture {
 public:
  CoutCapture() : _old(std::cout.rdbuf(&_buf)) {}
  ~CoutCapture() { std::cout.rdbuf(_old); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(_buf.str());
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

 private:
  std::stringbuf _buf;
  std::streambuf* _old;
};

// Ten ticks of the writer, each read back half a second later, then the
// writer stopped and the block's expiry read once more: 51 lines, in the
// program's order, in a fraction of the 13.5 s the run spans on the manual
// clock (the bound leaves room for a sanitizer build on a loaded machine).
TEST(ManualClock, RunsTheDemonstrationsAgentsForTenTicksAndAnExpiry) {
  ManualClock::select(at(kSec, 300));
  ManualClock::delay_follows(true);  // the reader's 500 ms inside its step
  const auto began = std::chrono::steady_clock::now();
  CoutCapture out;
  {
    kelvora::Started<kelvora_demo::MyAgent1> writer("");
    kelvora::Started<kelvora_demo::MyAgent2> reader("");
    ManualClock::advance(10 * 1000 + 500);  // ticks at s+1 .. s+10, the last read at s+10.5
    writer.kill();                          // leaves its loop at the tick of s+11
    ManualClock::advance(3000);             // "a" expires after s+11.5
    kelvora_demo::sync.lock();              // the reader's lines are done; the rest is silence
    kelvora_demo::sync.unlock();
  }
  std::vector<std::string> want;
  for (int tick = 1; tick <= 10; ++tick) {
    // The writer's A and its clone, the replaced value (at the first tick the
    // space's intermediate copy, number 2), the writer's A going out of scope.
    want.push_back(std::to_string(2 * tick - 1) + "created");
    want.push_back(std::to_string(2 * tick) + "created");
    want.push_back(std::to_string(tick == 1 ? 2 : 2 * tick - 2) + "destroyed");
    want.push_back(std::to_string(2 * tick - 1) + "destroyed");
    want.push_back("JE DOBRE");
  }
  want.push_back("JE DOBRE");  // woken by the expiry
  EXPECT_EQ(out.lines(), want);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
}

}  // namespace

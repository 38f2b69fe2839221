// SPDX-License-Identifier: Apache-2.0
// Worker threads, the plain lock, monitors and proxies.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "kelvora/stats.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"
#include "support.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Started;
using kelvora::Thread;
using kelvora::Timer;
using kelvora_test::EventLog;
using kelvora_test::Latch;
using kelvora_test::now_ms;
using kelvora_test::to_ms;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts down the latch handed to it as the thread argument.
class Noop : public Thread {
 public:
  explicit Noop(Latch* ran) : Thread(ran) {}
  void run(void* args) override { static_cast<Latch*>(args)->count_down(); }
};

// Records its entry into run, then stays in run until `finish` opens.
class Gated : public Thread {
 public:
  Gated() : Thread(nullptr) {}
  void run(void*) override {
    total_runs.fetch_add(1);
    runs.fetch_add(1);
    entered.count_down();
    finish.wait();
    delay(20);  // widens the window in which a join that does not wait would return
    returned.store(true);
  }

  inline static std::atomic<int> total_runs{0};  // survives the object
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  Latch entered{1};
  Latch finish{1};
};

std::atomic<int> creations{0};

int counting_create(pthread_t* t, const pthread_attr_t* a, void* (*entry)(void*), void* arg) {
  creations.fetch_add(1);
  return pthread_create(t, a, entry, arg);
}

// Refuses the first `refusals` creations with `refusal`, then creates.
std::atomic<int> refusals{0};
std::atomic<int> refusal{0};
int refusing_create(pthread_t* t, const pthread_attr_t* a, void* (*entry)(void*), void* arg) {
  if (refusals.fetch_sub(1) > 0) return refusal.load();
  return pthread_create(t, a, entry, arg);
}

// Makes Thread create its platform threads with `fn` for the scope's lifetime.
class CreateThreadSeam {
 public:
  explicit CreateThreadSeam(kelvora::internal::CreateThreadFn fn)
      : _saved(kelvora::internal::create_thread.exchange(fn)) {}
  ~CreateThreadSeam() { kelvora::internal::create_thread.store(_saved); }

 private:
  kelvora::internal::CreateThreadFn _saved;
};

// Calls `send` until `arrived` (a short bounded wait) reports the receiver's
// reaction. A receiver that has not yet entered its wait loses a notification
// by design, so a single send would make the test depend on timing.
template <class Send, class Arrived>
bool send_until(Send send, Arrived arrived) {
  const auto give_up = steady_clock::now() + kelvora_test::kPatience;
  do {
    send();
    if (arrived()) return true;
  } while (steady_clock::now() < give_up);
  return false;
}

timespec ms_from_now(int ms) {
  timespec t;
  Timer::get_time(&t);
  Timer::inc_time(&t, ms);
  return t;
}

// --- Threads ---

TEST(ThreadTest, SequenceNumbersAreUniqueAcrossCreatingThreads) {
  EXPECT_EQ(kelvora::TimerThread::getInstance()->tid(), 1u);

  constexpr int kCreators = 4;
  constexpr int kEach = 10;
  Latch go(1);
  Latch ran(kCreators * kEach);
  std::vector<std::vector<std::unique_ptr<Started<Noop>>>> made(kCreators);
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      go.wait();
      for (int i = 0; i < kEach; ++i)
        made[c].push_back(std::make_unique<Started<Noop>>(&ran));
    });
  }
  go.count_down();
  for (auto& c : creators)
    c.join();
  // Every run got its argument, so every thread ran.
  ASSERT_TRUE(ran.wait());

  std::set<uint32_t> tids;
  for (auto& list : made) {
    for (auto& t : list) {
      tids.insert(t->tid());
      t->join();
    }
  }
  ASSERT_EQ(tids.size(), static_cast<size_t>(kCreators * kEach));
  EXPECT_GT(*tids.begin(), 1u);  // 1 is the timer thread
  EXPECT_EQ(*tids.rbegin() - *tids.begin() + 1, static_cast<uint32_t>(kCreators * kEach));
}

// Sets its members in the constructor body and then sleeps, so that a run
// entered before the constructor ended would see them unset, and race.
class SlowlyBuilt : public Thread {
 public:
  explicit SlowlyBuilt(EventLog<std::string>* log) : Thread(nullptr), _log(log) {
    value = 42;
    delay(100);
    _log->add("constructed");
  }
  void run(void*) override {
    seen = value;
    _log->add("run");
  }

  int value = 0;
  int seen = -1;

 private:
  EventLog<std::string>* _log;
};

TEST(ThreadTest, RunBeginsAfterTheMostDerivedConstructor) {
  EventLog<std::string> log;
  Started<SlowlyBuilt> t(&log);
  ASSERT_TRUE(log.wait_for_count(2));
  t.join();
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"constructed", "run"}));
  EXPECT_EQ(t.seen, 42);
}

TEST(ThreadTest, StartAgainCreatesNoSecondThreadAndJoinWaitsForRun) {
  std::unique_ptr<Started<Gated>> t;
  {
    CreateThreadSeam seam(&counting_create);
    t = std::make_unique<Started<Gated>>();
    EXPECT_EQ(t->start(nullptr), 0);
    ASSERT_TRUE(t->entered.wait());
    EXPECT_EQ(t->start(nullptr), 0);  // while run is running
    EXPECT_EQ(creations.load(), 1);
  }
  t->finish.count_down();
  t->join();
  EXPECT_TRUE(t->returned.load());
  EXPECT_EQ(t->runs.load(), 1);
  t->join();  // already joined: returns at once
}

// A refusal for want of resources is retried within the patience, as when
// another process holds most of the system's pids for a while; any other
// refusal, or one that outlasts the patience, leaves an object that never runs.
TEST(ThreadTest, CreationRetriesOnlyARefusalForWantOfResources) {
  struct Case {
    int refusal;
    int refusals;
    bool runs;
  };
  const Case cases[] = {
      {EAGAIN, 5, true},         // transient: created on the sixth try
      {EAGAIN, 1 << 20, false},  // outlasts the patience
      {EPERM, 1, false},         // not retried: the first refusal is the last
  };
  const int saved_patience = kelvora::internal::create_thread_patience_ms.exchange(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal == EAGAIN ? "EAGAIN" : "EPERM");
    refusal = c.refusal;
    refusals = c.refusals;
    std::unique_ptr<Started<Gated>> t;
    {
      CreateThreadSeam seam(&refusing_create);
      t = std::make_unique<Started<Gated>>();
    }
    EXPECT_GT(t->tid(), 1u);
    EXPECT_EQ(t->start(nullptr), 0);  // a later start does not try again
    if (c.runs) {
      EXPECT_EQ(refusals.load(), -1);  // every refusal was tried past, once
      ASSERT_TRUE(t->entered.wait());
      t->finish.count_down();
      t->join();
      EXPECT_EQ(t->runs.load(), 1);
      continue;
    }
    if (c.refusal != EAGAIN) {
      EXPECT_EQ(refusals.load(), c.refusals - 1);
    }
    // Negative check; the wait gives a wrongly created thread time to enter run.
    EXPECT_FALSE(t->entered.wait(100ms));
    EXPECT_EQ(t->runs.load(), 0);
    const auto before = steady_clock::now();
    t->join();  // no thread to wait for
    EXPECT_LT(steady_clock::now() - before, 1s);
  }
  kelvora::internal::create_thread_patience_ms = saved_patience;
}

class Unreleased final : public Gated {};

TEST(ThreadTest, UnreleasedThreadNeverRunsAndEndsWithoutTouchingTheObject) {
  const int runs_before = Gated::total_runs.load();  // of the tests before, in one process
  auto* t = new Unreleased();                        // on the heap, so that ASan sees a later touch
  // Negative checks; the waits give a wrongly released thread time to show up,
  // and under ASan to touch the freed object.
  EXPECT_FALSE(t->entered.wait(100ms));
  delete t;
  kelvora::delay(50);
  EXPECT_EQ(Gated::total_runs.load(), runs_before);
}

TEST(ThreadTest, DelaySleepsAtLeastTheGivenTime) {
  const auto before = steady_clock::now();
  kelvora::delay(0);
  kelvora::delay(30);
  EXPECT_GE(steady_clock::now() - before, 30ms);
}

// --- Synchronize ---

TEST(SynchronizeTest, ExcludesOtherHolders) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  kelvora::Synchronize lock;
  int counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

// --- Monitor ---

TEST(MonitorTest, NotifyWithNobodyWaitingIsLost) {
  Monitor m;
  int early = 0;
  int late = 0;

  m.notify(&early);
  const timespec soon = ms_from_now(50);
  EXPECT_EQ(m.wait(&soon), nullptr);

  m.notify(&early);
  std::atomic<void*> got{nullptr};
  Latch returned(1);
  std::thread waiter([&] {
    got.store(m.wait());
    returned.count_down();
  });
  // Negative check; the wait gives a waiter that kept `early` time to return.
  EXPECT_FALSE(returned.wait(100ms));
  EXPECT_TRUE(send_until([&] { m.notify(&late); }, [&] { return returned.wait(5ms); }));
  waiter.join();
  EXPECT_EQ(got.load(), &late);
}

// One CPU of those the calling thread may run on.
cpu_set_t one_allowed_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

// Both notifications of a pair must land after the waiter was woken and
// before it takes the monitor's mutex back. The waiter runs on the notifier's
// CPU at idle priority, so once woken it cannot run, and so cannot resume,
// until the notifier blocks after the pair. The check still accepts the first
// message in a few rounds, since a scheduler tick may give the waiter the CPU
// between the two; a monitor that kept the first message or queued both
// returns the first in every round.
TEST(MonitorTest, NotificationsBeforeTheWaiterResumesOverwriteEachOther) {
  constexpr int kRounds = 40;
  cpu_set_t saved;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
  const cpu_set_t cpu = one_allowed_cpu();
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu), 0);

  Monitor m;
  int messages[kRounds][2] = {};
  int second_won = 0;
  for (int r = 0; r < kRounds; ++r) {
    Latch ready(1);
    Latch returned(1);
    bool held_off = false;
    void* got = nullptr;
    std::thread waiter([&] {
      const sched_param idle = {};
      held_off = pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu) == 0 &&
                 pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0;
      ready.count_down();
      got = m.wait();
      returned.count_down();
    });
    EXPECT_TRUE(ready.wait());
    EXPECT_TRUE(send_until(
        [&] {
          m.notify(&messages[r][0]);
          m.notify(&messages[r][1]);
        },
        [&] { return returned.wait(5ms); }));
    waiter.join();
    ASSERT_TRUE(held_off) << "cannot run the waiter on one CPU at idle priority";
    ASSERT_TRUE(got == &messages[r][0] || got == &messages[r][1]) << "round " << r;
    if (got == &messages[r][1]) ++second_won;
  }
  EXPECT_GE(second_won, kRounds - 4);
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
}

// Every notification counts once: delivered if it found the owner waiting
// with an empty slot, lost otherwise (nobody waiting, or the slot taken).
TEST(MonitorTest, StatsCountEachNotificationAsDeliveredOrLost) {
  const kelvora::Stats before = kelvora::stats();
  Monitor m;
  int msg = 0;
  m.notify(&msg);  // nobody waits
  int sends = 0;
  Latch returned(1);
  std::thread waiter([&] {
    m.wait();
    returned.count_down();
  });
  EXPECT_TRUE(send_until(
      [&] {
        ++sends;
        m.notify(&msg);
      },
      [&] { return returned.wait(5ms); }));
  waiter.join();
  {
    Proxy orphan(*std::make_unique<Monitor>());  // its monitor is gone at once
    orphan.trigger();
  }
  const kelvora::Stats after = kelvora::stats();
  EXPECT_EQ(after.wakes_delivered - before.wakes_delivered, 1u);
  EXPECT_EQ(after.wakes_lost - before.wakes_lost, static_cast<uint64_t>(1 + sends - 1 + 1));
}

void ignore_signal(int) {}

TEST(MonitorTest, WaitReturnsOnlyANotification) {
  struct sigaction action = {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);  // no SA_RESTART: interrupts the wait

  Monitor m;
  int msg = 0;
  std::atomic<void*> got{nullptr};
  Latch returned(1);
  std::thread waiter([&] {
    got.store(m.wait());
    returned.count_down();
  });
  // Wake-ups that no notification caused.
  for (int i = 0; i < 5; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    kelvora::delay(10);
  }
  // Negative check; the wait gives a waiter that returned null time to show it.
  EXPECT_FALSE(returned.wait(50ms));
  EXPECT_TRUE(send_until([&] { m.notify(&msg); }, [&] { return returned.wait(5ms); }));
  waiter.join();
  EXPECT_EQ(got.load(), &msg);
}

TEST(MonitorTest, TimedWaitWithPastDeadlineReturnsNullAtOnce) {
  Monitor m;
  int msg = 0;
  timespec past;
  Timer::get_time(&past);
  past.tv_sec -= 1;
  m.notify(&msg);  // made before the wait: lost
  const auto before = steady_clock::now();
  EXPECT_EQ(m.wait(&past), nullptr);
  EXPECT_LT(steady_clock::now() - before, 100ms);
}

TEST(MonitorTest, TimedWaitWithoutNotificationReturnsNullAtTheDeadline) {
  Monitor m;
  const timespec deadline = ms_from_now(200);
  EXPECT_EQ(m.wait(&deadline), nullptr);
  const int64_t back = now_ms();
  EXPECT_GE(back, to_ms(deadline));
  EXPECT_LE(back, to_ms(deadline) + 100);
}

TEST(MonitorTest, TimedWaitReturnsAMessageThatArrivesBeforeTheDeadline) {
  Monitor m;
  int msg = 0;
  const timespec deadline = ms_from_now(200);
  const int64_t first_notify = to_ms(deadline) - 150;
  Latch returned(1);
  std::thread notifier([&] {
    kelvora::delay(50);  // the message comes 50 ms into the wait
    send_until([&] { m.notify(&msg); }, [&] { return returned.wait(5ms); });
  });
  void* got = m.wait(&deadline);
  const int64_t back = now_ms();
  returned.count_down();
  notifier.join();
  EXPECT_EQ(got, &msg);
  EXPECT_GE(back, first_notify);
  EXPECT_LT(back, to_ms(deadline));
}

// --- Proxy ---

TEST(ProxyTest, IdsAreUniqueAcrossCreatingThreads) {
  constexpr int kCreators = 8;
  constexpr int kEach = 200;
  Monitor m;
  Latch go(1);
  std::vector<std::vector<std::unique_ptr<Proxy>>> made(kCreators);
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      go.wait();
      for (int i = 0; i < kEach; ++i)
        made[c].push_back(std::make_unique<Proxy>(m));
    });
  }
  go.count_down();
  for (auto& c : creators)
    c.join();

  std::set<uint32_t> pids;
  for (auto& list : made) {
    for (auto& p : list)
      pids.insert(p->pid());
  }
  ASSERT_EQ(pids.size(), static_cast<size_t>(kCreators * kEach));
  // Nothing else in this process creates proxies, so these are the first.
  EXPECT_EQ(*pids.begin(), 1u);
  EXPECT_EQ(*pids.rbegin(), static_cast<uint32_t>(kCreators * kEach));
}

TEST(ProxyTest, ReceiveReturnsTheVeryProxyThatWasTriggered) {
  Monitor m;
  Proxy a(m);
  Proxy b(m);
  Proxy copy_of_a(a);  // equal to a, but a different object
  const std::vector<Proxy*> order = {&b, &a, &copy_of_a};

  EventLog<Proxy*> received;
  EventLog<int> proceed;  // holds the owner back until the triggering has stopped
  std::thread owner([&] {
    for (size_t i = 0; i < order.size(); ++i) {
      received.add(Proxy::receive(m));
      proceed.wait_for_count(i + 1);
    }
  });
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_TRUE(send_until([&] { order[i]->trigger(); },
                           [&] { return received.wait_for_count(i + 1, 5ms); }));
    proceed.add(0);
  }
  owner.join();
  EXPECT_EQ(received.snapshot(), order);
}

TEST(ProxyTest, FlagBitsAreOnlyAddedAndEqualityFollowsTheId) {
  Monitor m;
  Proxy p(m);
  EXPECT_FALSE(p.is(0));
  EXPECT_FALSE(p.is(~0));

  p.set(2);
  EXPECT_TRUE(p.is(2));
  EXPECT_TRUE(p.is(3));
  EXPECT_FALSE(p.is(1));
  p.set(1);
  p.set(0);
  EXPECT_TRUE(p.is(1));
  EXPECT_TRUE(p.is(2));

  Proxy copy(p);
  Proxy other(m);
  EXPECT_EQ(copy.pid(), p.pid());
  EXPECT_TRUE(copy == p);
  EXPECT_TRUE(copy.is(2));
  EXPECT_NE(other.pid(), p.pid());
  EXPECT_FALSE(other == p);
}

TEST(ProxyTest, TriggerAfterItsMonitorIsDestroyedIsSafe) {
  auto m = std::make_unique<Monitor>();
  Proxy p(*m);
  Latch triggering(1);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    triggering.count_down();
    while (!stop.load())
      p.trigger();
  });
  ASSERT_TRUE(triggering.wait());
  m.reset();  // while the other thread triggers
  p.trigger();
  stop.store(true);
  t.join();
  p.trigger();
}

}  // namespace

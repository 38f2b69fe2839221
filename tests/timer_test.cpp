// SPDX-License-Identifier: Apache-2.0
// Timers and the timer thread: the first due time, firing, stopping, catching
// up after a stall, ordering in the heap, queueing from many threads, and the
// numbering, printing and comparison of timers.
//
// Every trigger is observed by a Receiver: a thread that owns one monitor and
// logs the wall-clock millisecond at which each wait returns. A monitor keeps
// no queue (a trigger that arrives while nobody waits is lost, and triggers
// that arrive before the woken waiter resumes collapse into one), so every
// timer whose every trigger matters gets a receiver of its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"
#include "support.h"

namespace {

using kelvora::CompareTimer;
using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Timer;
using kelvora::internal::first_due_time;
using kelvora_test::EventLog;
using kelvora_test::Latch;
using kelvora_test::now_ms;
using kelvora_test::to_ms;

// How late a trigger may be received on a loaded machine (a sanitizer build
// under load takes longer to schedule hundreds of waking receivers).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVORA_TEST_SANITIZED 1
#endif
#endif
#ifdef KELVORA_TEST_SANITIZED
constexpr int64_t kLateMs = 300;
#else
constexpr int64_t kLateMs = 100;
#endif

// Timers and their proxies are never freed: a queued timer must outlive its
// time in the heap, and a finished one is simply left alone. Keeping every one
// reachable from here keeps the leak checker quiet about them.
template <class T>
T* keep(T* object) {
  static std::mutex mutex;
  static auto* kept = new std::vector<const void*>();
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(object);
  return object;
}

struct Wake {
  uint32_t pid;
  int64_t ms;
};

// Owns a monitor and a thread that waits on it, logging each wake by `proxy`.
// `on_wake`, if given, runs on that thread after each logged wake, with the
// number of wakes so far. Create receivers with `receivers(n)`, which returns
// once all of them wait.
class Receiver {
  Monitor _monitor;  // first: the proxies below are bound to it

 public:
  explicit Receiver(std::function<void(size_t)> on_wake)
      : proxy(*keep(new Proxy(_monitor))),
        _hello(keep(new Proxy(_monitor))),
        _on_wake(std::move(on_wake)),
        _thread([this] { loop(); }) {}

  ~Receiver() {
    _quitting.store(true);
    do {
      _hello->trigger();
    } while (!_ended.wait(std::chrono::milliseconds(2)));
    _thread.join();
  }

  // Sends a hello unless one was answered; true once one was.
  bool greet() {
    if (_answered.load()) return true;
    _hello->trigger();
    return false;
  }

  // Another proxy on this receiver's monitor, owned by the caller.
  std::unique_ptr<Proxy> new_proxy() { return std::make_unique<Proxy>(_monitor); }

  Proxy& proxy;
  EventLog<Wake> log;

 private:
  void loop() {
    for (;;) {
      Proxy* p = Proxy::receive(_monitor);
      const int64_t at = now_ms();
      if (p == nullptr) break;
      if (p == _hello) {
        if (_quitting.load()) break;
        _answered.store(true);
        continue;
      }
      log.add({p->pid(), at});
      if (_on_wake) _on_wake(log.size());
    }
    _ended.count_down();
  }

  Proxy* _hello;
  std::function<void(size_t)> _on_wake;
  std::atomic<bool> _answered{false};
  Latch _ended{1};
  std::atomic<bool> _quitting{false};
  std::thread _thread;
};

using Receivers = std::vector<std::unique_ptr<Receiver>>;

// Creates `n` receivers, the i-th with `on_wake(i)` if given, and returns once
// each has answered a hello, and so is back in its wait (or a few
// instructions from it). A hello sent before a receiver first waits is lost,
// so it is sent again until answered. The answer is a flag polled here, not a
// wake-up: waking this thread would let it pre-empt the receiver on its way
// back into the wait, and a timer due at once would then trigger nobody.
Receivers receivers(size_t n,
                    const std::function<std::function<void(size_t)>(size_t)>& on_wake = {}) {
  Receivers all;
  for (size_t i = 0; i < n; ++i) {
    all.push_back(std::make_unique<Receiver>(on_wake ? on_wake(i) : nullptr));
  }
  for (;;) {
    bool answered = true;
    for (auto& r : all)
      answered = r->greet() && answered;
    if (answered) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Timer* new_timer(Receiver& r) {
  return keep(new Timer(r.proxy));
}

// Holds the timer heap's lock; the timer thread serves nothing meanwhile.
// Never start a timer while holding it: `start` takes it too.
class HeapHold {
 public:
  HeapHold() { pthread_mutex_lock(kelvora::internal::timer_heap_lock()); }
  ~HeapHold() { release(); }
  void release() {
    if (_held) pthread_mutex_unlock(kelvora::internal::timer_heap_lock());
    _held = false;
  }

 private:
  bool _held = true;
};

// Sends std::cout into a string until destroyed.
class CoutCapture {
 public:
  CoutCapture() : _old(std::cout.rdbuf(&_buf)) {}
  ~CoutCapture() { std::cout.rdbuf(_old); }
  std::string str() const { return _buf.str(); }

 private:
  std::stringbuf _buf;
  std::streambuf* _old;
};

void sleep_until_ms(int64_t ms) {
  const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

// The first wake of `r`, which must come within [due, due + kLateMs].
void expect_first_wake_in_time(Receiver& r, int64_t due) {
  ASSERT_TRUE(r.log.wait_for_count(1)) << "never fired, due at " << due;
  const int64_t at = r.log.snapshot()[0].ms;
  EXPECT_GE(at, due) << "fired before its due time";
  EXPECT_LE(at, due + kLateMs) << "fired " << at - due << " ms after its due time";
}

// --- The first due time ---

// Instants at realistic seconds; kOdd leaves 3 when divided by 5, kEven 0.
constexpr time_t kOdd = 1700000003;
constexpr time_t kEven = 1700000000;

struct DueCase {
  const char* what;
  time_t sec;
  int ms;
  int delay;
  int align;
  time_t want_sec;
  int want_ms;
};

TEST(FirstDueTime, AlignsOnTheGridThenAddsTheDelay) {
  const DueCase cases[] = {
      {"whole seconds, from within a second", kOdd, 250, 1000, 1000, kOdd + 1, 0},
      {"whole seconds, from a whole second", kOdd, 0, 1000, 1000, kOdd + 1, 0},
      {"whole seconds, 1 ms before the next", kOdd, 999, 1000, 1000, kOdd + 1, 0},
      {"20 ms grid, off the grid", kOdd, 613, 20, 20, kOdd, 640},
      {"20 ms grid, on the grid", kOdd, 620, 20, 20, kOdd, 640},
      {"20 ms grid, sum of a whole second carries", kOdd, 980, 20, 20, kOdd + 1, 0},
      {"20 ms grid, alignment carries", kOdd, 985, 20, 20, kOdd + 1, 20},
      {"300 ms grid counted from the second", kOdd, 950, 0, 300, kOdd + 1, 200},
      {"5 s grid, ahead of now", kOdd, 400, 0, 5000, kOdd + 2, 0},
      {"5 s grid, on a multiple: back to the second", kEven, 400, 0, 5000, kEven, 0},
      {"2500 counts as 2 s, odd second", kOdd, 100, 500, 2500, kOdd + 1, 500},
      {"2500 counts as 2 s, even second", kEven, 100, 500, 2500, kEven, 500},
      {"600 ms grid carries, then a long delay", kOdd, 610, 999, 600, kOdd + 2, 199},
      {"no alignment", kOdd, 613, 250, 0, kOdd, 863},
      {"negative alignment is none", kOdd, 613, 250, -20, kOdd, 863},
      {"no alignment, delay carries", kOdd, 900, 250, 0, kOdd + 1, 150},
      {"no alignment, no delay", kOdd, 613, 0, 0, kOdd, 613},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.what);
    const timespec due = first_due_time({c.sec, c.ms * 1000000L}, c.delay, c.align);
    EXPECT_EQ(due.tv_sec, c.want_sec);
    EXPECT_EQ(due.tv_nsec, c.want_ms * 1000000L);
  }
}

// --- Firing ---

struct StartArgs {
  int delay;
  int align;
};

void PrintTo(const StartArgs& a, std::ostream* os) {
  *os << "start(" << a.delay << ", 0, " << a.align << ")";
}

class OneShot : public ::testing::TestWithParam<StartArgs> {};

TEST_P(OneShot, FiresOnceAtItsDueTimeAndStaysActive) {
  const StartArgs a = GetParam();
  const Receivers rs = receivers(1);
  Receiver& r = *rs[0];
  Timer* t = new_timer(r);
  timespec before, after;
  Timer::get_time(&before);
  t->start(a.delay, 0, a.align);
  Timer::get_time(&after);
  // A one-shot timer's due time is written only by `start`, on this thread.
  const timespec due = *t->getTiming();
  const timespec earliest = first_due_time(before, a.delay, a.align);
  const timespec latest = first_due_time(after, a.delay, a.align);
  EXPECT_TRUE(Timer::cmp_time(&earliest, &due) && Timer::cmp_time(&due, &latest))
      << "not the first due time of a start between " << to_ms(before) << " and " << to_ms(after);

  expect_first_wake_in_time(r, to_ms(due));
  EXPECT_EQ(r.log.snapshot()[0].pid, r.proxy.pid());
  EXPECT_TRUE(t->isActive());
  EXPECT_FALSE(t->isCyclic());
  EXPECT_EQ(t->getPeriod(), 0);
  // Negative check, strengthened by a sleep: no second trigger follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(r.log.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Timer, OneShot,
                         ::testing::Values(StartArgs{0, 0}, StartArgs{30, 20}, StartArgs{0, 250}),
                         [](const ::testing::TestParamInfo<StartArgs>& info) {
                           return "delay" + std::to_string(info.param.delay) + "_align" +
                                  std::to_string(info.param.align);
                         });

TEST(Timer, StartAtAnInstantInThePastAnnouncesItselfAndFiresAtOnce) {
  const Receivers rs = receivers(1);
  Receiver& r = *rs[0];
  Timer* t = new_timer(r);
  timespec past;
  Timer::get_time(&past);
  past.tv_sec -= 10;
  past.tv_nsec = 123456789;  // not a whole millisecond: used as given
  const timespec given = past;
  const int64_t before = now_ms();
  std::string out;
  {
    CoutCapture capture;
    t->start(&past, 0);
    out = capture.str();
  }
  EXPECT_EQ(out, "timer " + std::to_string(t->tid()) + " started\n");
  expect_first_wake_in_time(r, before);
  EXPECT_EQ(t->getTiming()->tv_sec, given.tv_sec);
  EXPECT_EQ(t->getTiming()->tv_nsec, given.tv_nsec);
}

TEST(Timer, StoppedBeforeItsDueTimeNeverFires) {
  const Receivers rs = receivers(2);
  Receiver& stopped = *rs[0];
  Receiver& fence = *rs[1];
  Timer* t = new_timer(stopped);
  t->start(200, 20, 0);
  t->stop();
  EXPECT_FALSE(t->isActive());
  // The fence is due later; once it has fired, the timer thread has passed the
  // stopped timer's due time.
  Timer* f = new_timer(fence);
  f->start(300, 0, 0);
  ASSERT_TRUE(fence.log.wait_for_count(1));
  EXPECT_EQ(stopped.log.size(), 0u);
}

TEST(Timer, StoppedWhileCyclingFiresAtMostOnceMore) {
  constexpr int kPeriod = 20;
  Timer* t = nullptr;  // written before start; read only after a trigger
  const Receivers rs = receivers(1, [&t](size_t) {
    return [&t](size_t n) {
      if (n == 3) t->stop();
    };
  });
  Receiver& r = *rs[0];
  t = new_timer(r);
  t->start(kPeriod, kPeriod, 0);
  ASSERT_TRUE(r.log.wait_for_count(3));
  // A trigger already being served when `stop` lands may still come, and
  // re-arm once more; nothing after that. Negative check, strengthened by a
  // sleep of ten periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kPeriod));
  EXPECT_LE(r.log.size(), 4u);
  EXPECT_FALSE(t->isActive());
}

// The timer thread serves a stalled cyclic timer for every due time it
// missed, back to back, and then keeps to the old grid.
//
// The stall is made by holding the heap's lock from before the first due
// time t0 until after t0 + 3.5 P. On release, the timer thread serves t0,
// t0 + P, t0 + 2P and t0 + 3P back to back, microseconds apart; the receiver
// sees at least one of those triggers but, with a monitor that keeps only the
// last message, cannot count them (the manual-clock version of this test
// sees each one). The count is read from the timer instead: a served timer is
// re-armed one period after the due time just served, so its due time
// advances from t0 by P for every trigger of the burst.
TEST(TimerThread, CatchesUpEveryMissedPeriodAfterAStallAndKeepsTheGrid) {
  constexpr int64_t kPeriod = 50;
  constexpr int kDelay = 200;
  const Receivers rs = receivers(1);
  Receiver& r = *rs[0];
  Timer* t = new_timer(r);
  const int64_t started = now_ms();
  t->start(kDelay, kPeriod, 0);
  const int64_t started_after = now_ms();

  HeapHold stall;
  const int64_t t0 = to_ms(*t->getTiming());
  ASSERT_GE(t0, started + kDelay);
  ASSERT_LE(t0, started_after + kDelay) << "the lock came too late: the timer was already served";
  sleep_until_ms(t0 + 3 * kPeriod + kPeriod / 2 + 1);  // the stall itself
  EXPECT_EQ(r.log.size(), 0u) << "served during the stall";
  const int64_t released = now_ms();
  stall.release();

  ASSERT_TRUE(r.log.wait_for_count(1));
  int64_t next = t0, looked = 0;
  const int64_t give_up = now_ms() + kelvora_test::kPatience.count();
  while (next <= t0 + 3 * kPeriod) {
    // The timer thread lets go of the lock between the serves of the burst:
    // look until the burst has reached t0 + 3P.
    ASSERT_LT(now_ms(), give_up) << "the burst never served t0 + 3P";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HeapHold look;
    next = to_ms(*t->getTiming());
    looked = now_ms();
  }
  ASSERT_EQ((next - t0) % kPeriod, 0) << "left the grid of t0";
  const int64_t served = (next - t0) / kPeriod;
  // Every due time up to the release was served, and none before it came due;
  // when the look came before t0 + 4P (the usual case) this is exactly four.
  EXPECT_GE(served, 4);
  EXPECT_LE(t0 + (served - 1) * kPeriod, looked);
  if (looked < t0 + 4 * kPeriod) {
    EXPECT_EQ(served, 4);
  }

  // Received: the burst straight after the release, then the next due time.
  size_t n = 1;
  for (; r.log.snapshot()[n - 1].ms < next; ++n) {
    ASSERT_LE(n, 4u) << "more wakes before the next due time than the burst holds";
    ASSERT_TRUE(r.log.wait_for_count(n + 1)) << "no trigger at the next due time";
  }
  const std::vector<Wake> wakes = r.log.snapshot();
  EXPECT_GE(wakes[0].ms, released);
  EXPECT_LE(wakes[0].ms, released + kLateMs) << "the burst was not served at the release";
  EXPECT_LE(wakes[n - 1].ms, next + kLateMs);
  t->stop();
}

TEST(TimerThread, FiresEveryTimerDueAtTheSameInstant) {
  constexpr int kTimers = 4;
  const Receivers rs = receivers(kTimers);
  timespec due;
  Timer::get_time(&due);
  Timer::inc_time(&due, 100);
  {
    CoutCapture quiet;
    for (auto& r : rs) {
      timespec at = due;
      new_timer(*r)->start(&at, 0);
    }
  }
  for (auto& r : rs)
    expect_first_wake_in_time(*r, to_ms(due));
}

TEST(TimerThread, ServesATimerQueuedAheadOfTheFrontAtItsOwnDueTime) {
  const Receivers rs = receivers(2);
  Receiver& late = *rs[0];
  Receiver& early = *rs[1];
  Timer* front = new_timer(late);
  front->start(100 + kLateMs + 200, 0, 0);
  Timer* ahead = new_timer(early);
  ahead->start(100, 0, 0);
  const int64_t front_due = to_ms(*front->getTiming());
  const int64_t ahead_due = to_ms(*ahead->getTiming());
  ASSERT_LT(ahead_due + kLateMs, front_due);
  expect_first_wake_in_time(early, ahead_due);
  expect_first_wake_in_time(late, front_due);
}

TEST(TimerThread, WakesFromAnEmptyHeapWhenATimerIsQueued) {
  // Each test runs in a process of its own, so once this one-shot has been
  // served the heap is empty.
  const Receivers rs = receivers(1);
  Receiver& r = *rs[0];
  new_timer(r)->start(0, 0, 0);
  ASSERT_TRUE(r.log.wait_for_count(1));
  {
    // Once the trigger has been received and the lock is ours, the timer
    // thread is in its wait on the empty heap or on its way there under the
    // lock, which it cannot tell apart from a wait.
    HeapHold hold;
  }
  const Receivers rs2 = receivers(1);
  Receiver& woken = *rs2[0];
  Timer* t = new_timer(woken);
  t->start(50, 0, 0);
  expect_first_wake_in_time(woken, to_ms(*t->getTiming()));
}

TEST(TimerThread, ServesEveryTimerQueuedFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  const Receivers rs = receivers(kThreads * kPerThread);
  std::vector<Timer*> timers;
  for (auto& r : rs)
    timers.push_back(new_timer(*r));
  Latch gate(1);
  std::vector<std::thread> starters;
  for (int s = 0; s < kThreads; ++s) {
    starters.emplace_back([&, s] {
      gate.wait();
      // Due times spread over 20..219 ms, interleaved between the threads.
      for (int i = 0; i < kPerThread; ++i) {
        timers[s * kPerThread + i]->start(20 + (i * 2 + s) % 200, 0, 0);
      }
    });
  }
  gate.count_down();
  for (auto& s : starters)
    s.join();
  for (size_t i = 0; i < timers.size(); ++i) {
    SCOPED_TRACE("timer " + std::to_string(i));
    expect_first_wake_in_time(*rs[i], to_ms(*timers[i]->getTiming()));
  }
}

// Runs a chain of one-shot timers due at once, each started by the receiver of
// the one before as soon as that one's trigger wakes it, and so just as the
// timer thread, having triggered it, goes from looking at its heap to
// waiting. A wake-up lost there stalls the chain. Every link has a receiver of
// its own that has waited since before the chain began, so no trigger can
// reach a receiver that is not waiting.
void run_chain(int links) {
  std::vector<Timer*> timers(links);
  // timers[k + 1] is set below, before the first start; it is read only after
  // the trigger that follows.
  const Receivers rs = receivers(links, [&timers](size_t k) {
    return [&timers, k](size_t) {
      if (k + 1 < timers.size()) timers[k + 1]->start(0, 0, 0);
    };
  });
  for (int k = 0; k < links; ++k)
    timers[k] = new_timer(*rs[k]);
  timers[0]->start(0, 0, 0);
  for (int k = 0; k < links; ++k) {
    SCOPED_TRACE("link " + std::to_string(k));
    // Due times are written by `start` on the previous link's receiver, which
    // then (through the timer thread) wakes this link's receiver.
    ASSERT_TRUE(rs[k]->log.wait_for_count(1)) << "the chain stalled";
    expect_first_wake_in_time(*rs[k], to_ms(*timers[k]->getTiming()));
  }
}

TEST(TimerThread, NoWakeUpIsLostWhenATimerIsQueuedAsTheThreadGoesToWait) {
  constexpr int kLinks = 200;
  {
    SCOPED_TRACE("empty heap");  // each test runs in a process of its own
    run_chain(kLinks);
  }
  {
    SCOPED_TRACE("front due in an hour");
    const Receivers idle = receivers(1);
    new_timer(*idle[0])->start(3600 * 1000, 0, 0);
    run_chain(kLinks);
  }
}

// --- Bad input, backlogs and cancellation ---

TEST(Timer, RejectsMeaninglessArgumentsAndChangesNothing) {
  Monitor m;
  Proxy p(m);
  Timer t(p);
  EXPECT_THROW(t.start(-1, 0, 0), std::invalid_argument);
  EXPECT_THROW(t.start(0, -20, 0), std::invalid_argument);
  struct Instant {
    const char* what;
    timespec at;
  };
  const Instant bad[] = {
      {"a whole second of nanoseconds", {kOdd, 1000000000L}},
      {"negative nanoseconds", {kOdd, -1}},
  };
  for (const Instant& b : bad) {
    SCOPED_TRACE(b.what);
    timespec at = b.at;
    CoutCapture capture;
    EXPECT_THROW(t.start(&at, 0), std::invalid_argument);
    EXPECT_EQ(capture.str(), "") << "announced a timer it did not start";
  }
  EXPECT_THROW(t.start(nullptr, 0), std::invalid_argument);
  {
    timespec at{kOdd, 0};
    CoutCapture capture;
    EXPECT_THROW(t.start(&at, -1), std::invalid_argument);
  }
  EXPECT_FALSE(t.isActive());
  EXPECT_EQ(t.getTiming()->tv_sec, 0);
  EXPECT_EQ(t.getPeriod(), 0);

  // Still unqueued, so it starts normally; a second start while queued is
  // refused and leaves the first in place.
  t.start(3600 * 1000, 0, 0);
  const timespec due = *t.getTiming();
  EXPECT_THROW(t.start(0, 5, 0), std::logic_error);
  EXPECT_EQ(t.getTiming()->tv_sec, due.tv_sec);
  EXPECT_EQ(t.getPeriod(), 0);
  // Destroying it takes it off the queue.
}

// Starts `fn` on a thread of its own and waits a bounded time for it to
// return. False if it did not: that thread is then left behind, blocked.
bool returns_in_time(std::function<void()> fn) {
  auto done = std::make_shared<Latch>(1);
  std::thread([fn, done] {
    fn();
    done->count_down();
  }).detach();
  return done->wait();
}

// More 1 ms timers than the timer thread can serve in a millisecond: it falls
// further behind for as long as they run. Meanwhile timers are still queued
// and cancelled at once, and a newcomer is served within about one round of
// the backlog instead of behind all of its missed periods.
TEST(TimerThread, ABacklogItCannotServeBlocksNoQueueingAndStarvesNoTimer) {
  constexpr int kBacklog = 20000;
  Monitor idle;  // nobody waits on it: triggers are cheap and lost
  Proxy idle_proxy(idle);
  std::vector<Timer*> backlog;
  for (int i = 0; i < kBacklog; ++i) {
    backlog.push_back(new Timer(idle_proxy));
    backlog.back()->start(100, 1, 0);
  }
  // Each is due 100 ms after its start, so all are due by then; well behind
  // 100 ms later. (Their due times are the timer thread's to change now.)
  sleep_until_ms(now_ms() + 200);

  const Receivers rs = receivers(1);
  Receiver& newcomer = *rs[0];
  Timer* t = new_timer(newcomer);
  int64_t due = 0;
  ASSERT_TRUE(returns_in_time([t, &due] {
    t->start(10, 0, 0);
    due = to_ms(*t->getTiming());
  })) << "start blocked behind the backlog";
  ASSERT_TRUE(newcomer.log.wait_for_count(1)) << "the newcomer was starved by the backlog";
  EXPECT_GE(newcomer.log.snapshot()[0].ms, due);

  ASSERT_TRUE(returns_in_time([&backlog] {
    for (Timer* b : backlog)
      b->cancel();
  })) << "cancel blocked behind the backlog";
}

// Runs a cyclic 1 ms timer and cancels it from another thread at a random
// phase of its serving, many times. A wait clears the monitor's slot on entry,
// so a wait begun once cancel has returned sees only triggers made after the
// return. Under the sanitizers this also shows that the timer and the proxy it
// owns are freed with no use after free and no leak.
TEST(TimerCancel, NoTriggerFollowsTheReturnOfCancelEvenMidServe) {
  constexpr int kRounds = 100;
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Monitor m;
    auto* t = new Timer(std::make_unique<Proxy>(m));
    t->start(0, 1, 0);
    const unsigned pause_us = random() % 3000;
    std::thread canceller([t, pause_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      t->cancel();
    });
    canceller.join();
    // Negative check, strengthened by a wait of ten periods.
    timespec until;
    Timer::get_time(&until);
    Timer::inc_time(&until, 10);
    EXPECT_EQ(m.wait(&until), nullptr) << "triggered after cancel returned";
  }
}

// The same for timers of a herd, many due at one instant and triggered by
// several threads together: cancel skips one whose trigger has not begun and
// waits only for one under way. Each timer wakes a monitor of its own, and
// the sanitizers show that the herd touches no timer once cancelled and
// freed.
TEST(TimerCancel, NoTriggerFollowsTheReturnOfCancelInAHerd) {
  constexpr int kTimers = 100;  // a herd
  constexpr int kRounds = 5;
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Monitor>> monitors;
    std::vector<Timer*> timers;
    for (int i = 0; i < kTimers; ++i) {
      monitors.push_back(std::make_unique<Monitor>());
      timers.push_back(new Timer(std::make_unique<Proxy>(*monitors.back())));
      timers.back()->start(0, 2, 2);  // all on one 2 ms grid
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    for (Timer* t : timers)
      t->cancel();
    timespec until;
    Timer::get_time(&until);
    Timer::inc_time(&until, 6);
    for (auto& m : monitors)
      EXPECT_EQ(m->wait(&until), nullptr) << "triggered after cancel returned";
  }
}

TEST(TimerCancel, FreesTimersInEveryStateAndLeavesTheRestQueued) {
  const Receivers rs = receivers(3);
  Receiver& kept = *rs[0];
  Receiver& cancelled = *rs[1];
  Receiver& once = *rs[2];
  Timer* keep_timer = new_timer(kept);
  keep_timer->start(200, 0, 0);

  // Queued (due before and after the kept one), never started, finished.
  auto* soon = new Timer(cancelled.new_proxy());
  soon->start(100, 0, 0);
  auto* later = new Timer(cancelled.proxy);
  later->start(300, 10, 0);
  soon->cancel();
  later->cancel();
  (new Timer(cancelled.new_proxy()))->cancel();
  auto* finished = new Timer(once.proxy);
  finished->start(0, 0, 0);
  ASSERT_TRUE(once.log.wait_for_count(1));
  finished->cancel();

  expect_first_wake_in_time(kept, to_ms(*keep_timer->getTiming()));
  // Negative check, strengthened by a sleep past the cancelled due times.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cancelled.log.size(), 0u);
  EXPECT_EQ(kept.log.size(), 1u);
}

// --- Numbering, printing and order ---

class Idle : public kelvora::Thread {
 public:
  Idle() : Thread(nullptr) {}
  void run(void*) override {}
};

TEST(Timer, NumbersAreIndependentOfThreadsAndProxies) {
  EXPECT_EQ(kelvora::TimerThread::getInstance()->tid(), 1u);
  Monitor m;
  Proxy p(m);
  Timer a(p);
  Proxy q(m), r(m);
  {
    kelvora::Started<Idle> idle;
    idle.join();
  }
  Timer b(p);
  Proxy s(m);
  EXPECT_EQ(b.tid(), a.tid() + 1);
  EXPECT_EQ(s.pid(), r.pid() + 1);
}

TEST(Timer, PrintsNumberAndDueTimeWithoutEndOfLine) {
  Monitor m;
  Proxy p(m);
  Timer t(p);
  std::ostringstream fresh;
  fresh << t;
  EXPECT_EQ(fresh.str(), "Timer " + std::to_string(t.tid()) + " 0 : 0");
  *t.getTiming() = {kOdd, 250000000};
  std::ostringstream set;
  set << t;
  EXPECT_EQ(set.str(), "Timer " + std::to_string(t.tid()) + " 1700000003 : 250000000");
}

TEST(Timer, ComparisonsOrderByDueTimeReversed) {
  Monitor m;
  Proxy p(m);
  Timer a(p), b(p);
  struct Pair {
    timespec a, b;
    bool a_later, equal;
  };
  const Pair pairs[] = {
      {{kOdd, 5}, {kOdd, 4}, true, false},      {{kOdd, 4}, {kOdd, 5}, false, false},
      {{kOdd, 5}, {kOdd, 5}, false, true},      {{kOdd + 1, 0}, {kOdd, 999999999}, true, false},
      {{kOdd, 5}, {kOdd + 1, 5}, false, false},
  };
  for (const Pair& c : pairs) {
    SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_nsec) + " vs " +
                 std::to_string(c.b.tv_sec) + "." + std::to_string(c.b.tv_nsec));
    *a.getTiming() = c.a;
    *b.getTiming() = c.b;
    EXPECT_EQ(a < b, c.a_later);
    EXPECT_EQ(CompareTimer()(&a, &b), c.a_later);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
  }

  // A heap ordered by CompareTimer has the earliest timer at its front.
  Timer c(p);
  *a.getTiming() = {kOdd, 7};
  *b.getTiming() = {kOdd - 1, 900};
  *c.getTiming() = {kOdd, 3};
  std::priority_queue<Timer*, std::vector<Timer*>, CompareTimer> heap;
  for (Timer* t : {&a, &b, &c})
    heap.push(t);
  std::vector<Timer*> order;
  for (; !heap.empty(); heap.pop())
    order.push_back(heap.top());
  EXPECT_EQ(order, (std::vector<Timer*>{&b, &c, &a}));
}

}  // namespace

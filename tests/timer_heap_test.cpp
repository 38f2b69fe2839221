// SPDX-License-Identifier: Apache-2.0
// The timer heap on its own, without the timer thread: each test has a heap
// of its own and serves it by hand, handing it `now`.
#include "timer/timer_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "clock/time.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Timer;
using kelvora::internal::TimerAccess;
using kelvora::internal::TimerHeap;
using kelvora::internal::timespec_of_ms;

constexpr int64_t t0 = 1700000000000;  // ms since the epoch

class TimerHeapTest : public ::testing::Test {
 protected:
  // A timer on this test's heap, due at t0 + `due` ms, every `period` ms.
  Timer* queue(int64_t due, int period = 0) {
    _timers.push_back(TimerAccess::on_heap(_proxy, _heap));
    Timer* t = _timers.back().get();
    _heap.push(t, timespec_of_ms(t0 + due), period);
    return t;
  }

  // Serves everything due by t0 + `now` ms, in the heap's order: the due
  // times served, each relative to t0, and the timers.
  std::vector<std::pair<int64_t, Timer*>> serve(int64_t now) {
    std::vector<std::pair<int64_t, Timer*>> served;
    _heap.lock();
    for (;;) {
      const TimerHeap::Due due = _heap.pop_due(timespec_of_ms(t0 + now));
      if (due.timer == nullptr) break;
      EXPECT_EQ(due.proxy, &_proxy);
      served.emplace_back(kelvora::internal::ms_floor(due.due) - t0, due.timer);
      _heap.served(due.timer);
    }
    _heap.unlock();
    return served;
  }

  int64_t front() {
    timespec key;
    return _heap.front(&key) ? kelvora::internal::ms_floor(key) - t0 : -1;
  }

  Monitor _monitor;
  Proxy _proxy{_monitor};
  TimerHeap _heap;
  std::vector<std::unique_ptr<Timer>> _timers;  // destroyed before the heap
};

TEST_F(TimerHeapTest, ServesOnlyWhatIsDueInDueOrderEqualDueTimesInQueueingOrder) {
  Timer* c = queue(30);
  Timer* a1 = queue(10);
  Timer* b = queue(20);
  Timer* a2 = queue(10);
  EXPECT_EQ(front(), 10);
  EXPECT_TRUE(serve(9).empty()) << "nothing is due before its time";
  using Served = std::vector<std::pair<int64_t, Timer*>>;
  EXPECT_EQ(serve(20), (Served{{10, a1}, {10, a2}, {20, b}}));
  EXPECT_EQ(front(), 30);
  EXPECT_EQ(serve(1000), (Served{{30, c}}));
  EXPECT_EQ(front(), -1) << "one-shots are finished once served";
}

// After a stall, a cyclic timer is served once per period it missed, on its
// grid, and each re-arm queues behind every timer already due by now.
TEST_F(TimerHeapTest, ACyclicTimerBehindTheClockKeepsItsGridAndYieldsToTimersDueByNow) {
  Timer* cyclic = queue(0, 10);
  Timer* late = queue(25);
  using Served = std::vector<std::pair<int64_t, Timer*>>;
  EXPECT_EQ(serve(35), (Served{{0, cyclic}, {25, late}, {10, cyclic}, {20, cyclic}, {30, cyclic}}))
      << "its re-arm at 10 is past already: keyed now, behind the one-shot due at 25";
  EXPECT_EQ(front(), 40);
  EXPECT_EQ(serve(40), (Served{{40, cyclic}}));
}

TEST_F(TimerHeapTest, AStoppedTimerIsDroppedWithoutBeingServed) {
  Timer* stopped = queue(10, 10);
  Timer* kept = queue(10);
  stopped->stop();
  using Served = std::vector<std::pair<int64_t, Timer*>>;
  EXPECT_EQ(serve(50), (Served{{10, kept}}));
  EXPECT_EQ(front(), -1);
}

TEST_F(TimerHeapTest, QueueingAQueuedTimerThrowsAndChangesNothing) {
  Timer* t = queue(10);
  EXPECT_THROW(_heap.push(t, timespec_of_ms(t0 + 5), 0), std::logic_error);
  EXPECT_THROW(_heap.check_not_queued(t), std::logic_error);
  EXPECT_EQ(front(), 10);
  ASSERT_EQ(serve(10).size(), 1u);
  _heap.check_not_queued(t);  // finished: may be started again
  _heap.push(t, timespec_of_ms(t0 + 15), 0);
  EXPECT_EQ(front(), 15);
}

// Removal from any position keeps the heap ordered: random due times, a
// random half removed (as destruction and cancel do), the rest served in
// order against a sorted copy.
TEST_F(TimerHeapTest, RemovalAnywhereKeepsTheOrderOfTheRest) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<int64_t, Timer*>> expected;
    std::vector<Timer*> queued;
    for (int i = 0; i < 200; ++i) {
      const int64_t due = rng() % 50;
      queued.push_back(queue(due));
      expected.emplace_back(due, queued.back());
    }
    std::shuffle(queued.begin(), queued.end(), rng);
    for (size_t i = 0; i < queued.size() / 2; ++i) {
      _heap.remove(queued[i]);
      _heap.remove(queued[i]);  // a second removal changes nothing
      expected.erase(std::find_if(expected.begin(), expected.end(),
                                  [&](const auto& e) { return e.second == queued[i]; }));
    }
    // Equal due times in queueing order: the order of `expected` so far.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(serve(50), expected) << "seed " << seed;
    _timers.clear();
  }
}

}  // namespace

// A herd, every timer keyed the earliest due time, comes off at once: in
// queueing order (sorted when the heap's positions mix it with later ones,
// walked in place once it was re-armed together), the stopped one dropped,
// the cyclic ones re-armed, the rest still a heap.
TEST_F(TimerHeapTest, AHerdComesOffWholeInQueueingOrderAndTheRestStaysInOrder) {
  std::vector<Timer*> herd;
  std::vector<std::pair<int64_t, Timer*>> rest;
  for (int i = 0; i < 100; ++i) {
    const int64_t due = 20 + (i * 7) % 13;
    rest.emplace_back(due, queue(due));
    herd.push_back(queue(10, i % 2 == 0 ? 0 : 100));
  }
  herd[3]->stop();
  std::vector<Timer*> live = herd;
  live.erase(live.begin() + 3);
  std::vector<Timer*> cyclic;
  std::copy_if(live.begin(), live.end(), std::back_inserter(cyclic), [&](Timer* t) {
    return (std::find(herd.begin(), herd.end(), t) - herd.begin()) % 2;
  });

  const auto take = [&](int64_t now, size_t min, std::vector<Timer*>* got) {
    std::vector<TimerHeap::Due> out;
    _heap.lock();
    const bool taken = _heap.pop_herd(timespec_of_ms(t0 + now), min, &out);
    for (const TimerHeap::Due& d : out) {
      got->push_back(d.timer);
      EXPECT_EQ(kelvora::internal::ms_floor(d.due) - t0, now);
    }
    _heap.served_all(out);
    _heap.unlock();
    return taken;
  };
  std::vector<Timer*> got;
  EXPECT_FALSE(take(9, 1, &got)) << "not due yet";
  EXPECT_FALSE(take(10, 101, &got)) << "fewer than asked for: nothing taken";
  EXPECT_EQ(front(), 10);
  ASSERT_TRUE(take(10, 100, &got));
  EXPECT_EQ(got, live);

  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(serve(50), rest);
  EXPECT_EQ(front(), 110) << "the cyclic ones, re-armed one period on";
  got.clear();
  ASSERT_TRUE(take(110, cyclic.size(), &got));
  EXPECT_EQ(got, cyclic);
  EXPECT_EQ(front(), 210);

  // A front due alone, ahead of a herd: no herd of two, a herd of one.
  Timer* alone = queue(205);
  got.clear();
  EXPECT_FALSE(take(205, 2, &got)) << "the front is due alone";
  EXPECT_EQ(front(), 205);
  ASSERT_TRUE(take(205, 1, &got));
  EXPECT_EQ(got, std::vector<Timer*>{alone});
  EXPECT_EQ(front(), 210);
}

// SPDX-License-Identifier: Apache-2.0
// Queuing a timer when the heap cannot grow: the allocation failure reaches
// the caller, nothing is queued and the heap's lock is free. The test
// allocation hook makes the next allocation on the test's own thread fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "alloc_hook.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"
#include "support.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Timer;

// Each test runs in a process of its own, so the heap is empty and has no
// room yet: the first timer queued grows it.
TEST(TimerAllocation, FailureWhileQueuingQueuesNothingAndFreesTheLock) {
  Monitor m;
  Proxy p(m);
  Timer failed(p);
  kelvora_test::fail_nth_allocation(1);
  EXPECT_THROW(failed.start(0, 0, 0), std::bad_alloc);
  EXPECT_TRUE(kelvora_test::disarm_allocation_failure());
  EXPECT_FALSE(failed.isActive());

  // The lock is free: another thread queues a timer. Bounded, so that a lock
  // left held fails the test instead of hanging it.
  auto queued = std::make_shared<kelvora_test::Latch>(1);
  std::thread([queued] {
    Monitor other;
    Proxy q(other);
    Timer t(q);  // destroying it takes it off the queue
    t.start(3600 * 1000, 0, 0);
    queued->count_down();
  }).detach();
  ASSERT_TRUE(queued->wait()) << "the heap's lock was left held";

  // Nothing of the failed timer was queued: it starts as a fresh timer does,
  // and only then is a second start refused as a start of a queued timer.
  failed.start(3600 * 1000, 0, 0);
  EXPECT_TRUE(failed.isActive());
  EXPECT_THROW(failed.start(0, 0, 0), std::logic_error);
}

}  // namespace

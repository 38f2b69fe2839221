// Queuing a timer when the heap cannot grow: the allocation failure reaches
// the caller, nothing is queued and the heap's lock is free. The global
// allocation functions are replaced in this executable so that a test can
// make the next allocation on its own thread fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "kelvora/thread.h"
#include "kelvora/timer.h"
#include "support.h"

// Every variant is defined here, so that all of them agree (malloc and free).
namespace {
thread_local bool t_fail_next = false;

void* allocate(std::size_t n, std::size_t align = 0) {
  if (t_fail_next) {
    t_fail_next = false;
    return nullptr;
  }
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t n, std::size_t align = 0) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
  return allocate_or_throw(n);
}
void* operator new[](std::size_t n) {
  return allocate_or_throw(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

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
  t_fail_next = true;
  EXPECT_THROW(failed.start(0, 0, 0), std::bad_alloc);
  t_fail_next = false;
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

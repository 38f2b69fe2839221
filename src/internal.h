// Internals shared by the library's sources and its own tests. Not installed;
// user code never includes this.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "clock.h"
#include "kelvora/thread.h"

namespace kelvora {

class Agent;

namespace detail {

// A mutex and a condition variable with default attributes, initialised in
// that order and destroyed in the reverse one. It is a capability for clang's
// thread-safety analysis: state guarded by it is declared
// KELVORA_GUARDED_BY(the MutexCond), and it is held through MutexCond::Hold,
// which releases it on every path out of its scope.
class KELVORA_CAPABILITY("mutex") MutexCond {
 public:
  MutexCond() {
    pthread_mutex_init(&_mutex, nullptr);
    pthread_cond_init(&_cond, nullptr);
  }
  ~MutexCond() {
    pthread_cond_destroy(&_cond);
    pthread_mutex_destroy(&_mutex);
  }
  MutexCond(const MutexCond&) = delete;
  MutexCond& operator=(const MutexCond&) = delete;

  void lock() KELVORA_ACQUIRE() { pthread_mutex_lock(&_mutex); }
  void unlock() KELVORA_RELEASE() { pthread_mutex_unlock(&_mutex); }

  // Waits for a signal (or a spurious wake-up); callers loop on their
  // predicate. The mutex is released while blocked and held again on return.
  void wait() KELVORA_REQUIRES(this) { pthread_cond_wait(&_cond, &_mutex); }
  // As wait(), until the absolute deadline on the library's clock (the wall
  // clock, or the manual clock when a test selected it); false once it has
  // passed.
  bool wait_until(const timespec& deadline) KELVORA_REQUIRES(this) {
    if (internal::clock_mode.load(std::memory_order_acquire) != internal::kClockWall &&
        internal::decide_clock() == internal::kClockManual) {
      return internal::manual_wait_until(&_cond, &_mutex, deadline);
    }
    return wait_until_real(deadline);
  }
  // As wait(), until the absolute CLOCK_REALTIME deadline, whatever the clock.
  bool wait_until_real(const timespec& deadline) KELVORA_REQUIRES(this) {
    return pthread_cond_timedwait(&_cond, &_mutex, &deadline) != ETIMEDOUT;
  }
  pthread_cond_t* native_cond() { return &_cond; }
  pthread_mutex_t* native_mutex() { return &_mutex; }
  void signal() { pthread_cond_signal(&_cond); }
  void broadcast() { pthread_cond_broadcast(&_cond); }

  // Holds the mutex for its scope.
  class KELVORA_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(MutexCond& mc) KELVORA_ACQUIRE(mc) : _mc(mc) { _mc.lock(); }
    ~Hold() KELVORA_RELEASE() { _mc.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MutexCond& _mc;
  };

 private:
  pthread_mutex_t _mutex;
  pthread_cond_t _cond;
};

// Where the notifications of a monitor go instead of its slot: an agent's
// life cycle, which decides whether a wake-up schedules a step, is kept for
// one, or is lost. Called from any thread, under any lock but a monitor's.
class WakeSink {
 public:
  virtual void deliver(uint32_t pid) = 0;

 protected:
  ~WakeSink() = default;
};

// The waiting and notification state of a Monitor, shared with every Proxy
// bound to it so that it outlives the Monitor object. `_mc` guards the slot
// and is the innermost lock of the process but for the manual clock's, which
// a test's clock takes under it (clock.h): nothing else is called out under it.
// Each notification is counted for stats(): delivered when the owner is
// waiting with an empty slot, lost otherwise.
class MonitorCore {
 public:
  // Waits until a message arrives, the deadline (if any) passes, or the core
  // is closed. Returns the message, or null on timeout or closure. When `pid`
  // is given, it receives the pid that Proxy::trigger stored with the message
  // (0 for a plain notify), read under the same lock as the message, so the
  // caller need not touch the proxy itself.
  void* wait(const timespec* deadline, uint32_t* pid = nullptr);
  void notify(void* msg) { notify(msg, 0); }
  void notify(void* msg, uint32_t pid);

  // Wakes a waiter with a null result and makes every later notify a no-op.
  void close();

  // Hands every later notification to `sink` (which counts it) instead of
  // the slot. Set once, before any proxy is bound to the core, so it is read
  // without a lock.
  void redirect(std::shared_ptr<WakeSink> sink) { _sink = std::move(sink); }

 private:
  std::shared_ptr<WakeSink> _sink;
  MutexCond _mc;
  void* _msg KELVORA_GUARDED_BY(_mc) = nullptr;
  uint32_t _pid KELVORA_GUARDED_BY(_mc) = 0;
  bool _waiting KELVORA_GUARDED_BY(_mc) = false;
  internal::Quiet* _waiter KELVORA_GUARDED_BY(_mc) = nullptr;  // the waiting owner, if counted
  bool _closed KELVORA_GUARDED_BY(_mc) = false;
  // `_waiting`, readable without the lock: written under `_mc` with it, read
  // by notify so that a notification nobody waits for (lost, since every wait
  // clears the slot on entry) takes no lock.
  std::atomic<bool> _listening{false};
};

// Holds a Synchronize for its scope.
class KELVORA_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Synchronize& lock) KELVORA_ACQUIRE(lock) : _lock(lock) { _lock.lock(); }
  ~Locked() KELVORA_RELEASE() { _lock.unlock(); }

 private:
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Synchronize& _lock;
};

}  // namespace detail

namespace internal {

// How Thread creates its platform thread; tests replace it to make creation
// fail. Defaults to pthread_create.
using CreateThreadFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern std::atomic<CreateThreadFn> create_thread;

// Called on an agent's thread with the pid of each wake-up it has taken from
// its monitor, before it looks the pid up among its live sources; a test uses
// it to act in between. Null (nothing called) by default.
using AgentWakeHook = void (*)(uint32_t pid);
extern std::atomic<AgentWakeHook> agent_wake_hook;

// Waits until `agent` runs no more init or step (its loop ended after `kill`
// or an exception), without stopping it: a thread agent's thread is joined.
// Never from the agent's own step. For tests.
void await_agent_end(Agent& agent);

// The first due time of a timer started at `now`: `now` aligned on the
// `align_ms` grid (none for 0 or below), plus `delay_ms`.
timespec first_due_time(timespec now, int delay_ms, int align_ms);

// The lock of the timer thread's heap. A test that holds it stalls the timer
// thread (it serves nothing until released).
pthread_mutex_t* timer_heap_lock();

}  // namespace internal

}  // namespace kelvora

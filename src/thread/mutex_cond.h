// SPDX-License-Identifier: Apache-2.0
// The library's lock with a condition, and a scoped holder for Synchronize.
// Not installed.
#pragma once

#include <pthread.h>
#include <time.h>

#include "clock/clock.h"
#include "kelvora/thread.h"
#include "thread/cpu_relax.h"

namespace kelvora {
namespace internal {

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
  // As lock(), but tries for a few microseconds before sleeping: for a lock
  // held only briefly and taken in a tight loop, where sleeping and being
  // woken costs far more than the wait.
  void lock_spinning() KELVORA_ACQUIRE() {
    for (int i = 0; i < 100; ++i) {
      if (pthread_mutex_trylock(&_mutex) == 0) return;
      cpu_relax();
    }
    pthread_mutex_lock(&_mutex);
  }

  // Waits for a signal (or a spurious wake-up); callers loop on their
  // predicate. The mutex is released while blocked and held again on return.
  void wait() KELVORA_REQUIRES(this) { pthread_cond_wait(&_cond, &_mutex); }
  // As wait(), until the absolute deadline on the library's clock; false
  // once it has passed.
  bool wait_until(const timespec& deadline) KELVORA_REQUIRES(this) {
    return internal::clock().wait_until(&_cond, &_mutex, deadline);
  }
  // As wait(), until the absolute CLOCK_REALTIME deadline, whatever the clock.
  bool wait_until_real(const timespec& deadline) KELVORA_REQUIRES(this) {
    return internal::wall_wait_until(&_cond, &_mutex, deadline);
  }
  pthread_cond_t* native_cond() { return &_cond; }
  pthread_mutex_t* native_mutex() { return &_mutex; }
  void signal() { pthread_cond_signal(&_cond); }
  void broadcast() { pthread_cond_broadcast(&_cond); }

  // Holds the mutex for its scope.
  class KELVORA_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(MutexCond& mc) KELVORA_ACQUIRE(mc) : _mc(mc) { _mc.lock(); }
    struct Spinning {};
    Hold(MutexCond& mc, Spinning) KELVORA_ACQUIRE(mc) : _mc(mc) { _mc.lock_spinning(); }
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

}  // namespace internal
}  // namespace kelvora

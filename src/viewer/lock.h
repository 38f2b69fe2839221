// SPDX-License-Identifier: Apache-2.0
// The inspector's own locks. Not installed.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kelvora/thread.h"

namespace kelvora {
namespace inspect {
namespace detail {

// A mutex that clang's thread-safety analysis checks, with a condition.
class KELVORA_CAPABILITY("mutex") Lock {
 public:
  void lock() KELVORA_ACQUIRE() { _mutex.lock(); }
  void unlock() KELVORA_RELEASE() { _mutex.unlock(); }
  // Waits for a notification or `timeout`; REQUIRES: held.
  template <class Duration>
  void wait_for(Duration timeout) KELVORA_REQUIRES(this) {
    std::unique_lock<std::mutex> hold(_mutex, std::adopt_lock);
    _changed.wait_for(hold, timeout);
    hold.release();
  }
  void notify_all() { _changed.notify_all(); }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
};

class KELVORA_SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Lock& lock) KELVORA_ACQUIRE(lock) : _lock(lock) { _lock.lock(); }
  ~Hold() KELVORA_RELEASE() { _lock.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Lock& _lock;
};

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

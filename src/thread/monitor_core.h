// The shared waiting and notification state of a Monitor. Not installed.
#pragma once

#include <cstdint>

#include "clock/clock.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace detail {

// The waiting and notification state of a Monitor, shared with every Proxy
// bound to it so that it outlives the Monitor object. `_mc` guards the slot;
// only the clock's hooks are called under it (lock order:
// docs/architecture.md). Each notification is counted for stats(): delivered
// when the owner is waiting with an empty slot, lost otherwise.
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

 private:
  MutexCond _mc;
  void* _msg KELVORA_GUARDED_BY(_mc) = nullptr;
  uint32_t _pid KELVORA_GUARDED_BY(_mc) = 0;
  bool _waiting KELVORA_GUARDED_BY(_mc) = false;
  internal::Quiet* _waiter KELVORA_GUARDED_BY(_mc) = nullptr;  // the waiting owner, if counted
  bool _closed KELVORA_GUARDED_BY(_mc) = false;
};

}  // namespace detail
}  // namespace kelvora

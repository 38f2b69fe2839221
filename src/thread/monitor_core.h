// SPDX-License-Identifier: Apache-2.0
// The shared waiting and notification state of a Monitor. Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "clock/clock.h"
#include "kelvora/thread.h"
#include "stats/stats.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace internal {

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
  void notify(void* msg, uint32_t pid) {
    if (notify_or_lost(msg, pid) != 0) internal::stats::add(internal::stats::wakes_lost);
  }
  // As notify, but a notification lost because nobody listens is left for
  // the caller to count: returns 1 for it (and 0 for every other outcome,
  // counted here). The space's write counts those on its own line.
  uint64_t notify_or_lost(void* msg, uint32_t pid);  // 1 or 0, to add up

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

// The library's way into the private parts of a Monitor and a Proxy.
struct MonitorAccess {
  static MonitorCore& core(Monitor& monitor) { return *monitor._core; }
  // Proxy::trigger, but a wake lost with nobody listening is the caller's to
  // count (see notify_or_lost).
  static uint64_t trigger_or_lost(Proxy& proxy) {
    return proxy._monitor->notify_or_lost(&proxy, proxy._nid);
  }
};

}  // namespace internal
}  // namespace kelvora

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

// A sink's wake word, which every notifier reads without a lock: a tag in the
// low half (a futex word), a pid in the high half. What the tags mean to the
// sink is its own affair (agent/life.h); to a notifier, `absorb` and a
// `queued` or `taken` with the notifier's pid say that the wake would change
// nothing but the lost count, so that it is counted here and the sink is not
// called.
namespace wake_word {
enum Tag : uint32_t { locked, absorb, queued, open, sleeping, taken };
constexpr uint64_t make(uint32_t tag, uint32_t pid) {
  return static_cast<uint64_t>(pid) << 32 | tag;
}
constexpr uint32_t tag(uint64_t word) {
  return static_cast<uint32_t>(word);
}
constexpr uint32_t pid(uint64_t word) {
  return static_cast<uint32_t>(word >> 32);
}
constexpr bool absorbs(uint64_t word, uint32_t pid) {
  return tag(word) == absorb ||
         ((tag(word) == queued || tag(word) == taken) && wake_word::pid(word) == pid && pid != 0);
}

// Asks for the cache line of `at` in a state that allows a write, so that a
// read followed by a compare-and-swap moves it between cores once, not twice.
inline void prefetch_for_write(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1, 3);
#endif
}
}  // namespace wake_word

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
  // Inline, so that a wake redirected to a sink whose word absorbs it costs
  // one read of the word, and any other such wake one indirect call.
  void notify(void* msg, uint32_t pid) {
    if (notify_or_lost(msg, pid) != 0) internal::stats::add(internal::stats::wakes_lost);
  }
  // As notify, but a notification lost because nobody listens is left for
  // the caller to count: returns 1 for it (and 0 for every other outcome,
  // counted here). The space's write counts those on its own line.
  uint64_t notify_or_lost(void* msg, uint32_t pid) {
    if (_sink != nullptr) {
      if (_word != nullptr) {
        wake_word::prefetch_for_write(_word);
        if (wake_word::absorbs(_word->load(std::memory_order_acquire), pid)) {
          internal::stats::add(internal::stats::wakes_lost);
          return 0;
        }
      }
      _sink->deliver(pid);
      return 0;
    }
    return notify_slot(msg, pid);
  }

  // Wakes a waiter with a null result and makes every later notify a no-op.
  void close();

  // Hands every later notification to `sink` (which counts it) instead of
  // the slot, with the sink's wake word (owned by the sink; may be null).
  // Set once, before any proxy is bound to the core, so it is read without a
  // lock.
  void redirect(std::shared_ptr<WakeSink> sink, const std::atomic<uint64_t>* word) {
    _sink = std::move(sink);
    _word = word;
  }

 private:
  // The slot's side of notify_or_lost (no sink): 1 for a wake lost with
  // nobody listening, left uncounted.
  uint64_t notify_slot(void* msg, uint32_t pid);

  std::shared_ptr<WakeSink> _sink;
  const std::atomic<uint64_t>* _word = nullptr;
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

// The library's way into a Monitor's private parts.
struct MonitorAccess {
  static MonitorCore& core(Monitor& monitor) { return *monitor._core; }
};

// Proxy::trigger, inline for the space's wakes; and the same with a wake lost
// with nobody listening left to the caller to count (see notify_or_lost).
struct ProxyAccess {
  static void trigger(Proxy& proxy) { proxy._monitor->notify(&proxy, proxy._nid); }
  static uint64_t trigger_or_lost(Proxy& proxy) {
    return proxy._monitor->notify_or_lost(&proxy, proxy._nid);
  }
};

}  // namespace internal
}  // namespace kelvora

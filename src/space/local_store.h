// SPDX-License-Identifier: Apache-2.0
// The in-process store: every block, subscription, matching set, pending mask
// and deadline of a space that lives in this process, grouped by the lock
// that guards it (the order of the locks is in lock.h). Internal.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "clock/time.h"
#include "space/access.h"
#include "space/block_index.h"
#include "space/expiry_heap.h"
#include "space/lock.h"
#include "space/pending_index.h"
#include "space/store.h"
#include "thread/monitor_core.h"
#include "thread/mutex_cond.h"
#include "trace/trace.h"

namespace kelvora {
namespace internal {

struct Subscriber;

// A matching set with its own lock: writes of different blocks add to one
// set in parallel, each under `lock` (inside the space's shared hold); walks
// and lookups run under the exclusive hold. `users` counts the subscribers
// whose proxy has this pid (proxy copies share it).
struct MatchingRecord {
  Synchronize lock;
  Space::MatchingSet set KELVORA_GUARDED_BY(lock);
  int users = 0;
};

// A proxy attached to the space. All fields under the exclusive hold.
struct Subscriber {
  Proxy* proxy;
  MatchingRecord* matching = nullptr;  // set once the proxy is of the matching kind
  int pid;
  std::vector<BaseBlock*> blocks;   // every block it is attached to
  std::vector<PendingRef> pending;  // one per pending entry (repeats allowed)
};

// Makes room for `more` further elements, growing geometrically. May throw;
// changes no element.
template <class V>
void reserve_more(V& v, size_t more) {
  if (v.size() + more <= v.capacity()) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity() + 4));
}

inline int64_t to_ms(const timespec& t) {
  return internal::ms_floor(t);
}
inline bool is_zero(const timespec& t) {
  return t.tv_sec == 0 && t.tv_nsec == 0;
}

class LocalStore final : public Store {
 public:
  LocalStore();

  void write(const std::string& name, const void* value, const ValueOps& ops, int validity_ms,
             float priority) override;
  void trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) override;
  bool trigger_detach(Proxy* proxy) override;
  Space::MatchingSet::const_iterator read_begin(int pid) override;
  Space::MatchingSet::const_iterator read_end(int pid) override;
  BaseBlock* walked_as(BaseBlock* block, const ValueOps& ops) override;
  bool walked_holds(const BaseBlock* block, const ValueOps& ops) override;
  [[noreturn]] void run_sweep() override;

  void matching(int pid, BaseBlock* block) KELVORA_REQUIRES(space_lock);
  // One sweep pass on the calling thread.
  void sweep();

  // Up to `limit` blocks whose names sort after `after`, in name order, under
  // one exclusive hold, for paged listings.
  std::vector<const BaseBlock*> list_after(const std::string& after, size_t limit);
  // Calls `visit(block)` under one exclusive hold, in name order from `from`
  // (after it when `after_from`), while it returns true; for listings that
  // bound their own hold. Not from inside a walk.
  template <class Visit>
  void visit_from(const std::string& from, bool after_from, Visit&& visit) {
    ExclusiveGuard guard(*this);
    blocks.for_each_from(from, after_from, visit);
  }

  // --- Walks (lock.cpp) ---
  Space::MatchingSet::const_iterator begin_of(int pid) KELVORA_REQUIRES(space_lock);
  void end_of_walk() noexcept KELVORA_REQUIRES(space_lock);
  uint64_t sets_freed_now() const KELVORA_REQUIRES(space_lock) { return sets_freed; }
  void pause_walk() KELVORA_REQUIRES(space_lock) { ++paused_walks; }
  void resume_walk() KELVORA_REQUIRES(space_lock) { --paused_walks; }

  SpaceLock space_lock;

 private:
  // Holds space_lock exclusively for its scope, unless the calling thread
  // already holds it for a walk.
  class KELVORA_SCOPED_CAPABILITY ExclusiveGuard {
   public:
    explicit ExclusiveGuard(LocalStore& store)
        KELVORA_ACQUIRE(store.space_lock) KELVORA_NO_THREAD_SAFETY_ANALYSIS
        : _store(store),
          _owned(!walking_here()) {
      if (_owned) _store.space_lock.lock();
    }
    ~ExclusiveGuard() KELVORA_RELEASE() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
      if (_owned) _store.space_lock.unlock();
    }

   private:
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    LocalStore& _store;
    bool _owned;
  };

  // Holds space_lock shared for its scope (or nothing inside a walk).
  class KELVORA_SCOPED_CAPABILITY SharedGuard {
   public:
    explicit SharedGuard(LocalStore& store)
        KELVORA_ACQUIRE_SHARED(store.space_lock) KELVORA_NO_THREAD_SAFETY_ANALYSIS
        : _store(store),
          _owned(!walking_here()) {
      if (_owned) _store.space_lock.lock_shared();
    }
    ~SharedGuard() KELVORA_RELEASE_GENERIC() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
      if (_owned) _store.space_lock.unlock_shared();
    }

   private:
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    LocalStore& _store;
    bool _owned;
  };

  // Set nodes made ahead for the matching sets that a wake will add a block
  // to, so that the wake itself allocates nothing and cannot fail.
  using SetNodes = std::vector<std::pair<Subscriber*, Space::MatchingSet::node_type>>;

  // What a first write prepares before it copies the value: every step that
  // can fail for lack of memory happens here, so that creation either stores
  // the block with all its pending subscriptions or changes nothing.
  struct FirstWrite {
    std::vector<Subscriber*> subscribers;  // distinct, to attach
    SubscriberList triggers;               // room for all of them
    SetNodes nodes;
    PendingIndex::Consumed exact;  // the exact entry the write consumes, if any
    timespec validity{0, 0};
  };

  // The write of a block found by name, or its first write; after a write
  // that could not take the common path.
  [[gnu::noinline]] void write_found(const std::string& name, const void* value,
                                     const ValueOps& ops, int validity_ms, float priority);
  void write_waking(BaseBlock* block, const void* value, const ValueOps& ops, int validity_ms,
                    float priority) KELVORA_REQUIRES_SHARED(space_lock);
  // As write_waking, for a write that adds the block to a matching set.
  [[gnu::noinline]] void write_joining(BaseBlock* block, const void* value, const ValueOps& ops,
                                       int validity_ms, float priority)
      KELVORA_REQUIRES_SHARED(space_lock);
  // Whether a wake through `e` adds the block to its subscriber's set.
  static bool needs_set_node(const SubscriberEntry& e) {
    return !e.in_set && e.sub->matching != nullptr && e.sub->proxy->is(TRIGGER_MATCHING);
  }
  // Wakes the subscriber of `e`: the monitor's mutex, if any, is the
  // innermost lock. Returns 1 if the notification found nobody listening
  // (lost, and left for the caller to count), else 0. The trace's wake
  // events are the caller's.
  static uint64_t trigger(const SubscriberEntry& e) noexcept {
    return ProxyAccess::trigger_or_lost(*e.sub->proxy);
  }
  bool store_value(BaseBlock* block, const void* value, const ValueOps& ops, int validity_ms,
                   float priority) KELVORA_REQUIRES_SHARED(space_lock);
  void write_locked(BaseBlock* block, const void* value, const ValueOps& ops, int validity_ms,
                    float priority) KELVORA_REQUIRES_SHARED(space_lock);
  void write_block(BaseBlock* block, const void* value, const ValueOps& ops, int validity_ms,
                   float priority) KELVORA_REQUIRES_SHARED(space_lock);
  void write_first(const std::string& name, uint64_t hash, const void* value, const ValueOps& ops,
                   int validity_ms) KELVORA_REQUIRES(space_lock);
  void plan_first_write(const std::string& name, int validity_ms, FirstWrite& plan)
      KELVORA_REQUIRES(space_lock);
  void commit_first_write(FirstWrite& plan, BaseBlock* block, uint64_t hash) noexcept
      KELVORA_REQUIRES(space_lock);
  // The new deadline of a write, with the block's heap entry brought up to it
  // first (may throw, changing nothing).
  timespec prepare_validity(BaseBlock* block, int validity_ms) KELVORA_REQUIRES_SHARED(space_lock);

  MatchingRecord& matching_record(int pid) KELVORA_REQUIRES(space_lock);
  void prepare_wake(const BaseBlock* block, SetNodes& nodes) KELVORA_REQUIRES_SHARED(space_lock);
  void prepare_set_node(Subscriber* sub, SetNodes& nodes) KELVORA_REQUIRES_SHARED(space_lock);
  // Wakes the block's subscribers; returns how many notifications found
  // nobody listening (lost), for the caller to count with its write or
  // expiry.
  uint64_t wake_subscribers(BaseBlock* block, SetNodes& nodes) noexcept
      KELVORA_REQUIRES_SHARED(space_lock);
  void sweep_pass(uint64_t now_ms) KELVORA_REQUIRES(space_lock);
  void release_matching(int pid) noexcept KELVORA_REQUIRES(space_lock);
  // Whether a set freed now could be one that a walk is in the middle of.
  bool walks_in_progress() const noexcept KELVORA_REQUIRES(space_lock);
  void attach_prepared(const std::string& mask, Subscriber* sub, int trigger_type)
      KELVORA_REQUIRES(space_lock);

  // Subscriber lists (store.cpp).
  static bool list_has(const SubscriberList& list, const Subscriber* sub);
  static void list_reserve(SubscriberList& list, size_t more);  // may throw; changes no entry
  static bool list_insert(SubscriberList& list, Subscriber* sub) noexcept;  // room reserved
  static bool list_remove(SubscriberList& list, const Subscriber* sub) noexcept;

  // Blocks by name, and in name order for prefix-bounded attachment.
  BlockIndex blocks KELVORA_GUARDED_BY(space_lock);
  PendingIndex pending KELVORA_GUARDED_BY(space_lock);

  // Every proxy that was ever attached and not detached since.
  std::unordered_map<const Proxy*, std::unique_ptr<Subscriber>> subscribers
      KELVORA_GUARDED_BY(space_lock);
  // Matching sets by pid, and pids detached while a walk was in progress
  // (their sets are freed when the last walk ends).
  std::unordered_map<int, std::unique_ptr<MatchingRecord>> matchings KELVORA_GUARDED_BY(space_lock);
  std::vector<int> retired_pids KELVORA_GUARDED_BY(space_lock);
  uint64_t sets_freed KELVORA_GUARDED_BY(space_lock) = 0;
  // Walks that let go of space_lock while their thread waits (WalkPause).
  unsigned paused_walks KELVORA_GUARDED_BY(space_lock) = 0;

  ExpiryHeap expiry KELVORA_GUARDED_BY(expiry_lock);
  std::vector<BaseBlock*> expired_batch KELVORA_GUARDED_BY(space_lock);  // the sweep's

  Synchronize expiry_lock;
};

// The in-process store, once the space lives in this process; else null.
extern LocalStore* g_local_store;
inline LocalStore& the_local_store() {
  return *g_local_store;
}

// Records what `read_begin` returned on this thread, for the walk that follows.
void note_read_begin(int pid, Space::MatchingSet::const_iterator begin,
                     uint64_t sets_freed) noexcept;

}  // namespace internal

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// The in-process space's locks: the space-wide reader-writer lock, the
// per-block write lock, the guards that take them, and the walks' hold.
// Internal: not installed.
//
// Lock order: docs/architecture.md (SpaceLock, a block's write lock, then
// expiry_lock or a matching set's lock, are 2 to 4 there).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kelvora/space.h"
#include "space/seam.h"
#include "stats/stats.h"

namespace kelvora {
namespace internal {

// One thread's mark of its shared holds; never freed, reused by a later
// thread once its owner has ended. Its owner's writes are counted on the
// same line, which each shared hold stores to.
struct alignas(64) ReaderSlot {
  std::atomic<uint32_t> holds{0};
  std::atomic<bool> owned{false};
  ReaderSlot* next = nullptr;  // immutable once published
  stats::WriteCounts counts;   // written by the owner only
};
static_assert(sizeof(ReaderSlot) == 64, "one line per slot");

// What the space keeps per thread: its reader slot and its walks (how many
// iterators hold the space for it, an epoch that end_walks_of_this_thread
// advances so that older holds release nothing, and an identity no other
// thread ever has). A plain thread-local without a destructor: one load at a
// fixed offset from the thread pointer.
// The block the thread wrote last is kept too: blocks are never freed and
// their names never change, so a later write of the same name finds it with
// one comparison.
struct SpaceThread {
  ReaderSlot* slot;
  BaseBlock* last_written;
  unsigned walk_holders;
  uint64_t walk_epoch;
  uint64_t walk_id;
};
[[gnu::tls_model("initial-exec")]] inline thread_local SpaceThread t_space{nullptr, nullptr, 0, 0,
                                                                           0};

class KELVORA_CAPABILITY("mutex") SpaceLock {
 public:
  SpaceLock();
  ~SpaceLock();
  void lock() KELVORA_ACQUIRE();
  void unlock() KELVORA_RELEASE();

  // One store and one load that see no exclusive holder: the common case.
  void lock_shared() KELVORA_ACQUIRE_SHARED() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
    ReaderSlot* slot = t_space.slot;
    if (slot == nullptr) slot = claim_slot();
    slot->holds.store(1, std::memory_order_seq_cst);
    if (_intent.load(std::memory_order_seq_cst) != 0) wait_for_exclusive(slot);
  }
  // The calling thread's slot, claimed if it has none yet: a write takes it
  // first, whatever hold it then takes, so that its counts have a place.
  static ReaderSlot* own_slot() {
    ReaderSlot* slot = t_space.slot;
    return slot != nullptr ? slot : claim_slot();
  }
  void unlock_shared() KELVORA_RELEASE_SHARED() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
    t_space.slot->holds.store(0, std::memory_order_release);
  }

  // A shared hold and a block's write lock with one locked instruction, for
  // a block already known (no index is read before the exchange). The slot's
  // store is ordered before the load of `_intent` by the exchange of the
  // block's lock, a full barrier on x86-64 (a locked instruction) and on
  // AArch64 (a store-release followed by a load-acquire). Fails, holding
  // nothing, if an exclusive holder is waiting or holding, or the block's
  // lock is taken.
  bool try_lock_shared_for(std::atomic<uint32_t>& block_lock)
      KELVORA_TRY_ACQUIRE_SHARED(true) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
    ReaderSlot* slot = t_space.slot;
    if (slot == nullptr) return false;
    slot->holds.store(1, std::memory_order_relaxed);
    if (block_lock.exchange(1, std::memory_order_seq_cst) != 0) {
      slot->holds.store(0, std::memory_order_release);
      return false;
    }
    if (_intent.load(std::memory_order_seq_cst) != 0) {
      block_lock.store(0, std::memory_order_release);
      slot->holds.store(0, std::memory_order_release);
      return false;
    }
    return true;
  }
  void unlock_shared_for(std::atomic<uint32_t>& block_lock)
      KELVORA_RELEASE_SHARED() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
    block_lock.store(0, std::memory_order_release);
    t_space.slot->holds.store(0, std::memory_order_release);
  }

 private:
  SpaceLock(const SpaceLock&) = delete;
  SpaceLock& operator=(const SpaceLock&) = delete;

  static ReaderSlot* claim_slot();
  // Called with the slot marked while an exclusive holder is waiting or
  // holding: unmarks it, waits until that hold ends, and marks it again.
  void wait_for_exclusive(ReaderSlot* slot);

  // Exclusive holders take `_exclusive` first, so at most one of them at a
  // time sets `_intent`; shared lockers that find it set step back and wait
  // at the gate until that hold has ended. Before setting it, an exclusive
  // holder lets every shared locker already waiting at the gate in first,
  // so a stream of walks and sweeps cannot starve writers, nor writers them.
  alignas(64) std::atomic<uint32_t> _intent{0};
  std::atomic<uint64_t> _ended{0};
  std::atomic<uint32_t> _gate_waiters{0};
  pthread_mutex_t _exclusive;
  pthread_mutex_t _gate;
  pthread_cond_t _gate_open;
  pthread_cond_t _gate_empty;
};

// Writes of one block: a spinning lock taken for a write's length (short and
// rarely contended: only writes of the same block compete).
class BlockLock {
 public:
  explicit BlockLock(std::atomic<uint32_t>& word) : _word(word) {
    if (_word.exchange(1, std::memory_order_acquire) != 0) contended();
  }
  ~BlockLock() { _word.store(0, std::memory_order_release); }
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;

 private:
  void contended();
  std::atomic<uint32_t>& _word;
};

// Counts a write of the calling thread, accepted or refused by priority, and
// the wakes it lost, on its reader slot's line (which the write has just
// stored to). Every write has a slot by then (SpaceLock::own_slot).
inline void count_write(bool accepted) noexcept {
  t_space.slot->counts.count(accepted ? stats::WriteCounts::accepted
                                      : stats::WriteCounts::refused);
}
inline void count_write(bool accepted, uint64_t wakes_lost) noexcept {
  t_space.slot->counts.count(accepted ? stats::WriteCounts::accepted
                                      : stats::WriteCounts::refused,
                             wakes_lost);
}

// Whether the calling thread holds the space for a walk.
inline bool walking_here() noexcept {
  return t_space.walk_holders > 0;
}

// end_walks_of_this_thread (space/seam.h) ends every walk of the calling
// thread, releasing its hold on the space.

// For its scope, lets other threads take the space while the calling thread
// is in the middle of a walk and waits for something that may need the space
// (the stop or destruction of an agent whose step runs on another thread). No
// matching set is freed while a walk is paused; the scope takes the space
// back before it ends. Nothing if the thread is not walking. The thread makes
// no space operation inside the scope.
class WalkPause {
 public:
  WalkPause() noexcept;
  ~WalkPause();
  WalkPause(const WalkPause&) = delete;
  WalkPause& operator=(const WalkPause&) = delete;

 private:
  bool _paused;
};

}  // namespace internal
}  // namespace kelvora

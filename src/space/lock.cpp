// SPDX-License-Identifier: Apache-2.0
// The space's reader-writer lock, the blocks' write locks and the walks'
// hold on the space.
#include "space/lock.h"

#include <sched.h>

#include "space/local_store.h"
#include "thread/cpu_relax.h"

namespace kelvora {
namespace internal {

namespace {

std::atomic<ReaderSlot*> g_slots{nullptr};  // every slot ever made, newest first
std::atomic<uint64_t> g_next_walk_id{1};

// Gives the thread's slot back when the thread ends.
struct SlotReturn {
  ~SlotReturn() {
    if (t_space.slot == nullptr) return;
    t_space.slot->owned.store(false, std::memory_order_release);
    t_space.slot = nullptr;  // a later write (from a destructor) takes a slot of its own
  }
};

// What `read_begin` returned on this thread, and how many matching sets had
// been freed by then: the walk's assignment, which takes the lock again,
// starts afresh if a set was freed in between.
struct BeginTicket {
  bool valid = false;
  int pid = 0;
  Space::MatchingSet::const_iterator begin;
  uint64_t sets_freed = 0;
};
thread_local BeginTicket t_begun;

uint64_t walk_id() {
  if (t_space.walk_id == 0)
    t_space.walk_id = g_next_walk_id.fetch_add(1, std::memory_order_relaxed);
  return t_space.walk_id;
}

}  // namespace

// --- SpaceLock ---

SpaceLock::SpaceLock() {
  pthread_mutex_init(&_exclusive, nullptr);
  pthread_mutex_init(&_gate, nullptr);
  pthread_cond_init(&_gate_open, nullptr);
  pthread_cond_init(&_gate_empty, nullptr);
}

SpaceLock::~SpaceLock() {
  pthread_cond_destroy(&_gate_empty);
  pthread_cond_destroy(&_gate_open);
  pthread_mutex_destroy(&_gate);
  pthread_mutex_destroy(&_exclusive);
}

ReaderSlot* SpaceLock::claim_slot() {
  thread_local SlotReturn give_back;  // constructed here, on the thread's first hold
  static_cast<void>(give_back);
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      t_space.slot = s;
      return s;
    }
  }
  auto* s = new ReaderSlot();
  s->owned.store(true, std::memory_order_relaxed);
  stats::publish(&s->counts);
  ReaderSlot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release,
                                          std::memory_order_relaxed));
  t_space.slot = s;
  return s;
}

void SpaceLock::wait_for_exclusive(ReaderSlot* slot) {
  for (;;) {
    slot->holds.store(0, std::memory_order_seq_cst);
    // Exclusive holds are mostly short: spin a little before sleeping.
    for (int i = 0; i < 256 && _intent.load(std::memory_order_seq_cst) != 0; ++i)
      cpu_relax();
    if (_intent.load(std::memory_order_seq_cst) != 0) {
      const uint64_t ended = _ended.load(std::memory_order_seq_cst);
      pthread_mutex_lock(&_gate);
      _gate_waiters.fetch_add(1, std::memory_order_seq_cst);
      while (_intent.load(std::memory_order_seq_cst) != 0 &&
             _ended.load(std::memory_order_seq_cst) == ended)
        pthread_cond_wait(&_gate_open, &_gate);
      if (_gate_waiters.fetch_sub(1, std::memory_order_seq_cst) == 1)
        pthread_cond_broadcast(&_gate_empty);
      pthread_mutex_unlock(&_gate);
    }
    slot->holds.store(1, std::memory_order_seq_cst);
    if (_intent.load(std::memory_order_seq_cst) == 0) return;
  }
}

void SpaceLock::lock() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&_exclusive);
  pthread_mutex_lock(&_gate);
  // Shared lockers that waited through the previous exclusive hold go first.
  while (_gate_waiters.load(std::memory_order_seq_cst) != 0)
    pthread_cond_wait(&_gate_empty, &_gate);
  _intent.store(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&_gate);
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    for (unsigned spins = 0; s->holds.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < 1024) {
        cpu_relax();
      } else {
        sched_yield();
      }
    }
  }
}

void SpaceLock::unlock() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  _ended.fetch_add(1, std::memory_order_seq_cst);
  _intent.store(0, std::memory_order_seq_cst);
  if (_gate_waiters.load(std::memory_order_seq_cst) != 0) {
    pthread_mutex_lock(&_gate);
    pthread_cond_broadcast(&_gate_open);
    pthread_mutex_unlock(&_gate);
  }
  pthread_mutex_unlock(&_exclusive);
}

void BlockLock::contended() {
  for (unsigned spins = 0;; ++spins) {
    if (_word.load(std::memory_order_relaxed) == 0 &&
        _word.exchange(1, std::memory_order_acquire) == 0)
      return;
    if (spins < 128) {
      cpu_relax();
    } else {
      sched_yield();
    }
  }
}

// --- Walks ---

// The set's own lock, taken inside the exclusive hold, keeps the analysis
// of `set` exact: writers under the shared hold change it under that lock.
Space::MatchingSet::const_iterator LocalStore::begin_of(int pid) {
  MatchingRecord& record = matching_record(pid);
  Locked lock(record.lock);
  return record.set.cbegin();
}

void note_read_begin(int pid, Space::MatchingSet::const_iterator begin,
                     uint64_t sets_freed) noexcept {
  t_begun = BeginTicket{true, pid, begin, sets_freed};
}

// A walk in progress either holds space_lock (only one thread can) or is
// paused; so when the holder is ending its walk and none is paused, no walk
// can reach a retired set.
bool LocalStore::walks_in_progress() const noexcept {
  return walking_here() || paused_walks > 0;
}

// Called with the walk's hold, just before it is given up.
void LocalStore::end_of_walk() noexcept {
  if (paused_walks > 0) return;  // they may walk a retired set
  for (int pid : retired_pids)
    release_matching(pid);
  retired_pids.clear();
}

static Space::MatchingSet::const_iterator local_walk_start(Space::MatchingSet::const_iterator begin)
    KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  const BeginTicket begun = t_begun;
  t_begun.valid = false;
  LocalStore& store = the_local_store();
  // `read_begin` let go of the lock before returning: if any set was freed
  // since, `begin` may point into freed memory (it is compared, never
  // followed). Under the hold, no set is freed until the walk ends.
  if (begun.valid && begun.begin == begin && begun.sets_freed != store.sets_freed_now())
    return store.begin_of(begun.pid);
  return begin;
}

}  // namespace internal

// The hold spans calls, which the static analysis cannot follow. A walk on a
// store shared through a server holds nothing.
Space::MatchingSet::const_iterator internal::WalkHold::acquire(
    Space::MatchingSet::const_iterator begin) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (g_local_store == nullptr) return begin;
  const uint64_t me = walk_id();
  if (!(held && thread == me && epoch == t_space.walk_epoch)) {
    // A hold taken on another thread stays that thread's business.
    if (t_space.walk_holders == 0) the_local_store().space_lock.lock();
    ++t_space.walk_holders;
    held = true;
    thread = me;
    epoch = t_space.walk_epoch;
  }
  return local_walk_start(begin);
}

void internal::WalkHold::release() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (!held) return;
  held = false;
  if (thread != t_space.walk_id || epoch != t_space.walk_epoch) return;
  if (--t_space.walk_holders == 0) {
    LocalStore& store = the_local_store();
    store.end_of_walk();
    store.space_lock.unlock();
  }
}

namespace internal {

void end_walks_of_this_thread() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (t_space.walk_holders == 0) return;
  t_space.walk_holders = 0;
  ++t_space.walk_epoch;
  LocalStore& store = the_local_store();
  store.end_of_walk();
  store.space_lock.unlock();
}

WalkPause::WalkPause() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS : _paused(walking_here()) {
  if (!_paused) return;
  LocalStore& store = the_local_store();
  store.pause_walk();
  store.space_lock.unlock();
}

WalkPause::~WalkPause() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (!_paused) return;
  LocalStore& store = the_local_store();
  store.space_lock.lock();
  store.resume_walk();
}

}  // namespace internal
}  // namespace kelvora

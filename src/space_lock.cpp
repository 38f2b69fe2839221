// The space's locks: the slotted reader-writer lock, the guards that take it,
// the block stripes, and the walks' hold on it.
#include <atomic>

#include "kelvora/space.h"
#include "space_internal.h"

namespace kelvora {

namespace {

// The calling thread's walks: how many iterators hold space_lock for it, an
// epoch that `end_walks_of_this_thread` advances so that holds taken before
// it release nothing afterwards, and an identity no other thread ever has.
struct WalkState {
  unsigned holders = 0;
  uint64_t epoch = 0;
  uint64_t id = 0;
};
thread_local WalkState t_walk;
// What the thread's last `read_begin` returned, for the walk's assignment
// that follows it.
thread_local internal::BeginTicket t_begun;
std::atomic<uint64_t> g_next_walk_id{1};

uint64_t walk_id() {
  if (t_walk.id == 0) t_walk.id = g_next_walk_id.fetch_add(1, std::memory_order_relaxed);
  return t_walk.id;
}

// Threads take slots round robin, so that a few busy writers rarely share one.
std::atomic<unsigned> g_next_slot{0};
thread_local unsigned t_slot = ~0u;

}  // namespace

// --- The slotted lock ---

namespace internal {

SlotLock::SlotLock() {
  for (Slot& slot : _slots)
    pthread_mutex_init(&slot.mutex, nullptr);
  pthread_mutex_init(&_gate, nullptr);
  pthread_cond_init(&_gate_open, nullptr);
}

SlotLock::~SlotLock() {
  pthread_cond_destroy(&_gate_open);
  pthread_mutex_destroy(&_gate);
  for (Slot& slot : _slots)
    pthread_mutex_destroy(&slot.mutex);
}

// Every slot, always in ascending order, so two exclusive holders cannot
// deadlock; a shared holder holds one slot and never waits for another.
void SlotLock::lock() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  _exclusive.fetch_add(1);
  for (Slot& slot : _slots)
    pthread_mutex_lock(&slot.mutex);
}

void SlotLock::unlock() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  for (unsigned i = kSlots; i-- > 0;)
    pthread_mutex_unlock(&_slots[i].mutex);
  _ended.fetch_add(1);
  _exclusive.fetch_sub(1);
  // Sequentially consistent: a waiter that counted itself before this load is
  // woken; one that counts itself after it sees the hold ended.
  if (_gate_waiters.load() != 0) {
    pthread_mutex_lock(&_gate);
    pthread_cond_broadcast(&_gate_open);
    pthread_mutex_unlock(&_gate);
  }
}

void SlotLock::wait_for_exclusive() {
  const uint64_t ended = _ended.load();
  pthread_mutex_lock(&_gate);
  _gate_waiters.fetch_add(1);
  while (_exclusive.load() != 0 && _ended.load() == ended)
    pthread_cond_wait(&_gate_open, &_gate);
  _gate_waiters.fetch_sub(1);
  pthread_mutex_unlock(&_gate);
}

void SlotLock::lock_shared() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (t_slot == ~0u) t_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  if (_exclusive.load() != 0) wait_for_exclusive();
  pthread_mutex_lock(&_slots[t_slot].mutex);
}

void SlotLock::unlock_shared() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_unlock(&_slots[t_slot].mutex);
}

}  // namespace internal

// --- Guards ---
// Whether to lock depends on the thread's walks, which the analysis cannot see.

Space::ExclusiveGuard::ExclusiveGuard(Space& space) KELVORA_NO_THREAD_SAFETY_ANALYSIS
    : _space(space),
      _owned(t_walk.holders == 0) {
  if (_owned) _space.space_lock.lock();
}

Space::ExclusiveGuard::~ExclusiveGuard() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (_owned) _space.space_lock.unlock();
}

Space::SharedGuard::SharedGuard(Space& space) KELVORA_NO_THREAD_SAFETY_ANALYSIS
    : _space(space),
      _owned(t_walk.holders == 0) {
  if (_owned) _space.space_lock.lock_shared();
}

Space::SharedGuard::~SharedGuard() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (_owned) _space.space_lock.unlock_shared();
}

// Blocks are allocated at least 16 bytes apart; consecutive ones spread over
// consecutive stripes.
Space::BlockGuard::BlockGuard(Space& space, const BaseBlock* block)
    : _mutex(&space.stripes[(reinterpret_cast<uintptr_t>(block) >> 6) % kStripes].mutex) {
  pthread_mutex_lock(_mutex);
}

Space::BlockGuard::~BlockGuard() {
  pthread_mutex_unlock(_mutex);
}

// --- Walks ---

namespace internal {

bool walking_here() noexcept {
  return t_walk.holders > 0;
}

void note_read_begin(int pid, Space::MatchingSet::const_iterator begin,
                     uint64_t sets_freed) noexcept {
  t_begun = BeginTicket{true, pid, begin, sets_freed};
}

// The hold spans calls, which the static analysis cannot follow.
Space::MatchingSet::const_iterator WalkHold::acquire(Space::MatchingSet::const_iterator begin)
    KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t me = walk_id();
  const BeginTicket begun = t_begun;
  t_begun.valid = false;
  Space* space = Space::getSpace();
  if (!(held && thread == me && epoch == t_walk.epoch)) {
    // A hold taken on another thread stays that thread's business.
    if (t_walk.holders == 0) space->space_lock.lock();
    ++t_walk.holders;
    held = true;
    thread = me;
    epoch = t_walk.epoch;
  }
  // `read_begin` let go of the lock before returning: if any set was freed
  // since, `begin` may point into freed memory (it is compared, never
  // followed). Under the hold, no set is freed until the walk ends.
  if (begun.valid && begun.begin == begin && begun.sets_freed != space->sets_freed)
    return space->begin_of(begun.pid);
  return begin;
}

void WalkHold::release() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (!held) return;
  held = false;
  if (thread != t_walk.id || epoch != t_walk.epoch) return;
  if (--t_walk.holders == 0) {
    Space* space = Space::getSpace();
    space->end_of_walk();
    space->space_lock.unlock();
  }
}

void end_walks_of_this_thread() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (t_walk.holders == 0) return;
  t_walk.holders = 0;
  ++t_walk.epoch;
  Space* space = Space::getSpace();
  space->end_of_walk();
  space->space_lock.unlock();
}

}  // namespace internal

// A walk in progress either holds space_lock (only one thread can) or is
// paused; so when the holder is ending its walk and none is paused, no walk
// can reach a retired set.
bool Space::walks_in_progress() const noexcept {
  return internal::walking_here() || paused_walks > 0;
}

// Called with the walk's hold, just before it is given up.
void Space::end_of_walk() noexcept {
  if (paused_walks > 0) return;  // they may walk a retired set
  for (int pid : retired_pids)
    release_matching(pid);
  retired_pids.clear();
}

// --- Paused walks ---

namespace internal {

WalkPause::WalkPause() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS : _paused(t_walk.holders > 0) {
  if (!_paused) return;
  Space* space = Space::getSpace();
  ++space->paused_walks;
  space->space_lock.unlock();
}

WalkPause::~WalkPause() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (!_paused) return;
  Space* space = Space::getSpace();
  space->space_lock.lock();
  --space->paused_walks;
}

}  // namespace internal

}  // namespace kelvora

// The shared space: blocks, masks, subscriptions, walks and the expiry sweep.
//
// The space is one process-wide store of named, typed blocks. Any thread may
// write, subscribe, detach and read.
//
// Locks, outermost first:
//   1. space_lock, a reader-writer lock made of one mutex per slot (a thread
//      always uses the same slot; a shared hold locks that slot, an exclusive
//      hold locks every slot in order). A write to an existing block holds it
//      shared, so writes to different blocks proceed in parallel. Block
//      creation, subscription, detach, matching-set lookups, every walk and
//      every sweep pass that has blocks to look at hold it exclusively: they
//      are atomic against every write, and a walk excludes every write to the
//      blocks of its set and every insertion into its set from its start to
//      its end. (A pass with nothing due reads the deadline heap's front
//      under expiry_lock alone and changes nothing.)
//   2. A block's stripe lock (a fixed array of mutexes, chosen by the block's
//      address): taken by a shared-mode write for its whole length, so writes
//      of one block are atomic against each other.
//   3. expiry_lock (the deadline index) or a matching set's own lock: taken
//      briefly inside 2, never together.
//   4. A monitor's own mutex (innermost), taken by Proxy::trigger.
// Proxies are triggered with 1 (shared or exclusive) and, in a write, 2 held.
// No thread waits on a monitor while it holds any of these; a value type's
// copy and destructor run with 1 and 2 held and must not call into the space.
//
// A reader's walk with a SpaceIterator holds space_lock exclusively on the
// reader's thread from the assignment of `read_begin(pid)` until the
// comparison with `read_end(pid)` that ends the walk, or until the iterator is
// destroyed; space operations made on the walking thread meanwhile run inside
// that hold. An agent ends its thread's walks before every wait.
// The one exception: a walking thread that stops or destroys an agent whose
// step runs on another thread lets go of space_lock while it waits for that
// step (which may itself be waiting for the lock) and takes it again before
// going on; meanwhile other threads may write, sweep and add to sets, but no
// matching set is freed until every walk has ended.
//
// Costs: a write looks its name up once (O(log N)); only a first write
// consults the pending subscriptions, and only those whose literal prefix (the
// bytes before the first `*` or `?`) begins its name, plus those that begin
// with a wildcard; `trigger_attach` visits only the blocks whose names begin
// with the mask's literal prefix. The sweep keeps blocks with a deadline in a
// heap: a pass reads the clock once and costs O(E log N) for E expired blocks.
// A deadline that passes while a pass runs is caught by the next pass, 20 ms
// later at most.
//
// The space may instead be shared by processes through a server
// (Space::configure); the rules that differ there are listed in
// kelvora/remote.h.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/remote.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

// Trigger types: flag bits kept in a subscribing proxy's status.
#define TRIGGER_NORMAL 1    // woken at every write and expiry of a matched block
#define TRIGGER_MATCHING 2  // the same, after the block joins the pid's matching set

// Shared holds, for clang's thread-safety analysis.
#define KELVORA_ACQUIRE_SHARED(...) KELVORA_TSA(acquire_shared_capability(__VA_ARGS__))
#define KELVORA_RELEASE_SHARED(...) KELVORA_TSA(release_shared_capability(__VA_ARGS__))
#define KELVORA_RELEASE_GENERIC(...) KELVORA_TSA(release_generic_capability(__VA_ARGS__))
#define KELVORA_REQUIRES_SHARED(...) KELVORA_TSA(requires_shared_capability(__VA_ARGS__))

namespace kelvora {

class BaseBlock;
class Space;
namespace internal {
struct InspectAccess;  // the inspector's listing
}  // namespace internal

// A block was written or read with another type than the one its first write
// stored. The message names the block and both types.
class BlockTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

struct Subscriber;
struct MatchingRecord;
struct PendingBucket;

// One attached subscription of a block, and whether the block is already in
// the subscriber's matching set (then a wake need not look at the set).
struct TriggerEntry {
  Subscriber* sub;
  bool in_set;
};

// An entry of the deadline heap: the deadline in milliseconds shifted left by
// 16, or'ed with the block's index generation at the time of the push.
struct ExpiryEntry {
  uint64_t key;
  BaseBlock* block;
};

// The walk's hold on space_lock, owned by one SpaceIterator. Copies do not
// hold. Released only on the thread that acquired it: released or reused on
// another thread, it gives up nothing of the acquiring thread's.
class WalkPause;

class WalkHold {
 public:
  WalkHold() = default;
  WalkHold(const WalkHold&) noexcept {}
  WalkHold& operator=(const WalkHold&) noexcept { return *this; }
  ~WalkHold() { release(); }

  // Takes the hold (once per walk) and returns where the walk starts:
  // `begin`, or, if the set that `read_begin` found it in was freed before
  // the hold was taken, the start of the pid's present set.
  std::set<BaseBlock*>::const_iterator acquire(std::set<BaseBlock*>::const_iterator begin);
  void release() noexcept;

 private:
  bool held = false;
  uint64_t thread = 0;  // the acquiring thread's walk identity
  uint64_t epoch = 0;
};

// Ends every walk of the calling thread, releasing its hold on space_lock.
// Iterators still alive afterwards no longer hold anything.
void end_walks_of_this_thread() noexcept;

// The space's reader-writer lock (see the top of this file).
class KELVORA_CAPABILITY("mutex") SlotLock {
 public:
  SlotLock();
  ~SlotLock();
  void lock() KELVORA_ACQUIRE();
  void unlock() KELVORA_RELEASE();
  void lock_shared() KELVORA_ACQUIRE_SHARED();
  void unlock_shared() KELVORA_RELEASE_SHARED();

 private:
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  // Waits, before taking a slot, until an exclusive holder that is waiting or
  // holding has finished (at most one such hold goes ahead).
  void wait_for_exclusive();

  static constexpr unsigned kSlots = 16;
  struct alignas(64) Slot {
    pthread_mutex_t mutex;
  };
  Slot _slots[kSlots];
  // Exclusive holders waiting or holding, and exclusive holds ended so far. A
  // shared locker that finds one waiting lets it in first, so a stream of
  // writers re-taking their slots cannot starve walks, sweeps and creation.
  alignas(64) std::atomic<unsigned> _exclusive{0};
  std::atomic<uint64_t> _ended{0};
  std::atomic<unsigned> _gate_waiters{0};  // shared lockers waiting at the gate
  pthread_mutex_t _gate;
  pthread_cond_t _gate_open;
};

[[noreturn]] void throw_type_error(const BaseBlock& block, const std::type_info& used,
                                   const char* how);

}  // namespace detail

// The subscriptions attached to one block: a sorted array on the heap, one
// pointer wide while empty. Changed only under the space's exclusive hold.
class SubscriberList {
 public:
  SubscriberList() = default;
  ~SubscriberList();

  size_t size() const { return _array == nullptr ? 0 : _array->size; }
  bool empty() const { return size() == 0; }
  bool contains(const Proxy* proxy) const;

 private:
  friend class Space;
  struct Array {
    uint32_t size;
    uint32_t capacity;
  };

  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  detail::TriggerEntry* begin() const {
    return _array == nullptr ? nullptr : reinterpret_cast<detail::TriggerEntry*>(_array + 1);
  }
  detail::TriggerEntry* end() const { return begin() + size(); }
  bool has(const detail::Subscriber* sub) const;
  void reserve(size_t more);                      // may throw; changes no entry
  bool insert(detail::Subscriber* sub) noexcept;  // REQUIRES: room reserved
  bool remove(const detail::Subscriber* sub) noexcept;

  Array* _array = nullptr;
};

// The part of a block that does not depend on its value type. The space's
// locks guard every field (see the top of this file); a walk may read them.
class BaseBlock {
 public:
  // A block with an empty name and no value type, for use outside the space.
  BaseBlock();
  BaseBlock(const std::string& block_name, const std::type_info& type);

  const std::string& name;  // the key under which the space stores the block
  timespec validity;        // the deadline; (0, 0) means no limit
  float priority;           // 1.0 from creation on
  bool erased;              // set while constructed and once expired
  SubscriberList triggers;  // attached subscriptions; proxies not owned

  // Non-zero: the deadline becomes now plus `ms`. Zero: no limit.
  void setValidity(int ms);
  // Not erased, and the deadline is zero or not yet passed (valid up to and
  // including the deadline's instant).
  bool isValid();

  // The type of the value the block's first write stored.
  const std::type_info& type() const { return *_type; }
  template <class T>
  bool holds() const {
    return _type == &typeid(T) || *_type == typeid(T);
  }
  // False only after a replacing copy threw, until a write succeeds; walks
  // skip such a block.
  bool has_value() const { return _has_value; }

 private:
  friend class Space;
  BaseBlock(const BaseBlock&) = delete;
  BaseBlock& operator=(const BaseBlock&) = delete;

  const std::type_info* _type;
  bool _has_value = true;
  bool _indexed = false;     // has a current entry in the deadline heap
  uint16_t _expiry_gen = 0;  // generation of that entry
};

// A block holding one value of type T. Created only by the space's first
// write of a name and never freed.
template <class T>
class Block : public BaseBlock {
 public:
  Block(const std::string& block_name, T v) : BaseBlock(block_name, typeid(T)), value(v) {
    priority = 1.0f;
    erased = true;
  }

  T value;
};

// The process-wide store of blocks; its thread runs the expiry sweep.
class Space final : public Thread {
 public:
  using MatchingSet = std::set<BaseBlock*>;

  // The single instance, created on the first call from any thread. That
  // call also chooses where the space lives: in this process, or on a server
  // shared with other processes (`configure`, else KELVORA_SPACE); it throws
  // if the chosen server cannot be reached or its backend is not linked in,
  // and the next call tries again.
  static Space* getSpace();

  // Chooses the space before its first use: "local" (in this process, the
  // default), "redis://HOST:PORT[/DB]" or "redis+unix:///PATH[?db=N]" (a
  // space shared through that server; needs kelvora::redis linked in).
  // Overrides KELVORA_SPACE. Throws std::invalid_argument for a malformed URL
  // and std::logic_error once the space is in use; either way nothing changes.
  static void configure(const std::string& url);

  // Whether `mask` matches the whole of `name`: `*` any run, `?` one byte,
  // case-sensitive, a zero byte ends either string. No lock, no allocation.
  static bool wildcard(const std::string& mask, const std::string& name);
  // Whether `s` holds a `*` or a `?`.
  static bool is_wildcard(const std::string& s);

  // Adds `block` to the matching set of `pid`.
  void matching(int pid, BaseBlock* block) KELVORA_REQUIRES(space_lock);

  // The bounds of the matching set of `pid`, created empty if missing.
  MatchingSet::const_iterator read_begin(int pid);
  MatchingSet::const_iterator read_end(int pid);

  // Attaches `proxy` to every existing block that `mask` matches and, when
  // the mask has a wildcard or matched nothing, keeps it pending for blocks
  // written later. Wakes nobody. `proxy` must live until it is detached. If
  // it throws (memory), nothing has changed. A mask with a segment between
  // '*' runs that holds a '?' and is longer than 4096 bytes is refused with
  // std::length_error, so that every accepted mask matches any name in time
  // linear in the name.
  void trigger_attach(std::string mask, Proxy* proxy, int trigger_type);

  // Ends every subscription of `proxy`: it leaves every block's subscribers
  // and the pending list, and its pid's matching set is freed (a later walk of
  // that pid finds a new, empty set). No write or sweep that starts after the
  // return triggers it, so the caller may then destroy it. Returns whether it
  // was attached to a block or pending. Any thread; while a walk is in
  // progress (the calling thread's, or one paused, see above) the pid's set
  // stays as it is until the last such walk ends.
  bool trigger_detach(Proxy* proxy);

  // Stores a copy of `value` under `name` (creating the block on the first
  // write), unless the block is still valid and `priority` is below the
  // block's; in every case refreshes the validity and wakes every subscriber,
  // adding the block to the matching sets of the matching kind first.
  // Throws, with nothing changed: std::invalid_argument for a NaN priority or
  // a negative validity; BlockTypeError when the block holds another type
  // than T. An exception from T's copy reaches the caller: in a first write
  // nothing is stored; in a replacing write the old value is already gone, so
  // the block is erased and walks skip it until a later write succeeds.
  template <class T>
  void write(std::string name, const T& value, int validity_ms, float priority);

  // The expiry sweep, on the space's own thread.
  void run(void*) override;

 private:
  friend class detail::WalkHold;
  friend class detail::WalkPause;
  friend void detail::end_walks_of_this_thread() noexcept;
  friend struct SpaceSeam;
  friend struct internal::InspectAccess;

  // Holds space_lock exclusively for its scope, unless the calling thread
  // already holds it for a walk.
  class KELVORA_SCOPED_CAPABILITY ExclusiveGuard {
   public:
    explicit ExclusiveGuard(Space& space) KELVORA_ACQUIRE(space.space_lock);
    ~ExclusiveGuard() KELVORA_RELEASE();

   private:
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    Space& _space;
    bool _owned;
  };

  // Holds space_lock shared for its scope (or nothing inside a walk).
  class KELVORA_SCOPED_CAPABILITY SharedGuard {
   public:
    explicit SharedGuard(Space& space) KELVORA_ACQUIRE_SHARED(space.space_lock);
    ~SharedGuard() KELVORA_RELEASE_GENERIC();

   private:
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    Space& _space;
    bool _owned;
  };

  // Holds the stripe lock of one block for its scope.
  class BlockGuard {
   public:
    BlockGuard(Space& space, const BaseBlock* block);
    ~BlockGuard();

   private:
    BlockGuard(const BlockGuard&) = delete;
    BlockGuard& operator=(const BlockGuard&) = delete;
    pthread_mutex_t* _mutex;
  };

  // What a first write prepares before it copies the value: every step that
  // can fail for lack of memory happens here, so that creation either stores
  // the block with all its pending subscriptions or changes nothing.
  struct FirstWrite {
    std::vector<detail::Subscriber*> subscribers;  // distinct, to attach
    SubscriberList triggers;                       // room for all of them
    std::vector<std::pair<detail::Subscriber*, MatchingSet::node_type>> nodes;
    detail::PendingBucket* exact = nullptr;  // bucket of the consumed exact entry
    timespec validity{0, 0};
  };

  Space();

  static void check_write(const std::string& name, int validity_ms, float priority);
  template <class T>
  void write_existing(BaseBlock* block, const T& value, int validity_ms, float priority)
      KELVORA_REQUIRES_SHARED(space_lock);
  using BlockMap = std::map<std::string, BaseBlock*>;
  template <class T>
  void write_first(BlockMap::iterator entry, const T& value, int validity_ms)
      KELVORA_REQUIRES(space_lock);
  void plan_first_write(const std::string& name, int validity_ms, FirstWrite& plan)
      KELVORA_REQUIRES(space_lock);
  void commit_first_write(FirstWrite& plan, BaseBlock* block) noexcept KELVORA_REQUIRES(space_lock);

  // The new deadline of a write, with the block's heap entry brought up to
  // it first (may throw, changing nothing).
  timespec prepare_validity(BaseBlock* block, int validity_ms) KELVORA_REQUIRES_SHARED(space_lock);
  void push_expiry(BaseBlock* block, int64_t deadline_ms) KELVORA_REQUIRES(expiry_lock);

  detail::MatchingRecord& matching_record(int pid) KELVORA_REQUIRES(space_lock);
  // Set nodes made ahead for the matching sets that a wake will add a block
  // to, so that the wake itself allocates nothing and cannot fail.
  using SetNodes = std::vector<std::pair<detail::Subscriber*, MatchingSet::node_type>>;
  void prepare_wake(const BaseBlock* block, SetNodes& nodes) KELVORA_REQUIRES_SHARED(space_lock);
  void prepare_set_node(detail::Subscriber* sub, SetNodes& nodes)
      KELVORA_REQUIRES_SHARED(space_lock);
  // Why subscribers are woken; counted for kelvora::stats() by the wake.
  enum class Wake : unsigned char { accepted, refused, expired };
  void wake_subscribers(BaseBlock* block, SetNodes& nodes, Wake why) noexcept
      KELVORA_REQUIRES_SHARED(space_lock);
  void sweep();
  void sweep_pass(uint64_t now_ms) KELVORA_REQUIRES(space_lock);
  void end_of_walk() noexcept KELVORA_REQUIRES(space_lock);
  void release_matching(int pid) noexcept KELVORA_REQUIRES(space_lock);
  // Whether a set freed now could be one that a walk is in the middle of.
  bool walks_in_progress() const noexcept KELVORA_REQUIRES(space_lock);
  MatchingSet::const_iterator begin_of(int pid) KELVORA_REQUIRES(space_lock);
  void remove_pending(detail::Subscriber& sub) noexcept KELVORA_REQUIRES(space_lock);
  void attach_prepared(const std::string& mask, detail::Subscriber* sub, int trigger_type)
      KELVORA_REQUIRES(space_lock);

  // Blocks by name. The block's `name` refers to its key here.
  BlockMap blocks KELVORA_GUARDED_BY(space_lock);
  uint64_t blocks_changed KELVORA_GUARDED_BY(space_lock) = 0;  // insertions and removals

  // Pending subscriptions. Wildcard masks by literal prefix (the empty
  // prefix holds the masks that begin with a wildcard), with how many buckets
  // have each prefix length; exact masks by the mask up to its first zero
  // byte. Each bucket keeps its entries oldest first; keys view the bucket's
  // own copy of the prefix.
  std::unordered_map<std::string_view, std::unique_ptr<detail::PendingBucket>> wild_pending
      KELVORA_GUARDED_BY(space_lock);
  std::map<size_t, size_t> wild_prefix_lengths KELVORA_GUARDED_BY(space_lock);
  std::unordered_map<std::string_view, std::unique_ptr<detail::PendingBucket>> exact_pending
      KELVORA_GUARDED_BY(space_lock);
  uint64_t pending_seq KELVORA_GUARDED_BY(space_lock) = 0;

  // Every proxy that was ever attached and not detached since.
  std::unordered_map<const Proxy*, std::unique_ptr<detail::Subscriber>> subscribers
      KELVORA_GUARDED_BY(space_lock);
  // Matching sets by pid, and pids detached while a walk was in progress
  // (their sets are freed when the last walk ends).
  std::unordered_map<int, std::unique_ptr<detail::MatchingRecord>> matchings
      KELVORA_GUARDED_BY(space_lock);
  std::vector<int> retired_pids KELVORA_GUARDED_BY(space_lock);
  uint64_t sets_freed KELVORA_GUARDED_BY(space_lock) = 0;
  // Walks that let go of space_lock while their thread waits (WalkPause).
  unsigned paused_walks KELVORA_GUARDED_BY(space_lock) = 0;

  // Blocks with a deadline, in a min-heap of lazily updated entries: an entry
  // is current when the block is indexed with the entry's generation, and a
  // current entry's deadline is never later than the block's. A write pushes
  // a new entry only when its deadline would come earlier than that; the
  // sweep re-queues a block whose deadline moved on.
  std::vector<detail::ExpiryEntry> expiry_heap KELVORA_GUARDED_BY(expiry_lock);
  size_t indexed_blocks KELVORA_GUARDED_BY(expiry_lock) = 0;
  std::vector<BaseBlock*> expired_batch;  // the sweep's, under space_lock

  detail::SlotLock space_lock;
  Synchronize expiry_lock;
  static constexpr unsigned kStripes = 128;
  struct alignas(64) Stripe {
    pthread_mutex_t mutex;
  };
  Stripe stripes[kStripes];

  static Space* space;
};

// Walks a matching set: `it = read_begin(pid)`, then while
// `it != read_end(pid)` (a fresh end each time) read `it->value` and `++it`.
// The walk holds space_lock from the assignment until the comparison that
// finds the end, or until the iterator is destroyed. Assign `read_begin`'s
// result directly: if another thread detaches the pid between the two, the
// assignment notices that the set is gone and starts the walk on the pid's
// present (empty) set. Use it on one thread, and
// do not wait on a monitor in the middle of a walk. A block without a value
// (its replacing copy threw) is skipped. `*it` and `it->` throw BlockTypeError
// at a block that holds another type than T; ask `it.holds<T>()` or
// `it.type()` first to skip such blocks, and reach any block's untyped part
// through `it.block()`.
template <class T>
class SpaceIterator {
 public:
  using const_iterator = Space::MatchingSet::const_iterator;

  void operator++() { ++bi; }
  void operator++(int) { ++bi; }
  Block<T>* operator*() { return checked(); }
  Block<T>* operator->() { return checked(); }
  void operator=(const const_iterator& begin) {
    if (detail::remote_backend != nullptr) {  // a remote walk holds no lock
      bi = begin;
      return;
    }
    bi = hold.acquire(begin);
  }
  bool operator!=(const const_iterator& end) {
    while (bi != end && !(*bi)->has_value())
      ++bi;
    const bool more = bi != end;
    if (!more) hold.release();
    return more;
  }

  BaseBlock* block() const { return *bi; }
  const std::type_info& type() const { return (*bi)->type(); }
  template <class U>
  bool holds() const {
    if (detail::remote_backend != nullptr) return detail::remote_holds<U>(*bi);  // by type name
    return (*bi)->template holds<U>();
  }

 private:
  Block<T>* checked() {
    if (detail::remote_backend != nullptr) return detail::remote_block<T>(*bi);  // decoded snapshot
    BaseBlock* b = *bi;
    if (!b->holds<T>()) detail::throw_type_error(*b, typeid(T), "read");
    return static_cast<Block<T>*>(b);
  }

  const_iterator bi;
  detail::WalkHold hold;
};

template <class T>
void Space::write(std::string name, const T& value, int validity_ms, float priority) {
  check_write(name, validity_ms, priority);
  if (detail::remote_backend != nullptr) {  // remote backend: src/space_remote.cpp
    detail::remote_write(name, value, validity_ms, priority);
    return;
  }
  BlockMap::iterator at;
  uint64_t seen;
  {
    SharedGuard guard(*this);
    at = blocks.lower_bound(name);
    if (at != blocks.end() && at->first == name) {
      write_existing(at->second, value, validity_ms, priority);
      return;
    }
    seen = blocks_changed;
  }
  ExclusiveGuard guard(*this);
  // Unless the map changed meanwhile, the position found is where the name
  // goes; otherwise another thread may even have created the block.
  if (seen != blocks_changed) {
    at = blocks.lower_bound(name);
    if (at != blocks.end() && at->first == name) {
      write_existing(at->second, value, validity_ms, priority);
      return;
    }
  }
  write_first(blocks.emplace_hint(at, std::move(name), nullptr), value, validity_ms);
}

template <class T>
void Space::write_existing(BaseBlock* block, const T& value, int validity_ms, float priority) {
  BlockGuard stripe(*this, block);
  if (!block->holds<T>()) detail::throw_type_error(*block, typeid(T), "written");
  SetNodes nodes;
  prepare_wake(block, nodes);
  const timespec validity = prepare_validity(block, validity_ms);
  const bool accepted = !block->isValid() || priority >= block->priority;
  if (accepted) {
    Block<T>* typed = static_cast<Block<T>*>(block);
    if (typed->_has_value) typed->value.~T();
    typed->_has_value = false;
    try {
      ::new (static_cast<void*>(&typed->value)) T(value);
    } catch (...) {
      typed->erased = true;
      throw;
    }
    typed->_has_value = true;
  }
  block->erased = false;
  block->validity = validity;
  wake_subscribers(block, nodes, accepted ? Wake::accepted : Wake::refused);
}

// `entry` was just added with a null block: it is removed again if creation
// fails, so no null block ever outlives the exclusive hold.
template <class T>
void Space::write_first(BlockMap::iterator entry, const T& value, int validity_ms) {
  ++blocks_changed;
  FirstWrite plan;
  try {
    plan_first_write(entry->first, validity_ms, plan);
    // The by-value argument is the temporary copy; it is destroyed once the
    // block holding its copy has been stored.
    entry->second = new Block<T>(entry->first, value);
  } catch (...) {
    blocks.erase(entry);
    throw;
  }
  commit_first_write(plan, entry->second);
}

}  // namespace kelvora

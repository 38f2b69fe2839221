// The shared space: blocks, masks, subscriptions, walks and the expiry sweep.
//
// The space is one process-wide store of named, typed blocks. `space_lock`
// guards every container, every block's fields and every matching set; it is
// held for the whole of each write, subscription and sweep pass, and proxies
// are triggered while it is held. Lock order: space_lock, then the timer
// heap's lock, then a monitor's own mutex (innermost). Nothing calls into the
// space while holding a monitor's lock, and no thread waits on a monitor while
// it holds space_lock.
//
// Any thread may write, subscribe and read. A reader's walk with a
// SpaceIterator holds space_lock on the reader's thread from the assignment of
// `read_begin(pid)` until the comparison with `read_end(pid)` that ends the
// walk, or until the iterator is destroyed, whichever comes first; space
// operations made on the walking thread meanwhile run inside that hold. An
// agent ends its thread's walks before every wait.
//
// The space may instead be shared by processes through a server
// (Space::configure); the rules that differ there are listed in
// kelvora/remote.h.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/remote.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

// Trigger types: flag bits kept in a subscribing proxy's status.
#define TRIGGER_NORMAL 1    // woken at every write and expiry of a matched block
#define TRIGGER_MATCHING 2  // the same, after the block joins the pid's matching set

namespace kelvora {

namespace detail {

// The walk's hold on space_lock, owned by one SpaceIterator. Copies do not
// hold. REQUIRES: acquired and released on the same thread.
class WalkHold {
 public:
  WalkHold() = default;
  WalkHold(const WalkHold&) noexcept {}
  WalkHold& operator=(const WalkHold&) noexcept { return *this; }
  ~WalkHold() { release(); }

  void acquire();
  void release() noexcept;

 private:
  bool held = false;
  uint64_t epoch = 0;
};

// Ends every walk of the calling thread, releasing its hold on space_lock.
// Iterators still alive afterwards no longer hold anything.
void end_walks_of_this_thread() noexcept;
}  // namespace detail

// The part of a block that does not depend on its value type. All fields are
// guarded by the space's lock.
class BaseBlock {
 public:
  BaseBlock();

  std::string name;           // the key under which the space stores the block
  timespec validity;          // the deadline; (0, 0) means no limit
  float priority;             // 1.0 from creation on
  bool erased;                // set while constructed and once expired
  std::set<Proxy*> triggers;  // attached subscriptions; not owned

  // Non-zero: the deadline becomes now plus `ms`. Zero: no limit.
  void setValidity(int ms);
  // Not erased, and the deadline is zero or not yet passed (valid up to and
  // including the deadline's instant).
  bool isValid();
};

// A block holding one value of type T. Created only by the space's first
// write of a name and never freed.
template <class T>
class Block : public BaseBlock {
 public:
  Block(std::string& block_name, T v) : BaseBlock(), value(v) {
    priority = 1.0f;
    erased = true;
    name = block_name;
  }

  T value;

 private:
  friend class Space;
  // False only after a replacing copy threw: `value` is then dead, the block
  // is erased, and the next accepted write constructs without destroying.
  bool _has_value = true;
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
  // written later. Wakes nobody. `proxy` must live until the process ends.
  void trigger_attach(std::string mask, Proxy* proxy, int trigger_type);

  // Ends every subscription of `proxy`: it leaves every block's subscribers
  // and the pending list, and its pid's matching set is freed (a later walk of
  // that pid finds a new, empty set). No write or sweep that starts after the
  // return triggers it, so the caller may then destroy it. Returns whether it
  // was attached to a block or pending. Any thread; called inside a walk, the
  // pid's set stays as it is until the calling thread's walk ends.
  bool trigger_detach(Proxy* proxy);

  // Stores a copy of `value` under `name` (creating the block on the first
  // write), unless the block is still valid and `priority` is below the
  // block's; in every case refreshes the validity and wakes every subscriber,
  // adding the block to the matching sets of the matching kind first. Every
  // later write of `name` must use the same T. An exception from T's copy
  // reaches the caller with the space intact.
  template <class T>
  void write(std::string name, const T& value, int validity_ms, float priority);

  // The expiry sweep, on the space's own thread.
  void run(void*) override;

 private:
  friend class detail::WalkHold;
  friend void detail::end_walks_of_this_thread() noexcept;

  // Holds space_lock for its scope: locks it, unless the calling thread
  // already holds it for a walk.
  class KELVORA_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(Space& space) KELVORA_ACQUIRE(space.space_lock);
    ~Guard() KELVORA_RELEASE();

   private:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Space& _space;
    bool _owned;
  };

  Space();

  MatchingSet& matching_set(int pid) KELVORA_REQUIRES(space_lock);
  void attach_pending(BaseBlock* block) KELVORA_REQUIRES(space_lock);
  void wake_subscribers(BaseBlock* block) KELVORA_REQUIRES(space_lock);
  void sweep_pass() KELVORA_REQUIRES(space_lock);
  void free_set(int pid) noexcept KELVORA_REQUIRES(space_lock);
  void free_retired_sets() noexcept KELVORA_REQUIRES(space_lock);

  std::map<std::string, BaseBlock*> blocks KELVORA_GUARDED_BY(space_lock);
  std::list<std::pair<std::string, Proxy*>> pending_triggers KELVORA_GUARDED_BY(space_lock);
  std::map<int, MatchingSet*> matchings KELVORA_GUARDED_BY(space_lock);
  // Pids detached while the calling thread walked; their sets are freed when
  // its walk ends.
  std::vector<int> retired_sets KELVORA_GUARDED_BY(space_lock);
  Synchronize space_lock;

  static Space* space;
};

// Walks a matching set: `it = read_begin(pid)`, then while
// `it != read_end(pid)` (a fresh end each time) read `it->value` and `++it`.
// The walk holds space_lock from the assignment until the comparison that
// finds the end, or until the iterator is destroyed. Use it on one thread, and
// do not wait on a monitor in the middle of a walk.
template <class T>
class SpaceIterator {
 public:
  using const_iterator = Space::MatchingSet::const_iterator;

  void operator++() { ++bi; }
  void operator++(int) { ++bi; }
  // The block must hold a T; this is not checked (on a remote space it is:
  // CodecError).
  Block<T>* operator*() { return block(); }
  Block<T>* operator->() { return block(); }
  void operator=(const const_iterator& begin) {
    if (detail::remote_backend != nullptr) {  // a remote walk holds no lock
      bi = begin;
      return;
    }
    hold.acquire();
    bi = begin;
  }
  bool operator!=(const const_iterator& end) {
    const bool more = bi != end;
    if (!more) hold.release();
    return more;
  }

 private:
  Block<T>* block() {
    if (detail::remote_backend != nullptr) return detail::remote_block<T>(*bi);  // decoded snapshot
    return static_cast<Block<T>*>(*bi);
  }

  const_iterator bi;
  detail::WalkHold hold;
};

template <class T>
void Space::write(std::string name, const T& value, int validity_ms, float priority) {
  if (detail::remote_backend != nullptr) {  // remote backend: src/space_remote.cpp
    detail::remote_write(name, value, validity_ms, priority);
    return;
  }
  Guard guard(*this);
  auto entry = blocks.try_emplace(name, nullptr).first;
  BaseBlock* block = entry->second;
  if (block == nullptr) {
    try {
      // The by-value argument is the temporary copy; it is destroyed once the
      // block holding its copy has been stored.
      entry->second = new Block<T>(name, value);
    } catch (...) {
      blocks.erase(entry);
      throw;
    }
    block = entry->second;
    attach_pending(block);
  } else if (!block->isValid() || priority >= block->priority) {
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
  block->setValidity(validity_ms);
  wake_subscribers(block);
}

}  // namespace kelvora

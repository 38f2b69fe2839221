// SPDX-License-Identifier: Apache-2.0
// The shared space: named, typed blocks with deadlines and priorities, glob
// masks that subscribe proxies to them, walks of a subscriber's matching set,
// and the expiry sweep on the space's own thread.
//
// Thread safety: any thread may write, subscribe, detach and walk. Writes to
// different blocks run in parallel; writes of one block are atomic against
// each other. Block creation, subscription, detach and every walk (from its
// start to its end) are atomic against every write and every change of the
// space. A value type's copy and destructor run inside the space's locks and
// must not call into the space.
//
// A walk holds the space from the assignment of `read_begin(pid)` until the
// comparison with `read_end(pid)` that ends it, or until its iterator is
// destroyed; space operations made on the walking thread meanwhile run inside
// that hold. An agent ends its thread's walks before every wait. Stopping or
// destroying an agent whose step runs on another thread from inside a walk
// lets go of the hold while it waits for that step and takes it back after.
//
// Costs: a write of an existing block is one hash lookup of its name (none
// when the thread wrote the same block last) and two uncontended locked
// instructions (one after such a lookup-free start), reads no clock when
// neither the write nor the block has a deadline, and allocates nothing; a
// first write consults only the pending masks whose literal prefix (the bytes
// before the first `*` or `?`) begins its name, plus those that begin with a
// wildcard.
// `trigger_attach` visits only the blocks whose names begin with the mask's
// literal prefix. The sweep keeps deadlines in a heap: a pass with nothing due
// touches no block, and a pass costs O(E log N) for E expired blocks. A
// deadline passed while a pass runs is caught by the next pass, 20 ms later.
//
// A space shared by processes through a server (Space::configure) follows the
// same rules but for the few listed in kelvora/codec.h, which also declares
// SpaceUnavailable, thrown while the server cannot be reached.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "kelvora/codec.h"
#include "kelvora/internal/space_values.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

// Trigger types: flag bits kept in a subscribing proxy's status.
#define TRIGGER_NORMAL 1    // woken at every write and expiry of a matched block
#define TRIGGER_MATCHING 2  // the same, after the block joins the pid's matching set

namespace kelvora {

// A block was written or read with another type than the one its first write
// stored. The message names the block and both types.
class BlockTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The subscriptions attached to one block: an array on the heap, one pointer
// wide while empty. Changed only by the space.
class SubscriberList {
 public:
  SubscriberList() = default;
  ~SubscriberList();
  size_t size() const;
  bool empty() const { return _array == nullptr; }
  bool contains(const Proxy* proxy) const;

 private:
  friend struct internal::SpaceAccess;
  struct Array;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;
  Array* _array = nullptr;
};

// The part of a block that does not depend on its value type. The space's
// locks guard every field; a walk may read them.
class BaseBlock {
 public:
  // A block with an empty name and no value type, for use outside the space.
  BaseBlock();
  BaseBlock(const std::string& block_name, const std::type_info& type);

  const std::string name;   // the key under which the space stores the block
  timespec validity;        // the deadline; (0, 0) means no limit
  float priority;           // 1.0 from creation on
  bool erased;              // set while constructed and once expired
  SubscriberList triggers;  // attached subscriptions; proxies not owned

  // Non-zero: the deadline becomes now plus `ms`. Zero: no limit.
  void setValidity(int ms);
  // Not erased, and the deadline is zero or not yet passed (valid up to and
  // including the deadline's instant). Reads the clock only for a deadline.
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
  friend struct internal::SpaceAccess;
  BaseBlock(const BaseBlock&) = delete;
  BaseBlock& operator=(const BaseBlock&) = delete;
  const std::type_info* _type;
  std::atomic<uint32_t> _lock{0};  // serialises writes of this block
  uint16_t _expiry_gen = 0;        // generation of its deadline entry
  bool _has_value = true;
  bool _indexed = false;  // has a current deadline entry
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

  // The single instance, created on the first call from any thread. That call
  // also chooses where the space lives: in this process, or on a server shared
  // with other processes (`configure`, else KELVORA_SPACE); it throws if the
  // server cannot be reached or its backend is not linked in, and the next
  // call tries again.
  static Space* getSpace();

  // Chooses the space before its first use: "local" (the default),
  // "redis://HOST:PORT[/DB]" or "redis+unix:///PATH[?db=N]" (needs
  // kelvora::redis linked in). Overrides KELVORA_SPACE. Throws
  // std::invalid_argument for a malformed URL and std::logic_error once the
  // space is in use; either way nothing changes.
  static void configure(const std::string& url);

  // Whether `mask` matches the whole of `name`: `*` any run, `?` one byte,
  // case-sensitive, a zero byte ends either string. No lock, no allocation.
  static bool wildcard(const std::string& mask, const std::string& name);
  // Whether `s` holds a `*` or a `?`.
  static bool is_wildcard(const std::string& s);

  // Adds `block` to the matching set of `pid`. Only inside a walk.
  void matching(int pid, BaseBlock* block);

  // The bounds of the matching set of `pid`, created empty if missing.
  MatchingSet::const_iterator read_begin(int pid);
  MatchingSet::const_iterator read_end(int pid);

  // Attaches `proxy` to every existing block that `mask` matches and, when the
  // mask has a wildcard or matched nothing, keeps it pending for blocks written
  // later. Wakes nobody. `proxy` must live until it is detached. If it throws
  // (memory), nothing has changed. A mask with a segment between '*' runs that
  // holds a '?' and is longer than 4096 bytes is refused with
  // std::length_error, so that every accepted mask matches in linear time.
  void trigger_attach(std::string mask, Proxy* proxy, int trigger_type);

  // Ends every subscription of `proxy`: it leaves every block's subscribers and
  // the pending list, and its pid's matching set is freed (a later walk finds a
  // new, empty set; while a walk is in progress the set stays until the last
  // walk ends). No write or sweep that starts after the return triggers it.
  // Returns whether it was attached to a block or pending. Any thread.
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
  void write(const std::string& name, const T& value, int validity_ms, float priority) {
    write_value(name, &value, internal::ValueTable<T>::ops, validity_ms, priority);
  }

  // The expiry sweep, on the space's own thread.
  void run(void*) override;

 private:
  Space();
  // The one entry of every write, whatever the value type and the store.
  void write_value(const std::string& name, const void* value, const internal::ValueOps& ops,
                   int validity_ms, float priority);
};

// Walks a matching set: `it = read_begin(pid)`, then while
// `it != read_end(pid)` (a fresh end each time) read `it->value` and `++it`.
// Assign `read_begin`'s result directly: if another thread detaches the pid
// between the two, the walk starts on the pid's present (empty) set. Use it on
// one thread, and do not wait on a monitor in the middle of a walk. A block
// without a value (its replacing copy threw) is skipped. `*it` and `it->` throw
// BlockTypeError at a block that holds another type than T; ask
// `it.holds<T>()` or `it.type()` first to skip such blocks, and reach any
// block's untyped part through `it.block()`.
template <class T>
class SpaceIterator {
 public:
  using const_iterator = Space::MatchingSet::const_iterator;

  void operator++() { ++bi; }
  void operator++(int) { ++bi; }
  Block<T>* operator*() { return checked(); }
  Block<T>* operator->() { return checked(); }
  void operator=(const const_iterator& begin) { bi = hold.acquire(begin); }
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
    return internal::walked_holds(*bi, internal::ValueTable<U>::ops);
  }

 private:
  Block<T>* checked() {
    return static_cast<Block<T>*>(internal::walked_as(*bi, internal::ValueTable<T>::ops));
  }

  const_iterator bi;
  internal::WalkHold hold;
};

}  // namespace kelvora

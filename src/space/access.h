// SPDX-License-Identifier: Apache-2.0
// The space's way into the private parts of BaseBlock and SubscriberList:
// the per-block fields only the store touches, and a subscriber list's
// array. Internal. A block's fields are guarded as its store says
// (local_store.h): its write lock or the exclusive hold, and the expiry
// fields under the expiry lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

#include "kelvora/space.h"

namespace kelvora {

// A subscriber list's storage: this header, then `capacity` entries of
// which the first `size` are used, sorted by subscriber.
struct SubscriberList::Array {
  uint32_t size;
  uint32_t capacity;
};

namespace internal {

struct Subscriber;

// One attached subscription of a block, and whether the block is already in
// the subscriber's matching set (then a wake need not look at the set).
struct SubscriberEntry {
  Subscriber* sub;
  bool in_set;
};

struct SpaceAccess {
  // --- BaseBlock ---
  static std::atomic<uint32_t>& write_lock(BaseBlock& b) { return b._lock; }
  static const std::type_info* type(const BaseBlock& b) { return b._type; }
  static bool& has_value(BaseBlock& b) { return b._has_value; }
  static uint16_t& expiry_gen(BaseBlock& b) { return b._expiry_gen; }
  static bool& indexed(BaseBlock& b) { return b._indexed; }
  static bool indexed(const BaseBlock& b) { return b._indexed; }

  // --- SubscriberList ---
  using Array = SubscriberList::Array;
  static Array*& array(SubscriberList& list) { return list._array; }
  static SubscriberEntry* begin(const SubscriberList& list) {
    return list._array == nullptr ? nullptr : reinterpret_cast<SubscriberEntry*>(list._array + 1);
  }
  static size_t size(const SubscriberList& list) {
    return list._array == nullptr ? 0 : list._array->size;
  }
  static SubscriberEntry* end(const SubscriberList& list) { return begin(list) + size(list); }
};

}  // namespace internal
}  // namespace kelvora

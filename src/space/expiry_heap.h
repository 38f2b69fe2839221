// SPDX-License-Identifier: Apache-2.0
// The deadline heap of the in-process store: blocks with a deadline in a
// min-heap of lazily updated entries. An entry is current when its block is
// indexed with the entry's generation, and a current entry's deadline is never
// later than the block's. A write pushes a new entry only when its deadline
// would come earlier than that; the sweep re-queues a block whose deadline
// moved on. Internal; every call under the store's expiry_lock (and a block's
// own fields under its write lock or the exclusive hold).
#pragma once

#include <cstdint>
#include <vector>

#include "kelvora/space.h"
#include "space/access.h"

namespace kelvora {
namespace internal {

class ExpiryHeap {
 public:
  // Whether the block has a current entry (its deadline is then no earlier).
  static bool indexed(const BaseBlock* block) { return SpaceAccess::indexed(*block); }

  // Room for one more entry; may throw, changing nothing.
  void reserve_one();
  // A new current entry of `block` at `deadline_ms`; room reserved, or the
  // entry replaces one popped in this pass.
  void push(BaseBlock* block, int64_t deadline_ms) noexcept;
  // Whether the earliest entry's deadline is before `now_ms`.
  bool due(uint64_t now_ms) const {
    return !_heap.empty() && (_heap.front().key >> kGenBits) < now_ms;
  }
  // Pops every entry whose deadline is before `now_ms`, appends the live
  // blocks whose own deadline is also before it to `expired`, and re-queues
  // those whose deadline moved past it. An allocation failure of `expired`
  // throws with the entry that needed it still in place.
  void pop_due(uint64_t now_ms, std::vector<BaseBlock*>& expired);

 private:
  static constexpr uint64_t kGenBits = 16;
  static constexpr uint64_t kGenMask = (uint64_t{1} << kGenBits) - 1;
  struct Entry {
    uint64_t key;  // deadline in ms << 16 | generation
    BaseBlock* block;
  };
  static bool later(const Entry& a, const Entry& b) { return a.key > b.key; }
  bool stale(const Entry& e) const;

  std::vector<Entry> _heap;
  size_t _indexed_blocks = 0;
};

}  // namespace internal
}  // namespace kelvora

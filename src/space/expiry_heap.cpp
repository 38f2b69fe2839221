// SPDX-License-Identifier: Apache-2.0
#include "space/expiry_heap.h"

#include <algorithm>

#include "space/local_store.h"

namespace kelvora {
namespace internal {

namespace {
// Stale entries are purged once they outnumber the indexed blocks by this
// many plus the number of those blocks.
constexpr size_t kHeapSlack = 4096;
}  // namespace

bool ExpiryHeap::stale(const Entry& e) const {
  return !SpaceAccess::indexed(*e.block) || (e.key & kGenMask) != SpaceAccess::expiry_gen(*e.block);
}

void ExpiryHeap::reserve_one() {
  reserve_more(_heap, 1);
}

void ExpiryHeap::push(BaseBlock* block, int64_t deadline_ms) noexcept {
  if (_heap.size() >= 2 * _indexed_blocks + kHeapSlack && _heap.size() == _heap.capacity()) {
    // Purge stale entries instead of growing.
    _heap.erase(
        std::remove_if(_heap.begin(), _heap.end(), [this](const Entry& e) { return stale(e); }),
        _heap.end());
    std::make_heap(_heap.begin(), _heap.end(), later);
  }
  const uint16_t gen = static_cast<uint16_t>(SpaceAccess::expiry_gen(*block) + 1);
  _heap.push_back({(static_cast<uint64_t>(deadline_ms) << kGenBits) | gen, block});
  std::push_heap(_heap.begin(), _heap.end(), later);
  SpaceAccess::expiry_gen(*block) = gen;
  if (!SpaceAccess::indexed(*block)) {
    SpaceAccess::indexed(*block) = true;
    ++_indexed_blocks;
  }
}

void ExpiryHeap::pop_due(uint64_t now, std::vector<BaseBlock*>& expired) {
  while (due(now)) {
    const Entry entry = _heap.front();
    BaseBlock* block = entry.block;
    const bool current = !stale(entry);
    const bool live = current && !block->erased && !is_zero(block->validity);
    const uint64_t deadline = live ? static_cast<uint64_t>(to_ms(block->validity)) : 0;
    if (live && deadline < now) expired.push_back(block);  // may throw: nothing popped
    std::pop_heap(_heap.begin(), _heap.end(), later);
    _heap.pop_back();
    if (!current) continue;
    SpaceAccess::indexed(*block) = false;
    --_indexed_blocks;
    if (live && deadline >= now) push(block, static_cast<int64_t>(deadline));  // no growth
  }
}

}  // namespace internal
}  // namespace kelvora

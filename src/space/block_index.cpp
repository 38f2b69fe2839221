// SPDX-License-Identifier: Apache-2.0
// The block index: an open-addressed table of tagged block pointers (linear
// probing, at most three quarters full, never shrunk: blocks are never
// removed) and the name order in chunks of sorted pointers.
#include "space/block_index.h"

#include <algorithm>

namespace kelvora {
namespace internal {

namespace {
constexpr size_t kFirstCapacity = 16;
}  // namespace

BlockIndex::BlockIndex()
    : _table(kFirstCapacity, 0), _slots(_table.data()), _mask(kFirstCapacity - 1) {}

void BlockIndex::place(uint64_t* slots, size_t mask, BaseBlock* block, uint64_t h) noexcept {
  size_t i = h & mask;
  while (slots[i] != 0)
    i = (i + 1) & mask;
  slots[i] = (h >> kPointerBits << kPointerBits) | reinterpret_cast<uint64_t>(block);
}

void BlockIndex::reserve_one() {
  // What the ordered part's insertion may need: a spare chunk for a split,
  // room for one more chunk, and no chunk full (a full one is split at once).
  if (_spare.capacity() < kChunk) _spare.reserve(kChunk);
  if (_chunks.size() == _chunks.capacity()) _chunks.reserve(2 * _chunks.capacity() + 4);
  if ((_count + 1) * 4 <= _table.size() * 3) return;
  std::vector<uint64_t> grown(2 * _table.size(), 0);
  const size_t mask = grown.size() - 1;
  for (uint64_t slot : _table) {
    if (slot == 0) continue;
    BaseBlock* block = reinterpret_cast<BaseBlock*>(slot & kPointerMask);
    place(grown.data(), mask, block, hash(block->name));
  }
  _table.swap(grown);
  _slots = _table.data();
  _mask = mask;
}

void BlockIndex::insert(BaseBlock* block, uint64_t h) noexcept {
  place(_slots, _mask, block, h);
  ++_count;
  insert_ordered(block);
}

BlockIndex::Position BlockIndex::lower(std::string_view name) const {
  // The chunk to search is the last whose first name sorts before `name`.
  auto c = std::upper_bound(
      _chunks.begin(), _chunks.end(), name,
      [](std::string_view n, const std::vector<BaseBlock*>& k) { return n <= k.front()->name; });
  if (c == _chunks.begin()) return {0, 0};
  --c;
  auto at = std::lower_bound(c->begin(), c->end(), name,
                             [](const BaseBlock* b, std::string_view n) { return b->name < n; });
  return normal(static_cast<size_t>(c - _chunks.begin()), static_cast<size_t>(at - c->begin()));
}

BlockIndex::Position BlockIndex::upper(std::string_view name) const {
  auto c = std::upper_bound(
      _chunks.begin(), _chunks.end(), name,
      [](std::string_view n, const std::vector<BaseBlock*>& k) { return n < k.front()->name; });
  if (c == _chunks.begin()) return {0, 0};
  --c;
  auto at = std::upper_bound(c->begin(), c->end(), name,
                             [](std::string_view n, const BaseBlock* b) { return n < b->name; });
  return normal(static_cast<size_t>(c - _chunks.begin()), static_cast<size_t>(at - c->begin()));
}

void BlockIndex::insert_ordered(BaseBlock* block) noexcept {
  if (_chunks.empty()) {
    _chunks.push_back(std::move(_spare));  // capacity reserved
    _spare = std::vector<BaseBlock*>();
    _chunks.back().push_back(block);
    return;
  }
  const Position at = upper(block->name);
  // A name past a chunk's last goes at the end of that chunk, not at the start
  // of the next, so the next chunk's first name stays its least.
  size_t c = at.chunk;
  size_t i = at.index;
  if (c == _chunks.size() || (i == 0 && c > 0)) {
    --c;
    i = _chunks[c].size();
  }
  std::vector<BaseBlock*>& chunk = _chunks[c];
  chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(i), block);  // size < kChunk
  if (chunk.size() < kChunk) return;
  // Full: its upper half moves to the spare chunk, placed right after it.
  _spare.assign(chunk.begin() + kChunk / 2, chunk.end());
  chunk.resize(kChunk / 2);
  _chunks.insert(_chunks.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(_spare));
  _spare = std::vector<BaseBlock*>();
}

std::vector<const BaseBlock*> BlockIndex::after(const std::string& name, size_t limit) {
  std::vector<const BaseBlock*> out;
  for_each_from(name, true, [&](const BaseBlock* b) {
    if (out.size() >= limit) return false;
    out.push_back(b);
    return true;
  });
  return out;
}

}  // namespace internal
}  // namespace kelvora

// The block index: an open-addressed table of tagged block pointers (linear
// probing, at most three quarters full, never shrunk: blocks are never
// removed) and a name-ordered array with a short unordered tail.
#include "space/block_index.h"

#include <algorithm>

namespace kelvora {
namespace internal {

namespace {
constexpr size_t kFirstCapacity = 16;
bool by_name(const BaseBlock* a, const BaseBlock* b) {
  return a->name < b->name;
}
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
  if (_recent.size() == _recent.capacity()) _recent.reserve(2 * _recent.capacity() + 16);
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
  _recent.push_back(block);  // room reserved
}

void BlockIndex::merge_recent() {
  std::vector<BaseBlock*> merged;
  merged.reserve(_ordered.size() + _recent.size());
  std::vector<BaseBlock*> recent(_recent);
  std::sort(recent.begin(), recent.end(), by_name);
  std::merge(_ordered.begin(), _ordered.end(), recent.begin(), recent.end(),
             std::back_inserter(merged), by_name);
  _ordered.swap(merged);
  _recent.clear();
}

std::vector<const BaseBlock*> BlockIndex::after(const std::string& name, size_t limit) {
  if (!_recent.empty()) merge_recent();
  std::vector<const BaseBlock*> out;
  auto at = std::upper_bound(_ordered.begin(), _ordered.end(), name,
                             [](const std::string& n, const BaseBlock* b) { return n < b->name; });
  for (; at != _ordered.end() && out.size() < limit; ++at)
    out.push_back(*at);
  return out;
}

}  // namespace internal
}  // namespace kelvora

// The in-process store's blocks: by name in a hash table (the write path's
// one lookup) and in name order (prefix-bounded attachment, paged listing).
// Internal. Every operation but `find` runs under the space's exclusive
// hold; `find` runs under any hold, since only the exclusive one changes the
// index.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/space.h"

namespace kelvora {
namespace detail {

class BlockIndex {
 public:
  BlockIndex();

  static uint64_t hash(const std::string& name) {
    return std::hash<std::string_view>()(std::string_view(name));
  }

  BaseBlock* find(const std::string& name, uint64_t h) const {
    const uint64_t tag = h >> kPointerBits;
    for (size_t i = h & _mask;; i = (i + 1) & _mask) {
      const uint64_t slot = _slots[i];
      if (slot == 0) return nullptr;
      if ((slot >> kPointerBits) != tag) continue;
      BaseBlock* block = reinterpret_cast<BaseBlock*>(slot & kPointerMask);
      if (block->name.size() == name.size() &&
          std::memcmp(block->name.data(), name.data(), name.size()) == 0)
        return block;
    }
  }

  // Room for one more block; may throw, changing nothing.
  void reserve_one();
  // Adds a block whose name is not in the index; room reserved.
  void insert(BaseBlock* block, uint64_t h) noexcept;
  size_t size() const { return _count; }

  // Calls `visit` for every block whose name begins with `prefix` (in no
  // particular order), stopping where `stop(name)` says so within the ordered
  // part. May throw (memory) before the first visit, changing nothing.
  template <class Stop, class Visit>
  void for_prefix(std::string_view prefix, Stop&& stop, Visit&& visit);

  // Up to `limit` blocks whose names sort after `after`, in name order. May
  // throw (memory).
  std::vector<const BaseBlock*> after(const std::string& name, size_t limit);

 private:
  static constexpr unsigned kPointerBits = 48;
  static constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;
  // Blocks created since the ordered part was last brought up to date are
  // kept apart, unordered, up to this many; more are merged in.
  static constexpr size_t kRecentLimit = 512;

  void place(uint64_t* slots, size_t mask, BaseBlock* block, uint64_t h) noexcept;
  void merge_recent();  // may throw, changing nothing

  std::vector<uint64_t> _table;  // tag (top bits of the hash) | pointer; 0 = empty
  uint64_t* _slots;
  size_t _mask;
  size_t _count = 0;
  std::vector<BaseBlock*> _ordered;  // by name
  std::vector<BaseBlock*> _recent;   // not yet in _ordered
};

inline bool begins_with(const std::string& key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

template <class Stop, class Visit>
void BlockIndex::for_prefix(std::string_view prefix, Stop&& stop, Visit&& visit) {
  if (_recent.size() > kRecentLimit) merge_recent();
  auto at = std::lower_bound(_ordered.begin(), _ordered.end(), prefix,
                             [](const BaseBlock* b, std::string_view p) { return b->name < p; });
  for (; at != _ordered.end() && begins_with((*at)->name, prefix); ++at) {
    if (stop((*at)->name)) break;
    visit(*at);
  }
  for (BaseBlock* block : _recent) {
    if (begins_with(block->name, prefix)) visit(block);
  }
}

}  // namespace detail
}  // namespace kelvora

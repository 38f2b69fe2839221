// SPDX-License-Identifier: Apache-2.0
// The in-process store's blocks: by name in a hash table (the write path's
// one lookup) and in name order (prefix-bounded attachment, paged listing).
// Internal. Every operation but `find` runs under the space's exclusive
// hold; `find` runs under any hold, since only the exclusive one changes the
// index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/space.h"

namespace kelvora {
namespace internal {

class BlockIndex {
 public:
  BlockIndex();

  // A multiply-mix hash over 8-byte words (short names cost two loads).
  static uint64_t hash(const std::string& name) {
    const char* p = name.data();
    const size_t n = name.size();
    uint64_t seed = kSeed0 ^ (n * kSeed1);
    uint64_t a;
    uint64_t b;
    if (n <= 16) {
      if (n >= 8) {
        a = load8(p);
        b = load8(p + n - 8);
      } else if (n >= 4) {
        a = load4(p);
        b = load4(p + n - 4);
      } else if (n > 0) {
        a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
            (uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
            static_cast<unsigned char>(p[n - 1]);
        b = 0;
      } else {
        a = b = 0;
      }
    } else {
      size_t left = n;
      for (; left > 16; left -= 16, p += 16)
        seed = mix(load8(p) ^ kSeed1, load8(p + 8) ^ seed);
      a = load8(p + left - 16);
      b = load8(p + left - 8);
    }
    return mix(a ^ kSeed1 ^ seed, b ^ kSeed2);
  }

  // Whether `block` is named `name`: the length, then the bytes 8 at a time.
  static bool named(const BaseBlock* block, const std::string& name) {
    const size_t n = name.size();
    if (block->name.size() != n) return false;
    const char* a = block->name.data();
    const char* b = name.data();
    if (n >= 8) {
      if (n <= 16) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
      return std::memcmp(a, b, n) == 0;
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  BaseBlock* find(const std::string& name, uint64_t h) const {
    const uint64_t tag = h >> kPointerBits;
    for (size_t i = h & _mask;; i = (i + 1) & _mask) {
      const uint64_t slot = _slots[i];
      if (slot == 0) return nullptr;
      if ((slot >> kPointerBits) != tag) continue;
      BaseBlock* block = reinterpret_cast<BaseBlock*>(slot & kPointerMask);
      if (named(block, name)) return block;
    }
  }

  // Room for one more block; may throw, changing nothing.
  void reserve_one();
  // Adds a block whose name is not in the index; room reserved.
  void insert(BaseBlock* block, uint64_t h) noexcept;
  size_t size() const { return _count; }

  // Calls `visit` for every block whose name begins with `prefix`, in name
  // order, stopping where `stop(name)` says so. Allocates nothing.
  template <class Stop, class Visit>
  void for_prefix(std::string_view prefix, Stop&& stop, Visit&& visit);

  // Calls `visit(block)` in name order from the first name at or after
  // `from` (after it when `after_from`) while it returns true. Allocates
  // nothing.
  template <class Visit>
  void for_each_from(const std::string& from, bool after_from, Visit&& visit) {
    Position at = after_from ? upper(from) : lower(from);
    for (; at.chunk < _chunks.size(); ++at.chunk, at.index = 0) {
      const std::vector<BaseBlock*>& chunk = _chunks[at.chunk];
      for (; at.index < chunk.size(); ++at.index) {
        if (!visit(chunk[at.index])) return;
      }
    }
  }

  // Up to `limit` blocks whose names sort after `after`, in name order. May
  // throw (memory).
  std::vector<const BaseBlock*> after(const std::string& name, size_t limit);

 private:
  static constexpr uint64_t kSeed0 = 0x9e3779b97f4a7c15;
  static constexpr uint64_t kSeed1 = 0xa0761d6478bd642f;
  static constexpr uint64_t kSeed2 = 0xe7037ed1a0b428db;
  static uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint64_t mix(uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }
  static constexpr unsigned kPointerBits = 48;
  static constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;
  // The name order is kept in chunks of sorted pointers, each holding fewer
  // than this many (a full one is split in two), so adding a name moves at
  // most a chunk's worth of pointers and no operation ever sorts the whole
  // index: the cost of creation and of an ordered visit does not grow with
  // the number of blocks beyond a binary search.
  static constexpr size_t kChunk = 512;
  struct Position {
    size_t chunk;
    size_t index;
  };
  Position lower(std::string_view name) const;  // the first name >= name
  Position upper(std::string_view name) const;  // the first name > name
  // A position past a chunk's end as the next chunk's start.
  Position normal(size_t chunk, size_t index) const {
    return index < _chunks[chunk].size() ? Position{chunk, index} : Position{chunk + 1, 0};
  }

  void place(uint64_t* slots, size_t mask, BaseBlock* block, uint64_t h) noexcept;
  void insert_ordered(BaseBlock* block) noexcept;  // room reserved

  std::vector<uint64_t> _table;  // tag (top bits of the hash) | pointer; 0 = empty
  uint64_t* _slots;
  size_t _mask;
  size_t _count = 0;
  std::vector<std::vector<BaseBlock*>> _chunks;  // by name; none empty
  std::vector<BaseBlock*> _spare;                // capacity kChunk: the next split's
};

inline bool begins_with(const std::string& key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

template <class Stop, class Visit>
void BlockIndex::for_prefix(std::string_view prefix, Stop&& stop, Visit&& visit) {
  for (Position at = lower(prefix); at.chunk < _chunks.size(); ++at.chunk, at.index = 0) {
    const std::vector<BaseBlock*>& chunk = _chunks[at.chunk];
    for (; at.index < chunk.size(); ++at.index) {
      BaseBlock* block = chunk[at.index];
      if (!begins_with(block->name, prefix) || stop(block->name)) return;
      visit(block);
    }
  }
}

}  // namespace internal
}  // namespace kelvora

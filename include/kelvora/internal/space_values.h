// SPDX-License-Identifier: Apache-2.0
// The machinery behind the space's templates: the table of what the space
// needs of a value type, and a walk's hold on the space. Internal: included by
// kelvora/space.h, never by users; nothing here is part of the API.
#pragma once

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "kelvora/codec.h"

namespace kelvora {

class BaseBlock;
template <class T>
class Block;

namespace internal {

// The space's way into BaseBlock's and SubscriberList's private parts.
struct SpaceAccess;

// What the space needs of a value type, one table per type: the space's
// write and walk are not templates past this table.
struct ValueOps {
  const std::type_info* type;
  BaseBlock* (*create)(const std::string& name, const void* value);  // a new Block<T>
  void (*copy)(BaseBlock* block, const void* value);  // constructs the value in place
  void (*destroy)(BaseBlock* block);                  // null when trivially destructible
  bool has_codec;                                     // the rest is used only then
  std::string (*type_name)();
  std::string (*encode)(const void* value);
  BaseBlock* (*decode)(const std::string& name, const std::string& bytes);  // a new Block<T>
  void (*delete_block)(BaseBlock* block);
};

template <class T>
struct ValueTable {
  using B = Block<T>;
  static constexpr bool kCodec = has_codec_v<T>;
  static constexpr ValueOps ops{
      &typeid(T),
      [](const std::string& n, const void* v) -> BaseBlock* {
        return new B(n, *static_cast<const T*>(v));  // the by-value argument: a temporary copy
      },
      [](BaseBlock* b, const void* v) {
        ::new (static_cast<void*>(&static_cast<B*>(b)->value)) T(*static_cast<const T*>(v));
      },
      std::is_trivially_destructible<T>::value
          ? nullptr
          : +[](BaseBlock* b) { static_cast<B*>(b)->value.~T(); },
      kCodec,
      [] {
        if constexpr (kCodec) return Codec<T>::type_name();
        return std::string();
      },
      [](const void* v) {
        if constexpr (kCodec) return Codec<T>::encode(*static_cast<const T*>(v));
        return std::string();
      },
      [](const std::string& n, const std::string& bytes) -> BaseBlock* {
        if constexpr (kCodec) return new B(n, Codec<T>::decode(bytes));
        return nullptr;
      },
      [](BaseBlock* b) { delete static_cast<B*>(b); }};
};

// The walk's hold on the space, owned by one SpaceIterator; copies do not
// hold. Released only on the thread that took it.
class WalkHold {
 public:
  WalkHold() = default;
  WalkHold(const WalkHold&) noexcept {}
  WalkHold& operator=(const WalkHold&) noexcept { return *this; }
  ~WalkHold() { release(); }

  // Takes the hold (once per walk) and returns where the walk starts: `begin`,
  // or the start of the pid's present set if the one `read_begin` found was
  // freed before the hold was taken.
  std::set<BaseBlock*>::const_iterator acquire(std::set<BaseBlock*>::const_iterator begin);
  void release() noexcept;

 private:
  bool held = false;
  uint64_t thread = 0;  // the taking thread's walk identity
  uint64_t epoch = 0;
};

// The walked block as a `type` (throws BlockTypeError for another type; on a
// shared space decodes a copy), and whether it holds one.
BaseBlock* walked_as(BaseBlock* block, const ValueOps& ops);
bool walked_holds(const BaseBlock* block, const ValueOps& ops);

}  // namespace internal

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// Pending subscriptions of the in-process store: masks kept for blocks not
// yet written, consulted by a block's first write. Internal; every call under
// the space's exclusive hold.
//
// The pending list is one sequence in the order of attachment (`seq`); its
// entries are only kept in buckets. Wildcard masks are bucketed by literal
// prefix (the empty prefix holds the masks that begin with a wildcard), with
// how many buckets have each prefix length; exact masks by the mask up to its
// first zero byte. A first write attaches, in that order, every wildcard entry
// that matches the name, up to the oldest exact entry for the name, which it
// attaches and consumes; later entries are not attached. Only buckets whose
// prefix begins the name can hold a match.
//
// Every entry has one reference in its subscriber (PendingRef), the bucket
// itself, so that removing a subscriber's entries looks nothing up. The exact
// buckets, one per name subscribed ahead of its block (10^6 of them for 10^6
// agents on blocks of their own), are linked into a table of their own whose
// chains are doubly linked: unlinking one touches only its neighbours.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvora {
namespace internal {

struct Subscriber;

class PendingIndex {
 public:
  struct Bucket;
  // The exact entry that a first write consumes.
  struct Consumed {
    Bucket* bucket = nullptr;
  };

  PendingIndex() = default;
  ~PendingIndex();
  PendingIndex(const PendingIndex&) = delete;
  PendingIndex& operator=(const PendingIndex&) = delete;

  // The subscribers whose pending entries a first write of `name` attaches,
  // in pending order (repeats possible), and the exact entry it consumes.
  void collect(const std::string& name, std::vector<Subscriber*>& out, Consumed& exact) const;
  // Removes the consumed exact entry (and its subscriber's reference to it).
  void consume(const Consumed& exact) noexcept;
  // Keeps `mask` pending for `sub` (its literal prefix `prefix`): may throw,
  // changing nothing.
  void add(const std::string& mask, bool is_mask, std::string_view prefix, Subscriber* sub);
  // Removes every pending entry of `sub`: per entry, its bucket and the
  // bucket's neighbours in its chain, and no lookup.
  void remove(Subscriber& sub) noexcept;

 private:
  struct Entry {
    uint64_t seq;  // append order across every bucket
    Subscriber* sub;
    std::string mask;  // a wildcard entry's; empty in an exact bucket
  };

 public:
  struct Bucket {
    std::string key;
    bool exact = false;
    std::vector<Entry> entries;  // oldest first
    // An exact bucket's place in ExactBuckets.
    size_t hash = 0;
    Bucket* next = nullptr;
    Bucket** link = nullptr;  // the slot or the `next` that points at this bucket
  };

 private:
  // Exact buckets by key, owned: chained hashing with doubly linked chains,
  // at most one bucket per slot on average.
  class ExactBuckets {
   public:
    ~ExactBuckets();
    Bucket* find(std::string_view key, size_t hash) const noexcept;
    // Links `b` (its hash set): may throw, changing nothing.
    void insert(Bucket* b);
    // Unlinks and frees `b`.
    void erase(Bucket* b) noexcept;

   private:
    void relink(std::vector<Bucket*>& slots) noexcept;
    std::vector<Bucket*> _slots;  // a power of two, or none
    size_t _count = 0;
  };

  void drop_entry(Bucket* bucket, const Subscriber* sub) noexcept;

  using Buckets =
      std::unordered_map<std::string_view, std::unique_ptr<Bucket>>;  // keys view the bucket's key
  Buckets _wild;
  std::map<size_t, size_t> _wild_prefix_lengths;
  ExactBuckets _exact;
  uint64_t _seq = 0;
};

// Where one pending entry of a subscriber is kept.
struct PendingRef {
  PendingIndex::Bucket* bucket;
};

// The bytes of `s` before its first zero byte: all that matching reads.
inline std::string_view up_to_nul(const std::string& s) {
  return std::string_view(s.c_str());
}

// The bytes of a mask before its first `*`, `?` or zero byte.
std::string_view literal_prefix(const std::string& mask);

}  // namespace internal
}  // namespace kelvora

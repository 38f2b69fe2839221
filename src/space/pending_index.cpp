// SPDX-License-Identifier: Apache-2.0
#include "space/pending_index.h"

#include <algorithm>
#include <functional>

#include "space/local_store.h"
#include "stats/stats.h"

namespace kelvora {
namespace internal {

namespace {

constexpr size_t kFirstSlots = 16;

size_t hash_of(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

}  // namespace

std::string_view literal_prefix(const std::string& mask) {
  const char* m = mask.c_str();
  size_t n = 0;
  while (m[n] != '\0' && m[n] != '*' && m[n] != '?')
    ++n;
  return std::string_view(m, n);
}

PendingIndex::~PendingIndex() = default;

// --- The exact buckets ---

PendingIndex::ExactBuckets::~ExactBuckets() {
  for (Bucket* b : _slots) {
    while (b != nullptr) {
      Bucket* next = b->next;
      delete b;
      b = next;
    }
  }
}

PendingIndex::Bucket* PendingIndex::ExactBuckets::find(std::string_view key,
                                                       size_t hash) const noexcept {
  if (_slots.empty()) return nullptr;
  for (Bucket* b = _slots[hash & (_slots.size() - 1)]; b != nullptr; b = b->next) {
    if (b->hash == hash && b->key == key) return b;
  }
  return nullptr;
}

// Moves every bucket into `slots` (empty, a power of two in size), which
// then become the table's.
void PendingIndex::ExactBuckets::relink(std::vector<Bucket*>& slots) noexcept {
  const size_t mask = slots.size() - 1;
  for (Bucket* b : _slots) {
    while (b != nullptr) {
      Bucket* next = b->next;
      Bucket*& head = slots[b->hash & mask];
      b->next = head;
      if (head != nullptr) head->link = &b->next;
      head = b;
      b->link = &head;
      b = next;
    }
  }
  _slots.swap(slots);  // the buffers change hands: the links stay valid
}

void PendingIndex::ExactBuckets::insert(Bucket* b) {
  if (_count >= _slots.size()) {
    std::vector<Bucket*> grown(std::max(kFirstSlots, 2 * _slots.size()), nullptr);  // may throw
    relink(grown);
  }
  Bucket*& head = _slots[b->hash & (_slots.size() - 1)];
  b->next = head;
  if (head != nullptr) head->link = &b->next;
  head = b;
  b->link = &head;
  ++_count;
}

void PendingIndex::ExactBuckets::erase(Bucket* b) noexcept {
  *b->link = b->next;
  if (b->next != nullptr) b->next->link = b->link;
  delete b;
  --_count;
  // The slots are kept, as a hash map keeps its buckets: shrinking them in a
  // mass unsubscription frees large blocks, each of which makes the allocator
  // merge every small block freed so far.
}

// --- The index ---

void PendingIndex::collect(const std::string& name, std::vector<Subscriber*>& out,
                           Consumed& exact) const {
  const std::string_view key = up_to_nul(name);
  uint64_t limit = UINT64_MAX;
  Subscriber* exact_sub = nullptr;
  if (Bucket* found = _exact.find(key, hash_of(key))) {
    exact.bucket = found;
    limit = found->entries.front().seq;
    exact_sub = found->entries.front().sub;
  }
  for (const auto& length : _wild_prefix_lengths) {
    if (length.first > key.size()) break;
    auto bucket = _wild.find(key.substr(0, length.first));
    if (bucket == _wild.end()) continue;
    for (const Entry& entry : bucket->second->entries) {
      if (entry.seq > limit) break;
      if (Space::wildcard(entry.mask, name)) out.push_back(entry.sub);
    }
  }
  if (exact_sub != nullptr) out.push_back(exact_sub);
}

// An exact mask can match only one name, which is created only once: the
// oldest such entry is consumed.
void PendingIndex::consume(const Consumed& exact) noexcept {
  Bucket* bucket = exact.bucket;
  if (bucket == nullptr) return;
  Subscriber* sub = bucket->entries.front().sub;
  const auto ref = std::find_if(sub->pending.begin(), sub->pending.end(),
                                [&](const PendingRef& r) { return r.bucket == bucket; });
  if (ref != sub->pending.end()) sub->pending.erase(ref);
  bucket->entries.erase(bucket->entries.begin());
  internal::stats::add(internal::stats::pending_masks, -1);
  if (bucket->entries.empty()) _exact.erase(bucket);
}

void PendingIndex::add(const std::string& mask, bool is_mask, std::string_view prefix,
                       Subscriber* sub) {
  reserve_more(sub->pending, 1);
  Bucket* bucket = nullptr;
  if (is_mask) {
    Entry entry{_seq, sub, mask};
    auto at = _wild.find(prefix);
    const bool made = at == _wild.end();
    if (made) {
      auto fresh = std::make_unique<Bucket>();
      fresh->key = std::string(prefix);
      _wild_prefix_lengths.try_emplace(prefix.size(), 0);  // a count of 0 is harmless
      at = _wild.try_emplace(std::string_view(fresh->key)).first;
      at->second = std::move(fresh);
    }
    try {
      at->second->entries.push_back(std::move(entry));
    } catch (...) {
      if (made) _wild.erase(at);
      throw;
    }
    if (made) ++_wild_prefix_lengths[prefix.size()];
    bucket = at->second.get();
  } else {
    const std::string_view key = up_to_nul(mask);
    const size_t hash = hash_of(key);
    bucket = _exact.find(key, hash);
    if (bucket != nullptr) {
      bucket->entries.push_back({_seq, sub, {}});
    } else {
      auto fresh = std::make_unique<Bucket>();
      fresh->key = std::string(key);
      fresh->exact = true;
      fresh->hash = hash;
      fresh->entries.push_back({_seq, sub, {}});
      _exact.insert(fresh.get());
      bucket = fresh.release();  // owned by the table
    }
  }
  sub->pending.push_back({bucket});
  ++_seq;
  internal::stats::add(internal::stats::pending_masks);
}

// One entry of `sub` per reference it holds: a bucket is emptied (and freed)
// at the latest by the last reference that names it.
void PendingIndex::drop_entry(Bucket* bucket, const Subscriber* sub) noexcept {
  std::vector<Entry>& entries = bucket->entries;
  const auto gone =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.sub == sub; });
  if (gone == entries.end()) return;
  entries.erase(gone);
  internal::stats::add(internal::stats::pending_masks, -1);
  if (!entries.empty()) return;
  if (bucket->exact) {
    _exact.erase(bucket);
    return;
  }
  auto length = _wild_prefix_lengths.find(bucket->key.size());
  if (length != _wild_prefix_lengths.end() && --length->second == 0)
    _wild_prefix_lengths.erase(length);
  _wild.erase(_wild.find(std::string_view(bucket->key)));  // the key dies with the bucket
}

void PendingIndex::remove(Subscriber& sub) noexcept {
  for (const PendingRef& ref : sub.pending)
    drop_entry(ref.bucket, &sub);
  sub.pending.clear();
}

}  // namespace internal
}  // namespace kelvora

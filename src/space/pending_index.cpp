// SPDX-License-Identifier: Apache-2.0
#include "space/pending_index.h"

#include "space/local_store.h"
#include "stats/stats.h"

namespace kelvora {
namespace internal {

std::string_view literal_prefix(const std::string& mask) {
  const char* m = mask.c_str();
  size_t n = 0;
  while (m[n] != '\0' && m[n] != '*' && m[n] != '?')
    ++n;
  return std::string_view(m, n);
}

void PendingIndex::collect(const std::string& name, std::vector<Subscriber*>& out,
                           Consumed& exact) const {
  const std::string_view key = up_to_nul(name);
  uint64_t limit = UINT64_MAX;
  Subscriber* exact_sub = nullptr;
  auto found = _exact.find(key);
  if (found != _exact.end()) {
    exact.bucket = found->second.get();
    limit = exact.bucket->entries.front().seq;
    exact_sub = exact.bucket->entries.front().sub;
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
  for (auto ref = sub->pending.begin(); ref != sub->pending.end(); ++ref) {
    if (ref->exact && ref->key == bucket->key) {
      sub->pending.erase(ref);
      break;
    }
  }
  bucket->entries.erase(bucket->entries.begin());
  internal::stats::add(internal::stats::pending_masks, -1);
  if (bucket->entries.empty()) _exact.erase(std::string_view(bucket->key));
}

void PendingIndex::add(const std::string& mask, bool is_mask, std::string_view prefix,
                       Subscriber* sub) {
  Buckets& index = is_mask ? _wild : _exact;
  const std::string_view key = is_mask ? prefix : up_to_nul(mask);
  PendingRef ref{!is_mask, std::string(key)};
  reserve_more(sub->pending, 1);
  Entry entry{_seq, sub, mask};
  auto at = index.find(key);
  const bool made = at == index.end();
  if (made) {
    auto bucket = std::make_unique<Bucket>();
    bucket->key = std::string(key);
    if (is_mask) _wild_prefix_lengths.try_emplace(key.size(), 0);  // a count of 0 is harmless
    at = index.try_emplace(std::string_view(bucket->key)).first;
    at->second = std::move(bucket);
  }
  try {
    at->second->entries.push_back(std::move(entry));
  } catch (...) {
    if (made) index.erase(at);
    throw;
  }
  if (made && is_mask) ++_wild_prefix_lengths[key.size()];
  sub->pending.push_back(std::move(ref));
  ++_seq;
  internal::stats::add(internal::stats::pending_masks);
}

void PendingIndex::remove(Subscriber& sub) noexcept {
  for (const PendingRef& ref : sub.pending) {
    Buckets& index = ref.exact ? _exact : _wild;
    auto at = index.find(std::string_view(ref.key));
    if (at == index.end()) continue;
    std::vector<Entry>& entries = at->second->entries;
    const auto gone = std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return e.sub == &sub; });
    internal::stats::add(internal::stats::pending_masks, gone - entries.end());
    entries.erase(gone, entries.end());
    if (!entries.empty()) continue;
    if (!ref.exact) {
      auto length = _wild_prefix_lengths.find(ref.key.size());
      if (length != _wild_prefix_lengths.end() && --length->second == 0)
        _wild_prefix_lengths.erase(length);
    }
    index.erase(at);
  }
  sub.pending.clear();
}

}  // namespace internal
}  // namespace kelvora

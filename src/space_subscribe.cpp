// Subscriptions: attaching a proxy to the blocks a mask matches and to the
// pending buckets, and detaching it from all of them.
#include <algorithm>

#include "backend.h"
#include "kelvora/space.h"
#include "space_internal.h"
#include "stats_internal.h"
#include "wildcard_internal.h"

namespace kelvora {

namespace {

// Whether `key` can be matched by a mask whose literal prefix is `prefix`:
// the key must begin with it.
bool begins_with(const std::string& key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Every step that can fail runs before the first change that a later step
// could not undo, so a failure attaches the proxy to nothing.
void Space::trigger_attach(std::string mask, Proxy* proxy, int trigger_type) {
  internal::check_mask_cost(mask);
  if (internal::remote_backend != nullptr) {  // remote backend
    internal::remote_trigger_attach(mask, proxy, trigger_type);
    return;
  }
  ExclusiveGuard guard(*this);

  // A new proxy's record is made first and dropped again if a later step
  // fails, taking with it the pending entry made for it.
  auto record = subscribers.try_emplace(proxy).first;
  const bool fresh = record->second == nullptr;
  if (fresh) {
    try {
      record->second = std::make_unique<internal::Subscriber>();
    } catch (...) {
      subscribers.erase(record);
      throw;
    }
    record->second->proxy = proxy;
    record->second->pid = static_cast<int>(proxy->pid());
  }
  internal::Subscriber* sub = record->second.get();
  try {
    attach_prepared(mask, sub, trigger_type);
  } catch (...) {
    if (fresh) {
      remove_pending(*sub);
      subscribers.erase(record);
    }
    throw;
  }
  if (fresh) internal::stats::add(internal::stats::subscriptions);
}

void Space::attach_prepared(const std::string& mask, internal::Subscriber* sub, int trigger_type) {
  Proxy* proxy = sub->proxy;
  const bool is_mask = is_wildcard(mask);
  const std::string_view prefix = internal::literal_prefix(mask);

  // The blocks to attach to: only names that begin with the literal prefix
  // can match; an exact mask matches its name and the names that continue it
  // after a zero byte, which sort right after it.
  std::vector<BaseBlock*> found;
  bool matched = false;
  for (auto entry = blocks.lower_bound(std::string(prefix));
       entry != blocks.end() && begins_with(entry->first, prefix); ++entry) {
    if (!is_mask && entry->first.size() > prefix.size() && entry->first[prefix.size()] != '\0')
      break;
    if (!wildcard(mask, entry->first)) continue;
    matched = true;
    if (!entry->second->triggers.has(sub)) found.push_back(entry->second);
  }
  for (BaseBlock* block : found)
    block->triggers.reserve(1);
  internal::reserve_more(sub->blocks, found.size());
  if ((trigger_type & TRIGGER_MATCHING) != 0 || proxy->is(TRIGGER_MATCHING))
    matching_record(sub->pid);
  const bool pending = is_mask || !matched;
  if (pending) {
    auto& index = is_mask ? wild_pending : exact_pending;
    const std::string_view key = is_mask ? prefix : internal::up_to_nul(mask);
    internal::PendingRef ref{!is_mask, std::string(key)};
    internal::reserve_more(sub->pending, 1);
    internal::PendingEntry entry{pending_seq, sub, mask};
    auto at = index.find(key);
    const bool made = at == index.end();
    if (made) {
      auto bucket = std::make_unique<internal::PendingBucket>();
      bucket->key = std::string(key);
      if (is_mask) wild_prefix_lengths.try_emplace(key.size(), 0);  // a count of 0 is harmless
      at = index.try_emplace(std::string_view(bucket->key)).first;
      at->second = std::move(bucket);
    }
    try {
      at->second->entries.push_back(std::move(entry));
    } catch (...) {
      if (made) index.erase(at);
      throw;
    }
    if (made && is_mask) ++wild_prefix_lengths[key.size()];
    sub->pending.push_back(std::move(ref));
    ++pending_seq;
    internal::stats::add(internal::stats::pending_masks);
  }

  // Nothing below can fail.
  proxy->set(trigger_type);
  if (proxy->is(TRIGGER_MATCHING) && sub->matching == nullptr) {
    sub->matching = matchings.find(sub->pid)->second.get();
    ++sub->matching->users;
  }
  for (BaseBlock* block : found) {
    block->triggers.insert(sub);
    sub->blocks.push_back(block);
  }
}

void Space::remove_pending(internal::Subscriber& sub) noexcept {
  for (const internal::PendingRef& ref : sub.pending) {
    auto& index = ref.exact ? exact_pending : wild_pending;
    auto at = index.find(std::string_view(ref.key));
    if (at == index.end()) continue;
    std::vector<internal::PendingEntry>& entries = at->second->entries;
    const auto gone = std::remove_if(entries.begin(), entries.end(),
                                     [&](const internal::PendingEntry& e) { return e.sub == &sub; });
    internal::stats::add(internal::stats::pending_masks, gone - entries.end());
    entries.erase(gone, entries.end());
    if (!entries.empty()) continue;
    if (!ref.exact) {
      auto length = wild_prefix_lengths.find(ref.key.size());
      if (length != wild_prefix_lengths.end() && --length->second == 0)
        wild_prefix_lengths.erase(length);
    }
    index.erase(at);
  }
  sub.pending.clear();
}

bool Space::trigger_detach(Proxy* proxy) {
  if (internal::remote_backend != nullptr) return internal::remote_trigger_detach(proxy);  // remote
  ExclusiveGuard guard(*this);
  const int pid = static_cast<int>(proxy->pid());
  // A walk in progress (the calling thread's, or a paused one) may be in
  // this pid's set, and compares with a fresh `read_end(pid)` at every step:
  // the set stays in place until the last walk ends. The only step that can
  // fail comes first.
  const bool walking = walks_in_progress();
  if (walking) internal::reserve_more(retired_pids, 1);
  auto record = subscribers.find(proxy);
  bool attached = false;
  if (record != subscribers.end()) {
    internal::Subscriber& sub = *record->second;
    attached = !sub.blocks.empty() || !sub.pending.empty();
    for (BaseBlock* block : sub.blocks)
      block->triggers.remove(&sub);
    remove_pending(sub);
    if (sub.matching != nullptr) --sub.matching->users;
    subscribers.erase(record);
    internal::stats::add(internal::stats::subscriptions, -1);
  }
  if (walking) {
    retired_pids.push_back(pid);
  } else {
    release_matching(pid);
  }
  return attached;
}

}  // namespace kelvora

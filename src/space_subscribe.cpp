// Subscriptions: attaching a proxy to the blocks a mask matches and to the
// pending buckets, and detaching it from all of them.
#include <algorithm>

#include "backend.h"
#include "kelvora/space.h"
#include "space_internal.h"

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
  if (detail::remote_backend != nullptr) {  // remote backend
    detail::remote_trigger_attach(mask, proxy, trigger_type);
    return;
  }
  ExclusiveGuard guard(*this);
  const bool is_mask = is_wildcard(mask);
  const std::string_view prefix = detail::literal_prefix(mask);

  auto record = subscribers.find(proxy);
  std::unique_ptr<detail::Subscriber> fresh;
  detail::Subscriber* sub;
  if (record != subscribers.end()) {
    sub = record->second.get();
  } else {
    fresh = std::make_unique<detail::Subscriber>();
    fresh->proxy = proxy;
    fresh->pid = static_cast<int>(proxy->pid());
    sub = fresh.get();
  }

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
  sub->blocks.reserve(sub->blocks.size() + found.size());
  if ((trigger_type & TRIGGER_MATCHING) != 0 || proxy->is(TRIGGER_MATCHING))
    matching_record(sub->pid);
  const bool pending = is_mask || !matched;
  std::unique_ptr<detail::PendingBucket> new_bucket;
  detail::PendingBucket* bucket = nullptr;
  if (pending) {
    auto& index = is_mask ? wild_pending : exact_pending;
    const std::string_view key = is_mask ? prefix : detail::up_to_nul(mask);
    auto at = index.find(key);
    if (at != index.end()) {
      bucket = at->second.get();
    } else {
      new_bucket = std::make_unique<detail::PendingBucket>();
      new_bucket->key = std::string(key);
      bucket = new_bucket.get();
    }
    sub->pending.reserve(sub->pending.size() + 1);
    sub->pending.push_back(detail::PendingRef{!is_mask, bucket->key});
    try {
      if (is_mask && new_bucket != nullptr) ++wild_prefix_lengths[key.size()];
      try {
        bucket->entries.push_back(detail::PendingEntry{pending_seq, sub, mask});
        if (new_bucket != nullptr) {
          try {
            index.emplace(std::string_view(new_bucket->key), std::move(new_bucket));
          } catch (...) {
            bucket->entries.pop_back();
            throw;
          }
        }
      } catch (...) {
        if (is_mask && new_bucket != nullptr && --wild_prefix_lengths[key.size()] == 0)
          wild_prefix_lengths.erase(key.size());
        throw;
      }
    } catch (...) {
      sub->pending.pop_back();
      throw;
    }
    ++pending_seq;
  }
  if (fresh != nullptr) {
    try {
      subscribers.emplace(proxy, std::move(fresh));
    } catch (...) {
      if (pending) {
        // Undo the pending entry made above: it is the newest of its bucket.
        remove_pending(*sub);
      }
      throw;
    }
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

void Space::remove_pending(detail::Subscriber& sub) noexcept {
  for (const detail::PendingRef& ref : sub.pending) {
    auto& index = ref.exact ? exact_pending : wild_pending;
    auto at = index.find(std::string_view(ref.key));
    if (at == index.end()) continue;
    std::vector<detail::PendingEntry>& entries = at->second->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const detail::PendingEntry& e) { return e.sub == &sub; }),
                  entries.end());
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
  if (detail::remote_backend != nullptr) return detail::remote_trigger_detach(proxy);  // remote
  ExclusiveGuard guard(*this);
  const int pid = static_cast<int>(proxy->pid());
  // The calling thread may be walking this pid's set, and its walk compares
  // with a fresh `read_end(pid)` at every step: the set stays in place until
  // that walk ends. The only step that can fail comes first.
  const bool walking = detail::walking_here();
  if (walking) retired_pids.reserve(retired_pids.size() + 1);
  auto record = subscribers.find(proxy);
  bool attached = false;
  if (record != subscribers.end()) {
    detail::Subscriber& sub = *record->second;
    attached = !sub.blocks.empty() || !sub.pending.empty();
    for (BaseBlock* block : sub.blocks)
      block->triggers.remove(&sub);
    remove_pending(sub);
    if (sub.matching != nullptr) --sub.matching->users;
    subscribers.erase(record);
  }
  if (walking) {
    retired_pids.push_back(pid);
  } else {
    release_matching(pid);
  }
  return attached;
}

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// Subscriptions of the in-process store: attaching a proxy to the blocks a
// mask matches and to the pending index, and detaching it from all of them.
#include "space/local_store.h"
#include "stats/stats.h"

namespace kelvora {
namespace internal {

// Every step that can fail runs before the first change that a later step
// could not undo, so a failure attaches the proxy to nothing.
void LocalStore::trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) {
  ExclusiveGuard guard(*this);

  // A new proxy's record is made first and dropped again if a later step
  // fails, taking with it the pending entry made for it.
  auto record = subscribers.try_emplace(proxy).first;
  const bool fresh = record->second == nullptr;
  if (fresh) {
    try {
      record->second = std::make_unique<Subscriber>();
    } catch (...) {
      subscribers.erase(record);
      throw;
    }
    record->second->proxy = proxy;
    record->second->pid = static_cast<int>(proxy->pid());
  }
  Subscriber* sub = record->second.get();
  try {
    attach_prepared(mask, sub, trigger_type);
  } catch (...) {
    if (fresh) {
      pending.remove(*sub);
      subscribers.erase(record);
    }
    throw;
  }
  if (fresh) internal::stats::add(internal::stats::subscriptions);
}

void LocalStore::attach_prepared(const std::string& mask, Subscriber* sub, int trigger_type) {
  Proxy* proxy = sub->proxy;
  const bool is_mask = Space::is_wildcard(mask);
  const std::string_view prefix = literal_prefix(mask);

  // The blocks to attach to: only names that begin with the literal prefix
  // can match; an exact mask matches its name and the names that continue it
  // after a zero byte, which sort right after it.
  std::vector<BaseBlock*> found;
  bool matched = false;
  blocks.for_prefix(
      prefix,
      [&](const std::string& name) {
        return !is_mask && name.size() > prefix.size() && name[prefix.size()] != '\0';
      },
      [&](BaseBlock* block) {
        if (!Space::wildcard(mask, block->name)) return;
        matched = true;
        if (!list_has(block->triggers, sub)) found.push_back(block);
      });
  for (BaseBlock* block : found)
    list_reserve(block->triggers, 1);
  reserve_more(sub->blocks, found.size());
  if ((trigger_type & TRIGGER_MATCHING) != 0 || proxy->is(TRIGGER_MATCHING))
    matching_record(sub->pid);
  if (is_mask || !matched) pending.add(mask, is_mask, prefix, sub);

  // Nothing below can fail.
  proxy->set(trigger_type);
  if (proxy->is(TRIGGER_MATCHING) && sub->matching == nullptr) {
    sub->matching = matchings.find(sub->pid)->second.get();
    ++sub->matching->users;
  }
  for (BaseBlock* block : found) {
    list_insert(block->triggers, sub);
    sub->blocks.push_back(block);
  }
}

bool LocalStore::trigger_detach(Proxy* proxy) {
  ExclusiveGuard guard(*this);
  const int pid = static_cast<int>(proxy->pid());
  // A walk in progress (the calling thread's, or a paused one) may be in this
  // pid's set, and compares with a fresh `read_end(pid)` at every step: the
  // set stays in place until the last walk ends. The only step that can fail
  // comes first.
  const bool walking = walks_in_progress();
  if (walking) reserve_more(retired_pids, 1);
  auto record = subscribers.find(proxy);
  bool attached = false;
  if (record != subscribers.end()) {
    Subscriber& sub = *record->second;
    attached = !sub.blocks.empty() || !sub.pending.empty();
    for (BaseBlock* block : sub.blocks)
      list_remove(block->triggers, &sub);
    pending.remove(sub);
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

}  // namespace internal
}  // namespace kelvora

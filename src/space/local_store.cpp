// SPDX-License-Identifier: Apache-2.0
// The in-process store's writes, matching sets and wakes.
//
// A write of an existing block: one hash lookup under the shared hold, the
// block's write lock, the type check, the value copied in place, and the
// wake. With no subscriber and no deadline it reads no clock, takes no other
// lock and allocates nothing. A first write takes the exclusive hold.
#include <algorithm>
#include <cmath>

#include "space/local_store.h"
#include "stats/stats.h"
#include "thread/monitor_core.h"
#include "trace/trace.h"

namespace kelvora {
namespace internal {

LocalStore* g_local_store = nullptr;

LocalStore::LocalStore() = default;

Store* make_local_store() {
  g_local_store = new LocalStore();
  return g_local_store;
}

[[noreturn]] void throw_type_error(const BaseBlock& block, const std::type_info& used,
                                   const char* how);

namespace {
inline bool same_type(const std::type_info* a, const std::type_info* b) {
  return a == b || *a == *b;
}
}  // namespace

// --- Writes ---

namespace {
// The trace's wake events of a write or an expiry, one per subscriber, just
// before the subscribers are notified: out of the wake's loop, so that with
// recording off a wake reads the flag once and tests nothing per subscriber.
[[gnu::noinline]] void trace_wakes(const BaseBlock* block) noexcept {
  for (const SubscriberEntry* e = SpaceAccess::begin(block->triggers);
       e != SpaceAccess::end(block->triggers); ++e)
    internal::trace::wake_now(block->name, e->sub->proxy->pid());
}
}  // namespace

void LocalStore::write(const std::string& name, const void* value, const ValueOps& ops,
                       int validity_ms, float priority) {
  BaseBlock* last = t_space.last_written;
  if (last != nullptr && BlockIndex::named(last, name)) {
    if (!walking_here() && space_lock.try_lock_shared_for(SpaceAccess::write_lock(*last))) {
      try {
        write_locked(last, value, ops, validity_ms, priority);
      } catch (...) {
        space_lock.unlock_shared_for(SpaceAccess::write_lock(*last));
        throw;
      }
      space_lock.unlock_shared_for(SpaceAccess::write_lock(*last));
      return;
    }
  }
  write_found(name, value, ops, validity_ms, priority);
}

void LocalStore::write_found(const std::string& name, const void* value, const ValueOps& ops,
                             int validity_ms, float priority) {
  SpaceLock::own_slot();  // where the write is counted, whichever hold it takes
  BaseBlock* last = t_space.last_written;
  if (last != nullptr && BlockIndex::named(last, name)) {
    SharedGuard guard(*this);
    write_block(last, value, ops, validity_ms, priority);
    return;
  }
  const uint64_t h = BlockIndex::hash(name);
  {
    SharedGuard guard(*this);
    if (BaseBlock* block = blocks.find(name, h)) {
      write_block(block, value, ops, validity_ms, priority);
      return;
    }
  }
  ExclusiveGuard guard(*this);
  // Another thread may have created the block meanwhile.
  if (BaseBlock* block = blocks.find(name, h)) {
    write_block(block, value, ops, validity_ms, priority);
    return;
  }
  write_first(name, h, value, ops, validity_ms);
}

// A write of `block`, found by name, under its write lock; the next write on
// this thread looks at it first.
[[gnu::always_inline]] inline void LocalStore::write_block(BaseBlock* block, const void* value,
                                                           const ValueOps& ops, int validity_ms,
                                                           float priority) {
  t_space.last_written = block;
  BlockLock own(SpaceAccess::write_lock(*block));
  write_locked(block, value, ops, validity_ms, priority);
}

// With the block's write lock, and the space held shared or exclusively.
// Inlined in each caller, so that the common write is one short function.
[[gnu::always_inline]] inline void LocalStore::write_locked(BaseBlock* block, const void* value,
                                                            const ValueOps& ops, int validity_ms,
                                                            float priority) {
  if (!same_type(SpaceAccess::type(*block), ops.type))
    throw_type_error(*block, *ops.type, "written");
  if (!block->triggers.empty()) {
    write_waking(block, value, ops, validity_ms, priority);
    return;
  }
  count_write(store_value(block, value, ops, validity_ms, priority));
}

// The rest of a write that has subscribers to wake. Most such writes find the
// block in every matching set that keeps it already: they make no set node,
// take no set's lock and only trigger. Otherwise the set nodes the write
// needs are made before anything changes.
void LocalStore::write_waking(BaseBlock* block, const void* value, const ValueOps& ops,
                              int validity_ms, float priority) {
  for (SubscriberEntry* e = SpaceAccess::begin(block->triggers);
       e != SpaceAccess::end(block->triggers); ++e) {
    if (needs_set_node(*e)) {
      write_joining(block, value, ops, validity_ms, priority);
      return;
    }
  }
  const bool accepted = store_value(block, value, ops, validity_ms, priority);
  if (internal::trace::recording()) trace_wakes(block);
  uint64_t lost = 0;  // notifications nobody listened for, counted with the write
  for (SubscriberEntry* e = SpaceAccess::begin(block->triggers);
       e != SpaceAccess::end(block->triggers); ++e)
    lost += trigger(*e);
  count_write(accepted, lost);
}

void LocalStore::write_joining(BaseBlock* block, const void* value, const ValueOps& ops,
                               int validity_ms, float priority) {
  SetNodes nodes;
  prepare_wake(block, nodes);
  const bool accepted = store_value(block, value, ops, validity_ms, priority);
  count_write(accepted, wake_subscribers(block, nodes));
}

// The new deadline, and the value unless refused by priority; whether it was
// accepted. Throws only from the deadline's preparation (nothing changed) or
// from the value's copy (the block is then erased, without a value).
[[gnu::always_inline]] inline bool LocalStore::store_value(BaseBlock* block, const void* value,
                                                           const ValueOps& ops, int validity_ms,
                                                           float priority) {
  const timespec validity =
      validity_ms == 0 ? timespec{0, 0} : prepare_validity(block, validity_ms);
  const bool valid = !block->erased && (is_zero(block->validity) || block->isValid());
  const bool accepted = !valid || priority >= block->priority;
  if (accepted) {
    if (SpaceAccess::has_value(*block) && ops.destroy != nullptr) ops.destroy(block);
    SpaceAccess::has_value(*block) = false;
    try {
      ops.copy(block, value);
    } catch (...) {
      block->erased = true;
      throw;
    }
    SpaceAccess::has_value(*block) = true;
  }
  block->erased = false;
  block->validity = validity;
  return accepted;
}

void LocalStore::write_first(const std::string& name, uint64_t h, const void* value,
                             const ValueOps& ops, int validity_ms) {
  FirstWrite plan;
  plan_first_write(name, validity_ms, plan);
  blocks.reserve_one();
  BaseBlock* block = ops.create(name, value);  // may throw: nothing changed yet
  commit_first_write(plan, block, h);
}

void LocalStore::plan_first_write(const std::string& name, int validity_ms, FirstWrite& plan) {
  pending.collect(name, plan.subscribers, plan.exact);
  std::sort(plan.subscribers.begin(), plan.subscribers.end());
  plan.subscribers.erase(std::unique(plan.subscribers.begin(), plan.subscribers.end()),
                         plan.subscribers.end());
  list_reserve(plan.triggers, plan.subscribers.size());
  for (Subscriber* sub : plan.subscribers) {
    reserve_more(sub->blocks, 1);
    if (sub->matching != nullptr && sub->proxy->is(TRIGGER_MATCHING))
      prepare_set_node(sub, plan.nodes);
  }
  if (validity_ms != 0) {
    Timer::get_time(&plan.validity);
    Timer::inc_time(&plan.validity, validity_ms);
    Locked lock(expiry_lock);
    expiry.reserve_one();
  }
}

// The subscribers are woken first, as soon as nothing can fail any more:
// the rest of the commit runs while their wake-ups are on their way. Nobody
// sees the difference, as every reader, a woken step included, waits for
// the exclusive hold that covers the whole commit.
void LocalStore::commit_first_write(FirstWrite& plan, BaseBlock* block, uint64_t h) noexcept {
  std::swap(SpaceAccess::array(block->triggers), SpaceAccess::array(plan.triggers));
  for (Subscriber* sub : plan.subscribers)
    list_insert(block->triggers, sub);
  block->erased = false;
  block->validity = plan.validity;
  const uint64_t lost = wake_subscribers(block, plan.nodes);
  blocks.insert(block, h);
  for (Subscriber* sub : plan.subscribers)
    sub->blocks.push_back(block);
  pending.consume(plan.exact);
  if (!is_zero(plan.validity)) {
    Locked lock(expiry_lock);
    expiry.push(block, to_ms(plan.validity));  // room reserved
  }
  internal::stats::add(internal::stats::blocks);
  count_write(true, lost);
}

timespec LocalStore::prepare_validity(BaseBlock* block, int validity_ms) {
  timespec validity;
  Timer::get_time(&validity);
  Timer::inc_time(&validity, validity_ms);
  const int64_t deadline = to_ms(validity);
  // The current entry is never later than the block's present deadline, so a
  // deadline that does not come earlier needs no new entry. (An entry left
  // behind by a write without a deadline is dropped by the sweep.)
  if (ExpiryHeap::indexed(block) && !is_zero(block->validity) && deadline >= to_ms(block->validity))
    return validity;
  Locked lock(expiry_lock);
  expiry.reserve_one();
  expiry.push(block, deadline);
  return validity;
}

// --- Matching sets and reads ---

MatchingRecord& LocalStore::matching_record(int pid) {
  auto record = matchings.try_emplace(pid).first;
  if (record->second == nullptr) {
    try {
      record->second = std::make_unique<MatchingRecord>();
    } catch (...) {
      matchings.erase(record);
      throw;
    }
  }
  return *record->second;
}

void LocalStore::matching(int pid, BaseBlock* block) {
  MatchingRecord& record = matching_record(pid);
  Locked lock(record.lock);
  record.set.insert(block);
}

Space::MatchingSet::const_iterator LocalStore::read_begin(int pid) {
  ExclusiveGuard guard(*this);
  const Space::MatchingSet::const_iterator begin = begin_of(pid);
  note_read_begin(pid, begin, sets_freed);
  return begin;
}

Space::MatchingSet::const_iterator LocalStore::read_end(int pid) {
  ExclusiveGuard guard(*this);
  MatchingRecord& record = matching_record(pid);
  Locked lock(record.lock);
  return record.set.cend();
}

BaseBlock* LocalStore::walked_as(BaseBlock* block, const ValueOps& ops) {
  if (!same_type(SpaceAccess::type(*block), ops.type)) throw_type_error(*block, *ops.type, "read");
  return block;
}

bool LocalStore::walked_holds(const BaseBlock* block, const ValueOps& ops) {
  return same_type(SpaceAccess::type(*block), ops.type);
}

// Frees the set of `pid` once no subscriber uses it.
void LocalStore::release_matching(int pid) noexcept {
  auto record = matchings.find(pid);
  if (record == matchings.end() || record->second->users != 0) return;
  matchings.erase(record);
  ++sets_freed;
}

std::vector<const BaseBlock*> LocalStore::list_after(const std::string& after, size_t limit) {
  ExclusiveGuard guard(*this);
  return blocks.after(after, limit);
}

// --- Wakes ---

// A node is made by inserting a placeholder that no block can equal (the
// address of the list of nodes) and taking the node out again, under the
// set's lock: other writers may be adding to the same set.
void LocalStore::prepare_set_node(Subscriber* sub, SetNodes& nodes) {
  MatchingRecord* record = sub->matching;
  reserve_more(nodes, 1);
  BaseBlock* placeholder = reinterpret_cast<BaseBlock*>(&nodes);
  Locked lock(record->lock);
  auto at = record->set.insert(placeholder).first;
  nodes.emplace_back(sub, record->set.extract(at));
}

void LocalStore::prepare_wake(const BaseBlock* block, SetNodes& nodes) {
  for (SubscriberEntry* e = SpaceAccess::begin(block->triggers);
       e != SpaceAccess::end(block->triggers); ++e) {
    if (needs_set_node(*e)) prepare_set_node(e->sub, nodes);
  }
}

// Under the shared hold with the block's write lock, or under the exclusive
// hold. `nodes` holds a prepared node for every subscriber whose set the
// block is to join, in the order of the block's list. Takes no lock of the
// space and builds nothing when no set is to be joined.
uint64_t LocalStore::wake_subscribers(BaseBlock* block, SetNodes& nodes) noexcept {
  if (internal::trace::recording()) trace_wakes(block);
  uint64_t lost = 0;  // notifications nobody listened for, counted with the write
  auto node = nodes.begin();
  for (SubscriberEntry* e = SpaceAccess::begin(block->triggers);
       e != SpaceAccess::end(block->triggers); ++e) {
    if (node != nodes.end() && node->first == e->sub) {
      MatchingRecord* record = e->sub->matching;
      node->second.value() = block;
      Locked lock(record->lock);
      record->set.insert(std::move(node->second));  // a block already there keeps its node
      e->in_set = true;
      ++node;
    }
    lost += trigger(*e);
  }
  return lost;
}

}  // namespace internal
}  // namespace kelvora

// The store: blocks and their subscriber lists, the single instance, argument
// and type checks, matching sets and reads, and the wake of a block's
// subscribers.
#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "clock.h"
#include "kelvora/space.h"
#include "space_internal.h"
#include "stats_internal.h"
#include "trace.h"

namespace kelvora {

// --- Blocks ---

namespace {
const std::string& no_name() {
  static const std::string empty;
  return empty;
}
}  // namespace

BaseBlock::BaseBlock() : BaseBlock(no_name(), typeid(void)) {}

BaseBlock::BaseBlock(const std::string& block_name, const std::type_info& type)
    : name(block_name), validity{0, 0}, priority(1.0f), erased(true), triggers(), _type(&type) {}

void BaseBlock::setValidity(int ms) {
  if (ms == 0) {
    validity = timespec{0, 0};
    return;
  }
  Timer::get_time(&validity);
  Timer::inc_time(&validity, ms);
}

bool BaseBlock::isValid() {
  if (erased) return false;
  if (detail::is_zero(validity)) return true;
  timespec now;
  Timer::get_time(&now);
  return Timer::cmp_time(&now, &validity);
}

// --- Subscriber lists ---

SubscriberList::~SubscriberList() {
  ::operator delete(_array);
}

bool SubscriberList::has(const detail::Subscriber* sub) const {
  const detail::TriggerEntry* at =
      std::lower_bound(begin(), end(), sub, [](const detail::TriggerEntry& e, const void* s) {
        return static_cast<const void*>(e.sub) < s;
      });
  return at != end() && at->sub == sub;
}

bool SubscriberList::contains(const Proxy* proxy) const {
  for (const detail::TriggerEntry* e = begin(); e != end(); ++e) {
    if (e->sub->proxy == proxy) return true;
  }
  return false;
}

void SubscriberList::reserve(size_t more) {
  const size_t need = size() + more;
  const size_t capacity = _array == nullptr ? 0 : _array->capacity;
  if (need <= capacity) return;
  const size_t grown = std::max(need, capacity + capacity / 2);
  auto* fresh =
      static_cast<Array*>(::operator new(sizeof(Array) + grown * sizeof(detail::TriggerEntry)));
  fresh->size = static_cast<uint32_t>(size());
  fresh->capacity = static_cast<uint32_t>(grown);
  if (_array != nullptr)
    std::memcpy(static_cast<void*>(fresh + 1), begin(), size() * sizeof(detail::TriggerEntry));
  ::operator delete(_array);
  _array = fresh;
}

bool SubscriberList::insert(detail::Subscriber* sub) noexcept {
  detail::TriggerEntry* at =
      std::lower_bound(begin(), end(), sub, [](const detail::TriggerEntry& e, const void* s) {
        return static_cast<const void*>(e.sub) < s;
      });
  if (at != end() && at->sub == sub) return false;
  std::memmove(static_cast<void*>(at + 1), at, (end() - at) * sizeof(detail::TriggerEntry));
  *at = detail::TriggerEntry{sub, false};
  ++_array->size;
  return true;
}

bool SubscriberList::remove(const detail::Subscriber* sub) noexcept {
  detail::TriggerEntry* at =
      std::lower_bound(begin(), end(), sub, [](const detail::TriggerEntry& e, const void* s) {
        return static_cast<const void*>(e.sub) < s;
      });
  if (at == end() || at->sub != sub) return false;
  std::memmove(static_cast<void*>(at), at + 1, (end() - at - 1) * sizeof(detail::TriggerEntry));
  if (--_array->size == 0) {
    ::operator delete(_array);
    _array = nullptr;
  }
  return true;
}

// --- Checks ---

namespace detail {

namespace {
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : type.name();
  std::free(readable);
  return name;
}
}  // namespace

void throw_type_error(const BaseBlock& block, const std::type_info& used, const char* how) {
  throw BlockTypeError("kelvora: block \"" + block.name + "\" holds " + type_name(block.type()) +
                       ", " + how + " as " + type_name(used));
}

}  // namespace detail

void Space::check_write(const std::string& name, int validity_ms, float priority) {
  if (std::isnan(priority))
    throw std::invalid_argument("kelvora: write of block \"" + name + "\": priority is NaN");
  if (validity_ms < 0)
    throw std::invalid_argument("kelvora: write of block \"" + name + "\": negative validity " +
                                std::to_string(validity_ms) + " ms");
}

// --- The single instance ---

Space* Space::space = nullptr;

Space* Space::getSpace() {
  // A remote backend, if one is chosen, is set up before the instance exists.
  static Space* const instance = (detail::choose_backend(), space = new Space());
  return instance;
}

Space::Space() : Thread(nullptr) {
  for (Stripe& stripe : stripes)
    pthread_mutex_init(&stripe.mutex, nullptr);
  // The sweep's thread, counted for a test's settle under the manual clock.
  internal::sweep_quiet = internal::quiet_track_forever("the space's sweep");
  release();
}

// --- Matching sets and reads ---

detail::MatchingRecord& Space::matching_record(int pid) {
  auto record = matchings.try_emplace(pid).first;
  if (record->second == nullptr) {
    try {
      record->second = std::make_unique<detail::MatchingRecord>();
    } catch (...) {
      matchings.erase(record);
      throw;
    }
  }
  return *record->second;
}

void Space::matching(int pid, BaseBlock* block) {
  detail::MatchingRecord& record = matching_record(pid);
  record.lock.lock();
  try {
    record.set.insert(block);
  } catch (...) {
    record.lock.unlock();
    throw;
  }
  record.lock.unlock();
}

Space::MatchingSet::const_iterator Space::read_begin(int pid) {
  if (detail::remote_backend != nullptr) return detail::remote_read_begin(pid);  // a snapshot
  ExclusiveGuard guard(*this);
  const MatchingSet::const_iterator begin = matching_record(pid).set.cbegin();
  detail::note_read_begin(pid, begin, sets_freed);
  return begin;
}

Space::MatchingSet::const_iterator Space::begin_of(int pid) {
  return matching_record(pid).set.cbegin();
}

Space::MatchingSet::const_iterator Space::read_end(int pid) {
  if (detail::remote_backend != nullptr) return detail::remote_read_end(pid);
  ExclusiveGuard guard(*this);
  return matching_record(pid).set.cend();
}

// Frees the set of `pid` once no subscriber uses it.
void Space::release_matching(int pid) noexcept {
  auto record = matchings.find(pid);
  if (record == matchings.end() || record->second->users != 0) return;
  matchings.erase(record);
  ++sets_freed;
}

// A node is made by inserting a placeholder that no block can equal (the
// address of the list of nodes) and taking the node out again, under the
// set's lock: other writers may be adding to the same set.
void Space::prepare_set_node(detail::Subscriber* sub, SetNodes& nodes) {
  detail::MatchingRecord* record = sub->matching;
  detail::reserve_more(nodes, 1);
  BaseBlock* placeholder = reinterpret_cast<BaseBlock*>(&nodes);
  record->lock.lock();
  try {
    auto at = record->set.insert(placeholder).first;
    nodes.emplace_back(sub, record->set.extract(at));
  } catch (...) {
    record->lock.unlock();
    throw;
  }
  record->lock.unlock();
}

void Space::prepare_wake(const BaseBlock* block, SetNodes& nodes) {
  for (detail::TriggerEntry* e = block->triggers.begin(); e != block->triggers.end(); ++e) {
    if (!e->in_set && e->sub->matching != nullptr && e->sub->proxy->is(TRIGGER_MATCHING))
      prepare_set_node(e->sub, nodes);
  }
}

// Under the shared hold with the block's stripe, or under the exclusive hold.
// `nodes` holds a prepared node for every subscriber whose set the block is
// to join, in the order of the block's list.
void Space::wake_subscribers(BaseBlock* block, SetNodes& nodes, Wake why) noexcept {
  namespace stats = internal::stats;
  stats::add(why == Wake::accepted  ? stats::writes_accepted
             : why == Wake::refused ? stats::writes_refused
                                    : stats::expiries);
  if (why == Wake::expired) internal::trace::expiry(block->name);
  auto node = nodes.begin();
  for (detail::TriggerEntry* e = block->triggers.begin(); e != block->triggers.end(); ++e) {
    Proxy* proxy = e->sub->proxy;
    if (node != nodes.end() && node->first == e->sub) {
      detail::MatchingRecord* record = e->sub->matching;
      node->second.value() = block;
      record->lock.lock();
      record->set.insert(std::move(node->second));  // a block already there keeps its node
      record->lock.unlock();
      e->in_set = true;
      ++node;
    }
    internal::trace::wake(block->name, proxy->pid());
    proxy->trigger();  // monitor's mutex: innermost
  }
}

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// The public space: the single instance, argument checks in front of the
// store, blocks and their subscriber lists, and type errors.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "space/access.h"
#include "space/local_store.h"
#include "space/wildcard.h"
#include "util/demangle.h"

namespace kelvora {

namespace internal {
// Null until the initializer in `Space::getSpace()` runs. It is assigned before the `Space` is
// constructed, because `Space::run` dereferences it without a check.
Store* the_store = nullptr;
}  // namespace internal

// --- Blocks ---

namespace {
// A function-local static is built at first use, so a `BaseBlock` default-constructed during
// another file's static initialization still gets a live string.
const std::string& no_name() {
  static const std::string empty;
  return empty;
}
}  // namespace

BaseBlock::BaseBlock() : BaseBlock(no_name(), typeid(void)) {}

// A block starts erased, so `isValid()` is false until `erased` is cleared, even though its zero
// validity means no expiry.
BaseBlock::BaseBlock(const std::string& block_name, const std::type_info& type)
    : name(block_name), validity{0, 0}, priority(1.0f), erased(true), triggers(), _type(&type) {}

// Stores an absolute deadline, not a duration: 500 ms set at time 10.0 s gives 10.5 s. Zero is
// kept as the zero time, which `isValid()` takes as no expiry.
void BaseBlock::setValidity(int ms) {
  if (ms == 0) {
    validity = timespec{0, 0};
    return;
  }
  Timer::get_time(&validity);
  Timer::inc_time(&validity, ms);
}

// The erased flag outranks any deadline, and the clock is read only when a deadline exists.
bool BaseBlock::isValid() {
  if (erased) return false;
  if (internal::is_zero(validity)) return true;
  timespec now;
  Timer::get_time(&now);
  return Timer::cmp_time(&now, &validity);
}

// --- Subscriber lists: sorted by subscriber ---

namespace internal {

namespace {
// Binary search by the subscriber's address. It returns the first entry not below `sub`, or `e`,
// which is also where `sub` has to be inserted to keep the order.
SubscriberEntry* find_slot(SubscriberEntry* b, SubscriberEntry* e, const Subscriber* sub) {
  return std::lower_bound(b, e, sub, [](const SubscriberEntry& x, const Subscriber* s) {
    return static_cast<const void*>(x.sub) < static_cast<const void*>(s);
  });
}
}  // namespace

bool LocalStore::list_has(const SubscriberList& list, const Subscriber* sub) {
  SubscriberEntry* const end = SpaceAccess::end(list);
  SubscriberEntry* at = find_slot(SpaceAccess::begin(list), end, sub);
  return at != end && at->sub == sub;
}

// Makes room ahead of `list_insert`, which cannot allocate. Growth is by half or to the exact
// need, whichever is larger: a full list of 4 asked for 1 more gets max(5, 6) = 6, an empty one
// gets 1.
void LocalStore::list_reserve(SubscriberList& list, size_t more) {
  using Array = SpaceAccess::Array;
  Array*& array = SpaceAccess::array(list);
  const size_t size = SpaceAccess::size(list);
  const size_t need = size + more;
  const size_t capacity = array == nullptr ? 0 : array->capacity;
  if (need <= capacity || more == 0) return;
  const size_t grown = std::max(need, capacity + capacity / 2);
  // The only step that can throw, taken while the list still holds its old array, so a failure
  // leaves it unchanged.
  auto* fresh =
      static_cast<Array*>(::operator new(sizeof(Array) + grown * sizeof(SubscriberEntry)));
  fresh->size = static_cast<uint32_t>(size);
  fresh->capacity = static_cast<uint32_t>(grown);
  // Entries lie directly behind the header, hence `fresh + 1`. A list without an array has nothing
  // to copy.
  if (array != nullptr)
    std::memcpy(static_cast<void*>(fresh + 1), SpaceAccess::begin(list),
                size * sizeof(SubscriberEntry));
  ::operator delete(array);
  array = fresh;
}

// Needs spare capacity from `list_reserve`; a duplicate is refused before anything moves.
bool LocalStore::list_insert(SubscriberList& list, Subscriber* sub) noexcept {
  SubscriberEntry* const end = SpaceAccess::end(list);
  SubscriberEntry* at = find_slot(SpaceAccess::begin(list), end, sub);
  if (at != end && at->sub == sub) return false;
  // Opens a gap at the sorted position: inserting B into A, C shifts one entry and writes B at
  // index 1. The ranges overlap, so `memcpy` would not do.
  std::memmove(static_cast<void*>(at + 1), at, (end - at) * sizeof(SubscriberEntry));
  *at = SubscriberEntry{sub, false};
  ++SpaceAccess::array(list)->size;
  return true;
}

bool LocalStore::list_remove(SubscriberList& list, const Subscriber* sub) noexcept {
  SubscriberEntry* const end = SpaceAccess::end(list);
  SubscriberEntry* at = find_slot(SpaceAccess::begin(list), end, sub);
  if (at == end || at->sub != sub) return false;
  std::memmove(static_cast<void*>(at), at + 1, (end - at - 1) * sizeof(SubscriberEntry));
  SpaceAccess::Array*& array = SpaceAccess::array(list);
  // The last removal frees the array, so a later insert needs `list_reserve` again. Otherwise the
  // capacity is kept.
  if (--array->size == 0) {
    ::operator delete(array);
    array = nullptr;
  }
  return true;
}

}  // namespace internal

// Frees the entry storage only; the subscribers belong to the store's own map.
SubscriberList::~SubscriberList() {
  ::operator delete(_array);
}

size_t SubscriberList::size() const {
  return internal::SpaceAccess::size(*this);
}

// A linear scan, since the entries are sorted by subscriber address and not by proxy.
bool SubscriberList::contains(const Proxy* proxy) const {
  for (const internal::SubscriberEntry* e = internal::SpaceAccess::begin(*this);
       e != internal::SpaceAccess::end(*this); ++e) {
    if (e->sub->proxy == proxy) return true;
  }
  return false;
}

// --- Type errors ---

namespace internal {

// `how` is the verb before "as": with "read", the message runs: block "a" holds one type, read as
// another.
void throw_type_error(const BaseBlock& block, const std::type_info& used, const char* how) {
  throw BlockTypeError("kelvora: block \"" + block.name + "\" holds " +
                       internal::type_name(block.type()) + ", " + how + " as " +
                       internal::type_name(used));
}

BaseBlock* walked_as(BaseBlock* block, const ValueOps& ops) {
  return the_store->walked_as(block, ops);
}

bool walked_holds(const BaseBlock* block, const ValueOps& ops) {
  return the_store->walked_holds(block, ops);
}

}  // namespace internal

// --- The single instance and its entry points ---

namespace {
Space* g_space = nullptr;
}  // namespace

Space* Space::getSpace() {
  // A shared store, if one is chosen, is set up before the instance exists.
  static Space* const instance = [] {
    // If this throws, the static stays uninitialized and the next call tries again, with
    // `the_store` still unset.
    internal::Store* remote = internal::chosen_remote_store();
    internal::the_store = remote != nullptr ? remote : internal::make_local_store();
    return g_space = new Space();
  }();
  return instance;
}

Space::Space() : Thread(nullptr) {
  // The sweep's thread, counted for a test's settle under the manual clock.
  internal::sweep_quiet = internal::quiet_track_forever("the space's sweep");
  // Comes last, since `run` uses `sweep_quiet` and must find it set.
  release();
}

void Space::run(void*) {
  if (internal::g_local_store == nullptr)
    internal::quiet_untrack(internal::sweep_quiet);  // a shared space's sweep is not counted
  // Never returns, so the untracking has to come first.
  internal::the_store->run_sweep();
}

namespace {
// Kept out of line so that `write_value` carries no message building. If both arguments are bad,
// the NaN priority is the one reported.
[[noreturn, gnu::noinline, gnu::cold]] void bad_write(const std::string& name, int validity_ms,
                                                      float priority) {
  if (std::isnan(priority))
    throw std::invalid_argument("kelvora: write of block \"" + name + "\": priority is NaN");
  throw std::invalid_argument("kelvora: write of block \"" + name + "\": negative validity " +
                              std::to_string(validity_ms) + " ms");
}
}  // namespace

void Space::write_value(const std::string& name, const void* value, const internal::ValueOps& ops,
                        int validity_ms, float priority) {
  // NaN is refused because it has no order against other priorities; infinite and negative ones
  // pass, as does a validity of 0.
  if (validity_ms < 0 || std::isnan(priority)) bad_write(name, validity_ms, priority);
  // The in-process store is called directly (it is final): its common write
  // is shorter than an indirect call's cost matters to.
  if (internal::g_local_store != nullptr) {
    internal::g_local_store->write(name, value, ops, validity_ms, priority);
    return;
  }
  internal::the_store->write(name, value, ops, validity_ms, priority);
}

void Space::trigger_attach(std::string mask, Proxy* proxy, int trigger_type) {
  // Runs before the store is entered, so outside the exclusive hold that the in-process attach
  // takes.
  internal::check_mask_cost(mask);
  internal::the_store->trigger_attach(mask, proxy, trigger_type);
}

// With the in-process store, true means the proxy was attached to a block or had a pending mask.
bool Space::trigger_detach(Proxy* proxy) {
  return internal::the_store->trigger_detach(proxy);
}

Space::MatchingSet::const_iterator Space::read_begin(int pid) {
  return internal::the_store->read_begin(pid);
}

Space::MatchingSet::const_iterator Space::read_end(int pid) {
  return internal::the_store->read_end(pid);
}

// Does nothing when the space is shared.
void Space::matching(int pid, BaseBlock* block) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (internal::g_local_store != nullptr) internal::g_local_store->matching(pid, block);
}

}  // namespace kelvora

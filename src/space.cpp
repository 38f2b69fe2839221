#include "kelvora/space.h"

#include "backend.h"
#include "internal.h"

namespace kelvora {

namespace {

constexpr int kSweepPeriodMs = 20;

// The calling thread's walks: how many iterators hold space_lock for it, and
// an epoch that `end_walks_of_this_thread` advances so that holds taken
// before it release nothing afterwards.
thread_local unsigned t_walk_holders = 0;
thread_local uint64_t t_walk_epoch = 0;

}  // namespace

// --- Walks ---

namespace detail {

// The hold spans calls, which the static analysis cannot follow.
void WalkHold::acquire() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (held && epoch == t_walk_epoch) return;
  if (t_walk_holders == 0) Space::getSpace()->space_lock.lock();
  ++t_walk_holders;
  held = true;
  epoch = t_walk_epoch;
}

void WalkHold::release() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (!held) return;
  held = false;
  if (epoch != t_walk_epoch) return;
  if (--t_walk_holders == 0) {
    Space* space = Space::getSpace();
    space->free_retired_sets();
    space->space_lock.unlock();
  }
}

void end_walks_of_this_thread() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (t_walk_holders == 0) return;
  t_walk_holders = 0;
  ++t_walk_epoch;
  Space* space = Space::getSpace();
  space->free_retired_sets();
  space->space_lock.unlock();
}

}  // namespace detail

// Whether to lock depends on the thread's walks, which the analysis cannot see.
Space::Guard::Guard(Space& space) KELVORA_NO_THREAD_SAFETY_ANALYSIS : _space(space),
                                                                      _owned(t_walk_holders == 0) {
  if (_owned) _space.space_lock.lock();
}

Space::Guard::~Guard() KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (_owned) _space.space_lock.unlock();
}

// --- Blocks ---

BaseBlock::BaseBlock() : name(), validity{0, 0}, priority(1.0f), erased(true), triggers() {}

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
  if (validity.tv_sec == 0 && validity.tv_nsec == 0) return true;
  timespec now;
  Timer::get_time(&now);
  return Timer::cmp_time(&now, &validity);
}

// --- Store and reads ---

Space* Space::space = nullptr;

Space* Space::getSpace() {
  // A remote backend, if one is chosen, is set up before the instance exists.
  static Space* const instance = (detail::choose_backend(), space = new Space());
  return instance;
}

Space::Space() : Thread(nullptr) {
  release();
}

Space::MatchingSet& Space::matching_set(int pid) {
  MatchingSet*& set = matchings[pid];
  if (set == nullptr) set = new MatchingSet();
  return *set;
}

void Space::matching(int pid, BaseBlock* block) {
  matching_set(pid).insert(block);
}

Space::MatchingSet::const_iterator Space::read_begin(int pid) {
  if (detail::remote_backend != nullptr) return detail::remote_read_begin(pid);  // a snapshot
  Guard guard(*this);
  return matching_set(pid).cbegin();
}

Space::MatchingSet::const_iterator Space::read_end(int pid) {
  if (detail::remote_backend != nullptr) return detail::remote_read_end(pid);
  Guard guard(*this);
  return matching_set(pid).cend();
}

// --- Writes and triggers ---

void Space::trigger_attach(std::string mask, Proxy* proxy, int trigger_type) {
  if (detail::remote_backend != nullptr) {  // remote backend
    detail::remote_trigger_attach(mask, proxy, trigger_type);
    return;
  }
  Guard guard(*this);
  proxy->set(trigger_type);
  bool found = false;
  for (auto& entry : blocks) {
    if (!wildcard(mask, entry.first)) continue;
    entry.second->triggers.insert(proxy);
    found = true;
  }
  if (is_wildcard(mask) || !found) pending_triggers.emplace_back(std::move(mask), proxy);
}

bool Space::trigger_detach(Proxy* proxy) {
  if (detail::remote_backend != nullptr) return detail::remote_trigger_detach(proxy);  // remote
  Guard guard(*this);
  const int pid = static_cast<int>(proxy->pid());
  // The calling thread may be walking this pid's set, and its walk compares
  // with a fresh `read_end(pid)` at every step: the set stays in place until
  // that walk ends. The only step that can fail comes first, so a failure
  // changes nothing.
  if (t_walk_holders > 0) retired_sets.push_back(pid);
  bool attached = false;
  for (auto& entry : blocks)
    attached |= entry.second->triggers.erase(proxy) != 0;
  for (auto entry = pending_triggers.begin(); entry != pending_triggers.end();) {
    if (entry->second == proxy) {
      entry = pending_triggers.erase(entry);
      attached = true;
    } else {
      ++entry;
    }
  }
  if (t_walk_holders == 0) free_set(pid);
  return attached;
}

void Space::free_set(int pid) noexcept {
  auto set = matchings.find(pid);
  if (set == matchings.end()) return;
  delete set->second;
  matchings.erase(set);
}

void Space::free_retired_sets() noexcept {
  for (int pid : retired_sets)
    free_set(pid);
  retired_sets.clear();
}

void Space::attach_pending(BaseBlock* block) {
  for (auto entry = pending_triggers.begin(); entry != pending_triggers.end(); ++entry) {
    if (!wildcard(entry->first, block->name)) continue;
    block->triggers.insert(entry->second);
    if (!is_wildcard(entry->first)) {
      // An exact mask can match only this name, which is created only once:
      // the oldest such entry is consumed and the scan ends here.
      pending_triggers.erase(entry);
      return;
    }
  }
}

void Space::wake_subscribers(BaseBlock* block) {
  for (Proxy* proxy : block->triggers) {
    if (proxy->is(TRIGGER_MATCHING)) matching(static_cast<int>(proxy->pid()), block);
    proxy->trigger();  // monitor's mutex: innermost
  }
}

// --- Expiry sweep ---

void Space::sweep_pass() {
  for (auto& entry : blocks) {
    BaseBlock* block = entry.second;
    if (block->erased || block->isValid()) continue;
    block->erased = true;
    wake_subscribers(block);
  }
}

void Space::run(void*) {
  if (detail::remote_backend != nullptr) detail::remote_backend->sweep_forever();  // remote sweep
  Monitor monitor;
  Proxy* proxy = new Proxy(monitor);
  Timer* timer = new Timer(*proxy);
  timer->start(kSweepPeriodMs, kSweepPeriodMs, kSweepPeriodMs);
  for (;;) {
    Proxy::receive(monitor);
    Guard guard(*this);
    sweep_pass();
  }
}

}  // namespace kelvora

#include "kelvora/kelvora.h"

#include <cerrno>

#include "internal.h"

namespace kelvora {

namespace {

constexpr int kSweepPeriodMs = 20;
constexpr int kAgentStartDelayMs = 100;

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
  if (--t_walk_holders == 0) Space::getSpace()->space_lock.unlock();
}

void end_walks_of_this_thread() noexcept KELVORA_NO_THREAD_SAFETY_ANALYSIS {
  if (t_walk_holders == 0) return;
  t_walk_holders = 0;
  ++t_walk_epoch;
  Space::getSpace()->space_lock.unlock();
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

// --- Masks ---

bool Space::wildcard(const std::string& mask_string, const std::string& name_string) {
  const char* m = mask_string.c_str();
  const char* n = name_string.c_str();
  const char* resume_star = nullptr;  // the single resume point: a '*' ...
  const char* resume_name = nullptr;  // ... and the name position after it
  for (;;) {
    if (*n == '\0') {
      while (*m == '*')
        ++m;
      return *m == '\0';
    }
    if (*m == '?') {
      ++m;
      ++n;
    } else if (*m == '*') {
      while (m[1] == '*')
        ++m;
      const char next = m[1];
      if (next != '\0' && (next == *n || next == '?')) {
        resume_star = m;
        resume_name = n + 1;
        ++m;
      } else {
        ++n;
      }
    } else if (*m == *n) {
      ++m;
      ++n;
    } else if (resume_star == nullptr) {
      return false;
    } else {
      m = resume_star;
      n = resume_name;
    }
  }
}

bool Space::is_wildcard(const std::string& s) {
  for (const char* c = s.c_str(); *c != '\0'; ++c) {
    if (*c == '*' || *c == '?') return true;
  }
  return false;
}

// --- Store and reads ---

Space* Space::space = nullptr;

Space* Space::getSpace() {
  static Space* const instance = space = new Space();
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
  Guard guard(*this);
  return matching_set(pid).cbegin();
}

Space::MatchingSet::const_iterator Space::read_end(int pid) {
  Guard guard(*this);
  return matching_set(pid).cend();
}

// --- Writes and triggers ---

void Space::trigger_attach(std::string mask, Proxy* proxy, int trigger_type) {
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

// --- Agents ---

namespace detail {

// Whether the agent object still exists (`gone`) and whether its thread may
// be touching it (`busy`), guarded by `mutex`. The agent's destructor sets
// `gone` and waits until the thread is not busy; the thread becomes busy only
// while the agent is not gone.
struct AgentLife : MutexCond {
  // First, on the agent's thread: records the thread, sleeps `ms` without
  // being busy (cut short if the agent goes), then enters.
  bool start_after(int ms) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    Timer::inc_time(&deadline, ms);
    pthread_mutex_lock(&mutex);
    thread = pthread_self();
    has_thread = true;
    busy = false;
    pthread_cond_broadcast(&cond);
    while (!gone && pthread_cond_timedwait(&cond, &mutex, &deadline) != ETIMEDOUT) {
    }
    const bool alive = enter_locked();
    pthread_mutex_unlock(&mutex);
    return alive;
  }

  // Becomes busy unless the agent is gone; false if it is.
  bool enter() {
    pthread_mutex_lock(&mutex);
    const bool alive = enter_locked();
    pthread_mutex_unlock(&mutex);
    return alive;
  }

  void leave() {
    pthread_mutex_lock(&mutex);
    busy = false;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
  }

  // Marks the agent gone and waits until its thread is not busy, unless the
  // caller is that thread (an agent destroyed from its own step).
  void retire() {
    pthread_mutex_lock(&mutex);
    gone = true;
    pthread_cond_broadcast(&cond);
    const bool own_thread = has_thread && pthread_equal(thread, pthread_self());
    while (busy && !own_thread)
      pthread_cond_wait(&cond, &mutex);
    pthread_mutex_unlock(&mutex);
  }

  bool enter_locked() {  // REQUIRES: mutex held
    if (gone) return false;
    busy = true;
    return true;
  }

  bool gone = false;
  bool busy = false;
  bool has_thread = false;
  pthread_t thread{};
};

}  // namespace detail

Agent::Agent(std::string args)
    : Thread(nullptr),
      init_args(std::move(args)),
      monitor(),
      killed(false),
      _life(std::make_shared<detail::AgentLife>()) {
  // A created thread uses the object from its release until it first sleeps.
  _life->busy = created();
}

Agent::~Agent() {
  retire();
}

void Agent::retire() {
  _life->retire();
  monitor._core->close();
}

void Agent::kill() {
  killed.store(true);
}

void Agent::run(void*) {
  // Everything the thread needs once the object may be gone is held here.
  const std::shared_ptr<detail::AgentLife> life = _life;
  const std::shared_ptr<detail::MonitorCore> core = monitor._core;
  if (!life->start_after(kAgentStartDelayMs)) return;
  init(init_args);
  for (;;) {
    detail::end_walks_of_this_thread();  // never wait while holding space_lock
    life->leave();
    auto* proxy = static_cast<Proxy*>(core->wait(nullptr));
    if (proxy == nullptr || !life->enter()) return;  // the agent was destroyed
    if (killed.load()) {
      life->leave();
      return;
    }
    sense_select_act(static_cast<int>(proxy->pid()));
  }
}

unsigned int Agent::timer_attach(int delay_ms, int period_ms, int align_ms) {
  auto* proxy = new Proxy(monitor);
  auto* timer = new Timer(*proxy);
  timer->start(delay_ms, period_ms, align_ms);
  return proxy->pid();
}

unsigned int Agent::trigger_attach(std::string block_mask, int trigger_type) {
  auto* proxy = new Proxy(monitor);
  Space::getSpace()->trigger_attach(std::move(block_mask), proxy, trigger_type);
  return proxy->pid();
}

}  // namespace kelvora

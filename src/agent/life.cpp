// SPDX-License-Identifier: Apache-2.0
#include "agent/life.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "clock/time.h"
#include "space/lock.h"
#include "stats/stats.h"
#include "thread/cpu_relax.h"
#include "thread/futex.h"
#include "trace/trace.h"
#include "util/exception_text.h"

namespace kelvora {
namespace internal {

thread_local AgentLife* t_agent = nullptr;

namespace {

// How long a thread agent spins on its word after a step before it sleeps,
// and how often it looks at the word meanwhile. Each look shares the word's
// cache line with the writers, and each wake it finds is a step: a writer in
// a tight loop pays a cache miss or two per step. Looking every 2 µs, the
// agent still takes a wake within about 2 µs (a futex wake-up takes several),
// and the wakes in between are those of a queued step.
constexpr int64_t kWakeSpinNs = 6000;
constexpr int64_t kWakeLookNs = 2000;

// Runs `call` on the runner; an escaping exception stops the agent.
template <class Call>
bool guarded(AgentLife& life, const char* where, uint32_t pid, Call&& call) {
  internal::trace::step_begin(life.tid, pid, life.type.load(std::memory_order_relaxed));
  const int64_t began = internal::monotonic_ns();
  bool ok = true;
  try {
    call();
  } catch (...) {
    life.fail(std::current_exception(), where);
    ok = false;
  }
  life.step_ns.fetch_add(static_cast<uint64_t>(internal::monotonic_ns() - began),
                         std::memory_order_relaxed);
  internal::trace::step_end(life.tid);
  return ok;
}

}  // namespace

// After Space::trigger_detach returns, nothing in the space refers to the
// proxy and no write or sweep triggers it; a wake of it still queued carries
// only its pid, which the runner drops.
void end_subscription(Proxy* proxy) {
  try {
    Space::getSpace()->trigger_detach(proxy);
  } catch (...) {
    return;  // still referred to by the space: kept, never freed
  }
  delete proxy;
}

void cancel_timer(const AgentSource& source) {
  if (source.pooled != nullptr) {
    pool_timer_cancel(source.pooled);
  } else {
    source.timer->cancel();  // no trigger after this; timer and proxy freed
  }
}

bool run_init(AgentLife& life) {
  Agent& agent = *life.self;
  life.type.store(&typeid(agent), std::memory_order_relaxed);
  return guarded(life, "init", 0, [&] { AgentAccess::init(agent); });
}

bool run_step(AgentLife& life, uint32_t pid) {
  Agent& agent = *life.self;
  life.last_pid.store(pid, std::memory_order_relaxed);
  const bool ok = guarded(life, "sense_select_act", pid,
                          [&] { AgentAccess::step(agent, static_cast<int>(pid)); });
  life.steps.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the futex waits on half of the wake word");

const void* AgentLife::lane_futex() const {
  const char* at = reinterpret_cast<const char*>(&lane);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  at += sizeof(uint32_t);
#endif
  return at;
}

void AgentLife::refresh_lane_locked() {
  if (lane_open) return;  // the word is the state itself
  uint64_t word = lane_word(kLocked, 0);
  if (stopping) {
    word = lane_word(kAbsorb, 0);
  } else if ((state == AgentState::queued || state == AgentState::running) &&
             !(coalesced && !init_queued)) {
    word = state == AgentState::running || pooled || init_queued ? lane_word(kAbsorb, 0)
                                                                 : lane_word(kQueued, wake_pid);
  }
  lane.store(word, std::memory_order_release);
}

bool AgentLife::open_lane_locked() {
  if (lane_open) return true;
  if (pooled || coalesced || stopping || quiet != nullptr || detaching > 0 || !deferred.empty() ||
      state != AgentState::idle || killed.load())
    return false;
  lane_open = true;
  busy = false;
  lane.store(lane_word(kOpen, 0), std::memory_order_release);
  return true;
}

void AgentLife::close_lane_locked(bool wake_sleeper) {
  if (!lane_open) return;
  lane_open = false;
  // Paired with the agent's announcement in enter: either the agent sees the
  // word closed before it steps, or this sees the announcement.
  const uint64_t old = lane.exchange(lane_word(kLocked, 0), std::memory_order_seq_cst);
  if (lane_tag(old) == kTaken) {
    state = AgentState::queued;
    wake_pid = lane_pid(old);
    busy = lane_announced.load(std::memory_order_seq_cst);  // in the step, or about to be
    lane_unsettled = true;  // the step may also have ended, before its leave
  } else {                  // kOpen, kSleeping
    state = AgentState::idle;
  }
  refresh_lane_locked();
  // The agent sleeps on the word only with the lane open: it wakes, finds it
  // closed and waits under `mc` instead.
  if (lane_tag(old) == kSleeping && wake_sleeper) futex_wake_all(lane_futex());
}

void AgentLife::settle_lane_locked(bool stepped) {
  if (!lane_unsettled) return;
  lane_unsettled = false;
  // Stepped: the queued wake was this step's. Not: it is queued still, and
  // if the agent had announced its step (busy), enter_locked runs it.
  if (stepped) state = AgentState::running;
  refresh_lane_locked();
}

void AgentLife::queue_locked(uint32_t pid, bool signal) {
  state = AgentState::queued;
  wake_pid = pid;
  refresh_lane_locked();
  internal::quiet_set(quiet.get(), false);
  if (pooled) {
    pool_push(*this);
  } else if (signal) {
    mc.broadcast();  // the thread, and nobody else, waits for `queued`
  }
}

void AgentLife::note_pending_locked(uint32_t pid) {
  if (std::find(pending.begin(), pending.end(), pid) == pending.end()) pending.push_back(pid);
}

void AgentLife::set_running_locked() {
  state = AgentState::running;
  refresh_lane_locked();
}

void AgentLife::become_idle_locked() {
  state = AgentState::idle;
  refresh_lane_locked();
  internal::quiet_set(quiet.get(), true);
}

// A wake-up that only the lock can decide is taken under it; one that the
// word decides (lost to a busy agent, or taken by an open lane) costs one
// atomic operation and, when the agent sleeps on the word, a futex wake.
void AgentLife::deliver(uint32_t pid) {
  namespace stats = internal::stats;
  uint64_t word = lane.load(std::memory_order_acquire);
  for (;;) {
    switch (lane_tag(word)) {
      case kAbsorb:
        stats::add(stats::wakes_lost);  // as under the lock, which it spares
        return;
      case kQueued:
        if (lane_pid(word) == pid && pid != 0) {
          stats::add(stats::wakes_lost);
          return;
        }
        break;
      case kTaken:  // the last wake not yet taken wins
        if (lane_pid(word) != pid &&
            !lane.compare_exchange_weak(word, lane_word(kTaken, pid), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
          continue;
        stats::add(stats::wakes_lost);
        return;
      case kOpen:
      case kSleeping:
        if (!lane.compare_exchange_weak(word, lane_word(kTaken, pid), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
          continue;
        if (lane_tag(word) == kSleeping) futex_wake_all(lane_futex());
        stats::add(stats::wakes_delivered);
        return;
      default:  // kLocked
        break;
    }
    if (deliver_locked(pid)) return;
    word = lane.load(std::memory_order_acquire);  // the lane opened meanwhile
  }
}

bool AgentLife::deliver_locked(uint32_t pid) {
  bool delivered = true;
  bool signal_thread = false;
  {
    MutexCond::Hold hold(mc);
    if (lane_open) return false;
    if (stopping) {
      delivered = false;
    } else {
      switch (state) {
        case AgentState::starting:
          if (pooled && pid == start_pid && pid != 0) {
            init_queued = true;
            queue_locked(pid);
          } else {
            delivered = false;
          }
          break;
        case AgentState::idle:
          if (coalesced) note_pending_locked(pid);
          signal_thread = !pooled;
          queue_locked(pid, pooled);
          break;
        case AgentState::queued:
        case AgentState::running:
          if (coalesced && !init_queued) {
            note_pending_locked(pid);  // one more step follows
          } else {
            delivered = false;
            // The monitor's rule for a thread: the last wake not yet taken wins.
            if (state == AgentState::queued && !pooled && !init_queued) {
              wake_pid = pid;
              refresh_lane_locked();
            }
          }
          break;
      }
    }
  }
  // A thread agent's thread, or a pool's worker, is woken with the lock
  // released: woken at once (on this core, say), it would otherwise find
  // the lock held and sleep again until its release.
  if (signal_thread) mc.broadcast();
  if (pooled) pool_pay_wake();
  internal::stats::add(delivered ? internal::stats::wakes_delivered : internal::stats::wakes_lost);
  return true;
}

bool AgentLife::start_after(int ms) {
  timespec deadline;
  Timer::get_time(&deadline);  // the library's clock, manual in a test
  Timer::inc_time(&deadline, ms);
  MutexCond::Hold hold(mc);
  busy = false;
  mc.broadcast();
  while (!stopping && mc.wait_until(deadline)) {
  }
  if (stopping) return false;
  set_running_locked();
  busy = true;
  return true;
}

// A thread agent that has just finished a step is likely to be woken again
// at once by a writer in a loop. Watching the word for a few microseconds
// first lets that wake-up find the thread awake: the writer then wakes
// nobody, with no system call on either side.
bool AgentLife::await_wake(uint32_t* pid, bool spin) {
  for (;;) {
    uint64_t word = lane.load(std::memory_order_acquire);
    const int64_t began = internal::monotonic_ns();
    for (int64_t now = began, look = began + kWakeLookNs;
         spin && (lane_tag(word) == kOpen || word == 0) && now - began < kWakeSpinNs;) {
      cpu_relax();
      now = internal::monotonic_ns();
      if (now >= look) {
        word = lane.load(std::memory_order_acquire);
        look = now + kWakeLookNs;
      }
    }
    switch (lane_tag(word)) {
      case kTaken:
        lane_seen = word;
        *pid = lane_pid(word);
        return true;
      case kOpen:
        lane.compare_exchange_strong(word, lane_word(kSleeping, 0), std::memory_order_acq_rel,
                                     std::memory_order_acquire);
        continue;  // asleep below, unless a wake-up or a close came first
      case kSleeping:
        futex_wait(lane_futex(), kSleeping);
        continue;
      default:
        break;
    }
    MutexCond::Hold hold(mc);
    if (lane_open) continue;  // the word changed from locked to open: only this thread opens it
    settle_lane_locked(false);
    for (;;) {
      if (state == AgentState::queued || stopping) {
        *pid = wake_pid;
        return !stopping;
      }
      if (open_lane_locked()) break;
      mc.wait();
    }
  }
}

// The agent's thread only; under `mc` briefly when the pid is not the one it
// last found.
bool AgentLife::source_live(uint32_t pid) {
  MutexCond::Hold hold(mc);
  if (!has_source_locked(pid)) return false;
  live_pid = pid;
  live_gen = sources_gen.load(std::memory_order_relaxed);
  return true;
}

AgentLife::Wake AgentLife::enter(uint32_t* pid) {
  // As await_wake saw it, if it took a wake from the open lane: a value that
  // has changed since fails the comparisons below, never a step.
  uint64_t word = lane_seen;
  lane_seen = lane_word(kLocked, 0);
  while (lane_tag(word) == kTaken && !killed.load(std::memory_order_relaxed)) {
    const uint32_t taken = lane_pid(word);
    // A source removed after this look-up was removed after the step began.
    if ((taken == live_pid && sources_gen.load(std::memory_order_acquire) == live_gen) ||
        source_live(taken)) {
      // Announced, then taken if the word still holds it: the word stays as
      // it is until leave.
      lane_announced.store(true, std::memory_order_seq_cst);
      const uint64_t now = lane.load(std::memory_order_seq_cst);
      if (now != word) {
        lane_announced.store(false, std::memory_order_relaxed);
        word = now;  // replaced (look again) or closed (under the lock)
        continue;
      }
      lane_stepping = true;
      // Rewritten only when it changes: its heap block may share a cache
      // line with what writers read.
      if (step_pids.size() != 1 || step_pids.front() != taken) {
        step_pids.clear();
        step_pids.push_back(taken);
      }
      *pid = taken;
      return Wake::step;
    }
    if (lane.compare_exchange_strong(word, lane_word(kOpen, 0), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return Wake::drop;  // cancelled or detached since
  }
  return enter_locked(pid);
}

AgentLife::Wake AgentLife::enter_locked(uint32_t* pid) {
  MutexCond::Hold hold(mc);
  __builtin_prefetch(sources.data());  // looked up below, cold in a large program
  close_lane_locked();
  settle_lane_locked(false);
  while (detaching > 0 && !stopping)  // no step while a detach runs
    mc.wait();
  if (stopping) {
    init_queued = false;
    become_idle_locked();
    mc.broadcast();
    return Wake::end;
  }
  *pid = wake_pid;
  if (init_queued) {
    init_queued = false;
    set_running_locked();
    busy = true;
    return Wake::init;
  }
  step_pids.clear();
  if (coalesced && !pending.empty()) {
    for (const uint32_t p : pending) {
      if (has_source_locked(p)) step_pids.push_back(p);
    }
    pending.clear();
  } else if (has_source_locked(wake_pid)) {
    step_pids.push_back(wake_pid);
    live_pid = wake_pid;
    live_gen = sources_gen.load(std::memory_order_relaxed);
  }
  if (step_pids.empty()) {  // cancelled or detached since
    become_idle_locked();
    return Wake::drop;
  }
  if (killed.load()) {
    stopping = true;
    become_idle_locked();
    mc.broadcast();
    return Wake::end;
  }
  *pid = step_pids.front();
  set_running_locked();
  busy = true;
  return Wake::step;
}

bool AgentLife::leave() {
  const bool stepped = lane_stepping;
  lane_stepping = false;
  if (stepped) {
    // Whatever pid the word holds now came during the step: lost. The step
    // is over before the announcement ends.
    lane_announced.store(false, std::memory_order_seq_cst);
    uint64_t word = lane.load(std::memory_order_relaxed);
    while (lane_tag(word) == kTaken) {
      if (lane.compare_exchange_weak(word, lane_word(kOpen, 0), std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
        return true;
    }
  } else {
    switch (lane_tag(lane.load(std::memory_order_relaxed))) {
      case kOpen:  // no step: a wake-up was dropped
      case kSleeping:
      case kTaken:
        return true;
      default:
        break;
    }
  }
  for (;;) {
    std::vector<Proxy*> todo;
    bool done = false;
    bool go_on = false;
    {
      MutexCond::Hold hold(mc);
      close_lane_locked();
      settle_lane_locked(stepped);
      if (deferred.empty()) {
        busy = false;
        if (state == AgentState::running) {
          if (!stopping && coalesced && !pending.empty()) {
            queue_locked(pending.front());
          } else {
            become_idle_locked();
          }
        }
        mc.broadcast();
        done = true;
        go_on = !stopping;
      } else {
        todo.swap(deferred);
      }
    }
    if (done) {
      if (pooled) pool_pay_wake();  // for a step queued again, with the lock released
      return go_on;
    }
    for (Proxy* proxy : todo)
      end_subscription(proxy);
  }
}

void AgentLife::finish() {
  internal::quiet_untrack(quiet.get());
  MutexCond::Hold hold(mc);
  close_lane_locked();
  lane_unsettled = false;
  busy = false;
  ended = true;
  if (state == AgentState::running) state = AgentState::idle;
  refresh_lane_locked();
  mc.broadcast();
}

void AgentLife::fail(std::exception_ptr e, const char* where) {
  const std::string what =
      exception_text(e, "an exception of a type not derived from std::exception");
  std::fprintf(stderr, "kelvora: agent %u stopped: exception from %s: %s\n", tid, where,
               what.c_str());
  MutexCond::Hold hold(mc);
  close_lane_locked();
  if (!error) error = e;
  stopping = true;
  refresh_lane_locked();
  mc.broadcast();
}

bool AgentLife::request_stop(bool destroying, bool wake) {
  MutexCond::Hold hold(mc);
  close_lane_locked(wake);
  const bool first = destroying ? !gone : !stopping;
  if (destroying) gone = true;
  stopping = true;
  refresh_lane_locked();
  if (wake) mc.broadcast();
  return first;
}

void AgentLife::wake_thread(void* life) {
  AgentLife& l = *static_cast<AgentLife*>(life);
  {
    MutexCond::Hold hold(l.mc);
    l.mc.broadcast();
  }
  futex_wake_all(l.lane_futex());  // asleep on the word, closed without waking it
}

void AgentLife::await_end() {
  MutexCond::Hold hold(mc);
  if (!pooled) {
    while (!ended)
      mc.wait();
    return;
  }
  if (state == AgentState::queued && pool_unlink(*this)) {
    init_queued = false;
    become_idle_locked();
  }
  while (state == AgentState::queued || state == AgentState::running)
    mc.wait();
}

// The thread becomes busy only under `mc` while not stopping, so once
// stopping is set and busy is seen false it never touches the object again.
void AgentLife::await_untouched() {
  MutexCond::Hold hold(mc);
  while (busy && !ended)
    mc.wait();
}

std::exception_ptr AgentLife::failure() {
  MutexCond::Hold hold(mc);
  return error;
}

AgentLife::Sources::iterator AgentLife::find_source_locked(uint32_t pid) {
  const auto it = std::lower_bound(sources.begin(), sources.end(), pid,
                                   [](const auto& e, uint32_t p) { return e.first < p; });
  return it != sources.end() && it->first == pid ? it : sources.end();
}

void AgentLife::add_source(uint32_t pid, AgentSource source) {
  MutexCond::Hold hold(mc);
  const auto it = std::lower_bound(sources.begin(), sources.end(), pid,
                                   [](const auto& e, uint32_t p) { return e.first < p; });
  if (it == sources.end() || it->first != pid) sources.emplace(it, pid, source);
}

bool AgentLife::take_source(uint32_t pid, bool timer, AgentSource* out) {
  MutexCond::Hold hold(mc);
  const auto it = find_source_locked(pid);
  if (it == sources.end() || it->second.is_timer() != timer) return false;
  *out = it->second;
  sources.erase(it);
  sources_gen.fetch_add(1, std::memory_order_release);
  return true;
}

AgentLife::Detach AgentLife::take_subscription(uint32_t pid, bool own_step, Proxy** out) {
  MutexCond::Hold hold(mc);
  const auto it = find_source_locked(pid);
  if (it == sources.end() || it->second.is_timer()) return Detach::none;
  if (!own_step) close_lane_locked();  // `busy` is then current, and no step starts unseen
  *out = it->second.proxy;
  Detach how = Detach::now;
  if (!own_step && busy) {
    deferred.push_back(*out);  // first: may throw, and then nothing changed
    how = Detach::deferred;
  } else if (!own_step) {
    ++detaching;
  }
  sources.erase(it);
  sources_gen.fetch_add(1, std::memory_order_release);
  return how;
}

void AgentLife::end_detaching() {
  MutexCond::Hold hold(mc);
  --detaching;
  mc.broadcast();
}

std::vector<Proxy*> AgentLife::take_deferred() {
  MutexCond::Hold hold(mc);
  std::vector<Proxy*> all;
  all.swap(deferred);
  return all;
}

AgentLife::Sources AgentLife::take_all_sources() {
  MutexCond::Hold hold(mc);
  Sources all;
  all.swap(sources);
  sources_gen.fetch_add(1, std::memory_order_release);
  return all;
}

void AgentLife::set_delivery(Delivery mode) {
  MutexCond::Hold hold(mc);
  close_lane_locked();
  coalesced = mode == Delivery::coalesced;
  refresh_lane_locked();
  if (!coalesced) pending.clear();
  mc.broadcast();  // an idle thread agent may open its lane again
}

}  // namespace internal
}  // namespace kelvora

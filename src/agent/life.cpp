// SPDX-License-Identifier: Apache-2.0
#include "agent/life.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "clock/time.h"
#include "space/lock.h"
#include "stats/stats.h"
#include "trace/trace.h"

namespace kelvora {
namespace internal {

thread_local AgentLife* t_agent = nullptr;

namespace {

// About 5-10 us of pauses on current x86-64 cores.
constexpr int kWakeSpins = 128;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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

void AgentLife::refresh_absorbing_locked() {
  uint32_t absorb = 0;
  if (stopping) {
    absorb = kAbsorbAll;
  } else if ((state == AgentState::queued || state == AgentState::running) &&
             !(coalesced && !init_queued)) {
    absorb = state == AgentState::running || pooled || init_queued ? kAbsorbAll : wake_pid;
  }
  absorbing.store(absorb, std::memory_order_relaxed);
}

void AgentLife::queue_locked(uint32_t pid, bool signal) {
  state = AgentState::queued;
  wake_pid = pid;
  refresh_absorbing_locked();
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
  refresh_absorbing_locked();
}

void AgentLife::become_idle_locked() {
  state = AgentState::idle;
  refresh_absorbing_locked();
  internal::quiet_set(quiet.get(), true);
}

void AgentLife::deliver(uint32_t pid) {
  const uint32_t absorb = absorbing.load(std::memory_order_acquire);
  if (absorb == kAbsorbAll || (absorb == pid && pid != 0)) {
    internal::stats::add(internal::stats::wakes_lost);  // as under the lock, which it spares
    return;
  }
  bool delivered = true;
  bool signal_thread = false;
  {
    MutexCond::Hold hold(mc);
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
              refresh_absorbing_locked();
            }
          }
          break;
      }
    }
  }
  // A thread agent's thread is signalled with the lock released: woken at
  // once (on this core, say), it would otherwise find the lock held and
  // sleep again until its release.
  if (signal_thread) mc.broadcast();
  internal::stats::add(delivered ? internal::stats::wakes_delivered : internal::stats::wakes_lost);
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
// at once by a writer in a loop. Watching `absorbing` (0 while idle) for a
// few microseconds first lets that wake-up find the thread awake: the writer
// then takes the lock and signals nobody, with no system call on either side.
bool AgentLife::await_wake(uint32_t* pid, bool spin) {
  for (int i = 0; spin && i < kWakeSpins && absorbing.load(std::memory_order_relaxed) == 0; ++i)
    spin_pause();
  MutexCond::Hold hold(mc);
  while (state != AgentState::queued && !stopping)
    mc.wait();
  *pid = wake_pid;
  return !stopping;
}

AgentLife::Wake AgentLife::enter(uint32_t* pid) {
  MutexCond::Hold hold(mc);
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
      if (sources.count(p) != 0) step_pids.push_back(p);
    }
    pending.clear();
  } else if (sources.count(wake_pid) != 0) {
    step_pids.push_back(wake_pid);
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
  for (;;) {
    std::vector<Proxy*> todo;
    {
      MutexCond::Hold hold(mc);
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
        return !stopping;
      }
      todo.swap(deferred);
    }
    for (Proxy* proxy : todo)
      end_subscription(proxy);
  }
}

void AgentLife::finish() {
  internal::quiet_untrack(quiet.get());
  MutexCond::Hold hold(mc);
  busy = false;
  ended = true;
  if (state == AgentState::running) state = AgentState::idle;
  refresh_absorbing_locked();
  mc.broadcast();
}

void AgentLife::fail(std::exception_ptr e, const char* where) {
  std::string what = "an exception of a type not derived from std::exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  std::fprintf(stderr, "kelvora: agent %u stopped: exception from %s: %s\n", tid, where,
               what.c_str());
  MutexCond::Hold hold(mc);
  if (!error) error = e;
  stopping = true;
  mc.broadcast();
}

bool AgentLife::request_stop(bool destroying, bool wake) {
  MutexCond::Hold hold(mc);
  const bool first = destroying ? !gone : !stopping;
  if (destroying) gone = true;
  stopping = true;
  if (wake) mc.broadcast();
  return first;
}

void AgentLife::wake_thread(void* life) {
  AgentLife& l = *static_cast<AgentLife*>(life);
  MutexCond::Hold hold(l.mc);
  l.mc.broadcast();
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

void AgentLife::add_source(uint32_t pid, AgentSource source) {
  MutexCond::Hold hold(mc);
  sources.emplace(pid, source);
}

bool AgentLife::take_source(uint32_t pid, bool timer, AgentSource* out) {
  MutexCond::Hold hold(mc);
  const auto it = sources.find(pid);
  if (it == sources.end() || it->second.is_timer() != timer) return false;
  *out = it->second;
  sources.erase(it);
  return true;
}

AgentLife::Detach AgentLife::take_subscription(uint32_t pid, bool own_step, Proxy** out) {
  MutexCond::Hold hold(mc);
  const auto it = sources.find(pid);
  if (it == sources.end() || it->second.is_timer()) return Detach::none;
  *out = it->second.proxy;
  Detach how = Detach::now;
  if (!own_step && busy) {
    deferred.push_back(*out);  // first: may throw, and then nothing changed
    how = Detach::deferred;
  } else if (!own_step) {
    ++detaching;
  }
  sources.erase(it);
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

std::map<uint32_t, AgentSource> AgentLife::take_all_sources() {
  MutexCond::Hold hold(mc);
  std::map<uint32_t, AgentSource> all;
  all.swap(sources);
  return all;
}

void AgentLife::set_delivery(Delivery mode) {
  MutexCond::Hold hold(mc);
  coalesced = mode == Delivery::coalesced;
  refresh_absorbing_locked();
  if (!coalesced) pending.clear();
}

}  // namespace internal
}  // namespace kelvora

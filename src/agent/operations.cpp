// SPDX-License-Identifier: Apache-2.0
// An agent's operations: construction and destruction, stop and kill, and the
// timers and subscriptions it attaches, the same for thread and pooled agents.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "agent/life.h"
#include "space/lock.h"

namespace kelvora {

Agent::Agent(std::string args) : Agent(std::move(args), internal::take_pooled_construction()) {}

Agent::Agent(std::string args, bool pooled)
    : Thread(nullptr, !pooled),
      init_args(std::move(args)),
      monitor(),
      _pooled(pooled),
      _life(std::make_shared<internal::AgentLife>(this, pooled)) {
  internal::AgentLife& life = *_life;
  life.tid = tid();
  internal::MonitorAccess::core(monitor).redirect(_life,
                                                  &life.lane);  // before any proxy is bound to it
  if (!pooled) {
    if (created()) life.quiet = internal::quiet_track("agent " + std::to_string(tid()));
    // A created thread uses the object from its release until it first sleeps.
    internal::MutexCond::Hold hold(life.mc);
    life.busy = created();
    life.ended = !created();
  }
  internal::register_agent(life);
}

Agent::~Agent() {
  retire();
}

void Agent::retire() {
  internal::AgentLife& life = *_life;
  // A thread agent's thread is not woken here but by the reaper that joins
  // it: waking a sleeping thread costs a system call, often an interrupt of
  // an idle core, and destroying many agents in turn should not wait for
  // each. A thread in a step sees the stop when the step ends.
  if (!life.request_stop(true, _pooled)) return;  // retired already
  internal::MonitorAccess::core(monitor).close();
  internal::unregister_agent(life);
  // A thread still held (a subclass constructor threw, or the object was not
  // created through Started) is abandoned: it ends without touching it.
  if (!_pooled && !abandon()) life.finish();
  if (internal::t_agent != &life) {
    internal::WaitEdge edge(&life);
    if (edge.cycle) {
      std::fprintf(stderr, "%s; destruction refused\n",
                   internal::cycle_message(tid(), "destruction").c_str());
      std::abort();
    }
    // Called inside a walk, the step may be waiting for space_lock.
    internal::WalkPause pause;
    if (_pooled) {
      life.await_end();
    } else {
      // The thread's exit is not waited for: it touches nothing of the
      // object after its step, and the reaper joins it, overlapping the
      // exits of many agents destroyed in turn.
      life.await_untouched();
      join_once(_life);
    }
  }
  if (_pooled) internal::quiet_untrack(life.quiet.get());
  reclaim_sources();
}

void Agent::stop() {
  internal::AgentLife& life = *_life;
  if (internal::t_agent == &life) {
    life.request_stop(false);  // no step after the one under way
    return;
  }
  if (life.request_stop(false) && !_pooled) {
    internal::MonitorAccess::core(monitor).close();
    if (!abandon()) life.finish();
  }
  {
    internal::WaitEdge edge(&life);
    if (edge.cycle) throw std::logic_error(internal::cycle_message(tid(), "stop()"));
    internal::WalkPause pause;  // called inside a walk, the step may be waiting for space_lock
    life.await_end();
    if (!_pooled) join_once();
  }
  if (_pooled) internal::quiet_untrack(life.quiet.get());
  if (std::exception_ptr e = life.failure()) std::rethrow_exception(e);
}

void Agent::join_once(std::shared_ptr<internal::AgentLife> later) {
  internal::AgentLife& life = *_life;
  {
    internal::MutexCond::Hold hold(life.mc);
    if (life.join_claimed) {
      while (!life.joined)
        life.mc.wait();
      return;
    }
    life.join_claimed = true;
  }
  if (later) {
    // Marked before the hand-over, without a signal: the reaper's wake-up of
    // the thread, on the same condition, wakes whoever else waits.
    {
      internal::MutexCond::Hold hold(life.mc);
      life.joined = true;
    }
    join_later(&internal::AgentLife::wake_thread, std::move(later));
    return;
  }
  join();
  internal::MutexCond::Hold hold(life.mc);
  life.joined = true;
  life.mc.broadcast();
}

void Agent::reclaim_sources() {
  for (Proxy* proxy : _life->take_deferred())
    internal::end_subscription(proxy);
  for (auto& entry : _life->take_all_sources()) {
    internal::AgentSource& source = entry.second;
    if (source.is_timer()) {
      internal::cancel_timer(source);
    } else {
      internal::end_subscription(source.proxy);
    }
  }
}

void Agent::kill() {
  _life->killed.store(true);
}

void Agent::set_delivery(Delivery mode) {
  _life->set_delivery(mode);
}

const std::vector<unsigned int>& Agent::fired_pids() const {
  return _life->step_pids;
}

unsigned int Agent::timer_attach(int delay_ms, int period_ms, int align_ms) {
  if (_pooled) {
    uint32_t pid = 0;
    internal::PoolTimer* timer = internal::pool_timer_new_source(*_life, monitor, pid);
    try {
      internal::pool_timer_start(timer, delay_ms, period_ms, align_ms);
    } catch (...) {
      internal::AgentSource unused;
      _life->take_source(pid, true, &unused);
      internal::pool_timer_cancel(timer);
      throw;
    }
    return pid;
  }
  auto proxy = std::make_unique<Proxy>(monitor);
  const uint32_t pid = proxy->pid();
  std::unique_ptr<Timer> timer(new Timer(std::move(proxy)));  // owns the proxy
  _life->add_source(pid, {nullptr, timer.get()});
  try {
    timer->start(delay_ms, period_ms, align_ms);
  } catch (...) {
    internal::AgentSource unused;
    _life->take_source(pid, true, &unused);
    throw;  // the timer was not queued: freed here with its proxy
  }
  timer.release();  // owned through the agent's sources; freed by cancel()
  return pid;
}

bool Agent::timer_cancel(unsigned int pid) {
  internal::AgentSource source;
  if (!_life->take_source(pid, true, &source)) return false;
  internal::cancel_timer(source);  // no trigger after this; timer and proxy freed
  return true;
}

unsigned int Agent::trigger_attach(std::string block_mask, int trigger_type) {
  auto proxy = std::make_unique<Proxy>(monitor);
  const uint32_t pid = proxy->pid();
  _life->add_source(pid, {proxy.get(), nullptr});
  Space* space = Space::getSpace();
  try {
    space->trigger_attach(std::move(block_mask), proxy.get(), trigger_type);
  } catch (...) {
    internal::AgentSource unused;
    _life->take_source(pid, false, &unused);
    // Whatever the failed attach left of the subscription goes with it; if
    // even that fails, the proxy is kept (never freed) rather than left
    // dangling in the space.
    try {
      space->trigger_detach(proxy.get());
    } catch (...) {
      proxy.release();
    }
    throw;
  }
  proxy.release();  // owned through the agent's sources from here on
  return pid;
}

bool Agent::trigger_detach(unsigned int pid) {
  internal::AgentLife& life = *_life;
  Proxy* proxy = nullptr;
  const bool own_step = internal::t_agent == &life;
  switch (life.take_subscription(pid, own_step, &proxy)) {
    case internal::AgentLife::Detach::none:
      return false;
    case internal::AgentLife::Detach::deferred:
      return true;
    case internal::AgentLife::Detach::now:
      break;
  }
  internal::end_subscription(proxy);
  if (!own_step) life.end_detaching();
  return true;
}

namespace internal {

void await_agent_end(Agent& agent) {
  internal::AgentLife& life = AgentAccess::life(agent);
  if (!agent.pooled()) {
    {
      internal::MutexCond::Hold hold(life.mc);
      while (!life.ended)
        life.mc.wait();
    }
    AgentAccess::join(agent);
    return;
  }
  internal::MutexCond::Hold hold(life.mc);
  while (!life.stopping || life.state == internal::AgentState::queued ||
         life.state == internal::AgentState::running)
    life.mc.wait();
}

}  // namespace internal

}  // namespace kelvora

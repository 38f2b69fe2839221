// An agent's operations: construction and destruction, stop and kill, and the
// timers and subscriptions it attaches, the same for thread and pooled agents.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "agent/life.h"
#include "space/lock.h"

namespace kelvora {

Agent::Agent(std::string args) : Agent(std::move(args), detail::take_pooled_construction()) {}

Agent::Agent(std::string args, bool pooled)
    : Thread(nullptr, !pooled),
      init_args(std::move(args)),
      monitor(),
      _pooled(pooled),
      _life(std::make_shared<detail::AgentLife>(this, pooled)) {
  detail::AgentLife& life = *_life;
  life.tid = tid();
  monitor._core->redirect(_life);  // before any proxy is bound to it
  if (!pooled) {
    if (created()) life.quiet = internal::quiet_track("agent " + std::to_string(tid()));
    // A created thread uses the object from its release until it first sleeps.
    detail::MutexCond::Hold hold(life.mc);
    life.busy = created();
    life.ended = !created();
  }
  detail::register_agent(life);
}

Agent::~Agent() {
  retire();
}

void Agent::retire() {
  detail::AgentLife& life = *_life;
  if (!life.request_stop(true)) return;  // retired already
  monitor._core->close();
  detail::unregister_agent(life);
  // A thread still held (a subclass constructor threw, or the object was not
  // created through Started) is abandoned: it ends without touching it.
  if (!_pooled && !abandon()) life.never_runs();
  if (detail::t_agent != &life) {
    detail::WaitEdge edge(&life);
    if (edge.cycle) {
      std::fprintf(stderr, "%s; destruction refused\n",
                   detail::cycle_message(tid(), "destruction").c_str());
      std::abort();
    }
    // Called inside a walk, the step may be waiting for space_lock.
    detail::WalkPause pause;
    life.await_end();
    if (!_pooled) join_once();
  }
  if (_pooled) internal::quiet_untrack(life.quiet.get());
  reclaim_sources();
}

void Agent::stop() {
  detail::AgentLife& life = *_life;
  if (detail::t_agent == &life) {
    life.request_stop(false);  // no step after the one under way
    return;
  }
  if (life.request_stop(false) && !_pooled) {
    monitor._core->close();
    if (!abandon()) life.never_runs();
  }
  {
    detail::WaitEdge edge(&life);
    if (edge.cycle) throw std::logic_error(detail::cycle_message(tid(), "stop()"));
    detail::WalkPause pause;  // called inside a walk, the step may be waiting for space_lock
    life.await_end();
    if (!_pooled) join_once();
  }
  if (_pooled) internal::quiet_untrack(life.quiet.get());
  if (std::exception_ptr e = life.failure()) std::rethrow_exception(e);
}

void Agent::join_once() {
  detail::AgentLife& life = *_life;
  {
    detail::MutexCond::Hold hold(life.mc);
    if (life.join_claimed) {
      while (!life.joined)
        life.mc.wait();
      return;
    }
    life.join_claimed = true;
  }
  join();
  detail::MutexCond::Hold hold(life.mc);
  life.joined = true;
  life.mc.broadcast();
}

void Agent::reclaim_sources() {
  for (Proxy* proxy : _life->take_deferred())
    detail::end_subscription(proxy);
  for (auto& entry : _life->take_all_sources()) {
    detail::AgentSource& source = entry.second;
    if (source.is_timer()) {
      detail::cancel_timer(source);
    } else {
      detail::end_subscription(source.proxy);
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
    detail::PoolTimer* timer = detail::pool_timer_new(*_life, monitor);
    const uint32_t pid = detail::pool_timer_pid(timer);
    try {
      _life->add_source(pid, {nullptr, nullptr, timer});
    } catch (...) {
      detail::pool_timer_cancel(timer);
      throw;
    }
    try {
      detail::pool_timer_start(timer, delay_ms, period_ms, align_ms);
    } catch (...) {
      detail::AgentSource unused;
      _life->take_source(pid, true, &unused);
      detail::pool_timer_cancel(timer);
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
    detail::AgentSource unused;
    _life->take_source(pid, true, &unused);
    throw;  // the timer was not queued: freed here with its proxy
  }
  timer.release();  // owned through the agent's sources; freed by cancel()
  return pid;
}

bool Agent::timer_cancel(unsigned int pid) {
  detail::AgentSource source;
  if (!_life->take_source(pid, true, &source)) return false;
  detail::cancel_timer(source);  // no trigger after this; timer and proxy freed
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
    detail::AgentSource unused;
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
  detail::AgentLife& life = *_life;
  Proxy* proxy = nullptr;
  const bool own_step = detail::t_agent == &life;
  switch (life.take_subscription(pid, own_step, &proxy)) {
    case detail::AgentLife::Detach::none:
      return false;
    case detail::AgentLife::Detach::deferred:
      return true;
    case detail::AgentLife::Detach::now:
      break;
  }
  detail::end_subscription(proxy);
  if (!own_step) life.end_detaching();
  return true;
}

namespace internal {

void await_agent_end(Agent& agent) {
  detail::AgentLife& life = *agent._life;
  if (!agent.pooled()) {
    {
      detail::MutexCond::Hold hold(life.mc);
      while (!life.ended)
        life.mc.wait();
    }
    agent.join_once();
    return;
  }
  detail::MutexCond::Hold hold(life.mc);
  while (!life.stopping || life.state == detail::AgentState::queued ||
         life.state == detail::AgentState::running)
    life.mc.wait();
}

}  // namespace internal

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// Every live agent, thread or pooled, for stats(), and who waits for whom, to
// refuse a wait that would close a cycle.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/life.h"
#include "stats/stats.h"

namespace kelvora {
namespace internal {

namespace {

// Its lock is taken while no other lock is held.
struct Registry {
  MutexCond mc;
  AgentLife* first KELVORA_GUARDED_BY(mc) = nullptr;
};

Registry& registry() {
  static Registry* const r = new Registry();  // used until the process ends
  return *r;
}

}  // namespace

void register_agent(AgentLife& life) {
  Registry& r = registry();
  MutexCond::Hold hold(r.mc);
  life.next = r.first;
  if (r.first != nullptr) r.first->prev = &life;
  r.first = &life;
}

void unregister_agent(AgentLife& life) {
  Registry& r = registry();
  MutexCond::Hold hold(r.mc);
  (life.prev != nullptr ? life.prev->next : r.first) = life.next;
  if (life.next != nullptr) life.next->prev = life.prev;
  life.prev = life.next = nullptr;
}

WaitEdge::WaitEdge(AgentLife* target) : _me(t_agent) {
  if (_me == nullptr) return;
  Registry& r = registry();
  MutexCond::Hold hold(r.mc);
  for (AgentLife* l = target; l != nullptr; l = l->waiting_for) {
    if (l == _me) {
      cycle = true;
      _me = nullptr;
      return;
    }
  }
  _me->waiting_for = target;
}

WaitEdge::~WaitEdge() {
  if (_me == nullptr) return;
  Registry& r = registry();
  MutexCond::Hold hold(r.mc);
  _me->waiting_for = nullptr;
}

std::string cycle_message(uint32_t target, const char* call) {
  return "kelvora: " + std::string(call) + " of agent " + std::to_string(target) +
         " from the step of agent " + std::to_string(t_agent->tid) + " would deadlock: agent " +
         std::to_string(target) + " is waiting for agent " + std::to_string(t_agent->tid) +
         " to end";
}

}  // namespace internal

namespace internal {
namespace stats {

void append_agents(std::vector<AgentStats>& out) {
  internal::Registry& r = internal::registry();
  {
    internal::MutexCond::Hold hold(r.mc);
    for (internal::AgentLife* l = r.first; l != nullptr; l = l->next)
      out.push_back({l->tid, l->steps.load(std::memory_order_relaxed),
                     l->step_ns.load(std::memory_order_relaxed),
                     l->type.load(std::memory_order_relaxed), l->pooled ? "pooled" : "thread",
                     l->last_pid.load(std::memory_order_relaxed)});
  }
  std::sort(out.begin(), out.end(),
            [](const AgentStats& a, const AgentStats& b) { return a.thread < b.thread; });
}

}  // namespace stats
}  // namespace internal
}  // namespace kelvora

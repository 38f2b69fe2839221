// SPDX-License-Identifier: Apache-2.0
// The loop of a thread agent: the start delay, init, then one step per
// wake-up, on the agent's own thread.
#include <memory>
#include <typeinfo>

#include "agent/life.h"
#include "space/lock.h"
#include "timer/timer_herd.h"

namespace kelvora {

namespace internal {
std::atomic<AgentWakeHook> agent_wake_hook{nullptr};
}  // namespace internal

namespace internal {
namespace {

constexpr int kAgentStartDelayMs = 100;

// Sets and clears t_agent, and marks the thread ended on every way out of run.
class RunScope {
 public:
  explicit RunScope(AgentLife& life) : _life(life) {
    t_agent = &life;
    internal::quiet_adopt(life.quiet.get());
  }
  ~RunScope() {
    internal::quiet_adopt(nullptr);
    end_walks_of_this_thread();  // an iterator kept by a failed step holds nothing
    t_agent = nullptr;
    _life.finish();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  AgentLife& _life;
};

}  // namespace
}  // namespace internal

void Agent::run(void*) {
  // Everything the thread needs once the object may be gone is held here.
  const std::shared_ptr<internal::AgentLife> life = _life;
  internal::RunScope scope(*life);
  if (life->quiet)
    internal::quiet_relabel(life->quiet.get(), internal::thread_label(tid(), typeid(*this)));
  if (!life->start_after(internal::kAgentStartDelayMs)) return;
  if (!internal::run_init(*life)) return;
  bool herd = false;
  for (;;) {
    internal::end_walks_of_this_thread();  // never wait while holding space_lock
    if (!life->leave()) return;            // stopped from a step
    uint32_t pid = 0;
    // After a herd's wake-up no other wake-up is near: no spinning for one.
    if (!life->await_wake(&pid, !herd)) return;  // stopped or destroyed
    herd = internal::help_herd();                // woken with a herd of timers: wake others first
    if (const internal::AgentWakeHook hook = internal::agent_wake_hook.load()) hook(pid);
    switch (life->enter(&pid)) {
      case internal::AgentLife::Wake::end:
        return;
      case internal::AgentLife::Wake::drop:  // cancelled or detached
      case internal::AgentLife::Wake::init:  // never queued for a thread agent
        continue;
      case internal::AgentLife::Wake::step:
        break;
    }
    if (!internal::run_step(*life, pid)) return;
  }
}

}  // namespace kelvora

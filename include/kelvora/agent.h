// Agents: a thread with one monitor that runs one step per wake-up, and the
// operations through which it uses timers and the shared space.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "kelvora/space.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

namespace kelvora {

namespace detail {
struct AgentLife;
}  // namespace detail

// The base class of every agent: a thread with one monitor that sleeps until
// a timer or a subscription of its own wakes it, and then runs one step.
//
// Create agents as `Started<MyAgent> a(args)`. The thread sleeps 100 ms,
// calls `init` once with the constructor's string, then for every wake-up
// calls `sense_select_act` with the pid of the waking proxy, until it wakes
// after `kill`. Triggers that fire while the thread is not waiting are lost.
//
// Destroying an agent retires its thread: a step in progress on another
// thread is finished first (the destructor waits for it), no further step or
// init runs, the thread ends without touching the object, and later timer
// expiries, writes and sweeps that reach its proxies do nothing.
class Agent : public Thread {
 public:
  explicit Agent(std::string args);
  ~Agent();

  // Makes the thread leave its loop at its next wake-up. Wakes nobody. Any
  // thread.
  void kill();

  // Starts a new timer that wakes this agent and returns its pid: the first
  // expiry is now, aligned on the `align_ms` grid (none for 0 or below), plus
  // `delay_ms`; then every `period_ms` (once for 0).
  unsigned int timer_attach(int delay_ms, int period_ms, int align_ms);

  void run(void* args) override;

 protected:
  virtual void init(std::string args) = 0;
  virtual void sense_select_act(int pid) = 0;

  // Subscribes a new proxy of this agent to the blocks that `block_mask`
  // matches and returns its pid.
  unsigned int trigger_attach(std::string block_mask, int trigger_type);

  template <class T>
  void space_write(std::string name, const T& value, int validity_ms, float priority) {
    Space::getSpace()->write(std::move(name), value, validity_ms, priority);
  }
  Space::MatchingSet::const_iterator space_read_begin(int pid) {
    return Space::getSpace()->read_begin(pid);
  }
  Space::MatchingSet::const_iterator space_read_end(int pid) {
    return Space::getSpace()->read_end(pid);
  }

  // Called by Started<T>'s destructor before the subclass is destroyed.
  void retire();

 private:
  std::string init_args;
  Monitor monitor;
  std::atomic<bool> killed;
  // Shared with the agent's thread: tells it whether the object still exists
  // and tells the destructor whether the thread is inside a step.
  std::shared_ptr<detail::AgentLife> _life;
};

}  // namespace kelvora

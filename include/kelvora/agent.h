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
// after `kill`, or `stop` is called. Triggers that fire while the thread is
// not waiting are lost.
//
// An exception that escapes `init` or a step stops the agent: the message is
// written to standard error, no further step runs, and `stop()` rethrows the
// exception. The rest of the program goes on.
//
// The agent owns the timers and subscriptions it attaches. Destroying an
// agent first makes its thread stop touching it: a step in progress on
// another thread is finished, the thread is woken and joined, no further
// init or step runs. Then its timers are cancelled and its subscriptions
// detached, so nothing of it stays in the timer thread or the space.
// Destroying a stopped agent returns at once. An agent destroyed from its
// own step does not wait; its thread ends after the step without touching
// the object. An agent whose subclass constructor throws is destroyed the
// same way: its thread never runs and the exception reaches the creator.
//
// Waiting for another agent's thread (in `stop` or the destructor) from a
// step of an agent that the other one is itself waiting for would deadlock:
// `stop` refuses it with std::logic_error, the destructor with a message on
// standard error and std::abort(). Stop both first from outside to end
// agents that destroy each other. Stopped or destroyed from inside a walk,
// the walk lets go of the space's lock while it waits for the agent's step
// (which may need the lock) and takes it again before the call returns; see
// kelvora/space.h.
//
// Thread safety: `kill`, `stop`, `timer_attach`, `timer_cancel` and the
// protected operations may be called from any thread while the agent exists;
// `init` and `sense_select_act` run only on the agent's own thread. The
// agent's own lock is taken only briefly and never held while calling into
// the space, the timer thread or user code.
class Agent : public Thread {
 public:
  explicit Agent(std::string args);
  ~Agent();

  // Makes the thread leave its loop at its next wake-up. Wakes nobody. Any
  // thread.
  void kill();

  // Ends the agent: no init or step starts after the call, a waiting thread
  // is woken, a step in progress on another thread is finished, and the
  // thread is joined before the call returns (an agent in its start delay
  // ends it without running init). Called from the agent's own step, it only
  // marks the stop: the loop ends when the step returns. Idempotent; then
  // rethrows the exception that stopped the agent, if one did (every call).
  // Throws std::logic_error, after marking the stop, if waiting would
  // deadlock (see above).
  void stop();

  // Starts a new timer that wakes this agent and returns its pid: the first
  // expiry is now, aligned on the `align_ms` grid (none for 0 or below), plus
  // `delay_ms`; then every `period_ms` (once for 0).
  unsigned int timer_attach(int delay_ms, int period_ms, int align_ms);

  // Cancels the timer that `timer_attach` returned as `pid`: from the return
  // on it never wakes this agent again, a wake of it already waiting in the
  // monitor included (the loop drops it). Returns whether `pid` named a live
  // (not yet cancelled) timer of this agent. Any thread.
  bool timer_cancel(unsigned int pid);

  void run(void* args) override;

 protected:
  virtual void init(std::string args) = 0;
  virtual void sense_select_act(int pid) = 0;

  // Subscribes a new proxy of this agent to the blocks that `block_mask`
  // matches and returns its pid.
  unsigned int trigger_attach(std::string block_mask, int trigger_type);

  // Detaches the subscription that `trigger_attach` returned as `pid`: from
  // the return on it never wakes this agent again (a wake already in the
  // monitor is dropped), it is attached to no block and pending for none,
  // and a walk of `pid` is empty. Returns whether `pid` named a live
  // subscription of this agent. Called from another thread during a step,
  // the space lets go of the subscription when that step ends (a walk inside
  // that step still sees the pid's blocks). Never waits for a step.
  bool trigger_detach(unsigned int pid);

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

  // Called by Started<T>'s destructor before the subclass is destroyed, and
  // again by ~Agent (then it does nothing).
  void retire();

 private:
  void join_once();
  void reclaim_sources();

  std::string init_args;
  Monitor monitor;
  std::atomic<bool> killed;
  // Shared with the agent's thread: whether the object still exists, whether
  // the thread is inside a step, the live timers and subscriptions, figures.
  std::shared_ptr<detail::AgentLife> _life;
};

}  // namespace kelvora

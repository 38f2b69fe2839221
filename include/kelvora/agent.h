// SPDX-License-Identifier: Apache-2.0
// Agents: an object that runs one step per wake-up, on a thread of its own
// (Started<T>) or on the shared pool of worker threads (Pooled<T>), and the
// operations through which it uses timers and the shared space.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvora/space.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"

namespace kelvora {

namespace internal {
struct AgentLife;
struct AgentAccess;
class PooledStart;
}  // namespace internal

// What happens to a wake-up that comes while its agent cannot take it (a
// step of it is queued or under way).
enum class Delivery {
  // The monitor's rule, the default: the wake-up is lost (and counted as
  // lost in kelvora::stats()). A thread agent whose wake is not yet taken
  // takes the last pid instead; a pooled agent keeps the first.
  latest,
  // Nothing is lost: exactly one more step follows the current one, and that
  // step's fired_pids() lists every pid that fired since the previous step
  // began, each once, oldest first (its pid argument is the first of them).
  coalesced,
};

// The base class of every agent: it sleeps until a timer or a subscription of
// its own wakes it, and then runs one step.
//
// Create agents as `Started<MyAgent> a(args)`, on a thread of their own, or
// as `Pooled<MyAgent> a(args)` (below), on the shared pool; the same class
// serves both. The agent waits 100 ms, calls `init` once with the
// constructor's string, then for every wake-up calls `sense_select_act` with
// the pid of the waking proxy, until it wakes after `kill`, or `stop` is
// called. Triggers that fire during the start delay, during `init`, or while
// a step is queued or under way are lost, unless the agent asked for
// Delivery::coalesced. At most one init or step of an agent runs at a time.
//
// An exception that escapes `init` or a step stops the agent: the message is
// written to standard error, no further step runs, and `stop()` rethrows the
// exception. The rest of the program goes on.
//
// The agent owns the timers and subscriptions it attaches. Destroying an
// agent first makes its thread stop touching it: a step in progress on
// another thread is finished, the thread is woken, no further init or step
// runs. The destructor does not wait for the thread's exit: the library
// joins it in the background, and before the process exits. Then its timers are cancelled and its
// subscriptions detached, so nothing of it stays in the timer thread or the space. Destroying a
// stopped agent returns at once. An agent destroyed from its own step does not wait; its thread
// ends after the step without touching the object. An agent whose subclass constructor throws is
// destroyed the same way: its thread never runs and the exception reaches the creator.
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
// Thread safety: `kill`, `stop`, `set_delivery`, `timer_attach`,
// `timer_cancel` and the protected operations may be called from any thread
// while the agent exists; `init` and `sense_select_act` run only on the
// agent's own thread (for a pooled agent: on one worker for the whole call).
// The agent's own lock is taken only briefly and never held while calling
// into the space, the timer thread or user code.
class Agent : public Thread {
 public:
  explicit Agent(std::string args);
  ~Agent();

  // Whether the agent runs on the shared pool (created through Pooled<T>).
  bool pooled() const { return _pooled; }

  // Chooses what happens to a wake-up that comes while a step is queued or
  // under way (see Delivery); from the call on. Any thread.
  void set_delivery(Delivery mode);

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

  // Inside a step: the pids whose wake-ups this step answers, oldest first,
  // each once (only the step's own pid under Delivery::latest; every pid
  // that fired since the previous step began under Delivery::coalesced,
  // leaving out those cancelled or detached since). Only from the step.
  const std::vector<unsigned int>& fired_pids() const;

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

  // Called by Started<T>'s and Pooled<T>'s destructors before the subclass
  // is destroyed, and again by ~Agent (then it does nothing).
  void retire();

  // Called by Pooled<T> once the most-derived constructor has finished:
  // begins the start delay on the pool.
  void launch_pooled();

 private:
  friend struct internal::AgentAccess;
  Agent(std::string args, bool pooled);
  // Joins the thread once, or with `later` hands it to the reaper, which
  // wakes it through `later` before joining it.
  void join_once(std::shared_ptr<internal::AgentLife> later = nullptr);
  void reclaim_sources();

  std::string init_args;
  Monitor monitor;
  bool _pooled;
  // Shared with whoever runs the agent's steps: whether the object still
  // exists, whether a step is under way, the live timers and subscriptions,
  // the queued wake-up, figures.
  std::shared_ptr<internal::AgentLife> _life;
};

// The shared pool of worker threads that runs every pooled agent's init and
// steps. It starts with the first pooled agent and lasts until the process
// ends; idle workers sleep (no polling). A step that blocks (`delay`, a long
// computation, a wait for another agent) holds its worker, and only its
// worker, until it returns: with every worker blocked, other pooled agents
// wait, so keep blocking steps fewer than the workers. Thread and pooled
// agents mix freely and subscribe to the same blocks.
class Pool {
 public:
  // Sets the number of workers (default: one per core). Only before the
  // first pooled agent: throws std::logic_error once the pool has started,
  // std::invalid_argument for fewer than 1. Any thread.
  static void configure(int threads);
  // The number of workers the pool has, or will have when it starts.
  static int threads();
};

namespace internal {
// Marks, for the Agent constructor that runs next on this thread, that the
// agent is pooled. A base of Pooled<T> ahead of T.
class PooledStart {
 protected:
  PooledStart();
  static void cancel() noexcept;  // T's construction failed before Agent's
};
}  // namespace internal

// Creates a T (any Agent subclass, the same class Started<T> runs) whose init
// and steps run on the shared pool instead of a thread of its own:
// `Pooled<MyAgent> a(args...)`, as a local, a member, a static or with `new`.
// Everything an agent does works the same (see Agent); the agent costs no
// thread and no kernel object, only its memory. On destruction it first
// calls `T::retire()`, which waits for a step under way on a worker and
// takes a queued one off the pool's queue.
template <class T>
class Pooled final : private internal::PooledStart, public T {
  static_assert(std::is_base_of<Agent, T>::value, "Pooled<T> needs an Agent subclass");

 public:
  template <class... Args>
  explicit Pooled(Args&&... args) try : internal
    ::PooledStart(), T(std::forward<Args>(args)...) {
      this->launch_pooled();
    }
  catch (...) {
    internal::PooledStart::cancel();
  }
  ~Pooled() { this->T::retire(); }
};

}  // namespace kelvora

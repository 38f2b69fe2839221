// SPDX-License-Identifier: Apache-2.0
// An agent's life cycle, shared by the two ways of running it: the loop of a
// thread agent (thread_loop.cpp) and the pool's workers (pool.cpp). Not
// installed.
//
// States, under AgentLife::mc:
//   starting  the start delay: wake-ups are lost (but the pooled start's own)
//   idle      waiting: a wake-up makes it queued with that pid
//   queued    a wake-up is taken but its step has not begun; a thread agent
//             is signalled, a pooled one is on the pool's run queue
//   running   in init or a step
// and `stopping` (stop() or destruction began): no init or step starts after.
// Under Delivery::coalesced a wake-up that finds the agent queued or running
// is kept in `pending`, and leaving a step with pids pending queues it again.
// A thread agent with its lane open keeps idle, queued and running in its
// wake word instead, without the lock (AgentLife::lane).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "kelvora/agent.h"
#include "thread/hooks.h"
#include "thread/monitor_core.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace internal {

struct PoolTimer;

// A wake-up source of one agent, owned by it: a timer (which owns its proxy;
// a pooled agent's timers are PoolTimers) or a subscription's proxy.
struct AgentSource {
  Proxy* proxy = nullptr;       // a subscription
  Timer* timer = nullptr;       // a thread agent's timer
  PoolTimer* pooled = nullptr;  // a pooled agent's timer
  bool is_timer() const { return timer != nullptr || pooled != nullptr; }
};

// --- The pooled agents' timers (pool_timers.cpp) ---

// A timer of `life`'s agent, with a pid of its own (from `monitor`).
PoolTimer* pool_timer_new(AgentLife& life, Monitor& monitor);
uint32_t pool_timer_pid(const PoolTimer* t);
// A new timer of `life`'s agent, already among its sources under its pid
// (stored in `pid`); if that throws, the timer is freed and nothing changed.
PoolTimer* pool_timer_new_source(AgentLife& life, Monitor& monitor, uint32_t& pid);
// As Timer::start, on the pooled agents' own timer thread. Throws
// std::invalid_argument for a negative delay or period.
void pool_timer_start(PoolTimer* t, int delay_ms, int period_ms, int align_ms);
// Ends the timer: once it returns, the timer triggers nothing, and it is
// freed. Never under an agent's lock.
void pool_timer_cancel(PoolTimer* t);
// For the pool's workers: serves a chunk of a herd of timers due together,
// if one is waiting (false if none), and whether one is.
bool pool_timers_serve_chunk();
bool pool_timers_have_chunks();
// Cancels any kind of timer source.
void cancel_timer(const AgentSource& source);

// Detaches `proxy` from the space and frees it (kept, never freed, if the
// space still refers to it).
void end_subscription(Proxy* proxy);

enum class AgentState : uint8_t { starting, idle, queued, running };

// What an agent shares with whoever runs it, so that the runner can tell,
// without touching the object, whether the object still exists and whether
// a wake still names a live source. Guarded by `mc`, which is taken only
// briefly and never held while calling out (lock order: docs/architecture.md).
//
// The destructor and stop() set `stopping` and wait until the agent is not
// `busy`; the runner becomes busy only while not stopping, and only busy
// does it touch the object.
struct AgentLife final : WakeSink, std::enable_shared_from_this<AgentLife> {
  AgentLife(Agent* agent, bool is_pooled) : self(agent), pooled(is_pooled) {}

  // A wake-up of `pid`, from a proxy's trigger: schedules a step, keeps the
  // pid for one (coalesced), or is lost. Counted for stats().
  void deliver(uint32_t pid) override;

  // Thread agents, on their thread: records the thread, sleeps `ms` without
  // being busy (cut short by a stop), then enters init.
  bool start_after(int ms);
  // Thread agents: waits until a wake-up is queued (true, with its pid) or
  // the agent is stopping (false); with `spin`, watches for a few
  // microseconds before sleeping.
  bool await_wake(uint32_t* pid, bool spin);

  enum class Wake { init, step, drop, end };
  // Takes the queued wake-up: init (a pooled agent's start), a step, drop
  // (its pid no longer names a live source; idle again) or end (stopping or
  // killed; idle).
  Wake enter(uint32_t* pid);
  // As enter, and deliver, under `mc`: for a closed lane. deliver_locked
  // returns false, changing nothing, if the lane is open.
  Wake enter_locked(uint32_t* pid);
  bool deliver_locked(uint32_t pid);
  // Whether `pid` is among the sources; remembered in live_pid if it is.
  bool source_live(uint32_t pid);

  // Ends the detaches deferred during the step, then leaves `running`: idle,
  // or queued again under Delivery::coalesced with pids pending. False if
  // the agent is stopping.
  bool leave();

  // The thread agent's thread has left `run`, or is known never to enter it
  // (never created, or held and now abandoned); it touches nothing of the
  // object after this.
  void finish();

  // Records the exception that stopped the agent, reports it and marks the
  // stop.
  void fail(std::exception_ptr e, const char* where);

  // Marks the stop, and wakes whoever waits for it unless `wake` is false;
  // returns false if it was marked already.
  bool request_stop(bool destroying, bool wake = true);
  // Wakes whoever waits on `life`'s condition (an AgentLife): the thread,
  // told to stop without being woken, sees the stop.
  static void wake_thread(void* life);
  // Waits until no init or step runs or will run: a thread agent's thread
  // has ended; a pooled agent is neither queued (taken off the run queue
  // if it is) nor running.
  void await_end();
  // Thread agents, once stopping: waits until the thread no longer touches
  // the object (it may still be on its way out of the library).
  void await_untouched();
  std::exception_ptr failure();

  void add_source(uint32_t pid, AgentSource source);
  // Removes the source `pid` if it is of the asked kind; false if none.
  bool take_source(uint32_t pid, bool timer, AgentSource* out);

  enum class Detach { none, now, deferred };
  // Removes the subscription `pid`. Another thread's walk must not overlap
  // the space's detach (the detach frees the pid's matching set, and a walk
  // holds an iterator into it from `read_begin` on), and the agent walks only
  // in init and steps. So, called from elsewhere than the agent's step: while
  // the agent is busy the detach is deferred until after the step (with the
  // proxy in `deferred`); otherwise steps are held off (`detaching`) until
  // end_detaching(). From the agent's own step it runs at once (the space
  // keeps a set that the calling thread walks until its walk ends).
  Detach take_subscription(uint32_t pid, bool own_step, Proxy** out);
  void end_detaching();
  std::vector<Proxy*> take_deferred();
  // Every source, in pid order.
  using Sources = std::vector<std::pair<uint32_t, AgentSource>>;
  Sources take_all_sources();

  void set_delivery(Delivery mode);

  // Makes the agent queued with `pid`: the thread is signalled, or the agent
  // goes on the pool's run queue.
  // A thread agent's thread is signalled only with `signal`; else the caller
  // signals it once it has released `mc`.
  void queue_locked(uint32_t pid, bool signal = true) KELVORA_REQUIRES(mc);
  void note_pending_locked(uint32_t pid) KELVORA_REQUIRES(mc);
  void become_idle_locked() KELVORA_REQUIRES(mc);
  void set_running_locked() KELVORA_REQUIRES(mc);
  void refresh_lane_locked() KELVORA_REQUIRES(mc);
  Sources::iterator find_source_locked(uint32_t pid) KELVORA_REQUIRES(mc);
  bool has_source_locked(uint32_t pid) KELVORA_REQUIRES(mc) {
    return find_source_locked(pid) != sources.end();
  }

  Agent* const self;  // touched only while busy
  const bool pooled;

  MutexCond mc;
  AgentState state KELVORA_GUARDED_BY(mc) = AgentState::starting;
  bool gone KELVORA_GUARDED_BY(mc) = false;      // the object is being destroyed
  bool stopping KELVORA_GUARDED_BY(mc) = false;  // stop() or destruction began
  bool busy KELVORA_GUARDED_BY(mc) = false;      // the runner may touch the object
  bool ended KELVORA_GUARDED_BY(mc) = false;     // a thread agent's thread left run
  bool join_claimed KELVORA_GUARDED_BY(mc) = false;
  bool joined KELVORA_GUARDED_BY(mc) = false;
  bool coalesced KELVORA_GUARDED_BY(mc) = false;
  bool init_queued KELVORA_GUARDED_BY(mc) = false;  // the queued wake-up is the start
  uint32_t wake_pid KELVORA_GUARDED_BY(mc) = 0;     // the queued wake-up's pid
  uint32_t start_pid KELVORA_GUARDED_BY(mc) = 0;    // a pooled agent's start timer
  std::exception_ptr error KELVORA_GUARDED_BY(mc);
  // In pid order: a step's check of its pid reads one array, not a tree's
  // nodes spread over the heap.
  Sources sources KELVORA_GUARDED_BY(mc);
  std::vector<Proxy*> deferred KELVORA_GUARDED_BY(mc);   // detached during a step
  std::vector<uint32_t> pending KELVORA_GUARDED_BY(mc);  // coalesced: fired, in order
  int detaching KELVORA_GUARDED_BY(mc) = 0;              // detaches running now

  // The wake word, read by every writer without the lock: a tag in its low
  // half (the futex word a thread agent sleeps on) and a pid in its high
  // half. Two regimes:
  //
  // Locked (lane_open false): a summary of the state under `mc`, recomputed
  // by refresh_lane_locked whenever what it summarises changes, of which
  // wake-ups would change nothing but the lost count: kAbsorb (running,
  // stopping, or queued where a wake-up keeps no pid), kQueued with a pid (a
  // thread agent queued with it: the same pid again changes nothing), or
  // kLocked (take the lock). A wake-up that reads a value about to change is
  // ordered before that change.
  //
  // Open lane (lane_open true; a thread agent delivering one step per wake,
  // untracked by a test's clock, with nothing stopping, detaching or
  // deferred): the word itself is the agent's state, and the step cycle takes
  // no lock. A writer moves kOpen or kSleeping to kTaken with its pid (waking
  // the futex from kSleeping), or replaces the pid of kTaken. The agent takes
  // the wake by reading kTaken, writing nothing (each write of the word costs
  // every writer a cache miss), and leaves its step by moving kTaken, with
  // whatever pid it holds then, to kOpen: a wake that replaced the pid during
  // the step is lost, one that replaced it before the take wins. Only the
  // agent knows whether it has taken the wake (`lane_stepping`). It moves
  // kOpen to kSleeping before it sleeps on the futex.
  //
  // While the lane is open, `state` and `busy` read idle and false;
  // close_lane_locked folds the word back into them, under `mc`, before
  // anything else changes the agent. A kTaken it folds is queued with that
  // pid, busy if the agent has announced that it takes it (`lane_announced`,
  // set before the take and cleared once the step is over), and unsettled:
  // the agent, which alone knows whether it ran the step, settles that the
  // next time it holds `mc`.
  enum LaneTag : uint32_t {
    kLocked = wake_word::locked,
    kAbsorb = wake_word::absorb,
    kQueued = wake_word::queued,
    kOpen = wake_word::open,
    kSleeping = wake_word::sleeping,
    kTaken = wake_word::taken,
  };
  static constexpr uint64_t lane_word(uint32_t tag, uint32_t pid) {
    return wake_word::make(tag, pid);
  }
  static constexpr uint32_t lane_tag(uint64_t word) { return wake_word::tag(word); }
  static constexpr uint32_t lane_pid(uint64_t word) { return wake_word::pid(word); }
  // The futex word: the low half of `lane`.
  const void* lane_futex() const;

  // Opens the lane if the agent may use it (state idle, one step per wake,
  // nothing stopping, detaching or deferred, no test clock). The agent's own
  // thread only.
  bool open_lane_locked() KELVORA_REQUIRES(mc);
  // Folds an open lane back into `state`, `wake_pid` and `busy`, waking the
  // agent if it sleeps on the word; the locked summary is then current.
  // Without `wake_sleeper`, a thread asleep on the word is left asleep:
  // whoever closes so wakes it later (wake_thread).
  void close_lane_locked(bool wake_sleeper = true) KELVORA_REQUIRES(mc);
  // Settles a folded kTaken (see above) on the agent's thread: `stepped`
  // whether the agent took it and ran the step.
  void settle_lane_locked(bool stepped) KELVORA_REQUIRES(mc);
  bool lane_open KELVORA_GUARDED_BY(mc) = false;
  bool lane_unsettled KELVORA_GUARDED_BY(mc) = false;

  // Counts removals from `sources`, so that the agent can trust a pid it
  // found there under `mc` for as long as nothing was removed since. Written
  // under `mc`; read by the agent without it.
  std::atomic<uint64_t> sources_gen{0};

  // Not over-aligned (an aligned allocation costs several times a plain one,
  // at 10^6 agents): the fields before it change only under `mc`, and the
  // pad keeps the runner's fields below off the word's cache line.
  std::atomic<uint64_t> lane{lane_word(kLocked, 0)};
  char lane_pad[56] = {};

  // The fields below are ordered so as to leave no padding: a pooled
  // agent's whole cost is its memory.

  // The agent's thread only: the last pid it found among the sources, with
  // the `sources_gen` of that look-up; whether the step under way took its
  // wake from the open lane; the word as await_wake last returned a wake
  // from it.
  uint32_t live_pid = 0;
  bool lane_stepping = false;
  // Set by the agent from just before it takes a wake from the open lane
  // until its step is over; read by close_lane_locked.
  std::atomic<bool> lane_announced{false};
  std::atomic<bool> killed{false};
  uint64_t live_gen = 0;
  uint64_t lane_seen = 0;

  // The pids the current step answers; written by its runner before the
  // step, read by the step.
  std::vector<unsigned int> step_pids;

  // Counted for a test's settle under the manual clock; null otherwise.
  std::shared_ptr<internal::Quiet> quiet;

  // Figures for stats(), written only by the agent's runner.
  uint32_t tid = 0;
  std::atomic<uint32_t> last_pid{0};  // the pid of the last step
  std::atomic<uint64_t> steps{0};
  std::atomic<uint64_t> step_ns{0};
  std::atomic<const std::type_info*> type{nullptr};  // the agent's class, from init on

  // Guarded by the registry's lock (registry.cpp).
  AgentLife* prev = nullptr;
  AgentLife* next = nullptr;
  AgentLife* waiting_for = nullptr;  // the agent this one's runner waits to end

  // Guarded by the lock of the run queue's shard (pool.cpp): the links, and
  // the reference that keeps the life alive while it is queued. The shard is
  // set by the push, under `mc`, and read under `mc`.
  void* run_shard = nullptr;
  AgentLife* run_prev = nullptr;
  AgentLife* run_next = nullptr;
  std::shared_ptr<AgentLife> run_ref;
};

// Starts bringing `life` (with its shared count, just before it) into the
// cache, for a loop that wakes or runs many agents in a row: each one's
// lines are then on their way while the one before is handled.
inline void prefetch_life(const AgentLife* life) {
  const char* p = reinterpret_cast<const char*>(life) - 16;
  for (size_t at = 0; at < sizeof(AgentLife) + 16; at += 64)
    __builtin_prefetch(p + at, 1);
}

// The agent whose init or step runs on this thread, if any.
extern thread_local AgentLife* t_agent;

// The library's way into an Agent's private parts.
struct AgentAccess {
  static AgentLife& life(Agent& agent) { return *agent._life; }
  static void init(Agent& agent) { agent.init(agent.init_args); }
  static void step(Agent& agent, int pid) { agent.sense_select_act(pid); }
  static void join(Agent& agent) { agent.join_once(); }
};

// Runs init or a step of `life`'s agent; an escaping exception stops the
// agent (false). Counts the time spent, and the step. Busy, on the runner.
bool run_init(AgentLife& life);
bool run_step(AgentLife& life, uint32_t pid);

// --- The registry (registry.cpp) ---

void register_agent(AgentLife& life);
void unregister_agent(AgentLife& life);

// Registers that the calling agent's runner waits for `target` to end, for
// its scope. `cycle` is set instead when `target` (or an agent it waits for,
// and so on) is waiting for the calling agent.
class WaitEdge {
 public:
  explicit WaitEdge(AgentLife* target);
  ~WaitEdge();
  WaitEdge(const WaitEdge&) = delete;
  WaitEdge& operator=(const WaitEdge&) = delete;

  bool cycle = false;

 private:
  AgentLife* _me;
};

std::string cycle_message(uint32_t target, const char* call);

// --- The pool (pool.cpp) ---

// Whether the Agent under construction on this thread is pooled (a
// Pooled<T> began constructing it); clears the mark.
bool take_pooled_construction() noexcept;

// Starts the pool if it has not started. Throws std::system_error if not a
// single worker could be created.
void pool_start();
// Puts `life` at the end of the run queue and wakes a sleeping worker.
// Under life.mc.
void pool_push(AgentLife& life);
// While one exists on a thread, that thread's pushes wake no worker until
// flush() (or the end of its scope) wakes a sleeping worker for each: for a
// burst of wake-ups, such as a herd of timers due together.
class PushBatch {
 public:
  PushBatch();
  ~PushBatch();
  void flush();
  PushBatch(const PushBatch&) = delete;
  PushBatch& operator=(const PushBatch&) = delete;
};

// Wakes every sleeping worker (a herd of timers waits to be served).
void pool_wake_all();

// Takes `life` off the run queue; false if a worker took it already. Under
// life.mc.
bool pool_unlink(AgentLife& life);

}  // namespace internal
}  // namespace kelvora

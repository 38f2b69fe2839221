#include "kelvora/agent.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "clock/clock.h"
#include "clock/time.h"
#include "space_internal.h"
#include "stats_internal.h"
#include "thread/hooks.h"
#include "thread/monitor_core.h"
#include "thread/mutex_cond.h"

namespace kelvora {

namespace {
constexpr int kAgentStartDelayMs = 100;
}  // namespace

namespace internal {
std::atomic<AgentWakeHook> agent_wake_hook{nullptr};
}  // namespace internal

namespace detail {

// After Space::trigger_detach returns, nothing in the space refers to the
// proxy and no write or sweep triggers it; a wake of it still in the
// monitor's slot carries only its pid, which the loop drops.
void end_subscription(Proxy* proxy) {
  try {
    Space::getSpace()->trigger_detach(proxy);
  } catch (...) {
    return;  // still referred to by the space: kept, never freed
  }
  delete proxy;
}

// A wake-up source of one agent, owned by it: a timer (which owns its proxy)
// or a subscription's proxy.
struct AgentSource {
  Proxy* proxy = nullptr;  // null for a timer
  Timer* timer = nullptr;  // null for a subscription
};

// What an agent shares with its thread, so that the thread can tell, without
// touching the object, whether the object still exists and whether a wake
// still names a live source. Guarded by `mc`, which is taken only briefly and
// never held while calling out (lock order: innermost but for a monitor's).
//
// The destructor and stop() set `stopping` and wait until the thread is not
// `busy`; the thread becomes busy only while not stopping, and only busy
// does it touch the object. `ended` is set when the thread leaves `run` (or
// is known never to enter it).
struct AgentLife {
  // First, on the agent's thread: records the thread, sleeps `ms` without
  // being busy (cut short by a stop), then enters.
  bool start_after(int ms) {
    timespec deadline;
    Timer::get_time(&deadline);  // the library's clock, manual in a test
    Timer::inc_time(&deadline, ms);
    MutexCond::Hold hold(mc);
    busy = false;
    mc.broadcast();
    while (!stopping && mc.wait_until(deadline)) {
    }
    return enter_locked();
  }

  enum class Wake { step, drop, end };

  // Becomes busy for a wake of `pid`, unless the agent is stopping (end) or
  // `pid` no longer names a live source (drop).
  Wake enter(uint32_t pid) {
    MutexCond::Hold hold(mc);
    while (detaching > 0 && !stopping)  // no step while a detach runs
      mc.wait();
    if (stopping) return Wake::end;
    if (sources.count(pid) == 0) return Wake::drop;
    busy = true;
    return Wake::step;
  }

  // Ends the detaches deferred during the step, then stops being busy; false
  // if the loop must end (a stop was requested).
  bool leave() {
    for (;;) {
      std::vector<Proxy*> todo;
      {
        MutexCond::Hold hold(mc);
        if (deferred.empty()) {
          busy = false;
          mc.broadcast();
          return !stopping;
        }
        todo.swap(deferred);
      }
      for (Proxy* proxy : todo)
        end_subscription(proxy);
    }
  }

  // The thread has left `run`, or is known never to enter it (never created,
  // or held and now abandoned); it touches nothing of the object after this.
  void finish() {
    internal::quiet_untrack(quiet.get());
    MutexCond::Hold hold(mc);
    busy = false;
    ended = true;
    mc.broadcast();
  }

  // Records the exception that stopped the agent and reports it.
  void fail(std::exception_ptr e, uint32_t tid, const char* where) {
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
  }

  // Marks the stop; returns false if it was marked already.
  bool request_stop(bool destroying) {
    MutexCond::Hold hold(mc);
    const bool first = destroying ? !gone : !stopping;
    if (destroying) gone = true;
    stopping = true;
    mc.broadcast();
    return first;
  }

  void await_end() {
    MutexCond::Hold hold(mc);
    while (!ended)
      mc.wait();
  }

  std::exception_ptr failure() {
    MutexCond::Hold hold(mc);
    return error;
  }

  void add_source(uint32_t pid, AgentSource source) {
    MutexCond::Hold hold(mc);
    sources.emplace(pid, source);
  }

  // Removes the source `pid` if it is of the asked kind; false if none.
  bool take_source(uint32_t pid, bool timer, AgentSource* out) {
    MutexCond::Hold hold(mc);
    const auto it = sources.find(pid);
    if (it == sources.end() || (it->second.timer != nullptr) != timer) return false;
    *out = it->second;
    sources.erase(it);
    return true;
  }

  enum class Detach { none, now, deferred };

  // Removes the subscription `pid`. Another thread's walk must not overlap
  // the space's detach (the detach frees the pid's matching set, and a walk
  // holds an iterator into it from `read_begin` on), and the agent's thread
  // walks only in init and steps. So, called from another thread: while the
  // agent is busy the detach is deferred to its thread, after the step (with
  // the proxy in `deferred`); otherwise steps are held off (`detaching`)
  // until end_detaching(). From the agent's own thread it runs at once (the
  // space keeps a set that the calling thread walks until its walk ends).
  Detach take_subscription(uint32_t pid, bool own_thread, Proxy** out) {
    MutexCond::Hold hold(mc);
    const auto it = sources.find(pid);
    if (it == sources.end() || it->second.timer != nullptr) return Detach::none;
    *out = it->second.proxy;
    Detach how = Detach::now;
    if (!own_thread && busy) {
      deferred.push_back(*out);  // first: may throw, and then nothing changed
      how = Detach::deferred;
    } else if (!own_thread) {
      ++detaching;
    }
    sources.erase(it);
    return how;
  }

  void end_detaching() {
    MutexCond::Hold hold(mc);
    --detaching;
    mc.broadcast();
  }

  std::vector<Proxy*> take_deferred() {
    MutexCond::Hold hold(mc);
    std::vector<Proxy*> all;
    all.swap(deferred);
    return all;
  }

  std::map<uint32_t, AgentSource> take_all_sources() {
    MutexCond::Hold hold(mc);
    std::map<uint32_t, AgentSource> all;
    all.swap(sources);
    return all;
  }

  bool enter_locked() KELVORA_REQUIRES(mc) {
    if (stopping) return false;
    busy = true;
    return true;
  }

  MutexCond mc;
  bool gone KELVORA_GUARDED_BY(mc) = false;      // the object is being destroyed
  bool stopping KELVORA_GUARDED_BY(mc) = false;  // stop() or destruction began
  bool busy KELVORA_GUARDED_BY(mc) = false;      // the thread may touch the object
  bool ended KELVORA_GUARDED_BY(mc) = false;
  bool join_claimed KELVORA_GUARDED_BY(mc) = false;
  bool joined KELVORA_GUARDED_BY(mc) = false;
  std::exception_ptr error KELVORA_GUARDED_BY(mc);
  std::map<uint32_t, AgentSource> sources KELVORA_GUARDED_BY(mc);
  std::vector<Proxy*> deferred KELVORA_GUARDED_BY(mc);  // detached during a step
  int detaching KELVORA_GUARDED_BY(mc) = 0;             // detaches running now

  // Counted for a test's settle under the manual clock; null otherwise.
  std::shared_ptr<internal::Quiet> quiet;

  // Figures for stats(), written only by the agent's thread.
  uint32_t tid = 0;
  std::atomic<uint64_t> steps{0};
  std::atomic<uint64_t> step_ns{0};

  // Guarded by the registry's lock (below).
  AgentLife* prev = nullptr;
  AgentLife* next = nullptr;
  AgentLife* waiting_for = nullptr;  // the agent this one's thread waits to end
};

namespace {

// Every live agent, for stats(), and who waits for whom, to refuse a wait
// that would close a cycle. Its lock is taken while no other lock is held.
struct Registry {
  MutexCond mc;
  AgentLife* first KELVORA_GUARDED_BY(mc) = nullptr;
};

Registry& registry() {
  static Registry* const r = new Registry();  // used until the process ends
  return *r;
}

// The agent whose thread this is, while it runs `run`.
thread_local AgentLife* t_agent = nullptr;

// Registers that the calling thread waits for `target`'s thread to end, for
// its scope. `cycle` is set instead when `target` (or an agent it waits for,
// and so on) is waiting for the calling agent.
class WaitEdge {
 public:
  explicit WaitEdge(AgentLife* target) : _me(t_agent) {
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
  ~WaitEdge() {
    if (_me == nullptr) return;
    Registry& r = registry();
    MutexCond::Hold hold(r.mc);
    _me->waiting_for = nullptr;
  }
  WaitEdge(const WaitEdge&) = delete;
  WaitEdge& operator=(const WaitEdge&) = delete;

  bool cycle = false;

 private:
  AgentLife* _me;
};

std::string cycle_message(uint32_t target, const char* call) {
  return "kelvora: " + std::string(call) + " of agent " + std::to_string(target) +
         " from the step of agent " + std::to_string(t_agent->tid) + " would deadlock: agent " +
         std::to_string(target) + " is waiting for agent " + std::to_string(t_agent->tid) +
         " to end";
}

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

}  // namespace detail

namespace internal {
namespace stats {

void append_agents(std::vector<AgentStats>& out) {
  detail::Registry& r = detail::registry();
  {
    detail::MutexCond::Hold hold(r.mc);
    for (detail::AgentLife* l = r.first; l != nullptr; l = l->next)
      out.push_back({l->tid, l->steps.load(std::memory_order_relaxed),
                     l->step_ns.load(std::memory_order_relaxed)});
  }
  std::sort(out.begin(), out.end(),
            [](const AgentStats& a, const AgentStats& b) { return a.thread < b.thread; });
}

}  // namespace stats
}  // namespace internal

Agent::Agent(std::string args)
    : Thread(nullptr),
      init_args(std::move(args)),
      monitor(),
      killed(false),
      _life(std::make_shared<detail::AgentLife>()) {
  detail::AgentLife& life = *_life;
  life.tid = tid();
  if (created()) life.quiet = internal::quiet_track("agent " + std::to_string(tid()));
  {
    // A created thread uses the object from its release until it first sleeps.
    detail::MutexCond::Hold hold(life.mc);
    life.busy = created();
    life.ended = !created();
  }
  detail::Registry& r = detail::registry();
  detail::MutexCond::Hold hold(r.mc);
  life.next = r.first;
  if (r.first != nullptr) r.first->prev = &life;
  r.first = &life;
}

Agent::~Agent() {
  retire();
}

void Agent::retire() {
  detail::AgentLife& life = *_life;
  if (!life.request_stop(true)) return;  // retired already
  monitor._core->close();
  {
    detail::Registry& r = detail::registry();
    detail::MutexCond::Hold hold(r.mc);
    (life.prev != nullptr ? life.prev->next : r.first) = life.next;
    if (life.next != nullptr) life.next->prev = life.prev;
    life.prev = life.next = nullptr;
  }
  // A thread still held (a subclass constructor threw, or the object was not
  // created through Started) is abandoned: it ends without touching it.
  if (!abandon()) life.finish();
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
    join_once();
  }
  reclaim_sources();
}

void Agent::stop() {
  detail::AgentLife& life = *_life;
  if (detail::t_agent == &life) {
    life.request_stop(false);  // the loop ends when the step returns
    return;
  }
  if (life.request_stop(false)) {
    monitor._core->close();
    if (!abandon()) life.finish();
  }
  {
    detail::WaitEdge edge(&life);
    if (edge.cycle) throw std::logic_error(detail::cycle_message(tid(), "stop()"));
    detail::WalkPause pause;  // called inside a walk, the step may be waiting for space_lock
    life.await_end();
    join_once();
  }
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
    if (source.timer != nullptr) {
      source.timer->cancel();
    } else {
      detail::end_subscription(source.proxy);
    }
  }
}

void Agent::kill() {
  killed.store(true);
}

void Agent::run(void*) {
  // Everything the thread needs once the object may be gone is held here.
  const std::shared_ptr<detail::AgentLife> life = _life;
  const std::shared_ptr<detail::MonitorCore> core = monitor._core;
  detail::RunScope scope(*life);
  if (life->quiet)
    internal::quiet_relabel(life->quiet.get(), internal::thread_label(tid(), typeid(*this)));
  if (!life->start_after(kAgentStartDelayMs)) return;

  // Runs init or a step; an escaping exception stops the agent.
  const auto guarded = [&](const char* where, auto&& step) {
    const int64_t began = internal::monotonic_ns();
    bool ok = true;
    try {
      step();
    } catch (...) {
      life->fail(std::current_exception(), tid(), where);
      ok = false;
    }
    life->step_ns.fetch_add(static_cast<uint64_t>(internal::monotonic_ns() - began),
                            std::memory_order_relaxed);
    return ok;
  };

  if (!guarded("init", [&] { init(init_args); })) return;
  for (;;) {
    detail::end_walks_of_this_thread();  // never wait while holding space_lock
    if (!life->leave()) return;          // stopped from a step
    uint32_t pid = 0;
    if (core->wait(nullptr, &pid) == nullptr) return;  // closed: stopped or destroyed
    if (const internal::AgentWakeHook hook = internal::agent_wake_hook.load()) hook(pid);
    const detail::AgentLife::Wake wake = life->enter(pid);
    if (wake == detail::AgentLife::Wake::end) return;
    if (wake == detail::AgentLife::Wake::drop) continue;  // cancelled or detached
    if (killed.load()) return;
    const bool ok = guarded("sense_select_act", [&] { sense_select_act(static_cast<int>(pid)); });
    life->steps.fetch_add(1, std::memory_order_relaxed);
    if (!ok) return;
  }
}

unsigned int Agent::timer_attach(int delay_ms, int period_ms, int align_ms) {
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
  source.timer->cancel();  // no trigger after this; timer and proxy freed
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
  const bool own_thread = detail::t_agent == &life;
  switch (life.take_subscription(pid, own_thread, &proxy)) {
    case detail::AgentLife::Detach::none:
      return false;
    case detail::AgentLife::Detach::deferred:
      return true;
    case detail::AgentLife::Detach::now:
      break;
  }
  detail::end_subscription(proxy);
  if (!own_thread) life.end_detaching();
  return true;
}

}  // namespace kelvora

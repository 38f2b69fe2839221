#include "kelvora/agent.h"

#include <cerrno>

#include "internal.h"

namespace kelvora {

namespace {
constexpr int kAgentStartDelayMs = 100;
}  // namespace

// --- Agents ---

namespace detail {

// Whether the agent object still exists (`gone`) and whether its thread may
// be touching it (`busy`), guarded by `mutex`. The agent's destructor sets
// `gone` and waits until the thread is not busy; the thread becomes busy only
// while the agent is not gone.
struct AgentLife : MutexCond {
  // First, on the agent's thread: records the thread, sleeps `ms` without
  // being busy (cut short if the agent goes), then enters.
  bool start_after(int ms) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    Timer::inc_time(&deadline, ms);
    pthread_mutex_lock(&mutex);
    thread = pthread_self();
    has_thread = true;
    busy = false;
    pthread_cond_broadcast(&cond);
    while (!gone && pthread_cond_timedwait(&cond, &mutex, &deadline) != ETIMEDOUT) {
    }
    const bool alive = enter_locked();
    pthread_mutex_unlock(&mutex);
    return alive;
  }

  // Becomes busy unless the agent is gone; false if it is.
  bool enter() {
    pthread_mutex_lock(&mutex);
    const bool alive = enter_locked();
    pthread_mutex_unlock(&mutex);
    return alive;
  }

  void leave() {
    pthread_mutex_lock(&mutex);
    busy = false;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
  }

  // Marks the agent gone and waits until its thread is not busy, unless the
  // caller is that thread (an agent destroyed from its own step).
  void retire() {
    pthread_mutex_lock(&mutex);
    gone = true;
    pthread_cond_broadcast(&cond);
    const bool own_thread = has_thread && pthread_equal(thread, pthread_self());
    while (busy && !own_thread)
      pthread_cond_wait(&cond, &mutex);
    pthread_mutex_unlock(&mutex);
  }

  bool enter_locked() {  // REQUIRES: mutex held
    if (gone) return false;
    busy = true;
    return true;
  }

  bool gone = false;
  bool busy = false;
  bool has_thread = false;
  pthread_t thread{};
};

}  // namespace detail

Agent::Agent(std::string args)
    : Thread(nullptr),
      init_args(std::move(args)),
      monitor(),
      killed(false),
      _life(std::make_shared<detail::AgentLife>()) {
  // A created thread uses the object from its release until it first sleeps.
  _life->busy = created();
}

Agent::~Agent() {
  retire();
}

void Agent::retire() {
  _life->retire();
  monitor._core->close();
}

void Agent::kill() {
  killed.store(true);
}

void Agent::run(void*) {
  // Everything the thread needs once the object may be gone is held here.
  const std::shared_ptr<detail::AgentLife> life = _life;
  const std::shared_ptr<detail::MonitorCore> core = monitor._core;
  if (!life->start_after(kAgentStartDelayMs)) return;
  init(init_args);
  for (;;) {
    detail::end_walks_of_this_thread();  // never wait while holding space_lock
    life->leave();
    auto* proxy = static_cast<Proxy*>(core->wait(nullptr));
    if (proxy == nullptr || !life->enter()) return;  // the agent was destroyed
    if (killed.load()) {
      life->leave();
      return;
    }
    sense_select_act(static_cast<int>(proxy->pid()));
  }
}

unsigned int Agent::timer_attach(int delay_ms, int period_ms, int align_ms) {
  auto* proxy = new Proxy(monitor);
  auto* timer = new Timer(*proxy);
  timer->start(delay_ms, period_ms, align_ms);
  return proxy->pid();
}

unsigned int Agent::trigger_attach(std::string block_mask, int trigger_type) {
  auto* proxy = new Proxy(monitor);
  Space::getSpace()->trigger_attach(std::move(block_mask), proxy, trigger_type);
  return proxy->pid();
}

}  // namespace kelvora

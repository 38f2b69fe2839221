// The shared pool of worker threads that runs pooled agents, its run queue,
// and the worker loop: the same life cycle as a thread agent's loop (life.h),
// one init or step at a time per worker.
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "agent/life.h"
#include "space_internal.h"

namespace kelvora {

namespace internal {
namespace {

constexpr int kAgentStartDelayMs = 100;

thread_local bool t_pooled_next = false;

// The run queue: agents with a wake-up taken and no worker yet, in the
// order they were queued, linked through AgentLife::run_prev/run_next. Each
// holds a reference to its life while queued. Idle workers wait on `mc`.
struct WorkerPool {
  explicit WorkerPool(int n) : threads(n) {}

  void link_locked(AgentLife& life) KELVORA_REQUIRES(mc) {
    life.run_prev = tail;
    life.run_next = nullptr;
    (tail != nullptr ? tail->run_next : head) = &life;
    tail = &life;
  }
  void unlink_locked(AgentLife& life) KELVORA_REQUIRES(mc) {
    (life.run_prev != nullptr ? life.run_prev->run_next : head) = life.run_next;
    (life.run_next != nullptr ? life.run_next->run_prev : tail) = life.run_prev;
    life.run_prev = life.run_next = nullptr;
  }

  MutexCond mc;
  AgentLife* head KELVORA_GUARDED_BY(mc) = nullptr;
  AgentLife* tail KELVORA_GUARDED_BY(mc) = nullptr;
  int sleeping KELVORA_GUARDED_BY(mc) = 0;  // workers waiting for the queue
  const int threads;
};

std::mutex& config_mutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}
int configured_threads = 0;  // 0: one per core. Under config_mutex.
std::atomic<WorkerPool*> the_pool{nullptr};

int default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Runs the wake-up that `life` was queued with, on this worker.
void run_one(AgentLife& life) {
  uint32_t pid = 0;
  if (const internal::AgentWakeHook hook = internal::agent_wake_hook.load()) {
    {
      MutexCond::Hold hold(life.mc);
      pid = life.wake_pid;
    }
    hook(pid);
  }
  const AgentLife::Wake wake = life.enter(&pid);
  if (wake == AgentLife::Wake::end || wake == AgentLife::Wake::drop) return;
  t_agent = &life;
  internal::quiet_adopt(life.quiet.get());
  if (wake == AgentLife::Wake::init) {
    AgentRunner::init(life);
    uint32_t start_pid;
    {
      MutexCond::Hold hold(life.mc);
      start_pid = life.start_pid;
      life.start_pid = 0;
    }
    AgentSource start;
    if (life.take_source(start_pid, true, &start)) start.timer->cancel();  // fired: freed
  } else {
    AgentRunner::step(life, pid);
  }
  end_walks_of_this_thread();  // the walk rules hold per worker: nothing kept across steps
  internal::quiet_adopt(nullptr);
  t_agent = nullptr;
  life.leave();
}

void worker_loop(WorkerPool* pool) {
  for (;;) {
    std::shared_ptr<AgentLife> life;
    {
      MutexCond::Hold hold(pool->mc);
      while (pool->head == nullptr) {
        ++pool->sleeping;
        pool->mc.wait();
        --pool->sleeping;
      }
      AgentLife* first = pool->head;
      pool->unlink_locked(*first);
      life = std::move(first->run_ref);
    }
    run_one(*life);
  }
}

}  // namespace

bool take_pooled_construction() noexcept {
  const bool pooled = t_pooled_next;
  t_pooled_next = false;
  return pooled;
}

PooledStart::PooledStart() {
  t_pooled_next = true;
}

void PooledStart::cancel() noexcept {
  t_pooled_next = false;
}

void pool_start() {
  if (the_pool.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> hold(config_mutex());
  if (the_pool.load(std::memory_order_relaxed) != nullptr) return;
  const int n = configured_threads > 0 ? configured_threads : default_threads();
  auto* pool = new WorkerPool(n);  // used until the process ends
  int started = 0;
  for (int i = 0; i < n; ++i) {
    try {
      std::thread(worker_loop, pool).detach();
      ++started;
    } catch (const std::system_error&) {
      if (started == 0) {
        delete pool;
        throw;
      }
      break;  // fewer workers than asked
    }
  }
  the_pool.store(pool, std::memory_order_release);
}

void pool_push(AgentLife& life) {
  WorkerPool* pool = the_pool.load(std::memory_order_acquire);
  MutexCond::Hold hold(pool->mc);
  life.run_ref = life.shared_from_this();
  pool->link_locked(life);
  if (pool->sleeping > 0) pool->mc.signal();
}

bool pool_unlink(AgentLife& life) {
  WorkerPool* pool = the_pool.load(std::memory_order_acquire);
  std::shared_ptr<AgentLife> ref;  // not the last: the caller holds one
  MutexCond::Hold hold(pool->mc);
  if (life.run_ref == nullptr) return false;  // a worker has it
  pool->unlink_locked(life);
  ref = std::move(life.run_ref);
  return true;
}

}  // namespace internal

void Pool::configure(int threads) {
  if (threads < 1) {
    throw std::invalid_argument("kelvora::Pool::configure: " + std::to_string(threads) +
                                " workers; at least 1 is needed");
  }
  std::lock_guard<std::mutex> hold(internal::config_mutex());
  if (internal::the_pool.load(std::memory_order_relaxed) != nullptr) {
    throw std::logic_error(
        "kelvora::Pool::configure: the pool has started already (with the first pooled "
        "agent); configure it before creating any");
  }
  internal::configured_threads = threads;
}

int Pool::threads() {
  std::lock_guard<std::mutex> hold(internal::config_mutex());
  if (const internal::WorkerPool* pool = internal::the_pool.load(std::memory_order_relaxed))
    return pool->threads;
  return internal::configured_threads > 0 ? internal::configured_threads : internal::default_threads();
}

void Agent::launch_pooled() {
  internal::AgentLife& life = *_life;
  internal::pool_start();
  life.quiet = internal::quiet_track(internal::thread_label(tid(), typeid(*this)));
  // The start delay is a timer of the agent's own, so no worker sleeps
  // through it; its wake-up runs init, and the worker then frees it.
  auto proxy = std::make_unique<Proxy>(monitor);
  const uint32_t pid = proxy->pid();
  std::unique_ptr<Timer> timer(new Timer(std::move(proxy)));
  _life->add_source(pid, {nullptr, timer.get()});
  {
    internal::MutexCond::Hold hold(life.mc);
    life.start_pid = pid;
    internal::quiet_set(life.quiet.get(), true);  // waits for its start timer
  }
  try {
    timer->start(internal::kAgentStartDelayMs, 0, 0);
  } catch (...) {
    internal::AgentSource unused;
    _life->take_source(pid, true, &unused);
    throw;
  }
  timer.release();  // owned through the agent's sources; freed after init
}

}  // namespace kelvora

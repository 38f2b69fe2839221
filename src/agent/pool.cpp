// SPDX-License-Identifier: Apache-2.0
// The shared pool of worker threads that runs pooled agents, its run queue,
// and the worker loop: the same life cycle as a thread agent's loop (life.h),
// one init or step at a time per worker.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "agent/life.h"
#include "space/lock.h"

namespace kelvora {

namespace internal {
namespace {

constexpr int kAgentStartDelayMs = 100;

thread_local bool t_pooled_next = false;

// The run queue, in shards: agents with a wake-up taken and no worker yet,
// linked through AgentLife::run_prev/run_next in the order they were queued
// to the shard. Each holds a reference to its life while queued. Any worker
// takes from any shard, its own first, one agent at a time, so that a
// worker held by a blocking step holds back nothing but that step.
struct alignas(64) Shard {
  void link_locked(AgentLife& life) KELVORA_REQUIRES(mc) {
    life.run_prev = tail;
    life.run_next = nullptr;
    (tail != nullptr ? tail->run_next : head) = &life;
    tail = &life;
    occupied.store(true, std::memory_order_relaxed);
  }
  void unlink_locked(AgentLife& life) KELVORA_REQUIRES(mc) {
    (life.run_prev != nullptr ? life.run_prev->run_next : head) = life.run_next;
    (life.run_next != nullptr ? life.run_next->run_prev : tail) = life.run_prev;
    life.run_prev = life.run_next = nullptr;
    if (head == nullptr) occupied.store(false, std::memory_order_relaxed);
  }

  MutexCond mc;
  AgentLife* head KELVORA_GUARDED_BY(mc) = nullptr;
  AgentLife* tail KELVORA_GUARDED_BY(mc) = nullptr;
  // Whether `head` is set, readable without the lock: a worker looking for
  // work skips the shards that look empty instead of taking each one's
  // lock. Only a hint; the sleep check reads `head` under the lock.
  std::atomic<bool> occupied{false};
};

// Idle workers sleep on `sleep_mc`. A worker counts itself in `sleepers`,
// notes `wakes` and then looks at every shard; a push links the agent and
// then looks at `sleepers` (both sequentially consistent), so one of the two
// sees the other: either the worker finds the agent, or the push counts a
// wake in `wakes` (under `sleep_mc`) and signals, and the worker does not
// sleep through it.
struct WorkerPool {
  explicit WorkerPool(int n) : threads(n), shards(static_cast<size_t>(n)) {}

  const int threads;
  std::vector<Shard> shards;
  std::atomic<uint32_t> next_shard{0};
  std::atomic<int> sleepers{0};
  MutexCond sleep_mc;
  uint64_t wakes KELVORA_GUARDED_BY(sleep_mc) = 0;
};

thread_local int t_worker = -1;        // this worker's own shard; -1 off the pool
thread_local bool t_batching = false;  // pushes leave the wake-up to pool_flush()
thread_local int t_batch_waits = 0;    // pushes made while batching, not yet woken for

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
    run_init(life);
    // The start timer has fired; it stays among the sources and is freed
    // with them by the thread that destroys the agent, which most likely
    // allocated it: a worker freeing it here would contend for that
    // thread's allocator at every creation.
    MutexCond::Hold hold(life.mc);
    life.start_pid = 0;
  } else {
    run_step(life, pid);
  }
  end_walks_of_this_thread();  // the walk rules hold per worker: nothing kept across steps
  internal::quiet_adopt(nullptr);
  t_agent = nullptr;
  life.leave();
}

// Takes the first agent of a shard, its own first; null if all are empty.
std::shared_ptr<AgentLife> take(WorkerPool& pool, size_t home) {
  const size_t n = pool.shards.size();
  for (size_t k = 0; k < n; ++k) {
    Shard& shard = pool.shards[(home + k) % n];
    if (!shard.occupied.load(std::memory_order_relaxed)) continue;
    MutexCond::Hold hold(shard.mc);
    AgentLife* first = shard.head;
    if (first == nullptr) continue;
    shard.unlink_locked(*first);
    // A burst (a herd of timers) queues agents by the thousand, each cold in
    // this worker's cache: the next one's lines are fetched during this step.
    if (shard.head != nullptr) prefetch_life(shard.head);
    return std::move(first->run_ref);
  }
  return nullptr;
}

// Whether any shard holds an agent. Under the pool's sleep lock (taken
// before a shard's: a push never holds both).
bool any_queued(WorkerPool& pool) {
  for (Shard& shard : pool.shards) {
    MutexCond::Hold hold(shard.mc);
    if (shard.head != nullptr) return true;
  }
  return false;
}

void worker_loop(WorkerPool* pool, int index) {
  t_worker = index;
  for (;;) {
    if (pool_timers_serve_chunk()) continue;
    if (std::shared_ptr<AgentLife> life = take(*pool, static_cast<size_t>(index))) {
      run_one(*life);
      continue;
    }
    MutexCond::Hold hold(pool->sleep_mc);
    pool->sleepers.fetch_add(1);
    const uint64_t wakes = pool->wakes;
    if (!any_queued(*pool) && !pool_timers_have_chunks()) {
      while (pool->wakes == wakes)
        pool->sleep_mc.wait();
    }
    pool->sleepers.fetch_sub(1);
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
      std::thread(worker_loop, pool, i).detach();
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
  const size_t index = t_worker >= 0 ? static_cast<size_t>(t_worker)
                                     : pool->next_shard.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = pool->shards[index % pool->shards.size()];
  {
    MutexCond::Hold hold(shard.mc);
    life.run_ref = life.shared_from_this();
    life.run_shard = &shard;
    shard.link_locked(life);
  }
  if (t_batching) {
    ++t_batch_waits;
    return;
  }
  if (pool->sleepers.load() > 0) {
    {
      MutexCond::Hold hold(pool->sleep_mc);
      ++pool->wakes;
    }
    // After the unlock: the woken worker then finds the lock free, instead of
    // waking only to sleep on it until this thread lets go.
    pool->sleep_mc.signal();
  }
}

void pool_wake_all() {
  WorkerPool* pool = the_pool.load(std::memory_order_acquire);
  if (pool == nullptr || pool->sleepers.load() == 0) return;
  {
    MutexCond::Hold hold(pool->sleep_mc);
    ++pool->wakes;
  }
  pool->sleep_mc.broadcast();
}

PushBatch::PushBatch() {
  t_batching = true;
}

PushBatch::~PushBatch() {
  flush();
  t_batching = false;
}

void PushBatch::flush() {
  if (t_batch_waits == 0) return;
  const int pushed = t_batch_waits;
  t_batch_waits = 0;
  WorkerPool* pool = the_pool.load(std::memory_order_acquire);
  // A sleeping worker for each agent pushed, as single pushes would wake:
  // a worker woken for an agent may block in its step.
  const int sleeping = pool->sleepers.load();
  if (sleeping == 0) return;
  {
    MutexCond::Hold hold(pool->sleep_mc);
    ++pool->wakes;
  }
  for (int i = 0; i < std::min(pushed, sleeping); ++i)
    pool->sleep_mc.signal();
}

bool pool_unlink(AgentLife& life) {
  Shard& shard = *static_cast<Shard*>(life.run_shard);  // set by the push, under life.mc
  std::shared_ptr<AgentLife> ref;                       // not the last: the caller holds one
  MutexCond::Hold hold(shard.mc);
  if (life.run_ref == nullptr) return false;  // a worker has it
  shard.unlink_locked(life);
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
  return internal::configured_threads > 0 ? internal::configured_threads
                                          : internal::default_threads();
}

void Agent::launch_pooled() {
  internal::AgentLife& life = *_life;
  internal::pool_start();
  // Counted for settle() only under a test's manual clock; the label (a
  // demangled type name) is made only then.
  if (!internal::wall_clock_chosen())
    life.quiet = internal::quiet_track(internal::thread_label(tid(), typeid(*this)));
  // The start delay is a timer of the agent's own, so no worker sleeps
  // through it; its wake-up runs init. It is freed with the other sources.
  uint32_t pid = 0;
  internal::PoolTimer* timer = internal::pool_timer_new_source(*_life, monitor, pid);
  {
    internal::MutexCond::Hold hold(life.mc);
    life.start_pid = pid;
    internal::quiet_set(life.quiet.get(), true);  // waits for its start timer
  }
  try {
    internal::pool_timer_start(timer, internal::kAgentStartDelayMs, 0, 0);
  } catch (...) {
    internal::AgentSource unused;
    if (_life->take_source(pid, true, &unused)) internal::pool_timer_cancel(timer);
    throw;
  }
}

}  // namespace kelvora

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
#include "clock/time.h"
#include "space/lock.h"
#include "thread/cpu_relax.h"
#include "thread/futex.h"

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
    occupied.store(true);
  }
  void unlink_locked(AgentLife& life) KELVORA_REQUIRES(mc) {
    (life.run_prev != nullptr ? life.run_prev->run_next : head) = life.run_next;
    (life.run_next != nullptr ? life.run_next->run_prev : tail) = life.run_prev;
    life.run_prev = life.run_next = nullptr;
    if (head == nullptr) occupied.store(false);
  }

  MutexCond mc;
  AgentLife* head KELVORA_GUARDED_BY(mc) = nullptr;
  AgentLife* tail KELVORA_GUARDED_BY(mc) = nullptr;
  // Whether `head` is set, readable without the lock: a worker looking for
  // work skips the shards that look empty instead of taking each one's
  // lock, and a worker going idle reads it (sequentially consistent, as
  // the push's look at the idle count) to see an agent linked meanwhile.
  std::atomic<bool> occupied{false};
};

// Each idle worker sleeps on a word of its own. An idle worker puts itself
// on top of the idle stack, then looks at every shard and at the timers'
// herd; a push links the agent and then looks at `idle_count` (both
// sequentially consistent), so one of the two sees the other: either the
// worker finds the agent, or the push claims a worker from the stack and
// wakes it.
//
// The stack is last in, first out: the worker claimed is the one that went
// idle last, whose core is the most likely to be awake still and whose
// cache still holds the pool's lines. A push links the agent to the shard
// of the worker on top, so that the worker claimed finds it first.
//
// A worker's word, changed only under `idle_mc` but for kIdle -> kSleeping
// (by the worker, outside it): kIdle on the stack and awake (spinning
// briefly or looking at the shards), kSleeping on the stack and asleep on the
// futex, kClaimed off the stack (claimed, or running). Claiming exchanges the
// word to kClaimed; only a claim that finds kSleeping makes the system call.
enum WorkerWord : uint32_t { kClaimed = 0, kIdle = 1, kSleeping = 2 };

struct alignas(64) WorkerSlot {
  std::atomic<uint32_t> word{kClaimed};
};

struct WorkerPool {
  explicit WorkerPool(int n)
      : threads(n), shards(static_cast<size_t>(n)), slots(static_cast<size_t>(n)) {
    idle.reserve(static_cast<size_t>(n));  // pushes onto it never allocate
  }

  const int threads;
  std::vector<Shard> shards;
  std::vector<WorkerSlot> slots;
  std::atomic<uint32_t> next_shard{0};

  MutexCond idle_mc;                                  // innermost: nothing is locked under it
  std::vector<int> idle KELVORA_GUARDED_BY(idle_mc);  // idle workers, the last on top
  // idle.size(), and its top (-1 if empty), readable without the lock.
  std::atomic<int> idle_count{0};
  std::atomic<int> idle_top{-1};
};

thread_local int t_worker = -1;        // this worker's own shard; -1 off the pool
thread_local bool t_batching = false;  // pushes leave the wake-up to pool_flush()
thread_local int t_batch_waits = 0;    // pushes made while batching, not yet woken for
thread_local int t_owed_wake = -1;     // a worker claimed by a push, to be woken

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
  // What the step's way reads beyond the life, each in a block of its own:
  // fetched at once, while the life's lock is taken (and the sources, by
  // enter, once it is).
  __builtin_prefetch(life.self);
  __builtin_prefetch(life.step_pids.data(), 1);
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
    // Its lines were last written by whoever queued it: fetched together
    // now, rather than one after another as the step's way reads them.
    prefetch_life(first);
    shard.unlink_locked(*first);
    // A burst (a herd of timers) queues agents by the thousand, each cold in
    // this worker's cache: the next one's lines are fetched during this step.
    if (shard.head != nullptr) prefetch_life(shard.head);
    return std::move(first->run_ref);
  }
  return nullptr;
}

// Whether any shard holds an agent, by the hints: a hint is written under
// its shard's lock and sequentially consistent, so a worker that counted
// itself idle before this sees every agent linked before the push looked at
// the count.
bool any_queued(WorkerPool& pool) {
  for (Shard& shard : pool.shards) {
    if (shard.occupied.load()) return true;
  }
  return false;
}

void set_top_locked(WorkerPool& pool) KELVORA_REQUIRES(pool.idle_mc) {
  pool.idle_count.store(static_cast<int>(pool.idle.size()));
  pool.idle_top.store(pool.idle.empty() ? -1 : pool.idle.back(), std::memory_order_relaxed);
}

// Takes the worker on top of the idle stack: whether it sleeps on its word
// (and needs the system call) in `asleep`. -1 if none is idle.
int claim_idle(WorkerPool& pool, bool* asleep) {
  if (pool.idle_count.load() == 0) return -1;
  MutexCond::Hold hold(pool.idle_mc);
  if (pool.idle.empty()) return -1;
  const int w = pool.idle.back();
  pool.idle.pop_back();
  set_top_locked(pool);
  *asleep = pool.slots[static_cast<size_t>(w)].word.exchange(kClaimed) == kSleeping;
  return w;
}

void wake_worker(WorkerPool& pool, int w) {
  futex_wake_one(&pool.slots[static_cast<size_t>(w)].word);
}

// Claims and wakes up to `n` idle workers.
void wake_idle(WorkerPool& pool, int n) {
  for (int i = 0; i < n; ++i) {
    bool asleep = false;
    const int w = claim_idle(pool, &asleep);
    if (w < 0) return;
    if (asleep) wake_worker(pool, w);
  }
}

// How long a worker that found no work watches its word before it sleeps:
// a push meanwhile hands it the agent without a system call on either side.
constexpr int64_t kIdleSpinNs = 3000;

// The worker `me` found nothing to do: waits on the idle stack until a push
// claims it, or returns at once if work came meanwhile.
void idle_wait(WorkerPool& pool, int me) {
  std::atomic<uint32_t>& word = pool.slots[static_cast<size_t>(me)].word;
  {
    MutexCond::Hold hold(pool.idle_mc);
    word.store(kIdle, std::memory_order_relaxed);
    pool.idle.push_back(me);
    set_top_locked(pool);
  }
  if (any_queued(pool) || pool_timers_have_chunks()) {
    MutexCond::Hold hold(pool.idle_mc);
    if (word.load(std::memory_order_relaxed) != kClaimed) {  // still on the stack
      pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), me));
      set_top_locked(pool);
      word.store(kClaimed, std::memory_order_relaxed);
    }
    return;
  }
  const int64_t began = monotonic_ns();
  while (word.load(std::memory_order_acquire) == kIdle && monotonic_ns() - began < kIdleSpinNs)
    cpu_relax();
  uint32_t idle = kIdle;
  if (!word.compare_exchange_strong(idle, kSleeping)) return;  // claimed
  while (word.load(std::memory_order_acquire) == kSleeping)
    futex_wait(&word, kSleeping);
}

void worker_loop(WorkerPool* pool, int index) {
  t_worker = index;
  for (;;) {
    if (pool_timers_serve_chunk()) continue;
    if (std::shared_ptr<AgentLife> life = take(*pool, static_cast<size_t>(index))) {
      run_one(*life);
      continue;
    }
    idle_wait(*pool, index);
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
  pool_pay_wake();  // none owed, unless a caller forgot
  // To the worker likely to be claimed below: it looks at its own shard
  // first. Without an idle worker, to this worker's own shard, or in turn.
  const int top = t_batching ? -1 : pool->idle_top.load(std::memory_order_relaxed);
  const size_t index = top >= 0        ? static_cast<size_t>(top)
                       : t_worker >= 0 ? static_cast<size_t>(t_worker)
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
  bool asleep = false;
  const int w = claim_idle(*pool, &asleep);
  if (asleep) t_owed_wake = w;
}

void pool_pay_wake() {
  if (t_owed_wake < 0) return;
  const int w = t_owed_wake;
  t_owed_wake = -1;
  wake_worker(*the_pool.load(std::memory_order_acquire), w);
}

void pool_wake_all() {
  WorkerPool* pool = the_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return;
  wake_idle(*pool, pool->threads);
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
  // An idle worker for each agent pushed, as single pushes would claim: a
  // worker woken for an agent may block in its step.
  wake_idle(*the_pool.load(std::memory_order_acquire), pushed);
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

// SPDX-License-Identifier: Apache-2.0
// The timers of pooled agents: one thread that sleeps until the earliest due
// time and then wakes every agent due at it, instead of one entry per timer
// in the timer thread's heap. Timers due at the same millisecond (a herd on
// one grid) share one bucket, so starting one costs a lookup among distinct
// due times; a large bucket is served in chunks by the pool's workers and
// this thread together, so that a herd of 10^5 agents is woken in parallel.
// A timer knows its bucket, not its due time: a bucket whose timers all
// share one period moves on to its next due time as a whole, touching none
// of them.
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/life.h"
#include "clock/time.h"
#include "stats/stats.h"
#include "timer/timer_internal.h"
#include "trace/trace.h"

namespace kelvora {
namespace internal {

namespace {
struct TimerBucket;
}  // namespace

// A timer of a pooled agent: its trigger goes straight to the agent's life
// cycle (as a proxy of the agent would), which outlives it (the agent
// cancels its timers before its life cycle ends).
struct PoolTimer {
  PoolTimer(AgentLife& agent, uint32_t timer_pid) : life(agent), pid(timer_pid) {}
  AgentLife& life;
  const uint32_t pid;
  // Set under the wheel's lock before the timer is first bucketed, and not
  // changed after: read by whoever triggers it.
  int period_ms = 0;
  // Guarded by the wheel's lock: the bucket it is in and its place there
  // (stale once a one-shot timer is finished).
  TimerBucket* bucket = nullptr;
  size_t index = 0;
  // Set once a one-shot timer has fired and the wheel no longer touches it:
  // cancelling it then takes no lock.
  std::atomic<bool> finished{false};
};

namespace {

// Timers served by one worker at a time: small enough that a worker
// descheduled in the middle of its chunk holds back only a few hundred
// wake-ups of a herd.
constexpr size_t kChunk = 512;

// The timers due at one millisecond. Guarded by the wheel's lock, but for
// the entries of a bucket being served (`serving`), which belong to the
// servers of their chunks until the bucket is re-armed.
struct TimerBucket {
  explicit TimerBucket(int64_t due) : due_ms(due) {}
  int64_t due_ms;
  std::vector<PoolTimer*> timers;
  bool serving = false;  // out of the wheel, being triggered
};

using Buckets = std::map<int64_t, std::unique_ptr<TimerBucket>>;

int64_t next_due(int64_t due, int period, int64_t now) {
  due += period;
  if (due <= now) due += ((now - due) / period + 1) * period;  // periods missed are skipped
  return due;
}

// Lock order (docs/architecture.md): the wheel's lock, then an agent's. A due bucket is taken out
// and triggered outside the wheel's lock (a small one by the wheel's thread, a large one, a herd,
// in chunks by the workers too), and `herds` counts it meanwhile: a cancel that finds its timer
// in a bucket being served waits for the bucket to be re-armed, so that a cancel that returns
// leaves no trigger under way.
struct Wheel {
  // Puts `t` into the bucket of `due` (`hint`, when not null, is that
  // bucket). May throw (allocation): then nothing changed.
  TimerBucket* insert_locked(PoolTimer& t, int64_t due, TimerBucket* hint) KELVORA_REQUIRES(mc) {
    TimerBucket* b = hint;
    if (b == nullptr) {
      auto at = buckets.try_emplace(due).first;
      if (at->second == nullptr) {
        try {
          at->second = std::make_unique<TimerBucket>(due);
        } catch (...) {
          buckets.erase(at);
          throw;
        }
      }
      b = at->second.get();
    }
    try {
      b->timers.push_back(&t);
    } catch (...) {
      if (b->timers.empty()) buckets.erase(due);
      throw;
    }
    t.bucket = b;
    t.index = b->timers.size() - 1;
    return b;
  }
  // Takes `t` out of its bucket, which is not being served.
  void remove_locked(PoolTimer& t) KELVORA_REQUIRES(mc) {
    TimerBucket* b = t.bucket;
    b->timers[t.index] = b->timers.back();
    b->timers[t.index]->index = t.index;
    b->timers.pop_back();
    t.bucket = nullptr;
    if (b->timers.empty()) buckets.erase(b->due_ms);
  }
  // A bucket after its triggers, back into the wheel. `uniform`: no entry
  // was a one-shot (now null) and every timer's period is `period`, so the
  // bucket moves to its next due time as a whole (merged, the smaller into
  // the larger, with a bucket already there). Otherwise each periodic timer
  // goes to its own next due time. What is left in `owned` is freed by the
  // caller, outside the lock.
  void rearm_locked(std::unique_ptr<TimerBucket>& owned, bool uniform, int period, int64_t now)
      KELVORA_REQUIRES(mc) {
    TimerBucket& b = *owned;
    b.serving = false;
    if (uniform && period > 0 && !b.timers.empty()) {
      b.due_ms = next_due(b.due_ms, period, now);
      auto at = buckets.try_emplace(b.due_ms).first;
      if (at->second == nullptr) {
        at->second = std::move(owned);
        return;
      }
      if (at->second->timers.size() < b.timers.size()) std::swap(at->second, owned);
      TimerBucket* into = at->second.get();
      for (PoolTimer* t : owned->timers)
        insert_locked(*t, into->due_ms, into);
      owned->timers.clear();
      return;
    }
    std::vector<PoolTimer*> timers;
    timers.swap(b.timers);
    TimerBucket* into = nullptr;
    int64_t into_due = 0;
    for (PoolTimer* t : timers) {
      if (t == nullptr) continue;  // a finished one-shot
      const int64_t due = next_due(b.due_ms, t->period_ms, now);
      into = insert_locked(*t, due, into != nullptr && into_due == due ? into : nullptr);
      into_due = due;
    }
  }

  // Serves one chunk of the herd, if one is left; false otherwise.
  bool serve_chunk();
  void run() KELVORA_NO_THREAD_SAFETY_ANALYSIS;

  MutexCond mc;
  Buckets buckets KELVORA_GUARDED_BY(mc);
  int herds KELVORA_GUARDED_BY(mc) = 0;  // 0 or 1: a due bucket being served

  // The herd being served: set by the wheel's thread before it opens the
  // herd, read by whoever claims a chunk under `chunk_mc`. The last server
  // to finish (`herd_left` reaching 0) tells the wheel's thread under `mc`.
  MutexCond chunk_mc;
  TimerBucket* herd KELVORA_GUARDED_BY(chunk_mc) = nullptr;
  size_t herd_next KELVORA_GUARDED_BY(chunk_mc) = 0;
  int herd_period KELVORA_GUARDED_BY(chunk_mc) = 0;
  std::atomic<size_t> herd_left{0};
  std::atomic<bool> herd_uniform{true};
  std::atomic<bool> herd_open{false};

  internal::Quiet* quiet = nullptr;  // counted for a test's settle, manual clock only
};

int64_t now_ms() {
  timespec now;
  Timer::get_time(&now);
  return ms_floor(now);
}

timespec instant(int64_t ms) {
  return timespec_of_ms(ms);
}

// Triggers `n` timers, waking the pool's workers once per few hundred. A
// one-shot timer is finished as soon as its trigger returns (so that
// cancelling it then takes no lock: every pooled agent's start timer is
// one) and its entry becomes null: only the periodic ones are left to
// re-arm. The wheel touches no finished timer. Returns whether no entry
// became null and every timer's period is `period`.
bool trigger_all(PoolTimer** timers, size_t n, int period) {
  PushBatch batch;
  bool uniform = true;
  // The loop waits on memory: a timer, then its agent's life cycle, cold
  // for each of a herd's agents. Both are fetched a few timers ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i % 256 == 255) batch.flush();
    if (i + 2 * kAhead < n) __builtin_prefetch(timers[i + 2 * kAhead]);
    if (i + kAhead < n) prefetch_life(&timers[i + kAhead]->life);
    PoolTimer* t = timers[i];
    const bool once = t->period_ms <= 0;  // set before the timer was bucketed
    if (t->period_ms != period) uniform = false;
    internal::trace::timer_fire(0, t->pid);  // a pooled agent's timer has no number
    t->life.deliver(t->pid);
    if (once) {
      timers[i] = nullptr;
      uniform = false;
      internal::stats::add(internal::stats::timers, -1);
      t->finished.store(true, std::memory_order_release);
    }
  }
  return uniform;
}

bool Wheel::serve_chunk() {
  if (!herd_open.load()) return false;
  PoolTimer** first;
  size_t n;
  int period;
  {
    MutexCond::Hold hold(chunk_mc);
    if (herd == nullptr || herd_next >= herd->timers.size()) return false;
    first = herd->timers.data() + herd_next;
    n = std::min(kChunk, herd->timers.size() - herd_next);
    herd_next += n;
    period = herd_period;
  }
  if (!trigger_all(first, n, period)) herd_uniform.store(false, std::memory_order_relaxed);
  if (herd_left.fetch_sub(n) == n) {
    MutexCond::Hold hold(mc);
    mc.broadcast();  // the wheel's thread waits for the last chunk
  }
  return true;
}

void Wheel::run() {
  internal::quiet_adopt(quiet);
  MutexCond::Hold hold(mc);
  for (;;) {
    if (buckets.empty()) {
      internal::quiet_set(quiet, true);
      mc.wait();
      internal::quiet_set(quiet, false);
      continue;
    }
    const int64_t due = buckets.begin()->first;
    const int64_t now = now_ms();
    if (due > now) {
      mc.wait_until(instant(due));  // quiet while it sleeps on a test's manual clock
      continue;
    }
    // Whatever is left of the bucket after its re-arm was allocated by
    // whoever started its first timer: it is freed outside the lock, as
    // freeing another thread's memory may wait for that thread's allocator
    // while it waits for this lock.
    auto node = buckets.extract(buckets.begin());
    TimerBucket& bucket = *node.mapped();
    bucket.serving = true;
    const size_t size = bucket.timers.size();
    const int period = bucket.timers.front()->period_ms;  // a bucket is never empty
    ++herds;
    bool uniform;
    if (size <= kChunk) {
      // Triggered outside the lock, so that starting a timer (10^6 agents
      // created in a row, each with its start delay) does not wait for a
      // bucket's wake-ups; `herds` makes a cancel meanwhile wait for it.
      mc.unlock();
      uniform = trigger_all(bucket.timers.data(), size, period);
      mc.lock();
    } else {
      // A herd: the workers and this thread serve it in chunks.
      {
        MutexCond::Hold chunk_hold(chunk_mc);
        herd = &bucket;
        herd_next = 0;
        herd_period = period;
      }
      herd_left.store(size);
      herd_uniform.store(true);
      herd_open.store(true);
      pool_wake_all();
      mc.unlock();
      while (serve_chunk()) {
      }
      mc.lock();
      while (herd_left.load() != 0)
        mc.wait();
      herd_open.store(false);
      {
        MutexCond::Hold chunk_hold(chunk_mc);
        herd = nullptr;
      }
      uniform = herd_uniform.load();
    }
    rearm_locked(node.mapped(), uniform, period, now);
    --herds;
    mc.broadcast();  // cancels waiting for the bucket
    mc.unlock();
    node = {};
    mc.lock();
  }
}

Wheel& wheel() {
  static Wheel* const w = [] {
    auto* made = new Wheel();  // used until the process ends, with its thread
    made->quiet = internal::quiet_track_forever("the pooled agents' timers");
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *w;
}

}  // namespace

bool pool_timers_serve_chunk() {
  return wheel().serve_chunk();
}

bool pool_timers_have_chunks() {
  return wheel().herd_open.load();
}

PoolTimer* pool_timer_new(AgentLife& life, Monitor& monitor) {
  return new PoolTimer(life, Proxy(monitor).pid());  // a pid no proxy shares
}

uint32_t pool_timer_pid(const PoolTimer* t) {
  return t->pid;
}

PoolTimer* pool_timer_new_source(AgentLife& life, Monitor& monitor, uint32_t& pid) {
  PoolTimer* timer = pool_timer_new(life, monitor);
  pid = timer->pid;
  try {
    life.add_source(pid, {nullptr, nullptr, timer});
  } catch (...) {
    pool_timer_cancel(timer);
    throw;
  }
  return timer;
}

void pool_timer_start(PoolTimer* t, int delay_ms, int period_ms, int align_ms) {
  if (delay_ms < 0 || period_ms < 0) {
    throw std::invalid_argument("kelvora::Agent::timer_attach: negative delay (" +
                                std::to_string(delay_ms) + " ms) or period (" +
                                std::to_string(period_ms) + " ms)");
  }
  timespec now;
  Timer::get_time(&now);
  const int64_t due = ms_floor(internal::first_due_time(now, delay_ms, align_ms));
  Wheel& w = wheel();
  MutexCond::Hold hold(w.mc, MutexCond::Hold::Spinning{});  // one per pooled agent created
  t->period_ms = period_ms;
  const bool earliest = w.buckets.empty() || due < w.buckets.begin()->first;
  w.insert_locked(*t, due, nullptr);  // may throw (allocation): then nothing changed
  internal::stats::add(internal::stats::timers);
  if (earliest) {
    // Busy from here until the wheel's thread waits again, having seen this
    // timer: a test's manual clock must not move past it meanwhile.
    internal::quiet_set(w.quiet, false);
    w.mc.broadcast();
  }
}

void pool_timer_cancel(PoolTimer* t) {
  if (t->finished.load(std::memory_order_acquire)) {  // a pooled agent's start, after init
    delete t;
    return;
  }
  Wheel& w = wheel();
  {
    MutexCond::Hold hold(w.mc);
    for (;;) {
      if (t->finished.load(std::memory_order_acquire)) break;  // fired while this waited
      if (t->bucket == nullptr) break;                         // never started
      if (!t->bucket->serving) {
        w.remove_locked(*t);
        internal::stats::add(internal::stats::timers, -1);
        break;
      }
      w.mc.wait();  // in the bucket being served: until it is re-armed or done
    }
  }
  delete t;
}

}  // namespace internal
}  // namespace kelvora

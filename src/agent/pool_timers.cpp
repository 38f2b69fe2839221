// SPDX-License-Identifier: Apache-2.0
// The timers of pooled agents: one thread that sleeps until the earliest due
// time and then wakes every agent due at it, instead of one entry per timer
// in the timer thread's heap. Timers due at the same millisecond (a herd on
// one grid) share one bucket, so starting one costs a lookup among distinct
// due times; a large bucket is served in chunks by the pool's workers and
// this thread together, so that a herd of 10^5 agents is woken in parallel.
#include <algorithm>
#include <map>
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

// A timer of a pooled agent: its trigger goes straight to the agent's life
// cycle (as a proxy of the agent would), which outlives it (the agent
// cancels its timers before its life cycle ends).
struct PoolTimer {
  PoolTimer(AgentLife& agent, uint32_t timer_pid) : life(agent), pid(timer_pid) {}
  AgentLife& life;
  const uint32_t pid;
  // Guarded by the wheel's lock.
  int64_t due_ms = 0;
  int period_ms = 0;
  size_t index = 0;  // in its bucket, while in one
  // Set, under the wheel's lock, once a one-shot timer has fired and the
  // wheel no longer touches it: cancelling it then takes no lock.
  std::atomic<bool> finished{false};
};

namespace {

constexpr size_t kChunk = 2048;  // timers served by one worker at a time

using Bucket = std::vector<PoolTimer*>;

// Lock order (docs/architecture.md): the wheel's lock, then an agent's. A due bucket is taken out
// and triggered outside the wheel's lock (a small one by the wheel's thread, a large one, a herd,
// in chunks by the workers too), and `herds` counts it meanwhile: a cancel that does not find its
// timer in a bucket waits for the bucket to end, so that a cancel that returns leaves no trigger
// under way.
struct Wheel {
  bool bucketed_locked(const PoolTimer& t) KELVORA_REQUIRES(mc) {
    const auto it = buckets.find(t.due_ms);
    return it != buckets.end() && t.index < it->second.size() && it->second[t.index] == &t;
  }
  void insert_locked(PoolTimer& t) KELVORA_REQUIRES(mc) {
    Bucket& b = buckets[t.due_ms];
    t.index = b.size();
    b.push_back(&t);
  }
  void remove_locked(PoolTimer& t) KELVORA_REQUIRES(mc) {
    const auto it = buckets.find(t.due_ms);
    Bucket& b = it->second;
    b[t.index] = b.back();
    b[t.index]->index = t.index;
    b.pop_back();
    if (b.empty()) buckets.erase(it);
  }
  // A periodic timer after its trigger: to its next due time on its grid
  // (periods already missed are skipped). Null (a finished one-shot): none.
  void rearm_locked(PoolTimer* timer, int64_t now) KELVORA_REQUIRES(mc) {
    if (timer == nullptr) return;
    PoolTimer& t = *timer;
    t.due_ms += t.period_ms;
    if (t.due_ms <= now) t.due_ms += ((now - t.due_ms) / t.period_ms + 1) * t.period_ms;
    insert_locked(t);
  }

  // Serves one chunk of the herd, if one is left; false otherwise.
  bool serve_chunk();
  void run() KELVORA_NO_THREAD_SAFETY_ANALYSIS;

  MutexCond mc;
  std::map<int64_t, Bucket> buckets KELVORA_GUARDED_BY(mc);
  int herds KELVORA_GUARDED_BY(mc) = 0;  // 0 or 1: a due bucket being served
  size_t herd_done KELVORA_GUARDED_BY(mc) = 0;

  // The herd being served: written by the wheel's thread before it opens
  // the herd, read by whoever claims a chunk under `chunk_mc`.
  MutexCond chunk_mc;
  Bucket herd KELVORA_GUARDED_BY(chunk_mc);
  size_t herd_next KELVORA_GUARDED_BY(chunk_mc) = 0;
  int64_t herd_now KELVORA_GUARDED_BY(chunk_mc) = 0;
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
// re-arm. The wheel touches no finished timer.
void trigger_all(PoolTimer** timers, size_t n) {
  PushBatch batch;
  for (size_t i = 0; i < n; ++i) {
    if (i % 256 == 255) batch.flush();
    PoolTimer* t = timers[i];
    const bool once = t->period_ms <= 0;     // set before the timer was bucketed
    internal::trace::timer_fire(0, t->pid);  // a pooled agent's timer has no number
    t->life.deliver(t->pid);
    if (once) {
      timers[i] = nullptr;
      internal::stats::add(internal::stats::timers, -1);
      t->finished.store(true, std::memory_order_release);
    }
  }
}

bool Wheel::serve_chunk() {
  if (!herd_open.load()) return false;
  std::vector<PoolTimer*> chunk;
  int64_t now;
  {
    MutexCond::Hold hold(chunk_mc);
    if (!herd_open.load() || herd_next >= herd.size()) return false;
    const size_t end = std::min(herd.size(), herd_next + kChunk);
    chunk.assign(herd.begin() + static_cast<std::ptrdiff_t>(herd_next),
                 herd.begin() + static_cast<std::ptrdiff_t>(end));
    herd_next = end;
    now = herd_now;
  }
  trigger_all(chunk.data(), chunk.size());
  MutexCond::Hold hold(mc);
  for (PoolTimer* t : chunk)
    rearm_locked(t, now);
  herd_done += chunk.size();
  mc.broadcast();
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
    // The bucket was allocated by whoever started its first timer: it is
    // freed outside the lock, as freeing another thread's memory may wait
    // for that thread's allocator while it waits for this lock.
    auto node = buckets.extract(buckets.begin());
    Bucket& bucket = node.mapped();
    if (bucket.size() <= kChunk) {
      // Triggered outside the lock, so that starting a timer (10^6 agents
      // created in a row, each with its start delay) does not wait for a
      // bucket's wake-ups; `herds` makes a cancel meanwhile wait for it.
      ++herds;
      mc.unlock();
      trigger_all(bucket.data(), bucket.size());
      mc.lock();
      for (PoolTimer* t : bucket)
        rearm_locked(t, now);
      --herds;
      mc.broadcast();  // cancels waiting for the bucket
      mc.unlock();
      node = {};
      mc.lock();
      continue;
    }
    // A herd: the workers and this thread serve it in chunks.
    const size_t size = bucket.size();
    ++herds;
    herd_done = 0;
    {
      MutexCond::Hold chunk_hold(chunk_mc);
      herd = std::move(bucket);
      herd_next = 0;
      herd_now = now;
    }
    herd_open.store(true);
    pool_wake_all();
    mc.unlock();
    while (serve_chunk()) {
    }
    mc.lock();
    while (herd_done < size)
      mc.wait();
    herd_open.store(false);
    --herds;
    mc.broadcast();  // cancels waiting for the herd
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
  const timespec first = internal::first_due_time(now, delay_ms, align_ms);
  Wheel& w = wheel();
  MutexCond::Hold hold(w.mc, MutexCond::Hold::Spinning{});  // one per pooled agent created
  t->due_ms = ms_floor(first);
  t->period_ms = period_ms;
  const bool earliest = w.buckets.empty() || t->due_ms < w.buckets.begin()->first;
  w.insert_locked(*t);  // may throw (allocation): then nothing changed
  internal::stats::add(internal::stats::timers);
  if (earliest) w.mc.broadcast();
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
      if (w.bucketed_locked(*t)) {
        w.remove_locked(*t);
        internal::stats::add(internal::stats::timers, -1);
        break;
      }
      if (w.herds == 0) break;  // finished (a one-shot timer that fired)
      w.mc.wait();              // in the herd being served: until it is re-armed or done
    }
  }
  delete t;
}

}  // namespace internal
}  // namespace kelvora

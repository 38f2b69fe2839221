// SPDX-License-Identifier: Apache-2.0
#include "timer/timer_heap.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "clock/clock.h"
#include "stats/stats.h"

namespace kelvora {
namespace internal {

TimerHeap::TimerHeap() {
  pthread_mutex_init(&_mutex, nullptr);
  pthread_cond_init(&_changed, nullptr);
  pthread_cond_init(&_let_in, nullptr);
  pthread_cond_init(&_served, nullptr);
}

TimerHeap::~TimerHeap() {
  pthread_cond_destroy(&_served);
  pthread_cond_destroy(&_let_in);
  pthread_cond_destroy(&_changed);
  pthread_mutex_destroy(&_mutex);
}

TimerHeap& TimerHeap::process() {
  static TimerHeap* const heap = new TimerHeap();  // used until the process ends
  return *heap;
}

// --- The lock ---

// A thread that is not the server announces itself first, so that the
// server lets it in before serving its next timer.
TimerHeap::Hold::Hold(TimerHeap& heap) : _heap(heap) {
  _heap._wanting.fetch_add(1);
  _heap.lock();
  if (_heap._wanting.fetch_sub(1) == 1) pthread_cond_signal(&_heap._let_in);
}

TimerHeap::Hold::~Hold() {
  _heap.unlock();
}

void TimerHeap::wait() {
  pthread_cond_wait(&_changed, &_mutex);
}

void TimerHeap::wait_until(const timespec& deadline) {
  clock().wait_until(&_changed, &_mutex, deadline);
}

// --- The binary heap on (key, seq), each timer holding its index ---
// The helpers of the sifts are inline: a sift through 10^3 timers makes
// about twenty comparisons.

inline bool TimerHeap::before(const Timer* a, const Timer* b) const {
  mine(a);
  mine(b);
  if (a->_key.tv_sec != b->_key.tv_sec) return a->_key.tv_sec < b->_key.tv_sec;
  if (a->_key.tv_nsec != b->_key.tv_nsec) return a->_key.tv_nsec < b->_key.tv_nsec;
  return a->_seq < b->_seq;
}

inline void TimerHeap::place(size_t i, Timer* t) {
  mine(t);
  _timers[i] = t;
  t->_index = i;
}

void TimerHeap::sift_up(size_t i) {
  Timer* t = _timers[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!before(t, _timers[parent])) break;
    place(i, _timers[parent]);
    i = parent;
  }
  place(i, t);
}

void TimerHeap::sift_down(size_t i) {
  Timer* t = _timers[i];
  const size_t n = _timers.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(_timers[child + 1], _timers[child])) ++child;
    if (!before(_timers[child], t)) break;
    place(i, _timers[child]);
    i = child;
  }
  place(i, t);
}

void TimerHeap::push_locked(Timer* t) {
  mine(t);
  stats::add(stats::timers);  // the gauge is the heap's size
  t->_seq = _next_seq++;
  _timers.push_back(t);  // callers make room first: this never allocates
  sift_up(_timers.size() - 1);
}

void TimerHeap::remove_locked(Timer* t) {
  mine(t);
  const size_t i = t->_index;
  if (i == Timer::kNotQueued) return;
  stats::add(stats::timers, -1);
  t->_index = Timer::kNotQueued;
  Timer* last = _timers.back();
  _timers.pop_back();
  if (last == t) return;
  place(i, last);
  sift_down(i);
  mine(last);
  sift_up(last->_index);
}

void TimerHeap::check_not_queued_locked(Timer* t) {
  mine(t);
  if (t->_index != Timer::kNotQueued) {
    throw std::logic_error("kelvora::Timer::start: timer " + std::to_string(t->_nid) +
                           " is queued already");
  }
}

// --- For any thread ---

void TimerHeap::queue_locked(Timer* t, timespec due, int period_ms) {
  mine(t);
  check_not_queued_locked(t);
  if (_timers.size() == _timers.capacity()) _timers.reserve(_timers.size() * 2 + 16);  // may throw
  t->timing = due;
  t->_key = due;
  t->period = period_ms;
  t->active.store(true);
  push_locked(t);
  clock().timer_queued();
  pthread_cond_signal(&_changed);
}

void TimerHeap::push(Timer* t, const timespec& due, int period_ms) {
  Hold hold(*this);
  queue_locked(t, due, period_ms);
}

void TimerHeap::push(Timer* t) {
  Hold hold(*this);
  mine(t);
  queue_locked(t, t->timing, t->period);
}

void TimerHeap::check_not_queued(Timer* t) {
  Hold hold(*this);
  check_not_queued_locked(t);
}

void TimerHeap::remove(Timer* t) {
  Hold hold(*this);
  remove_locked(t);
  mine(t);
  // In a herd being served: not triggered at all if its trigger has not
  // begun, else waited for, that one trigger only (the herd's others go on
  // without the lock).
  while (t->_serving && t->_herd_pos != Timer::kNotQueued) {
    std::atomic<uint8_t>& state = _herd_states[t->_herd_pos];
    uint8_t seen = pending;
    if (state.compare_exchange_strong(seen, skipped, std::memory_order_acq_rel)) break;
    seen = triggered;
    if (state.compare_exchange_strong(seen, released, std::memory_order_acq_rel)) break;
    unlock();  // a trigger under way, of a few microseconds
    sched_yield();
    lock();
  }
  if (t->_herd_pos != Timer::kNotQueued) {
    t->_serving = false;
    t->_herd_pos = Timer::kNotQueued;
  }
  // The server does not touch the timer after it has cleared `_serving`.
  while (t->_serving)
    pthread_cond_wait(&_served, &_mutex);
}

bool TimerHeap::front(timespec* key) {
  Hold hold(*this);
  return front_locked(key);
}

std::vector<TimerHeap::Listed> TimerHeap::list(size_t limit) {
  std::vector<Listed> out;
  Hold hold(*this);
  out.reserve(std::min(limit, _timers.size()));
  for (const Timer* t : _timers) {
    if (out.size() >= limit) break;
    mine(t);
    out.push_back({t->_nid, t->_proxy->pid(), t->timing, t->period});
  }
  return out;
}

void TimerHeap::poke() {
  Hold hold(*this);
  pthread_cond_signal(&_changed);
}

// --- For the server ---

bool TimerHeap::front_locked(timespec* key) {
  if (_timers.empty()) return false;
  const Timer* t = _timers.front();
  mine(t);
  *key = t->_key;
  return true;
}

TimerHeap::Due TimerHeap::pop_due(const timespec& now) {
  while (!_timers.empty()) {
    Timer* t = _timers.front();
    mine(t);
    if (!Timer::cmp_time(&t->_key, &now)) break;
    remove_locked(t);
    if (!t->active.load()) continue;  // stopped: dropped silently
    const Due due{t, t->_proxy, t->timing};
    if (t->period != 0) {
      // Re-armed before the trigger: one period after the due time served,
      // on the old grid. Behind the clock, it queues behind everything due
      // by now. The slot just freed makes room, so this allocates nothing.
      Timer::inc_time(&t->timing, t->period);
      t->_key = Timer::cmp_time(&t->timing, &now) ? now : t->timing;
      push_locked(t);
    }
    // A one-shot is finished here (still active).
    t->_serving = true;
    return due;
  }
  return Due{nullptr, nullptr, {0, 0}};
}

// The timers keyed `k0`, the least key, form a subtree at the root (every
// ancestor of such a timer is keyed no later, so keyed `k0` as well). A walk
// of that subtree breadth first, in the order of positions, yields them in
// queueing order whenever they were queued in that order, as a herd re-armed
// together is; otherwise they are sorted.
inline bool TimerHeap::keyed_at(size_t i, const timespec& key) const {
  const Timer* t = _timers[i];
  mine(t);
  return t->_key.tv_sec == key.tv_sec && t->_key.tv_nsec == key.tv_nsec;
}

bool TimerHeap::pop_herd(const timespec& now, size_t min, std::vector<Due>* out) {
  out->clear();
  if (_timers.empty()) return false;
  const Timer* front = _timers.front();
  mine(front);
  const timespec k0 = front->_key;
  if (!Timer::cmp_time(&k0, &now)) return false;
  const size_t n = _timers.size();
  // The front's children are in the subtree if any timer besides the front
  // is: when neither is keyed k0, the front is due alone (the common case),
  // which settles it without a walk.
  if (n < min || (min > 1 && !(n > 1 && keyed_at(1, k0)) && !(n > 2 && keyed_at(2, k0))))
    return false;
  // (sequence number, position) of each, breadth first.
  _herd.clear();
  _herd.emplace_back(0, 0);
  for (size_t h = 0; h < _herd.size(); ++h) {
    const size_t left = 2 * _herd[h].second + 1;
    if (left < n && keyed_at(left, k0)) _herd.emplace_back(0, left);
    if (left + 1 < n && keyed_at(left + 1, k0)) _herd.emplace_back(0, left + 1);
  }
  if (_herd.size() < min) return false;
  for (auto& entry : _herd) {
    const Timer* t = _timers[entry.second];
    mine(t);
    entry.first = t->_seq;
  }
  if (!std::is_sorted(_herd.begin(), _herd.end())) std::sort(_herd.begin(), _herd.end());
  out->reserve(_herd.size());
  // Off the heap: marked, then the rest kept in place and made a heap again.
  for (const auto& entry : _herd) {
    Timer* t = _timers[entry.second];
    mine(t);
    t->_index = Timer::kNotQueued;
    out->push_back(Due{t, t->_proxy, t->timing});
  }
  stats::add(stats::timers, -static_cast<int64_t>(_herd.size()));
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    Timer* t = _timers[i];
    mine(t);
    if (t->_index != Timer::kNotQueued) place(kept++, t);
  }
  _timers.resize(kept);
  for (size_t i = kept / 2; i-- > 0;)
    sift_down(i);
  // As pop_due does for each: stopped ones dropped, cyclic ones re-armed.
  size_t live = 0;
  for (const Due& d : *out) {
    Timer* t = d.timer;
    mine(t);
    if (!t->active.load()) continue;
    if (t->period != 0) {
      Timer::inc_time(&t->timing, t->period);
      t->_key = Timer::cmp_time(&t->timing, &now) ? now : t->timing;
      push_locked(t);
    }
    t->_serving = true;
    t->_herd_pos = live;
    (*out)[live++] = d;
  }
  out->resize(live);
  if (_herd_room < live) {
    _herd_states.reset(new std::atomic<uint8_t>[live]);
    _herd_room = live;
  }
  for (size_t i = 0; i < live; ++i)
    _herd_states[i].store(pending, std::memory_order_relaxed);
  return true;
}

// A timer skipped or released by `remove` may be freed already: left alone.
void TimerHeap::served_all(const std::vector<Due>& herd) {
  for (size_t i = 0; i < herd.size(); ++i) {
    if (_herd_states[i].load(std::memory_order_acquire) >= skipped) continue;
    Timer* t = herd[i].timer;
    mine(t);
    t->_serving = false;
    t->_herd_pos = Timer::kNotQueued;
  }
  pthread_cond_broadcast(&_served);
}

void TimerHeap::served(Timer* t) {
  mine(t);
  t->_serving = false;
  pthread_cond_broadcast(&_served);
}

}  // namespace internal
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
#include "timer/timer_herd.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "clock/time.h"
#include "stats/stats.h"
#include "thread/mutex_cond.h"
#include "trace/trace.h"

namespace kelvora {
namespace internal {

namespace {

// For stats(): how long after its due time a timer's trigger returned.
void record_lateness(const timespec& due) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t late = ns_between(due, now);
  stats::timer_lateness(late > 0 ? late : 0);
}

// The herd being served. Chunks are claimed without a lock: `_cursor` holds
// the herd's number (high half) and the next position (low half), and a claim
// is a compare-exchange of it. The herd's timers and size are in the slot of
// its number's parity, written before the cursor names the herd and left
// alone until its every trigger has ended; a cursor value never comes back,
// so a claim that succeeds read the slot of a herd still being served. `_mc`
// guards the sleeping helpers; its condition is the timer thread's wait for
// the last trigger.
class Herd {
 public:
  static Herd& get() {
    static Herd* const h = new Herd();  // used until the process ends
    return *h;
  }

  void serve(const std::vector<TimerHeap::Due>& herd, std::atomic<uint8_t>* states) {
    const uint32_t number = ++_number;  // only the timer thread serves
    Slot& slot = _slots[number & 1];
    slot.items.store(herd.data(), std::memory_order_relaxed);
    slot.states.store(states, std::memory_order_relaxed);
    slot.count.store(herd.size(), std::memory_order_relaxed);
    slot.number.store(number, std::memory_order_relaxed);
    _done.store(0, std::memory_order_relaxed);
    {
      MutexCond::Hold hold(_mc);
      if (!_started) start_locked();
      const size_t workers = _helpers + 1;
      _chunk.store(std::max<size_t>(4, std::min<size_t>(16, herd.size() / (4 * workers))),
                   std::memory_order_relaxed);
      _cursor.store(static_cast<uint64_t>(number) << 32, std::memory_order_release);
      _open.store(true, std::memory_order_release);
      if (_sleeping > 0) pthread_cond_signal(&_work);
      _sleeping_hint.store(_sleeping > 1, std::memory_order_relaxed);
    }
    work();
    _open.store(false, std::memory_order_relaxed);
    MutexCond::Hold hold(_mc);
    while (_done.load(std::memory_order_acquire) < herd.size())
      _mc.wait();
  }

  bool help() {
    if (!_open.load(std::memory_order_acquire)) return false;
    work();
    return true;
  }

 private:
  struct Slot {
    std::atomic<const TimerHeap::Due*> items{nullptr};
    std::atomic<std::atomic<uint8_t>*> states{nullptr};
    std::atomic<size_t> count{0};
    std::atomic<uint32_t> number{0};
  };

  void start_locked() KELVORA_REQUIRES(_mc) {
    _started = true;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t want = static_cast<size_t>(std::max(1L, std::min(cores, 16L)) - 1);
    for (size_t i = 0; i < want; ++i) {
      pthread_t id;
      if (pthread_create(&id, nullptr, &Herd::helper, this) != 0) break;
      pthread_detach(id);
      ++_helpers;
    }
  }

  static void* helper(void* self) {
    Herd& h = *static_cast<Herd*>(self);
    for (;;) {
      {
        MutexCond::Hold hold(h._mc);
        ++h._sleeping;
        h._sleeping_hint.store(true, std::memory_order_relaxed);
        while (!h.has_work())
          pthread_cond_wait(&h._work, h._mc.native_mutex());
        --h._sleeping;
      }
      h.work();
    }
    return nullptr;
  }

  bool has_work() const {
    const uint64_t c = _cursor.load(std::memory_order_acquire);
    const Slot& slot = _slots[(c >> 32) & 1];
    return slot.number.load(std::memory_order_acquire) == static_cast<uint32_t>(c >> 32) &&
           (c & 0xffffffffu) < slot.count.load(std::memory_order_relaxed);
  }

  // Takes the next chunk of the herd being served: false if none is left.
  bool claim(const TimerHeap::Due** items, std::atomic<uint8_t>** states, size_t* begin,
             size_t* end, size_t* count) {
    uint64_t c = _cursor.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t number = static_cast<uint32_t>(c >> 32);
      const size_t next = static_cast<size_t>(c & 0xffffffffu);
      const Slot& slot = _slots[number & 1];
      if (slot.number.load(std::memory_order_acquire) != number) return false;
      const size_t n = slot.count.load(std::memory_order_relaxed);
      if (next >= n) return false;
      const size_t e = std::min(n, next + _chunk.load(std::memory_order_relaxed));
      if (_cursor.compare_exchange_weak(c, (static_cast<uint64_t>(number) << 32) | e,
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
        *items = slot.items.load(std::memory_order_relaxed);
        *states = slot.states.load(std::memory_order_relaxed);
        *begin = next;
        *end = e;
        *count = n;
        return true;
      }
    }
  }

  // Triggers chunks until none is left; a claim that leaves work behind
  // wakes one more sleeping helper.
  void work() {
    const TimerHeap::Due* items;
    std::atomic<uint8_t>* states;
    size_t begin, end, count;
    while (claim(&items, &states, &begin, &end, &count)) {
      if (end < count && _sleeping_hint.load(std::memory_order_relaxed)) wake_helper();
      for (size_t i = begin; i < end; ++i) {
        // A timer removed meanwhile is skipped; it may be freed already.
        uint8_t seen = TimerHeap::pending;
        if (!states[i].compare_exchange_strong(seen, TimerHeap::triggering,
                                               std::memory_order_acq_rel))
          continue;
        trace::timer_fire(items[i].timer->tid(), items[i].proxy->pid());
        items[i].proxy->trigger();  // takes only the monitor's mutex
        record_lateness(items[i].due);
        states[i].store(TimerHeap::triggered, std::memory_order_release);
      }
      const size_t n = end - begin;
      if (_done.fetch_add(n, std::memory_order_acq_rel) + n == count) {
        MutexCond::Hold hold(_mc);  // the timer thread waits for the last
        _mc.broadcast();
      }
    }
  }

  void wake_helper() {
    MutexCond::Hold hold(_mc);
    if (_sleeping > 0) pthread_cond_signal(&_work);
    _sleeping_hint.store(_sleeping > 1, std::memory_order_relaxed);
  }

  Slot _slots[2];
  std::atomic<uint64_t> _cursor{0};
  std::atomic<size_t> _done{0};
  std::atomic<size_t> _chunk{1};
  std::atomic<bool> _open{false};          // a herd is being served
  std::atomic<bool> _sleeping_hint{true};  // a helper may be asleep
  uint32_t _number = 0;                    // the timer thread's

  MutexCond _mc;
  pthread_cond_t _work = PTHREAD_COND_INITIALIZER;  // with _mc: helpers wait for a herd
  bool _started KELVORA_GUARDED_BY(_mc) = false;
  size_t _helpers KELVORA_GUARDED_BY(_mc) = 0;
  size_t _sleeping KELVORA_GUARDED_BY(_mc) = 0;
};

}  // namespace

void serve_herd(const std::vector<TimerHeap::Due>& herd, std::atomic<uint8_t>* states) {
  Herd::get().serve(herd, states);
}

bool help_herd() {
  return Herd::get().help();
}

}  // namespace internal
}  // namespace kelvora

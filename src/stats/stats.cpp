// SPDX-License-Identifier: Apache-2.0
#include "kelvora/stats.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <ostream>
#include <sstream>

#include "stats/stats.h"
#include "trace/trace.h"

namespace kelvora {

namespace internal {
namespace stats {

namespace {

// Every linked block, the totals of the threads that have ended, and the
// counts made when a thread's block is not linked. The key's destructor
// retires a thread's block when the thread ends: the C library runs it after
// the thread's thread_local destructors, so no count of theirs is lost.
struct Registry {
  Registry() { has_key = pthread_key_create(&retire_key, &retire) == 0; }

  std::mutex mutex;
  ThreadCounts* first = nullptr;   // guarded by mutex
  uint64_t ended[kCounters] = {};  // guarded by mutex
  // Counts of threads whose block could not be linked (no key) or was
  // retired (a count from a destructor run after the key's): any thread.
  std::atomic<uint64_t> overflow[kCounters] = {};
  pthread_key_t retire_key;
  bool has_key;

  // Folds the ending thread's block into the totals: O(1), so that ending
  // many threads costs no more each than ending a few.
  static void retire(void* block);
};

Registry& registry() {
  static Registry* const r = new Registry();  // used until the process ends
  return *r;
}

void Registry::retire(void* block) {
  auto* counts = static_cast<ThreadCounts*>(block);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (unsigned c = 0; c < kCounters; ++c)
      r.ended[c] += owner_read(counts->value[c]);
    (counts->prev != nullptr ? counts->prev->next : r.first) = counts->next;
    if (counts->next != nullptr) counts->next->prev = counts->prev;
  }
  counts->state = ThreadCounts::retired;  // later counts go to the overflow
}

// Links the calling thread's block; false if it cannot be retired at the
// thread's end (then it is never linked).
bool link_this_thread() noexcept {
  Registry& r = registry();
  ThreadCounts* counts = &t_counts;
  if (!r.has_key || pthread_setspecific(r.retire_key, counts) != 0) {
    counts->state = ThreadCounts::retired;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    counts->prev = nullptr;
    counts->next = r.first;
    if (r.first != nullptr) r.first->prev = counts;
    r.first = counts;
  }
  counts->state = ThreadCounts::linked;
  return true;
}

std::atomic<WriteCounts*> g_write_counts{nullptr};  // every block published, newest first

// Single figures written by one thread at a time (the sweep, the timer
// thread); read by stats().
std::atomic<int64_t> sweep_last{0};
std::atomic<int64_t> sweep_longest{0};
std::atomic<int64_t> lateness_last{0};
std::atomic<int64_t> lateness_worst{0};

void raise_to(std::atomic<int64_t>& max, int64_t v) noexcept {
  int64_t seen = max.load(std::memory_order_relaxed);
  while (v > seen && !max.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void add_unlinked(Counter c, int64_t n) noexcept {
  if (t_counts.state == ThreadCounts::unlinked && link_this_thread()) {
    add(c, n);
    return;
  }
  registry().overflow[c].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

void publish(WriteCounts* counts) noexcept {
  WriteCounts* head = g_write_counts.load(std::memory_order_relaxed);
  do {
    counts->next = head;
  } while (!g_write_counts.compare_exchange_weak(head, counts, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

void sweep_pass(int64_t ns) noexcept {
  sweep_last.store(ns, std::memory_order_relaxed);
  raise_to(sweep_longest, ns);
}

void timer_lateness(int64_t ns) noexcept {
  lateness_last.store(ns, std::memory_order_relaxed);
  raise_to(lateness_worst, ns);
}

int64_t sum(Counter c) noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  uint64_t total = r.ended[c] + r.overflow[c].load(std::memory_order_relaxed);
  for (const ThreadCounts* t = r.first; t != nullptr; t = t->next)
    total += owner_read(t->value[c]);
  if (c == writes_accepted || c == writes_refused || c == wakes_lost) {
    const WriteCounts::Field field = c == writes_accepted  ? WriteCounts::accepted
                                     : c == writes_refused ? WriteCounts::refused
                                                           : WriteCounts::wakes_lost;
    for (const WriteCounts* w = g_write_counts.load(std::memory_order_acquire); w != nullptr;
         w = w->next)
      total += owner_read(w->value[field]);
  }
  return static_cast<int64_t>(total);  // gauges wrap through zero and back
}

}  // namespace stats
}  // namespace internal

Stats stats() {
  namespace is = internal::stats;
  const auto gauge = [](is::Counter c) {
    return static_cast<uint64_t>(std::max<int64_t>(0, is::sum(c)));
  };
  const auto counter = [](is::Counter c) { return static_cast<uint64_t>(is::sum(c)); };
  Stats s;
  s.blocks = gauge(is::blocks);
  s.pending_masks = gauge(is::pending_masks);
  s.subscriptions = gauge(is::subscriptions);
  s.timers = gauge(is::timers);
  s.writes_accepted = counter(is::writes_accepted);
  s.writes_refused = counter(is::writes_refused);
  s.expiries = counter(is::expiries);
  s.wakes_delivered = counter(is::wakes_delivered);
  s.wakes_lost = counter(is::wakes_lost);
  s.trace_dropped = internal::trace::dropped();
  s.sweep_last_ns = is::sweep_last.load(std::memory_order_relaxed);
  s.sweep_longest_ns = is::sweep_longest.load(std::memory_order_relaxed);
  s.timer_lateness_last_ns = is::lateness_last.load(std::memory_order_relaxed);
  s.timer_lateness_worst_ns = is::lateness_worst.load(std::memory_order_relaxed);
  is::append_agents(s.agents);
  return s;
}

namespace {

struct Micros {
  int64_t ns;
};
std::ostream& operator<<(std::ostream& os, Micros m) {
  return os << m.ns / 1000 << "us";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Stats& s) {
  os << "blocks " << s.blocks << ", pending " << s.pending_masks << ", subscriptions "
     << s.subscriptions << ", timers " << s.timers << ", writes " << s.writes_accepted
     << " accepted " << s.writes_refused << " refused, expiries " << s.expiries << ", wakes "
     << s.wakes_delivered << " delivered " << s.wakes_lost << " lost, sweep last "
     << Micros{s.sweep_last_ns} << " longest " << Micros{s.sweep_longest_ns}
     << ", timer lateness last " << Micros{s.timer_lateness_last_ns} << " worst "
     << Micros{s.timer_lateness_worst_ns} << ", agents [";
  for (size_t i = 0; i < s.agents.size(); ++i) {
    const AgentStats& a = s.agents[i];
    os << (i == 0 ? "#" : ", #") << a.thread << ": " << a.steps << " steps "
       << Micros{static_cast<int64_t>(a.step_ns)};
  }
  return os << "]";
}

std::string to_json(const Stats& s) {
  std::ostringstream os;
  os << "{\"blocks\":" << s.blocks << ",\"pending_masks\":" << s.pending_masks
     << ",\"subscriptions\":" << s.subscriptions << ",\"timers\":" << s.timers
     << ",\"writes_accepted\":" << s.writes_accepted << ",\"writes_refused\":" << s.writes_refused
     << ",\"expiries\":" << s.expiries << ",\"wakes_delivered\":" << s.wakes_delivered
     << ",\"wakes_lost\":" << s.wakes_lost << ",\"trace_dropped\":" << s.trace_dropped
     << ",\"sweep_last_ns\":" << s.sweep_last_ns << ",\"sweep_longest_ns\":" << s.sweep_longest_ns
     << ",\"timer_lateness_last_ns\":" << s.timer_lateness_last_ns
     << ",\"timer_lateness_worst_ns\":" << s.timer_lateness_worst_ns << ",\"agents\":[";
  for (size_t i = 0; i < s.agents.size(); ++i) {
    const AgentStats& a = s.agents[i];
    os << (i == 0 ? "" : ",") << "{\"thread\":" << a.thread << ",\"steps\":" << a.steps
       << ",\"step_ns\":" << a.step_ns << "}";
  }
  os << "]}";
  return os.str();
}

}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
#include "kelvora/stats.h"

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

// Every thread's block, and the totals of the threads that have ended.
struct Registry {
  std::mutex mutex;
  ThreadCounts* first = nullptr;
  uint64_t ended[kCounters] = {};
  // Counts of threads whose block could not be allocated: more than one
  // writer, so a rare count may be lost; never blocks, never fails.
  ThreadCounts overflow{};
};

Registry& registry() {
  static Registry* const r = new Registry();  // used until the process ends
  return *r;
}

// Folds the thread's block into the totals when the thread ends: O(1), so
// that ending many threads costs no more each than ending a few.
struct Retire {
  ThreadCounts* counts = nullptr;
  ~Retire() {
    if (counts == nullptr) return;
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      for (unsigned c = 0; c < kCounters; ++c)
        r.ended[c] += counts->value[c].load(std::memory_order_relaxed);
      (counts->prev != nullptr ? counts->prev->next : r.first) = counts->next;
      if (counts->next != nullptr) counts->next->prev = counts->prev;
    }
    t_counts = &r.overflow;  // a count after this point, from a later destructor
    delete counts;
  }
};

thread_local Retire t_retire;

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

ThreadCounts* register_thread() noexcept {
  Registry& r = registry();
  ThreadCounts* counts = new (std::nothrow) ThreadCounts();
  if (counts == nullptr) return &r.overflow;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    counts->next = r.first;
    if (r.first != nullptr) r.first->prev = counts;
    r.first = counts;
  }
  t_retire.counts = counts;
  t_counts = counts;
  return counts;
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
  uint64_t total = r.ended[c] + r.overflow.value[c].load(std::memory_order_relaxed);
  for (const ThreadCounts* t = r.first; t != nullptr; t = t->next)
    total += t->value[c].load(std::memory_order_relaxed);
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

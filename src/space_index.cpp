// The space's indexes: pending subscriptions by exact name and by literal
// prefix, consulted by a block's first write, and the deadline heap that the
// expiry sweep drains.
//
// Pending order. The pending list is one sequence in the order of attachment
// (`seq`); its entries are only kept in buckets. A first write attaches, in
// that order, every wildcard entry that matches the name, up to the oldest
// exact entry for the name, which it attaches and consumes; later entries are
// not attached. Only buckets whose prefix begins the name can hold a match.
//
// Deadlines. The sweep runs every 20 ms on the space's thread (kSweepPeriodMs,
// on the clock's 20 ms grid). A pass reads the clock once (`now`); if the
// heap's front is not due it ends there, without taking space_lock (it is
// then atomic against writes all the same: it changes nothing). Otherwise it
// holds space_lock exclusively and pops every heap entry whose deadline is
// before `now`
// (a block is valid up to and including its deadline's millisecond) and
// looks at the block itself: a block whose deadline moved past `now` is
// queued again at its deadline, one with no limit or already marked is
// dropped, and the rest, sorted by name, are marked and their subscribers
// woken, matching sets first.
#include <algorithm>
#include <atomic>

#include "backend.h"
#include "clock/clock.h"
#include "clock/time.h"
#include "kelvora/space.h"
#include "space_internal.h"
#include "space_seam.h"
#include "stats_internal.h"
#include "thread/mutex_cond.h"

namespace kelvora {

namespace {

// Stale heap entries are purged once they outnumber the indexed blocks by
// this many plus the number of those blocks.
constexpr size_t kHeapSlack = 4096;
constexpr uint64_t kGenBits = 16;
constexpr uint64_t kGenMask = (uint64_t{1} << kGenBits) - 1;

bool later(const internal::ExpiryEntry& a, const internal::ExpiryEntry& b) {
  return a.key > b.key;
}

using internal::Locked;

std::atomic<int64_t> g_last_pass_ns{0};
std::atomic<int64_t> g_longest_pass_ns{0};
std::atomic<uint64_t> g_passes{0};
std::atomic<bool> g_sweep_cpu_clock_known{false};
clockid_t g_sweep_cpu_clock;

}  // namespace

namespace internal {

std::string_view literal_prefix(const std::string& mask) {
  const char* m = mask.c_str();
  size_t n = 0;
  while (m[n] != '\0' && m[n] != '*' && m[n] != '?')
    ++n;
  return std::string_view(m, n);
}

}  // namespace internal

// --- First writes ---

void Space::plan_first_write(const std::string& name, int validity_ms, FirstWrite& plan) {
  const std::string_view key = internal::up_to_nul(name);
  uint64_t limit = UINT64_MAX;
  internal::Subscriber* exact_sub = nullptr;
  auto exact = exact_pending.find(key);
  if (exact != exact_pending.end()) {
    plan.exact = exact->second.get();
    limit = plan.exact->entries.front().seq;
    exact_sub = plan.exact->entries.front().sub;
  }
  for (const auto& length : wild_prefix_lengths) {
    if (length.first > key.size()) break;
    auto bucket = wild_pending.find(key.substr(0, length.first));
    if (bucket == wild_pending.end()) continue;
    for (const internal::PendingEntry& entry : bucket->second->entries) {
      if (entry.seq > limit) break;
      if (wildcard(entry.mask, name)) plan.subscribers.push_back(entry.sub);
    }
  }
  if (exact_sub != nullptr) plan.subscribers.push_back(exact_sub);
  std::sort(plan.subscribers.begin(), plan.subscribers.end());
  plan.subscribers.erase(std::unique(plan.subscribers.begin(), plan.subscribers.end()),
                         plan.subscribers.end());
  plan.triggers.reserve(plan.subscribers.size());
  for (internal::Subscriber* sub : plan.subscribers) {
    internal::reserve_more(sub->blocks, 1);
    if (sub->matching != nullptr && sub->proxy->is(TRIGGER_MATCHING))
      prepare_set_node(sub, plan.nodes);
  }
  if (validity_ms != 0) {
    Timer::get_time(&plan.validity);
    Timer::inc_time(&plan.validity, validity_ms);
    Locked lock(expiry_lock);
    internal::reserve_more(expiry_heap, 1);
  }
}

void Space::commit_first_write(FirstWrite& plan, BaseBlock* block) noexcept {
  std::swap(block->triggers._array, plan.triggers._array);
  for (internal::Subscriber* sub : plan.subscribers) {
    block->triggers.insert(sub);
    sub->blocks.push_back(block);
  }
  if (plan.exact != nullptr) {
    // An exact mask can match only this name, which is created only once:
    // the oldest such entry is consumed.
    internal::PendingBucket* bucket = plan.exact;
    internal::Subscriber* sub = bucket->entries.front().sub;
    for (auto ref = sub->pending.begin(); ref != sub->pending.end(); ++ref) {
      if (ref->exact && ref->key == bucket->key) {
        sub->pending.erase(ref);
        break;
      }
    }
    bucket->entries.erase(bucket->entries.begin());
    internal::stats::add(internal::stats::pending_masks, -1);
    if (bucket->entries.empty()) exact_pending.erase(std::string_view(bucket->key));
  }
  block->erased = false;
  block->validity = plan.validity;
  if (!internal::is_zero(plan.validity)) {
    Locked lock(expiry_lock);
    push_expiry(block, internal::to_ms(plan.validity));  // room reserved
  }
  internal::stats::add(internal::stats::blocks);
  wake_subscribers(block, plan.nodes, Wake::accepted);
}

// --- Deadlines ---

timespec Space::prepare_validity(BaseBlock* block, int validity_ms) {
  if (validity_ms == 0) return timespec{0, 0};  // an entry left behind is dropped by the sweep
  timespec validity;
  Timer::get_time(&validity);
  Timer::inc_time(&validity, validity_ms);
  const int64_t deadline = internal::to_ms(validity);
  // The current entry is never later than the block's present deadline, so a
  // deadline that does not come earlier needs no new entry.
  if (block->_indexed && !internal::is_zero(block->validity) &&
      deadline >= internal::to_ms(block->validity))
    return validity;
  Locked lock(expiry_lock);
  push_expiry(block, deadline);
  return validity;
}

void Space::push_expiry(BaseBlock* block, int64_t deadline_ms) {
  if (expiry_heap.size() >= 2 * indexed_blocks + kHeapSlack &&
      expiry_heap.size() == expiry_heap.capacity()) {
    // Purge stale entries instead of growing.
    auto stale = [](const internal::ExpiryEntry& e) {
      return !e.block->_indexed || (e.key & kGenMask) != e.block->_expiry_gen;
    };
    expiry_heap.erase(std::remove_if(expiry_heap.begin(), expiry_heap.end(), stale),
                      expiry_heap.end());
    std::make_heap(expiry_heap.begin(), expiry_heap.end(), later);
  }
  const uint16_t gen = static_cast<uint16_t>(block->_expiry_gen + 1);
  expiry_heap.push_back({(static_cast<uint64_t>(deadline_ms) << kGenBits) | gen, block});
  std::push_heap(expiry_heap.begin(), expiry_heap.end(), later);
  block->_expiry_gen = gen;
  if (!block->_indexed) {
    block->_indexed = true;
    ++indexed_blocks;
  }
}

// A pass with nothing due looks only at the heap's front, under expiry_lock,
// and leaves the writers alone; one with something due takes the space and
// reads the clock again once it holds it, so that every deadline passed while
// it waited for the space (behind a walk, say) is caught by this pass.
void Space::sweep() {
  timespec now_ts;
  Timer::get_time(&now_ts);
  {
    const uint64_t now = static_cast<uint64_t>(internal::to_ms(now_ts));
    Locked lock(expiry_lock);
    if (expiry_heap.empty() || (expiry_heap.front().key >> kGenBits) >= now) return;
  }
  ExclusiveGuard guard(*this);
  Timer::get_time(&now_ts);
  sweep_pass(static_cast<uint64_t>(internal::to_ms(now_ts)));
}

void Space::sweep_pass(uint64_t now) {
  expired_batch.clear();
  {
    Locked lock(expiry_lock);
    while (!expiry_heap.empty() && (expiry_heap.front().key >> kGenBits) < now) {
      const internal::ExpiryEntry entry = expiry_heap.front();
      BaseBlock* block = entry.block;
      const bool current = block->_indexed && (entry.key & kGenMask) == block->_expiry_gen;
      const bool live = current && !block->erased && !internal::is_zero(block->validity);
      const uint64_t deadline = live ? static_cast<uint64_t>(internal::to_ms(block->validity)) : 0;
      if (live && deadline < now) expired_batch.push_back(block);  // may throw: nothing popped
      std::pop_heap(expiry_heap.begin(), expiry_heap.end(), later);
      expiry_heap.pop_back();
      if (!current) continue;
      block->_indexed = false;
      --indexed_blocks;
      if (live && deadline >= now) push_expiry(block, static_cast<int64_t>(deadline));  // no growth
    }
  }
  std::sort(expired_batch.begin(), expired_batch.end(),
            [](const BaseBlock* a, const BaseBlock* b) { return a->name < b->name; });
  SetNodes nodes;
  for (size_t i = 0; i < expired_batch.size(); ++i) {
    BaseBlock* block = expired_batch[i];
    nodes.clear();
    try {
      prepare_wake(block, nodes);
    } catch (const std::bad_alloc&) {
      // Out of memory: the blocks not yet marked go back to the heap (where
      // they came from, so it has room) for the next pass.
      Locked lock(expiry_lock);
      for (size_t j = i; j < expired_batch.size(); ++j)
        push_expiry(expired_batch[j], internal::to_ms(expired_batch[j]->validity));
      expired_batch.clear();
      throw;
    }
    block->erased = true;
    wake_subscribers(block, nodes, Wake::expired);
  }
  expired_batch.clear();
}

void Space::run(void*) {
  if (internal::remote_backend != nullptr) {
    internal::quiet_untrack(internal::sweep_quiet);  // a remote sweep is not counted
    internal::remote_backend->sweep_forever();
  }
  internal::quiet_adopt(internal::sweep_quiet);
  clockid_t cpu;
  if (pthread_getcpuclockid(pthread_self(), &cpu) == 0) {
    g_sweep_cpu_clock = cpu;
    g_sweep_cpu_clock_known.store(true, std::memory_order_release);
  }
  Monitor monitor;
  Proxy* proxy = new Proxy(monitor);
  Timer* timer = new Timer(*proxy);
  timer->start(internal::kSweepPeriodMs, internal::kSweepPeriodMs, internal::kSweepPeriodMs);
  for (;;) {
    Proxy::receive(monitor);
    const int64_t start = internal::monotonic_ns();
    try {
      sweep();
    } catch (const std::bad_alloc&) {
      // Nothing was lost: the next pass finds the same entries.
    }
    const int64_t took = internal::monotonic_ns() - start;
    g_last_pass_ns.store(took, std::memory_order_relaxed);
    if (took > g_longest_pass_ns.load(std::memory_order_relaxed))
      g_longest_pass_ns.store(took, std::memory_order_relaxed);
    g_passes.fetch_add(1, std::memory_order_relaxed);
    internal::stats::sweep_pass(took);
  }
}

// --- Seam for benchmarks and statistics ---

namespace internal {

SweepFigures sweep_figures() {
  SweepFigures f;
  f.last_pass_ns = g_last_pass_ns.load(std::memory_order_relaxed);
  f.longest_pass_ns = g_longest_pass_ns.load(std::memory_order_relaxed);
  f.passes = g_passes.load(std::memory_order_relaxed);
  f.thread_cpu_ns = -1;
  if (g_sweep_cpu_clock_known.load(std::memory_order_acquire)) {
    timespec t;
    if (clock_gettime(g_sweep_cpu_clock, &t) == 0) f.thread_cpu_ns = internal::ns_of(t);
  }
  return f;
}

void sweep_once() {
  SpaceSeam::sweep_once(*Space::getSpace());
}

}  // namespace internal

}  // namespace kelvora

namespace kelvora {
void SpaceSeam::sweep_once(Space& space) {
  space.sweep();
}
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
#include "trace/trace.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "clock/time.h"

namespace kelvora {
namespace internal {
namespace trace {

std::atomic<bool> g_recording{false};

namespace {

// One thread's events. `head` is written only by the recording thread,
// `tail` only by the drainer; a slot is the recorder's from its store until
// it publishes `head`, then the drainer's until it moves `tail` past it.
struct Ring {
  alignas(64) std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> dropped{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  uint32_t thread = 0;
  uint32_t mask = 0;
  Event* slots = nullptr;
  bool ended = false;    // under the registry's lock
  Ring* next = nullptr;  // under the registry's lock
};

struct Registry {
  std::mutex lock;
  Ring* first = nullptr;                  // guarded by `lock`
  uint64_t dropped_by_ended = 0;          // guarded by `lock`
  std::atomic<int> users{0};              // want_recording balance
  std::atomic<uint64_t> failed_rings{0};  // events lost because a ring could not be made
};

Registry& registry() {
  static Registry* const r = new Registry();  // used until the process ends
  return *r;
}

void unlink_locked(Registry& r, Ring* ring) {
  for (Ring** p = &r.first; *p != nullptr; p = &(*p)->next) {
    if (*p == ring) {
      *p = ring->next;
      break;
    }
  }
  r.dropped_by_ended += ring->dropped.load(std::memory_order_relaxed);
  delete[] ring->slots;
  delete ring;
}

// Hands the thread's ring to the drainer when the thread ends: freed now if
// nothing is left in it, else by the next drain.
struct RingOwner {
  Ring* ring = nullptr;
  bool failed = false;
  ~RingOwner() {
    if (ring == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (ring->head.load(std::memory_order_relaxed) == ring->tail.load(std::memory_order_relaxed))
      unlink_locked(r, ring);
    else
      ring->ended = true;
    ring = nullptr;
  }
};

thread_local RingOwner t_ring;
thread_local uint32_t t_step_agent = 0;  // the agent whose step this thread runs

Ring* make_ring() noexcept {
  RingOwner& owner = t_ring;
  if (owner.failed) return nullptr;
  const uint32_t events = ring_events();
  Ring* ring = new (std::nothrow) Ring();
  Event* slots = ring == nullptr ? nullptr : new (std::nothrow) Event[events];
  if (slots == nullptr) {
    delete ring;
    owner.failed = true;  // this thread records nothing
    return nullptr;
  }
  ring->slots = slots;
  ring->mask = events - 1;
  ring->thread = static_cast<uint32_t>(syscall(SYS_gettid));
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    ring->next = r.first;
    r.first = ring;
  }
  owner.ring = ring;
  return ring;
}

}  // namespace

uint32_t ring_events() noexcept {
  static const uint32_t events = [] {
    uint64_t want = kDefaultRingEvents;
    if (const char* env = std::getenv("KELVORA_TRACE_BUFFER")) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(env, &end, 10);
      if (end != env && *end == '\0' && v > 0) want = std::min<unsigned long long>(v, 1u << 26);
    }
    uint32_t n = 64;
    while (n < want)
      n <<= 1;
    return n;
  }();
  return events;
}

void record(Kind kind, uint32_t agent, uint32_t pid, const std::type_info* type,
            const std::string* name) noexcept {
  Ring* ring = t_ring.ring;
  if (ring == nullptr) {
    ring = make_ring();
    if (ring == nullptr) {
      registry().failed_rings.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (kind == Kind::step_begin) t_step_agent = agent;
  const uint32_t in_step = t_step_agent;
  if (kind == Kind::step_end) t_step_agent = 0;
  const uint64_t head = ring->head.load(std::memory_order_relaxed);
  if (head - ring->tail.load(std::memory_order_acquire) > ring->mask) {
    ring->dropped.store(ring->dropped.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    return;
  }
  Event& e = ring->slots[head & ring->mask];
  e.ts_ns = monotonic_ns();
  e.type = type;
  e.agent = (kind == Kind::wake || kind == Kind::expiry) ? in_step : agent;
  e.pid = pid;
  e.kind = kind;
  if (name != nullptr) {
    const size_t n = std::min<size_t>(name->size(), kNameBytes);
    std::memcpy(e.name, name->data(), n);
    e.name_len = static_cast<uint8_t>(n);
  } else {
    e.name_len = 0;
  }
  ring->head.store(head + 1, std::memory_order_release);
}

void want_recording(bool on) noexcept {
  Registry& r = registry();
  const int users = r.users.fetch_add(on ? 1 : -1) + (on ? 1 : -1);
  g_recording.store(users > 0, std::memory_order_relaxed);
}

void drain(void (*sink)(const Batch& batch, void* context), void* context) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (Ring* ring = r.first; ring != nullptr;) {
    Ring* next = ring->next;
    const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    const uint64_t head = ring->head.load(std::memory_order_acquire);
    if (head != tail) {
      const uint32_t size = ring->mask + 1;
      const uint32_t start = static_cast<uint32_t>(tail & ring->mask);
      const uint32_t count = static_cast<uint32_t>(head - tail);
      const uint32_t first = std::min(count, size - start);
      sink(Batch{ring->thread, ring->slots + start, first, ring->slots, count - first}, context);
      ring->tail.store(head, std::memory_order_release);
    }
    if (ring->ended) unlink_locked(r, ring);
    ring = next;
  }
}

uint64_t dropped() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  uint64_t total = r.dropped_by_ended + r.failed_rings.load(std::memory_order_relaxed);
  for (const Ring* ring = r.first; ring != nullptr; ring = ring->next)
    total += ring->dropped.load(std::memory_order_relaxed);
  return total;
}

}  // namespace trace
}  // namespace internal
}  // namespace kelvora

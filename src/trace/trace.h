// SPDX-License-Identifier: Apache-2.0
// Recording of the library's events for a timeline: steps, timer fires,
// expiries and the wakes a write or an expiry sends. Not installed; the
// inspector (kelvora::inspect) turns recording on and collects the events.
//
// While recording is off, each site costs one relaxed load of a global flag.
// While it is on, an event is stamped with the monotonic clock and stored in
// a ring of the recording thread's own: one writer (that thread) and one
// reader (the collector), so storing takes no lock and no locked
// instruction. A full ring drops the event and counts it. A site may be
// reached under any of the library's locks: recording never blocks, and
// allocates only at a thread's first event (its ring).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace kelvora {
namespace internal {
namespace trace {

enum class Kind : uint8_t {
  step_begin,  // agent: the agent's number, pid: the waking pid (0 for init), type: its class
  step_end,    // agent: the agent's number
  timer_fire,  // agent: the timer's number, pid: its proxy's pid
  expiry,      // name: the expired block
  wake,        // name: the block written or expired, pid: the subscriber woken
};

// Block names longer than this are cut in events.
constexpr unsigned kNameBytes = 38;

struct Event {
  int64_t ts_ns;               // CLOCK_MONOTONIC
  const std::type_info* type;  // step_begin only
  uint32_t agent;              // see Kind; for wake and expiry, the agent
                               // whose step the recording thread is in (0: none)
  uint32_t pid;
  Kind kind;
  uint8_t name_len;
  char name[kNameBytes];
};
static_assert(sizeof(Event) == 64, "one cache line per event");

// Whether events are recorded: one relaxed load of a word that changes only
// when recording is switched. (KELVORA_UNTRACED builds a copy of the library
// without sites, the baseline against which viewer_bench measures what the
// sites cost while recording is off.)
extern std::atomic<bool> g_recording;
inline bool recording() noexcept {
#ifdef KELVORA_UNTRACED
  return false;
#else
  return __builtin_expect(g_recording.load(std::memory_order_relaxed), false);
#endif
}

// Out of line, so that a site is the load and a branch not taken.
void record(Kind kind, uint32_t agent, uint32_t pid, const std::type_info* type,
            const std::string* name) noexcept;

// The sites. Each is one relaxed load while recording is off.
inline void step_begin(uint32_t agent, uint32_t pid, const std::type_info* type) noexcept {
  if (recording()) record(Kind::step_begin, agent, pid, type, nullptr);
}
inline void step_end(uint32_t agent) noexcept {
  if (recording()) record(Kind::step_end, agent, 0, nullptr, nullptr);
}
inline void timer_fire(uint32_t timer, uint32_t pid) noexcept {
  if (recording()) record(Kind::timer_fire, timer, pid, nullptr, nullptr);
}
inline void expiry(const std::string& block) noexcept {
  if (recording()) record(Kind::expiry, 0, 0, nullptr, &block);
}
inline void wake(const std::string& block, uint32_t pid) noexcept {
  if (recording()) record(Kind::wake, 0, pid, nullptr, &block);
}
// A wake, for a caller that has just seen recording() true (a write waking
// several subscribers reads the flag once).
inline void wake_now(const std::string& block, uint32_t pid) noexcept {
  record(Kind::wake, 0, pid, nullptr, &block);
}

// --- The collector's side ---

// Events per ring: KELVORA_TRACE_BUFFER if set (rounded up to a power of
// two, at least 64), else kDefaultRingEvents. Read once, at the first ring.
constexpr uint32_t kDefaultRingEvents = 16384;
uint32_t ring_events() noexcept;

// Turns recording on for one more user, or off for one fewer; recording is
// on while any user wants it.
void want_recording(bool on) noexcept;

// One recording thread's events since the last drain, oldest first, in up
// to two spans (the ring wraps). `thread` is the thread's kernel id.
struct Batch {
  uint32_t thread;
  const Event* first;
  uint32_t first_count;
  const Event* second;
  uint32_t second_count;
};

// Calls `sink(batch, context)` for each ring with events, then frees the
// rings of ended threads. One drainer at a time: takes the rings' registry
// lock for its length (a thread starting or ending waits meanwhile).
void drain(void (*sink)(const Batch& batch, void* context), void* context);

// Events dropped by a full ring since the program started.
uint64_t dropped() noexcept;

}  // namespace trace
}  // namespace internal
}  // namespace kelvora

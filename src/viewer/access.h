// SPDX-License-Identifier: Apache-2.0
// What the viewer (kelvora::inspect) reads from the core: pages of the
// space's blocks, the live timers, and a call when the space is created.
// Part of the core library; not installed, user code never includes this.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace kelvora {

class BaseBlock;

namespace internal {
namespace inspect {

struct BlockRow {
  std::string name;
  const std::type_info* type = nullptr;
  bool has_preview = false;
  std::string preview;  // set when has_preview
  float priority = 0;
  bool valid = false;             // not erased and within its deadline
  int64_t validity_left_ms = -1;  // -1: no limit; 0 once passed
  uint32_t subscribers = 0;
};

// Renders a block's value into `out`, or returns false (no preview for its
// type). Called under the space's exclusive hold: it must not call into the
// space, and should be quick.
using Preview = bool (*)(const BaseBlock& block, std::string* out);

struct BlockPage {
  std::vector<BlockRow> rows;  // in name order
  bool more = false;           // stopped before the end: go on after `next`
  std::string next;            // the last name looked at
  uint64_t scanned = 0;        // names looked at
  bool remote = false;         // the space lives on a server: no listing
};

// The blocks named after `after` (all if empty), in name order, that `mask`
// matches (every block if empty), up to `limit`; only names that begin with
// the mask's literal prefix are looked at. Holds the space's lock
// exclusively for about `hold_ns` at a time at most (a value preview runs
// inside), lets go of it as long between holds, and stops early (more =
// true, go on after `next`) once it has held it `budget_ns` in all. Not from
// inside a walk.
BlockPage list_blocks(const std::string& mask, const std::string& after, size_t limit,
                      Preview preview, int64_t hold_ns = 250000, int64_t budget_ns = 5000000);

struct TimerRow {
  uint32_t timer;     // Timer::tid()
  uint32_t pid;       // the proxy it wakes
  int64_t due_in_ms;  // from now on the library's clock; negative when late
  int period_ms;      // 0: once
};

// The queued timers, soonest first, up to `limit`. Holds the timer heap's
// lock while it copies them.
std::vector<TimerRow> list_timers(size_t limit);

// Called once by the space's creation, before the space exists; the hook
// must not use the space (another thread may, once it is created).
using SpaceCreatedHook = void (*)();
void set_space_created_hook(SpaceCreatedHook hook) noexcept;
void space_created();

}  // namespace inspect
}  // namespace internal
}  // namespace kelvora

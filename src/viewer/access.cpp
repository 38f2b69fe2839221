// SPDX-License-Identifier: Apache-2.0
#include "viewer/access.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "clock/time.h"
#include "kelvora/space.h"
#include "remote/backend.h"
#include "space/local_store.h"
#include "timer/timer_heap.h"

namespace kelvora {
namespace internal {

namespace {

int64_t ms_between(const timespec& from, const timespec& to) {
  return ns_between(from, to) / kNsPerMs;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

std::atomic<inspect::SpaceCreatedHook> g_hook{nullptr};

// One hold of the space's lock: rows after `cursor` until `deadline_ns`,
// the page is full or the prefix's names end. Returns whether names remain.
bool page_once(const std::string& mask, std::string_view prefix, std::string& cursor,
               bool& cursor_seen, size_t limit, inspect::Preview preview, int64_t deadline_ns,
               inspect::BlockPage& page) {
  timespec now;
  Timer::get_time(&now);
  bool more = false;
  bool full = false;
  unsigned n = 0;
  internal::the_local_store().visit_from(cursor, cursor_seen, [&](const BaseBlock* b) {
    if (!starts_with(b->name, prefix)) return false;
    if (full || ((n++ & 63) == 63 && monotonic_ns() >= deadline_ns)) {
      more = true;  // a further name of the prefix remains
      return false;
    }
    ++page.scanned;
    cursor = b->name;
    cursor_seen = true;
    if (!mask.empty() && !Space::wildcard(mask, b->name)) return true;
    inspect::BlockRow row;
    row.name = b->name;
    row.type = &b->type();
    row.priority = b->priority;
    row.valid = const_cast<BaseBlock*>(b)->isValid();
    if (!internal::is_zero(b->validity))
      row.validity_left_ms = std::max<int64_t>(0, ms_between(now, b->validity));
    row.subscribers = static_cast<uint32_t>(b->triggers.size());
    if (preview != nullptr && b->has_value()) row.has_preview = preview(*b, &row.preview);
    page.rows.push_back(std::move(row));
    full = page.rows.size() >= limit;
    return true;
  });
  return more;
}

void copy_timers(size_t limit, std::vector<inspect::TimerRow>& out) {
  timespec now;
  Timer::get_time(&now);
  for (const TimerHeap::Listed& t : TimerHeap::process().list(limit))
    out.push_back({t.timer, t.pid, ms_between(now, t.due), t.period_ms});
}

}  // namespace

namespace inspect {

BlockPage list_blocks(const std::string& mask, const std::string& after, size_t limit,
                      Preview preview, int64_t hold_ns, int64_t budget_ns) {
  BlockPage page;
  Space::getSpace();
  if (internal::g_local_store == nullptr) {  // the space lives on a server
    page.remote = true;
    return page;
  }
  const std::string_view prefix = internal::literal_prefix(mask);
  // Names before the prefix cannot match: start at the later of the two.
  std::string cursor = after;
  bool cursor_seen = !after.empty();
  if (std::string_view(cursor) < prefix) {
    cursor.assign(prefix.data(), prefix.size());
    cursor_seen = false;
  }
  int64_t held = 0;
  for (bool first = true;; first = false) {
    if (held >= budget_ns) {
      page.more = true;
      break;
    }
    if (!first) {
      // As long again without the lock: writers waiting for it go first,
      // so a long listing takes at most about half of the lock's time.
      const int64_t pause = std::max<int64_t>(hold_ns, 100000);
      const timespec t{static_cast<time_t>(pause / 1000000000),
                       static_cast<long>(pause % 1000000000)};
      nanosleep(&t, nullptr);
    }
    const int64_t now = monotonic_ns();
    const bool more = page_once(mask, prefix, cursor, cursor_seen, limit == 0 ? 1 : limit, preview,
                                now + hold_ns, page);
    held += monotonic_ns() - now;
    if (!more) break;
    if (page.rows.size() >= limit) {
      page.more = true;
      break;
    }
  }
  page.next = cursor_seen ? cursor : after;
  return page;
}

std::vector<TimerRow> list_timers(size_t limit) {
  std::vector<TimerRow> out;
  copy_timers(limit, out);
  std::sort(out.begin(), out.end(),
            [](const TimerRow& a, const TimerRow& b) { return a.due_in_ms < b.due_in_ms; });
  return out;
}

void set_space_created_hook(SpaceCreatedHook hook) noexcept {
  g_hook.store(hook);
}

void space_created() {
  if (const SpaceCreatedHook hook = g_hook.load()) hook();
}

}  // namespace inspect
}  // namespace internal
}  // namespace kelvora

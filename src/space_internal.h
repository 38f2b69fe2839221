// The space's private records: subscribers, matching sets and pending
// buckets, and a few helpers shared by the space's sources. Not installed.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clock/time.h"
#include "kelvora/space.h"

namespace kelvora {
namespace internal {

// A matching set with its own lock: writes of different blocks add to one
// set in parallel, each under `lock` (inside the space's shared hold); walks
// and lookups run under the exclusive hold. `users` counts the subscribers
// whose proxy has this pid (proxy copies share it).
struct MatchingRecord {
  Synchronize lock;
  Space::MatchingSet set;
  int users = 0;
};

// Where one pending entry of a subscriber is kept.
struct PendingRef {
  bool exact;
  std::string key;  // the bucket's key
};

// A proxy attached to the space. All fields under the exclusive hold.
struct Subscriber {
  Proxy* proxy;
  MatchingRecord* matching = nullptr;  // set once the proxy is of the matching kind
  int pid;
  std::vector<BaseBlock*> blocks;   // every block it is attached to
  std::vector<PendingRef> pending;  // one per pending entry (repeats allowed)
};

struct PendingEntry {
  uint64_t seq;  // append order across every bucket
  Subscriber* sub;
  std::string mask;
};

struct PendingBucket {
  std::string key;
  std::vector<PendingEntry> entries;  // oldest first
};

// Makes room for `more` further elements, growing geometrically so that
// repeated calls cost amortised O(1). May throw; changes no element.
template <class V>
void reserve_more(V& v, size_t more) {
  if (v.size() + more <= v.capacity()) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity() + 4));
}

// Whether the calling thread holds space_lock for a walk.
bool walking_here() noexcept;

// What `read_begin` returned on this thread, and how many matching sets had
// been freed by then: the walk's assignment, which takes the lock again,
// starts afresh if a set was freed in between.
struct BeginTicket {
  bool valid = false;
  int pid = 0;
  Space::MatchingSet::const_iterator begin;
  uint64_t sets_freed = 0;
};
void note_read_begin(int pid, Space::MatchingSet::const_iterator begin,
                     uint64_t sets_freed) noexcept;

// For its scope, lets other threads take space_lock while the calling thread
// is in the middle of a walk (holds it for a walk) and waits for something
// that may need the lock: stop or destruction of an agent whose step runs on
// another thread. No matching set is freed while a walk is paused; the scope
// takes the lock again before it ends. Nothing else if the thread is not
// walking. The thread must make no space operation inside the scope.
class WalkPause {
 public:
  WalkPause() noexcept;
  ~WalkPause();
  WalkPause(const WalkPause&) = delete;
  WalkPause& operator=(const WalkPause&) = delete;

 private:
  bool _paused;
};

// The bytes of `s` before its first zero byte: all that matching reads.
inline std::string_view up_to_nul(const std::string& s) {
  return std::string_view(s.c_str());
}

// The bytes of a mask before its first `*`, `?` or zero byte.
std::string_view literal_prefix(const std::string& mask);

inline int64_t to_ms(const timespec& t) {
  return internal::ms_floor(t);
}
inline bool is_zero(const timespec& t) {
  return t.tv_sec == 0 && t.tv_nsec == 0;
}

}  // namespace internal
}  // namespace kelvora

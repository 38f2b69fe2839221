// SPDX-License-Identifier: Apache-2.0
// Collects the core's recorded events on a thread of its own, every 10 ms:
// keeps the last seconds of them for the page's timeline and what each
// agent did last, and feeds the trace file. Not installed.
//
// Lock order: the collector's lock, then (inside a drain) the rings'
// registry lock. No other lock of the library is taken under either.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lock.h"
#include "trace/trace.h"
#include "trace_writer.h"

namespace kelvora {
namespace inspect {
namespace detail {

// What the timeline shows: a step (dur_ns >= 0), or an instant.
struct TimelineEntry {
  int64_t ts_ns;
  int64_t dur_ns;
  internal::trace::Kind kind;
  uint32_t agent;  // the step's agent; for wake and expiry, the agent stepping then (0: none)
  uint32_t pid;
  std::string name;
};

struct AgentSeen {
  bool in_step = false;
  int64_t last_step_ns = 0;  // when the last step began
};

class Collector {
 public:
  static Collector& instance();

  // The timeline (for the page) is kept while the server wants it.
  void want_timeline(bool on);
  // Starts the trace; throws std::runtime_error if one is being written or
  // the file cannot be opened.
  void start_trace(const std::string& path);
  // Ends the trace; false if none was being written.
  bool stop_trace();

  std::vector<TimelineEntry> timeline(int64_t since_ns);
  // What was seen of the agents in `live` (ascending); forgets the others.
  std::map<uint32_t, AgentSeen> agents(const std::vector<uint32_t>& live);
  bool tracing();

  static int64_t now_ns();

 private:
  Collector() = default;
  // Starts the thread for the first user; hands it to `ending` (to join
  // outside the lock) when the last one leaves.
  void change_users(int by, std::thread& ending) KELVORA_REQUIRES(_lock);
  void run(uint64_t generation);
  void collect() KELVORA_REQUIRES(_lock);
  void consume(uint32_t thread, const internal::trace::Event& e) KELVORA_REQUIRES(_lock);

  Lock _lock;
  int _users KELVORA_GUARDED_BY(_lock) = 0;
  uint64_t _generation KELVORA_GUARDED_BY(_lock) = 0;  // a thread of another one ends
  std::thread _thread KELVORA_GUARDED_BY(_lock);
  bool _timeline_on KELVORA_GUARDED_BY(_lock) = false;
  std::deque<TimelineEntry> _timeline KELVORA_GUARDED_BY(_lock);
  std::map<uint32_t, AgentSeen> _agents KELVORA_GUARDED_BY(_lock);
  std::map<uint32_t, internal::trace::Event> _open KELVORA_GUARDED_BY(_lock);  // by thread
  std::unique_ptr<TraceWriter> _writer KELVORA_GUARDED_BY(_lock);
  std::vector<std::pair<uint32_t, internal::trace::Event>> _batch KELVORA_GUARDED_BY(_lock);
};

// A type's readable name.
std::string type_name(const std::type_info& type);

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

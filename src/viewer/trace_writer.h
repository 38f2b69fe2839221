// SPDX-License-Identifier: Apache-2.0
// Writes the recorded events as trace-event JSON. Not installed.
//
// Records are held back until every event that could precede them has been
// collected (the horizon), then written in time order, so that each track's
// timestamps are ordered in the file. A write's wake is written, as a slice
// of no length and a flow arrow to the step, only once the woken agent's
// step is seen; a wake that wakes no step (the agent was not waiting, or its
// step started more than the hold-back later) is left out.
// Records are kept compact and formatted only when written. Used by one
// thread at a time (the collector, under its lock).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kelvora {
namespace inspect {
namespace detail {

class TraceWriter {
 public:
  // Takes `file`, already open; `origin_ns` is the trace's time zero.
  TraceWriter(std::FILE* file, int64_t origin_ns);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Tracks: an agent's number, or a thread's (kernel id + kThreadTrack).
  static constexpr uint32_t kThreadTrack = 10000000;
  static constexpr unsigned kNameBytes = 38;

  bool has_track(uint32_t track) const;
  void name_track(uint32_t track, const std::string& name);
  void step(uint32_t agent, uint32_t pid, bool init, int64_t begin_ns, int64_t end_ns);
  void step_began(uint32_t agent, uint32_t pid, int64_t ts_ns);  // pairs a pending wake
  void timer(uint32_t track, int64_t ts_ns, uint32_t timer, uint32_t pid);
  void expiry(uint32_t track, int64_t ts_ns, const char* block, unsigned len);
  void wake(uint32_t track, int64_t ts_ns, uint32_t pid, const char* block, unsigned len);

  // Writes every record before `horizon_ns`.
  void flush(int64_t horizon_ns);
  // Writes everything, the track names and `dropped`, and closes the file.
  // Returns false if a write failed.
  bool finish(uint64_t dropped);

 private:
  enum class What : uint8_t { step, init, flow_start, flow_end, timer, expiry, wake };
  struct Record {
    int64_t ts_ns;
    int64_t dur_ns;
    uint64_t seq;
    uint64_t flow;  // flows: their id (a start is written only once paired)
    uint32_t track;
    uint32_t pid;
    uint32_t arg;  // the timer's number
    What what;
    uint8_t name_len;
    char name[kNameBytes];
  };
  // A wake not yet known to have woken a step: it becomes records (its
  // slice and the arrow) only then, so that the many wakes that find their
  // agent busy cost the trace nothing but this entry.
  struct PendingWake {
    int64_t ts_ns;
    uint32_t track;
    uint8_t name_len;
    char name[kNameBytes];
  };

  static bool earlier(const Record& a, const Record& b);
  static constexpr int64_t kBucketNs = 1000000;
  Record& add(What what, uint32_t track, int64_t ts_ns);
  void write(const Record& r);
  void write_text(const char* text, size_t n);

  std::FILE* _file;
  int64_t _origin_ns;
  bool _first = true;
  bool _failed = false;
  uint64_t _seq = 0;
  uint64_t _next_flow = 1;
  int _pid;
  std::map<int64_t, std::vector<Record>> _held;  // by ts / kBucketNs
  std::map<uint32_t, PendingWake> _pending;      // by the woken pid
  std::map<uint32_t, std::string> _tracks;
};

// `s` as a JSON string literal, quotes included.
std::string json_string(const std::string& s);

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

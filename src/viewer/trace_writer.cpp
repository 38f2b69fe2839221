// SPDX-License-Identifier: Apache-2.0
#include "trace_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstring>

namespace kelvora {
namespace inspect {
namespace detail {

// Writes agent activity as a trace-event JSON file. Events become records in time buckets, where
// they can arrive out of order; flush() sorts and writes those before a horizon, and finish()
// writes the rest, the track names and the closing lines. A wake is held back by pid until a step
// of that pid begins, which then yields a slice and an arrow. Records must not be added behind a
// horizon already flushed, and finish() must be the last call. The first write error sticks and
// shows in finish()'s result. Text is escaped byte by byte.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);  // bytes, not code points: always valid
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Takes over `file`, which finish() or the destructor closes. `origin_ns` becomes time zero of the
// trace.
TraceWriter::TraceWriter(std::FILE* file, int64_t origin_ns)
    : _file(file), _origin_ns(origin_ns), _pid(static_cast<int>(getpid())) {
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(_file, nullptr, _IOFBF, 1 << 20);
  if (std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", _file) < 0) _failed = true;
}

// Closes the file only if finish() has not; the JSON then lacks its closing lines.
TraceWriter::~TraceWriter() {
  if (_file != nullptr) std::fclose(_file);
}

// Time order; among equal times, the order of adding.
bool TraceWriter::earlier(const Record& a, const Record& b) {
  // std::sort is not stable, so the sequence number is what keeps equal times in order.
  return a.ts_ns != b.ts_ns ? a.ts_ns < b.ts_ns : a.seq < b.seq;
}

// The reference holds only until the next add(), which may grow the same bucket's vector and move
// its records.
TraceWriter::Record& TraceWriter::add(What what, uint32_t track, int64_t ts_ns) {
  std::vector<Record>& bucket = _held[ts_ns / kBucketNs];
  bucket.emplace_back();
  Record& r = bucket.back();
  r.ts_ns = ts_ns;
  r.dur_ns = 0;
  r.seq = _seq++;
  r.flow = 0;
  r.track = track;
  r.pid = 0;
  r.arg = 0;
  r.what = what;
  r.name_len = 0;
  return r;
}

bool TraceWriter::has_track(uint32_t track) const {
  return _tracks.count(track) != 0;
}

// Only remembered here and written by finish(), so the last name given to a track wins.
void TraceWriter::name_track(uint32_t track, const std::string& name) {
  _tracks[track] = name;
}

// Called with both ends known, but filed under the beginning. A horizon must therefore not pass
// the start of a step still running, or its record would be written out of order.
void TraceWriter::step(uint32_t agent, uint32_t pid, bool init, int64_t begin_ns, int64_t end_ns) {
  Record& r = add(init ? What::init : What::step, agent, begin_ns);
  r.dur_ns = end_ns - begin_ns;
  r.pid = pid;
}

void TraceWriter::step_began(uint32_t agent, uint32_t pid, int64_t ts_ns) {
  const auto it = _pending.find(pid);
  // A wake later than this step cannot have caused it and stays pending for the next one.
  if (it == _pending.end() || it->second.ts_ns > ts_ns) return;
  const PendingWake& w = it->second;
  // A slice of no length on the writer's track, for the arrow to start from.
  Record& slice = add(What::wake, w.track, w.ts_ns);
  slice.pid = pid;
  slice.name_len = w.name_len;
  std::memcpy(slice.name, w.name, w.name_len);
  // The shared id ties the arrow's two ends together; it starts at the wake on the writer's track
  // and ends at the step on the woken agent's.
  const uint64_t flow = _next_flow++;
  add(What::flow_start, w.track, w.ts_ns).flow = flow;
  add(What::flow_end, agent, ts_ns).flow = flow;
  // Last, because `w` refers into this entry. Erasing it gives each wake at most one arrow.
  _pending.erase(it);
}

void TraceWriter::timer(uint32_t track, int64_t ts_ns, uint32_t timer, uint32_t pid) {
  Record& r = add(What::timer, track, ts_ns);
  r.arg = timer;
  r.pid = pid;
}

// The name is copied, cut at kNameBytes. A cut inside a UTF-8 character still gives valid JSON,
// since json_string() escapes single bytes.
void TraceWriter::expiry(uint32_t track, int64_t ts_ns, const char* block, unsigned len) {
  Record& r = add(What::expiry, track, ts_ns);
  r.name_len = static_cast<uint8_t>(std::min(len, kNameBytes));
  std::memcpy(r.name, block, r.name_len);
}

// Writes nothing yet: the record is made only when step_began() finds this entry.
void TraceWriter::wake(uint32_t track, int64_t ts_ns, uint32_t pid, const char* block,
                       unsigned len) {
  PendingWake& w = _pending[pid];  // a wake it replaces woke no step
  w.ts_ns = ts_ns;
  w.track = track;
  w.name_len = static_cast<uint8_t>(std::min(len, kNameBytes));
  std::memcpy(w.name, block, w.name_len);
}

void TraceWriter::write_text(const char* text, size_t n) {
  if (_failed) return;
  // The comma goes before each item except the first, so none is left dangling at the end of the
  // array.
  if (!_first && std::fputs(",\n", _file) < 0) _failed = true;
  if (std::fwrite(text, 1, n, _file) != n) _failed = true;
  _first = false;
}

void TraceWriter::write(const Record& r) {
  char buf[512];
  // Events from before the origin are moved to time zero.
  const int64_t rel = std::max<int64_t>(0, r.ts_ns - _origin_ns);
  // The format counts in microseconds, so nanoseconds become three decimals: 1000005 ns gives 1000
  // and 5, printed as 1000.005. The padding keeps the zeros.
  const int64_t us = rel / 1000, ns = rel % 1000;
  const unsigned long long track = r.track;
  int n = 0;
  switch (r.what) {
    case What::step:
    case What::init:
      n = std::snprintf(buf, sizeof buf,
                        "{\"ph\":\"X\",\"cat\":\"step\",\"name\":\"%s\",\"pid\":%d,\"tid\":%llu,"
                        "\"ts\":%" PRId64 ".%03" PRId64 ",\"dur\":%" PRId64 ".%03" PRId64
                        ",\"args\":{\"agent\":%llu,\"pid\":%u}}",
                        r.what == What::init ? "init" : "step", _pid, track, us, ns,
                        r.dur_ns / 1000, r.dur_ns % 1000, track, r.pid);
      break;
    // "s" starts a flow and "f" finishes it; "bp":"e" binds the finish to the slice enclosing that
    // time, which is the woken step.
    case What::flow_start:
    case What::flow_end:
      n = std::snprintf(buf, sizeof buf,
                        "{\"ph\":\"%s\",%s\"cat\":\"wake\",\"name\":\"wake\",\"id\":%" PRIu64
                        ",\"pid\":%d,\"tid\":%llu,\"ts\":%" PRId64 ".%03" PRId64 "}",
                        r.what == What::flow_start ? "s" : "f",
                        r.what == What::flow_start ? "" : "\"bp\":\"e\",", r.flow, _pid, track, us,
                        ns);
      break;
    case What::timer:
      n = std::snprintf(buf, sizeof buf,
                        "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"timer\",\"name\":\"timer\",\"pid\":%d,"
                        "\"tid\":%llu,\"ts\":%" PRId64 ".%03" PRId64
                        ",\"args\":{\"timer\":%u,\"pid\":%u}}",
                        _pid, track, us, ns, r.arg, r.pid);
      break;
    case What::expiry:
    case What::wake: {
      // The stored name has no terminating zero, so its length must be passed along.
      const std::string block = json_string(std::string(r.name, r.name_len));
      if (r.what == What::expiry) {
        n = std::snprintf(buf, sizeof buf,
                          "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"expiry\",\"name\":\"expiry\","
                          "\"pid\":%d,\"tid\":%llu,\"ts\":%" PRId64 ".%03" PRId64
                          ",\"args\":{\"block\":%s}}",
                          _pid, track, us, ns, block.c_str());
      } else {
        n = std::snprintf(buf, sizeof buf,
                          "{\"ph\":\"X\",\"cat\":\"wake\",\"name\":\"wake\",\"dur\":0,\"pid\":%d,"
                          "\"tid\":%llu,\"ts\":%" PRId64 ".%03" PRId64
                          ",\"args\":{\"block\":%s,\"pid\":%u}}",
                          _pid, track, us, ns, block.c_str(), r.pid);
      }
      break;
    }
  }
  // snprintf returns the length it wanted, which can exceed the buffer; the minimum keeps
  // write_text() from reading past what was stored.
  if (n > 0) write_text(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// If a bucket were 100 ns long, a horizon of 250 would write buckets 0 and 1 whole and, from
// bucket 2, the records below 250. The rest of that bucket stays and is sorted again next time,
// together with later additions.
void TraceWriter::flush(int64_t horizon_ns) {
  // A wake older than the horizon is dropped, because its slice would carry a time that has
  // already been written past.
  for (auto it = _pending.begin(); it != _pending.end();) {
    if (it->second.ts_ns < horizon_ns)
      it = _pending.erase(it);
    else
      ++it;
  }
  // Whole buckets before the horizon's, then the part of its bucket before it.
  while (!_held.empty() && _held.begin()->first <= horizon_ns / kBucketNs) {
    std::vector<Record>& bucket = _held.begin()->second;
    std::sort(bucket.begin(), bucket.end(), earlier);
    const bool whole = _held.begin()->first < horizon_ns / kBucketNs;
    size_t n = 0;
    for (; n < bucket.size() && (whole || bucket[n].ts_ns < horizon_ns); ++n) {
      const Record& r = bucket[n];
      write(r);
    }
    if (n == bucket.size()) {
      _held.erase(_held.begin());
    } else {
      bucket.erase(bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(n));
      // Only the horizon's own bucket can have records left over; without the break the loop would
      // visit it forever.
      break;
    }
  }
}

bool TraceWriter::finish(uint64_t dropped) {
  // Wakes still waiting here led to no recorded step and leave no trace.
  _pending.clear();
  flush(INT64_MAX);
  // These are metadata events without a time, so they can follow the timed ones.
  for (const auto& track : _tracks) {
    const std::string text =
        "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + std::to_string(_pid) +
        ",\"tid\":" + std::to_string(track.first) +
        ",\"args\":{\"name\":" + json_string(track.second) + "}}";
    write_text(text.data(), text.size());
  }
  const std::string process =
      "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + std::to_string(_pid) +
      ",\"args\":{\"name\":\"kelvora\"}}";
  write_text(process.data(), process.size());
  if (!_failed &&
      std::fprintf(_file, "\n],\"otherData\":{\"dropped_events\":%" PRIu64 "}}\n", dropped) < 0)
    _failed = true;
  // Closing writes out what is still buffered, so a full disk may show up only here.
  if (std::fclose(_file) != 0) _failed = true;
  // Keeps the destructor from closing the file a second time.
  _file = nullptr;
  return !_failed;
}

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

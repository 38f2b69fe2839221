/*
 * Writes a trace of steps, wakes and instants as JSON in the Chrome trace event format. Each event
 * is rendered to text as it arrives and held in time buckets; flush sorts and writes what lies
 * before a horizon, and finish writes the rest, the track names and the footer, then closes the
 * file. A wake and the step it leads to are matched by pid through `_pending`, and `_paired` tells
 * flush which arrow starts have an end. A wake must therefore be reported before its step, and
 * finish comes last.
 */
#include "trace_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>

namespace kelvora {
namespace inspect {
namespace detail {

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

// Time order; among equal times, the order of adding.
bool TraceWriter::earlier(const Record& a, const Record& b) {
  // std::sort is not stable, so `seq` is what keeps a wake's slice ahead of the arrow start added
  // after it at the same time.
  return a.ts_ns != b.ts_ns ? a.ts_ns < b.ts_ns : a.seq < b.seq;
}

TraceWriter::TraceWriter(std::FILE* file, int64_t origin_ns)
    : _file(file), _origin_ns(origin_ns), _pid(static_cast<int>(getpid())) {
  if (std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", _file) < 0) _failed = true;
}

TraceWriter::~TraceWriter() {
  if (_file != nullptr) std::fclose(_file);
}

std::string TraceWriter::ts(int64_t ns) const {
  // Times before the origin are clamped to 0. The result is microseconds with three decimals:
  // 1234005 ns after the origin gives 1234.005.
  const int64_t rel = std::max<int64_t>(0, ns - _origin_ns);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64, rel / 1000, rel % 1000);
  return buf;
}

void TraceWriter::add(int64_t ts_ns, uint64_t flow, std::string text) {
  // A `flow` of 0 marks a record that is written unconditionally; any other value makes it wait
  // for its pair, so flow ids must not be 0.
  _held[ts_ns / kBucketNs].push_back({ts_ns, _seq++, flow, std::move(text)});
}

bool TraceWriter::has_track(uint32_t track) const {
  return _tracks.count(track) != 0;
}

void TraceWriter::name_track(uint32_t track, const std::string& name) {
  _tracks[track] = name;
}

void TraceWriter::step(uint32_t agent, uint32_t pid, bool init, int64_t begin_ns, int64_t end_ns) {
  // Adding the origin to the duration cancels the subtraction in ts, which then formats a plain
  // span: 5000 to 7500 ns gives 2.500.
  add(begin_ns, 0,
      "{\"ph\":\"X\",\"cat\":\"step\",\"name\":\"" + std::string(init ? "init" : "step") +
          "\",\"pid\":" + std::to_string(_pid) + ",\"tid\":" + std::to_string(agent) +
          ",\"ts\":" + ts(begin_ns) + ",\"dur\":" + ts(_origin_ns + (end_ns - begin_ns)) +
          ",\"args\":{\"agent\":" + std::to_string(agent) + ",\"pid\":" + std::to_string(pid) +
          "}}");
}

void TraceWriter::step_began(uint32_t agent, uint32_t pid, int64_t ts_ns) {
  const auto it = _pending.find(pid);
  // A step that began before the wake cannot be its result, so the wake stays pending for a later
  // step. Equal times do pair.
  if (it == _pending.end() || it->second.ts_ns > ts_ns) return;
  const uint64_t flow = it->second.flow;
  _pending.erase(it);
  _paired.insert(flow);
  add(ts_ns, 0,
      "{\"ph\":\"f\",\"bp\":\"e\",\"cat\":\"wake\",\"name\":\"wake\",\"id\":" +
          std::to_string(flow) + ",\"pid\":" + std::to_string(_pid) +
          ",\"tid\":" + std::to_string(agent) + ",\"ts\":" + ts(ts_ns) + "}");
}

void TraceWriter::instant(uint32_t track, int64_t ts_ns, const char* what,
                          const std::string& args_json) {
  // `what` and `args_json` go in unescaped: the first must need no escaping, the second must
  // already be valid JSON.
  add(ts_ns, 0,
      std::string("{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"") + what + "\",\"name\":\"" + what +
          "\",\"pid\":" + std::to_string(_pid) + ",\"tid\":" + std::to_string(track) +
          ",\"ts\":" + ts(ts_ns) + ",\"args\":" + args_json + "}");
}

void TraceWriter::wake(uint32_t track, int64_t ts_ns, uint32_t pid, const std::string& block) {
  const uint64_t flow = _next_flow++;
  const std::string common = ",\"pid\":" + std::to_string(_pid) +
                             ",\"tid\":" + std::to_string(track) + ",\"ts\":" + ts(ts_ns);
  // A slice of no length on the writer's track, for the arrow to start from.
  add(ts_ns, 0,
      "{\"ph\":\"X\",\"cat\":\"wake\",\"name\":\"wake\",\"dur\":0" + common +
          ",\"args\":{\"block\":" + json_string(block) + ",\"pid\":" + std::to_string(pid) + "}}");
  // Held under its flow id, since whether a step will answer is not known yet. Without one, flush
  // drops this record and only the slice above remains.
  add(ts_ns, flow,
      "{\"ph\":\"s\",\"cat\":\"wake\",\"name\":\"wake\",\"id\":" + std::to_string(flow) + common +
          "}");
  _pending[pid] = {flow, ts_ns};  // a wake it replaces was lost: no arrow
}

void TraceWriter::write_record(const std::string& text) {
  if (_failed) return;
  // The comma goes before each record but the first, as JSON allows none after the last. A failure
  // is remembered and stops later records.
  if (!_first && std::fputs(",\n", _file) < 0) _failed = true;
  if (std::fputs(text.c_str(), _file) < 0) _failed = true;
  _first = false;
}

void TraceWriter::flush(int64_t horizon_ns) {
  // Wakes before the horizon are forgotten because their arrow starts are written or dropped
  // below; a later step would otherwise add an arrow end with no start.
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
    // With buckets 1000 ns wide, a horizon of 2500 would write buckets 0 and 1 whole and, from
    // bucket 2, only the records before 2500.
    const bool whole = _held.begin()->first < horizon_ns / kBucketNs;
    size_t n = 0;
    for (; n < bucket.size() && (whole || bucket[n].ts_ns < horizon_ns); ++n) {
      const Record& r = bucket[n];
      // The erase both tests for the pair and uses it up, so `_paired` does not keep ids already
      // written.
      if (r.flow == 0 || _paired.erase(r.flow) != 0) write_record(r.text);
    }
    if (n == bucket.size()) {
      _held.erase(_held.begin());
    } else {
      // The rest stays for a later flush, which sorts again because new records may have joined
      // it. Without the break the loop would revisit this bucket forever.
      bucket.erase(bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
  }
}

bool TraceWriter::finish(uint64_t dropped) {
  _pending.clear();
  flush(INT64_MAX);
  for (const auto& track : _tracks)
    write_record("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + std::to_string(_pid) +
                 ",\"tid\":" + std::to_string(track.first) +
                 ",\"args\":{\"name\":" + json_string(track.second) + "}}");
  write_record("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + std::to_string(_pid) +
               ",\"args\":{\"name\":\"kelvora\"}}");
  if (!_failed &&
      std::fprintf(_file, "\n],\"otherData\":{\"dropped_events\":%" PRIu64 "}}\n", dropped) < 0)
    _failed = true;
  // Buffered output may reach the disk only here, so a failed close counts as a failed trace. The
  // pointer is then cleared to keep the destructor from closing the file twice.
  if (std::fclose(_file) != 0) _failed = true;
  _file = nullptr;
  return !_failed;
}

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
#include "collector.h"
#include "clock/time.h"
#include "util/demangle.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kelvora {
namespace inspect {
namespace detail {

namespace trace = internal::trace;

namespace {
// Drains the threads' event rings into one batch ordered by time and feeds each event to the
// timeline, the per-agent state and the trace file, as far as these are on. A background thread
// does this periodically; readers and switches also do it themselves under the same lock, so they
// act on events up to their call. The timeline and a trace each count as one user: the first
// starts recording and the thread, the last stops both. A step's beginning waits in _open until
// its end arrives from the same thread.
constexpr int64_t kTimelineNs = 10 * int64_t{1000000000};  // kept for the page
constexpr size_t kTimelineEntries = 200000;
constexpr int64_t kHoldBackNs = 500 * int64_t{1000000};  // before trace records are written
constexpr auto kPeriod = std::chrono::milliseconds(10);
}  // namespace

std::string type_name(const std::type_info& type) {
  std::string name = internal::type_name(type);
  const std::string string_name =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // Ends because the replacement does not contain the long spelling; nested template arguments are
  // shortened too.
  for (size_t at; (at = name.find(string_name)) != std::string::npos;)
    name.replace(at, string_name.size(), "std::string");
  // Agents are created as Started<T> or Pooled<T>: show T.
  for (const std::string wrapper : {"kelvora::Started<", "kelvora::Pooled<"}) {
    // "kelvora::Started<app::Reader>" has a wrapper of 17 characters, so the 11 between it and the
    // closing '>' remain: "app::Reader".
    if (name.compare(0, wrapper.size(), wrapper) == 0 && name.back() == '>')
      name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  }
  return name;
}

int64_t Collector::now_ns() {
  return internal::monotonic_ns();
}

Collector& Collector::instance() {
  static Collector* const c = new Collector();  // used until the process ends
  return *c;
}

void Collector::change_users(int by, std::thread& ending) {
  const int before = _users;
  _users += by;
  if (before == 0 && _users > 0) {
    trace::want_recording(true);
    // The thread keeps its own copy of the number. If a new user arrives before an old thread has
    // woken, that thread still sees a different generation and ends, although _users is above zero
    // again.
    const uint64_t generation = ++_generation;
    _thread = std::thread([this, generation] { run(generation); });
  } else if (before > 0 && _users == 0) {
    collect();
    trace::want_recording(false);
    ++_generation;
    _lock.notify_all();
    // Joining here would deadlock: run() must take the lock again to notice the new generation.
    // The caller joins once its Hold is gone.
    ending = std::move(_thread);
  }
}

void Collector::want_timeline(bool on) {
  std::thread ending;
  {
    Hold hold(_lock);
    // A repeated request must not count as a second user, or the count would never come back to
    // zero.
    if (on == _timeline_on) return;
    _timeline_on = on;
    if (!on) {
      _timeline.clear();
      _agents.clear();
    }
    change_users(on ? 1 : -1, ending);
  }
  if (ending.joinable()) ending.join();
}

void Collector::start_trace(const std::string& path) {
  std::thread ending;
  Hold hold(_lock);
  if (_writer != nullptr)
    throw std::runtime_error("kelvora::inspect: a trace is being written already");
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    throw std::runtime_error("kelvora::inspect: cannot open the trace file \"" + path + "\"");
  collect();  // what was recorded before belongs to no trace
  _writer = std::make_unique<TraceWriter>(file, now_ns());
  change_users(1, ending);  // never ends a thread
}

bool Collector::stop_trace() {
  std::thread ending;
  bool ok = true;
  {
    Hold hold(_lock);
    if (_writer == nullptr) return false;
    // Runs while _writer is still set, so that the last events reach the file before finish().
    collect();
    ok = _writer->finish(trace::dropped());
    _writer.reset();
    change_users(-1, ending);
  }
  if (ending.joinable()) ending.join();
  // Thrown only after the writer is gone and the user count lowered, so a failed trace leaves the
  // collector ready for another.
  if (!ok) throw std::runtime_error("kelvora::inspect: writing the trace file failed");
  return true;
}

bool Collector::tracing() {
  Hold hold(_lock);
  return _writer != nullptr;
}

std::vector<TimelineEntry> Collector::timeline(int64_t since_ns) {
  Hold hold(_lock);
  collect();
  std::vector<TimelineEntry> out;
  for (const TimelineEntry& e : _timeline) {
    // Keeps a step that began earlier but reaches into the range: begun at 100 and lasting 50, it
    // ends at 150 and passes for since_ns 120. An instant has duration -1, which counts as 0.
    if (e.ts_ns + std::max<int64_t>(e.dur_ns, 0) >= since_ns) out.push_back(e);
  }
  return out;
}

std::map<uint32_t, AgentSeen> Collector::agents(const std::vector<uint32_t>& live) {
  Hold hold(_lock);
  collect();
  for (auto it = _agents.begin(); it != _agents.end();) {
    if (!std::binary_search(live.begin(), live.end(), it->first))
      it = _agents.erase(it);
    else
      ++it;
  }
  return _agents;
}

void Collector::run(uint64_t generation) {
  Hold hold(_lock);
  while (_generation == generation) {
    _lock.wait_for(kPeriod);
    // The wait gives up the lock, so the generation may have changed meanwhile.
    if (_generation != generation) break;
    collect();
  }
}

void Collector::consume(uint32_t thread, const trace::Event& e) {
  const uint32_t thread_track = TraceWriter::kThreadTrack + thread;
  switch (e.kind) {
    case trace::Kind::step_begin: {
      // One slot per thread: a new beginning replaces one whose end never came.
      _open[thread] = e;
      if (_timeline_on) {
        AgentSeen& seen = _agents[e.agent];
        seen.in_step = true;
        seen.last_step_ns = e.ts_ns;
      }
      if (_writer != nullptr) {
        if (e.type != nullptr && !_writer->has_track(e.agent))
          _writer->name_track(e.agent,
                              "agent #" + std::to_string(e.agent) + " " + type_name(*e.type));
        _writer->step_began(e.agent, e.pid, e.ts_ns);
      }
      break;
    }
    case trace::Kind::step_end: {
      const auto open = _open.find(thread);
      if (open == _open.end() || open->second.agent != e.agent) break;  // its begin was dropped
      const trace::Event begin = open->second;
      _open.erase(open);
      if (_timeline_on) {
        const auto seen = _agents.find(e.agent);
        // Looked up rather than indexed, so that an agent already forgotten by agents() is not
        // added again by its step's end.
        if (seen != _agents.end()) seen->second.in_step = false;
        // Steps are added when they end but carry the time they began, so the deque is in order of
        // arrival, not strictly of ts_ns.
        _timeline.push_back(
            {begin.ts_ns, e.ts_ns - begin.ts_ns, trace::Kind::step_begin, e.agent, begin.pid, {}});
      }
      if (_writer != nullptr)
        _writer->step(e.agent, begin.pid, begin.pid == 0, begin.ts_ns, e.ts_ns);
      break;
    }
    case trace::Kind::timer_fire:
      if (_timeline_on) _timeline.push_back({e.ts_ns, -1, e.kind, e.agent, e.pid, {}});
      if (_writer != nullptr) {
        if (!_writer->has_track(thread_track)) _writer->name_track(thread_track, "timer thread");
        _writer->timer(thread_track, e.ts_ns, e.agent, e.pid);
      }
      break;
    case trace::Kind::expiry:
      if (_timeline_on)
        _timeline.push_back({e.ts_ns, -1, e.kind, e.agent, 0, std::string(e.name, e.name_len)});
      if (_writer != nullptr) {
        if (!_writer->has_track(thread_track)) _writer->name_track(thread_track, "space sweep");
        _writer->expiry(thread_track, e.ts_ns, e.name, e.name_len);
      }
      break;
    case trace::Kind::wake:
      if (_timeline_on)
        _timeline.push_back({e.ts_ns, -1, e.kind, e.agent, e.pid, std::string(e.name, e.name_len)});
      if (_writer != nullptr) {
        // A wake sent from within a step goes on that agent's track; any other goes on the sending
        // thread's.
        const uint32_t track = e.agent != 0 ? e.agent : thread_track;
        if (e.agent == 0 && !_writer->has_track(thread_track))
          _writer->name_track(thread_track, "thread " + std::to_string(thread));
        _writer->wake(track, e.ts_ns, e.pid, e.name, e.name_len);
      }
      break;
  }
}

void Collector::collect() {
  _batch.clear();
  trace::drain(
      [](const trace::Batch& b, void* context) {
        // Copies the events out, since the spans point into the rings; sorting and writing then
        // happen after drain() has let go of the registry lock.
        auto& out = *static_cast<std::vector<std::pair<uint32_t, trace::Event>>*>(context);
        for (uint32_t i = 0; i < b.first_count; ++i)
          out.emplace_back(b.thread, b.first[i]);
        for (uint32_t i = 0; i < b.second_count; ++i)
          out.emplace_back(b.thread, b.second[i]);
      },
      &_batch);
  // Each ring is in order by itself, but the rings follow one another. A stable sort keeps a
  // thread's events with equal stamps in recorded order, so a step's beginning still precedes its
  // end.
  std::stable_sort(_batch.begin(), _batch.end(),
                   [](const auto& a, const auto& b) { return a.second.ts_ns < b.second.ts_ns; });
  for (const auto& item : _batch)
    consume(item.first, item.second);
  _batch.clear();
  const int64_t now = now_ns();
  if (_writer != nullptr) {
    // Nothing before an open step's beginning is written: its slice is added
    // when it ends.
    int64_t horizon = now - kHoldBackNs;
    for (const auto& open : _open) {
      // A step whose end was never recorded (recording turned off and on
      // meanwhile) holds nothing back for long.
      if (open.second.ts_ns > now - kTimelineNs) horizon = std::min(horizon, open.second.ts_ns);
    }
    // With now at 2000 ms the horizon is 1500 ms; an open step begun at 1200 ms pulls it back to
    // 1200 ms.
    _writer->flush(horizon);
  }
  while (!_timeline.empty() &&
         (_timeline.size() > kTimelineEntries || _timeline.front().ts_ns < now - kTimelineNs))
    _timeline.pop_front();
}

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

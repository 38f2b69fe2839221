// SPDX-License-Identifier: Apache-2.0
#include "metrics.h"

#include <cstdio>

namespace kelvora {
namespace inspect {
namespace detail {

namespace {

// Renders a Stats snapshot as metrics text, in which each family has a HELP and a TYPE line
// followed by its samples. Library-wide values are written directly, one sample per family.
// Per-agent samples are first gathered in two strings, one per family, and appended after their
// headers, so that one pass over the agents still leaves each family in one piece. The number of
// agent series is capped, and agents beyond the cap share one summed series.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `labels` is either empty or complete with its braces. Seventeen significant digits let a finite
// double be read back exactly, and the longest such number fits well within the buffer. Counts
// pass through double, so they are exact up to 2^53.
void sample(std::string& out, const char* name, const std::string& labels, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %.17g\n", value);
  out += name;
  out += labels;
  out += buf;
}

void single(std::string& out, const char* name, const char* type, const char* help, double value) {
  family(out, name, type, help);
  sample(out, name, "", value);
}

// A label value, escaped as the text format asks.
std::string label_value(const std::string& v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line break would end the sample's line in the middle of the label, so it becomes a
      // backslash and an n.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string metrics_text(const Stats& s) {
  std::string out;
  single(out, "kelvora_blocks", "gauge", "Blocks in the space.", s.blocks);
  single(out, "kelvora_pending_masks", "gauge",
         "Pending subscription entries: wildcard masks and unwritten exact names.",
         s.pending_masks);
  single(out, "kelvora_subscriptions", "gauge", "Subscriptions attached and not detached.",
         s.subscriptions);
  single(out, "kelvora_timers", "gauge", "Live timers.", s.timers);
  single(out, "kelvora_agents", "gauge", "Live agents.", static_cast<double>(s.agents.size()));
  single(out, "kelvora_writes_accepted_total", "counter", "Writes that stored their value.",
         s.writes_accepted);
  single(out, "kelvora_writes_refused_total", "counter", "Writes refused by priority.",
         s.writes_refused);
  single(out, "kelvora_expiries_total", "counter", "Blocks marked expired by the sweep.",
         s.expiries);
  single(out, "kelvora_wakes_delivered_total", "counter",
         "Notifications that found their owner waiting.", s.wakes_delivered);
  single(out, "kelvora_wakes_lost_total", "counter",
         "Notifications that found their owner not waiting.", s.wakes_lost);
  single(out, "kelvora_trace_dropped_events_total", "counter",
         "Timeline events dropped by a full buffer.", s.trace_dropped);
  // Durations are kept in nanoseconds and reported in seconds; dividing by a double keeps the
  // fraction, so 250000 ns gives 0.00025.
  single(out, "kelvora_sweep_last_seconds", "gauge", "Duration of the last expiry sweep pass.",
         s.sweep_last_ns / 1e9);
  single(out, "kelvora_sweep_longest_seconds", "gauge",
         "Duration of the longest expiry sweep pass.", s.sweep_longest_ns / 1e9);
  single(out, "kelvora_timer_lateness_last_seconds", "gauge", "How late the last timer was served.",
         s.timer_lateness_last_ns / 1e9);
  single(out, "kelvora_timer_lateness_worst_seconds", "gauge",
         "How late the latest-served timer was.", s.timer_lateness_worst_ns / 1e9);

  // Per agent, the first kAgentSeries by number; the rest summed.
  std::string steps, seconds;
  uint64_t other_steps = 0, other_ns = 0;
  size_t n = 0;
  for (const AgentStats& a : s.agents) {
    // n counts all agents, also the summed ones. With a cap of 2 and 5 agents, two get their own
    // series, three are added up, and n ends at 5.
    if (n++ >= kAgentSeries) {
      other_steps += a.steps;
      other_ns += a.step_ns;
      continue;
    }
    // An agent without a known type keeps the label with an empty value, so all series carry the
    // same label names.
    const std::string type = a.type != nullptr ? type_name(*a.type) : "";
    const std::string labels = "{agent=\"" + std::to_string(a.thread) + "\",type=\"" +
                               label_value(type) + "\",kind=\"" +
                               label_value(a.kind != nullptr ? a.kind : "") + "\"}";
    sample(steps, "kelvora_agent_steps_total", labels, static_cast<double>(a.steps));
    sample(seconds, "kelvora_agent_step_seconds_total", labels, a.step_ns / 1e9);
  }
  // True only if an agent was summed: with exactly kAgentSeries agents there is no "other" series.
  if (n > kAgentSeries) {
    const std::string labels = "{agent=\"other\",type=\"\",kind=\"\"}";
    sample(steps, "kelvora_agent_steps_total", labels, static_cast<double>(other_steps));
    sample(seconds, "kelvora_agent_step_seconds_total", labels, other_ns / 1e9);
  }
  // The headers are written even when there are no agents, which leaves the family declared but
  // without samples.
  family(out, "kelvora_agent_steps_total", "counter", "Steps an agent has finished.");
  out += steps;
  family(out, "kelvora_agent_step_seconds_total", "counter",
         "Time an agent has spent in init and its steps.");
  out += seconds;
  return out;
}

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora

// SPDX-License-Identifier: Apache-2.0
// Mask matcher benchmarks: Space::wildcard against two baselines measured in
// the same run, on the same inputs:
// - "before": the single-resume-point matcher this project used until now
//   (kept here verbatim), whose work grows with mask length x name length;
// - fnmatch(3) with no flags (the masks below hold no '[' or '\', so it gives
//   the same answers).
// Each figure is the mean time of one call. Where every call is fast, the
// three matchers take turns in slices of about 100 us, 300 times, and each
// figure is the matcher's fastest slice; on long names, where the baselines
// take seconds, they run once. Allocations are counted around the
// calls of Space::wildcard; the target is none.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alloc_hook.h"
#include "bench_util.h"
#include "kelvora/space.h"

namespace {

// The matcher as it was: one forward pass with a single resume point.
bool before_wildcard(const std::string& mask_string, const std::string& name_string) {
  const char* m = mask_string.c_str();
  const char* n = name_string.c_str();
  const char* resume_star = nullptr;
  const char* resume_name = nullptr;
  for (;;) {
    if (*n == '\0') {
      while (*m == '*')
        ++m;
      return *m == '\0';
    }
    if (*m == '?') {
      ++m;
      ++n;
    } else if (*m == '*') {
      while (m[1] == '*')
        ++m;
      const char next = m[1];
      if (next != '\0' && (next == *n || next == '?')) {
        resume_star = m;
        resume_name = n + 1;
        ++m;
      } else {
        ++n;
      }
    } else if (*m == *n) {
      ++m;
      ++n;
    } else if (resume_star == nullptr) {
      return false;
    } else {
      m = resume_star;
      n = resume_name;
    }
  }
}

bool fnmatch_wildcard(const std::string& mask, const std::string& name) {
  return fnmatch(mask.c_str(), name.c_str(), 0) == 0;
}

using Matcher = bool (*)(const std::string&, const std::string&);
const std::pair<const char*, Matcher> kMatchers[] = {
    {"kelvora", &kelvora::Space::wildcard},
    {"before", &before_wildcard},
    {"fnmatch", &fnmatch_wildcard},
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

struct Case {
  std::string title;
  std::vector<std::pair<std::string, std::string>> pairs;  // (mask, name), each call once
  bool expected_first;  // the answer for the first pair, checked once per matcher
  double target_ns;     // Space::wildcard per call at most this; 0: none
  bool no_slower_than_before;
  bool slow_baselines;  // the baselines run once
};

std::vector<Case> make_cases() {
  std::vector<Case> cases;
  auto add = [&](const char* title, std::string mask, std::string name, bool expected,
                 double target_ns, bool no_slower_than_before, bool slow_baselines) {
    cases.push_back({title,
                     {{std::move(mask), std::move(name)}},
                     expected,
                     target_ns,
                     no_slower_than_before,
                     slow_baselines});
  };
  const std::string mib(1 << 20, 'a');
  const std::string quarter_mib(1 << 18, 'a');
  add("\"*\" over a 10^4-byte name", "*", std::string(10000, 'x'), true, 1000, false, false);
  add("\"*\" 4096a \"b\" over 1 MiB of a", "*" + std::string(4096, 'a') + "b", mib, false, 10e6,
      false, true);
  add("\"*\" 4096a \"b*\" over 1 MiB of a", "*" + std::string(4096, 'a') + "b*", mib, false, 10e6,
      false, true);
  add("\"*\" 40a \"b*\" over 1 MiB of a", "*" + std::string(40, 'a') + "b*", mib, false, 0, false,
      true);
  add("\"*\" 2048(a?) \"b*\" over 256 KiB of a", "*" + repeat("a?", 2048) + "b*", quarter_mib,
      false, 0, false, true);
  // The worst case for a long segment with '?': over "abab...", every even
  // start matches the segment's first and last 1,024 plain bytes and fails
  // only at the "b" in its middle.
  add("\"*\" 1024(a?) \"b?\" 1023(a?) \"a*\" over 256 KiB of ab",
      "*" + repeat("a?", 1024) + "b?" + repeat("a?", 1023) + "a*", repeat("ab", 1 << 17), false, 0,
      false, true);
  add("300(a*) \"b\" over 10^4 a", repeat("a*", 300) + "b", std::string(10000, 'a'), false, 0, true,
      false);

  // Subscription-like masks, many of them '*'-heavy, over short names.
  const std::vector<std::string> masks = {"*",        "*.*",     "sensor.*",   "*.temp",
                                          "s*.t?mp",  "*a*b*c*", "*?*?*?",     "robot?.arm*.joint*",
                                          "**x**y**", "*.*.*.*", "*e*e*e*e*z", "kitchen*",
                                          "?????*",   "*n?o*",   "a*a*a*a*a*b"};
  const std::vector<std::string> names = {
      "sensor.kitchen.temp",  "robot1.arm2.joint3", "abcabcabc",       "x.y", "",
      "aaaaaaaaaaaaaaaaaaaa", "tick.count",         "kitchen.light.on"};
  Case shorts{"15 '*'-heavy masks x 8 short names", {}, true, 0, true, false};
  for (const std::string& m : masks) {
    for (const std::string& n : names)
      shorts.pairs.emplace_back(m, n);
  }
  cases.push_back(shorts);
  return cases;
}

// Interleaved measurement: each matcher in turn runs a slice of about this
// long, many times over; its figure is its fastest slice.
constexpr double kSliceNs = 100e3;
constexpr int kSlices = 300;

struct Figure {
  double ns_per_call = 0;
  uint64_t allocations = 0;
  bool answer_ok = true;
};
std::map<std::pair<size_t, std::string>, Figure> g_figures;  // (case, matcher)

// Calls `match` on every pair of the case `passes` times; the time taken.
double timed_passes(const Case& c, Matcher match, int64_t passes, bool* answer_ok) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t p = 0; p < passes; ++p) {
    for (size_t j = 0; j < c.pairs.size(); ++j) {
      const bool answer = match(c.pairs[j].first, c.pairs[j].second);
      benchmark::DoNotOptimize(answer);
      if (j == 0 && answer != c.expected_first) *answer_ok = false;
    }
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// A case whose calls are all fast: the three matchers take turns, slice after
// slice, so that load from elsewhere falls on all of them alike, and each
// keeps its fastest slice.
void run_interleaved(benchmark::State& state, const Case& c, size_t case_index) {
  Figure figures[3];
  int64_t passes[3];
  for (int m = 0; m < 3; ++m) {
    const double one = timed_passes(c, kMatchers[m].second, 1, &figures[m].answer_ok);
    passes[m] = std::max<int64_t>(1, static_cast<int64_t>(kSliceNs / std::max(one, 1.0)));
    figures[m].ns_per_call = 1e300;
  }
  for (auto _ : state) {
    for (int m = 0; m < 3; ++m) {
      const uint64_t allocations_before = kelvora_test::allocation_count();
      const double ns = timed_passes(c, kMatchers[m].second, passes[m], &figures[m].answer_ok);
      figures[m].allocations += kelvora_test::allocation_count() - allocations_before;
      figures[m].ns_per_call =
          std::min(figures[m].ns_per_call,
                   ns / static_cast<double>(passes[m] * static_cast<int64_t>(c.pairs.size())));
    }
  }
  for (int m = 0; m < 3; ++m) {
    state.counters[std::string(kMatchers[m].first) + "_ns"] = figures[m].ns_per_call;
    g_figures[{case_index, kMatchers[m].first}] = figures[m];
  }
  state.counters["allocs"] = static_cast<double>(figures[0].allocations);
  if (!figures[0].answer_ok || !figures[1].answer_ok) state.SkipWithError("wrong answer");
}

// A case with slow baselines: one benchmark per matcher, the baselines once.
void run_case(benchmark::State& state, const Case& c, size_t case_index, const char* who,
              Matcher match) {
  Figure figure;
  const uint64_t allocations_before = kelvora_test::allocation_count();
  double ns = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    ns += timed_passes(c, match, 1, &figure.answer_ok);
    calls += static_cast<int64_t>(c.pairs.size());
  }
  figure.allocations = kelvora_test::allocation_count() - allocations_before;
  figure.ns_per_call = ns / static_cast<double>(calls > 0 ? calls : 1);
  state.counters["ns_per_call"] = figure.ns_per_call;
  state.counters["allocs"] = static_cast<double>(figure.allocations);
  if (!figure.answer_ok) state.SkipWithError("wrong answer");
  g_figures[{case_index, who}] = figure;
}

std::string human(double ns) {
  char out[32];
  if (ns >= 1e6) {
    std::snprintf(out, sizeof out, "%.2f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(out, sizeof out, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(out, sizeof out, "%.1f ns", ns);
  }
  return out;
}

// Prints the table and every case's verdict, and writes each figure to the
// CSV file: case,wildcard_ns,before_ns,before_ratio,fnmatch_ns,fnmatch_ratio,allocations.
void print_summary(const std::vector<Case>& cases, kelvora_bench::Verdicts& verdicts, FILE* csv) {
  std::fprintf(csv,
               "case,wildcard_ns,before_ns,before_ratio,fnmatch_ns,fnmatch_ratio,allocations\n");
  std::printf("\nMask matcher, mean time per call (ratio = baseline / Space::wildcard)\n");
  std::printf("%-52s | %11s | %11s %9s | %11s %9s | %6s\n", "case", "wildcard", "before", "ratio",
              "fnmatch", "ratio", "allocs");
  std::vector<size_t> run;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (g_figures.count({i, "kelvora"}) == 0) continue;  // left out by --benchmark_filter
    run.push_back(i);
    const Figure& ours = g_figures[{i, "kelvora"}];
    const Figure& before = g_figures[{i, "before"}];
    const Figure& fn = g_figures[{i, "fnmatch"}];
    std::printf("%-52s | %11s | %11s %8.1fx | %11s %8.1fx | %6llu\n", c.title.c_str(),
                human(ours.ns_per_call).c_str(), human(before.ns_per_call).c_str(),
                before.ns_per_call / ours.ns_per_call, human(fn.ns_per_call).c_str(),
                fn.ns_per_call / ours.ns_per_call,
                static_cast<unsigned long long>(ours.allocations));
    std::string title = c.title;
    for (char& ch : title)
      if (ch == ',' || ch == '"') ch = ' ';
    std::fprintf(csv, "%s,%.3f,%.3f,%.4f,%.3f,%.4f,%llu\n", title.c_str(), ours.ns_per_call,
                 before.ns_per_call, before.ns_per_call / ours.ns_per_call, fn.ns_per_call,
                 fn.ns_per_call / ours.ns_per_call,
                 static_cast<unsigned long long>(ours.allocations));
  }
  for (size_t i : run) {
    const Case& c = cases[i];
    const Figure& ours = g_figures[{i, "kelvora"}];
    const Figure& before = g_figures[{i, "before"}];
    std::string detail = human(ours.ns_per_call);
    bool ok = ours.answer_ok && ours.allocations == 0;
    if (c.target_ns > 0) {
      ok = ok && ours.ns_per_call <= c.target_ns;
      detail += " <= " + human(c.target_ns);
    }
    if (c.no_slower_than_before) {
      ok = ok && ours.ns_per_call <= before.ns_per_call;
      detail += " <= before's " + human(before.ns_per_call);
    }
    detail += ", " + std::to_string(ours.allocations) + " allocations (0), answer " +
              (ours.answer_ok ? "right" : "WRONG");
    verdicts.check(c.title, ok, detail);
  }
  verdicts.print_summary();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvora_bench::Args args(
      argc, argv,
      "Space::wildcard beside the previous matcher and fnmatch(3) on the same inputs, and its\n"
      "allocations. About a minute, most of it in the baselines on 1 MiB names. Targets: '*'\n"
      "over 10^4 bytes <= 1 us; the 4,096-byte segments over 1 MiB <= 10 ms each; '*'-heavy\n"
      "masks over short names no slower than before; right answers; no allocation.",
      {{"--csv", "PATH",
        "write every figure here (default: matcher_bench.csv beside the program)"}},
      true);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const std::string csv_path = kelvora_bench::output_path(args.value("--csv"), "matcher_bench.csv");
  FILE* csv = kelvora_bench::open_output(csv_path);
  const std::vector<Case> cases = make_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!c.slow_baselines) {
      benchmark::RegisterBenchmark(
          ("interleaved/" + c.title).c_str(),
          [&c, i](benchmark::State& state) { run_interleaved(state, c, i); })
          ->Iterations(kSlices)
          ->Unit(benchmark::kMillisecond);
      continue;
    }
    for (const auto& m : kMatchers) {
      const std::string name = std::string(m.first) + "/" + c.title;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), [&c, i, m](benchmark::State& state) {
        run_case(state, c, i, m.first, m.second);
      });
      b->Unit(benchmark::kMicrosecond);
      if (m.second != &kelvora::Space::wildcard) b->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stderr);
  kelvora_bench::Verdicts verdicts;
  print_summary(cases, verdicts, csv);
  std::fclose(csv);
  std::printf("wrote %s\n", csv_path.c_str());
  return verdicts.exit_code();
}

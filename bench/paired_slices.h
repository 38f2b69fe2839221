// SPDX-License-Identifier: Apache-2.0
// Two builds of the same code timed against each other in one run: short
// slices of each in alternation (which goes first alternating too), on one
// pinned CPU, so that load on the machine, frequency changes and migrations
// fall on both alike. Used where a figure is a few percent of an operation
// and only a same-run comparison can show it.
//
// Header-only; used from one thread at a time.
#pragma once

#include <sched.h>

#include <algorithm>
#include <vector>

namespace kelvora_bench {

// Pins the calling thread to the CPU it runs on now, so that every slice
// after it runs on the same core and its caches. Returns the CPU, or -1 if
// it could not be pinned (the slices then still alternate).
inline int pin_to_this_cpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// Pins the calling thread to `cpu`; false if it could not.
inline bool pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A CPU the process may run on other than `not_this` (-1 if none).
inline int other_cpu(int not_this) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (cpu != not_this && CPU_ISSET(cpu, &set)) return cpu;
  return -1;
}

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// What `measured` costs beside `baseline`, each a function timing `ops`
// operations and returning nanoseconds per operation.
struct Paired {
  double measured_ns;  // the median slice
  double baseline_ns;
  // The median of the pairs' ratios: each pair ran back to back, so a pair
  // shares the load it met.
  double median_ratio;
  // The ratio of the two builds' 10th-percentile slices: the slices least
  // disturbed by other programs, where noise (which only ever adds time)
  // weighs least.
  double quiet_ratio;
};

inline Paired run_paired(double (*measured)(long), double (*baseline)(long), long ops, int pairs) {
  for (int w = 0; w < 20; ++w) {  // warm both
    measured(ops);
    baseline(ops);
  }
  std::vector<double> m;
  std::vector<double> b;
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    double x;
    double y;
    if (p % 2 == 0) {
      x = measured(ops);
      y = baseline(ops);
    } else {
      y = baseline(ops);
      x = measured(ops);
    }
    m.push_back(x);
    b.push_back(y);
    ratios.push_back(x / y);
  }
  return {quantile(m, 0.5), quantile(b, 0.5), quantile(ratios, 0.5),
          quantile(m, 0.1) / quantile(b, 0.1)};
}

}  // namespace kelvora_bench

// Internal figures of the space for the benchmark and for statistics, and a
// pass of the sweep run by hand. Not installed.
#pragma once

#include <cstdint>

namespace kelvora {

class Space;

// Reaches the space's private operations for the functions below.
struct SpaceSeam {
  static void sweep_once(Space& space);
};

namespace internal {

struct SweepFigures {
  int64_t last_pass_ns;     // the sweep thread's last pass, lock wait included
  int64_t longest_pass_ns;  // and its longest
  uint64_t passes;
  int64_t thread_cpu_ns;  // CPU time of the space's thread so far; -1 if unknown
};
SweepFigures sweep_figures();

// Runs one sweep pass on the calling thread, as the space's thread does.
void sweep_once();

}  // namespace internal

}  // namespace kelvora

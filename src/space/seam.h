// SPDX-License-Identifier: Apache-2.0
// What the rest of the library, benchmarks and tests reach of the space
// beside its public API: the end of a thread's walks, the sweep's figures, a
// pass of the sweep run by hand and a listing of blocks. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

class BaseBlock;

namespace internal {

// Ends every walk of the calling thread, releasing its hold on the space, as
// an agent does before it waits. Iterators still alive afterwards no longer
// hold anything.
void end_walks_of_this_thread() noexcept;

struct SweepFigures {
  int64_t last_pass_ns;     // the sweep thread's last pass, lock wait included
  int64_t longest_pass_ns;  // and its longest
  uint64_t passes;
  int64_t thread_cpu_ns;  // CPU time of the space's thread so far; -1 if unknown
};
SweepFigures sweep_figures();

// Runs one sweep pass of the in-process space on the calling thread, as the
// space's thread does.
void sweep_once();

// Up to `limit` blocks of the in-process space whose names sort after
// `after`, in name order, read under one exclusive hold of the space (a page
// of 1,000 holds it well under a millisecond); empty for a shared space.
// Blocks are never freed; their fields may change once the call returns.
std::vector<const BaseBlock*> list_blocks_after(const std::string& after, size_t limit);

}  // namespace internal

}  // namespace kelvora

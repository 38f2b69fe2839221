// SPDX-License-Identifier: Apache-2.0
// The space's replacing write, timed in slices. Compiled twice into
// stats_bench: once against the library, once (with -Dkelvora=...) against
// the copy of it that counts nothing.
#include <time.h>

#include "kelvora/kelvora.h"

namespace kelvora {
namespace bench {

namespace {
Monitor* g_monitor = nullptr;
Proxy* g_subscriber = nullptr;  // never waited on: each wake is lost (and counted)
}  // namespace

// An int block with one subscriber of each kind, as an agent's would be.
void prepare_write_path() {
  g_monitor = new Monitor();
  g_subscriber = new Proxy(*g_monitor);
  Space* space = Space::getSpace();
  space->write("bench.block", 0, 0, 1.0f);
  space->trigger_attach("bench.block", g_subscriber, TRIGGER_MATCHING);
  space->write("bench.block", 0, 0, 1.0f);  // in the matching set from here on
}

// Nanoseconds per write over `writes` replacing writes; every other write is
// refused by priority, so both counts are exercised.
double write_slice_ns(long writes) {
  Space* space = Space::getSpace();
  timespec a;
  timespec b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < writes; ++i)
    space->write("bench.block", static_cast<int>(i), 0, (i & 1) != 0 ? 0.5f : 1.0f);
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 +
          static_cast<double>(b.tv_nsec - a.tv_nsec)) /
         static_cast<double>(writes);
}

}  // namespace bench
}  // namespace kelvora

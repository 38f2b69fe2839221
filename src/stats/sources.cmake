# SPDX-License-Identifier: Apache-2.0
# The library's counters: per-thread counts, their registry and kelvora::stats().
set(KELVORA_STATS_SOURCES
  src/stats/stats.cpp)

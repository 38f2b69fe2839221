# SPDX-License-Identifier: Apache-2.0
# The recording of events for a timeline: per-thread rings and their registry.
set(KELVORA_TRACE_SOURCES
  src/trace/trace.cpp)

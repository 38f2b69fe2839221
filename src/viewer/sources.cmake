# SPDX-License-Identifier: Apache-2.0
# The live viewer. KELVORA_VIEWER_CORE_SOURCES are part of the core library:
# what the viewer reads from the core (pages of blocks, the queued timers).
# KELVORA_VIEWER_SOURCES make kelvora::inspect, the page, its JSON and
# metrics, and the trace file.
set(KELVORA_VIEWER_CORE_SOURCES
  src/viewer/access.cpp)
set(KELVORA_VIEWER_SOURCES
  src/viewer/collector.cpp
  src/viewer/environment.cpp
  src/viewer/metrics.cpp
  src/viewer/page.cpp
  src/viewer/preview.cpp
  src/viewer/server.cpp
  src/viewer/trace_writer.cpp)

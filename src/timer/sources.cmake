# SPDX-License-Identifier: Apache-2.0
# Timers: the heap (the engine) and the thread that serves it.
set(KELVORA_TIMER_SOURCES
  src/timer/timer.cpp
  src/timer/timer_heap.cpp
  src/timer/timer_herd.cpp
  src/timer/timer_thread.cpp)

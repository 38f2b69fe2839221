# SPDX-License-Identifier: Apache-2.0
# The clock seam, the wall clock and the library's time arithmetic (time.h).
set(KELVORA_CLOCK_SOURCES
  src/clock/clock.cpp)

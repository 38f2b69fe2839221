# SPDX-License-Identifier: Apache-2.0
# kelvora::testing: the manual clock, its count of busy threads, and settle.
set(KELVORA_TESTING_SOURCES
  src/testing/testing.cpp
  src/testing/manual_clock.cpp)

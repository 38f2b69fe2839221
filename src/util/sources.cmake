# SPDX-License-Identifier: Apache-2.0
# Small helpers shared by every subsystem.
set(KELVORA_UTIL_SOURCES
  src/util/demangle.cpp
  src/util/exception_text.cpp)

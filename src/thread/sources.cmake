# SPDX-License-Identifier: Apache-2.0
# Threads, locks, monitors and proxies.
set(KELVORA_THREAD_SOURCES
  src/thread/thread.cpp
  src/thread/monitor.cpp)

# SPDX-License-Identifier: Apache-2.0
# Agents: their life cycle, thread and pooled runners, and the registry.
set(KELVORA_AGENT_SOURCES
  src/agent/life.cpp
  src/agent/registry.cpp
  src/agent/thread_loop.cpp
  src/agent/pool.cpp
  src/agent/pool_timers.cpp
  src/agent/operations.cpp)

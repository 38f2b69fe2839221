# SPDX-License-Identifier: Apache-2.0
# The shared space: its lock, the in-process store and its indexes, subscriptions,
# the sweep and the mask matcher.
set(KELVORA_SPACE_SOURCES
  src/space/space.cpp
  src/space/lock.cpp
  src/space/local_store.cpp
  src/space/block_index.cpp
  src/space/pending_index.cpp
  src/space/expiry_heap.cpp
  src/space/subscribe.cpp
  src/space/sweep.cpp
  src/space/wildcard.cpp)

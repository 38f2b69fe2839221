# SPDX-License-Identifier: Apache-2.0
# The core's side of a space kept in another process.
set(KELVORA_REMOTE_SOURCES
  src/remote/remote_store.cpp)

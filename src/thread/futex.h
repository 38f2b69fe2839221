// SPDX-License-Identifier: Apache-2.0
// Waiting on a 32-bit word with the kernel's futex, for the library's own
// lock-free wake paths. Not installed.
//
// A waiter sleeps only while the word still holds the value it expects; a
// waker changes the word first and then wakes. The word's own atomic
// operations carry the ordering between them: the kernel call orders nothing.
// Both calls may return early (a signal, a spurious wake): callers loop on the
// word.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace kelvora {
namespace internal {

// Sleeps while *word == expected, or until woken.
inline void futex_wait(const void* word, uint32_t expected) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes one thread sleeping on `word`, if any.
inline void futex_wake_one(const void* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Wakes every thread sleeping on `word`.
inline void futex_wake_all(const void* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace internal
}  // namespace kelvora

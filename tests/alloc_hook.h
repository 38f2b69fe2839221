// SPDX-License-Identifier: Apache-2.0
// The test allocation hook: the global allocation functions (every form) of
// a test or benchmark executable that links kelvora_alloc_hook go through
// one replacement with two policies.
//
// Counting: every allocation, on any thread, is counted.
// Failing: a thread may arm a failure of its own k-th allocation from now
// on; other threads are never affected, so the failure lands in the
// operation that the arming thread runs.
#pragma once

#include <cstdint>

namespace kelvora_test {

// The allocations made through the global operator new since the start of
// the process, on any thread.
uint64_t allocation_count();

// Makes the `k`-th allocation (k >= 1) of the calling thread from now on fail:
// the throwing forms throw std::bad_alloc, the nothrow forms return null.
// Every allocation before it, and every one after it, succeeds.
void fail_nth_allocation(long k);

// Disarms the calling thread; returns whether the armed failure happened.
bool disarm_allocation_failure();

// Disarms the calling thread for a while and returns how many allocations
// were left before the failure (0 if none is armed); fail_nth_allocation of
// that number arms it again where it was.
long suspend_allocation_failure();

// Whether allocations made inside the shared C++ runtime (std::string's
// buffers, for example) are failed and counted too. Under ThreadSanitizer
// the sanitizer's own global allocation functions cannot be replaced (its
// runtime defines them in an archive linked in full, ahead of the program),
// so there the executable wraps its own and the library's calls to operator
// new at link time (KELVORA_WRAP_OPERATOR_NEW), and the runtime's
// allocations are neither failed nor counted.
bool runtime_allocations_fail();

}  // namespace kelvora_test

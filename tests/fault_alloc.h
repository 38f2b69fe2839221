// Allocation-failure injection for the fault tests: the global operator new
// (every form) of the fault test executable fails the k-th allocation that
// the arming thread makes after arming. Other threads are never affected, so
// the failure lands in the operation that the arming thread runs.
#pragma once

namespace kelvora_test {

// Makes the `k`-th allocation (k >= 1) of the calling thread from now on fail:
// the throwing forms throw std::bad_alloc, the nothrow forms return null.
// Every allocation before it, and every one after it, succeeds.
void fail_nth_allocation(long k);

// Disarms the calling thread; returns whether the armed failure happened.
bool disarm_allocation_failure();

// Whether allocations made inside the shared C++ runtime (std::string's
// buffers, for example) are failed too. Under ThreadSanitizer the sanitizer's
// own global allocation functions cannot be replaced (its runtime defines
// them in an archive linked in full, ahead of the program), so there the
// executable wraps its own and the library's calls to operator new at link
// time, and the runtime's allocations are never failed.
bool runtime_allocations_fail();

}  // namespace kelvora_test

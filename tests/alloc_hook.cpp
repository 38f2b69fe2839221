// SPDX-License-Identifier: Apache-2.0
// The one replacement of the global allocation functions for tests and
// benchmarks (see alloc_hook.h). Kept in a file of its own so that no caller
// inlines them; every form is defined here, so that all of them agree
// (malloc and free).
#include "alloc_hook.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Per thread: allocations left before the injected failure (0: disarmed), and
// whether it happened. Plain thread_local integers: reading them allocates
// nothing.
thread_local long t_countdown = 0;
thread_local bool t_failed = false;
std::atomic<uint64_t> g_allocations{0};

// Counts the allocation; true when it is the one to fail.
bool fail_now() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_countdown == 0 || --t_countdown != 0) return false;
  t_failed = true;
  return true;
}

}  // namespace

namespace kelvora_test {

uint64_t allocation_count() {
  return g_allocations.load();
}

void fail_nth_allocation(long k) {
  t_failed = false;
  t_countdown = k;
}

bool disarm_allocation_failure() {
  t_countdown = 0;
  return t_failed;
}

long suspend_allocation_failure() {
  const long left = t_countdown;
  t_countdown = 0;
  return left;
}

}  // namespace kelvora_test

#if defined(KELVORA_WRAP_OPERATOR_NEW)

// ThreadSanitizer build: the link wraps the program's and the library's calls
// to the four throwing forms; the sanitizer's functions do the allocating.
extern "C" {
void* __real__Znwm(std::size_t);
void* __real__Znam(std::size_t);
void* __real__ZnwmSt11align_val_t(std::size_t, std::align_val_t);
void* __real__ZnamSt11align_val_t(std::size_t, std::align_val_t);

void* __wrap__Znwm(std::size_t n) {
  if (fail_now()) throw std::bad_alloc();
  return __real__Znwm(n);
}
void* __wrap__Znam(std::size_t n) {
  if (fail_now()) throw std::bad_alloc();
  return __real__Znam(n);
}
void* __wrap__ZnwmSt11align_val_t(std::size_t n, std::align_val_t a) {
  if (fail_now()) throw std::bad_alloc();
  return __real__ZnwmSt11align_val_t(n, a);
}
void* __wrap__ZnamSt11align_val_t(std::size_t n, std::align_val_t a) {
  if (fail_now()) throw std::bad_alloc();
  return __real__ZnamSt11align_val_t(n, a);
}
}

namespace kelvora_test {
bool runtime_allocations_fail() {
  return false;
}
}  // namespace kelvora_test

#else

namespace {

void* plain_alloc(std::size_t n) {
  return std::malloc(n == 0 ? 1 : n);
}

void* aligned_alloc_of(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  return posix_memalign(&p, align, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = fail_now() ? nullptr : plain_alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = fail_now() ? nullptr : plain_alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return fail_now() ? nullptr : plain_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return fail_now() ? nullptr : plain_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = fail_now() ? nullptr : aligned_alloc_of(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  void* p = fail_now() ? nullptr : aligned_alloc_of(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return fail_now() ? nullptr : aligned_alloc_of(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return fail_now() ? nullptr : aligned_alloc_of(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace kelvora_test {
bool runtime_allocations_fail() {
  return true;
}
}  // namespace kelvora_test

#endif

// SPDX-License-Identifier: Apache-2.0
// Time arithmetic of the library: the one place where milliseconds,
// nanoseconds and `timespec` are converted into one another. Not installed.
//
// Every `timespec` here is normalised (0 <= tv_nsec < 1e9); spans are
// 0 or more unless said otherwise. All of it is pure and allocation-free.
#pragma once

#include <time.h>

#include <cstdint>

namespace kelvora {
namespace internal {

constexpr int kMsPerSec = 1000;
constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerSec = 1000000000L;

// Whether `t` is normalised.
inline bool normalised(const timespec& t) {
  return t.tv_nsec >= 0 && t.tv_nsec < kNsPerSec;
}

// Whole milliseconds since the epoch of `t`, rounded down.
inline int64_t ms_floor(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kMsPerSec + t.tv_nsec / kNsPerMs;
}

// Whole milliseconds since the epoch of `t`, rounded up.
inline int64_t ms_ceil(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kMsPerSec + (t.tv_nsec + kNsPerMs - 1) / kNsPerMs;
}

// The instant `ms` milliseconds (0 or more) after the epoch.
inline timespec timespec_of_ms(int64_t ms) {
  return timespec{static_cast<time_t>(ms / kMsPerSec),
                  static_cast<long>(ms % kMsPerSec) * kNsPerMs};
}

// `t` truncated to its whole millisecond.
inline timespec truncate_to_ms(const timespec& t) {
  return timespec{t.tv_sec, t.tv_nsec / kNsPerMs * kNsPerMs};
}

// Adds `ns` (0 or more) nanoseconds to `*t`.
inline void add_ns(timespec* t, int64_t ns) {
  const int64_t n = t->tv_nsec + ns % kNsPerSec;
  t->tv_sec += static_cast<time_t>(ns / kNsPerSec + n / kNsPerSec);
  t->tv_nsec = static_cast<long>(n % kNsPerSec);
}

// Adds `ms` (0 or more) milliseconds to `*t`.
inline void add_ms(timespec* t, int64_t ms) {
  add_ns(t, ms * kNsPerMs);
}

// The span of `ms` (0 or more) milliseconds, as a relative `timespec`.
inline timespec span_of_ms(int ms) {
  return timespec{static_cast<time_t>(ms / kMsPerSec),
                  static_cast<long>(ms % kMsPerSec) * kNsPerMs};
}

// Nanoseconds since the epoch of `t`.
inline int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}

// Nanoseconds from `from` to `to`; negative when `to` is earlier.
inline int64_t ns_between(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * kNsPerSec + (to.tv_nsec - from.tv_nsec);
}

// True when `a` is earlier than or the same instant as `b`.
inline bool not_after(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec <= b.tv_nsec;
}

// Nanoseconds on CLOCK_MONOTONIC: for measuring spans, never for due times.
inline int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return ns_of(t);
}

}  // namespace internal
}  // namespace kelvora

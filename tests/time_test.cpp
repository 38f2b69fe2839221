// SPDX-License-Identifier: Apache-2.0
// Clock reading and time arithmetic on absolute instants.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "clock/time.h"
#include "kelvora/timer.h"
#include "support.h"

namespace {

using kelvora::Timer;

// Base second for the cases. s * 1000 is 1700000000000, beyond 32 bits, so the millisecond cases
// below need a 64-bit time_t.
constexpr time_t s = 1700000000;
constexpr long kMs = 1000000L;  // nanoseconds in a millisecond

// One row: from advanced by ms must equal expected, whose nanoseconds stay below one second. For
// example, 999 ms plus 999 ms is 1998 ms, so one second carries and 998 ms remain.
struct IncCase {
  const char* what;
  timespec from;
  int ms;
  timespec expected;
};

TEST(TimeTest, IncTimeAddsAndCarries) {
  const IncCase cases[] = {
      {"a sum of exactly one second carries", {s, 500 * kMs}, 500, {s + 1, 0}},
      {"s.999 + 1", {s, 999 * kMs}, 1, {s + 1, 0}},
      {"s.999 + 999", {s, 999 * kMs}, 999, {s + 1, 998 * kMs}},
      {"s.000 + 1500", {s, 0}, 1500, {s + 1, 500 * kMs}},
      {"zero leaves the instant unchanged", {s, 250 * kMs}, 0, {s, 250 * kMs}},
      {"the zero instant is ordinary", {0, 0}, 2001, {2, 1 * kMs}},
      {"sub-millisecond nanoseconds are kept", {s, 999999999}, 1, {s + 1, 999999}},
      // 2147483647 ms = 2147483 s + 647 ms; 400 + 647 ms carries one more second.
      {"the largest duration", {s, 400 * kMs}, 2147483647, {s + 2147483 + 1, 47 * kMs}},
  };
  for (const IncCase& c : cases) {
    SCOPED_TRACE(c.what);
    // inc_time changes its argument in place, so it works on a copy and the const table row stays
    // intact.
    timespec t = c.from;
    Timer::inc_time(&t, c.ms);
    EXPECT_EQ(t.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(t.tv_nsec, c.expected.tv_nsec);
  }
}

struct CmpCase {
  const char* what;
  timespec a;
  timespec b;
  // Both flags are true only for equal instants; otherwise exactly one is, which pins the
  // comparison as "not later than" rather than "earlier than".
  bool a_not_later;  // cmp_time(a, b)
  bool b_not_later;  // cmp_time(b, a)
};

TEST(TimeTest, CmpTimeIsNotLaterThan) {
  const CmpCase cases[] = {
      {"equal instants", {s, 250 * kMs}, {s, 250 * kMs}, true, true},
      {"one nanosecond before the next second", {s, 999999999}, {s + 1, 0}, true, false},
      {"nanoseconds decide on equal seconds", {s, 5}, {s, 4}, false, true},
      {"seconds decide before nanoseconds", {s, 900 * kMs}, {s + 1, 100 * kMs}, true, false},
  };
  for (const CmpCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Timer::cmp_time(&c.a, &c.b), c.a_not_later);
    EXPECT_EQ(Timer::cmp_time(&c.b, &c.a), c.b_not_later);
  }
}

// The library's one set of conversions: rounding at both ends of a
// millisecond, and carries into the seconds.
TEST(TimeTest, ConversionsRoundAndCarry) {
  namespace ki = kelvora::internal;
  // Expected milliseconds since the epoch, rounded down and up. They agree on a whole millisecond
  // and differ by one otherwise: 1 ns past s gives s * 1000 and s * 1000 + 1.
  struct MsCase {
    timespec t;
    int64_t floor, ceil;
  };
  const MsCase ms_cases[] = {
      {{s, 0}, s * 1000, s * 1000},
      {{s, 1}, s * 1000, s * 1000 + 1},
      {{s, kMs}, s * 1000 + 1, s * 1000 + 1},
      {{s, 999 * kMs + 1}, s * 1000 + 999, s * 1000 + 1000},
  };
  for (const MsCase& c : ms_cases) {
    EXPECT_EQ(ki::ms_floor(c.t), c.floor) << c.t.tv_nsec;
    EXPECT_EQ(ki::ms_ceil(c.t), c.ceil) << c.t.tv_nsec;
  }
  const timespec back = ki::timespec_of_ms(s * 1000 + 999);
  EXPECT_EQ(back.tv_sec, s);
  EXPECT_EQ(back.tv_nsec, 999 * kMs);

  // ns may span several seconds: 500000000 + 2500000000 is 3000000000, which carries three seconds
  // and leaves 0 ns.
  struct NsCase {
    timespec from;
    int64_t ns;
    timespec expected;
  };
  const NsCase ns_cases[] = {
      {{s, 999999999}, 1, {s + 1, 0}},
      {{s, 500000000}, 2500000000, {s + 3, 0}},
      {{s, 999999999}, 1999999999, {s + 2, 999999998}},
  };
  for (const NsCase& c : ns_cases) {
    timespec t = c.from;
    ki::add_ns(&t, c.ns);
    EXPECT_EQ(t.tv_sec, c.expected.tv_sec) << c.ns;
    EXPECT_EQ(t.tv_nsec, c.expected.tv_nsec) << c.ns;
    // The difference runs from the first argument to the second, so swapping them flips the sign.
    // This also checks add_ns by undoing it.
    EXPECT_EQ(ki::ns_between(c.from, t), c.ns);
    EXPECT_EQ(ki::ns_between(t, c.from), -c.ns);
  }
}

TEST(TimeTest, GetTimeReadsTheWallClockInWholeMilliseconds) {
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = kelvora_test::now_ms();
    timespec t;
    Timer::get_time(&t);
    const int64_t after = kelvora_test::now_ms();
    // With no part of a millisecond left over, converting t to milliseconds below loses nothing.
    ASSERT_EQ(t.tv_nsec % kMs, 0) << t.tv_nsec;
    ASSERT_GE(t.tv_nsec, 0);
    ASSERT_LT(t.tv_nsec, 1000 * kMs);
    // Equality is allowed at both ends because all three readings can fall within the same
    // millisecond.
    ASSERT_GE(kelvora_test::to_ms(t), before);
    ASSERT_LE(kelvora_test::to_ms(t), after);
  }
}

}  // namespace

// Tests of TimeValue normalisation, comparisons and deadlines on a fake clock.
#include "core/time_value.h"

#include <gtest/gtest.h>

#include <climits>

#include "host/clock.h"

namespace ostak {
namespace {

// A part of -1000001 borrows (999999 + 1000001) / 1000000 = 2 seconds, so 5 becomes 3 and 999999
// remain, while -1000000 borrows exactly one. For INT32_MIN the same sum is 2148483647, too large
// for int32_t, so the 64-bit intermediates are needed.
TEST(TimeValue, NormalizeBorrowsAndCarries) {
  struct Case {
    int32_t s, us, want_s, want_us;
  } cases[] = {
      {5, -1, 4, 999999},
      {5, 2500000, 7, 500000},
      {5, -1000000, 4, 0},
      {5, -1000001, 3, 999999},
      {5, 999999, 5, 999999},
      {0, 1000000, 1, 0},
      {10, INT32_MIN, 10 - 2148, 516352},
  };
  for (const auto& c : cases) {
    TimeValue t{c.s, c.us};
    t.Normalize();
    EXPECT_EQ(t.seconds, c.want_s) << c.s << " " << c.us;
    EXPECT_EQ(t.microseconds, c.want_us) << c.s << " " << c.us;
  }
}

TEST(TimeValue, ComparisonsLookAtMicrosecondsOnlyOnEqualSeconds) {
  // a has more microseconds but fewer seconds than b, so looking at microseconds first would order
  // them wrongly; b and c cover equality.
  const TimeValue a{10, 900000}, b{11, 0}, c{11, 0};
  EXPECT_TRUE(TimeValueNotAfter(a, b));
  EXPECT_FALSE(TimeValueAfter(a, b));
  EXPECT_TRUE(TimeValueAfter(b, a));
  EXPECT_TRUE(TimeValueNotAfter(b, c));
  EXPECT_TRUE(TimeValueNotBefore(b, c));
  EXPECT_FALSE(TimeValueAfter(b, c));
  EXPECT_FALSE(TimeValueNotBefore(a, b));
}

TEST(TimeValue, DeadlinesFollowTheInstalledClock) {
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  clock.SetWall(1700000000, 999500);
  const TimeValue now = GetTimeNow();
  EXPECT_EQ(now.seconds, 1700000000);
  EXPECT_EQ(now.microseconds, 999500);

  const TimeValue deadline = MakeDeadline(5000);
  EXPECT_EQ(deadline.seconds, 1700000005);
  EXPECT_EQ(deadline.microseconds, 999500);
  // 999500 + 1000 is 1000500 microseconds: one second is carried and 500 remain.
  const TimeValue half = AddMilliseconds(now, 1);
  EXPECT_EQ(half.seconds, 1700000001);
  EXPECT_EQ(half.microseconds, 500);

  MonotonicDeadline mono(5000);
  // Advance counts nanoseconds, so this lands exactly on both deadlines; ull keeps the product,
  // 5000000000, from wrapping at 32 bits.
  clock.Advance(5000ull * 1000000u);
  EXPECT_FALSE(DeadlinePassed(deadline));  // equal is not later
  EXPECT_FALSE(mono.Passed());
  clock.Advance(1000000u);
  EXPECT_TRUE(DeadlinePassed(deadline));
  EXPECT_TRUE(mono.Passed());
  EXPECT_EQ(mono.RemainingMs(), 0u);
}

}  // namespace
}  // namespace ostak

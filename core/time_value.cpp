// TimeValue arithmetic, comparisons and deadlines over the host clock.
#include "core/time_value.h"

#include "host/clock.h"

namespace ostak {

namespace {

// 64-bit intermediates: the borrow of INT32_MIN microseconds must not overflow.
TimeValue Normalized(int64_t s, int64_t us) {
  if (us < 0) {
    const int64_t borrow = (999999 - us) / 1000000;
    s -= borrow;
    us += borrow * 1000000;
  } else if (us > 999999) {
    s += us / 1000000;
    us %= 1000000;
  }
  TimeValue t;
  t.seconds = static_cast<int32_t>(s);
  t.microseconds = static_cast<int32_t>(us);
  return t;
}

}  // namespace

void TimeValue::Normalize() { *this = Normalized(seconds, microseconds); }

TimeValue GetTimeNow() {
  // The wall clock's seconds and microseconds since 1970 are what the FILETIME arithmetic
  // (100 ns ticks since 1601 less 11,644,473,600 s) gives.
  const host::WallTime now = host::WallNow();
  TimeValue t;
  t.seconds = static_cast<int32_t>(now.seconds);
  t.microseconds = now.microseconds;
  return t;
}

bool TimeValueNotAfter(const TimeValue& a, const TimeValue& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.microseconds <= b.microseconds;
}

bool TimeValueAfter(const TimeValue& a, const TimeValue& b) { return !TimeValueNotAfter(a, b); }

bool TimeValueNotBefore(const TimeValue& a, const TimeValue& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  return a.microseconds >= b.microseconds;
}

TimeValue AddMilliseconds(const TimeValue& t, uint32_t ms) {
  return Normalized(static_cast<int64_t>(t.seconds) + ms / 1000,
                    static_cast<int64_t>(t.microseconds) + (ms % 1000) * 1000);
}

TimeValue MakeDeadline(uint32_t ms) { return AddMilliseconds(GetTimeNow(), ms); }

bool DeadlinePassed(const TimeValue& deadline) { return TimeValueAfter(GetTimeNow(), deadline); }

MonotonicDeadline::MonotonicDeadline(uint32_t ms) : end_ms_(host::MonotonicMs() + ms) {}

bool MonotonicDeadline::Passed() const { return host::MonotonicMs() > end_ms_; }

uint64_t MonotonicDeadline::RemainingMs() const {
  const uint64_t now = host::MonotonicMs();
  return now >= end_ms_ ? 0 : end_ms_ - now;
}

}  // namespace ostak

// TimeValue, the library's wall-clock time (seconds and microseconds since 1970 UTC), with its
// comparisons and millisecond deadlines; and MonotonicDeadline for waits that must not follow
// changes of the wall clock. Both read the injectable clock of host/clock.h.
#pragma once

#include <cstdint>

namespace ostak {

struct TimeValue {
  int32_t seconds = 0;       // since 1970-01-01 00:00 UTC
  int32_t microseconds = 0;  // 0 .. 999,999 once normalised

  // Borrows whole seconds for a negative microsecond part and carries whole seconds out of a
  // part above 999,999.
  void Normalize();
};

// The current wall-clock time (UTC).
TimeValue GetTimeNow();

// a <= b, a > b, a >= b: seconds first, microseconds only when the seconds are equal.
bool TimeValueNotAfter(const TimeValue& a, const TimeValue& b);
bool TimeValueAfter(const TimeValue& a, const TimeValue& b);
bool TimeValueNotBefore(const TimeValue& a, const TimeValue& b);

// t + ms milliseconds, normalised.
TimeValue AddMilliseconds(const TimeValue& t, uint32_t ms);
// GetTimeNow() + ms.
TimeValue MakeDeadline(uint32_t ms);
// The deadline has passed when now is later than it.
bool DeadlinePassed(const TimeValue& deadline);

// A deadline on the monotonic clock (host::MonotonicMs).
class MonotonicDeadline {
 public:
  explicit MonotonicDeadline(uint32_t ms);
  bool Passed() const;
  // Milliseconds left, 0 once passed.
  uint64_t RemainingMs() const;

 private:
  uint64_t end_ms_;
};

}  // namespace ostak

// Clocks and sleeping for the whole program: a monotonic clock for deadlines, the wall
// clock for TimeValue, and Sleep. All go through one replaceable Clock so tests never wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostak::host {

struct WallTime {
  int64_t seconds = 0;       // since 1970-01-01 UTC
  int32_t microseconds = 0;  // 0 .. 999999
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t MonotonicNs() = 0;
  virtual WallTime Wall() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The system clock (CLOCK_MONOTONIC, CLOCK_REALTIME, nanosleep).
Clock& SystemClock();

// The clock in force: the system clock unless a test installed another.
Clock& CurrentClock();
// Installs a clock for the whole process (nullptr restores the system clock). Tests only.
void SetClockForTesting(Clock* clock);

inline uint64_t MonotonicNs() { return CurrentClock().MonotonicNs(); }
inline uint64_t MonotonicMs() { return CurrentClock().MonotonicNs() / 1000000u; }
inline WallTime WallNow() { return CurrentClock().Wall(); }
inline void Sleep(uint32_t ms) { CurrentClock().SleepMs(ms); }

// A clock for tests: time stands still until advanced; Sleep advances it at once. A worker
// thread may sleep on it while the test thread reads it, so the counters are atomic.
class FakeClock : public Clock {
 public:
  uint64_t MonotonicNs() override { return mono_ns_.load(std::memory_order_relaxed); }
  WallTime Wall() override;
  void SleepMs(uint32_t ms) override { Advance(uint64_t{ms} * 1000000u); }
  void Advance(uint64_t ns) {
    mono_ns_.fetch_add(ns, std::memory_order_relaxed);
    wall_ns_.fetch_add(ns, std::memory_order_relaxed);
  }
  void SetWall(int64_t seconds, int32_t microseconds) {
    wall_ns_.store(static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(microseconds) * 1000u,
                   std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> mono_ns_{1000000000u};
  std::atomic<uint64_t> wall_ns_{1700000000ull * 1000000000u};
};

// Installs a clock for one scope.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) { SetClockForTesting(clock); }
  ~ScopedClock() { SetClockForTesting(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace ostak::host

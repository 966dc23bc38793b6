// The system clock and the process-wide clock slot.
#include "host/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace ostak::host {

namespace {

// Kernel clocks stand behind CurrentClock until a pointer is stored in g_clock, which does not own
// it.
class SystemClockImpl : public Clock {
 public:
  uint64_t MonotonicNs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  WallTime Wall() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
  }
  void SleepMs(uint32_t ms) override {
    // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal resumes the wait instead of
    // restarting it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

Clock& CurrentClock() {
  // Pairs with the release store, so a thread that sees the pointer also sees the clock's
  // construction.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

void SetClockForTesting(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

WallTime FakeClock::Wall() {
  // One load feeds both fields, so a concurrent Advance cannot split them across two instants.
  const uint64_t ns = wall_ns_.load(std::memory_order_relaxed);
  return WallTime{static_cast<int64_t>(ns / 1000000000u), static_cast<int32_t>((ns % 1000000000u) / 1000u)};
}

}  // namespace ostak::host

// Tests of the injectable clock: a fake clock stands in for the whole process, and sleeps from
// several threads at once all count.
#include "host/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostak::host {
namespace {

TEST(FakeClock, InstalledForOneScopeAndSleepsAdvanceIt) {
  FakeClock clock;
  {
    ScopedClock scoped(&clock);
    EXPECT_EQ(&CurrentClock(), &clock);
    const uint64_t start = MonotonicMs();
    clock.SetWall(1800000000, 250000);
    Sleep(1500);
    EXPECT_EQ(MonotonicMs(), start + 1500);
    EXPECT_EQ(WallNow().seconds, 1800000001);
    EXPECT_EQ(WallNow().microseconds, 750000);
  }
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

TEST(FakeClock, SleepsFromManyThreadsAreNeverLost) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  const uint64_t start = MonotonicNs();
  constexpr int kThreads = 4;
  constexpr int kSleeps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kSleeps; ++i) Sleep(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(MonotonicNs() - start, uint64_t{kThreads} * kSleeps * 1000000u);
}

}  // namespace
}  // namespace ostak::host

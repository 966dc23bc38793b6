// Tests of the time service on a fake clock: tick crediting and catch-up, timers (periodic,
// one-shot, wall seconds, cancelling from their own callback), the wall clock and the calendar.
#include "platform/time_service.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/clock.h"

namespace ostak::platform {
namespace {

constexpr uint64_t kMs = 1000000;

class Recorder : public ITimerCallback {
 public:
  void OnTimer(uint32_t value, const RTimerEvent& e) override {
    fired.push_back(e.tick_time / kMs);
    values.push_back(value);
    if (cancel_self) {
      EXPECT_EQ(service->RemoveTimer(&e.id), kOk);
    }
  }
  std::vector<uint64_t> fired;
  std::vector<uint32_t> values;
  bool cancel_self = false;
  TimeService* service = nullptr;
};

class TimeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ts_.Start(false), 0); }
  // One tick thread wake-up exactly one period after the last.
  void TickOnce() {
    clock_.Advance(TimeService::kTickPeriod);
    ts_.Tick(clock_.MonotonicNs());
  }
  uint64_t TickMs() {
    uint64_t t;
    ts_.GetTickTime(&t);
    return t / kMs;
  }
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService ts_;
};

TEST_F(TimeServiceTest, TicksAreCreditedWholeAndALateThreadCatchesUp) {
  TickOnce();
  EXPECT_EQ(TickMs(), 50u);
  clock_.Advance(10 * kMs);  // early: lag -40 ms, still within a period, so a tick is credited
  ts_.Tick(clock_.MonotonicNs());
  EXPECT_EQ(TickMs(), 100u);
  clock_.Advance(10 * kMs);  // early again: lag -80 ms, one period is given back, nothing credited
  ts_.Tick(clock_.MonotonicNs());
  EXPECT_EQ(TickMs(), 100u);
  clock_.Advance(260 * kMs);  // late: lag 180 ms, one tick and three catch-up ticks
  ts_.Tick(clock_.MonotonicNs());
  EXPECT_EQ(TickMs(), 300u);
  ts_.Tick(clock_.MonotonicNs() - 1);  // counter going back: ignored
  EXPECT_EQ(TickMs(), 300u);
}

TEST_F(TimeServiceTest, PeriodicTimerTakesItsFiringTickAsTheNewBase) {
  Recorder r;
  const uint64_t period = 120 * kMs;
  uint32_t id = 0;
  ASSERT_EQ(ts_.AddTimer(kTimerPeriodic, &period, &r, 7, &id), kOk);
  for (int i = 0; i < 9; ++i) TickOnce();
  EXPECT_EQ(r.fired, (std::vector<uint64_t>{150, 300, 450}));
  EXPECT_EQ(r.values, (std::vector<uint32_t>{7, 7, 7}));
  EXPECT_EQ(ts_.RemoveTimer(&id), kOk);
  EXPECT_EQ(ts_.RemoveTimer(&id), kTimeNoTimer);
}

TEST_F(TimeServiceTest, OneShotFiresOnceAndValueZeroIsRefused) {
  Recorder r;
  const uint64_t period = 50 * kMs;
  uint32_t id = 0;
  EXPECT_EQ(ts_.AddTimer(kTimerOneShot, &period, &r, 0, &id), kTimeRange);
  ASSERT_EQ(ts_.AddTimer(kTimerOneShot, &period, &r, 3, &id), kOk);
  for (int i = 0; i < 4; ++i) TickOnce();
  EXPECT_EQ(r.fired, (std::vector<uint64_t>{50}));
  EXPECT_EQ(ts_.RemoveTimer(&id), kTimeNoTimer);
}

TEST_F(TimeServiceTest, CallbackMayCancelItsOwnPeriodicTimer) {
  Recorder r;
  r.cancel_self = true;
  r.service = &ts_;
  const uint64_t period = 50 * kMs;
  uint32_t id = 0;
  ASSERT_EQ(ts_.AddTimer(kTimerPeriodic, &period, &r, 1, &id), kOk);
  for (int i = 0; i < 4; ++i) TickOnce();
  EXPECT_EQ(r.fired.size(), 1u);
  EXPECT_EQ(ts_.TimerCountForTesting(), 0u);
}

TEST_F(TimeServiceTest, LatestDueFiresFirstWithinOneTick) {
  Recorder a, b;
  const uint64_t p1 = 10 * kMs, p2 = 40 * kMs;
  ASSERT_EQ(ts_.AddTimer(kTimerOneShot, &p1, &a, 1, nullptr), kOk);
  ASSERT_EQ(ts_.AddTimer(kTimerOneShot, &p2, &a, 2, nullptr), kOk);
  TickOnce();
  EXPECT_EQ(a.values, (std::vector<uint32_t>{2, 1}));
}

TEST_F(TimeServiceTest, WallClockAndWallSecondTimers) {
  uint64_t w = 1;
  ts_.GetTime(&w);
  EXPECT_EQ(w, 0u);
  TickOnce();
  uint64_t seen_wall = 0, seen_tick = 0;
  ts_.SetTimeChangeHook([&](uint64_t wall, uint64_t tick) {
    seen_wall = wall;
    seen_tick = tick;
  });
  // Wall time 10.9 s at tick 50 ms: the next whole wall second is 0.1 s (two ticks) away.
  ASSERT_EQ(ts_.SetTime(10900 * kMs), kOk);
  EXPECT_EQ(seen_wall, 10900 * kMs);
  EXPECT_EQ(seen_tick, 50 * kMs);
  ts_.GetTime(&w);
  EXPECT_EQ(w, 10900 * kMs);
  Recorder r;
  ASSERT_EQ(ts_.AddTimer(kTimerWallSeconds, nullptr, &r, 5, nullptr), kOk);
  for (int i = 0; i < 22; ++i) TickOnce();
  EXPECT_EQ(r.fired, (std::vector<uint64_t>{150, 1150}));
  // Moving the wall clock realigns the timer to the new whole seconds.
  ts_.SetTime(20500 * kMs);  // at tick 1150: next whole second is at tick 1650
  for (int i = 0; i < 10; ++i) TickOnce();
  EXPECT_EQ(r.fired.back(), 1650u);
}

TEST(TimeCalendar, ConversionsAndRanges) {
  Calendar c;
  ASSERT_EQ(TimeService::TimeToCalendar(0, &c), kOk);
  EXPECT_EQ(c.year, 1970);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(TimeService::TimeToCalendar(-1, &c), kTimeRange);
  uint64_t ns = 0;
  ASSERT_EQ(TimeService::CalendarToTime(Calendar{2000, 2, 29, 0, 0, 0, 0}, &ns), kOk);
  EXPECT_EQ(ns, 951782400ull * 1000000000ull);
  EXPECT_EQ(TimeService::CalendarToTime(Calendar{2100, 1, 1, 0, 0, 0, 0}, &ns), kTimeRange);
  EXPECT_EQ(TimeService::CalendarToTime(Calendar{2001, 13, 1, 0, 0, 0, 0}, &ns), kTimeRange);
  EXPECT_EQ(TimeService::CalendarToTime(Calendar{2001, 1, 1, 0, 0, 0, 1000}, &ns), kTimeRange);
  struct Case {
    uint16_t year;
    uint16_t want_month, want_day;
  } feb31[] = {{2001, 3, 3}, {2004, 3, 2}};
  for (const auto& f : feb31) {
    ASSERT_EQ(TimeService::CalendarToTime(Calendar{f.year, 2, 31, 12, 34, 56, 789}, &ns), kOk);
    ASSERT_EQ(TimeService::TimeToCalendar(static_cast<int64_t>(ns), &c), kOk);
    EXPECT_EQ(c.month, f.want_month);
    EXPECT_EQ(c.day, f.want_day);
    EXPECT_EQ(c.hour, 12);
    EXPECT_EQ(c.minute, 34);
    EXPECT_EQ(c.second, 56);
    EXPECT_EQ(c.millisecond, 789);
  }
  // Round trip over the last day of the range.
  ASSERT_EQ(TimeService::CalendarToTime(Calendar{2099, 12, 31, 23, 59, 59, 999}, &ns), kOk);
  ASSERT_EQ(TimeService::TimeToCalendar(static_cast<int64_t>(ns), &c), kOk);
  EXPECT_EQ(c.year, 2099);
  EXPECT_EQ(c.day, 31);
}

TEST(TimeServiceThread, TickThreadRunsTimersAndIsJoinedBeforeTheServiceGoes) {
  // The real tick thread against other threads reading the clock; the destructor must stop
  // and join it before the time lock goes (the sanitizer builds check the order).
  for (int round = 0; round < 2; ++round) {
    auto ts = std::make_unique<TimeService>();
    ASSERT_EQ(ts->Start(true), 0);
    std::thread reader([&] {
      uint64_t t;
      for (int i = 0; i < 100; ++i) ts->GetTickTime(&t);
    });
    reader.join();
    ts.reset();
  }
}

}  // namespace
}  // namespace ostak::platform

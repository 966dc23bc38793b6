// The platform clock ("IRTime"): the counter time from the host's monotonic clock (injectable,
// so tests drive it), the tick time that advances in whole 50 ms ticks as the tick thread
// reports, the wall time (tick time plus the offset SetTime establishes), timers that fire on
// ticks, and the conversion between nanoseconds since 1970 and calendar fields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/interface.h"
#include "platform/kernel_objects.h"
#include "platform/result.h"

namespace ostak::platform {

struct Calendar {
  uint16_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Timer kinds: every whole second of wall time, one-shot; any other value is periodic.
constexpr uint32_t kTimerWallSeconds = 0;
constexpr uint32_t kTimerOneShot = 2;
constexpr uint32_t kTimerPeriodic = 1;

// What a firing tells its callback.
struct RTimerEvent {
  uint64_t tick_time = 0;
  uint64_t wall_time = 0;
  uint64_t period = 0;
  uint64_t previous_due = 0;
  uint32_t kind = 0;
  uint32_t id = 0;
};

class ITimerCallback {
 public:
  virtual ~ITimerCallback() = default;
  // Runs on the tick thread under the time lock; it may call the time service, RemoveTimer of
  // its own timer included.
  virtual void OnTimer(uint32_t value, const RTimerEvent& event) = 0;
};

class TimeService : public IRInterface {
 public:
  static constexpr uint64_t kTickPeriod = 50000000;

  TimeService();
  // Stops and joins the tick thread before anything it uses goes.
  ~TimeService() override;

  // Takes the current counter time as the base and, when asked, starts the tick thread.
  HRESULT Start(bool tick_thread);
  void StopTickThread();

  PResult GetTickTime(uint64_t* out);
  PResult GetTickPeriod(uint64_t* out);
  PResult SetTime(uint64_t wall_ns);
  // 0 until the first SetTime.
  PResult GetTime(uint64_t* out);
  static PResult TimeToCalendar(int64_t ns, Calendar* out);
  static PResult CalendarToTime(const Calendar& c, uint64_t* out);
  // period may be null (0, stored as 1); value must not be 0.
  PResult AddTimer(uint32_t kind, const uint64_t* period, ITimerCallback* callback, uint32_t value, uint32_t* id);
  PResult RemoveTimer(const uint32_t* id);
  PResult GetCounterTime(uint64_t* out);
  PResult GetCounterResolution(uint64_t* out);

  // The tick handler: called about every tick period with the counter time (the tick thread
  // does this; tests call it directly).
  void Tick(uint64_t counter_ns);
  // Called after SetTime with the new wall time and the tick time (the syslog entry).
  void SetTimeChangeHook(std::function<void(uint64_t wall, uint64_t tick)> hook);

  size_t TimerCountForTesting();

 private:
  struct RTimer {
    uint32_t kind;
    uint64_t period;
    ITimerCallback* callback;
    uint32_t value;
    uint32_t id;
    uint64_t due;
    bool cancelled = false;
  };
  void Insert(RTimer* t);
  void RunTimers();
  uint64_t AlignedToWallSecond();

  std::recursive_mutex lock_;  // the time lock
  uint64_t wall_offset_ = 0;
  uint64_t tick_time_ = 0;
  int64_t lag_ = 0;
  uint64_t last_counter_ = 0;
  // Sorted by due time, latest first: the earliest due is at the end.
  std::vector<RTimer*> timers_;
  std::vector<RTimer*> expired_;  // the timers of the firing in progress
  std::function<void(uint64_t, uint64_t)> on_set_time_;
  std::unique_ptr<TickThread> tick_thread_;
};

}  // namespace ostak::platform

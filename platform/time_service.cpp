// The time service: tick accounting with catch-up, timers sorted by due time, wall-second
// alignment and the calendar conversion for 1970 to 2099.
#include "platform/time_service.h"

#include <algorithm>

#include "host/clock.h"

namespace ostak::platform {

namespace {

// Turns a monotonic counter into ticks of fixed length, fires timers as tick time reaches them,
// and keeps wall time as an offset from tick time. Tick drives it all, called by the tick thread
// or directly, and runs callbacks under the lock; the lock is recursive so that a callback can use
// the service. Waiting timers are sorted with the earliest due at the back, while those being
// fired sit in a second list where they can still be cancelled. The calendar conversions are plain
// arithmetic and use none of this state.
std::atomic<uint32_t> g_next_timer_id{1};

// 2000 is a leap year, 2100 is not.
bool Leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Both tables describe a common year; the code using them adds the leap day itself.
constexpr uint16_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

TimeService::TimeService() = default;

TimeService::~TimeService() {
  // The thread has to stop first, or a tick could still run on timers that are being deleted.
  StopTickThread();
  for (RTimer* t : timers_) delete t;
}

HRESULT TimeService::Start(bool tick_thread) {
  {
    std::lock_guard<std::recursive_mutex> l(lock_);
    // Sets the starting point for the first Tick, which would otherwise count all the time since
    // the counter's zero.
    last_counter_ = host::MonotonicNs();
  }
  if (!tick_thread) return 0;
  tick_thread_ = std::make_unique<TickThread>(kTickPeriod);
  tick_thread_->SetHandler([this](uint64_t counter) { Tick(counter); });
  tick_thread_->Enable(true);
  return tick_thread_->Start();
}

void TimeService::StopTickThread() {
  if (tick_thread_) {
    tick_thread_->Stop();
    tick_thread_.reset();
  }
}

PResult TimeService::GetTickTime(uint64_t* out) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  *out = tick_time_;
  return kOk;
}

PResult TimeService::GetTickPeriod(uint64_t* out) {
  *out = kTickPeriod;
  return kOk;
}

// An offset of 0 stands for a wall time that is not set, and the result is then 0 rather than the
// bare tick time.
PResult TimeService::GetTime(uint64_t* out) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  *out = wall_offset_ == 0 ? 0 : wall_offset_ + tick_time_;
  return kOk;
}

PResult TimeService::GetCounterTime(uint64_t* out) {
  *out = host::MonotonicNs();
  return kOk;
}

PResult TimeService::GetCounterResolution(uint64_t* out) {
  *out = 1;  // the host's monotonic clock counts nanoseconds
  return kOk;
}

uint64_t TimeService::AlignedToWallSecond() {
  const uint64_t wall = tick_time_ + wall_offset_;
  // Gives the start of the current wall second in tick time: tick 3.4 s and offset 100.3 s make
  // wall 103.7 s, so the result is 2.7 s. It may wrap below zero early on, which adding the period
  // undoes.
  return wall / 1000000000u * 1000000000u - wall_offset_;
}

void TimeService::Insert(RTimer* t) {
  // Latest first; a new timer goes before those of equal due time, which stay nearer the end.
  auto at = std::find_if(timers_.begin(), timers_.end(), [&](RTimer* o) { return o->due <= t->due; });
  timers_.insert(at, t);
}

PResult TimeService::AddTimer(uint32_t kind, const uint64_t* period, ITimerCallback* callback, uint32_t value,
                              uint32_t* id) {
  if (value == 0) return kTimeRange;
  // A null or zero period becomes 1 ns, so such a repeating timer is due again at every tick.
  auto* t = new (std::nothrow) RTimer{kind, period && *period ? *period : 1, callback, value, 0, 0};
  if (!t) return kOutOfMemory;
  // Ids come from one counter for the whole process, so two services never share one until it
  // wraps.
  t->id = g_next_timer_id.fetch_add(1);
  std::lock_guard<std::recursive_mutex> l(lock_);
  if (kind == kTimerWallSeconds) {
    // Wall-second timers ignore the caller's period and are due at the next full second of wall
    // time.
    t->period = 1000000000u;
    t->due = AlignedToWallSecond();
  } else {
    t->due = tick_time_;
  }
  t->due += t->period;
  if (id) *id = t->id;
  Insert(t);
  return kOk;
}

PResult TimeService::RemoveTimer(const uint32_t* id) {
  if (!id) return kTimeNoTimer;
  std::lock_guard<std::recursive_mutex> l(lock_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if ((*it)->id == *id) {
      delete *it;
      timers_.erase(it);
      return kOk;
    }
  }
  // A timer of the firing in progress (its own callback may be the caller) is marked and freed
  // once the firing is over, instead of being put back.
  for (RTimer* t : expired_) {
    // A timer already cancelled counts as gone, so removing it twice during a firing reports no
    // timer the second time.
    if (t->id == *id && !t->cancelled) {
      t->cancelled = true;
      return kOk;
    }
  }
  return kTimeNoTimer;
}

void TimeService::RunTimers() {
  std::vector<RTimer*> expired;
  while (!timers_.empty() && timers_.back()->due <= tick_time_) {
    expired.push_back(timers_.back());
    timers_.pop_back();
  }
  if (expired.empty()) return;
  // A callback may add timers or fire nested ticks; this firing's timers are kept apart.
  const size_t base = expired_.size();
  expired_.insert(expired_.end(), expired.begin(), expired.end());
  // Walks by index because a nested firing appends to this list and may move its storage; it cuts
  // the list back to its own base before returning.
  for (size_t k = expired_.size(); k > base; --k) {
    RTimer* t = expired_[k - 1];
    // An earlier callback in this firing may have removed this timer, and then it must not be
    // called.
    if (t->cancelled) continue;
    RTimerEvent ev{tick_time_, wall_offset_ + tick_time_, t->period, t->due, t->kind, t->id};
    // The event already holds the old due time. The next period counts from the current tick, so
    // lateness is not made up: due 42, fired at 50 with period 30, gives 80 and not 72.
    t->due = tick_time_;
    if (t->callback) t->callback->OnTimer(t->value, ev);
  }
  std::vector<RTimer*> done(expired_.begin() + static_cast<ptrdiff_t>(base), expired_.end());
  // The list is cut back before timers are freed or put back, so it never holds a deleted one.
  expired_.resize(base);
  for (RTimer* t : done) {
    if (t->cancelled || t->kind == kTimerOneShot) {
      delete t;
    } else {
      t->due += t->period;
      Insert(t);
    }
  }
}

void TimeService::Tick(uint64_t t) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  if (t < last_counter_) return;
  const int64_t period = static_cast<int64_t>(kTickPeriod);
  // The lag gathers how far elapsed time runs ahead of or behind one period per call.
  lag_ += static_cast<int64_t>(t - last_counter_) - period;
  last_counter_ = t;
  // With calls 0.4 periods apart the lag goes to -0.6 and a tick is credited, then to -1.2; the
  // second call credits none and leaves -0.2.
  if (lag_ <= -period) {
    lag_ += period;  // the tick thread ran early: no tick is credited
    return;
  }
  tick_time_ += kTickPeriod;
  RunTimers();
  // Catches up one tick at a time so that timers run at each: 3.5 periods after a zero lag give
  // three ticks and leave 0.5.
  while (lag_ > period) {
    tick_time_ += kTickPeriod;
    RunTimers();
    lag_ -= period;
  }
}

PResult TimeService::SetTime(uint64_t wall_ns) {
  uint64_t tick;
  std::function<void(uint64_t, uint64_t)> hook;
  {
    std::lock_guard<std::recursive_mutex> l(lock_);
    wall_offset_ = wall_ns - tick_time_;
    tick = tick_time_;
    // Wall-second timers are taken out and lined up with the new time; other timers follow tick
    // time and are unaffected. Collecting them first keeps Insert from changing the list during
    // the scan.
    std::vector<RTimer*> wall_timers;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if ((*it)->kind == kTimerWallSeconds) {
        wall_timers.push_back(*it);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (RTimer* w : wall_timers) {
      w->due = AlignedToWallSecond() + w->period;
      Insert(w);
    }
    // The hook is copied under the lock and called after this scope releases it, so it can be
    // replaced meanwhile without harming the running copy.
    hook = on_set_time_;
  }
  if (hook) hook(wall_ns, tick);
  return kOk;
}

void TimeService::SetTimeChangeHook(std::function<void(uint64_t, uint64_t)> hook) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  on_set_time_ = std::move(hook);
}

size_t TimeService::TimerCountForTesting() {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return timers_.size();
}

PResult TimeService::TimeToCalendar(int64_t ns, Calendar* out) {
  if (ns < 0) return kTimeRange;
  const uint64_t ms = static_cast<uint64_t>(ns) / 1000000u;
  const uint32_t s = static_cast<uint32_t>(ms / 1000u);
  uint32_t days = s / 86400u;
  uint32_t year = 1970;
  for (;;) {
    const uint32_t len = Leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  uint32_t month = 0;
  // Stopping at index 11 leaves whatever remains to December.
  for (; month < 11; ++month) {
    // In a leap year day 59, counted from 0, loses 31 for January; the remaining 28 is below 29,
    // giving 29 February.
    const uint32_t len = kMonthDays[month] + (month == 1 && Leap(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
  }
  const uint32_t rest = s % 86400u;
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month + 1);
  out->day = static_cast<uint16_t>(days + 1);
  out->hour = static_cast<uint16_t>(rest / 3600);
  out->minute = static_cast<uint16_t>(rest / 60 % 60);
  out->second = static_cast<uint16_t>(rest % 60);
  out->millisecond = static_cast<uint16_t>(ms % 1000);
  return kOk;
}

PResult TimeService::CalendarToTime(const Calendar& c, uint64_t* out) {
  if (c.year < 1970 || c.year > 2099 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 ||
      c.minute > 59 || c.second > 59 || c.millisecond > 999)
    return kTimeRange;
  uint64_t days = 0;
  for (uint32_t y = 1970; y < c.year; ++y) days += Leap(y) ? 366 : 365;
  days += kDaysBefore[c.month - 1];
  // The leap day counts only from March on: 1 March 2024 is 59 + 1 days into its year.
  if (c.month > 2 && Leap(c.year)) days += 1;
  *out = (((days + c.day - 1) * 1440 + c.hour * 60u + c.minute) * 60 + c.second) * 1000000000ull +
         c.millisecond * 1000000ull;
  return kOk;
}

}  // namespace ostak::platform

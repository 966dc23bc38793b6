// The scheduler: queues by deadline and arrival, the eligibility and conflict rules, the pick by
// latest start, giving way at device-I/O boundaries and blocks, and the driver helpers.
#include "platform/fs/scheduler.h"

#include <algorithm>
#include <chrono>

#include "host/clock.h"
#include "platform/time_service.h"

namespace ostak::platform {

// ---- FsOperation ----

FsOperation::FsOperation(FsScheduler* scheduler, uint32_t kind, const FsDeadline* deadline, uintptr_t group_key)
    : scheduler_(scheduler), group_key_(group_key), kind_(kind) {
  // The creation time is the base of a relative deadline and also decides between deadline
  // operations in Pick. Without a flag bit deadline_ stays 0, which Enter and Leave take as "no
  // deadline".
  created_ = scheduler_->Now();
  if (deadline) {
    if (deadline->flags & 1)
      deadline_ = deadline->time;
    else if (deadline->flags & 2)
      deadline_ = created_ + deadline->time;
  }
}

FsOperation::~FsOperation() {
  if (queued_) scheduler_->Leave(this);
}

// Null becomes kExclusiveKey here because a null key would make Eligible skip the volume test
// altogether.
void FsOperation::Queue(FsMount* volume) { scheduler_->Enter(this, volume ? volume : kExclusiveKey); }

// ---- FsScheduler ----

FsScheduler::FsScheduler(TimeService* time, IRBlockDevice* devices) : time_(time), devices_(devices) {}

uint64_t FsScheduler::Now() {
  uint64_t t = 0;
  if (time_) time_->GetTickTime(&t);
  return t;
}

// Counts running operations as well as waiting ones, since an operation stays in its queue until
// Leave.
size_t FsScheduler::QueuedForTesting() {
  std::lock_guard<std::mutex> l(mutex_);
  return deadline_queue_.size() + fifo_queue_.size();
}

size_t FsScheduler::BlockedForTesting() {
  std::lock_guard<std::mutex> l(mutex_);
  size_t n = 0;
  for (auto* q : {&deadline_queue_, &fifo_queue_})
    for (FsOperation* y : *q) n += y->wait_channel_ != 0;
  return n;
}

// Only running operations hold a volume. One that is blocked on a channel or waits for a device
// has running_ cleared by Yield, so others may use its volume meanwhile. The exclusive key
// conflicts with every running operation, in both directions.
bool FsScheduler::VolumeBusy(FsMount* key, FsOperation* self) {
  auto busy = [&](const std::vector<FsOperation*>& q) {
    for (FsOperation* y : q) {
      if (y == self || !y->running_) continue;
      if (y->volume_key_ == kExclusiveKey || key == kExclusiveKey || y->volume_key_ == key) return true;
    }
    return false;
  };
  return busy(deadline_queue_) || busy(fifo_queue_);
}

// A device is taken while another operation's request is in in_io_, whatever the device reports;
// its own report is asked only after that.
bool FsScheduler::DeviceFree(RBlockDevice* device, FsOperation* self) {
  for (auto& [d, op] : in_io_)
    if (d == device && op != self) return false;
  return devices_ ? devices_->IsFree(device) : device->IsFree();
}

bool FsScheduler::Eligible(FsOperation* x) {
  if (x->running_ || x->wait_channel_ || x->in_io_) return false;
  if (x->awaited_ && !DeviceFree(x->awaited_, x)) return false;
  if (x->volume_key_ && VolumeBusy(x->volume_key_, x)) return false;
  // Only first starts are held back; an operation that has already run and gave way may resume
  // past a waiting exclusive one.
  if (!x->started_) {
    // An exclusive operation that waits is not overtaken by operations that came after it, so
    // a steady stream of volume operations cannot starve it.
    auto older_exclusive = [&](const std::vector<FsOperation*>& q) {
      for (FsOperation* e : q)
        if (e != x && e->volume_key_ == kExclusiveKey && !e->started_ && e->sequence_ < x->sequence_) return true;
      return false;
    };
    if (older_exclusive(deadline_queue_) || older_exclusive(fifo_queue_)) return false;
  }
  return true;
}

// Latest time x can start so that its group's deadlines still hold, found by walking the group
// from the last deadline back and taking off each one's remaining time. With x due at 100 needing
// 10 and a group member due at 120 needing 30, the member must start by 90, so x must start by 80;
// alone, x could wait until 90.
int64_t FsScheduler::LatestStart(FsOperation* x) {
  int64_t m = 0;
  for (auto it = deadline_queue_.rbegin(); it != deadline_queue_.rend(); ++it) {
    FsOperation* y = *it;
    if (y == x || y->group_key_ != x->group_key_) continue;
    const int64_t d = static_cast<int64_t>(y->deadline_);
    if (m == 0 || m > d) m = d;
    m -= y->remaining_;
  }
  const int64_t d = static_cast<int64_t>(x->deadline_);
  if (m == 0 || m > d) m = d;
  return m - x->remaining_;
}

FsOperation* FsScheduler::Pick() {
  // The clock matters only to deadlines: with none queued the pick is the first eligible one in
  // arrival order, and the time is not read.
  const int64_t now = deadline_queue_.empty() ? 0 : static_cast<int64_t>(Now());
  FsOperation* pick = nullptr;
  int64_t pick_latest = 0;
  for (FsOperation* x : deadline_queue_) {
    if (!Eligible(x)) continue;
    const int64_t latest = LatestStart(x);
    const int64_t own = static_cast<int64_t>(x->deadline_) - x->remaining_;
    // Judged without the group: an operation whose own latest start has come takes the pick from
    // whichever was held. One with time left gets it only if none is held or it was created
    // earlier.
    if (own <= now) {
      pick = x;
      pick_latest = latest;
    } else if (latest >= now && (!pick || x->created_ < pick->created_)) {
      pick = x;
      pick_latest = latest;
    }
  }
  if (!pick) {
    // Reached when each eligible deadline operation still has time of its own but its group does
    // not; the earliest deadline then wins. A pick_latest of 0 keeps FIFO operations with a
    // non-negative cost from going ahead of it.
    for (FsOperation* x : deadline_queue_) {
      if (Eligible(x)) {
        pick = x;
        break;
      }
    }
    pick_latest = 0;
  }
  for (FsOperation* y : fifo_queue_) {
    if (!Eligible(y)) continue;
    // A FIFO operation goes first if it would end before the pick's latest start: at 1 s with cost
    // 0 it passes a pick that can wait until 99 s.
    if (!pick || now + y->remaining_ < pick_latest) {
      pick = y;
      break;
    }
  }
  if (pick) {
    // Marked while the mutex is held, so the next Pick sees the volume as taken and cannot choose
    // this operation again. That is also what ends the loop in StartEligible.
    pick->running_ = true;
    pick->started_ = true;
    pick->awaited_ = nullptr;
  }
  return pick;
}

void FsScheduler::StartEligible() {
  while (FsOperation* p = Pick()) {
    p->go_ = true;
    p->go_cv_.notify_all();
  }
}

void FsScheduler::Wait(FsOperation* op, Lock& lock) {
  while (!op->go_) {
    if (op->awaited_) {
      // The device may be busy for reasons of its own, with nothing queued that would hand the
      // turn on: look again after a short while.
      if (!op->go_cv_.wait_for(lock, std::chrono::nanoseconds(kDevicePollNs), [&] { return op->go_; })) {
        // This may pick the waiting operation itself, so the loop tests go_ again.
        StartEligible();
      }
    } else {
      op->go_cv_.wait(lock, [&] { return op->go_; });
    }
  }
  op->go_ = false;
}

void FsScheduler::Enter(FsOperation* op, FsMount* volume) {
  Lock lock(mutex_);
  op->volume_key_ = volume;
  op->sequence_ = next_sequence_++;
  op->queued_ = true;
  if (op->deadline_) {
    // upper_bound places equal deadlines behind those already queued, which keeps them in arrival
    // order.
    auto at = std::upper_bound(deadline_queue_.begin(), deadline_queue_.end(), op,
                               [](FsOperation* a, FsOperation* b) { return a->deadline_ < b->deadline_; });
    deadline_queue_.insert(at, op);
  } else {
    fifo_queue_.push_back(op);
  }
  if (Eligible(op)) {
    op->running_ = true;
    op->started_ = true;
    return;
  }
  op->go_ = false;
  Wait(op, lock);
}

void FsScheduler::Leave(FsOperation* op) {
  Lock lock(mutex_);
  // The queue is found again through deadline_, so that value must not change between Enter and
  // Leave.
  auto& q = op->deadline_ ? deadline_queue_ : fifo_queue_;
  q.erase(std::remove(q.begin(), q.end(), op), q.end());
  op->queued_ = false;
  op->running_ = false;
  StartEligible();
}

void FsScheduler::Yield(FsOperation* op, Lock& lock) {
  op->running_ = false;
  // Data operations offer their turn at every boundary; others keep it unless they are blocked,
  // wait for a busy device or conflict with a running operation.
  const bool give_way = op->kind_ == kOpData || op->wait_channel_ || op->in_io_ ||
                        (op->awaited_ && !DeviceFree(op->awaited_, op)) || VolumeBusy(op->volume_key_, op);
  if (!give_way) {
    op->running_ = true;
    op->awaited_ = nullptr;
    StartEligible();  // operations that became eligible meanwhile (woken, device free) may start
    return;
  }
  // Cleared before StartEligible, which may set it again for this very operation; clearing it
  // afterwards would lose the turn.
  op->go_ = false;
  StartEligible();
  if (op->running_) {
    op->go_ = false;  // picked itself: runs on
    return;
  }
  Wait(op, lock);
}

PResult FsScheduler::DeviceIo(FsOperation* op, RBlockDevice* device, bool write, uint64_t position, void* buffer,
                              uint32_t length, uint32_t flags) {
  {
    Lock lock(mutex_);
    // Tested again after each Yield, as the device may have been taken once more by the time the
    // operation runs.
    while (!DeviceFree(device, op)) {
      op->awaited_ = device;
      Yield(op, lock);
    }
    op->awaited_ = nullptr;
    op->in_io_ = true;
    op->io_start_counter_ = host::MonotonicNs();
    in_io_.emplace_back(device, op);
  }
  // The transfer runs without the mutex, so other volumes go on. The operation keeps running_ set,
  // so its own volume stays busy.
  const PResult r = write ? devices_->Write(device, position, buffer, length, flags)
                          : devices_->Read(device, position, buffer, length, flags);
  const uint64_t end = host::MonotonicNs();
  Lock lock(mutex_);
  in_io_.erase(std::find(in_io_.begin(), in_io_.end(), std::make_pair(device, op)));
  // Must be cleared before Yield, because Eligible refuses an operation that is in I/O and it
  // would never be picked again.
  op->in_io_ = false;
  op->remaining_ -= static_cast<int64_t>(end - op->io_start_counter_);
  Yield(op, lock);
  return r;
}

PResult FsScheduler::DeviceRead(FsOperation* op, RBlockDevice* device, uint64_t position, void* buffer, uint32_t length,
                                uint32_t flags) {
  return DeviceIo(op, device, false, position, buffer, length, flags);
}

PResult FsScheduler::DeviceWrite(FsOperation* op, RBlockDevice* device, uint64_t position, const void* buffer,
                                 uint32_t length, uint32_t flags) {
  return DeviceIo(op, device, true, position, const_cast<void*>(buffer), length, flags);
}

uint64_t FsScheduler::EstimateRead(RBlockDevice* device, uint64_t position, uint32_t length, uint32_t flags) {
  return devices_->EstimateRead(device, position, length, flags);
}
uint64_t FsScheduler::EstimateWrite(RBlockDevice* device, uint64_t position, uint32_t length, uint32_t flags) {
  return devices_->EstimateWrite(device, position, length, flags);
}

void FsScheduler::BlockOnChannel(FsOperation* op, uint32_t channel) {
  Lock lock(mutex_);
  // The channel must not be 0, the value that means "not blocked".
  op->wait_channel_ = channel;
  Yield(op, lock);
}

void FsScheduler::WakeChannel(FsOperation* op, uint32_t channel) {
  Lock lock(mutex_);
  bool cleared = false;
  for (auto* q : {&deadline_queue_, &fifo_queue_})
    for (FsOperation* y : *q)
      if (y->wait_channel_ == channel) {
        y->wait_channel_ = 0;
        cleared = true;
      }
  // Both paths through Yield call StartEligible, which is where the woken operations get their
  // turn; with nobody woken the caller simply runs on.
  if (cleared) Yield(op, lock);
}

void FsScheduler::SetVolumeKey(FsOperation* op, FsMount* volume) {
  Lock lock(mutex_);
  // The key changes first, so Yield tests the new volume, and operations waiting for the old one
  // can start.
  op->volume_key_ = volume;
  Yield(op, lock);
}

// ---- bit locks and node locks ----

void FsWaitBits(FsOperation* op, FsLockBits* record, uint32_t bits, bool want_set) {
  while ((want_set ? bits : 0u) != (bits & record->bits)) op->scheduler()->BlockOnChannel(op, record->channel);
}

void FsSetBits(FsOperation* op, FsLockBits* record, uint32_t bits, bool set) {
  if (set)
    record->bits |= bits;
  else
    record->bits &= ~bits;
  // Waking follows the change because FsWaitBits reads the bits again and blocks once more if they
  // do not all match.
  op->scheduler()->WakeChannel(op, record->channel);
}

void FsReleaseNodeLock(FsOperation* op, FsNodeLock* lock) {
  if (lock->mode == 1) {
    if (lock->shared_count > 0) --lock->shared_count;
    if (lock->shared_count == 0) lock->mode = 0;
  } else if (lock->mode == 2) {
    lock->mode = 0;
  }
  // Wakes waiters even when shared holders remain: from mode 1 with count 2, the first release
  // leaves mode 1 and count 1, the second leaves mode 0.
  op->scheduler()->WakeChannel(op, lock->channel);
}

}  // namespace ostak::platform

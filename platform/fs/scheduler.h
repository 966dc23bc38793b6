// The file-system operation scheduler. Every file-system call runs on its caller's thread as an
// FsOperation that waits for its turn: operations on one volume run one at a time, an operation
// that names no handle runs alone, and among competing operations the one whose deadline is most
// at risk goes first, judged by the device time it still needs (the drivers' cost estimates
// less the time it has spent in device I/O, measured on the counter clock). The scheduler also
// gives drivers device reads and writes that wait for the device (one request per device at a
// time), wait channels, bit locks and node-lock release.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/block_device.h"
#include "platform/result.h"

namespace ostak::platform {

class TimeService;
struct FsMount;

// Optional deadline of a call: flags bit 0 absolute, bit 1 relative to the operation's
// creation; the time is on the tick clock.
struct FsDeadline {
  uint32_t flags = 0;
  uint32_t reserved = 0;
  uint64_t time = 0;
};

constexpr uint32_t kOpData = 1;  // read, write, seek, pop
constexpr uint32_t kOpMeta = 2;  // everything else

// The volume key of an operation that names no handle: it runs alone.
inline FsMount* const kExclusiveKey = reinterpret_cast<FsMount*>(uintptr_t{1});

class FsScheduler;

class FsOperation {
 public:
  FsOperation(FsScheduler* scheduler, uint32_t kind, const FsDeadline* deadline, uintptr_t group_key);
  // Frees the operation: unlinks it and hands the turn on.
  ~FsOperation();
  FsOperation(const FsOperation&) = delete;
  FsOperation& operator=(const FsOperation&) = delete;

  void AddCost(uint64_t ns) { remaining_ += static_cast<int64_t>(ns); }
  // Enters the queues with the given volume (null: exclusive); returns when it may run.
  void Queue(FsMount* volume);
  FsScheduler* scheduler() const { return scheduler_; }
  FsMount* volume_key() const { return volume_key_; }
  int64_t remaining() const { return remaining_; }
  uint64_t deadline() const { return deadline_; }

 private:
  friend class FsScheduler;
  FsScheduler* scheduler_;
  int64_t remaining_ = 0;
  uint64_t created_ = 0;
  uint64_t sequence_ = 0;
  uint64_t deadline_ = 0;
  uint64_t io_start_counter_ = 0;
  FsMount* volume_key_ = nullptr;
  uintptr_t group_key_ = 0;
  RBlockDevice* awaited_ = nullptr;
  uint32_t wait_channel_ = 0;
  uint32_t kind_;
  bool in_io_ = false;
  bool running_ = false;
  bool started_ = false;
  bool queued_ = false;
  bool go_ = false;  // "your turn has come"
  std::condition_variable go_cv_;
};

class FsScheduler {
 public:
  FsScheduler(TimeService* time, IRBlockDevice* devices);

  // Device I/O through an operation: waits while the device is busy (with another operation's
  // request or by its own report), then gives way at the boundary as the rules say.
  PResult DeviceRead(FsOperation* op, RBlockDevice* device, uint64_t position, void* buffer, uint32_t length,
                     uint32_t flags);
  PResult DeviceWrite(FsOperation* op, RBlockDevice* device, uint64_t position, const void* buffer, uint32_t length,
                      uint32_t flags);
  uint64_t EstimateRead(RBlockDevice* device, uint64_t position, uint32_t length, uint32_t flags);
  uint64_t EstimateWrite(RBlockDevice* device, uint64_t position, uint32_t length, uint32_t flags);

  // Wait channels: block until another operation wakes the channel.
  void BlockOnChannel(FsOperation* op, uint32_t channel);
  void WakeChannel(FsOperation* op, uint32_t channel);
  // Narrows (or moves) the operation to a volume and gives way when that volume is busy.
  void SetVolumeKey(FsOperation* op, FsMount* volume);

  uint64_t Now();
  size_t QueuedForTesting();
  // Queued operations blocked on a wait channel.
  size_t BlockedForTesting();

  // How long an operation that waits for a device the device itself reports busy sleeps before
  // it looks again (nothing else would wake it).
  static constexpr uint64_t kDevicePollNs = 1000000;

 private:
  friend class FsOperation;
  using Lock = std::unique_lock<std::mutex>;
  void Enter(FsOperation* op, FsMount* volume);
  void Leave(FsOperation* op);
  void Yield(FsOperation* op, Lock& lock);
  void Wait(FsOperation* op, Lock& lock);
  void StartEligible();
  FsOperation* Pick();
  bool Eligible(FsOperation* x);
  bool VolumeBusy(FsMount* key, FsOperation* self);
  bool DeviceFree(RBlockDevice* device, FsOperation* self);
  int64_t LatestStart(FsOperation* x);
  PResult DeviceIo(FsOperation* op, RBlockDevice* device, bool write, uint64_t position, void* buffer, uint32_t length,
                   uint32_t flags);

  TimeService* time_;
  IRBlockDevice* devices_;
  std::mutex mutex_;  // the manager lock
  std::vector<FsOperation*> deadline_queue_;
  std::vector<FsOperation*> fifo_queue_;
  std::vector<std::pair<RBlockDevice*, FsOperation*>> in_io_;  // one request per device
  uint64_t next_sequence_ = 1;
};

// Bit locks on a record {channel, bits}.
struct FsLockBits {
  uint32_t channel = 0;
  uint32_t bits = 0;
};
void FsWaitBits(FsOperation* op, FsLockBits* record, uint32_t bits, bool want_set);
void FsSetBits(FsOperation* op, FsLockBits* record, uint32_t bits, bool set);

// A driver's node lock: mode 0 free, 1 shared (with a count), 2 exclusive.
struct FsNodeLock {
  uint32_t mode = 0;
  uint32_t shared_count = 0;
  uint32_t channel = 0;
};
void FsReleaseNodeLock(FsOperation* op, FsNodeLock* lock);

}  // namespace ostak::platform

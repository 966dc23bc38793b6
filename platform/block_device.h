// Block devices: RBlockDevice, the base of every storage device the platform sees (a byte-
// addressed device with a size, a block size and an information query, registered under its
// name and unit while it exists), FileBlockDevice over a file, and "IRBlockDevice", which finds
// devices by their full name ("IDE:0"), lists them and runs their operations with the 0x806E
// result family.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/block_file.h"
#include "platform/interface.h"
#include "platform/result.h"

namespace ostak::platform {

// Device statuses answered by RBlockDevice operations.
constexpr uint32_t kStatusDone = 1;
constexpr uint32_t kStatusRange = 2;
constexpr uint32_t kStatusNoMemory = 3;
constexpr uint32_t kStatusBufferSmall = 4;
constexpr uint32_t kStatusQueryUnsupported = 5;
constexpr uint32_t kStatusDeviceError = 6;

// Device flags.
constexpr uint32_t kDevicePresent = 0x01;
constexpr uint32_t kDeviceIdentified = 0x02;
constexpr uint32_t kDeviceAutoMount = 0x04;
constexpr uint32_t kDeviceMember = 0x08;
constexpr uint32_t kDeviceVirtual = 0x10;
constexpr uint32_t kDeviceIde = 0x20;

// The answer to Query code 4.
constexpr uint32_t kQueryInfo = 4;
struct BlockDeviceInfo {
  uint32_t one = 1;
  uint32_t flags = 0;
  char model[64] = {};
  char serial[64] = {};
  char revision[16] = {};
};
static_assert(sizeof(BlockDeviceInfo) == 152);

class RBlockDevice {
 public:
  // Registers the device under (name, unit); name must outlive the device.
  RBlockDevice(const char* name, uint32_t unit);
  // Unregisters it (only its own entry).
  virtual ~RBlockDevice();
  RBlockDevice(const RBlockDevice&) = delete;
  RBlockDevice& operator=(const RBlockDevice&) = delete;

  virtual uint64_t GetSize() = 0;
  virtual uint32_t GetBlockSize() = 0;
  virtual uint32_t Read(uint64_t position, void* buffer, uint32_t length, uint32_t flags) = 0;
  virtual uint32_t Write(uint64_t position, const void* buffer, uint32_t length, uint32_t flags) = 0;
  virtual uint32_t Query(uint32_t code, void* buffer, uint32_t size) = 0;
  // Estimated nanoseconds of a request.
  virtual uint64_t EstimateRead(uint64_t position, uint32_t length, uint32_t flags) = 0;
  virtual uint64_t EstimateWrite(uint64_t position, uint32_t length, uint32_t flags) = 0;
  // Whether the device can take a request now.
  virtual bool IsFree() { return true; }
  // Called after every change of the use count.
  virtual void Notify() {}

  const char* name() const { return name_; }
  uint32_t unit() const { return unit_; }
  std::string FullName() const { return std::string(name_) + ":" + std::to_string(unit_); }
  uint32_t use_count() const { return use_count_; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t f) { flags_ = f; }
  void AddUse();
  void DropUse();

 private:
  const char* name_;
  uint32_t unit_;
  uint32_t use_count_ = 0;
  uint32_t flags_ = 0;
};

// A device over a file (or a disk node): reads and writes inside [0, size) go to the file.
class FileBlockDevice : public RBlockDevice {
 public:
  // flags are the device's flags besides "present" (kDeviceAutoMount makes it a candidate for
  // MountAllPartitions).
  FileBlockDevice(const char* name, uint32_t unit, uint32_t block_size = 512, uint32_t flags = 0);
  bool Open(const std::string& path, bool writable);

  uint64_t GetSize() override;
  uint32_t GetBlockSize() override { return block_size_; }
  uint32_t Read(uint64_t position, void* buffer, uint32_t length, uint32_t flags) override;
  uint32_t Write(uint64_t position, const void* buffer, uint32_t length, uint32_t flags) override;
  uint32_t Query(uint32_t code, void* buffer, uint32_t size) override;
  uint64_t EstimateRead(uint64_t position, uint32_t length, uint32_t flags) override;
  uint64_t EstimateWrite(uint64_t position, uint32_t length, uint32_t flags) override;

 private:
  bool InRange(uint64_t position, uint32_t length);
  host::BlockFile file_;
  std::atomic<uint64_t> known_size_{0};  // the size the last range check saw
  std::string path_;
  uint32_t block_size_;
  bool writable_ = false;
};

// Fills a BlockDeviceInfo buffer: status 4 when it cannot hold one.
uint32_t FillInfo(void* buffer, uint32_t size, const BlockDeviceInfo& info);

class IRBlockDevice : public IRInterface {
 public:
  using Handle = RBlockDevice*;

  // Finds the device whose full name equals name, without regard to case, and raises its use.
  PResult Open(Handle* out, const char* name);
  PResult Close(Handle h);
  PResult Read(Handle h, uint64_t position, void* buffer, uint32_t length, uint32_t flags);
  PResult Write(Handle h, uint64_t position, const void* buffer, uint32_t length, uint32_t flags);
  PResult Query(Handle h, uint32_t code, void* buffer, uint32_t size);
  uint64_t EstimateRead(Handle h, uint64_t position, uint32_t length, uint32_t flags);
  uint64_t EstimateWrite(Handle h, uint64_t position, uint32_t length, uint32_t flags);
  // "name:unit"; kDevBufferTooSmall when it does not fit with its NUL.
  PResult GetName(Handle h, char* buffer, size_t size);
  // The first device's name for an empty buffer, else the name after the named device.
  PResult NextName(char* buffer, size_t size);
  uint32_t GetBlockSize(Handle h);
  uint64_t GetSize(Handle h);
  bool IsFree(Handle h);

  static PResult StatusToResult(uint32_t status);
};

// Called with every device as its destructor runs, so that holders of raw device pointers (the
// virtual disks) can forget it. Answers an id for RemoveDeviceGoneHook.
int AddDeviceGoneHook(std::function<void(RBlockDevice*)> hook);
void RemoveDeviceGoneHook(int id);

// The registered devices in unit order (then name), for enumeration.
size_t RegisteredDeviceCount();
RBlockDevice* RegisteredDevice(size_t index);

}  // namespace ostak::platform

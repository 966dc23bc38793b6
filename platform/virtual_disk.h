// Virtual disks ("IRVirtualDisk"): a scan of every block device for member labels that joins up
// to four member extents of one identity into a block device "VDISK:<index>" (at most two).
// The label is the L bytes at byte L of the member, L being the block size rounded up to at
// least 512.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/block_device.h"

namespace ostak::platform {

constexpr uint32_t kVirtualDiskMagic = 0xD69EF5A0;

// The decoded fields of a label (little-endian on disk).
struct VirtualDiskLabel {
  uint32_t magic = 0;
  uint32_t index = 0;
  uint32_t count = 0;
  uint64_t virtual_start = 0;
  uint64_t device_start = 0;
  uint64_t length = 0;
  uint8_t identity[16] = {};
};
VirtualDiskLabel DecodeLabel(const uint8_t* bytes);
// Encodes the fields into the first 64 bytes (the rest untouched).
void EncodeLabel(const VirtualDiskLabel& label, uint8_t* bytes);
// L for a block size.
uint32_t LabelSize(uint32_t block_size);

class RVirtualDiskDevice : public RBlockDevice {
 public:
  RVirtualDiskDevice(uint32_t index, const uint8_t identity[16], uint32_t member_count);
  ~RVirtualDiskDevice() override;

  uint64_t GetSize() override;
  uint32_t GetBlockSize() override;
  uint32_t Read(uint64_t position, void* buffer, uint32_t length, uint32_t flags) override;
  uint32_t Write(uint64_t position, const void* buffer, uint32_t length, uint32_t flags) override;
  uint32_t Query(uint32_t code, void* buffer, uint32_t size) override;
  uint64_t EstimateRead(uint64_t position, uint32_t length, uint32_t flags) override;
  uint64_t EstimateWrite(uint64_t position, uint32_t length, uint32_t flags) override;
  bool IsFree() override;

  struct Member {
    RBlockDevice* device = nullptr;
    uint64_t virtual_start = 0;
    uint64_t device_start = 0;
    uint64_t length = 0;
  };
  const uint8_t* identity() const { return identity_; }
  uint32_t member_count() const { return member_count_; }
  Member& member(uint32_t i) { return members_[i]; }

 private:
  template <typename Op>
  uint32_t Walk(uint64_t position, uint32_t length, Op op);

  uint32_t member_count_;
  uint8_t identity_[16];
  Member members_[4];
};

class IRVirtualDisk : public IRInterface {
 public:
  explicit IRVirtualDisk(IRBlockDevice* devices);
  ~IRVirtualDisk() override;
  // Rebuilds every virtual disk; answers the final NextName code (kDevNoMore).
  PResult Rescan();
  uint32_t GetCount() const { return static_cast<uint32_t>(disks_.size()); }
  // The L label bytes of the named device (buffer must hold LabelSize of its block size).
  PResult ReadLabel(const char* device_name, void* buffer);
  PResult WriteLabel(const char* device_name, const void* buffer);

 private:
  void Join(RBlockDevice* device, const VirtualDiskLabel& label);
  void DestroyDisks();
  IRBlockDevice* devices_;
  std::vector<std::unique_ptr<RVirtualDiskDevice>> disks_;
  int gone_hook_ = 0;
};

}  // namespace ostak::platform

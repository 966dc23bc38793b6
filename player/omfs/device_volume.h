// The partitions of an OMFS-disk player's disk as volumes: mounting a partition of the disk
// (reached as the "IDE" block device over the USB block I/O) through the platform file system,
// laying out and formatting the disk, and the state sector in the disk's reserved end area.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "player/omfs/volume.h"

namespace ostak {

class UsbBlockIo;

// Partition selectors: entry n of the disk's table; 3 mounts entries 1 and 2 (root of 2).
constexpr uint32_t kPartitionSystem = 1;
constexpr uint32_t kPartitionOmfs = 2;
constexpr uint32_t kPartitionBoth = 3;

// Modes of FormatDevice.
constexpr uint32_t kFormatWholeDisk = 0;
constexpr uint32_t kFormatSystem = 1;
constexpr uint32_t kFormatOmfs = 2;

// Mounts the selected partition(s) of the disk behind the block I/O.
HRESULT MountDeviceVolume(UsbBlockIo* io, uint32_t selector, std::unique_ptr<IVolume>* out);

// Mode 0 lays out and formats the whole disk; mode 1 re-creates "system"; mode 2 re-creates
// "omfs" (growing it first when the disk grew).
HRESULT FormatDevice(UsbBlockIo* io, uint32_t mode);

// The first 512-byte sector of the disk's reserved end area, holding the channel's state words.
class DeviceStateSector {
 public:
  explicit DeviceStateSector(UsbBlockIo* io) : io_(io) {}
  // Word i (little-endian u32), reading the sector on first use.
  HRESULT GetWord(uint32_t index, uint32_t* value);
  // Stores the word, marking the sector dirty when it changes.
  HRESULT SetWord(uint32_t index, uint32_t value);
  // Writes the sector back when dirty.
  HRESULT Flush();

 private:
  HRESULT Load();
  UsbBlockIo* io_;
  bool loaded_ = false;
  bool dirty_ = false;
  uint64_t sector_ = 0;
  uint8_t data_[512] = {};
};

}  // namespace ostak

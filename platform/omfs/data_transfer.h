// Moving mapped file bytes between a caller's buffer and the device: parts that do not start on a
// device block, and a short tail, go through the volume's cache entry that holds them (aligned to
// the meta size); whole device blocks go to the device directly, unless a cache entry already
// holds some of them, which is then used so that its unwritten bytes are neither lost nor read
// stale. Every direct request is checked to lie inside the partition.
#pragma once

#include <cstdint>

#include "platform/omfs/meta_io.h"

namespace ostak::platform::omfs {

struct DataIo {
  FsOperation* op = nullptr;
  OmfsVolume* vol = nullptr;
  uint64_t owner = 0;  // the file's entry block: the owner tag of its cached data
  uint32_t flags = 0;  // handed to every direct device request
  uint32_t device_block = 0;
};

// Fills io.device_block from the device: kFsNoDevice without a device or cache, or for a device
// block size of 0.
PResult PrepareDataIo(DataIo* io);
// Reads or writes `length` bytes at the absolute device address.
PResult TransferData(const DataIo& io, uint64_t address, uint8_t* buffer, uint64_t length, bool write);

}  // namespace ostak::platform::omfs

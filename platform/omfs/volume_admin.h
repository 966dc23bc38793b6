// Volume-level work on OMFS ranges that the driver's format, read-format, resize and debug slots
// reach: creating a volume, reading back its format parameters, changing its size, and the debug
// commands, among them the check that rebuilds the allocation bitmap from the directory tree and
// repairs what it finds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callbacks.h"
#include "platform/omfs/omfs_node.h"

namespace ostak::platform::omfs {

// The 16-byte format record: Format's input, ReadFormat's and the mount's output.
struct FormatRecord {
  uint64_t cluster_bytes = 0;
  uint32_t mirrors = 0;
  uint32_t meta_size = 0;
};

// Debug command numbers.
constexpr uint32_t kDebugFileNeeds = 4;
constexpr uint32_t kDebugCheck = 101;
constexpr uint32_t kDebugMap = 102;
constexpr uint32_t kDebugNop = 103;
constexpr uint32_t kDebugName = 123;

PResult FormatVolume(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t block_size,
                     const char* name, const FormatRecord& record);
// length 0 takes the length from the anchor. name receives up to 256 bytes with its NUL.
PResult ReadVolumeFormat(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t* block_size,
                         char name[256], FormatRecord* record);
PResult ResizeVolume(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t new_length);
// Command kDebugCheck takes an IProgressSink* (or null) as its input.
PResult DebugVolume(FsOperation* op, FsHandle* handle, uint32_t command, void* buffer, size_t length);
// Check and repair of a mounted volume (debug command 101).
PResult CheckVolume(FsOperation* op, OmfsVolume* volume, IProgressSink* sink);

}  // namespace ostak::platform::omfs

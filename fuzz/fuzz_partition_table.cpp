// Fuzz target: the partition-table reader over an arbitrary sector 0 (and a little more): every
// index is read, and MountAllPartitions mounts only entries that pass the entry check, never one
// that starts inside sector 0 or ends past the device.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/fs/file_system.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"

using namespace ostak::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TimeService time;
  static IRBlockDevice devices;
  memfs::MemBlockDevice disk("MEMFUZZ", 0, 64 * 1024, kDevicePresent | kDeviceAutoMount);
  std::memcpy(disk.bytes.data(), data, size < disk.bytes.size() ? size : disk.bytes.size());
  memfs::MemFsDriver mem;
  IRFileSystem fs(&time, &devices);
  fs.AddMod(&mem);
  for (int32_t i = -2; i < 18; ++i) {
    PartitionInfo p;
    const PResult r = fs.ReadPart(&p, "MEMFUZZ:0", i);
    if (r == kOk && p.type != -1 && (p.type < 0 || p.type > 0x7F || p.flags > 1)) __builtin_trap();
    if (r != kOk && p.type != -1) __builtin_trap();
  }
  fs.MountAllPartitions();
  uintptr_t it = 0;
  uint64_t start = 0, length = 0;
  while (fs.GetMount(&it, nullptr, 0, nullptr, 0, &start, &length, nullptr, nullptr, 0, nullptr) == kOk) {
    if (start < 512 || start + length > disk.bytes.size() || start + length < start) __builtin_trap();
  }
  fs.UnmountAll();
  if (disk.use_count() != 0) __builtin_trap();
  return 0;
}

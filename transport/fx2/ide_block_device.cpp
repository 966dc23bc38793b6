// The "IDE" block device over the USB block I/O of an OMFS-disk player.
#include "transport/fx2/ide_block_device.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace ostak {
namespace {

// Turns byte-addressed block requests into sector calls on the player's block I/O. Reads and
// writes go through Sectors first, which rejects a request before the disk is touched, and
// failures from below are reduced to platform status codes. Size and identity are asked of the
// disk on each call, so nothing about it is cached here. The unit counter is shared by the devices
// and atomic, so devices made on different threads get different numbers.
std::atomic<uint32_t> g_next_unit{0};

// Copies up to n characters of a disk-information text, cut at a NUL, and terminates it.
void CopyText(char* to, const uint8_t* from, size_t n) {
  // The target needs n + 1 bytes, because the NUL follows up to n copied characters.
  size_t len = 0;
  while (len < n && from[len] != 0) ++len;
  std::memcpy(to, from, len);
  to[len] = '\0';
}

}  // namespace

IdeBlockDevice::IdeBlockDevice(UsbBlockIo* io) : RBlockDevice("IDE", g_next_unit++), io_(io) {
  set_flags(flags() | platform::kDeviceAutoMount | platform::kDeviceIde);
}

HRESULT IdeBlockDevice::OpenMedia() { return io_->Open(); }

uint64_t IdeBlockDevice::GetSize() {
  DiskInfo info;
  if (Failed(io_->GetInfo(0, &info))) return 0;
  // Widened first: 0x800000 sectors are exactly 4 GiB, which would become 0 in 32 bits.
  return uint64_t{info.SectorCount()} * kSectorSize;
}

bool IdeBlockDevice::Sectors(uint64_t position, uint32_t length, uint32_t* first, uint32_t* count) {
  if (position % kSectorSize != 0 || length % kSectorSize != 0) return false;
  const uint64_t start = position / kSectorSize;
  const uint64_t n = length / kSectorSize;
  // Position 1024 with length 512 gives sector 2, count 1. A sum of exactly 2^32 is allowed, as
  // the last sector is then 0xFFFFFFFF. The outputs are written only on success.
  if (start + n > 0x100000000ull) return false;
  *first = static_cast<uint32_t>(start);
  *count = static_cast<uint32_t>(n);
  return true;
}

uint32_t IdeBlockDevice::Read(uint64_t position, void* buffer, uint32_t length, uint32_t) {
  uint32_t first = 0, count = 0;
  if (!Sectors(position, length, &first, &count)) return platform::kStatusRange;
  return Succeeded(io_->ReadSectors(0, first, count, buffer)) ? platform::kStatusDone : platform::kStatusDeviceError;
}

uint32_t IdeBlockDevice::Write(uint64_t position, const void* buffer, uint32_t length, uint32_t) {
  uint32_t first = 0, count = 0;
  if (!Sectors(position, length, &first, &count)) return platform::kStatusRange;
  return Succeeded(io_->WriteSectors(0, first, count, buffer)) ? platform::kStatusDone : platform::kStatusDeviceError;
}

uint32_t IdeBlockDevice::Query(uint32_t code, void* buffer, uint32_t size) {
  if (code != platform::kQueryInfo) return platform::kStatusQueryUnsupported;
  if (size < sizeof(platform::BlockDeviceInfo)) return platform::kStatusBufferSmall;
  DiskInfo disk;
  if (Failed(io_->GetInfo(0, &disk))) return platform::kStatusDeviceError;
  platform::BlockDeviceInfo info;
  CopyText(info.model, disk.bytes + 29, 40);
  CopyText(info.serial, disk.bytes + 8, 20);
  CopyText(info.revision, disk.bytes + 70, 8);
  info.flags = flags();
  if (disk.bytes[79] != 0) info.flags |= platform::kDeviceIdentified;
  // The media check: the disk answers and sector 1 can be read.
  DiskInfo again;
  std::vector<uint8_t> sector(kSectorSize);
  // A failed media check is not an error: the query still succeeds, only without the present flag.
  if (Succeeded(io_->GetInfo(0, &again)) && Read(kSectorSize, sector.data(), kSectorSize, 0) == platform::kStatusDone) {
    info.flags |= platform::kDevicePresent;
  }
  // Copied at the very end, so the caller's buffer stays untouched on the failing paths.
  std::memcpy(buffer, &info, sizeof(info));
  return platform::kStatusDone;
}

}  // namespace ostak

// IdeBlockDevice: an OMFS-disk player's hard disk as the platform block device "IDE", so that the
// partition and OMFS layers can mount it. Byte requests become sector reads and writes of the
// USB block I/O.
#pragma once

#include <cstdint>

#include "platform/block_device.h"
#include "transport/fx2/usb_block_io.h"

namespace ostak {

class IdeBlockDevice : public platform::RBlockDevice {
 public:
  // The block I/O stays the caller's and must outlive the device. Each device takes the next
  // unit number of a process-wide counter; the device flags gain auto-mount and IDE (0x24).
  explicit IdeBlockDevice(UsbBlockIo* io);

  // The block I/O's Open.
  HRESULT OpenMedia();

  uint64_t GetSize() override;  // sector count x 512, 0 when the disk does not answer
  uint32_t GetBlockSize() override { return kSectorSize; }
  // Whole sectors only: a position or length that is not a multiple of 512 answers status 2.
  uint32_t Read(uint64_t position, void* buffer, uint32_t length, uint32_t flags) override;
  uint32_t Write(uint64_t position, const void* buffer, uint32_t length, uint32_t flags) override;
  // Code 4 fills a BlockDeviceInfo; other codes answer status 5.
  uint32_t Query(uint32_t code, void* buffer, uint32_t size) override;
  uint64_t EstimateRead(uint64_t, uint32_t, uint32_t) override { return 0; }
  uint64_t EstimateWrite(uint64_t, uint32_t, uint32_t) override { return 0; }

 private:
  // Sector first and count of a request, false when it is not whole sectors within 32-bit
  // sector numbers.
  static bool Sectors(uint64_t position, uint32_t length, uint32_t* first, uint32_t* count);
  UsbBlockIo* io_;
};

}  // namespace ostak

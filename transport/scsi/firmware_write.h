// The firmware write that every SCSI back-end shares: the checks of the image, the 8192-byte
// WRITE BUFFER block loop with its rules (a short, zero-padded block goes out only as the
// image's last one; a stream that ends early or runs on past its announced size is caught
// before the block that would carry the difference; a block the device does not answer with
// S_OK ends the write; progress after each block; a sink's E_CANCELLED stops before the next
// block), and the order of preparing, sending and releasing. A back-end supplies only a
// FirmwareTarget: how the player's volumes are flushed and locked, how one block reaches the
// device, and how the locks are let go. The lock order of the pass-through back-end (the main
// drive first, then the others in list order) is LockPlayerVolumes, which the helper service
// uses too.
#pragma once

#include <cstdint>
#include <vector>

#include "core/callbacks.h"
#include "core/result.h"
#include "core/stream.h"
#include "transport/scsi/msc_description.h"
#include "transport/scsi/scsi_access.h"
#include "transport/scsi/scsi_command.h"

namespace ostak {

class FirmwareTarget {
 public:
  virtual ~FirmwareTarget() = default;
  // Flushes and locks what the back-end locks; a failure ends the write with nothing sent.
  virtual HRESULT Prepare() = 0;
  // Sends one block: its data area is filled and its block number set. S_OK when the player
  // took it; any other answer (a positive one too) ends the write.
  virtual HRESULT SendBlock(ScsiWriteBuffer& block) = 0;
  // Lets go of what Prepare took (always called after a successful Prepare, also after a
  // failure); `result` is the write's answer so far and `blocks_sent` the blocks the player
  // took. Answers the write's answer.
  virtual HRESULT Finish(HRESULT result, uint32_t blocks_sent) {
    (void)blocks_sent;
    return result;
  }
};

// Writes the image through the target. `flags` gives the buffer id (ScsiAccess::kFlagBufferId1,
// kFlagBufferId2). An image that is missing, empty or beyond 4 GiB is refused with
// E_BAD_PARAMETER before Prepare; a failing GetSize is the answer. Answers 0, or the first
// failure: the target's, a read's, E_LENGTH_MISMATCH for a stream that disagrees with its size,
// E_CANCELLED when the sink asked to stop.
HRESULT WriteFirmwareImage(ISeekableStream* image, uint32_t flags, IProgressSink* sink, FirmwareTarget& target);

// The WRITE BUFFER buffer id from the write flags: 1 with 0x08, else 2 with 0x20, else 0.
uint8_t FirmwareBufferId(uint32_t flags);

// The player's volumes held locked for a firmware write: the main drive opened and locked
// first, then every other drive record in list order. Release (or destruction) closes the
// others in list order, then the main drive, which lets go of the locks.
class PlayerVolumeLocks {
 public:
  PlayerVolumeLocks() = default;
  ~PlayerVolumeLocks() { Release(); }
  PlayerVolumeLocks(const PlayerVolumeLocks&) = delete;
  PlayerVolumeLocks& operator=(const PlayerVolumeLocks&) = delete;

  // Opens through the back-end's OpenDrive and locks with the pass-through lock. 0, or the
  // first failure (0xC004902F for a volume in use), with everything taken so far released.
  HRESULT Lock(ScsiAccess& access, char main_letter, const std::vector<MscDriveRecord>& drives);
  void Release();
  host::VolumeHandle* main() const { return main_.get(); }

 private:
  ScsiDriveHandle main_;
  std::vector<ScsiDriveHandle> others_;
};

}  // namespace ostak

// The shared firmware write and the player's volume locks (see firmware_write.h).
#include "transport/scsi/firmware_write.h"

#include "core/trace.h"
#include "host/msc_protocol.h"
#include "transport/scsi/scsi_access_nt.h"

namespace ostak {

namespace msc = host::msc;

uint8_t FirmwareBufferId(uint32_t flags) {
  if (flags & ScsiAccess::kFlagBufferId1) return 1;
  if (flags & ScsiAccess::kFlagBufferId2) return 2;
  return 0;
}

namespace {

// The block loop: blocks_sent counts the blocks the target took.
HRESULT SendBlocks(ISeekableStream* image, uint32_t total, ScsiWriteBuffer& command, IProgressSink* sink,
                   FirmwareTarget& target, uint32_t* blocks_sent) {
  uint32_t block = 0;
  uint32_t done = 0;
  for (;;) {
    uint32_t got = 0;
    const HRESULT fill = command.FillFromStream(image, &got);
    if (Failed(fill)) {
      OSTAK_TRACE("firmware image read failed at block %u: 0x%08X\n", block, static_cast<uint32_t>(fill));
      return fill;
    }
    if (got == 0) break;
    if (got > total - done) {  // more bytes than the image announced: not sent
      OSTAK_TRACE("firmware image runs on past its %u bytes\n", total);
      return E_LENGTH_MISMATCH;
    }
    // A short (zero-padded) block goes out only as the image's last one: a stream that ends
    // early is caught before the player takes padding as firmware.
    if (got < msc::kFirmwareBlockSize && got != total - done) {
      OSTAK_TRACE("firmware image ended after %u of its %u bytes; block %u not sent\n", done + got, total, block);
      return E_LENGTH_MISMATCH;
    }
    command.SetBlockNumber(block);
    const HRESULT sent = target.SendBlock(command);
    if (sent != S_OK) {
      OSTAK_TRACE("firmware block %u not taken: 0x%08X\n", block, static_cast<uint32_t>(sent));
      return Failed(sent) ? sent : E_FAIL;
    }
    done += got;
    *blocks_sent = ++block;
    // The sink's other answers are not looked at; E_CANCELLED is a caller's request to stop,
    // honoured between blocks (the blocks sent stay on the player).
    if (sink && sink->Progress(done, total) == E_CANCELLED && done != total) {
      OSTAK_TRACE("firmware write cancelled after block %u\n", block - 1);
      return E_CANCELLED;
    }
  }
  // Blocks must cover exactly the image whose size was announced: a stream that ends on a
  // block boundary before its size has not delivered the image.
  if (done != total) {
    OSTAK_TRACE("firmware image gave %u bytes of %u\n", done, total);
    return E_LENGTH_MISMATCH;
  }
  return S_OK;
}

}  // namespace

HRESULT WriteFirmwareImage(ISeekableStream* image, uint32_t flags, IProgressSink* sink, FirmwareTarget& target) {
  if (!image) {
    OSTAK_TRACE("firmware write without an image\n");
    return E_BAD_PARAMETER;
  }
  uint64_t size = 0;
  HRESULT r = image->GetSize(&size);
  if (Failed(r)) return r;
  // An empty image would be "written" without a block going out; one beyond 4 GiB cannot be
  // counted in the progress calls (and is no firmware image of these players).
  if (size == 0 || size > UINT32_MAX) {
    OSTAK_TRACE("firmware image of %llu bytes refused\n", static_cast<unsigned long long>(size));
    return E_BAD_PARAMETER;
  }
  // One command and one 8192-byte area serve every block of the image.
  ScsiWriteBuffer command(FirmwareBufferId(flags));
  if (!command.IsValid()) return E_OUTOFMEMORY;

  r = target.Prepare();
  if (Failed(r)) {
    OSTAK_TRACE("firmware not written: the player's volumes were not taken (0x%08X)\n", static_cast<uint32_t>(r));
    return r;
  }
  uint32_t blocks_sent = 0;
  r = SendBlocks(image, static_cast<uint32_t>(size), command, sink, target, &blocks_sent);
  r = target.Finish(r, blocks_sent);
  return Failed(r) ? r : S_OK;
}

HRESULT PlayerVolumeLocks::Lock(ScsiAccess& access, char main_letter, const std::vector<MscDriveRecord>& drives) {
  Release();
  HRESULT r = access.OpenDrive(main_letter, &main_);
  if (Succeeded(r)) r = ScsiAccessNt::LockVolume(main_.get());
  for (const MscDriveRecord& record : drives) {
    if (Failed(r)) break;
    if (record.GetLetter() == main_letter) continue;
    ScsiDriveHandle drive;
    r = access.OpenDrive(record.GetLetter(), &drive);
    if (Succeeded(r)) r = ScsiAccessNt::LockVolume(drive.get());
    if (Failed(r)) {
      OSTAK_TRACE("volume %c: not locked (0x%08X)\n", record.GetLetter(), static_cast<uint32_t>(r));
      break;
    }
    others_.push_back(std::move(drive));
  }
  if (Failed(r)) {
    OSTAK_TRACE("player of %c: volumes not locked (0x%08X)\n", main_letter, static_cast<uint32_t>(r));
    Release();
  }
  return r;
}

void PlayerVolumeLocks::Release() {
  for (ScsiDriveHandle& drive : others_) drive.reset();
  others_.clear();
  main_.reset();
}

}  // namespace ostak

// LundeFileWriter: the file writer of an OMFS-disk player. Blocks are appended to
// "fids0/newfid" on the player's main volume while the space above the 10 MiB reserve lasts;
// Flush enters the file in the player's database with its profile and renames it to its fid's
// path. An abandoned or failed upload removes "fids0/newfid".
#pragma once

#include <cstdint>
#include <memory>

#include "core/stream.h"
#include "player/device_file_writer.h"
#include "player/omfs/volume.h"

namespace ostak {

class KelChannelLunde;

class LundeFileWriter : public DeviceFileWriter {
 public:
  static constexpr uint32_t kBufferSize = 0x100000;
  static constexpr const char* kUploadPath = "fids0/newfid";

  // Builds the writer and opens it; the failure of the open is answered and no writer is handed
  // out. The channel and its volume must outlive the writer.
  static HRESULT Create(KelChannelLunde* channel, IVolume* volume, DeviceFileWriter** writer);

  LundeFileWriter(KelChannelLunde* channel, IVolume* volume);
  ~LundeFileWriter() override;

  uint64_t bytes_written() const { return written_; }

 protected:
  HRESULT Open() override;
  // 0xC0049002 before any byte of the block is written when the file would no longer fit.
  HRESULT WriteRaw(const uint8_t* block, uint32_t length) override;
  // The bag's "fid" names the file; its "length", when given, must match the bytes written
  // (0xC004902B), and is set to them otherwise.
  HRESULT Commit(AttributeBagHolder& file) override;
  HRESULT Abort() override;

 private:
  KelChannelLunde* channel_;
  IVolume* volume_;
  std::unique_ptr<ISeekableStream> file_;
  VolumeStorageInfo space_;
  uint64_t written_ = 0;
};

}  // namespace ostak

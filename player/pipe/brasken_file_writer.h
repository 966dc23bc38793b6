// The file writers of the older generation: BraskenFileWriter sends 0x4000-byte "CKELDATA"
// blocks and commits with the file record (flash, file-id-list, partner and database players);
// BraskenDiskFileWriter sends sized frames rounded up to 0x8000 bytes and, after the record,
// adds the file to the disk player's database image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "player/device_file_writer.h"
#include "player/pipe/kel_protocol.h"

namespace ostak {

class KelChannelBrasken;
class KelChannelBraskenDisk;

class BraskenFileWriter : public DeviceFileWriter {
 public:
  BraskenFileWriter(uint16_t storage, KelChannelBrasken* channel, uint32_t buffer_size = kKelDataBlockSize);
  ~BraskenFileWriter() override;
  // Builds and opens a writer: 0 and the writer, or the failure (nothing handed out).
  static HRESULT Create(uint16_t storage, KelChannelBrasken* channel, DeviceFileWriter** out);

  const KelProtocol& protocol() const { return protocol_; }

 protected:
  HRESULT Open() override;
  HRESULT WriteRaw(const uint8_t* block, uint32_t length) override;
  HRESULT Commit(AttributeBagHolder& file) override;
  HRESULT Abort() override;
  // The channel's rule for the fid (KelChannelBrasken::CheckUploadFid), so a file the player
  // would refuse at its record is refused before its data.
  HRESULT Check(const AttributeBagHolder& file) override;
  // Ends the session when one is open.
  void CloseSession();
  // The block is copied into one of two buffers in turn: the one sent before stays intact for a
  // resend after a CRC answer.
  uint8_t* NextPiece(const uint8_t* block, uint32_t length, uint32_t padded);

  uint16_t storage_;
  KelChannelBrasken* channel_;
  KelProtocol protocol_;

 private:
  std::vector<uint8_t> pieces_[2];
  uint32_t turn_ = 0;
};

class BraskenDiskFileWriter : public BraskenFileWriter {
 public:
  static constexpr uint32_t kBufferSize = 0x100000;
  static constexpr uint32_t kPieceUnit = 0x8000;

  BraskenDiskFileWriter(uint16_t storage, KelChannelBraskenDisk* channel);
  // Loads the player's database image first; its failure is answered.
  static HRESULT Create(uint16_t storage, KelChannelBraskenDisk* channel, DeviceFileWriter** out);

 protected:
  HRESULT WriteRaw(const uint8_t* block, uint32_t length) override;
  HRESULT Commit(AttributeBagHolder& file) override;

 private:
  KelChannelBraskenDisk* disk_;
};

}  // namespace ostak

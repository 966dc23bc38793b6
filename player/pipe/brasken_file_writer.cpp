// The older generation's file writers and the channels' CreateFileWriter slots.
#include "player/pipe/brasken_file_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "player/pipe/kel_channel_brasken.h"
#include "player/pipe/kel_channel_brasken_disk.h"

namespace ostak {

// Uploads a file to the player as data blocks in a protocol session and sends the file record
// last. A channel's CreateFileWriter hands out a writer that is already open; WriteRaw then sends
// the data, and Commit converts the attribute bag to a record, checks its fid and sends it. The
// disk variant loads the channel's database before opening, sends larger frames and enters the
// file in the database after the commit. Both share one protocol object and a pair of alternating
// buffers, and a failed send closes the session.
BraskenFileWriter::BraskenFileWriter(uint16_t storage, KelChannelBrasken* channel, uint32_t buffer_size)
    : DeviceFileWriter(buffer_size), storage_(storage), channel_(channel), protocol_(channel->pipe()) {
  pieces_[0].resize(buffer_size + kKelDataBlockSize);
  pieces_[1].resize(buffer_size + kKelDataBlockSize);
}

// Close has to run here: in the base destructor, protocol_ is already destroyed and virtual calls
// no longer reach this class's overrides.
BraskenFileWriter::~BraskenFileWriter() {
  Close();
  protocol_.CloseAll();
}

HRESULT BraskenFileWriter::Create(uint16_t storage, KelChannelBrasken* channel, DeviceFileWriter** out) {
  *out = nullptr;
  std::unique_ptr<BraskenFileWriter> writer(new (std::nothrow) BraskenFileWriter(storage, channel));
  if (!writer) return E_OUTOFMEMORY;
  const HRESULT r = writer->OpenFile();
  if (Failed(r)) return r;
  *out = writer.release();
  return S_OK;
}

// The count is checked because a failed WriteRaw may have closed the session before Abort calls
// this again.
void BraskenFileWriter::CloseSession() {
  if (protocol_.open_count() > 0) protocol_.Close();
}

HRESULT BraskenFileWriter::Open() {
  // The record conversion may ask the player (capabilities, supported types); it asks once per
  // channel, so asking now keeps those questions out of the upload that follows.
  {
    AttributeBagHolder primer;
    primer.SetString("type", "tune");
    primer.SetString("codec", "mp3");
    std::vector<uint8_t> scratch(kKelFileRecordSize, 0);
    // The result is not looked at, so a failed conversion does not stop the opening.
    channel_->BagToRecord(scratch.data(), primer);
  }
  HRESULT r = protocol_.Open();
  if (Succeeded(r)) r = protocol_.StartUpload(storage_);
  return r;
}

// The larger of length and padded must fit the piece buffer. The returned bytes hold until the
// second call after this one.
uint8_t* BraskenFileWriter::NextPiece(const uint8_t* block, uint32_t length, uint32_t padded) {
  std::vector<uint8_t>& piece = pieces_[turn_];
  turn_ ^= 1;
  std::memcpy(piece.data(), block, length);
  // The buffer still holds an older block, so the tail must be cleared or stale bytes would go out
  // as padding.
  std::fill(piece.begin() + length, piece.begin() + std::max(padded, length), 0);
  return piece.data();
}

HRESULT BraskenFileWriter::WriteRaw(const uint8_t* block, uint32_t length) {
  // One 0x4000-byte block per call, zero-padded.
  HRESULT r = S_OK;
  // A length of 0x4005 makes two blocks, the second with 5 bytes and zeros. SendDataBlock is given
  // no length, so the padding is not marked as such.
  for (uint32_t at = 0; at < length && Succeeded(r); at += kKelDataBlockSize) {
    const uint32_t n = std::min(kKelDataBlockSize, length - at);
    r = protocol_.SendDataBlock(NextPiece(block + at, n, kKelDataBlockSize));
  }
  if (Failed(r)) CloseSession();
  return r;
}

HRESULT BraskenFileWriter::Check(const AttributeBagHolder& file) {
  std::vector<uint8_t> record(kKelFileRecordSize, 0);
  const HRESULT r = channel_->BagToRecord(record.data(), file);
  return Failed(r) ? r : channel_->CheckUploadFid(storage_, record.data());
}

HRESULT BraskenFileWriter::Commit(AttributeBagHolder& file) {
  std::vector<uint8_t> record(kKelFileRecordSize, 0);
  HRESULT r = channel_->BagToRecord(record.data(), file);
  // A record the player would refuse is not sent: the same answer as an announced file's.
  if (Succeeded(r)) r = channel_->CheckUploadFid(storage_, record.data());
  if (Succeeded(r)) r = protocol_.SendFileInfo(record.data());
  // Finish is called after a failed step too and receives that failure; its answer is the one
  // returned.
  return protocol_.Finish(r);
}

HRESULT BraskenFileWriter::Abort() {
  // The abort needs the session, so it comes before the close.
  const HRESULT r = protocol_.AbortAfterStatus();
  CloseSession();
  return r;
}

BraskenDiskFileWriter::BraskenDiskFileWriter(uint16_t storage, KelChannelBraskenDisk* channel)
    : BraskenFileWriter(storage, channel, kBufferSize), disk_(channel) {}

HRESULT BraskenDiskFileWriter::Create(uint16_t storage, KelChannelBraskenDisk* channel, DeviceFileWriter** out) {
  *out = nullptr;
  // Loading comes before the upload is opened, so a failed load leaves no session behind.
  HRESULT r = channel->LoadDatabase();
  if (Failed(r)) return r;
  std::unique_ptr<BraskenDiskFileWriter> writer(new (std::nothrow) BraskenDiskFileWriter(storage, channel));
  if (!writer) return E_OUTOFMEMORY;
  r = writer->OpenFile();
  if (Failed(r)) return r;
  *out = writer.release();
  return S_OK;
}

HRESULT BraskenDiskFileWriter::WriteRaw(const uint8_t* block, uint32_t length) {
  // Rounds up to a multiple of 0x8000, which works because the unit is a power of two: 0x8001
  // becomes 0x10000, and a full 0x100000 stays as it is.
  const uint32_t padded = (length + kPieceUnit - 1) & ~(kPieceUnit - 1);
  const HRESULT r = protocol_.SendSizedPiece(NextPiece(block, length, padded), padded);
  if (Failed(r)) CloseSession();
  return r;
}

HRESULT BraskenDiskFileWriter::Commit(AttributeBagHolder& file) {
  const HRESULT r = BraskenFileWriter::Commit(file);
  // A file whose commit failed must not be listed in the database.
  if (Failed(r)) return r;
  return disk_->AddToDatabase(file);
}

HRESULT KelChannelBrasken::CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) {
  // Checked here because Create writes through the pointer at once.
  if (writer == nullptr) return E_INVALIDARG;
  return BraskenFileWriter::Create(static_cast<uint16_t>(storage), this, writer);
}

HRESULT KelChannelBraskenDisk::CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) {
  if (writer == nullptr) return E_INVALIDARG;
  return BraskenDiskFileWriter::Create(static_cast<uint16_t>(storage), this, writer);
}

}  // namespace ostak

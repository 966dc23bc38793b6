// LundeFileWriter: blocks into "fids0/newfid" on the player's volume, entered in the player's
// database and renamed to the fid's path on commit.
#include "player/omfs/lunde_file_writer.h"

#include <new>

#include "core/streams.h"
#include "player/omfs/kel_channel_lunde.h"

namespace ostak {

HRESULT LundeFileWriter::Create(KelChannelLunde* channel, IVolume* volume, DeviceFileWriter** writer) {
  if (writer == nullptr || channel == nullptr || volume == nullptr) return E_INVALIDARG;
  *writer = nullptr;
  std::unique_ptr<LundeFileWriter> made(new (std::nothrow) LundeFileWriter(channel, volume));
  if (!made) return E_OUTOFMEMORY;
  const HRESULT r = made->OpenFile();
  if (Failed(r)) return r;
  *writer = made.release();
  return S_OK;
}

LundeFileWriter::LundeFileWriter(KelChannelLunde* channel, IVolume* volume)
    : DeviceFileWriter(kBufferSize), channel_(channel), volume_(volume) {}

LundeFileWriter::~LundeFileWriter() { Close(); }

HRESULT LundeFileWriter::Open() {
  HRESULT r = volume_->GetStorageInfo(&space_);
  if (Succeeded(r) && space_.block_size == 0) r = E_FAIL;
  if (Failed(r)) return r;
  RefPtr<IVolumeDirectory> dir;
  r = volume_->OpenDirectory("fids0", kVolumeCreate, &dir);
  if (Failed(r)) return r;
  // A left-over upload of an earlier session is replaced, not appended to.
  return OpenVolumeFile(volume_, kUploadPath, kOpenVolumeReadWriteCreate | kOpenVolumeTruncate, &file_);
}

HRESULT LundeFileWriter::WriteRaw(const uint8_t* block, uint32_t length) {
  if (!file_) return E_FAIL;
  const uint64_t available = LundeFreeBlocks(space_);
  if (available < (written_ + length) / space_.block_size) return E_PLAYER_FULL;
  written_ += length;
  return WriteFully(file_.get(), block, length);
}

HRESULT LundeFileWriter::Abort() {
  file_.reset();
  return volume_->Remove(kUploadPath);
}

HRESULT LundeFileWriter::Commit(AttributeBagHolder& file) {
  if (!file_) return E_FAIL;
  HRESULT r = file_->Flush();
  file_.reset();
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  const int64_t length = file->GetInt64("length");
  if (Succeeded(r) && (fid < 256 || (fid & 0xF) != 0)) r = E_BAD_PARAMETER;
  if (Succeeded(r) && length != 0 && static_cast<uint64_t>(length) != written_) r = E_LENGTH_MISMATCH;
  if (Succeeded(r)) r = channel_->MakeFidDirectory(fid);
  // The row is made first: a fid that already has a file is refused before that file is
  // replaced.
  AttributeBagHolder record(file);
  if (Succeeded(r)) r = record->SetInt64("length", static_cast<int64_t>(written_));
  if (Succeeded(r)) r = channel_->UpdateDatabase(record, std::string(), true, false);
  if (Succeeded(r)) {
    r = volume_->Rename(KelChannelLunde::FidPath(fid), kUploadPath);
    if (Failed(r)) channel_->RemoveRow(fid);
  }
  if (Failed(r)) {
    volume_->Remove(kUploadPath);
    return r;
  }
  file->SetInt64("length", static_cast<int64_t>(written_));
  return S_OK;
}

}  // namespace ostak

// MscFileWriter: blocks into a temporary file in the drive's root, renamed over the final path
// and recorded in the content database on commit.
#include "player/msc/msc_file_writer.h"

#include <new>
#include <utility>

#include "core/paths.h"
#include "core/streams.h"
#include "core/text.h"
#include "host/last_error.h"
#include "player/msc/kel_channel_msc.h"
#include "player/msc/msc_content_mapping.h"

namespace ostak {

HRESULT MscFileWriter::Create(KelChannelMsc* channel, const std::string& root, DeviceFileWriter** writer) {
  if (writer == nullptr || channel == nullptr) return E_INVALIDARG;
  *writer = nullptr;
  std::unique_ptr<MscFileWriter> made(new (std::nothrow) MscFileWriter(channel, root));
  if (!made) return E_OUTOFMEMORY;
  const HRESULT r = made->OpenFile();
  if (Failed(r)) return r;
  *writer = made.release();
  return S_OK;
}

MscFileWriter::MscFileWriter(KelChannelMsc* channel, std::string root)
    : DeviceFileWriter(kBufferSize), root_(std::move(root)), channel_(channel) {}

MscFileWriter::~MscFileWriter() {
  Close();
  RemoveTemp();
}

void MscFileWriter::RemoveTemp() {
  stream_.reset();
  temp_.Remove();
}

HRESULT MscFileWriter::Open() {
  // A fresh, locked name: two writers never share a temporary file, and the removal of
  // interrupted sends' leftovers leaves this one alone while it is written.
  HRESULT r = temp_.Create(root_);
  if (Failed(r)) return r;
  r = OpenFileStream(temp_.path(), kFileWrite | kFileTruncate, &stream_);
  if (Failed(r)) RemoveTemp();
  return r;
}

HRESULT MscFileWriter::WriteRaw(const uint8_t* block, uint32_t length) {
  if (!stream_) return E_FAIL;
  return WriteFully(stream_.get(), block, length);
}

HRESULT MscFileWriter::Abort() {
  RemoveTemp();
  return S_OK;
}

HRESULT MscFileWriter::Commit(AttributeBagHolder& file) {
  if (!stream_) return E_FAIL;
  HRESULT r = stream_->Flush();
  if (Succeeded(r)) r = stream_->Close();
  stream_.reset();
  if (Failed(r)) {
    RemoveTemp();
    return r;
  }
  // Paths are UTF-8 throughout, as the content mapping makes them. The whole file is renamed
  // into place; neither rename replaces a file.
  std::string path = file.GetString("name");
  if (path.empty()) {
    r = MscPlaceNewFile(temp_.path(), &path, file, root_.empty() ? '\0' : root_[0]);
  } else if (path.size() <= root_.size() || !StartsWithNoCase(path, root_) || path.find("..") != std::string::npos) {
    r = HResultFromWin32(host::ERROR_INVALID_NAME);  // only files on this drive
  } else {
    r = RenameFile(temp_.path(), path);
  }
  if (Failed(r)) {
    RemoveTemp();
    return r;
  }
  temp_.Placed();
  file.SetString("name", path);
  file.SetString("directory", GetDirectory(path));
  r = channel_->RecordWrittenFile(path, file);
  if (Failed(r)) RemoveFile(path);  // a file without its record is not committed
  return r;
}

}  // namespace ostak

// MscFileWriter: the file writer of a mass-storage player. Blocks go to a locked temporary file
// in the drive's root (MscTempFile); Flush renames it to the file's final path, never over
// another file, and records the file in the content database. A failed or abandoned upload leaves neither the temporary
// file nor a record behind.
#pragma once

#include <memory>
#include <string>

#include "core/file_stream.h"
#include "player/device_file_writer.h"
#include "player/msc/msc_temp_file.h"

namespace ostak {

class KelChannelMsc;

class MscFileWriter : public DeviceFileWriter {
 public:
  static constexpr uint32_t kBufferSize = 0x100000;

  // Builds the writer and opens it; the failure of the open is answered and no writer is handed
  // out. `root` is the drive's root "X:\".
  static HRESULT Create(KelChannelMsc* channel, const std::string& root, DeviceFileWriter** writer);

  MscFileWriter(KelChannelMsc* channel, std::string root);
  ~MscFileWriter() override;

  const std::string& temp_path() const { return temp_.path(); }

 protected:
  HRESULT Open() override;
  HRESULT WriteRaw(const uint8_t* block, uint32_t length) override;
  HRESULT Commit(AttributeBagHolder& file) override;
  HRESULT Abort() override;

 private:
  void RemoveTemp();

  std::string root_;
  MscTempFile temp_;
  std::unique_ptr<FileStream> stream_;
  KelChannelMsc* channel_;
};

}  // namespace ostak

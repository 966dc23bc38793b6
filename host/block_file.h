// A file (or a block-device node) read and written at byte positions with pread and pwrite:
// what the platform's block devices over files stand on. Every failure sets the thread's last
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostak::host {

class BlockFile {
 public:
  BlockFile() = default;
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // Opens an existing file, for reading and writing when writable.
  bool Open(const std::string& path, bool writable);
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // The whole length or false (a short read at the end of the file is a failure).
  bool ReadAt(uint64_t position, void* buffer, size_t length);
  bool WriteAt(uint64_t position, const void* buffer, size_t length);
  // The size in bytes (a block device node reports its device size); false on failure.
  bool Size(uint64_t* size);
  bool Sync();

 private:
  int fd_ = -1;
};

}  // namespace ostak::host

// BlockFile on open, pread, pwrite, fstat and the block-device size query.
#include "host/block_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/last_error.h"

namespace ostak::host {

namespace {
// Calls go straight to the descriptor in fd_, which is -1 while closed. A failing system call ends
// here: errno becomes the thread's last error and the caller returns false. Nothing that can
// change errno may run in between.
bool FailWithErrno() {
  SetLastErrorFromErrno(errno);
  return false;
}
}  // namespace

BlockFile::~BlockFile() { Close(); }

bool BlockFile::Open(const std::string& path, bool writable) {
  // Closing first keeps a reopen from leaking the old descriptor; a failed open then leaves fd_ at
  // -1.
  Close();
  fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  return fd_ >= 0 || FailWithErrno();
}

void BlockFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BlockFile::ReadAt(uint64_t position, void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    // End of file sets no errno, so the error is given here. With 300 of 512 bytes left, the first
    // pass reads 300 and the second lands here, the buffer partly filled.
    if (n == 0) {
      SetLastError(ERROR_IO_DEVICE);
      return false;
    }
    p += n;
    position += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool BlockFile::WriteAt(uint64_t position, const void* buffer, size_t length) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    p += n;
    position += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool BlockFile::Size(uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FailWithErrno();
  // st_size does not hold a block device's capacity, so the kernel is asked for it.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return FailWithErrno();
    *size = bytes;
    return true;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool BlockFile::Sync() { return ::fsync(fd_) == 0 || FailWithErrno(); }

}  // namespace ostak::host

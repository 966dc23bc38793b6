// File streams over the host's POSIX file calls, and OpenFileStream.
#include "core/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>

#include "core/streams.h"
#include "core/trace.h"
#include "host/drive_map.h"
#include "host/last_error.h"

namespace ostak {

namespace {

// Linux moves at most this many bytes in one read, write or copy_file_range call.
constexpr uint64_t kMaxSingleIo = 0x7FFFF000;

bool IsDriveForm(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The errno a C runtime would have given for a path the drive map refused.
int ErrnoFromPathError(uint32_t error) {
  switch (error) {
    case host::ERROR_ACCESS_DENIED: return EACCES;
    case host::ERROR_INVALID_NAME: return EINVAL;
    default: return ENOENT;
  }
}

// read(2) with EINTR retried; requests beyond one call's limit go on until the end of the
// file. Answers -1 with *err on failure (only when nothing was read).
int64_t ReadSome(int fd, void* dst, uint32_t length, int* err) {
  auto* p = static_cast<uint8_t*>(dst);
  uint64_t total = 0;
  while (total < length) {
    ssize_t n = ::read(fd, p + total, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;
      *err = errno;
      return -1;
    }
    total += static_cast<uint64_t>(n);
    if (n == 0 || static_cast<uint64_t>(n) < kMaxSingleIo) break;
  }
  return static_cast<int64_t>(total);
}

// write(2) with EINTR retried; one call, so the count may be short.
int64_t WriteSome(int fd, const void* src, uint32_t length, int* err) {
  for (;;) {
    ssize_t n = ::write(fd, src, length);
    if (n >= 0) return n;
    if (errno != EINTR) {
      *err = errno;
      return -1;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FileStream

FileStream::~FileStream() {
  if (open_) FileStream::Close();
}

HRESULT FileStream::ErrorResult(int err) { return HResultFromErrno(err); }

bool FileStream::HostPath(std::string_view path, std::string* host_path) {
  if (!IsDriveForm(path)) {
    host_path->assign(path);
    return true;
  }
  if (host::DriveMap::Instance().ToHostPath(path, host_path)) return true;
  if (host::GetLastError() == host::ERROR_SUCCESS) host::SetLastError(host::ERROR_PATH_NOT_FOUND);
  return false;
}

HRESULT FileStream::Open(std::string_view path, uint32_t flags, uint32_t mode) {
  if (open_) Close();
  path_.assign(path);
  flags_ = flags;
  known_ = false;
  int oflags = O_CLOEXEC;
  switch (flags & (kFileRead | kFileWrite)) {
    case kFileRead: oflags |= O_RDONLY; break;
    case kFileWrite: oflags |= O_WRONLY; break;
    case kFileRead | kFileWrite: oflags |= O_RDWR; break;
    default: return E_NOTIMPL;
  }
  if (flags & kFileCreate) oflags |= O_CREAT;
  if (flags & kFileTruncate) oflags |= O_TRUNC;
  if (flags & kFileExclusive) oflags |= O_EXCL;
  if (flags & kFileAppend) oflags |= O_APPEND;

  std::string host_path;
  if (!HostPath(path, &host_path)) return HResultFromErrno(ErrnoFromPathError(host::GetLastError()));
  int fd;
  do {
    fd = ::open(host_path.c_str(), oflags, static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return HResultFromErrno(errno);
  // A directory opens read-only here but is no file to stream (the C runtime refuses it).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return HResultFromErrno(EISDIR);
  }
  if (flags & kFileSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  open_ = true;
  return S_OK;
}

HRESULT FileStream::Read(void* dst, uint32_t length, uint32_t* count) {
  int err = 0;
  int64_t n = ReadSome(fd_, dst, length, &err);
  if (n < 0) {
    *count = 0;
    return ErrorResult(err);
  }
  *count = static_cast<uint32_t>(n);
  position_ += static_cast<uint64_t>(n);
  return static_cast<uint64_t>(n) < length ? S_FALSE : S_OK;
}

HRESULT FileStream::Write(const void* src, uint32_t length, uint32_t* count) {
  int err = 0;
  int64_t n = WriteSome(fd_, src, length, &err);
  if (n < 0) {
    *count = 0;
    return ErrorResult(err);
  }
  *count = static_cast<uint32_t>(n);
  position_ += static_cast<uint64_t>(n);
  return S_OK;
}

HRESULT FileStream::Flush() {
  if (::fsync(fd_) != 0) return ErrorResult(errno);
  return S_OK;
}

HRESULT FileStream::Tell(uint64_t* position) {
  if (!known_) {
    HRESULT hr = UpdateSize();
    if (Failed(hr)) return hr;
  }
  *position = position_;
  return S_OK;
}

HRESULT FileStream::GetSize(uint64_t* size) {
  if (!known_) {
    HRESULT hr = UpdateSize();
    if (Failed(hr)) return hr;
  }
  *size = size_;
  return S_OK;
}

HRESULT FileStream::Seek(uint64_t position) {
  if (!known_) {
    HRESULT hr = UpdateSize();
    if (Failed(hr)) return hr;
  }
  if (position == position_) return S_OK;
  if (position > static_cast<uint64_t>(INT64_MAX)) return ErrorResult(EINVAL);
  off_t at = ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
  if (at < 0) return ErrorResult(errno);
  position_ = static_cast<uint64_t>(at);
  return S_OK;
}

HRESULT FileStream::SeekBy(int64_t distance) {
  if (distance == 0) return S_OK;
  if (!known_) {
    HRESULT hr = UpdateSize();
    if (Failed(hr)) return hr;
  }
  off_t at = ::lseek(fd_, static_cast<off_t>(distance), SEEK_CUR);
  if (at < 0) return ErrorResult(errno);
  position_ = static_cast<uint64_t>(at);
  return S_OK;
}

HRESULT FileStream::SetSize(uint64_t size) {
  // The end of the file is set through the operating system, whose failures are Windows codes.
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    return HResultFromWin32(host::SetLastErrorFromErrno(EINVAL));
  }
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return HResultFromWin32(host::SetLastErrorFromErrno(errno));
  }
  known_ = false;
  return S_OK;
}

HRESULT FileStream::UpdatePosition() {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return ErrorResult(errno);
  position_ = static_cast<uint64_t>(at);
  return S_OK;
}

HRESULT FileStream::UpdateSize() {
  HRESULT hr = UpdatePosition();
  if (Failed(hr)) return hr;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrorResult(errno);
  size_ = static_cast<uint64_t>(st.st_size);
  known_ = true;
  return S_OK;
}

HRESULT FileStream::Close() {
  if (fd_ < 0) return ErrorResult(EBADF);
  // The descriptor is gone after close(2) whatever it answers; an error only reports data
  // that may not have reached the file.
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  open_ = false;
  known_ = false;
  if (rc != 0 && err != EINTR) return ErrorResult(err);
  return S_OK;
}

HRESULT FileStream::TransferTo(FileStream& sink, uint32_t length, uint32_t* count, bool* unsupported) {
  *count = 0;
  *unsupported = false;
  uint64_t total = 0;
  while (total < length) {
    ssize_t n = ::copy_file_range(fd_, nullptr, sink.fd_, nullptr, length - total, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;  // what moved stands; the failure shows again on the next call
      *unsupported = true;
      return S_OK;
    }
    if (n == 0) {
      // Some files (those of /proc, for one) copy nothing through the kernel; a plain read
      // tells whether this is really the end.
      if (total == 0) {
        *unsupported = true;
        return S_OK;
      }
      position_ += total;
      sink.position_ += total;
      *count = static_cast<uint32_t>(total);
      return S_FALSE;
    }
    total += static_cast<uint64_t>(n);
  }
  position_ += total;
  sink.position_ += total;
  *count = static_cast<uint32_t>(total);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Win32FileStream

Win32FileStream::~Win32FileStream() {
  if (open_) Win32FileStream::Close();
}

HRESULT Win32FileStream::ErrorResult(int err) { return HResultFromWin32(host::SetLastErrorFromErrno(err)); }

HRESULT Win32FileStream::Open(std::string_view path, uint32_t flags, uint32_t mode) {
  if (open_) Close();
  path_.assign(path);
  flags_ = flags;
  known_ = false;
  int oflags = O_CLOEXEC;
  switch (flags & (kFileRead | kFileWrite)) {
    case kFileRead: oflags |= O_RDONLY; break;
    case kFileWrite: oflags |= O_WRONLY; break;
    case kFileRead | kFileWrite: oflags |= O_RDWR; break;
    default: return E_NOTIMPL;
  }
  // Creation disposition. Truncation waits until the file is ours alone (see below).
  bool truncate = false;
  switch (flags & (kFileCreate | kFileExclusive | kFileTruncate)) {
    case kFileCreate: oflags |= O_CREAT; break;  // open always
    case kFileCreate | kFileExclusive:
    case kFileCreate | kFileExclusive | kFileTruncate: oflags |= O_CREAT | O_EXCL; break;  // create new
    case kFileTruncate:
    case kFileTruncate | kFileExclusive: truncate = true; break;  // truncate existing
    case kFileCreate | kFileTruncate:
      oflags |= O_CREAT;  // create always
      truncate = true;
      break;
    default: break;  // open existing
  }
  if (flags & kFileWriteThrough) oflags |= O_DSYNC;

  std::string host_path;
  if (!HostPath(path, &host_path)) return HResultFromWin32(host::GetLastError());
  int fd;
  do {
    fd = ::open(host_path.c_str(), oflags, static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrorResult(errno);

  auto fail = [fd](uint32_t error) {
    ::close(fd);
    host::SetLastError(error);
    return HResultFromWin32(error);
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(host::ERROR_ACCESS_DENIED);
  // Share mode 0: nobody else may have the file open meanwhile. Other Win32FileStreams (in
  // this process or another) hold the same lock; a file system without flock is not refused.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) return fail(host::ERROR_SHARING_VIOLATION);
  if (truncate && ::ftruncate(fd, 0) != 0) return fail(host::Win32ErrorFromErrno(errno));
  if (flags & kFileSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  open_ = true;
  return S_OK;
}

HRESULT Win32FileStream::SetSize(uint64_t size) {
  // The size on disk now: the cached one misses the writes since the last refresh, and
  // growing from it would append too much or extend a file that should shrink.
  HRESULT hr = UpdateSize();
  if (Failed(hr)) return hr;
  if (size == size_) return S_OK;
  known_ = false;
  if (size > size_) {
    if (::lseek(fd_, 0, SEEK_END) < 0) return ErrorResult(errno);
    static const uint8_t kZeros[kZeroPiece] = {};
    uint64_t left = size - size_;
    uint32_t stalled = 0;
    while (left > 0) {
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kZeroPiece));
      uint32_t taken = 0;
      hr = Write(kZeros, piece, &taken);
      if (Failed(hr)) return hr;
      if (taken == 0) {
        if (++stalled >= kMaxStalledCalls) {
          OSTAK_TRACE("file took no zero bytes %u times in a row, %llu left\n", stalled,
                      static_cast<unsigned long long>(left));
          return E_FAIL;
        }
        continue;
      }
      stalled = 0;
      left -= std::min<uint64_t>(taken, left);
    }
    return S_OK;
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return ErrorResult(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return ErrorResult(errno);
  }
  return S_OK;
}

HRESULT Win32FileStream::UpdateSize() {
  HRESULT hr = UpdatePosition();
  if (Failed(hr)) return hr;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    size_ = 0;
    return ErrorResult(errno);
  }
  size_ = static_cast<uint64_t>(st.st_size);
  known_ = true;
  return S_OK;
}

HRESULT Win32FileStream::Close() {
  if (fd_ < 0) {
    host::SetLastError(host::ERROR_INVALID_HANDLE);
    return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  }
  // The handle's buffers are flushed first; a read-only handle has nothing to flush.
  HRESULT hr = S_OK;
  if ((flags_ & kFileWrite) && ::fsync(fd_) != 0) hr = ErrorResult(errno);
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  open_ = false;
  known_ = false;
  if (rc != 0 && err != EINTR && Succeeded(hr)) hr = ErrorResult(err);
  return hr;
}

// ---------------------------------------------------------------------------------------
// OpenFileStream

HRESULT OpenFileStream(std::string_view path, uint32_t flags, std::unique_ptr<FileStream>* out) {
  out->reset();
  std::unique_ptr<FileStream> stream;
  if (flags & kFileWriteThrough) stream.reset(new (std::nothrow) Win32FileStream());
  if (!stream) stream.reset(new (std::nothrow) FileStream());
  if (!stream) return E_OUTOFMEMORY;
  HRESULT hr = stream->Open(path, flags, kDefaultFileMode);
  if (Failed(hr)) return hr;
  *out = std::move(stream);
  return hr;
}

HRESULT OpenFileStream(std::string_view path, uint32_t flags, std::unique_ptr<ISeekableStream>* out) {
  out->reset();
  std::unique_ptr<FileStream> stream;
  HRESULT hr = OpenFileStream(path, flags, &stream);
  if (Succeeded(hr)) *out = std::move(stream);
  return hr;
}

}  // namespace ostak

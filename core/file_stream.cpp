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

#include "core/paths.h"
#include "core/streams.h"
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

// The access mode of the library's flags (with O_CLOEXEC); -1 when they ask for neither
// reading nor writing.
int AccessFlags(uint32_t flags) {
  switch (flags & (kFileRead | kFileWrite)) {
    case kFileRead: return O_CLOEXEC | O_RDONLY;
    case kFileWrite: return O_CLOEXEC | O_WRONLY;
    case kFileRead | kFileWrite: return O_CLOEXEC | O_RDWR;
    default: return -1;
  }
}

// open(2) with EINTR retried; -1 with errno set on failure.
int OpenRetrying(const std::string& host_path, int oflags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(host_path.c_str(), oflags, static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Moves the position to `size` and sets the end of the file there; false with errno set.
bool EndFileAt(int fd, uint64_t size) {
  return ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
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
  // The same lookup as FileExists and the other path helpers: a name that is not there as
  // given matches one that differs only in case, as on the players' FAT volumes.
  if (HostPathOf(path, host_path)) return true;
  if (host::GetLastError() == host::ERROR_SUCCESS) host::SetLastError(host::ERROR_PATH_NOT_FOUND);
  return false;
}

void FileStream::BeginOpen(std::string_view path, uint32_t flags) {
  if (open_) Close();
  path_.assign(path);
  flags_ = flags;
  known_ = false;
}

HRESULT FileStream::EnsureKnown() { return known_ ? S_OK : UpdateSize(); }

int FileStream::CloseDescriptor() {
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  open_ = false;
  known_ = false;
  return rc != 0 && err != EINTR ? err : 0;
}

HRESULT FileStream::Open(std::string_view path, uint32_t flags, uint32_t mode) {
  BeginOpen(path, flags);
  int oflags = AccessFlags(flags);
  if (oflags < 0) return E_NOTIMPL;
  if (flags & kFileCreate) oflags |= O_CREAT;
  if (flags & kFileTruncate) oflags |= O_TRUNC;
  if (flags & kFileExclusive) oflags |= O_EXCL;
  if (flags & kFileAppend) oflags |= O_APPEND;

  std::string host_path;
  if (!HostPath(path, &host_path)) return HResultFromErrno(ErrnoFromPathError(host::GetLastError()));
  const int fd = OpenRetrying(host_path, oflags, mode);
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
  const HRESULT hr = EnsureKnown();
  if (Failed(hr)) return hr;
  *position = position_;
  return S_OK;
}

HRESULT FileStream::GetSize(uint64_t* size) {
  const HRESULT hr = EnsureKnown();
  if (Failed(hr)) return hr;
  *size = size_;
  return S_OK;
}

HRESULT FileStream::Seek(uint64_t position) {
  const HRESULT hr = EnsureKnown();
  if (Failed(hr)) return hr;
  if (position == position_) return S_OK;
  if (position > static_cast<uint64_t>(INT64_MAX)) return ErrorResult(EINVAL);
  off_t at = ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
  if (at < 0) return ErrorResult(errno);
  position_ = static_cast<uint64_t>(at);
  return S_OK;
}

HRESULT FileStream::SeekBy(int64_t distance) {
  if (distance == 0) return S_OK;
  const HRESULT hr = EnsureKnown();
  if (Failed(hr)) return hr;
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
  if (!EndFileAt(fd_, size)) return HResultFromWin32(host::SetLastErrorFromErrno(errno));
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
  // An error of close(2) only reports data that may not have reached the file.
  const int err = CloseDescriptor();
  return err != 0 ? ErrorResult(err) : S_OK;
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
  BeginOpen(path, flags);
  int oflags = AccessFlags(flags);
  if (oflags < 0) return E_NOTIMPL;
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
  const int fd = OpenRetrying(host_path, oflags, mode);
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
    // Each piece goes out whole, short writes continued, kMaxStalledCalls empty ones in a row
    // giving E_FAIL (WriteFully).
    static const uint8_t kZeros[kZeroPiece] = {};
    for (uint64_t left = size - size_; left > 0;) {
      const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kZeroPiece));
      hr = WriteFully(this, kZeros, piece);
      if (Failed(hr)) return hr;
      left -= piece;
    }
    return S_OK;
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return ErrorResult(EINVAL);
  if (!EndFileAt(fd_, size)) return ErrorResult(errno);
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
  const int err = CloseDescriptor();
  if (err != 0 && Succeeded(hr)) hr = ErrorResult(err);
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

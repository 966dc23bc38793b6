// Streams over files: FileStream over a descriptor with C-runtime semantics, and
// Win32FileStream with the semantics of a Windows file handle (no sharing, creation
// dispositions, write-through), both over the host's POSIX calls. Paths are host paths or
// Windows-form paths ("D:\Music\a.mp3", "D:/Music/a.mp3"), which go through the host drive
// map. OpenFileStream picks the class from the flags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/stream.h"

namespace ostak {

// The library's open flags.
constexpr uint32_t kFileRead = 0x1;
constexpr uint32_t kFileWrite = 0x2;  // kFileRead | kFileWrite: both; neither: E_NOTIMPL at Open
constexpr uint32_t kFileCreate = 0x4;
constexpr uint32_t kFileExclusive = 0x8;  // with kFileCreate: fail when the file exists
constexpr uint32_t kFileTruncate = 0x20;
constexpr uint32_t kFileAppend = 0x40;         // FileStream only
constexpr uint32_t kFileWriteThrough = 0x100;  // selects Win32FileStream
constexpr uint32_t kFileSequential = 0x1000;   // sequential access hint

// Permission mode OpenFileStream passes (octal 644).
constexpr uint32_t kDefaultFileMode = 0644;

// A file stream with C-runtime semantics. Failures answer HResultFromErrno(errno).
// Position and size are cached: Tell and GetSize refresh them once, Read and Write advance
// the cached position, and writes do not change the cached size (GetSize reports the size
// found at the last refresh).
class FileStream : public ISeekableStream {
 public:
  FileStream() = default;
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // A short read (fewer bytes than asked, also 0) answers 1: the end of the file.
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;
  HRESULT Flush() override;  // fsync

  HRESULT Tell(uint64_t* position) override;
  HRESULT Seek(uint64_t position) override;
  HRESULT SeekBy(int64_t distance) override;
  HRESULT GetSize(uint64_t* size) override;
  // Sets the end of the file at `size` and leaves the position there; failures answer
  // Windows codes (0x8007xxxx). Position and size are refreshed by the next call needing them.
  HRESULT SetSize(uint64_t size) override;

  virtual HRESULT UpdatePosition();
  virtual HRESULT UpdateSize();
  // Opens `path` with the library's flags and the permission mode for a new file. The path
  // is kept as given. A stream already open is closed first.
  virtual HRESULT Open(std::string_view path, uint32_t flags, uint32_t mode);
  virtual HRESULT Close();

  const std::string& path() const { return path_; }
  uint32_t flags() const { return flags_; }
  bool is_open() const { return open_; }
  int fd() const { return fd_; }

  // Moves up to `length` bytes from this stream's position to the sink's position inside
  // the kernel (copy_file_range), advancing both: no copy through user memory. Answers as
  // Read does: 0 when all moved, 1 when fewer (the end of the source). Sets *unsupported,
  // moving nothing, when the kernel fails or finds nothing to copy; the caller then goes on
  // with Read and Write, which confirm the end or report the failure.
  HRESULT TransferTo(FileStream& sink, uint32_t length, uint32_t* count, bool* unsupported);

 protected:
  // The result for a failed host call with this errno: HResultFromErrno here; the Windows
  // code (with the host last error set) in Win32FileStream.
  virtual HRESULT ErrorResult(int err);

  // Answers the host path to open for `path` (Windows-form paths through the drive map);
  // false with the host last error set when the drive map refuses it.
  static bool HostPath(std::string_view path, std::string* host_path);

  // The start of every Open: closes a stream already open and takes the new path and flags.
  void BeginOpen(std::string_view path, uint32_t flags);
  // Refreshes position and size (UpdateSize) unless they are known.
  HRESULT EnsureKnown();
  // Closes the descriptor, which is gone afterwards whatever close(2) answers; answers the
  // errno of a failure that may have lost data (EINTR is none), else 0.
  int CloseDescriptor();

  std::string path_;
  uint32_t flags_ = 0;
  int fd_ = -1;  // descriptor, or in Win32FileStream the handle; -1 when closed
  bool open_ = false;
  bool known_ = false;  // position and size known
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

// A file stream with the semantics of a Windows file handle:
// - no sharing: while one is open on a file, another Win32FileStream's Open of it fails
//   with the sharing violation (ERROR_SHARING_VIOLATION, 32), before anything is truncated;
// - creation disposition from flags & 0x2C: 0x4 open always; 0xC, 0x2C create new; 0x20,
//   0x28 truncate existing; 0x24 create always; otherwise open existing; append has no effect;
// - write-through (O_DSYNC) with kFileWriteThrough, sequential hint with kFileSequential;
// - failures answer HResultFromWin32 of the Windows error and set the host last error;
// - SetSize grows the file by writing zero bytes in pieces of 4096 through Write;
// - Close (and the destructor) flush the file before closing it.
class Win32FileStream : public FileStream {
 public:
  Win32FileStream() = default;
  ~Win32FileStream() override;

  HRESULT SetSize(uint64_t size) override;
  HRESULT UpdateSize() override;
  HRESULT Open(std::string_view path, uint32_t flags, uint32_t mode) override;
  HRESULT Close() override;

  static constexpr uint32_t kZeroPiece = 4096;

 protected:
  HRESULT ErrorResult(int err) override;
};

// Opens a file stream: a Win32FileStream when the flags carry kFileWriteThrough, else a
// FileStream, opened with kDefaultFileMode. *out is cleared first and set only on success;
// failures answer E_OUTOFMEMORY or the stream's Open failure.
HRESULT OpenFileStream(std::string_view path, uint32_t flags, std::unique_ptr<FileStream>* out);
HRESULT OpenFileStream(std::string_view path, uint32_t flags, std::unique_ptr<ISeekableStream>* out);

}  // namespace ostak

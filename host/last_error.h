// The host layer's thread-local last-error value and the one table that turns errno
// values into the Windows error codes the library's callers expect.
#pragma once

#include <cstdint>

namespace ostak::host {

// Windows error codes the host layer produces.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr uint32_t ERROR_CANCELLED = 1223;
constexpr uint32_t ERROR_TIMEOUT = 1460;

uint32_t GetLastError();
void SetLastError(uint32_t error);

// The table: ENOENT 2, ENOTDIR 3, EACCES/EPERM/EISDIR 5, ENOMEM 8, EROFS 19, EBUSY 32,
// ENOTSUP 50, EEXIST 80, EINVAL 87, ENOSPC 112, ENOTEMPTY 145, ENAMETOOLONG 206, EIO 1117,
// ENODEV/ENXIO 1167, ETIMEDOUT 1460, anything else 31.
// errno 0 also maps to 31, so a failure never reads as success.
uint32_t Win32ErrorFromErrno(int err);

// Sets the last error from an errno value after a failed call; answers the Windows code.
uint32_t SetLastErrorFromErrno(int err);

// Keeps the thread's last-error value across a scope (trace output must not change it).
class LastErrorPreserver {
 public:
  LastErrorPreserver() : saved_(GetLastError()) {}
  ~LastErrorPreserver() { SetLastError(saved_); }
  LastErrorPreserver(const LastErrorPreserver&) = delete;
  LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace ostak::host

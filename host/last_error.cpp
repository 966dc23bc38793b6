// Thread-local last error and the errno-to-Windows-error table.
#include "host/last_error.h"

#include <cerrno>

namespace ostak::host {

namespace {
// Holds one error value per thread, starting at ERROR_SUCCESS. The setters overwrite it and
// nothing here clears it when a call succeeds, so it means something only after a call has
// reported failure.
thread_local uint32_t t_last_error = ERROR_SUCCESS;
}

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

uint32_t Win32ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;  // as Windows answers for a folder opened as a file
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    // On Linux EOPNOTSUPP has the same number, so this case covers both.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EIO: return ERROR_IO_DEVICE;
    case ENODEV:
    case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes the errno value as an argument, so a caller can save it before a close or another call
// that may change errno.
uint32_t SetLastErrorFromErrno(int err) {
  uint32_t code = Win32ErrorFromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace ostak::host

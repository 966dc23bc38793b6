// Tests of the thread-local last error and the errno-to-Windows-error table.
#include "host/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace ostak::host {
namespace {

// Checks the errno table pair by pair, as a plain conversion and through the setter, then checks
// that the stored value belongs to one thread and comes back after a scope guarded by
// LastErrorPreserver.
TEST(LastError, TableMapsEveryErrnoAndNeverGivesSuccess) {
  struct Case {
    int err;
    uint32_t win32;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {EEXIST, ERROR_FILE_EXISTS},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, ERROR_DISK_FULL},
      {EIO, ERROR_IO_DEVICE},
      {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
      {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENOTSUP, ERROR_NOT_SUPPORTED},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EXDEV, ERROR_GEN_FAILURE},
      {0, ERROR_GEN_FAILURE},
      {-1, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Win32ErrorFromErrno(c.err), c.win32) << c.err;
    // Several cases expect the same code, as EACCES and EPERM do, so without this reset a setter
    // that stored nothing could still pass.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SetLastErrorFromErrno(c.err), c.win32) << c.err;
    EXPECT_EQ(GetLastError(), c.win32) << c.err;
  }
}

TEST(LastError, EachThreadHasItsOwn) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value other than ERROR_SUCCESS, so the check below fails if the thread never wrote
  // it.
  uint32_t seen_there = 1;
  std::thread([&] {
    seen_there = GetLastError();
    SetLastError(ERROR_TIMEOUT);
  }).join();
  // The join has ended the thread, so reading its result here is no race.
  EXPECT_EQ(seen_there, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  {
    LastErrorPreserver keep;
    SetLastError(ERROR_DISK_FULL);
  }
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace ostak::host

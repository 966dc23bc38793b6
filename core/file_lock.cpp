// Locks on temporary files being filled, and the removal of unlocked ones (see file_lock.h).
#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostak {
namespace {

// Inode numbers are unique only within one file system, so the device must match as well.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// The path is compared only after the lock is held; checked earlier, the file could still be
// removed in between. On false, fd stays open for the caller to close.
bool LockCreatedFile(int fd, const std::string& host_path) {
  struct stat held, now;
  return FlockRetrying(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && lstat(host_path.c_str(), &now) == 0 &&
         SameFile(held, now);
}

int RemoveFileIfUnlocked(int dir_fd, const char* name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW turns a link
  // into ELOOP, answered as EINVAL.
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? EINVAL : errno;
  int result = 0;
  struct stat held, now;
  if (fstat(fd, &held) != 0) {
    result = errno;
  } else if (!S_ISREG(held.st_mode)) {
    result = EINVAL;
  } else if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    result = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
  } else if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    result = errno;
  } else if (!SameFile(held, now)) {
    result = EWOULDBLOCK;  // replaced meanwhile: the new file is not ours to judge
  } else if (unlinkat(dir_fd, name, 0) != 0) {
    result = errno;
  }
  // Closing last keeps the lock through the unlink; errno is already saved in result.
  close(fd);
  return result;
}

}  // namespace ostak

// HostFolder on openat2 (RESOLVE_BENEATH, no magic links), mkdirat, unlinkat and renameat2, and
// the descriptor helpers the host-folder file system uses.
#include "host/host_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "host/last_error.h"

namespace ostak::host {

namespace {

// Takes the error as an argument because callers often close a descriptor first, which may change
// errno. The constant false lets them write "ok || Fail(err)".
bool Fail(int err) {
  SetLastErrorFromErrno(err);
  return false;
}

// Opens a path that may not leave dirfd, whether by "..", an absolute path or a symbolic link; the
// kernel enforces this during the lookup itself. The structure is zeroed and mode is passed only
// with O_CREAT, because the kernel rejects a stray mode or unknown bits.
int Openat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // With RESOLVE_BENEATH, EAGAIN can mean that a concurrent rename kept the kernel from vouching
    // for a ".." step, so the lookup is tried again.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

}  // namespace

HostFolder::~HostFolder() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

bool HostFolder::Open(const std::string& root) {
  if (root_fd_ >= 0) ::close(root_fd_);
  // The root's own path is opened normally, links included; the confinement applies to what is
  // later opened beneath it.
  root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) return Fail(errno);
  root_ = root;
  return true;
}

int HostFolder::OpenBeneath(const std::string& relative, int flags, mode_t mode) const {
  // An empty path stands for the root folder, but the kernel refuses an empty name, hence ".". The
  // caller owns the descriptor returned.
  const int fd = Openat2(root_fd_, relative.empty() ? "." : relative.c_str(), flags, mode);
  if (fd < 0) Fail(errno);
  return fd;
}

bool HostFolder::IsDirectory(const std::string& relative) const {
  // O_PATH only locates the entry, so no read permission on it is needed and a FIFO or device is
  // not actually opened.
  const int fd = OpenBeneath(relative, O_PATH);
  if (fd < 0) return false;
  struct stat st;
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return dir;
}

// Splits "a/b/c" into an open descriptor for "a/b" and the name "c"; a bare "c" gets the root. The
// caller closes the descriptor. Creating, removing and renaming then act on one plain name in that
// folder, so no later change to the path can redirect them.
int HostFolder::OpenParent(const std::string& relative, std::string* last) const {
  const size_t slash = relative.rfind('/');
  *last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // Also catches a trailing slash, since "a/" leaves an empty name. A ".." must not get through,
  // as the calls using the name do not have the RESOLVE_BENEATH check.
  if (last->empty() || *last == "." || *last == "..") {
    SetLastError(ERROR_INVALID_NAME);
    return -1;
  }
  return OpenBeneath(slash == std::string::npos ? std::string() : relative.substr(0, slash), O_PATH | O_DIRECTORY);
}

bool HostFolder::MakeDirectory(const std::string& relative) const {
  std::string last;
  const int parent = OpenParent(relative, &last);
  if (parent < 0) return false;
  const bool ok = ::mkdirat(parent, last.c_str(), 0777) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(parent);
  return ok || Fail(err);
}

bool HostFolder::RemoveEntry(const std::string& relative, bool directory) const {
  std::string last;
  const int parent = OpenParent(relative, &last);
  if (parent < 0) return false;
  // With AT_REMOVEDIR only an empty directory goes; without it a directory is refused. A symbolic
  // link is removed itself, not its target.
  const bool ok = ::unlinkat(parent, last.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
  const int err = errno;
  ::close(parent);
  return ok || Fail(err);
}

bool HostFolder::Rename(const std::string& from, const std::string& to) const {
  std::string from_last, to_last;
  const int from_parent = OpenParent(from, &from_last);
  if (from_parent < 0) return false;
  const int to_parent = OpenParent(to, &to_last);
  if (to_parent < 0) {
    ::close(from_parent);
    return false;
  }
  // RENAME_NOREPLACE makes an existing target an error, checked in the same step as the rename, so
  // no other process can slip a file in between.
  const bool ok = ::renameat2(from_parent, from_last.c_str(), to_parent, to_last.c_str(), RENAME_NOREPLACE) == 0;
  const int err = errno;
  ::close(from_parent);
  ::close(to_parent);
  return ok || Fail(err);
}

bool ListFolder(int folder_fd, std::vector<std::string>* names) {
  names->clear();
  // Opening "." anew gives the listing its own read position, starting at the first entry, and
  // leaves folder_fd open for the caller. Once fdopendir succeeds, closedir closes this
  // descriptor.
  const int dup = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Fail(errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int err = errno;
    ::close(dup);
    return Fail(err);
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

bool FileSize(int fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool DescribeFd(int fd, bool* directory, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(errno);
  *directory = S_ISDIR(st.st_mode);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SetFileSize(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0 || Fail(errno); }

// Reaching the end of the file is success with a smaller count: 4 bytes asked at position 8 of a
// 10-byte file give true and 2. On an error, done still tells how much arrived before it.
bool ReadAt(int fd, uint64_t position, void* buffer, size_t length, size_t* done) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + got, length - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = got;
      return Fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *done = got;
  return true;
}

// Short writes are continued until everything is out. On failure, an earlier part may already be
// in the file.
bool WriteAt(int fd, uint64_t position, const void* buffer, size_t length) {
  size_t put = 0;
  while (put < length) {
    const ssize_t n =
        ::pwrite(fd, static_cast<const char*>(buffer) + put, length - put, static_cast<off_t>(position + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    put += static_cast<size_t>(n);
  }
  return true;
}

bool SyncFile(int fd) { return ::fsync(fd) == 0 || Fail(errno); }

bool GetModifiedMs(int fd, uint64_t* ms) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(errno);
  *ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
  return true;
}

bool SetModifiedMs(int fd, uint64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the second entry, the modification time, is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000u);
  // 5001 ms becomes 5 s and 1000000 ns, which GetModifiedMs turns back into 5001.
  times[1].tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  return ::futimens(fd, times) == 0 || Fail(errno);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace ostak::host

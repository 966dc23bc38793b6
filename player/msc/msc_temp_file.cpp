// Locked temporary files of the mass-storage channel and the removal of interrupted sends'
// leftovers (see msc_temp_file.h).
#include "player/msc/msc_temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/file_lock.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"

namespace ostak {
namespace {

constexpr int kCreateTries = 8;

// The length test must come first: for a text shorter than the suffix the subtraction would wrap
// around and substr would throw.
bool EndsWithNoCase(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         StartsWithNoCase(std::string_view(text).substr(text.size() - suffix.size()), suffix);
}

// Takes over dir_fd: closedir closes it along with the stream, and it is closed directly when no
// stream can be made.
uint32_t RemoveIn(int dir_fd, bool recursive, int depth) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return 0;
  }
  uint32_t removed = 0;
  for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Links are examined as links, so they match neither branch below and stay where they are.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders nest only so deep on a player; a deeper tree is not walked further.
      if (!recursive || depth >= 64) continue;
      // O_NOFOLLOW keeps the walk out of a link that replaced the folder after fstatat looked at
      // it.
      const int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removed += RemoveIn(sub, recursive, depth + 1);
    } else if (S_ISREG(st.st_mode) && IsMscLeftoverName(name) && RemoveFileIfUnlocked(dirfd(dir), e->d_name) == 0) {
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

}  // namespace

MscTempFile::~MscTempFile() { Remove(); }

// An object used again first removes its earlier file, so it owns at most one at a time.
HRESULT MscTempFile::Create(const std::string& folder) {
  Remove();
  std::string host_folder;
  if (!HostPathOf(folder, &host_folder)) return HResultFromErrno(ENOENT);
  for (int tries = 0; tries < kCreateTries; ++tries) {
    // Built anew on each try because mkostemps writes the chosen name over the X's; its 4 is the
    // length of ".tmp" and must change with the extension.
    std::string host = host_folder + "/" + kMscTempPrefix + "XXXXXX" + kMscTempExtension;
    const int fd = mkostemps(host.data(), 4, O_CLOEXEC);
    if (fd < 0) return HResultFromErrno(errno);
    if (LockCreatedFile(fd, host)) {
      lock_fd_ = fd;
      host_path_ = host;
      path_ = WithTrailingSeparator(folder) + GetFileName(host);
      return S_OK;
    }
    close(fd);
  }
  return HResultFromErrno(EAGAIN);
}

// Closing the descriptor is what gives up the lock; the -1 makes a repeated call do nothing.
void MscTempFile::Unlock() {
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

// Call only after the rename has succeeded: with host_path_ empty, neither Remove nor the
// destructor unlinks anything.
void MscTempFile::Placed() {
  Unlock();
  path_.clear();
  host_path_.clear();
}

// Unlinks while the lock is still held, so the name is gone before the lock is free.
void MscTempFile::Remove() {
  if (!host_path_.empty()) unlink(host_path_.c_str());
  Placed();
}

bool IsMscLeftoverName(const std::string& name) {
  const std::string_view prefix = kMscTempPrefix;
  return (StartsWithNoCase(name, prefix) && EndsWithNoCase(name, kMscTempExtension)) ||
         (name.size() > 8 && EndsWithNoCase(name, ".m3u.tmp"));
}

// The descriptor passes to RemoveIn, which closes it.
uint32_t RemoveMscLeftovers(const std::string& folder, bool recursive) {
  std::string host;
  if (!HostPathOf(folder, &host)) return 0;
  const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const uint32_t removed = RemoveIn(fd, recursive, 0);
  if (removed != 0) OSTAK_TRACE("%u leftovers of interrupted sends removed under %s\n", removed, folder.c_str());
  return removed;
}

}  // namespace ostak

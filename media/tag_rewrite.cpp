// The replacement of a media or playlist file through a sibling renamed over it.
#include "media/tag_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/file_lock.h"
#include "core/paths.h"
#include "media/handler_factory.h"

namespace ostak {

HRESULT ResolveWriteTarget(std::string_view path, std::string* target) {
  std::string current;
  if (!MediaHostPath(path, &current)) return HResultFromErrno(ENOENT);
  // Only the last component matters: the sibling goes into the folder that holds the file
  // itself, and a link among the folders above leads to that same folder anyway.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // a file still to be made (or a link naming one)
      return HResultFromErrno(errno);
    }
    if (!S_ISLNK(st.st_mode)) break;
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return HResultFromErrno(errno);
    if (static_cast<size_t>(n) >= link.size()) return HResultFromErrno(ENAMETOOLONG);  // changed meanwhile
    std::string next(link.data(), static_cast<size_t>(n));
    if (!next.starts_with('/')) {
      const size_t slash = current.find_last_of('/');
      next = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + next;
    }
    current = std::move(next);
    if (hops == 40) return HResultFromErrno(ELOOP);
  }
  *target = std::move(current);
  return S_OK;
}

HRESULT CheckMayWrite(const std::string& host_path) {
  // The effective user's right, as open(2) would judge it: the owner, group and other bits,
  // a read-only mount; root passes the bits, as it may write any file.
  if (faccessat(AT_FDCWD, host_path.c_str(), W_OK, AT_EACCESS) != 0) return HResultFromErrno(errno);
  return S_OK;
}

TagRewrite::TagRewrite(std::string_view path, std::string_view suffix) : path_(path), suffix_(suffix) {}

TagRewrite::~TagRewrite() {
  if (stream_) stream_->Close();
  if (opened_ && !committed_) unlink(new_path_.c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
}

HRESULT TagRewrite::Open() {
  if (HRESULT hr = ResolveWriteTarget(path_, &target_); Failed(hr)) return hr;
  struct stat st {};
  if (stat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return HResultFromErrno(EACCES);  // only a file is replaced
    if (HRESULT hr = CheckMayWrite(target_); Failed(hr)) return hr;
    existed_ = true;
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  } else if (errno != ENOENT) {
    return HResultFromErrno(errno);
  }
  new_path_ = target_ + suffix_;
  // A stale sibling goes, but not one another writer holds locked (it is filling it now);
  // unlink removes a planted link itself, never its target. The exclusive create below then
  // refuses anything that appears in between.
  const int stale = RemoveFileIfUnlocked(AT_FDCWD, new_path_.c_str());
  if (stale == EWOULDBLOCK) return HResultFromErrno(EBUSY);
  if (stale == EINVAL && unlink(new_path_.c_str()) != 0 && errno != ENOENT) return HResultFromErrno(errno);
  if (stale != 0 && stale != ENOENT && stale != EINVAL) return HResultFromErrno(stale);
  stream_ = std::make_unique<FileStream>();
  // Private until Commit gives it the old file's mode; a new file gets 0666 less the umask.
  const uint32_t mode = existed_ ? 0600 : 0666;
  if (HRESULT hr = stream_->Open(new_path_, kFileRead | kFileWrite | kFileCreate | kFileExclusive, mode); Failed(hr)) {
    stream_.reset();
    return hr;
  }
  // Held locked until it is renamed into place, so a removal of leftovers (which takes the lock
  // first) leaves it alone; one that came between the create and the lock answers a failure.
  // The lock lives on a second descriptor of the file, which outlasts the stream's close.
  lock_fd_ = dup(stream_->fd());
  if (lock_fd_ < 0 || !LockCreatedFile(lock_fd_, new_path_)) {
    stream_.reset();
    return HResultFromErrno(EAGAIN);
  }
  opened_ = true;
  return S_OK;
}

HRESULT TagRewrite::Commit() {
  if (!stream_) return E_FAIL;
  if (existed_) {
    // The owner first: a change of owner may clear the set-id bits the mode then restores.
    // Giving the file away needs the right to; without it the writer's user owns the copy.
    if (fchown(stream_->fd(), uid_, gid_) != 0) (void)fchown(stream_->fd(), static_cast<uid_t>(-1), gid_);
    if (fchmod(stream_->fd(), mode_) != 0) return HResultFromErrno(errno);
  }
  HRESULT hr = stream_->Flush();
  if (HRESULT closed = stream_->Close(); Succeeded(hr) && Failed(closed)) hr = closed;
  stream_.reset();
  if (Failed(hr)) return hr;
  // rename(2) replaces the old file atomically: readers see the old file or the new one. A new
  // file never replaces one that another writer put at its name meanwhile (EEXIST).
  if (!existed_) {
    if (HRESULT hr = RenameHostFileNoReplace(new_path_, target_); Failed(hr)) return hr;
  } else if (rename(new_path_.c_str(), target_.c_str()) != 0) {
    return HResultFromErrno(errno);
  }
  committed_ = true;
  close(lock_fd_);
  lock_fd_ = -1;
  return S_OK;
}

}  // namespace ostak

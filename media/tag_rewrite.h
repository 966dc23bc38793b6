// How the tag writers and playlist writers replace a file, in one place:
// - a symbolic link is followed to the file it names (also a chain of links, or one naming a
//   file not there yet): that file is replaced and the link stays;
// - a file the user may not write is refused with HResultFromErrno(EACCES) (or the errno the
//   check gives) before anything is made, whether the new content would fit in place or not;
// - the new content goes into a sibling "<target><suffix>" made afresh beside the target (a
//   stale one, or a link planted in its place, is removed first and never written through),
//   is flushed, gets the old file's permission bits (and its owner where the user may give
//   it) and is renamed over the target, so the old file stays whole until the new one is
//   complete. A file that did not exist gets 0666 less the umask, and its rename never
//   replaces a file another writer put at the name meanwhile (EEXIST). A writer that fails
//   removes the sibling.
// - the sibling is held with an exclusive flock (core/file_lock.h) until it is renamed, so a
//   removal of leftovers never takes it, and a sibling another live writer holds is not removed:
//   that write is refused with HResultFromErrno(EBUSY).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/file_stream.h"

namespace ostak {

// The host path of the file that `path` (a host or drive-form path) names once its symbolic
// links are followed; the path itself when it is no link. Errno form on failure (ELOOP for a
// chain of more than 40 links).
HRESULT ResolveWriteTarget(std::string_view path, std::string* target);

// S_OK when the user may write the existing file `host_path` (its permission bits as they
// apply to this user, a read-only mount); the errno form of the refusal otherwise.
HRESULT CheckMayWrite(const std::string& host_path);

class TagRewrite {
 public:
  explicit TagRewrite(std::string_view path, std::string_view suffix = ".new");
  ~TagRewrite();  // removes the sibling unless Commit succeeded
  TagRewrite(const TagRewrite&) = delete;
  TagRewrite& operator=(const TagRewrite&) = delete;

  // Resolves the target, checks that the user may write it (when it exists) and opens the
  // sibling for reading and writing; errno form on failure.
  HRESULT Open();
  FileStream* stream() { return stream_.get(); }
  // The host path of the file being replaced (valid after Open).
  const std::string& target() const { return target_; }
  const std::string& new_path() const { return new_path_; }
  // Flushes and closes the sibling, gives it the old file's mode and renames it over the target.
  HRESULT Commit();

 private:
  std::string path_;
  std::string suffix_;
  std::string target_;
  std::string new_path_;
  std::unique_ptr<FileStream> stream_;
  int lock_fd_ = -1;  // holds the sibling's lock until the rename
  bool existed_ = false;
  mode_t mode_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool opened_ = false;
  bool committed_ = false;
};

}  // namespace ostak

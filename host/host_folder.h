// A host folder used as a file-system root: opened once, and every path below it is resolved
// beneath it (openat2 with RESOLVE_BENEATH), so that no path, link or ".." can lead outside.
// Nothing here changes the process's working directory. Every failure sets the last error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostak::host {

class HostFolder {
 public:
  HostFolder() = default;
  ~HostFolder();
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  bool Open(const std::string& root);
  const std::string& root() const { return root_; }
  // The folder's own descriptor (owned by the HostFolder).
  int root_fd() const { return root_fd_; }

  // A path relative to the root ("" is the root itself), components joined by "/". The
  // answer is a descriptor the caller closes, or -1.
  int OpenBeneath(const std::string& relative, int flags, mode_t mode = 0) const;
  bool IsDirectory(const std::string& relative) const;
  bool MakeDirectory(const std::string& relative) const;
  bool RemoveEntry(const std::string& relative, bool directory) const;
  // Moves an entry; an existing target is not replaced.
  bool Rename(const std::string& from, const std::string& to) const;

 private:
  // Opens the parent folder of relative and gives the last component.
  int OpenParent(const std::string& relative, std::string* last) const;
  int root_fd_ = -1;
  std::string root_;
};

// The names in a folder descriptor (without "." and ".."), read through a duplicate so the
// descriptor stays the caller's.
bool ListFolder(int folder_fd, std::vector<std::string>* names);
bool FileSize(int fd, uint64_t* size);
// Whether the descriptor is a folder, and its size.
bool DescribeFd(int fd, bool* directory, uint64_t* size);
bool SetFileSize(int fd, uint64_t size);
// Whole-length positional I/O; a read answers the bytes it got (0 at the end of the file).
bool ReadAt(int fd, uint64_t position, void* buffer, size_t length, size_t* done);
bool WriteAt(int fd, uint64_t position, const void* buffer, size_t length);
bool SyncFile(int fd);
// Modification time as milliseconds since 1970.
bool GetModifiedMs(int fd, uint64_t* ms);
bool SetModifiedMs(int fd, uint64_t ms);
void CloseFd(int fd);

}  // namespace ostak::host

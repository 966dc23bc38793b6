// Temporary files of the mass-storage channel on a player's drive, and the removal of the ones
// an interrupted send left behind. A file on its way to the player is written under a temporary
// name in the folder (or on the drive) where it ends, then renamed into place when whole; a
// send that is killed leaves only such a name, never a half-written file under a real one.
//
// A live temporary file is held with an exclusive advisory lock (flock) for as long as its
// writer has it, so the removal of leftovers, which takes the lock first, never takes a file
// that a writer in this or another process is still filling. The lock goes with the process,
// so the file of a killed writer is free to be removed.
#pragma once

#include <string>

#include "core/result.h"

namespace ostak {

// Prefix and extension of the channel's temporary names: "QFMSCxxxxxx.tmp".
inline constexpr const char* kMscTempPrefix = "QFMSC";
inline constexpr const char* kMscTempExtension = ".tmp";

class MscTempFile {
 public:
  MscTempFile() = default;
  ~MscTempFile();  // removes a file that was not placed, and releases the lock
  MscTempFile(const MscTempFile&) = delete;
  MscTempFile& operator=(const MscTempFile&) = delete;

  // Makes a new empty file "QFMSCxxxxxx.tmp" in the folder (a library path, "X:\..."), created
  // exclusively and locked. A failure is answered in the errno form.
  HRESULT Create(const std::string& folder);
  // The file's library path; empty before Create.
  const std::string& path() const { return path_; }
  // The file was renamed into place: it is no longer removed; the lock is released.
  void Placed();
  // Removes the file now (when not placed) and releases the lock.
  void Remove();

 private:
  void Unlock();

  std::string path_;
  std::string host_path_;
  int lock_fd_ = -1;
};

// True for the names the channel's writers leave when they are interrupted: its temporary
// names (QFMSC*.tmp, any case) and the temporary file of a playlist write ("<name>.m3u.tmp").
bool IsMscLeftoverName(const std::string& name);

// Removes the leftovers (IsMscLeftoverName) in the folder, and with `recursive` in the folders
// below it (links are not followed), that no writer holds. Answers the number removed; a folder
// that cannot be read is skipped.
uint32_t RemoveMscLeftovers(const std::string& folder, bool recursive);

}  // namespace ostak

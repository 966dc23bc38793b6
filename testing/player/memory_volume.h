// A volume held in memory: files and directories in a map, opened with the same mode bits a
// player's disk volume takes. It stands in for a mounted player disk wherever a caller of
// IVolume is tested without one (the disk players' channel, the tree copier), and it can be told
// to fail a given operation on a given path.
//
// Paths: "/" and "\" separate components; empty components are ignored, so "/a//b/" is "a/b"
// and "" or "/" is the root; "." and ".." components are refused with E_INVALIDARG.
//
// OpenFile(mode): read 0x1 and write 0x2 say what the file object may do (a call it may not do
// answers E_ACCESSDENIED); create 0x4 makes a missing file when its parent directory exists;
// truncate 0x8 with write empties the file. A missing path answers E_NOT_FOUND, a directory
// E_BAD_FILE_TYPE. OpenDirectory(mode): create 0x4 makes a missing directory when its parent
// exists; a file answers E_BAD_FILE_TYPE. ReadDir gives the names in byte order as they were
// when the directory was opened or rewound, then E_FAIL. Open file objects keep their bytes
// after a Remove or a Rename replaced the path, as open files do on a disk.
//
// The volume's objects share one state under one lock, so they may be used from several
// threads, and they stay sound when they outlive the volume.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "player/omfs/volume.h"

namespace ostak {

// Operations a fault can be set on.
enum class MemoryVolumeOp {
  kOpen,         // OpenEntry, OpenFile, OpenDirectory of the path
  kCreate,       // making the path as a missing file or directory
  kRead,         // Read of a file opened at the path
  kWrite,        // Write or SetSize of a file opened at the path
  kReadDir,      // ReadDir of a directory opened at the path
  kRename,       // Rename with the path as its old or new path
  kRemove,       // Remove of the path
  kStorageInfo,  // GetStorageInfo (path ignored)
  kCheck,        // Check (path ignored)
};

class MemoryVolume : public IVolume {
 public:
  // Blocks used for VolumeEntryInfo::allocated (the size rounded up to whole blocks).
  static constexpr uint64_t kBlockSize = 8192;

  MemoryVolume();
  ~MemoryVolume() override;

  HRESULT Close() override;
  HRESULT GetStorageInfo(VolumeStorageInfo* info) override;
  HRESULT Rename(const std::string& new_path, const std::string& old_path) override;
  HRESULT OpenEntry(const std::string& path, RefPtr<IVolumeEntry>* out) override;
  HRESULT OpenFile(const std::string& path, uint32_t mode, RefPtr<IVolumeFile>* out) override;
  HRESULT OpenDirectory(const std::string& path, uint32_t mode, RefPtr<IVolumeDirectory>* out) override;
  HRESULT Remove(const std::string& path) override;
  HRESULT Check(IProgressSink* sink) override;
  platform::RBlockDevice* GetDevice() override { return nullptr; }

  // Test set-up and inspection. AddFile and AddDirectory make missing parent directories and
  // answer E_BAD_FILE_TYPE when a component on the way is a file.
  HRESULT AddFile(const std::string& path, const std::string& bytes);
  HRESULT AddDirectory(const std::string& path);
  // The bytes of the file at the path; E_NOT_FOUND or E_BAD_FILE_TYPE otherwise.
  HRESULT ReadFile(const std::string& path, std::string* bytes) const;
  bool Exists(const std::string& path) const;
  // Every path below the root in byte order, directories with a trailing "/".
  std::vector<std::string> Paths() const;

  // What GetStorageInfo answers (record size 64 and zero counts until set).
  void SetStorageInfo(const VolumeStorageInfo& info);
  // The modification time given to entries made or written from now on (0 until set).
  void SetTime(uint64_t seconds);
  // Sets an entry's modification time; E_NOT_FOUND when there is no such entry.
  HRESULT SetEntryTime(const std::string& path, uint64_t seconds);

  // From now on `op` on `path` (in any spelling that names the same entry) answers `code`.
  void SetFault(MemoryVolumeOp op, const std::string& path, HRESULT code);
  void ClearFaults();

  int32_t close_count() const;
  int32_t check_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostak

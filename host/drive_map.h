// The host drive map: turns the library's Windows-form paths ("D:\Music\a.mp3") into host
// paths and back. "C:" is the root of the host's file system; the mass-storage transport
// hands out "D:" onward for players' disks (real or virtual). A path that would leave its
// drive's root, through ".." or through a symbolic link, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostak::host {

// Windows drive types (GetDriveType).
constexpr uint32_t DRIVE_UNKNOWN = 0;
constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
constexpr uint32_t DRIVE_REMOVABLE = 2;
constexpr uint32_t DRIVE_FIXED = 3;
constexpr uint32_t DRIVE_REMOTE = 4;
constexpr uint32_t DRIVE_CDROM = 5;

struct DriveEntry {
  char letter = 0;   // 'C' .. 'Z'
  std::string root;  // host directory standing for "X:\" (empty: no mounted volume)
  uint32_t type = DRIVE_FIXED;
  std::string device;     // what the transport opens for the volume ("/dev/sdb", "virtual:<id>/<lun>")
  uint64_t sequence = 0;  // the disk's sequence number (diskseq), 0 when unknown
};

class DriveMap {
 public:
  // The process-wide map. "C:" = "/" is always present.
  static DriveMap& Instance();

  // Adds or replaces a drive. Thread-safe.
  void SetDrive(const DriveEntry& entry);
  void RemoveDrive(char letter);
  std::optional<DriveEntry> Drive(char letter) const;
  std::vector<DriveEntry> Drives() const;  // in letter order
  // GetLogicalDrives: bit 0 = A:, bit 2 = C:, ...
  uint32_t LogicalDrivesMask() const;
  // GetDriveType on "X:\"; DRIVE_NO_ROOT_DIR when the letter is not mapped.
  uint32_t DriveType(char letter) const;

  // "X:\a\b" (or "X:/a/b") -> host path. Lexical: ".." never climbs above the drive's root,
  // and a symbolic link inside the path whose target lies outside the root is refused.
  // Answers false and sets the last error (ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME,
  // ERROR_ACCESS_DENIED) on refusal. A trailing separator is kept ("X:\\a\\" -> ".../a/"), so
  // a file path that ends in one is refused by every file operation, as on Windows.
  bool ToHostPath(std::string_view windows_path, std::string* host_path) const;
  // Flags of the three-argument ToHostPath. kFoldCase: a name that does not exist as given
  // matches an existing one differing only in ASCII case, as on the players' FAT volumes
  // (before the symbolic-link test, so a folded name is checked too).
  static constexpr uint32_t kFoldCase = 1;
  bool ToHostPath(std::string_view windows_path, std::string* host_path, uint32_t flags) const;
  // Host path -> "X:\..." using the drive whose root is the longest prefix.
  bool ToWindowsPath(std::string_view host_path, std::string* windows_path) const;

  // Tests: forget every drive except "C:".
  void ResetForTesting();

 private:
  DriveMap();
};

}  // namespace ostak::host

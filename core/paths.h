// Windows-form paths and files: taking paths apart and building them, absolute, relative,
// canonical and short forms, directory chains, removing, renaming and copying files with
// progress, the trash, temporary files, disk space and the file-name sanitiser.
//
// Paths are byte strings ("D:\Music\a.mp3"); '/' and '\' both separate when a path is taken
// apart and '\' is used when one is built. Every file-system call translates the path through
// the host drive map (host/drive_map.h), which refuses paths that leave their drive's root,
// and looks existing names up without regard to ASCII case, as the players' FAT volumes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostak {

class IProgressSink;

// A path of 260 characters or more.
constexpr HRESULT E_PATH_TOO_LONG = MakeResult(0x800410CE);
constexpr size_t kMaxPath = 260;

// ---- Taking paths apart ----------------------------------------------------------------

bool IsDotEntry(std::string_view name);  // "." or ".."
// The text after the last separator (the whole path when there is none).
std::string GetFileName(std::string_view path);
// The text before the last separator (empty when there is none).
std::string GetDirectory(std::string_view path);
// The text after the last '.', empty when there is none or when it holds a separator.
std::string GetExtension(std::string_view path);
// GetFileName cut before its last '.'.
std::string GetBaseName(std::string_view path);

// ---- Building paths --------------------------------------------------------------------

// Appends '\' unless the path ends with '/' or '\'; an empty path stays empty.
std::string WithTrailingSeparator(std::string_view path);
// The name alone when the directory is empty, else WithTrailingSeparator(directory) + name.
std::string JoinPath(std::string_view directory, std::string_view name);

// Removes "." and ".." parts lexically, never above the path's root ("X:\", "\\server\share\"
// or "\"); separators become '\'. E_PATH_TOO_LONG when the path or its result has 260
// characters or more ("X:" gains a '\'), so a result always canonicalises again to itself.
HRESULT CanonicalizePath(std::string_view path, std::string* out);

// A UNC path or URL unchanged; "\x" gets the base's drive in front; a relative path is joined
// to the base and canonicalised (E_NOT_FOUND when the result is still relative). Inputs or a
// result of 260 characters or more: E_PATH_TOO_LONG. This host has no short (8.3) names, so the
// long-name step keeps the names as they are.
HRESULT MakeAbsolutePath(std::string_view base_directory, std::string_view path, std::string* out);

// The path of `to` relative to the directory `from` ("a\b.mp3", "..\x\b.mp3"); parts are
// compared without regard to ASCII case. `to` unchanged when the two share no root.
std::string MakeRelativePath(std::string_view from_directory, std::string_view to);

// GetShortPathName: this host has no short names, so the path unchanged.
std::string GetShortPath(std::string_view path);

// A track title or other text made into a file name a player's FAT volume accepts: zero bytes,
// control characters and " ' * / : < > ? \ | are dropped, leading and trailing blanks and dots
// removed, and a reserved device name (CON, PRN, AUX, NUL, CLOCK$, COM1-9, LPT1-9, in any case,
// alone or before an extension) gets '_' after it ("CON" -> "CON_", "nul.mp3" -> "nul_.mp3").
std::string SanitizeFileName(std::string_view name);

// ---- Host paths ------------------------------------------------------------------------

// The host path of a library path, existing names matched without regard to ASCII case.
// false with the last error set (ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME,
// ERROR_ACCESS_DENIED) when the drive map refuses it.
bool HostPathOf(std::string_view path, std::string* host_path);

// The library form of a host path: "/home/me/Music" (one '/' and then a name, or "/" alone) is
// "C:\home\me\Music" on the host drive C:, which stands for the host's "/"; any other path is
// answered as it is. Canonicalising a host path as it stands would give "\home\me\Music",
// which names no file, so a path that may be in host form goes through here first.
std::string LibraryPathOf(std::string_view path);

// ---- Files and directories -------------------------------------------------------------
// Results: S_OK, HResultFromWin32(Windows error) or HResultFromErrno(errno) as listed. A path
// the drive map refuses gives ENOENT, EACCES or EINVAL in the errno form.

bool FileExists(std::string_view path);
// unlink; errno form.
HRESULT RemoveFile(std::string_view path);
// Makes a read-only file writable first (Windows form for that step), then RemoveFile.
HRESULT ForceRemoveFile(std::string_view path);
// rmdir; errno form.
HRESULT RemoveDirectory(std::string_view path);
// Renames; fails with EEXIST when the target exists (a change of case alone is allowed);
// errno form.
HRESULT RenameFile(std::string_view old_path, std::string_view new_path);
// Renames the host file `from` to the host path `to` without ever replacing a file there
// (EEXIST); errno form.
HRESULT RenameHostFileNoReplace(const std::string& from, const std::string& to);
// Renames over an existing target atomically (rename(2)); errno form.
HRESULT ReplaceFile(std::string_view old_path, std::string_view new_path);

// Copies the file, replacing an existing target. The data goes to a temporary file beside the
// target, which is renamed over the target only when complete: a failed or cancelled copy
// leaves the old target as it was and no partial file. The sink (optional) gets
// Progress(done, total) after each chunk, both shifted right together until the total is
// below 2^29; a negative answer cancels (ERROR_REQUEST_ABORTED). Windows form.
HRESULT CopyFileWithProgress(std::string_view source, std::string_view target, IProgressSink* sink);
constexpr uint32_t kErrorRequestAborted = 1235;

// Creates every directory along the path ("already exists" is no error, unless the last
// part exists as something other than a directory). Drive parts are skipped; a UNC path skips
// its server and share. errno form.
HRESULT CreateDirectoryPath(std::string_view path);

// Moves the file or directory to the user's trash (host/trash.h). Windows form.
HRESULT ShellDeleteFile(std::string_view path);

// The temporary folder in library form with a trailing '\' ($TMPDIR, else /tmp).
HRESULT GetTempDirectory(std::string* path);
// Creates "<temp folder>\<prefix>XXXXXX.tmp" (unique, mode 0600) open for reading and writing;
// the descriptor is handed out (the caller closes it) or closed. The prefix may not hold a
// separator (EINVAL). errno form.
HRESULT CreateTempFile(std::string_view prefix, int* fd, std::string* path);

// GetDriveType of the path's drive (host::DRIVE_* values; DRIVE_NO_ROOT_DIR without one).
uint32_t GetDriveType(std::string_view path);
// Total bytes, bytes free for the caller, used = total - free; every out pointer optional.
// Windows form.
HRESULT GetDiskSpace(std::string_view path, uint64_t* total, uint64_t* free_bytes, uint64_t* used);
// The file system's allocation unit in bytes. Windows form.
HRESULT GetClusterSize(std::string_view path, uint32_t* bytes);

// A read-only view of a whole file.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Windows form. An empty file maps to a null view of size 0.
  HRESULT Open(std::string_view path);
  // Unmaps the view (view and size cleared) and closes the file, leaving it invalid.
  void Close();

  const uint8_t* view() const { return view_; }
  size_t size() const { return size_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  uint8_t* view_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
};

}  // namespace ostak

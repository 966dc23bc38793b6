// Windows-form path helpers and the file operations behind them. Paths are taken apart and
// built as text; each file-system call translates its path through the host drive map
// (existing names matched without regard to ASCII case) and then uses POSIX calls.
#include "core/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/callbacks.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/trash.h"

namespace ostak {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool IsDot(std::string_view name) { return name == "." || name == ".."; }

// Gives npos when the path has no separator; callers test for that before they slice.
size_t LastSep(std::string_view path) { return path.find_last_of("/\\"); }

// Folds 'a' to 'z' alone and ignores the locale, so the bytes of multi-byte characters must match
// exactly and accented letters in different cases stay different names.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length test comes first so that empty or one-character text is not indexed. "D:" and "D:x"
// count as having a drive just as "D:\x" does.
bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0]); }

bool IsUnc(std::string_view path) { return path.size() >= 2 && IsSep(path[0]) && IsSep(path[1]); }

// PathIsURL: a scheme of two or more letters, digits, '+', '-' or '.' and then ':'.
bool IsUrl(std::string_view path) {
  const size_t colon = path.find(':');
  // A colon at index 1 belongs to a drive, so "D:\a.mp3" is no URL, while "http:" has its colon at
  // index 4 and goes on to the character check.
  if (colon == std::string_view::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = path[i];
    const bool ok = IsDriveLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok || (i == 0 && !IsDriveLetter(c))) return false;
  }
  return true;
}

// Splits at either separator and drops empty parts, so "a\\b/" gives "a" and "b". The views point
// into `text`, which must outlive the result.
std::vector<std::string_view> Parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !IsSep(text[j])) ++j;
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A path taken apart: its prefix ("X:\", "\\", "\" or ""), its non-empty parts, and how many
// leading parts are fixed (a UNC path's server and share, which ".." never removes).
struct PathShape {
  std::string prefix;
  std::vector<std::string_view> parts;
  size_t fixed = 0;
};

// A drive path is treated as rooted whether or not a separator follows the colon: "D:x" and "D:\x"
// both give the prefix "D:\" and the part "x". The prefix is a copy, but the parts are views into
// `path`, so the shape must not outlive that text.
PathShape Shape(std::string_view path) {
  PathShape shape;
  std::string_view rest = path;
  if (HasDrive(path)) {
    shape.prefix = std::string{path[0], ':', '\\'};
    rest = path.substr(2);
  } else if (IsUnc(path)) {
    shape.prefix = "\\\\";
    rest = path.substr(2);
  } else if (!path.empty() && IsSep(path[0])) {
    // Two leading separators were already taken by the UNC branch, so here the path starts with a
    // single one. Testing in the other order would turn a server name into an ordinary part.
    shape.prefix = "\\";
    rest = path.substr(1);
  }
  shape.parts = Parts(rest);
  if (shape.prefix == "\\\\") {
    // "." or ".." names no server or share.
    while (shape.fixed < 2 && shape.fixed < shape.parts.size() && !IsDot(shape.parts[shape.fixed])) ++shape.fixed;
  }
  return shape;
}

// Two UNC paths share a root only when server and share both match. Drive letters and names
// compare without regard to ASCII case, so "d:\" and "D:\" are the same root.
bool SameRoot(const PathShape& a, const PathShape& b) {
  if (!EqualsNoCase(a.prefix, b.prefix) || a.fixed != b.fixed) return false;
  for (size_t i = 0; i < a.fixed; ++i) {
    if (!EqualsNoCase(a.parts[i], b.parts[i])) return false;
  }
  return true;
}

// Windows error of a refused drive-map translation, in the errno form.
HRESULT ErrnoFormOfLastError() {
  // Reads the error the failed translation left behind, so call it directly after HostPathOf,
  // before another host call can replace that error. Codes not listed here become ENOENT.
  switch (host::GetLastError()) {
    case host::ERROR_ACCESS_DENIED: return HResultFromErrno(EACCES);
    case host::ERROR_INVALID_NAME: return HResultFromErrno(EINVAL);
    default: return HResultFromErrno(ENOENT);
  }
}

// Also records the error as the host's last error, so callers that look there see the same failure
// as the returned HRESULT.
HRESULT Win32FromErrno(int err) { return HResultFromWin32(host::SetLastErrorFromErrno(err)); }

// HostOrErrno and HostOrWin32 differ only in how a refused translation is reported; each file
// operation picks the one matching the result form promised in the header.
HRESULT HostOrErrno(std::string_view path, std::string* host) {
  return HostPathOf(path, host) ? S_OK : ErrnoFormOfLastError();
}

HRESULT HostOrWin32(std::string_view path, std::string* host) {
  return HostPathOf(path, host) ? S_OK : HResultFromWin32(host::GetLastError());
}

// The parent of "/a/b" is "/a" and that of "/a" is "/". Callers append "/" and a name, so for the
// root they get a doubled slash and strip one afterwards.
std::string HostParent(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
}

// MoveFile: fails with EEXIST when the target exists. renameat2(RENAME_NOREPLACE) where the
// file system has it, else link + unlink, else a check and rename.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three codes are taken to mean that the flag is unsupported here. Any other code is a
  // real answer about the files, such as EEXIST, and must be returned rather than retried by a
  // weaker method.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // link() refuses an existing target, so the no-replace rule still holds on this path. It cannot
  // serve directories or file systems without hard links, which fall through to the check below.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st;
  // lstat rather than stat, so that a dangling symbolic link at the target counts as existing and
  // is not replaced.
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string TempHostDirectory() {
  const char* dir = getenv("TMPDIR");
  // A relative TMPDIR is ignored, since it would make the folder depend on the current directory.
  std::string out = dir && dir[0] == '/' ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Halves both numbers together so they fit 32 bits and keep their ratio. A total of 2^30 is halved
// twice to 2^28, with `done` divided by 4 as well. A missing sink counts as consent to go on.
HRESULT Report(IProgressSink* sink, uint64_t done, uint64_t total) {
  if (!sink) return S_OK;
  while (total >= (uint64_t{1} << 29)) {
    done >>= 1;
    total >>= 1;
  }
  return sink->Progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
}

// write() may take fewer bytes than asked, so the loop advances by what was accepted and retries
// after a signal. On false, errno still holds the cause and the caller must read it before making
// other calls.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- Taking paths apart ----------------------------------------------------------------

bool IsDotEntry(std::string_view name) { return name == "." || name == ".."; }

std::string GetFileName(std::string_view path) {
  const size_t sep = LastSep(path);
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// The separator itself is not included, so the directory of "D:\a.mp3" is "D:" and that of "\a" is
// empty.
std::string GetDirectory(std::string_view path) {
  const size_t sep = LastSep(path);
  return sep == std::string_view::npos ? std::string() : std::string(path.substr(0, sep));
}

std::string GetExtension(std::string_view path) {
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot + 1);
  // The last dot may sit in a directory name: for "D:\v1.2\track" the text after it is "2\track",
  // which is not an extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return std::string(ext);
}

std::string GetBaseName(std::string_view path) {
  std::string name = GetFileName(path);
  // Cuts one extension only: "a.tar.gz" gives "a.tar", and a name such as ".mp3" gives an empty
  // base.
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// ---- Building paths --------------------------------------------------------------------

std::string WithTrailingSeparator(std::string_view path) {
  std::string out(path);
  if (!out.empty() && !IsSep(out.back())) out.push_back('\\');
  return out;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  // Adds no separator when the directory already ends with one. The name is appended as it is, so
  // a name that starts with a separator leaves a doubled one for CanonicalizePath to collapse.
  return WithTrailingSeparator(directory) + std::string(name);
}

namespace {

// A drive path that canonicalising leaves as it is: "X:\", then names that are not "." or
// "..", one '\' between them, at most one at the end.
bool IsCanonicalDrivePath(std::string_view path) {
  if (!HasDrive(path) || path.size() < 3 || path[2] != '\\') return false;
  size_t start = 3;
  // Runs one step past the last character so that the final part, which has no separator after it,
  // is checked too.
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i < path.size() && !IsSep(path[i])) continue;
    if (i < path.size() && path[i] == '/') return false;
    const std::string_view part = path.substr(start, i - start);
    // An empty part inside the path means a doubled separator, which needs the full rebuild. An
    // empty part at the very end is just the trailing '\' or the bare root "X:\", and both are
    // already canonical.
    if (part.empty() ? i < path.size() : IsDot(part)) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

// Builds the result from the parts worth keeping. "D:/a/./b/../c/" has the parts a, ., b, .., c: b
// is pushed and popped again, leaving "D:\a\c\". The text is assembled in a separate string and
// `out` is written last, so on failure `out` is unchanged.
HRESULT CanonicalizePath(std::string_view path, std::string* out) {
  if (path.size() >= kMaxPath) return E_PATH_TOO_LONG;
  if (IsCanonicalDrivePath(path)) {
    *out = std::string(path);  // the common case, without taking the path apart
    return S_OK;
  }
  const PathShape shape = Shape(path);
  // The UNC server and share go in first and set the floor for "..", so "\\srv\share\..\x" becomes
  // "\\srv\share\x".
  std::vector<std::string_view> kept(shape.parts.begin(), shape.parts.begin() + static_cast<ptrdiff_t>(shape.fixed));
  for (size_t i = shape.fixed; i < shape.parts.size(); ++i) {
    const std::string_view part = shape.parts[i];
    if (part == ".") continue;
    if (part == "..") {
      if (kept.size() > shape.fixed) kept.pop_back();  // never above the root
      continue;
    }
    kept.push_back(part);
  }
  std::string result = shape.prefix;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) result.push_back('\\');
    result += kept[i];
  }
  // Keeps the caller's trailing separator. With no part left, the prefix already ends in one (or
  // is empty), and adding another would damage the root.
  if (!kept.empty() && !path.empty() && IsSep(path.back())) result.push_back('\\');
  // A relative path must not come out reading as one with a drive (".\o:x" is not "o:x").
  if (shape.prefix.empty() && HasDrive(result)) result.insert(0, ".\\");
  // "X:" gains its '\' and ".\" may be put in front: a result this function would refuse when
  // given it again is refused now, so every result canonicalises again to itself.
  if (result.size() >= kMaxPath) return E_PATH_TOO_LONG;
  *out = std::move(result);
  return S_OK;
}

HRESULT MakeAbsolutePath(std::string_view base_directory, std::string_view path, std::string* out) {
  if (base_directory.size() >= kMaxPath || path.size() >= kMaxPath) return E_PATH_TOO_LONG;
  std::string result;
  // These forms are checked for length only; their "." and ".." parts and their slashes stay as
  // given. UNC must be tested before the single separator below, which would match it too.
  if (IsUnc(path) || IsUrl(path)) {
    result = path;
  } else if (!path.empty() && IsSep(path[0])) {
    // Takes the first two characters of the base as its drive, so the base has to start with one:
    // "D:\Music" and "\x\a.mp3" give "D:\x\a.mp3". This branch does not canonicalise.
    result = std::string(base_directory.substr(0, 2)) + std::string(path);
  } else {
    // PathAppend: a path with its own drive stands alone; otherwise it goes after the base.
    std::string joined = HasDrive(path) ? std::string(path) : JoinPath(base_directory, path);
    for (char& c : joined) {
      if (c == '/') c = '\\';
    }
    if (joined.size() >= kMaxPath) return E_PATH_TOO_LONG;
    if (Failed(CanonicalizePath(joined, &result))) return E_NOT_FOUND;
    // Happens when the base itself is relative: "Music" and "a.mp3" join to "Music\a.mp3", which
    // still names no fixed place.
    const bool relative = !HasDrive(result) && !(result.size() >= 1 && result[0] == '\\');
    if (relative) return E_NOT_FOUND;
  }
  if (result.size() >= kMaxPath) return E_PATH_TOO_LONG;
  *out = std::move(result);  // no short names here: the long-name step changes nothing
  return S_OK;
}

// Skips the leading parts both paths share, then writes one ".." for each remaining part of the
// directory, followed by the rest of the target. From "D:\Music\Rock" to "D:\Music\Pop\a.mp3" one
// part is shared, giving "..\Pop\a.mp3". "." and ".." in the inputs are compared as plain names,
// so pass canonical paths.
std::string MakeRelativePath(std::string_view from_directory, std::string_view to) {
  const PathShape from = Shape(from_directory);
  const PathShape dest = Shape(to);
  if (!SameRoot(from, dest)) return std::string(to);
  size_t common = from.fixed;
  while (common < from.parts.size() && common < dest.parts.size() &&
         EqualsNoCase(from.parts[common], dest.parts[common])) {
    ++common;
  }
  // Two relative paths with different first parts have no known common place, so ".." steps would
  // be meaningless. With a shared drive root, zero common parts is still fine.
  if (common == 0 && from.prefix.empty()) return std::string(to);  // nothing in common
  std::string result;
  for (size_t i = common; i < from.parts.size(); ++i) result += "..\\";
  for (size_t i = common; i < dest.parts.size(); ++i) {
    result += dest.parts[i];
    if (i + 1 < dest.parts.size()) result.push_back('\\');
  }
  // Both paths name the same directory.
  if (result.empty()) return ".";
  // Only ".." steps were written, because the target is a parent of the directory: "..\" becomes
  // "..".
  if (result.back() == '\\') result.pop_back();
  return result;
}

std::string GetShortPath(std::string_view path) { return std::string(path); }

// The steps depend on their order. Forbidden characters go first, since dropping them can expose
// blanks to trim or form a device name ("C:ON" becomes "CON"), and the device check comes last. "
// AC/DC: Live. " ends as "ACDC Live". The result can be empty, so callers need a fallback name.
std::string SanitizeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and would be dropped as control
    // characters; the cast keeps multi-byte text intact.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20) continue;  // zero and control characters
    switch (c) {
      case '"':
      case '\'':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': continue;
      default: out.push_back(c);
    }
  }
  const size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(" .");
  out = out.substr(first, last - first + 1);

  // Windows takes a device name before any extension and trailing blanks as the device.
  size_t base_end = out.find('.');
  // The part before the first dot decides, so "nul.tar.gz" is caught as well. Blanks before the
  // dot are left out: in "nul .mp3" the base is "nul" and the '_' goes directly after it.
  if (base_end == std::string::npos) base_end = out.size();
  while (base_end > 0 && out[base_end - 1] == ' ') --base_end;
  const std::string_view base(out.data(), base_end);
  bool reserved = false;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CLOCK$"}) reserved = reserved || EqualsNoCase(base, device);
  // COM and LPT are reserved only with one digit from 1 to 9, so "COM0" and "COM10" pass
  // unchanged.
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9' &&
      (EqualsNoCase(base.substr(0, 3), "COM") || EqualsNoCase(base.substr(0, 3), "LPT"))) {
    reserved = true;
  }
  if (reserved) out.insert(base_end, 1, '_');
  return out;
}

// ---- Host paths ------------------------------------------------------------------------

bool HostPathOf(std::string_view path, std::string* host_path) {
  return host::DriveMap::Instance().ToHostPath(path, host_path, host::DriveMap::kFoldCase);
}

std::string LibraryPathOf(std::string_view path) {
  // Text that does not start with '/' is already in library form, and two leading separators mean
  // a UNC path; both must come back unchanged.
  if (path.empty() || path[0] != '/' || (path.size() > 1 && IsSep(path[1]))) return std::string(path);
  const auto host_drive = host::DriveMap::Instance().Drive('C');
  // The quick rewrite below is right only while C: stands for the host's "/". Otherwise the drive
  // map has to find a drive, and a path it cannot place is returned as given.
  if (!host_drive || host_drive->root != "/") {
    std::string windows;  // C: stands elsewhere: the drive whose root holds the path
    return host::DriveMap::Instance().ToWindowsPath(path, &windows) ? windows : std::string(path);
  }
  std::string out = "C:";
  out += path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// ---- Files and directories -------------------------------------------------------------

bool FileExists(std::string_view path) {
  std::string host;
  struct stat st;
  // True for directories as well. stat follows links, so a dangling link counts as missing, as
  // does a path the drive map refuses.
  return HostPathOf(path, &host) && stat(host.c_str(), &st) == 0;
}

HRESULT RemoveFile(std::string_view path) {
  std::string host;
  if (HRESULT hr = HostOrErrno(path, &host); Failed(hr)) return hr;
  return unlink(host.c_str()) == 0 ? S_OK : HResultFromErrno(errno);
}

HRESULT ForceRemoveFile(std::string_view path) {
  std::string host;
  if (HRESULT hr = HostOrWin32(path, &host); Failed(hr)) return hr;
  struct stat st;
  // Looks at the link itself, since unlink removes the link and not what it points to. For the
  // same reason links skip the chmod below, which would change the target's mode.
  if (lstat(host.c_str(), &st) != 0) return Win32FromErrno(errno);
  // Read-only is a file without its owner's write bit; "system" has no counterpart here.
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR) && chmod(host.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    return Win32FromErrno(errno);
  }
  return unlink(host.c_str()) == 0 ? S_OK : HResultFromErrno(errno);
}

HRESULT RemoveDirectory(std::string_view path) {
  std::string host;
  if (HRESULT hr = HostOrErrno(path, &host); Failed(hr)) return hr;
  return rmdir(host.c_str()) == 0 ? S_OK : HResultFromErrno(errno);
}

HRESULT RenameFile(std::string_view old_path, std::string_view new_path) {
  std::string from, to;
  if (HRESULT hr = HostOrErrno(old_path, &from); Failed(hr)) return hr;
  if (HRESULT hr = HostOrErrno(new_path, &to); Failed(hr)) return hr;
  // Names are looked up without regard to case, so "a.mp3" and "A.mp3" can translate to the same
  // host path. The no-replace move would then find the file itself in the way and fail with
  // EEXIST.
  if (from == to) {
    // The new name folds onto the file itself: a change of case (or no change) is allowed.
    to = HostParent(to) + "/" + GetFileName(new_path);
    if (to.size() > 1 && to[0] == '/' && to[1] == '/') to.erase(0, 1);
    return rename(from.c_str(), to.c_str()) == 0 ? S_OK : HResultFromErrno(errno);
  }
  const int err = MoveNoReplace(from, to);
  return err == 0 ? S_OK : HResultFromErrno(err);
}

HRESULT RenameHostFileNoReplace(const std::string& from, const std::string& to) {
  const int err = MoveNoReplace(from, to);
  return err == 0 ? S_OK : HResultFromErrno(err);
}

HRESULT ReplaceFile(std::string_view old_path, std::string_view new_path) {
  std::string from, to;
  if (HRESULT hr = HostOrErrno(old_path, &from); Failed(hr)) return hr;
  if (HRESULT hr = HostOrErrno(new_path, &to); Failed(hr)) return hr;
  // No check for an existing target: rename(2) swaps it in one step, so other processes see either
  // the old file or the new one.
  return rename(from.c_str(), to.c_str()) == 0 ? S_OK : HResultFromErrno(errno);
}

HRESULT CopyFileWithProgress(std::string_view source, std::string_view target, IProgressSink* sink) {
  std::string from, to;
  if (HRESULT hr = HostOrWin32(source, &from); Failed(hr)) return hr;
  if (HRESULT hr = HostOrWin32(target, &to); Failed(hr)) return hr;
  // O_NONBLOCK: a FIFO or device in the source's place must not block the open; only a
  // regular file is copied (the flag changes nothing for those).
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return Win32FromErrno(errno);
  struct stat st {};
  if (fstat(in, &st) != 0) {
    const int err = errno;
    close(in);
    return Win32FromErrno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(in);
    return HResultFromWin32(host::SetLastErrorFromErrno(EACCES));
  }
  // The temporary file sits in the target's own directory so that the final rename stays within
  // one file system; rename(2) cannot cross from one to another.
  std::string temp = HostParent(to) + "/.ostak-copy-XXXXXX";
  if (temp.size() > 1 && temp[0] == '/' && temp[1] == '/') temp.erase(0, 1);
  const int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    close(in);
    return Win32FromErrno(err);
  }
  // Cleans up while both descriptors are open, so it must not be used once they are closed below.
  // Its argument is evaluated before the body runs, so errno is read before close and unlink can
  // change it.
  auto fail = [&](HRESULT hr) {
    close(in);
    close(out);
    unlink(temp.c_str());
    return hr;
  };

  const uint64_t total = static_cast<uint64_t>(st.st_size);
  uint64_t done = 0;
  // Reports 0 bytes first, which lets the sink cancel before any data is read.
  if (Failed(Report(sink, done, total))) return fail(HResultFromWin32(kErrorRequestAborted));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Win32FromErrno(errno));
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return fail(Win32FromErrno(errno));
    done += static_cast<uint64_t>(n);
    if (Failed(Report(sink, done, total))) return fail(HResultFromWin32(kErrorRequestAborted));
  }
  // The copy keeps the source's permissions and times, as CopyFile does.
  fchmod(out, st.st_mode & 07777);
  // Set after the last write, because writing would move the modification time again. The results
  // of both calls are ignored, so a volume that cannot store modes or times still gets its copy.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(out, times);
  close(in);
  // Some file systems report a delayed write error only at close, so the old target is not
  // replaced until this has succeeded.
  if (close(out) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return Win32FromErrno(err);
  }
  if (rename(temp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return Win32FromErrno(err);
  }
  return S_OK;
}

namespace {

// The caller works from the root down, so the parent should exist by now. For a middle part any
// existing entry is accepted; if it is not a directory, creating the next level fails instead.
HRESULT MakeOneDirectory(std::string_view path, bool last) {
  if (path.size() == 2 && HasDrive(path)) return S_OK;  // "X:" itself
  std::string host;
  if (HRESULT hr = HostOrErrno(path, &host); Failed(hr)) return hr;
  if (mkdir(host.c_str(), 0777) == 0) return S_OK;
  const int err = errno;
  if (err != EEXIST) return HResultFromErrno(err);
  struct stat st;
  // "Already exists" is fine, but not when the whole path names something else than a folder.
  if (last && (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return HResultFromErrno(EEXIST);
  return S_OK;
}

}  // namespace

HRESULT CreateDirectoryPath(std::string_view path) {
  if (path.empty()) return S_OK;
  size_t start = 0;
  if (IsUnc(path)) {
    // Skip "\\server\share\": nothing to create there, and nothing at all without both.
    size_t i = 2;
    for (int k = 0; k < 2; ++k) {
      while (i < path.size() && !IsSep(path[i])) ++i;
      // The first pass steps over the server and its separator, the second over the share. For
      // "\\srv\share\a" the index ends on the separator before "a", and `start` is the position of
      // "a".
      if (i >= path.size() && k == 0) return S_OK;
      if (k == 0) ++i;
    }
    if (i >= path.size()) return S_OK;
    start = i + 1;
  }
  for (size_t i = start; i < path.size(); ++i) {
    // Each separator ends a prefix to create: "D:\a\b" tries "D:", then "D:\a", and the final call
    // below makes the whole path. A separator at index 0 has no name before it.
    if (!IsSep(path[i]) || i == 0) continue;
    if (HRESULT hr = MakeOneDirectory(path.substr(0, i), false); Failed(hr)) return hr;
  }
  return MakeOneDirectory(path, true);
}

HRESULT ShellDeleteFile(std::string_view path) {
  std::string host;
  if (HRESULT hr = HostOrWin32(path, &host); Failed(hr)) return hr;
  if (!host::MoveToTrash(host)) return HResultFromWin32(host::GetLastError());
  return S_OK;
}

HRESULT GetTempDirectory(std::string* path) {
  std::string windows;
  if (!host::DriveMap::Instance().ToWindowsPath(TempHostDirectory(), &windows)) {
    return HResultFromWin32(host::GetLastError());
  }
  *path = WithTrailingSeparator(windows);
  return S_OK;
}

HRESULT CreateTempFile(std::string_view prefix, int* fd, std::string* path) {
  // The explicit length 3 makes the zero byte part of the set; without it the literal would end
  // there and a prefix holding a zero byte would get through.
  if (prefix.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return HResultFromErrno(EINVAL);
  std::string host = TempHostDirectory() + "/" + std::string(prefix) + "XXXXXX.tmp";
  if (host.size() > 1 && host[0] == '/' && host[1] == '/') host.erase(0, 1);
  // The 4 is the length of ".tmp", which tells mkostemps that the X characters to fill in stand
  // before that suffix.
  const int f = mkostemps(host.data(), 4, O_CLOEXEC);
  if (f < 0) return HResultFromErrno(errno);
  std::string windows;
  // A file whose name cannot be given in library form is of no use to the caller, so it is removed
  // again. The error is saved before the cleanup calls.
  if (!host::DriveMap::Instance().ToWindowsPath(host, &windows)) {
    const uint32_t error = host::GetLastError();
    close(f);
    unlink(host.c_str());
    return HResultFromWin32(error);
  }
  if (fd) {
    *fd = f;
  } else {
    // The empty file stays on disk and holds its unique name for the caller, who has to remove it.
    close(f);
  }
  if (path) *path = std::move(windows);
  return S_OK;
}

uint32_t GetDriveType(std::string_view path) {
  if (!HasDrive(path)) return host::DRIVE_NO_ROOT_DIR;
  return host::DriveMap::Instance().DriveType(path[0]);
}

HRESULT GetDiskSpace(std::string_view path, uint64_t* total, uint64_t* free_bytes, uint64_t* used) {
  std::string host;
  if (HRESULT hr = HostOrWin32(path, &host); Failed(hr)) return hr;
  struct statvfs vfs;
  if (statvfs(host.c_str(), &vfs) != 0) return Win32FromErrno(errno);
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0. With 1000 blocks
  // of 4096 bytes and 400 available, the total is 4096000, free 1638400 and used 2457600.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t all = static_cast<uint64_t>(vfs.f_blocks) * unit;
  const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (total) *total = all;
  if (free_bytes) *free_bytes = avail;
  // Blocks reserved for the superuser are not available to the caller, so they count as used.
  if (used) *used = all - avail;
  return S_OK;
}

HRESULT GetClusterSize(std::string_view path, uint32_t* bytes) {
  std::string host;
  if (HRESULT hr = HostOrWin32(path, &host); Failed(hr)) return hr;
  struct statvfs vfs;
  if (statvfs(host.c_str(), &vfs) != 0) return Win32FromErrno(errno);
  if (bytes) *bytes = static_cast<uint32_t>(vfs.f_bsize);
  return S_OK;
}

HRESULT MappedFile::Open(std::string_view path) {
  // Dropping the old file first lets one object be reused, and after a failed Open it is simply
  // closed.
  Close();
  std::string host;
  if (HRESULT hr = HostOrWin32(path, &host); Failed(hr)) return hr;
  const int f = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return Win32FromErrno(errno);
  struct stat st;
  if (fstat(f, &st) != 0) {
    const int err = errno;
    close(f);
    return Win32FromErrno(err);
  }
  // mmap refuses a length of 0, so an empty file keeps a null view. The descriptor is still
  // stored, so is_open() rather than view() tells an empty file from a failed Open.
  if (st.st_size > 0) {
    void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f, 0);
    if (view == MAP_FAILED) {
      const int err = errno;
      close(f);
      return Win32FromErrno(err);
    }
    view_ = static_cast<uint8_t*>(view);
    size_ = static_cast<size_t>(st.st_size);
  }
  fd_ = f;
  return S_OK;
}

void MappedFile::Close() {
  // Needs the size the view was mapped with, so unmap before clearing it. Resetting all three
  // members makes a second call, such as the destructor's, do nothing.
  if (view_) munmap(view_, size_);
  view_ = nullptr;
  size_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace ostak

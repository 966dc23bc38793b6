// Moving files to the freedesktop.org trash: reserve a unique name by creating its .trashinfo
// exclusively, write the original path and the deletion date, then rename the file in.
#include "host/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/clock.h"
#include "host/last_error.h"

namespace ostak::host {

namespace {

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  size_t i = 1;
  for (;;) {
    const size_t j = path.find('/', i);
    const std::string prefix = path.substr(0, j);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Percent-encodes every byte but the unreserved characters and '/'.
std::string UrlEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string DeletionDate() {
  const time_t now = static_cast<time_t>(WallNow().seconds);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The candidate names for a file: "a.mp3", "a.2.mp3", "a.3.mp3", ... The name is cut so that
// "NAME.trashinfo" fits in a directory entry, never inside a UTF-8 character.
std::string Candidate(const std::string& name, int n) {
  std::string stem = name, ext;
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  const size_t limit = 200;
  if (ext.size() > 32) {
    stem += ext;
    ext.clear();
  }
  if (stem.size() + ext.size() > limit) {
    size_t cut = limit - ext.size();
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return n == 1 ? stem + ext : stem + "." + std::to_string(n) + ext;
}

// Trashes into one trash folder; `path_value` is what the .trashinfo records. errno on failure.
bool TrashInto(const std::string& trash, const std::string& host_path, const std::string& path_value,
               std::string* trashed_path) {
  const std::string files = trash + "/files";
  const std::string info = trash + "/info";
  if (!MakeDirs(files) || !MakeDirs(info)) return false;
  const std::string name = host_path.substr(host_path.find_last_of('/') + 1);
  const std::string text =
      "[Trash Info]\nPath=" + UrlEncodePath(path_value) + "\nDeletionDate=" + DeletionDate() + "\n";
  for (int n = 1; n < 100000; ++n) {
    const std::string candidate = Candidate(name, n);
    const std::string info_path = info + "/" + candidate + ".trashinfo";
    const int fd = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    const std::string target = files + "/" + candidate;
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {  // an orphan in files/ keeps its name
      close(fd);
      unlink(info_path.c_str());
      continue;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_errno = errno;
    close(fd);
    if (!written) {
      unlink(info_path.c_str());
      errno = write_errno ? write_errno : EIO;
      return false;
    }
    if (rename(host_path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      unlink(info_path.c_str());
      errno = err;
      return false;
    }
    if (trashed_path) *trashed_path = target;
    return true;
  }
  errno = EEXIST;
  return false;
}

// The mount point of the file system holding the path's directory, and the path with its
// directory resolved (a prefix of which the mount point is).
bool TopDirectory(const std::string& host_path, std::string* top, std::string* real_path) {
  char real[PATH_MAX];
  if (!realpath(Parent(host_path).c_str(), real)) return false;
  std::string cur = real;
  *real_path = (cur == "/" ? "" : cur) + host_path.substr(host_path.find_last_of('/'));
  struct stat st;
  if (stat(cur.c_str(), &st) != 0) return false;
  const dev_t dev = st.st_dev;
  while (cur != "/") {
    const std::string up = Parent(cur);
    struct stat up_st;
    if (stat(up.c_str(), &up_st) != 0 || up_st.st_dev != dev) break;
    cur = up;
  }
  *top = cur;
  return true;
}

}  // namespace

std::string HomeTrashDirectory() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/Trash";
  const char* home = getenv("HOME");
  std::string home_dir = home && home[0] == '/' ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') home_dir = pw->pw_dir;
  }
  if (home_dir.empty()) return {};
  return home_dir + "/.local/share/Trash";
}

bool MoveToTrash(const std::string& host_path, std::string* trashed_path) {
  std::string path = host_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/' || path == "/") {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const std::string home_trash = HomeTrashDirectory();
  if (!home_trash.empty() && TrashInto(home_trash, path, path, trashed_path)) return true;
  if (!home_trash.empty() && errno != EXDEV) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // Another file system: its own trash at the top of the mount, with a relative Path.
  std::string top, real_path;
  if (!TopDirectory(path, &top, &real_path)) {
    SetLastErrorFromErrno(errno ? errno : ENOENT);
    return false;
  }
  const std::string trash = (top == "/" ? "" : top) + "/.Trash-" + std::to_string(getuid());
  const std::string relative = real_path.substr(top == "/" ? 1 : top.size() + 1);
  if (TrashInto(trash, path, relative, trashed_path)) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

}  // namespace ostak::host

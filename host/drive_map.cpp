// The process-wide drive map: drive letters to host directories, and the translation of
// Windows-form paths into host paths that never leave their drive's root.
#include "host/drive_map.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "host/last_error.h"

namespace ostak::host {

namespace {

struct State {
  mutable std::shared_mutex mutex;
  std::map<char, DriveEntry> drives;
};

State& TheState() {
  static State state;
  return state;
}

DriveEntry DriveC() {
  DriveEntry c;
  c.letter = 'C';
  c.root = "/";
  c.type = DRIVE_FIXED;
  return c;
}

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits on both separators, dropping empty and "." parts; ".." removes the last part.
// Answers false when ".." would climb above the first part.
bool LexicalParts(std::string_view text, bool both_separators, std::vector<std::string>* parts) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !(text[j] == '/' || (both_separators && text[j] == '\\'))) ++j;
    std::string_view part = text.substr(i, j - i);
    if (part == "..") {
      if (parts->empty()) return false;
      parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->emplace_back(part);
    }
    i = j + 1;
  }
  return true;
}

std::string JoinHost(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const auto& p : parts) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += p;
  }
  return out.empty() ? "/" : out;
}

// "/a/b/../c/" -> "/a/c"; "" for a relative root.
std::string NormalizeRoot(const std::string& root) {
  if (root.empty() || root[0] != '/') return {};
  std::vector<std::string> parts;
  if (!LexicalParts(root, false, &parts)) parts.clear();
  return JoinHost("/", parts);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperLetter(a[i]) != UpperLetter(b[i])) return false;
  }
  return true;
}

// Replaces each part that does not exist as given by an existing name of its directory that
// differs only in ASCII case (the byte-wise least of several); stops at the first part that
// has no such name.
void FoldCase(const std::string& root, std::vector<std::string>* parts) {
  struct stat whole;
  if (lstat(JoinHost(root, *parts).c_str(), &whole) == 0) return;  // every name exists as given
  std::string dir = root;
  for (auto& part : *parts) {
    std::string exact = JoinHost(dir, {part});
    struct stat st;
    if (lstat(exact.c_str(), &st) != 0) {
      DIR* d = opendir(dir.c_str());
      if (!d) return;
      std::string best;
      while (dirent* e = readdir(d)) {
        std::string_view name(e->d_name);
        if (EqualsNoCase(name, part) && (best.empty() || name < best)) best = name;
      }
      closedir(d);
      if (best.empty()) return;
      part = best;
      exact = JoinHost(dir, {part});
    }
    dir = exact;
  }
}

bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Follows the parts from the (real) root as the kernel would, symbolic links included, and
// answers whether the place reached lies inside the root. Parts that do not exist are taken
// lexically: a missing tail is fine.
bool ResolvesInside(const std::string& real_root, const std::vector<std::string>& parts) {
  std::deque<std::string> todo(parts.begin(), parts.end());
  std::string cur = real_root;
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t slash = cur.find_last_of('/');
      cur = slash == 0 || slash == std::string::npos ? "/" : cur.substr(0, slash);
      continue;
    }
    std::string next = JoinHost(cur, {part});
    if (!missing) {
      struct stat st;
      if (lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > 40) return false;  // ELOOP
        char target[PATH_MAX];
        const ssize_t n = readlink(next.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
        std::string_view t(target, static_cast<size_t>(n));
        if (t[0] == '/') cur = "/";
        std::vector<std::string> link_parts;
        size_t i = 0;
        while (i <= t.size()) {
          size_t j = t.find('/', i);
          if (j == std::string_view::npos) j = t.size();
          if (j > i) link_parts.emplace_back(t.substr(i, j - i));
          i = j + 1;
        }
        todo.insert(todo.begin(), link_parts.begin(), link_parts.end());
        continue;
      }
    }
    cur = std::move(next);
  }
  return Inside(cur, real_root);
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

DriveMap::DriveMap() { TheState().drives['C'] = DriveC(); }

DriveMap& DriveMap::Instance() {
  static DriveMap map;
  return map;
}

void DriveMap::SetDrive(const DriveEntry& entry) {
  DriveEntry e = entry;
  e.letter = UpperLetter(e.letter);
  if (e.letter < 'C' || e.letter > 'Z') return;
  e.root = NormalizeRoot(e.root);
  State& s = TheState();
  std::unique_lock lock(s.mutex);
  s.drives[e.letter] = std::move(e);
}

void DriveMap::RemoveDrive(char letter) {
  letter = UpperLetter(letter);
  if (letter == 'C') return;  // always present
  State& s = TheState();
  std::unique_lock lock(s.mutex);
  s.drives.erase(letter);
}

std::optional<DriveEntry> DriveMap::Drive(char letter) const {
  State& s = TheState();
  std::shared_lock lock(s.mutex);
  auto it = s.drives.find(UpperLetter(letter));
  if (it == s.drives.end()) return std::nullopt;
  return it->second;
}

std::vector<DriveEntry> DriveMap::Drives() const {
  State& s = TheState();
  std::shared_lock lock(s.mutex);
  std::vector<DriveEntry> out;
  for (const auto& [letter, entry] : s.drives) out.push_back(entry);
  return out;
}

uint32_t DriveMap::LogicalDrivesMask() const {
  State& s = TheState();
  std::shared_lock lock(s.mutex);
  uint32_t mask = 0;
  for (const auto& [letter, entry] : s.drives) mask |= 1u << (letter - 'A');
  return mask;
}

uint32_t DriveMap::DriveType(char letter) const {
  auto e = Drive(letter);
  return e ? e->type : DRIVE_NO_ROOT_DIR;
}

bool DriveMap::ToHostPath(std::string_view windows_path, std::string* host_path) const {
  return ToHostPath(windows_path, host_path, 0);
}

bool DriveMap::ToHostPath(std::string_view windows_path, std::string* host_path, uint32_t flags) const {
  // "X:" then the path; no UNC, device ("\\?\", "\\.\") or drive-less forms.
  if (windows_path.size() < 2 || windows_path[1] != ':' || windows_path.find('\0') != std::string_view::npos) {
    return Fail(ERROR_INVALID_NAME);
  }
  const char letter = UpperLetter(windows_path[0]);
  if (letter < 'A' || letter > 'Z') return Fail(ERROR_INVALID_NAME);
  auto entry = Drive(letter);
  if (!entry || entry->root.empty()) return Fail(ERROR_PATH_NOT_FOUND);

  // "X:rest" has no current directory of its drive here: it is taken from the root.
  std::vector<std::string> parts;
  if (!LexicalParts(windows_path.substr(2), true, &parts)) return Fail(ERROR_ACCESS_DENIED);

  if (flags & kFoldCase) FoldCase(entry->root, &parts);

  if (entry->root != "/") {
    char real[PATH_MAX];
    if (!realpath(entry->root.c_str(), real)) return Fail(ERROR_PATH_NOT_FOUND);
    if (!ResolvesInside(real, parts)) return Fail(ERROR_ACCESS_DENIED);
  }
  *host_path = JoinHost(entry->root, parts);
  // A trailing separator stays, so that the host refuses a file named as a folder
  // ("E:\\Song.MP3\\" is no file: open, stat and unlink answer ENOTDIR) while folders keep
  // working with it.
  const char last = windows_path.back();
  if (!parts.empty() && (last == '\\' || last == '/')) host_path->push_back('/');
  return true;
}

bool DriveMap::ToWindowsPath(std::string_view host_path, std::string* windows_path) const {
  if (host_path.empty() || host_path[0] != '/' || host_path.find('\0') != std::string_view::npos) {
    return Fail(ERROR_INVALID_NAME);
  }
  std::vector<std::string> parts;
  // Host paths are absolute: ".." at the top stays at "/", as the kernel does.
  size_t i = 0;
  while (i <= host_path.size()) {
    size_t j = host_path.find('/', i);
    if (j == std::string_view::npos) j = host_path.size();
    std::string_view part = host_path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  const std::string path = JoinHost("/", parts);

  const DriveEntry* best = nullptr;
  State& s = TheState();
  std::shared_lock lock(s.mutex);
  for (const auto& [letter, entry] : s.drives) {
    if (entry.root.empty() || !Inside(path, entry.root)) continue;
    if (!best || entry.root.size() > best->root.size()) best = &entry;
  }
  if (!best) return Fail(ERROR_PATH_NOT_FOUND);
  std::string out;
  out.push_back(best->letter);
  out += ":\\";
  std::string_view rest = std::string_view(path).substr(best->root == "/" ? 1 : best->root.size());
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  *windows_path = std::move(out);
  return true;
}

void DriveMap::ResetForTesting() {
  State& s = TheState();
  std::unique_lock lock(s.mutex);
  s.drives.clear();
  s.drives['C'] = DriveC();
}

}  // namespace ostak::host

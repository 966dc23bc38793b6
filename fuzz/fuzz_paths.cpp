// Fuzz target: path canonicalisation and the drive map's translation over arbitrary text. No
// result may climb out of its root, lexically or through the symbolic links of a small drive.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "fuzz/fuzz_input.h"
#include "host/drive_map.h"

namespace {

using ostak::fuzz::Check;

// Drive D: over a small tree with links inside and out.
struct Drive {
  // The symlinks are made under the temporary directory before "/d" is appended to root, so ".."
  // inside /d still lands in a real directory that lies outside the drive.
  std::string root, real_root;
  Drive() {
    char tmpl[] = "/tmp/fuzz_paths_XXXXXX";
    Check(mkdtemp(tmpl) != nullptr);
    root = tmpl;
    mkdir((root + "/d").c_str(), 0700);
    mkdir((root + "/d/Sub").c_str(), 0700);
    symlink("/", (root + "/d/out").c_str());
    symlink("..", (root + "/d/up").c_str());
    symlink("Sub", (root + "/d/in").c_str());
    symlink("../../etc", (root + "/d/Sub/esc").c_str());
    symlink("nowhere/../../x", (root + "/d/dangle").c_str());
    root += "/d";
    char real[PATH_MAX];
    Check(realpath(root.c_str(), real) != nullptr);
    // The temporary directory may itself be reached through a link, so resolved paths are compared
    // with this form and unresolved ones with root.
    real_root = real;
    ostak::host::DriveEntry e;
    e.letter = 'D';
    e.root = root;
    ostak::host::DriveMap::Instance().SetDrive(e);
  }
  // rmdir takes only empty directories, so the links go first, then Sub, then /d; cutting the two
  // characters of "/d" leaves the mkdtemp directory for last.
  ~Drive() {
    for (const char* link : {"/out", "/up", "/in", "/Sub/esc", "/dangle"}) unlink((root + link).c_str());
    rmdir((root + "/Sub").c_str());
    rmdir(root.c_str());
    rmdir(root.substr(0, root.size() - 2).c_str());
  }
};

// The character after the prefix must be a slash: "/t/d/x" is under "/t/d", "/t/dx" is not.
bool Under(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool HasDotParts(std::string_view path, std::string_view seps) {
  size_t i = 0;
  // With <= an empty last part is visited too; when no separator is left, j is the size, i becomes
  // size + 1 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j + 1;
  }
  return false;
}

// Where the kernel would end up: the real path of the longest existing prefix, then the rest.
std::string Physical(const std::string& host) {
  std::string prefix = host, rest;
  char real[PATH_MAX];
  // For "/t/d/in/new", realpath fails, "/new" moves to rest, and "/t/d/in" then resolves to
  // "/t/d/Sub", giving "/t/d/Sub/new".
  while (!realpath(prefix.c_str(), real)) {
    const size_t slash = prefix.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/" + rest;
    rest = prefix.substr(slash) + rest;
    prefix.resize(slash);
  }
  return std::string(real) + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  // Static, so the tree is built and drive D: registered once per process, not once per input.
  static Drive drive;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string canonical;
  if (Succeeded(CanonicalizePath(text, &canonical))) {
    // A leading ".\" stays only where the rest would read as a drive.
    const bool keeps_dot = canonical.size() >= 4 && canonical.compare(0, 2, ".\\") == 0 && canonical[3] == ':';
    Check(!HasDotParts(keeps_dot ? std::string_view(canonical).substr(2) : std::string_view(canonical), "\\"));
    // OR with 0x20 folds the letter's case ('C' 0x43 becomes 'c' 0x63); the check below still
    // expects the letter as it was written.
    if (text.size() >= 2 && text[1] == ':' && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z')) {
      Check(canonical.compare(0, 3, std::string{text[0], ':', '\\'}) == 0);
    }
    std::string again;
    // Canonicalising a canonical path must succeed and change nothing.
    Check(Succeeded(CanonicalizePath(canonical, &again)) && again == canonical);
  }
  std::string absolute;
  // Empty or rooted text, and text handed back unchanged, is exempt from the dot check.
  if (Succeeded(MakeAbsolutePath("C:\\base\\dir", text, &absolute)) && !text.empty() && text[0] != '\\' &&
      text[0] != '/' && absolute != text) {
    Check(!HasDotParts(absolute, "\\"));
  }
  (void)MakeRelativePath("C:\\base\\dir", text);
  (void)GetFileName(text), (void)GetDirectory(text), (void)GetExtension(text), (void)GetBaseName(text);
  const std::string name = SanitizeFileName(text);
  // The explicit length 11 keeps the closing NUL in the set of forbidden characters.
  Check(name.find_first_of(std::string_view("\"'*/:<>?\\|\0", 11)) == std::string::npos);
  Check(SanitizeFileName(name) == name);

  const host::DriveMap& map = host::DriveMap::Instance();
  for (uint32_t flags : {0u, host::DriveMap::kFoldCase}) {
    std::string host_path;
    if (map.ToHostPath("D:\\" + text, &host_path, flags)) {
      Check(Under(host_path, drive.root));
      Check(!HasDotParts(host_path, "/"));
      Check(Under(Physical(host_path), drive.real_root));
    }
  }
  std::string c_path;
  // This target sets no root for C:, so just an absolute result without dot parts is required.
  if (map.ToHostPath("C:" + text, &c_path)) Check(c_path[0] == '/' && !HasDotParts(c_path, "/"));
  std::string windows;
  if (map.ToWindowsPath("/" + text, &windows)) Check(windows.compare(1, 2, ":\\") == 0);
  return 0;
}

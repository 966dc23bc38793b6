// Placement of new items on a mass-storage player's drives and the record-to-bag conversion.
#include "player/msc/msc_content_mapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/codec_table.h"
#include "core/collation.h"
#include "core/paths.h"
#include "core/text.h"
#include "host/last_error.h"
#include "media/attribute_copy.h"
#include "media/track_naming.h"

namespace ostak {
namespace {

constexpr int32_t kAutosyncOption = 0x400;

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The parts of a relative path joined with '\' after the empty ones are dropped; false when a
// part is "." or ".." or holds a colon (a drive letter or a stream name).
bool PlainRelativePath(const std::string& relative, std::string* out) {
  out->clear();
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (!part.empty()) {
      if (part == "." || part == ".." || part.find(':') != std::string::npos) return false;
      if (!out->empty()) out->push_back('\\');
      *out += part;
    }
    start = end + 1;
  }
  return true;
}

// Creates the file exclusively: 0, EEXIST's errno form when a file of that name (in any case)
// exists, or the failure.
// The host path of a candidate name; a name the drive refuses (one through a link off it) is
// answered in the errno form.
HRESULT CandidateHostPath(const std::string& path, std::string* host) {
  if (HostPathOf(path, host)) return S_OK;
  const uint32_t error = host::GetLastError();
  return HResultFromErrno(error == host::ERROR_ACCESS_DENIED  ? EACCES
                          : error == host::ERROR_INVALID_NAME ? EINVAL
                                                              : ENOENT);
}

HRESULT ClaimFile(const std::string& path) {
  std::string host;
  if (HRESULT hr = CandidateHostPath(path, &host); Failed(hr)) return hr;
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return HResultFromErrno(errno);
  ::close(fd);
  return S_OK;
}

// 0 when nothing (not even a dangling link) has the name, EEXIST's errno form when something
// has, or the failure; nothing is made.
HRESULT NameIsFree(const std::string& path) {
  std::string host;
  if (HRESULT hr = CandidateHostPath(path, &host); Failed(hr)) return hr;
  struct stat st;
  if (::lstat(host.c_str(), &st) == 0) return HResultFromErrno(EEXIST);
  return errno == ENOENT ? S_OK : HResultFromErrno(errno);
}

// Tries base + extension, then base_01 + extension ... base_99 + extension, with `take`; a name
// that `take` finds taken (EEXIST's errno form) gives way to the next. *base becomes the name
// taken; all 100 taken: *base empty, E_NOTIMPL; another failure is answered and *base stays.
template <typename Take>
HRESULT TakeUniqueName(std::string* base, const std::string& extension, Take take) {
  for (int i = 0; i <= 99; ++i) {
    const std::string candidate = i == 0 ? *base + extension : FormatString("%s_%02d", base->c_str(), i) + extension;
    const HRESULT hr = take(candidate);
    if (hr == S_OK) {
      *base = candidate;
      return S_OK;
    }
    if (hr != HResultFromErrno(EEXIST)) return hr;
  }
  base->clear();
  return E_NOTIMPL;
}

// The first bytes of a name up to `limit`, in whole UTF-8 characters; a cut that ends in blanks
// or dots loses them, as the players' FAT volumes would.
std::string CutName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  std::string cut(limit + 1, '\0');
  CopyUtf8Bounded(cut.data(), name.c_str(), cut.size());
  cut.resize(std::strlen(cut.c_str()));
  return SanitizeFileName(cut);
}

// Cuts the file name so that it, the "_NN" of a numbered name and the extension fit in `room`
// bytes, keeping the extension (ShortenNameKeepExtension: whole UTF-8 characters).
std::string FitFileName(const std::string& name, const std::string& extension, size_t room) {
  constexpr size_t kNumber = 3;  // "_NN"
  if (room <= kNumber + extension.size()) return std::string();
  room -= kNumber;
  if (name.size() + extension.size() <= room) return name;
  if (extension.empty()) return CutName(name, room);
  const std::string whole = name + extension;
  std::string cut(room + 1, '\0');
  ShortenNameKeepExtension(cut.data(), whole.c_str(), cut.size());
  cut.resize(std::strlen(cut.c_str()));
  if (cut.size() < extension.size() || cut.compare(cut.size() - extension.size(), extension.size(), extension) != 0) {
    return std::string();
  }
  cut.resize(cut.size() - extension.size());
  return SanitizeFileName(cut);
}

// The folders of a plan within the limits: each name at most kMscNameBytes, and all of them
// short enough to leave the file name kMscMinNameRoom bytes under the path limit; while they do
// not, the longest is halved. False when a folder is cut to nothing.
bool FitFolders(std::vector<std::string>* folders, size_t fixed) {
  for (std::string& part : *folders) part = CutName(part, kMscNameBytes);
  for (;;) {
    size_t total = fixed;
    size_t longest = 0;
    for (size_t i = 0; i < folders->size(); ++i) {
      if ((*folders)[i].empty()) return false;
      total += (*folders)[i].size() + 1;
      if ((*folders)[i].size() > (*folders)[longest].size()) longest = i;
    }
    if (folders->empty() || total + kMscMinNameRoom < kMaxPath) return true;
    std::string& part = (*folders)[longest];
    part = CutName(part, part.size() / 2);
  }
}

}  // namespace

const std::set<std::string>& MscTrackAttributeNames() {
  static const std::set<std::string> names = {
      "title", "artist",  "source", "genre",   "codec", "type", "length", "duration", "samplerate",
      "year",  "tracknr", "offset", "bitrate", "rid",   "drm",  "ctime",  "fid",      "fid_generation",
  };
  return names;
}

HRESULT MscPlanItemPath(const AttributeBagHolder& item, char drive_letter, std::string* base, std::string* extension) {
  if (!IsDriveLetter(drive_letter) || !item.get()) return E_INVALIDARG;
  std::string pattern = Utf8ToAnsi(item.GetString("file_format"));
  const std::string type = Utf8ToAnsi(item.GetString("type"));
  if (pattern.empty()) {
    if (type == "tune") pattern = kMscTrackPattern;
    if (type == "playlist") pattern = kMscPlaylistPattern;
  }
  std::string relative;
  const std::string expanded = ExpandTrackFileName(pattern, item.get());
  if (!PlainRelativePath(expanded, &relative)) return HResultFromWin32(host::ERROR_INVALID_NAME);
  // A pattern whose last code gave nothing ("Music\%N" of a title of dots) ends in a separator:
  // its last folder is not the file's name.
  const bool names_file = !expanded.empty() && expanded.back() != '\\' && expanded.back() != '/';
  if (!names_file) relative = JoinPath(relative, "");
  if (!names_file || SanitizeFileName(GetFileName(relative)).empty()) {
    // The pattern named no file: the name of the item's own path, without its extension; a
    // title that leaves no name (only dots or blanks) and no path give the type's word.
    std::string name = GetFileName(Utf8ToAnsi(item.GetString("path")));
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    name = SanitizeFileName(name);
    if (name.empty() && type == "tune") name = kMscUnnamedTrack;
    if (name.empty() && type == "playlist") name = kMscUnnamedPlaylist;
    if (name.empty()) return HResultFromWin32(host::ERROR_INVALID_NAME);
    relative = JoinPath(GetDirectory(relative), name);
  }
  extension->clear();
  if (type == "tune") {
    const std::string codec_extension = GetCodecFileExtension(Utf8ToAnsi(item.GetString("codec")));
    if (!codec_extension.empty()) *extension = "." + codec_extension;
  } else if (type == "playlist") {
    *extension = ".m3u";
  }
  // Every name fits the file system's limit and the whole path the library's.
  const std::string root = FormatString("%c:\\", Upper(drive_letter));
  std::vector<std::string> folders;
  const std::string directory = GetDirectory(relative);
  for (size_t start = 0; start < directory.size();) {
    size_t end = directory.find('\\', start);
    if (end == std::string::npos) end = directory.size();
    folders.push_back(directory.substr(start, end - start));
    start = end + 1;
  }
  if (!FitFolders(&folders, root.size())) return HResultFromWin32(host::ERROR_INVALID_NAME);
  std::string path = root;
  for (const std::string& part : folders) path += part + "\\";
  const size_t room = std::min(kMscNameBytes, kMaxPath - 1 - path.size());
  const std::string name = FitFileName(GetFileName(relative), *extension, room);
  if (name.empty()) return HResultFromWin32(host::ERROR_INVALID_NAME);
  *base = path + name;
  return S_OK;
}

namespace {

// MscPlanItemPath, its folders made, then the first name of TakeUniqueName that `take` takes.
template <typename Take>
HRESULT PlanAndTakeName(std::string* path, const AttributeBagHolder& item, char drive_letter, Take take) {
  std::string base, extension;
  HRESULT hr = MscPlanItemPath(item, drive_letter, &base, &extension);
  if (Failed(hr)) return hr;
  hr = CreateDirectoryPath(GetDirectory(base));
  if (Failed(hr)) return hr;
  hr = TakeUniqueName(&base, extension, take);
  if (Failed(hr)) return hr;
  *path = std::move(base);
  return S_OK;
}

}  // namespace

HRESULT MscStoreItemAsFile(std::string* path, const AttributeBagHolder& item, char drive_letter) {
  return PlanAndTakeName(path, item, drive_letter, ClaimFile);
}

HRESULT MscChooseNewItemPath(std::string* path, const AttributeBagHolder& item, char drive_letter) {
  return PlanAndTakeName(path, item, drive_letter, NameIsFree);
}

HRESULT CreateUniqueFile(std::string* base, const std::string& extension) {
  return TakeUniqueName(base, extension, ClaimFile);
}

HRESULT MscPlaceNewFile(const std::string& temp, std::string* path, const AttributeBagHolder& item, char drive_letter) {
  // The rename never replaces a file, so two writers can never take the same name.
  return PlanAndTakeName(path, item, drive_letter,
                         [&temp](const std::string& candidate) { return RenameFile(temp, candidate); });
}

bool MscItemToFileInfo(IAttributeSet* record, const std::vector<std::string>& roots, uint16_t* storage_index,
                       AttributeBagHolder* file) {
  if (!record || !file || !file->get()) return false;
  const std::string type = record->GetString("type");
  if (type != "tune" && type != "playlist") return false;
  CopyAttributesOnly(RefPtr<IAttributeSet>(file->get()), RefPtr<IAttributeSet>(record), MscTrackAttributeNames());
  const std::string path = record->GetString("path");
  file->SetString("name", path);
  file->SetString("path", path);
  std::string flags;
  if (record->GetInt("options") & kAutosyncOption) {
    TokenListAdd(flags, "autosync");
  } else {
    TokenListNormalize(flags);
  }
  file->SetString("flags", flags);
  if (path.empty()) return false;
  for (size_t i = 0; i < roots.size() && i <= 0xFFFF; ++i) {
    if (!roots[i].empty() && Upper(roots[i][0]) == Upper(path[0])) {
      *storage_index = static_cast<uint16_t>(i);
      return true;
    }
  }
  return false;
}

}  // namespace ostak

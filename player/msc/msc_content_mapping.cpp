// Placement of new items on a mass-storage player's drives and the record-to-bag conversion.
#include "player/msc/msc_content_mapping.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/codec_table.h"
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
HRESULT ClaimFile(const std::string& path) {
  std::string host;
  if (!HostPathOf(path, &host)) {
    const uint32_t error = host::GetLastError();
    return HResultFromErrno(error == host::ERROR_ACCESS_DENIED  ? EACCES
                            : error == host::ERROR_INVALID_NAME ? EINVAL
                                                                : ENOENT);
  }
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return HResultFromErrno(errno);
  ::close(fd);
  return S_OK;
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
  if (!PlainRelativePath(ExpandTrackFileName(pattern, item.get()), &relative)) {
    return HResultFromWin32(host::ERROR_INVALID_NAME);
  }
  if (SanitizeFileName(GetFileName(relative)).empty()) {
    // The pattern named no file: the name of the item's own path, without its extension.
    std::string name = GetFileName(Utf8ToAnsi(item.GetString("path")));
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    name = SanitizeFileName(name);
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
  *base = FormatString("%c:\\", Upper(drive_letter)) + relative;
  return S_OK;
}

HRESULT MscStoreItemAsFile(std::string* path, const AttributeBagHolder& item, char drive_letter) {
  std::string base, extension;
  HRESULT hr = MscPlanItemPath(item, drive_letter, &base, &extension);
  if (Failed(hr)) return hr;
  hr = CreateDirectoryPath(GetDirectory(base));
  if (Failed(hr)) return hr;
  hr = CreateUniqueFile(&base, extension);
  if (Failed(hr)) return hr;
  *path = std::move(base);
  return S_OK;
}

HRESULT CreateUniqueFile(std::string* base, const std::string& extension) {
  for (int i = 0; i <= 99; ++i) {
    const std::string candidate = i == 0 ? *base + extension : FormatString("%s_%02d", base->c_str(), i) + extension;
    const HRESULT hr = ClaimFile(candidate);
    if (hr == S_OK) {
      *base = candidate;
      return S_OK;
    }
    if (hr != HResultFromErrno(EEXIST)) return hr;
  }
  base->clear();
  return E_NOTIMPL;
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

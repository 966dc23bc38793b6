// The tar volume: one scan of the archive's headers into a list of entries and a map from
// normalised path to entry, then file and directory objects over the entries.
//
// The headers are read here rather than through a tar library: the volume must hand out member
// data in place from the caller's bytes, skip zero blocks to the end without an end-of-archive
// test, let a later member replace an earlier one, and read GNU long-name and extended-header
// members as the plain headers they are rather than apply them to the next member; a general
// tar reader does none of these.
#include "player/omfs/tar_volume.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/trace.h"

namespace ostak {

namespace {

constexpr uint64_t kBlock = 512;
constexpr uint64_t kMagicOffset = 257;
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

// Header fields: offset and size.
struct Field {
  size_t offset;
  size_t size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kTypeflag{156, 1};
constexpr Field kLinkname{157, 100};
constexpr Field kDevmajor{329, 8};
constexpr Field kDevminor{337, 8};
constexpr Field kPrefix{345, 155};

struct TarEntry {
  const uint8_t* data = nullptr;  // the member's bytes (header + 512); none for the made-up root
  std::string name;               // base name
  std::string path;
  std::string parent;
  uint32_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;
  char typeflag = '0';
  std::string linkname;
  uint64_t devmajor = 0;
  uint64_t devminor = 0;
  std::string prefix;
  std::vector<size_t> children;  // entry indexes in scan order
};

struct TarArchive {
  std::vector<TarEntry> entries;  // entries[0] is the root
  std::map<std::string, size_t, std::less<>> paths;
};

// A text field up to its first NUL, never past the field.
std::string TextField(const uint8_t* header, Field f) {
  const char* p = reinterpret_cast<const char*>(header + f.offset);
  return std::string(p, strnlen(p, f.size));
}

// An octal field read as strtol reads base 8: leading blanks skipped, digits up to the first
// other character (or NUL, or the field's end); an empty field is 0. Twelve digits at most, so
// the value fits 64 bits.
uint64_t OctalField(const uint8_t* header, Field f) {
  const uint8_t* p = header + f.offset;
  const uint8_t* end = p + f.size;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  uint64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '7'; ++p) value = value * 8 + (*p - '0');
  return value;
}

// The kind VolumeEntryInfo reports for a typeflag.
uint32_t KindOf(char typeflag) {
  switch (typeflag) {
    case '5': return kVolumeEntryDirectory;
    case '1': return 2;
    case '2': return 3;
    case '3': return 4;
    case '4': return 5;
    case '6': return 6;
    default: return kVolumeEntryFile;
  }
}

// A header name as a path: one trailing "/" and one leading "./" dropped, "." the root. False
// for a name the volume does not take: an absolute one, or one with an empty, "." or ".."
// component.
bool NormaliseMemberName(std::string name, std::string* path) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
  if (name == ".") name.clear();
  if (name.empty()) {
    path->clear();
    return true;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view component(name.data() + start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  *path = std::move(name);
  return true;
}

void ParseHeader(const uint8_t* header, TarEntry* e) {
  e->data = header + kBlock;
  e->mode = static_cast<uint32_t>(OctalField(header, kMode) & 0xFFF);
  e->uid = OctalField(header, kUid);
  e->gid = OctalField(header, kGid);
  e->size = OctalField(header, kSize);
  e->mtime = OctalField(header, kMtime);
  e->typeflag = header[kTypeflag.offset] ? static_cast<char>(header[kTypeflag.offset]) : '0';
  e->linkname = TextField(header, kLinkname);
  e->devmajor = OctalField(header, kDevmajor);
  e->devminor = OctalField(header, kDevminor);
  e->prefix = TextField(header, kPrefix);
}

// Adds one scanned member. A later member of the same path takes the earlier one's place in the
// map and in its parent's list; a directory that replaces a directory keeps the children found
// so far.
void AddEntry(TarArchive* archive, TarEntry entry) {
  if (entry.path.empty()) {
    // "./" describes the root, which stays a directory with the children it has.
    TarEntry& root = archive->entries[0];
    entry.children = std::move(root.children);
    root = std::move(entry);
    return;
  }
  size_t slash = entry.path.rfind('/');
  entry.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  entry.parent = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
  size_t index = archive->entries.size();
  auto earlier = archive->paths.find(entry.path);
  if (earlier != archive->paths.end()) {
    TarEntry& old = archive->entries[earlier->second];
    if (entry.typeflag == '5' && old.typeflag == '5') entry.children = std::move(old.children);
  }
  const std::string parent = entry.parent;
  const std::string path = entry.path;
  archive->entries.push_back(std::move(entry));
  auto parent_it = archive->paths.find(parent);
  if (parent_it != archive->paths.end()) {
    std::vector<size_t>& siblings = archive->entries[parent_it->second].children;
    auto old_place =
        earlier == archive->paths.end() ? siblings.end() : std::find(siblings.begin(), siblings.end(), earlier->second);
    if (old_place != siblings.end()) {
      *old_place = index;
    } else {
      siblings.push_back(index);
    }
  }
  archive->paths[path] = index;
}

void Scan(const uint8_t* data, uint64_t length, TarArchive* archive) {
  TarEntry root;
  root.mode = 0777;
  root.typeflag = '5';
  archive->entries.push_back(std::move(root));
  archive->paths[""] = 0;

  uint64_t pos = 0;
  while (pos < length) {
    if (data[pos] == 0) {
      pos += kBlock;
      continue;
    }
    if (length - pos < kBlock) {
      OSTAK_TRACE("tar: %llu bytes at offset %llu are too few for a header; scan ends\n",
                  static_cast<unsigned long long>(length - pos), static_cast<unsigned long long>(pos));
      return;
    }
    const uint8_t* header = data + pos;
    TarEntry entry;
    ParseHeader(header, &entry);
    const std::string name = TextField(header, kName);
    const uint64_t data_start = pos + kBlock;
    const uint64_t size = entry.size;
    if (size > length - data_start) {
      OSTAK_TRACE("tar: member \"%s\" of %llu bytes runs past the end of the archive; scan ends\n", name.c_str(),
                  static_cast<unsigned long long>(size));
      return;
    }
    if (!NormaliseMemberName(name, &entry.path)) {
      OSTAK_TRACE("tar: member \"%s\" skipped: not a relative path of plain names\n", name.c_str());
    } else if (entry.path.empty() && entry.typeflag != '5') {
      OSTAK_TRACE("tar: member \"%s\" skipped: the root can only be a directory\n", name.c_str());
    } else {
      AddEntry(archive, std::move(entry));
    }
    pos = data_start + (size + kBlock - 1) / kBlock * kBlock;
  }
}

bool ReadableMode(uint32_t mode) { return (mode & kVolumeRead) && !(mode & (kVolumeWrite | kVolumeTruncate)); }

void FillInfo(const TarEntry& e, VolumeEntryInfo* info) {
  info->kind = KindOf(e.typeflag);
  info->size = e.size;
  info->allocated = e.size;
  info->mtime = e.mtime;
}

class TarFile : public IVolumeFile {
 public:
  TarFile(std::shared_ptr<const TarArchive> archive, const TarEntry* entry)
      : archive_(std::move(archive)), entry_(entry) {}

  HRESULT GetInfo(VolumeEntryInfo* info) override {
    FillInfo(*entry_, info);
    return S_OK;
  }

  HRESULT Read(void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    if (position_ > entry_->size) return S_FALSE;
    uint64_t n = std::min<uint64_t>(length, entry_->size - position_);
    if (n) std::memcpy(buffer, entry_->data + position_, n);
    position_ += n;
    *done = static_cast<uint32_t>(n);
    return S_OK;
  }

  HRESULT Write(const void*, uint32_t, uint32_t* done) override {
    *done = 0;
    return E_NOTIMPL;
  }

  // The position stays within 0..size; from the end it is the size whatever the offset.
  HRESULT Seek(int64_t offset, uint32_t origin) override {
    const uint64_t size = entry_->size;
    uint64_t base;
    switch (origin) {
      case kSeekStart: base = 0; break;
      case kSeekCurrent: base = position_; break;
      case kSeekEnd: position_ = size; return S_OK;
      default: return E_OUT_OF_RANGE;
    }
    if (offset < 0) {
      uint64_t back = 0 - static_cast<uint64_t>(offset);
      position_ = back > base ? 0 : base - back;
    } else {
      position_ = std::min<uint64_t>(size, base + std::min<uint64_t>(static_cast<uint64_t>(offset), size));
    }
    return S_OK;
  }

  HRESULT Tell(uint64_t* position) override {
    *position = position_;
    return S_OK;
  }
  HRESULT Flush() override { return E_NOTIMPL; }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<const TarArchive> archive_;
  const TarEntry* entry_;
  uint64_t position_ = 0;
};

class TarDirectory : public IVolumeDirectory {
 public:
  TarDirectory(std::shared_ptr<const TarArchive> archive, const TarEntry* entry)
      : archive_(std::move(archive)), entry_(entry) {}

  HRESULT GetInfo(VolumeEntryInfo* info) override {
    FillInfo(*entry_, info);
    return S_OK;
  }

  HRESULT ReadDir(std::string* name) override {
    if (next_ >= entry_->children.size()) return E_END_OF_FILE;
    *name = archive_->entries[entry_->children[next_++]].name;
    return S_OK;
  }

  HRESULT Rewind() override {
    next_ = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<const TarArchive> archive_;
  const TarEntry* entry_;
  size_t next_ = 0;
};

class TarVolume : public IVolume {
 public:
  explicit TarVolume(std::shared_ptr<const TarArchive> archive) : archive_(std::move(archive)) {}

  HRESULT Close() override { return S_OK; }
  HRESULT GetStorageInfo(VolumeStorageInfo*) override { return E_NOTIMPL; }
  HRESULT Rename(const std::string&, const std::string&) override { return E_NOTIMPL; }

  HRESULT OpenEntry(const std::string& path, RefPtr<IVolumeEntry>* out) override {
    const TarEntry* e = Find(path);
    if (!e) return E_NOT_FOUND;
    if (e->typeflag == '5') return CreateInto<TarDirectory>(out, archive_, e);
    return CreateInto<TarFile>(out, archive_, e);
  }

  HRESULT OpenFile(const std::string& path, uint32_t mode, RefPtr<IVolumeFile>* out) override {
    if (!ReadableMode(mode)) return E_NOTIMPL;
    const TarEntry* e = Find(path);
    if (!e) return E_NOT_FOUND;
    if (e->typeflag == '5') return E_BAD_FILE_TYPE;
    return CreateInto<TarFile>(out, archive_, e);
  }

  HRESULT OpenDirectory(const std::string& path, uint32_t mode, RefPtr<IVolumeDirectory>* out) override {
    if (!ReadableMode(mode)) return E_NOTIMPL;
    const TarEntry* e = Find(path);
    if (!e) return E_NOT_FOUND;
    if (e->typeflag != '5') return E_BAD_FILE_TYPE;
    return CreateInto<TarDirectory>(out, archive_, e);
  }

  HRESULT Remove(const std::string&) override { return E_NOTIMPL; }
  HRESULT Check(IProgressSink*) override { return S_OK; }
  platform::RBlockDevice* GetDevice() override { return nullptr; }

 private:
  // Every "\" taken as "/" and one leading "/" dropped.
  const TarEntry* Find(const std::string& path) const {
    std::string key = path;
    std::replace(key.begin(), key.end(), '\\', '/');
    std::string_view lookup(key);
    if (!lookup.empty() && lookup.front() == '/') lookup.remove_prefix(1);
    auto it = archive_->paths.find(lookup);
    return it == archive_->paths.end() ? nullptr : &archive_->entries[it->second];
  }

  std::shared_ptr<const TarArchive> archive_;
};

}  // namespace

HRESULT IsTarArchive(ISeekableStream* stream) {
  if (!stream) return E_BAD_PARAMETER;
  HRESULT answer;
  if (Failed(stream->Seek(kMagicOffset))) {
    answer = E_END_OF_FILE;
  } else {
    char magic[sizeof kGnuMagic];
    uint32_t have = 0;
    answer = S_OK;
    while (have < sizeof magic) {
      uint32_t got = 0;
      HRESULT hr = stream->Read(magic + have, sizeof magic - have, &got);
      if (Failed(hr)) {
        answer = hr;
        break;
      }
      have += std::min<uint32_t>(got, sizeof magic - have);
      if (hr == S_FALSE || got == 0) break;
    }
    if (answer == S_OK)
      answer = have == sizeof magic && std::memcmp(magic, kGnuMagic, sizeof magic) == 0 ? S_OK : S_FALSE;
  }
  HRESULT rewind = stream->Seek(0);
  return Failed(rewind) && Succeeded(answer) ? rewind : answer;
}

HRESULT CreateTarVolume(const void* data, uint64_t length, std::unique_ptr<IVolume>* out) {
  if (!out || (!data && length)) return E_BAD_PARAMETER;
  try {
    auto archive = std::make_shared<TarArchive>();
    Scan(static_cast<const uint8_t*>(data), length, archive.get());
    *out = std::make_unique<TarVolume>(std::move(archive));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace ostak

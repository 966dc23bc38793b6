// The device-independent half of the volume layer: the stream over a volume file, opening a
// file by path with the channel's open flags, path joining, and the tree copier that puts a
// firmware package's tree onto a player's disk.
#include "player/omfs/volume.h"

#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "core/streams.h"
#include "core/trace.h"

namespace ostak {

namespace {

constexpr uint32_t kOpenVolumeKnownFlags =
    kOpenVolumeRead | kOpenVolumeWrite | kOpenVolumeReadWriteCreate | kOpenVolumeTruncate;
constexpr uint32_t kCopyBufferSize = 0x10000;
constexpr int32_t kCopyProgressDivisor = 20;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A path as the volume layer passes it on: one leading separator and one trailing "/" are
// allowed; otherwise every component must be a real name (not empty, ".", or ".."). The empty
// path (the volume's root) is allowed only where a directory is meant.
bool IsCleanVolumePath(std::string_view path, bool allow_root) {
  if (!path.empty() && IsSeparator(path.front())) path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return allow_root;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// A name read from a directory: one path component.
bool IsCleanName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (IsSeparator(c)) return false;
  }
  return true;
}

// ISeekableStream over a volume file.
class VolumeFileStream : public ISeekableStream {
 public:
  explicit VolumeFileStream(RefPtr<IVolumeFile> file) : file_(std::move(file)) {}

  // A read that brings no byte and no error is the end of the data.
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    *count = 0;
    HRESULT hr = file_->Read(dst, length, count);
    if (Failed(hr)) return hr;
    return *count == 0 ? S_FALSE : hr;
  }

  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    *count = 0;
    HRESULT hr = file_->Write(src, length, count);
    if (Failed(hr)) return hr;
    return *count == 0 && length != 0 ? E_FAIL : hr;
  }

  HRESULT Flush() override { return S_OK; }

  HRESULT Tell(uint64_t* position) override { return file_->Tell(position); }

  HRESULT Seek(uint64_t position) override {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return E_OUT_OF_RANGE;
    return file_->Seek(static_cast<int64_t>(position), kSeekStart);
  }

  HRESULT SeekBy(int64_t distance) override { return file_->Seek(distance, kSeekCurrent); }

  HRESULT GetSize(uint64_t* size) override {
    VolumeEntryInfo info;
    HRESULT hr = file_->GetInfo(&info);
    if (Failed(hr)) return hr;
    *size = info.size;
    return S_OK;
  }

  HRESULT SetSize(uint64_t size) override { return file_->SetSize(size); }

 private:
  RefPtr<IVolumeFile> file_;
};

// Copies one tree between two volumes. Before anything is written the source tree is walked
// once to make sure every name in it can be copied and every entry is a file or a directory,
// so a package that cannot be copied whole leaves the target as it was.
class TreeCopier {
 public:
  TreeCopier(IVolume* source, std::string source_root, IVolume* target, std::string target_root, IProgressSink* sink)
      : source_(source),
        source_root_(std::move(source_root)),
        target_(target),
        target_root_(std::move(target_root)),
        progress_(sink, kCopyProgressDivisor) {}

  HRESULT Run() {
    if (!IsCleanVolumePath(source_root_, true) || !IsCleanVolumePath(target_root_, true)) {
      OSTAK_TRACE("tree copy refused: root \"%s\" or \"%s\" is not a clean path\n", source_root_.c_str(),
                  target_root_.c_str());
      return E_BAD_PARAMETER;
    }
    if (HRESULT hr = CheckDirectory("/"); Failed(hr)) return hr;
    return CopyDirectory("/");
  }

 private:
  std::string SourcePath(const std::string& relative) const { return JoinVolumePath(source_root_, relative); }
  std::string TargetPath(const std::string& relative) const { return JoinVolumePath(target_root_, relative); }

  // Calls `each` with the relative path of every name in the source directory, stopping at the
  // first failure. A name that is not one clean component stops the walk.
  template <typename Each>
  HRESULT ForEachName(const std::string& relative, Each each) {
    RefPtr<IVolumeDirectory> dir;
    if (HRESULT hr = source_->OpenDirectory(SourcePath(relative), kVolumeRead, &dir); Failed(hr)) return hr;
    std::string name;
    while (Succeeded(dir->ReadDir(&name))) {
      if (!IsCleanName(name)) {
        OSTAK_TRACE("tree copy refused: \"%s\" holds the name \"%s\"\n", SourcePath(relative).c_str(), name.c_str());
        return E_BAD_PARAMETER;
      }
      if (HRESULT hr = each(JoinVolumePath(relative, name)); Failed(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT EntryKind(const std::string& relative, uint32_t* kind) {
    RefPtr<IVolumeEntry> entry;
    if (HRESULT hr = source_->OpenEntry(SourcePath(relative), &entry); Failed(hr)) return hr;
    VolumeEntryInfo info;
    if (HRESULT hr = entry->GetInfo(&info); Failed(hr)) return hr;
    *kind = info.kind;
    return S_OK;
  }

  HRESULT CheckDirectory(const std::string& relative) {
    return ForEachName(relative, [this](const std::string& path) -> HRESULT {
      uint32_t kind = 0;
      if (HRESULT hr = EntryKind(path, &kind); Failed(hr)) return hr;
      if (kind == kVolumeEntryDirectory) return CheckDirectory(path);
      if (kind != kVolumeEntryFile) {
        OSTAK_TRACE("tree copy refused: \"%s\" is neither a file nor a directory\n", SourcePath(path).c_str());
        return E_NOTIMPL;
      }
      return S_OK;
    });
  }

  HRESULT CopyDirectory(const std::string& relative) {
    RefPtr<IVolumeDirectory> made;
    if (HRESULT hr = target_->OpenDirectory(TargetPath(relative), kVolumeCreate, &made); Failed(hr)) return hr;
    return ForEachName(relative, [this](const std::string& path) { return CopyEntry(path); });
  }

  HRESULT CopyEntry(const std::string& relative) {
    progress_.Step();  // the copy goes on whatever the sink answers
    uint32_t kind = 0;
    if (HRESULT hr = EntryKind(relative, &kind); Failed(hr)) return hr;
    if (kind == kVolumeEntryFile) return CopyFile(relative);
    if (kind == kVolumeEntryDirectory) return CopyDirectory(relative);
    return E_NOTIMPL;
  }

  HRESULT CopyFile(const std::string& relative) {
    std::unique_ptr<ISeekableStream> from, to;
    if (HRESULT hr = OpenVolumeFile(source_, SourcePath(relative), kOpenVolumeRead, &from); Failed(hr)) return hr;
    if (HRESULT hr = OpenVolumeFile(target_, TargetPath(relative),
                                    kOpenVolumeWrite | kOpenVolumeReadWriteCreate | kOpenVolumeTruncate, &to);
        Failed(hr)) {
      return hr;
    }
    return CopyStream(from.get(), to.get(), kCopyBufferSize);
  }

  IVolume* source_;
  std::string source_root_;
  IVolume* target_;
  std::string target_root_;
  AsymptoticProgress progress_;
};

}  // namespace

HRESULT OpenVolumeFile(IVolume* volume, const std::string& path, uint32_t flags,
                       std::unique_ptr<ISeekableStream>* out) {
  if (!volume || !out) return E_BAD_PARAMETER;
  if (!(flags & (kOpenVolumeRead | kOpenVolumeWrite | kOpenVolumeReadWriteCreate)) ||
      (flags & ~kOpenVolumeKnownFlags)) {
    return E_BAD_PARAMETER;
  }
  if (!IsCleanVolumePath(path, false)) {
    OSTAK_TRACE("open refused: \"%s\" is not a clean file path\n", path.c_str());
    return E_BAD_PARAMETER;
  }
  uint32_t mode = (flags & kOpenVolumeReadWriteCreate) ? (kVolumeRead | kVolumeWrite | kVolumeCreate)
                                                       : (flags & (kOpenVolumeRead | kOpenVolumeWrite));
  if (flags & kOpenVolumeTruncate) mode |= kVolumeTruncate;
  RefPtr<IVolumeFile> file;
  if (HRESULT hr = volume->OpenFile(path, mode, &file); Failed(hr)) return hr;
  auto* stream = new (std::nothrow) VolumeFileStream(std::move(file));
  if (!stream) return E_OUTOFMEMORY;
  out->reset(stream);
  return S_OK;
}

HRESULT CopyTree(IVolume* source, const std::string& source_root, IVolume* target, const std::string& target_root,
                 IProgressSink* sink) {
  if (!source || !target) return E_BAD_PARAMETER;
  return TreeCopier(source, source_root, target, target_root, sink).Run();
}

std::string JoinVolumePath(const std::string& root, const std::string& relative) {
  std::string joined = root;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  std::string_view rest(relative);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  joined += rest;
  if (!joined.empty() && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace ostak

// Device volumes of the OMFS-disk players: the disk behind the USB block I/O becomes an "IDE"
// block device of the platform, its OMFS partitions are mounted through the platform file
// system and reached as IVolume with file and directory objects; FormatDevice lays the disk out
// and formats its volumes; DeviceStateSector keeps the channel's words in the reserved end area.
#include "player/omfs/device_volume.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/trace.h"
#include "platform/fs/file_system.h"
#include "platform/omfs/volume_admin.h"
#include "platform/platform.h"
#include "platform/result.h"
#include "transport/fx2/ide_block_device.h"
#include "transport/fx2/usb_block_io.h"

namespace ostak {

namespace {

using platform::FsHandle;
using platform::IRFileSystem;
using platform::PartitionInfo;
using platform::PResult;

// The disk layout: a partition table of type 2 in sector 0, an unused area, the "system" and
// "omfs" volumes, and a reserved area of 16 KiB at the end whose first sector holds the state.
constexpr uint32_t kTableType = 2;
constexpr int32_t kOmfsType = 77;
constexpr uint64_t kUnusedStart = 1024;
constexpr uint64_t kUnusedLength = 0x1000000;
constexpr uint64_t kSystemStart = 0x1000400;
constexpr uint64_t kSystemLength = 0x4000000;
constexpr uint64_t kOmfsStart = 0x5000400;
constexpr uint64_t kEndAreaLength = 0x4000;
// The smallest disk the layout fits on: both volumes need room for at least a few blocks.
constexpr uint64_t kSmallestDisk = kOmfsStart + kEndAreaLength + 0x100000;

// Both volumes: block size 8192, clusters of 65536 bytes, 2 mirrors, meta size 2048.
constexpr uint32_t kVolumeBlockSize = 8192;
constexpr platform::omfs::FormatRecord kVolumeFormat{65536, 2, 2048};
// Mount options {length 12, the driver's default cache size, no entry count}.
constexpr uint32_t kMountOptions[3] = {12, 0, 0};

// Partition-table bytes in sector 0 (type 2: 16 entries of 16 bytes from byte 254, signature
// 0x56 0xAB at 510).
constexpr size_t kTableFirstEntry = 254;
constexpr size_t kTableEntrySize = 16;

constexpr uint32_t kPlatformRead = platform::kModeRead;
constexpr uint32_t kPlatformWrite = platform::kModeWrite;
constexpr uint32_t kPlatformExactCase = platform::kModeExactCase;
constexpr uint32_t kCreateDirMode = 0x201;

IRFileSystem* FileSystem() {
  if (platform::GetPlatformFileSystem() != 0) return nullptr;
  return platform::PlatformFileSystem();
}

HRESULT Map(PResult r) { return platform::PlatformResultToHResult(r); }

// The path as a relative path of clean components ("a/b"): one leading separator and one
// trailing "/" are allowed, "\" separates as "/" does; empty, "." and ".." components are
// refused, so that no path leaves the volume's root or names a component twice. The empty
// path is the root, allowed only where `root_ok`.
bool CleanPath(const std::string& path, bool root_ok, std::string* relative) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  if (!v.empty() && v.front() == '/') v.remove_prefix(1);
  if (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) {
    relative->clear();
    return root_ok;
  }
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view part = v.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  *relative = std::string(v);
  return true;
}

// ---- the mounted disk ---------------------------------------------------------------------------

// The disk's block device and what is mounted on it. The volume and every file and directory
// object hold a reference, so the partitions stay mounted (and the device alive) until the last
// of them is gone, whichever goes first. Every session is listed, so that FormatDevice can tell
// which ranges of a disk are mounted: each mount goes through its own "IDE" unit, which the
// platform does not know to be the same disk.
class DeviceSession;
std::mutex g_sessions_mutex;
std::vector<DeviceSession*> g_sessions;  // guarded by g_sessions_mutex

class DeviceSession : public RefCounted {
 public:
  explicit DeviceSession(UsbBlockIo* io) : io_(io), device_(io), name_(device_.FullName()) {
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    g_sessions.push_back(this);
  }
  ~DeviceSession() override {
    if (IRFileSystem* fs = platform::PlatformFileSystem()) {
      for (const PartitionInfo& p : mounted_) {
        const PResult r = fs->Unmount(name_.c_str(), p.start, p.length);
        if (r != platform::kOk)
          OSTAK_TRACE("Failed to unmount %s partition at 0x%llx: 0x%08x\n", name_.c_str(),
                      static_cast<unsigned long long>(p.start), r);
      }
    }
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    g_sessions.erase(std::find(g_sessions.begin(), g_sessions.end(), this));
  }

  IdeBlockDevice* device() { return &device_; }
  const std::string& name() const { return name_; }
  void AddMounted(const PartitionInfo& p) {
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    mounted_.push_back(p);
  }

  // Whether a partition of the disk behind `io` overlapping [start, start + length) is mounted.
  static bool RangeMounted(UsbBlockIo* io, uint64_t start, uint64_t length) {
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    for (const DeviceSession* s : g_sessions) {
      if (s->io_ != io) continue;
      for (const PartitionInfo& p : s->mounted_)
        if (p.start < start + length && start < p.start + p.length) return true;
    }
    return false;
  }

 private:
  UsbBlockIo* io_;
  IdeBlockDevice device_;
  std::string name_;
  std::vector<PartitionInfo> mounted_;  // guarded by g_sessions_mutex
};

// What a file and a directory object share: the handle, closed with the object.
class DeviceEntry {
 public:
  DeviceEntry(RefPtr<DeviceSession> session, IRFileSystem* fs, FsHandle* handle)
      : session_(std::move(session)), fs_(fs), handle_(handle) {}
  ~DeviceEntry() { fs_->Close(handle_); }

  HRESULT Info(VolumeEntryInfo* info) {
    uint32_t type = 0;
    PResult r = fs_->GetAttr(handle_, platform::kAttrType, &type, sizeof type);
    if (r != platform::kOk) return Map(r);
    VolumeEntryInfo out;
    out.kind = type == platform::kNodeFile ? kVolumeEntryFile : kVolumeEntryDirectory;
    if (type == platform::kNodeFile) {
      r = fs_->GetAttr(handle_, platform::kAttrSize, &out.size, sizeof out.size);
      if (r != platform::kOk) return Map(r);
    }
    r = fs_->GetAttr(handle_, platform::kAttrAllocated, &out.allocated, sizeof out.allocated);
    if (r != platform::kOk) return Map(r);
    uint64_t ms = 0;
    r = fs_->GetAttr(handle_, platform::kAttrModified, &ms, sizeof ms);
    if (r != platform::kOk) return Map(r);
    out.mtime = ms / 1000;
    *info = out;
    return S_OK;
  }

 protected:
  RefPtr<DeviceSession> session_;
  IRFileSystem* fs_;
  FsHandle* handle_;
};

class DeviceFile : public IVolumeFile, private DeviceEntry {
 public:
  using DeviceEntry::DeviceEntry;

  HRESULT GetInfo(VolumeEntryInfo* info) override { return Info(info); }

  HRESULT Read(void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (*done < length) {
      uint32_t n = 0;
      const PResult r = fs_->ReadFile(handle_, out + *done, length - *done, &n);
      *done += n;
      if (r == platform::kFsEndOfFile) break;
      if (r != platform::kOk) return Map(r);
      if (n == 0) break;
    }
    return *done == 0 && length != 0 ? S_FALSE : S_OK;
  }

  HRESULT Write(const void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (*done < length) {
      uint32_t n = 0;
      const PResult r = fs_->WriteFile(handle_, in + *done, length - *done, &n);
      *done += n;
      if (r != platform::kOk) return Map(r);
      if (n == 0) break;
    }
    return S_OK;
  }

  // A position before the start of the file is refused, not wrapped around.
  HRESULT Seek(int64_t offset, uint32_t origin) override {
    uint64_t base = 0;
    switch (origin) {
      case kSeekStart: break;
      case kSeekCurrent: base = handle_->position; break;
      case kSeekEnd: {
        const PResult r = fs_->GetAttr(handle_, platform::kAttrSize, &base, sizeof base);
        if (r != platform::kOk) return Map(r);
        break;
      }
      default: return E_OUT_OF_RANGE;
    }
    if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) return E_OUT_OF_RANGE;
    if (offset > 0 && static_cast<uint64_t>(offset) > UINT64_MAX - base) return E_OUT_OF_RANGE;
    uint64_t position = 0;
    return Map(fs_->Seek(handle_, static_cast<int64_t>(base + static_cast<uint64_t>(offset)), kSeekStart, &position));
  }

  HRESULT Tell(uint64_t* position) override {
    *position = handle_->position;
    return S_OK;
  }

  HRESULT Flush() override { return Map(fs_->Flush(handle_)); }

  HRESULT SetSize(uint64_t size) override {
    return Map(fs_->SetAttr(handle_, platform::kAttrSize, &size, sizeof size, nullptr, 0));
  }
};

class DeviceDirectory : public IVolumeDirectory, private DeviceEntry {
 public:
  using DeviceEntry::DeviceEntry;

  HRESULT GetInfo(VolumeEntryInfo* info) override { return Info(info); }

  // Any failure, the end of the directory included, is E_FAIL.
  HRESULT ReadDir(std::string* name) override {
    char buffer[256] = {};
    if (fs_->ReadDir(handle_, buffer, sizeof buffer) != platform::kOk) return E_FAIL;
    *name = buffer;
    return S_OK;
  }

  HRESULT Rewind() override { return Map(fs_->RewindDir(handle_)); }
};

// ---- the volume ---------------------------------------------------------------------------------

class DeviceVolume : public IVolume {
 public:
  DeviceVolume(IRFileSystem* fs, RefPtr<DeviceSession> session, std::string root)
      : fs_(fs), session_(std::move(session)), root_(std::move(root)) {}
  ~DeviceVolume() override { Close(); }

  HRESULT Close() override {
    session_ = nullptr;  // unmounted when no file or directory object holds it any more
    return S_OK;
  }

  HRESULT GetStorageInfo(VolumeStorageInfo* info) override {
    if (!session_) return E_FAIL;  // closed
    FsHandle* h = nullptr;
    PResult r = fs_->Open(&h, root_.c_str(), nullptr, kPlatformRead);
    if (r != platform::kOk) return Map(r);
    uint32_t block_size = 0;
    uint64_t space[3] = {};  // volume bytes, bytes in used clusters, allocated bytes
    r = fs_->GetAttr(h, platform::kAttrVolumeBlockSize, &block_size, sizeof block_size);
    if (r == platform::kOk) r = fs_->GetAttr(h, platform::kAttrVolumeSpace, space, sizeof space);
    fs_->Close(h);
    if (r != platform::kOk) return Map(r);
    if (block_size == 0) return E_FAIL;
    VolumeStorageInfo out;
    out.block_size = block_size;
    out.total_blocks = space[0] / block_size;
    out.free_blocks_by_cluster = (space[0] - std::min(space[0], space[1])) / block_size;
    out.free_blocks = (space[0] - std::min(space[0], space[2])) / block_size;
    *info = out;
    return S_OK;
  }

  // The platform's rename never replaces an existing name, so an existing target file is first
  // renamed aside, the entry renamed onto its name, and the old target removed only after that
  // succeeded; a failed rename puts the old target back. The target's name therefore never
  // stops naming one of the two files, and nothing is deleted before the new one stands.
  HRESULT Rename(const std::string& new_path, const std::string& old_path) override {
    std::string to, from;
    if (!session_) return E_FAIL;  // closed
    if (!CleanPath(new_path, false, &to) || !CleanPath(old_path, false, &from)) return E_BAD_PARAMETER;
    if (to == from) return S_OK;
    uint32_t source_type = 0, target_type = 0;
    HRESULT hr = TypeOf(from, &source_type);
    if (Failed(hr)) return hr;
    if (Failed(TypeOf(to, &target_type))) {
      return fs_->Rename(Full(to).c_str(), nullptr, Full(from).c_str(), nullptr) == platform::kOk ? S_OK : E_FAIL;
    }
    // A directory is never replaced (it may hold anything), nor a file by a directory.
    if (target_type != platform::kNodeFile || source_type != platform::kNodeFile) return E_FAIL;
    std::string aside;
    for (int i = 0; i < 1000 && aside.empty(); ++i) {
      std::string candidate = to + ".~" + std::to_string(i);
      uint32_t type = 0;
      if (Failed(TypeOf(candidate, &type))) aside = std::move(candidate);
    }
    if (aside.empty()) return E_FAIL;
    if (fs_->Rename(Full(aside).c_str(), nullptr, Full(to).c_str(), nullptr) != platform::kOk) return E_FAIL;
    if (fs_->Rename(Full(to).c_str(), nullptr, Full(from).c_str(), nullptr) != platform::kOk) {
      if (fs_->Rename(Full(to).c_str(), nullptr, Full(aside).c_str(), nullptr) != platform::kOk)
        OSTAK_TRACE("Rename: the replaced file stays at %s\n", Full(aside).c_str());
      return E_FAIL;
    }
    const PResult r = fs_->Remove(Full(aside).c_str(), nullptr);
    if (r != platform::kOk) OSTAK_TRACE("Rename: cannot remove the replaced file %s: 0x%08x\n", Full(aside).c_str(), r);
    return S_OK;
  }

  HRESULT OpenEntry(const std::string& path, RefPtr<IVolumeEntry>* out) override {
    std::string relative;
    if (!session_) return E_FAIL;  // closed
    if (!CleanPath(path, true, &relative)) return E_BAD_PARAMETER;
    FsHandle* h = nullptr;
    const PResult r = fs_->Open(&h, Full(relative).c_str(), nullptr, kPlatformRead | kPlatformExactCase);
    if (r != platform::kOk) return Map(r);
    if (h->node->type == platform::kNodeFile) {
      *out = RefPtr<IVolumeEntry>(new DeviceFile(session_, fs_, h));
    } else {
      *out = RefPtr<IVolumeEntry>(new DeviceDirectory(session_, fs_, h));
    }
    return S_OK;
  }

  HRESULT OpenFile(const std::string& path, uint32_t mode, RefPtr<IVolumeFile>* out) override {
    std::string relative;
    if (!session_) return E_FAIL;  // closed
    if (!CleanPath(path, false, &relative)) return E_BAD_PARAMETER;
    const std::string full = Full(relative);
    uint32_t platform_mode = kPlatformExactCase;
    if (mode & kVolumeRead) platform_mode |= kPlatformRead;
    if (mode & kVolumeWrite) platform_mode |= kPlatformWrite;
    const bool create = (mode & kVolumeCreate) != 0;
    FsHandle* h = nullptr;
    PResult r = fs_->Open(&h, full.c_str(), nullptr, platform_mode);
    if (r == platform::kOk && h->node->type != platform::kNodeFile) {
      fs_->Close(h);
      return E_BAD_FILE_TYPE;
    }
    // Truncating makes the file anew: only a file that exists is removed, and only to be made
    // again at once.
    if (r == platform::kOk && (mode & kVolumeTruncate) && (mode & kVolumeWrite)) {
      fs_->Close(h);
      h = nullptr;
      r = fs_->Remove(full.c_str(), nullptr);
      if (r != platform::kOk) return Map(r);
      r = fs_->CreateFile(&h, full.c_str(), nullptr, platform_mode);
      if (r != platform::kOk) return Map(r);
    } else if (r != platform::kOk) {
      if (!create || r != platform::kFsNotFound) return Map(r);
      r = fs_->CreateFile(&h, full.c_str(), nullptr, platform_mode);
      if (r != platform::kOk) return Map(r);
    }
    if (h->node->type != platform::kNodeFile) {
      fs_->Close(h);
      return E_BAD_FILE_TYPE;
    }
    *out = RefPtr<IVolumeFile>(new DeviceFile(session_, fs_, h));
    return S_OK;
  }

  HRESULT OpenDirectory(const std::string& path, uint32_t mode, RefPtr<IVolumeDirectory>* out) override {
    std::string relative;
    if (!session_) return E_FAIL;  // closed
    if (!CleanPath(path, true, &relative)) return E_BAD_PARAMETER;
    const std::string full = Full(relative);
    FsHandle* h = nullptr;
    PResult r = fs_->Open(&h, full.c_str(), nullptr, kPlatformRead);
    if (r != platform::kOk) {
      if (mode != kVolumeCreate || relative.empty() || r != platform::kFsNotFound) return Map(r);
      r = fs_->CreateDir(&h, full.c_str(), nullptr, kCreateDirMode);
      if (r != platform::kOk) return Map(r);
    }
    if (h->node->type != platform::kNodeDirectory) {
      fs_->Close(h);
      return E_BAD_FILE_TYPE;
    }
    *out = RefPtr<IVolumeDirectory>(new DeviceDirectory(session_, fs_, h));
    return S_OK;
  }

  HRESULT Remove(const std::string& path) override {
    std::string relative;
    if (!session_) return E_FAIL;  // closed
    if (!CleanPath(path, false, &relative)) return E_BAD_PARAMETER;
    return Map(fs_->Remove(Full(relative).c_str(), nullptr));
  }

  // The OMFS check and repair of the volume (debug command 101) with the sink.
  HRESULT Check(IProgressSink* sink) override {
    if (!session_) return E_FAIL;  // closed
    FsHandle* h = nullptr;
    PResult r = fs_->Open(&h, root_.c_str(), nullptr, kPlatformRead);
    if (r != platform::kOk) return Map(r);
    r = fs_->Debug(h, platform::omfs::kDebugCheck, reinterpret_cast<uintptr_t>(sink), 0);
    fs_->Close(h);
    return Map(r);
  }

  platform::RBlockDevice* GetDevice() override { return session_ ? session_->device() : nullptr; }

 private:
  std::string Full(const std::string& relative) const { return root_ + relative; }
  HRESULT TypeOf(const std::string& relative, uint32_t* type) {
    FsHandle* h = nullptr;
    const PResult r = fs_->Open(&h, Full(relative).c_str(), nullptr, kPlatformRead | kPlatformExactCase);
    if (r != platform::kOk) return Map(r);
    *type = h->node->type;
    fs_->Close(h);
    return S_OK;
  }

  IRFileSystem* fs_;
  RefPtr<DeviceSession> session_;
  std::string root_;
};

bool SameLayoutShape(const PartitionInfo e[4]) {
  return e[0].type == -1 && e[0].start == 0 && e[0].length == 0 && e[3].type == -1 && e[1].start == kSystemStart &&
         e[1].length == kSystemLength && e[1].type == kOmfsType && e[2].start == kOmfsStart && e[2].type == kOmfsType;
}

PResult FormatPartition(IRFileSystem* fs, const std::string& device, const PartitionInfo& p, const char* name) {
  platform::FsFormatParams params;
  params.block_size = kVolumeBlockSize;
  params.name = name;
  params.record = &kVolumeFormat;
  params.record_length = sizeof kVolumeFormat;
  return fs->Format(device.c_str(), "omfs", p.start, p.length, params);
}

}  // namespace

HRESULT MountDeviceVolume(UsbBlockIo* io, uint32_t selector, std::unique_ptr<IVolume>* out) {
  if (io == nullptr || out == nullptr) return E_INVALIDARG;
  out->reset();
  IRFileSystem* fs = FileSystem();
  if (fs == nullptr) return E_FAIL;
  RefPtr<DeviceSession> session(new (std::nothrow) DeviceSession(io));
  if (!session) return E_OUTOFMEMORY;
  session->device()->OpenMedia();  // a disk that does not answer fails below
  const std::vector<int32_t> entries =
      selector == kPartitionBoth ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{static_cast<int32_t>(selector)};
  HRESULT hr = S_OK;
  std::string root;
  for (int32_t index : entries) {
    PartitionInfo p;
    if (fs->ReadPart(&p, session->name().c_str(), index) != platform::kOk || p.type == -1) {
      hr = E_FAIL;
      break;
    }
    const PResult r =
        fs->Mount(session->name().c_str(), p.start, p.length, p.flags & 1, kMountOptions, sizeof kMountOptions);
    if (r != platform::kOk) {
      hr = Map(r);
      break;
    }
    session->AddMounted(p);
    char mount_name[128];
    IRFileSystem::FormatMountName(mount_name, sizeof mount_name, session->name().c_str(), p.start, p.length);
    root = std::string("/dev/") + mount_name + "/";
  }
  if (Failed(hr)) {
    OSTAK_TRACE("Failed to initialise filesystem on device %p partition %d\n", static_cast<void*>(io),
                static_cast<int>(selector));
    return hr;  // what was mounted goes with the session
  }
  auto* volume = new (std::nothrow) DeviceVolume(fs, std::move(session), std::move(root));
  if (volume == nullptr) return E_OUTOFMEMORY;
  out->reset(volume);
  return S_OK;
}

HRESULT FormatDevice(UsbBlockIo* io, uint32_t mode) {
  if (io == nullptr || mode > kFormatOmfs) return E_INVALIDARG;
  IRFileSystem* fs = FileSystem();
  if (fs == nullptr) return E_FAIL;
  IdeBlockDevice device(io);
  device.OpenMedia();
  const std::string name = device.FullName();
  fs->Unmount(name.c_str(), 0, 0);  // nothing may stay mounted on the device
  const uint64_t size = device.GetSize();
  if (size == 0) return Map(platform::kFsNoDevice);
  if (size < kSmallestDisk) return Map(platform::kFsBadParameter);
  const uint64_t end_area = size - kEndAreaLength;
  // A mounted volume would write its cached state over the new one: the ranges about to change
  // must not be mounted (another volume of the disk may stay mounted meanwhile).
  const PResult busy = platform::kFsBusy;

  PartitionInfo entries[4];
  if (mode == kFormatWholeDisk) {
    if (DeviceSession::RangeMounted(io, 0, size)) return Map(busy);
    platform::PartitionTableRecord table;
    table.count = 4;
    table.entries[0] = {kUnusedStart, kUnusedLength, -1, 0};
    table.entries[1] = {kSystemStart, kSystemLength, kOmfsType, 0};
    table.entries[2] = {kOmfsStart, end_area - kOmfsStart, kOmfsType, 0};
    table.entries[3] = {end_area, kEndAreaLength, -1, 0};
    const PResult r = fs->WritePartTable(&table, name.c_str(), kTableType);
    if (r != platform::kOk) return Map(r);
    std::copy(table.entries, table.entries + 4, entries);
  } else {
    for (int32_t i = 0; i < 4; ++i) {
      if (fs->ReadPart(&entries[i], name.c_str(), i) != platform::kOk) return Map(platform::kFsNoPartition);
    }
    if (!SameLayoutShape(entries)) return Map(platform::kFsNoPartition);
    const PartitionInfo& remade = mode == kFormatSystem ? entries[1] : entries[2];
    if (DeviceSession::RangeMounted(io, remade.start, remade.length)) return Map(busy);
    if (entries[2].start + entries[2].length != end_area) {
      if (DeviceSession::RangeMounted(io, entries[2].start, size - entries[2].start)) return Map(busy);
      // The disk changed size: the "omfs" volume takes the disk up to the new end area. When
      // it is about to be made anew, a volume that cannot be resized (damaged, say) is no
      // reason to refuse.
      if (end_area <= entries[2].start) return Map(platform::kFsNoPartition);
      if (fs->Resize(name.c_str(), entries[2].start, end_area - entries[2].start) != platform::kOk &&
          mode != kFormatOmfs)
        return Map(platform::kFsNoPartition);
      entries[2].length = end_area - entries[2].start;
      entries[3] = {end_area, kEndAreaLength, -1, 0};
      platform::PartitionTableRecord table;
      table.count = 4;
      std::copy(entries, entries + 4, table.entries);
      const PResult r = fs->WritePartTable(&table, name.c_str(), kTableType);
      if (r != platform::kOk) return Map(r);
      DeviceStateSector state(io);
      uint32_t word = 0;
      HRESULT hr = state.GetWord(0, &word);
      if (Succeeded(hr) && word != 0) {
        hr = state.SetWord(0, 0);
        if (Succeeded(hr)) hr = state.Flush();
      }
      if (Failed(hr)) return hr;
    }
  }
  if (mode == kFormatWholeDisk || mode == kFormatSystem) {
    const PResult r = FormatPartition(fs, name, entries[1], "system");
    if (r != platform::kOk) return Map(r);
  }
  if (mode == kFormatWholeDisk || mode == kFormatOmfs) {
    const PResult r = FormatPartition(fs, name, entries[2], "omfs");
    if (r != platform::kOk) return Map(r);
  }
  return S_OK;
}

// ---- the state sector ---------------------------------------------------------------------------

HRESULT DeviceStateSector::Load() {
  if (loaded_) return S_OK;
  uint8_t table[kSectorSize];
  HRESULT hr = io_->ReadSectors(0, 0, 1, table);
  if (Failed(hr)) return hr;
  if (table[510] != 0x56 || table[511] != 0xAB) return Map(platform::kFsNoPartition);
  const PartitionInfo omfs = platform::DecodePartitionEntry(table + kTableFirstEntry + 2 * kTableEntrySize);
  if (omfs.type == -1) return Map(platform::kFsNoPartition);
  const uint64_t sector = (omfs.start + omfs.length) / kSectorSize;
  if (sector > UINT32_MAX) return E_OUT_OF_RANGE;
  hr = io_->ReadSectors(0, static_cast<uint32_t>(sector), 1, data_);
  if (Failed(hr)) return hr;
  sector_ = sector;
  loaded_ = true;
  return S_OK;
}

HRESULT DeviceStateSector::GetWord(uint32_t index, uint32_t* value) {
  if (value == nullptr || index >= kSectorSize / 4) return E_INVALIDARG;
  HRESULT hr = Load();
  if (Failed(hr)) return hr;
  const uint8_t* p = data_ + 4 * index;
  *value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return S_OK;
}

HRESULT DeviceStateSector::SetWord(uint32_t index, uint32_t value) {
  uint32_t old = 0;
  HRESULT hr = GetWord(index, &old);
  if (Failed(hr) || old == value) return hr;
  uint8_t* p = data_ + 4 * index;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  dirty_ = true;
  return S_OK;
}

HRESULT DeviceStateSector::Flush() {
  if (!dirty_) return S_OK;
  const HRESULT hr = io_->WriteSectors(0, static_cast<uint32_t>(sector_), 1, data_);
  if (Succeeded(hr)) dirty_ = false;
  return hr;
}

}  // namespace ostak

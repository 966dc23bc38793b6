// The small volume abstraction the OMFS-disk players' channel works through: a volume with file
// and directory objects, whether it is a partition of the player's disk (device_volume.h) or a
// firmware package held in memory (tar_volume.h); a stream over a volume file; opening a file by
// path with the channel's open flags; and copying a directory tree between volumes.
// Sizes and positions are 64-bit throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/callbacks.h"
#include "core/object.h"
#include "core/stream.h"

namespace ostak {

namespace platform {
class RBlockDevice;
}

// Kinds of VolumeEntryInfo::kind. A tar volume also reports the member kinds 2..6 (hard link,
// symbolic link, character device, block device, FIFO).
constexpr uint32_t kVolumeEntryFile = 0;
constexpr uint32_t kVolumeEntryDirectory = 1;

struct VolumeEntryInfo {
  uint32_t kind = kVolumeEntryFile;
  uint64_t size = 0;       // bytes; 0 for a directory
  uint64_t allocated = 0;  // bytes the entry holds on the volume
  uint64_t mtime = 0;      // whole seconds since 1970
};

struct VolumeStorageInfo {
  uint32_t record_size = 64;
  uint32_t block_size = 0;
  uint64_t total_blocks = 0;
  uint64_t free_blocks_by_cluster = 0;  // (volume bytes - bytes in used clusters) / block size
  uint64_t free_blocks = 0;             // (volume bytes - allocated bytes) / block size
};

// Mode bits of IVolume::OpenFile and OpenDirectory.
constexpr uint32_t kVolumeRead = 0x1;
constexpr uint32_t kVolumeWrite = 0x2;
constexpr uint32_t kVolumeCreate = 0x4;
constexpr uint32_t kVolumeTruncate = 0x8;

// Seek origins of IVolumeFile::Seek.
constexpr uint32_t kSeekStart = 0;
constexpr uint32_t kSeekCurrent = 1;
constexpr uint32_t kSeekEnd = 2;

class IVolumeEntry : public RefCounted {
 public:
  virtual HRESULT GetInfo(VolumeEntryInfo* info) = 0;
};

class IVolumeFile : public IVolumeEntry {
 public:
  // 0 with the bytes done (fewer at the end of the file), 1 with 0 bytes past the end.
  virtual HRESULT Read(void* buffer, uint32_t length, uint32_t* done) = 0;
  virtual HRESULT Write(const void* buffer, uint32_t length, uint32_t* done) = 0;
  // Origins kSeekStart, kSeekCurrent, kSeekEnd; another origin answers 0xC004000A.
  virtual HRESULT Seek(int64_t offset, uint32_t origin) = 0;
  virtual HRESULT Tell(uint64_t* position) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};

class IVolumeDirectory : public IVolumeEntry {
 public:
  // The next name; a failure (the end of the directory included) when there is none.
  virtual HRESULT ReadDir(std::string* name) = 0;
  virtual HRESULT Rewind() = 0;
};

class IVolume : public IObject {
 public:
  virtual HRESULT Close() = 0;
  virtual HRESULT GetStorageInfo(VolumeStorageInfo* info) = 0;
  // Replaces new_path with old_path's entry; new_path first, as the platform's rename.
  virtual HRESULT Rename(const std::string& new_path, const std::string& old_path) = 0;
  // A file gives an IVolumeFile, anything else an IVolumeDirectory.
  virtual HRESULT OpenEntry(const std::string& path, RefPtr<IVolumeEntry>* out) = 0;
  virtual HRESULT OpenFile(const std::string& path, uint32_t mode, RefPtr<IVolumeFile>* out) = 0;
  virtual HRESULT OpenDirectory(const std::string& path, uint32_t mode, RefPtr<IVolumeDirectory>* out) = 0;
  virtual HRESULT Remove(const std::string& path) = 0;
  // Checks (and repairs) the volume's file system, reporting progress to the sink.
  virtual HRESULT Check(IProgressSink* sink) = 0;
  // The block device under the volume; none for a volume that has no device.
  virtual platform::RBlockDevice* GetDevice() = 0;
};

// Flags of OpenVolumeFile.
constexpr uint32_t kOpenVolumeRead = 0x1;
constexpr uint32_t kOpenVolumeWrite = 0x2;
constexpr uint32_t kOpenVolumeReadWriteCreate = 0x4;
constexpr uint32_t kOpenVolumeTruncate = 0x20;

// Opens the file at `path` with the flags above as a seekable stream. At least one of 0x1, 0x2,
// 0x4 is needed; 0x8, 0x10 and 0x40..0x1000 are refused; refusals answer 0xC0004009.
HRESULT OpenVolumeFile(IVolume* volume, const std::string& path, uint32_t flags, std::unique_ptr<ISeekableStream>* out);

// Copies the directory tree under source_root on `source` to target_root on `target`, creating
// directories where missing and replacing files, with asymptotic progress to the sink.
HRESULT CopyTree(IVolume* source, const std::string& source_root, IVolume* target, const std::string& target_root,
                 IProgressSink* sink);

// The root joined with a relative path: "/" added unless the root is empty or ends with "/", the
// relative path without its leading "/", one trailing "/" dropped. ("/", "/") gives "",
// ("system/", "/") "system", ("system", "/a") "system/a".
std::string JoinVolumePath(const std::string& root, const std::string& relative);

}  // namespace ostak

// "IRFileSystem", the platform's file-system front end: one path name space over every mounted
// volume, each a byte range of a block device handled by one driver. Every call runs as an
// FsOperation under the scheduler; paths are walked component by component from the sysnode
// root ("/" with "dev" and "root") or from a base handle. Also here: volume management (mount,
// unmount, enumerate, format, resize) and the partition-table operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/fs_types.h"
#include "platform/fs/scheduler.h"
#include "platform/interface.h"

namespace ostak::platform {

class Platform;
class TimeService;
class SysnodeDriver;

// One partition entry in memory (start and length in bytes; type -1: empty).
struct PartitionInfo {
  uint64_t start = 0;
  uint64_t length = 0;
  int32_t type = -1;
  uint32_t flags = 0;  // bit 0: the on-disk flag bit
};

// The argument of WritePartTable: count entries.
struct PartitionTableRecord {
  uint32_t count = 0;
  PartitionInfo entries[16];
};

// The 16-byte on-disk entry: an all-zero entry is empty (type -1).
PartitionInfo DecodePartitionEntry(const uint8_t* entry);
void EncodePartitionEntry(const PartitionInfo& info, uint8_t* entry);

class IRFileSystem : public IRInterface {
 public:
  IRFileSystem(TimeService* time, IRBlockDevice* devices);
  // Shutdown, when it has not run.
  ~IRFileSystem() override;
  // Flushes and unmounts every volume (nodes still open included; their handles must not be
  // used afterwards) and frees the sysnode tree: the first failure of a volume's write-back, or
  // 0. Nothing is mounted afterwards; a second call answers 0.
  PResult Shutdown();

  // Registers a driver (the caller keeps it alive while the front end exists).
  PResult AddMod(FsDriver* driver);

  PResult Open(FsHandle** out, const char* path, FsHandle* base, uint32_t mode, const FsDeadline* deadline = nullptr);
  // Closes the handle in every case; answers a failure of the node's final sync.
  PResult Close(FsHandle* h, const FsDeadline* deadline = nullptr);
  PResult CreateFile(FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                     const FsDeadline* deadline = nullptr);
  PResult CreateDir(FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                    const FsDeadline* deadline = nullptr);
  PResult Remove(const char* path, FsHandle* base, const FsDeadline* deadline = nullptr);
  PResult Rename(const char* new_path, FsHandle* new_base, const char* old_path, FsHandle* old_base,
                 const FsDeadline* deadline = nullptr);
  PResult ReadFile(FsHandle* h, void* buffer, uint32_t length, uint32_t* done, const FsDeadline* deadline = nullptr);
  PResult WriteFile(FsHandle* h, const void* buffer, uint32_t length, uint32_t* done,
                    const FsDeadline* deadline = nullptr);
  PResult VReadFile(FsHandle* h, FsIoVector* v, uint32_t count, uint32_t* elements_done,
                    const FsDeadline* deadline = nullptr);
  PResult VWriteFile(FsHandle* h, FsIoVector* v, uint32_t count, uint32_t* elements_done,
                     const FsDeadline* deadline = nullptr);
  // whence 0 start, 1 current, 2 end; any other whence is refused (kFsBadParameter).
  PResult Seek(FsHandle* h, int64_t offset, uint32_t whence, uint64_t* position);
  PResult Pop(FsHandle* h, int64_t position, uint32_t whence, uint64_t first, uint64_t second, uint32_t third,
              const FsDeadline* deadline = nullptr);
  PResult Pop(FsHandle* h, int64_t position, uint32_t whence, uint64_t first, const FsDeadline* deadline = nullptr);
  PResult ReadDir(FsHandle* h, char* name, size_t size);
  PResult RewindDir(FsHandle* h, const FsDeadline* deadline = nullptr);
  PResult SetAttr(FsHandle* h, uint32_t number, const void* input, size_t input_size, void* output, size_t output_size,
                  const FsDeadline* deadline = nullptr);
  PResult GetAttr(FsHandle* h, uint32_t number, void* output, size_t output_size, const FsDeadline* deadline = nullptr);
  // With a handle: the node's sync; without: every volume's flush (the first failure is the answer).
  PResult Flush(FsHandle* h, const FsDeadline* deadline = nullptr);
  PResult Debug(FsHandle* h, uint32_t command, uint64_t a, uint64_t b);

  // Volumes.
  PResult Mount(const char* device_name, uint64_t start, uint64_t length, uint32_t mode, const void* options,
                size_t options_length);
  PResult Unmount(const char* device_name, uint64_t start, uint64_t length);
  PResult MountAllPartitions();
  // Unmounts every volume without open nodes: the first failure (kFsBusy for a volume in use, or
  // a write-back that failed), else kFsNotFound, the end of the mount list.
  PResult UnmountAll();
  // iterator: 0 starts, 1 is the end, else the mount it stands at.
  PResult GetMount(uintptr_t* iterator, char* device_name, size_t device_name_size, char* mount_name,
                   size_t mount_name_size, uint64_t* start, uint64_t* length, uint32_t* flags, void* options,
                   size_t options_size, size_t* options_length);
  PResult Format(const char* device_name, const char* driver_name, uint64_t start, uint64_t length,
                 const FsFormatParams& params);
  // The first driver that recognises the range answers; its name goes to driver_name (16 bytes).
  PResult ReadFormat(const char* device_name, char driver_name[16], const FsReadFormatParams& params);
  PResult Resize(const char* device_name, uint64_t start, uint64_t new_length);
  // For drivers that accept a range. The mount name may be null (no sysnode entries).
  PResult FsCreateMount(FsMount** out, const char* mount_name, FsDriver* driver, void* driver_data,
                        RBlockDevice* device, uint64_t start, uint64_t length, uint32_t block_size, void* cache,
                        uint32_t flags, const void* options, size_t options_length);

  // Names.
  PResult GetName(FsHandle* dir, char* buffer, size_t size);
  PResult GetPath(FsHandle* dir, char* buffer, size_t size);
  // "%s@%llX,%llX"; kFsBufferTooSmall when it does not fit.
  static PResult FormatMountName(char* buffer, size_t size, const char* device_name, uint64_t start, uint64_t length);

  // Partition tables (sector 0 of a device).
  PResult ReadPart(PartitionInfo* out, const char* device_name, int32_t index);
  PResult WritePartTable(PartitionTableRecord* table, const char* device_name, uint32_t type);
  PResult WritePartEntry(const PartitionInfo* entry, const char* device_name, int32_t index);
  // Checks an entry against the device size: 0 or kFsBadParameter (with its message printed).
  static PResult CheckPartitionEntry(const PartitionInfo& entry, uint64_t device_size);

  FsScheduler* scheduler() { return &scheduler_; }
  IRBlockDevice* devices() { return devices_; }
  FsMount* sysnode_mount() { return sysnode_mount_; }
  SysnodeDriver* sysnode() { return sysnode_.get(); }
  size_t MountCountForTesting();

 private:
  friend class SysnodeDriver;
  struct Walk;
  FsMount* VolumeOf(FsHandle* h) { return h ? h->node->volume : nullptr; }
  uint64_t PathCost(const char* path, FsHandle* base);
  // Adds the cost of walking the path and queues the operation on the base's volume (none: alone).
  void QueueForPath(FsOperation* op, const char* path, FsHandle* base);
  PResult WalkToParent(FsOperation* op, const char* path, FsHandle* base, FsHandle** dir, std::string* last);
  // WalkToParent for a change of the directory, adding its cost there (the driver's path cost and
  // `cost`): kFsAccessDenied, with nothing left open, on a read-only volume.
  PResult WalkToChange(FsOperation* op, const char* path, FsHandle* base, const std::function<uint64_t(FsMount*)>& cost,
                       FsHandle** dir, std::string* last);
  PResult LookupIn(FsOperation* op, FsHandle* dir, const std::string& name, uint32_t mode, FsHandle** out);
  void CloseOwn(FsOperation* op, FsHandle* h);
  PResult CreateNode(bool directory, FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                     const FsDeadline* deadline);
  PResult DataChecks(FsHandle* h, bool write);
  // Reads or writes the elements in order within one operation, up to the first failure.
  PResult Transfer(FsHandle* h, FsIoVector* v, uint32_t count, uint32_t* elements_done, const FsDeadline* deadline,
                   bool write);
  PResult DoUnmount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length);
  // Writes the volume back and lets it go in every case: the write-back's first failure, or 0.
  PResult FreeMount(FsOperation* op, FsMount* m);
  bool Overlaps(RBlockDevice* device, uint64_t start, uint64_t length);
  // The registered drivers, copied under the lock.
  std::vector<FsDriver*> Drivers();
  // Runs `body` as an operation that names no handle (it runs alone) on the named device opened
  // for it: the open's failure or body's answer. The device is closed afterwards unless body sets
  // *keep (a mount that holds it).
  PResult OnDevice(const char* device_name, const std::function<PResult(FsOperation*, RBlockDevice*, bool*)>& body);
  PResult ReadSector0(FsOperation* op, RBlockDevice* dev, uint8_t* sector);

  TimeService* time_;
  IRBlockDevice* devices_;
  FsScheduler scheduler_;
  std::unique_ptr<SysnodeDriver> sysnode_;
  FsMount* sysnode_mount_ = nullptr;
  std::mutex lists_mutex_;  // the driver and mount lists
  std::vector<FsDriver*> drivers_;
  std::vector<FsMount*> mounts_;
};

}  // namespace ostak::platform

// The records of the file-system front end and the driver interface: FsMount (a mounted
// volume), FsNode (a file or directory open at least once), FsHandle (one open of a node),
// FsDriver (what a file-system driver implements, with its optional cost estimates) and the
// calls drivers use to make and drop nodes and handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/block_device.h"
#include "platform/fs/scheduler.h"
#include "platform/result.h"

namespace ostak::platform {

class IRFileSystem;
struct SysNode;
struct FsNode;
class FsDriver;

// Open modes.
constexpr uint32_t kModeRead = 0x1;
constexpr uint32_t kModeWrite = 0x2;
constexpr uint32_t kModeAppend = 0x100;     // each write starts at the node's size
constexpr uint32_t kModeExactCase = 0x200;  // names match only with the same case

constexpr uint32_t kNodeFile = 1;
constexpr uint32_t kNodeDirectory = 2;

constexpr uint32_t kVolumeReadOnly = 0x1;

// Attribute numbers.
constexpr uint32_t kAttrType = 1;
constexpr uint32_t kAttrSize = 2;
constexpr uint32_t kAttrVolumeBlockSize = 3;
constexpr uint32_t kAttrVolumeSpace = 4;
constexpr uint32_t kAttrAllocated = 5;
constexpr uint32_t kAttrDeviceBlockSize = 6;
constexpr uint32_t kAttrIdentity = 7;
constexpr uint32_t kAttrModified = 8;

struct FsMount {
  uint64_t start = 0;
  uint64_t length = 0;
  FsDriver* driver = nullptr;
  void* driver_data = nullptr;
  std::vector<uint8_t> options;
  RBlockDevice* device = nullptr;  // none for sysnode
  SysNode* dev_node = nullptr;     // its entry under "dev"
  SysNode* root_node = nullptr;    // its entry under "root"
  void* cache = nullptr;
  uint32_t block_size = 0;
  uint32_t flags = 0;

  // The volume's open nodes (guarded by nodes_mutex).
  std::mutex nodes_mutex;
  std::vector<FsNode*> open_nodes;
  size_t OpenNodeCount();
};

struct FsNode {
  FsMount* volume = nullptr;
  uint32_t type = 0;
  uint64_t size = 0;
  void* driver_data = nullptr;
  uint32_t refs = 0;
};

struct FsHandle {
  FsNode* node = nullptr;
  uint32_t mode = 0;
  uint64_t position = 0;  // byte offset in a file, entry index in a directory
};

// What Format hands the driver beyond the range; each driver reads the fields it needs.
struct FsFormatParams {
  uint32_t block_size = 0;
  const char* name = nullptr;
  const void* record = nullptr;  // the driver's format record
  size_t record_length = 0;
};

// What ReadFormat asks of a driver: the range (a length of 0 takes the driver's own) and the
// outputs, each optional.
struct FsReadFormatParams {
  uint64_t start = 0;
  uint64_t length = 0;
  uint32_t* block_size = nullptr;
  char* name = nullptr;  // 256 bytes
  void* record = nullptr;
  size_t record_size = 0;
  size_t* record_length = nullptr;
};

struct FsIoVector {
  void* buffer = nullptr;
  uint32_t length = 0;
  uint32_t done = 0;    // out
  uint32_t result = 0;  // out
};

// A file-system driver. Every operation is called inside an FsOperation that holds its turn.
// Operations a driver lacks answer kFsNotSupported; a cost hook that is not overridden adds
// nothing to an operation's estimate.
class FsDriver {
 public:
  explicit FsDriver(const char* name);
  virtual ~FsDriver() = default;
  const char* name() const { return name_; }
  IRFileSystem* fs() const { return fs_; }

  virtual PResult OpenRoot(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t mode) = 0;
  // kFsAboveRoot when the name leads above the volume's root.
  virtual PResult Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                         uint32_t mode) = 0;
  virtual PResult CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) = 0;
  virtual void CloseNode(FsOperation*, FsHandle*) {}
  virtual PResult CreateFile(FsOperation*, FsHandle**, const char*, size_t, FsHandle*, uint32_t) {
    return kFsNotSupported;
  }
  virtual PResult CreateDir(FsOperation*, FsHandle**, const char*, size_t, FsHandle*, uint32_t) {
    return kFsNotSupported;
  }
  virtual PResult Rename(FsOperation*, const char*, size_t, FsHandle*, const char*, size_t, FsHandle*) {
    return kFsNotSupported;
  }
  virtual PResult SetVolumeName(FsOperation*, FsMount*, const char*, size_t) { return kFsNotSupported; }
  virtual PResult Remove(FsOperation*, const char*, size_t, FsHandle*) { return kFsNotSupported; }
  // Reads at the handle's position and advances it.
  virtual PResult Read(FsOperation*, FsHandle*, void*, uint32_t, uint32_t*) { return kFsNotSupported; }
  virtual PResult Write(FsOperation*, FsHandle*, const void*, uint32_t, uint32_t*) { return kFsNotSupported; }
  virtual PResult Pop(FsOperation*, FsHandle*, uint64_t, uint64_t, uint64_t, uint32_t) { return kFsNotSupported; }
  // kFsEnd after the last entry.
  virtual PResult ReadDir(FsOperation*, FsHandle*, char*, size_t) { return kFsNotSupported; }
  virtual PResult RewindDir(FsOperation*, FsHandle*) { return kFsNotSupported; }
  virtual PResult Attr(FsOperation*, FsHandle*, uint32_t, const void*, size_t, void*, size_t) {
    return kFsNotSupported;
  }
  virtual PResult SyncNode(FsOperation*, FsHandle*) { return kFsNotSupported; }
  virtual PResult Flush(FsOperation*, FsMount*) { return kFsNotSupported; }
  // kFsNotMine or kFsNotSupported when the range is not the driver's.
  virtual PResult Mount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                        const void* options, size_t options_length) = 0;
  virtual void FreeNode(FsOperation*, FsNode*) {}
  // Lets go of the volume's data after writing back what it still holds: the first failure of
  // that write-back (the data is freed whatever it answers).
  virtual PResult FreeVolume(FsOperation*, FsMount*) { return kOk; }
  virtual PResult Format(FsOperation*, RBlockDevice*, uint64_t, uint64_t, const FsFormatParams&) {
    return kFsNotSupported;
  }
  // 0 when the driver recognises the range.
  virtual PResult ReadFormat(FsOperation*, RBlockDevice*, const FsReadFormatParams&) { return kFsNotSupported; }
  virtual PResult Resize(FsOperation*, RBlockDevice*, uint64_t, uint64_t) { return kFsNotSupported; }
  // The two words are the driver's (OMFS: an input buffer's address and its length).
  virtual PResult Debug(FsOperation*, FsHandle*, uint32_t, uint64_t, uint64_t) { return kFsNotSupported; }
  // The node's current size (for appends, seeks from the end and the size attribute); a driver
  // that learns it lazily refreshes node->size here.
  virtual uint64_t NodeSize(FsOperation*, FsNode* node) { return node->size; }

  // Cost hooks, nanoseconds.
  virtual uint64_t CostPath(FsMount*, uint32_t) { return 0; }
  virtual uint64_t CostClose(FsHandle*) { return 0; }
  virtual uint64_t CostCreate(FsMount*, uint32_t) { return 0; }
  virtual uint64_t CostRename(FsMount*) { return 0; }
  virtual uint64_t CostRemove(FsMount*) { return 0; }
  virtual uint64_t CostRead(FsHandle*, uint64_t) { return 0; }
  virtual uint64_t CostWrite(FsHandle*, uint64_t) { return 0; }
  virtual uint64_t CostPop(FsHandle*, uint64_t) { return 0; }
  virtual uint64_t CostReadDir(FsHandle*) { return 0; }
  virtual uint64_t CostRewindDir(FsHandle*) { return 0; }
  virtual uint64_t CostAttr(FsHandle*, uint32_t) { return 0; }
  virtual uint64_t CostSync(FsHandle*) { return 0; }
  virtual uint64_t CostFlush(FsMount*) { return 0; }
  virtual uint64_t CostCloseNode(FsNode*) { return 0; }

 private:
  friend class IRFileSystem;
  char name_[16] = {};
  IRFileSystem* fs_ = nullptr;
};

// Makes a node (reference count 1) on the volume and a handle on it.
PResult FsOpenNode(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t type, void* driver_data, uint32_t mode);
// A further handle on an open node of the volume that matches, raising its count; null when none.
FsHandle* FsReuseNode(FsMount* vol, const std::function<bool(FsNode*)>& match, uint32_t mode);
// Frees the handle; the node goes (through the driver's FreeNode) with its last handle.
void FsReleaseHandle(FsOperation* op, FsHandle* h);
// The wall time as milliseconds since 1970.
uint64_t FsNowMilliseconds();

}  // namespace ostak::platform

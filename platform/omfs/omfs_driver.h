// "OMFS", the driver of the disk players' file system: it mounts an OMFS volume on a range of a
// block device (anchor, super block with every copy checked and repaired, allocation bitmap,
// block cache), opens directories and files as nodes shared by every handle on the same entry
// block, and creates, finds, lists, renames and removes entries through the hash chains of their
// directories. File data goes through file_data.h, format / resize / checking through
// volume_admin.h; every metadata block is written with all of its mirror copies (meta_io.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fs/fs_types.h"
#include "platform/omfs/omfs_node.h"
#include "platform/omfs/volume_admin.h"

namespace ostak::platform::omfs {

// OMFS attribute numbers beyond the front end's.
constexpr uint32_t kAttrCacheBlockSize = 1001;  // u32, read-only
constexpr uint32_t kAttrClusterBytes = 1002;    // u64

// OMFS answers without a name of their own in the platform's table.
constexpr PResult kFsNoCache = 0x80820016;
constexpr PResult kFsDirNotEmpty = 0x8082001F;

// The mount's optional outputs.
struct MountOutputs {
  uint32_t block_size = 0;
  char name[256] = {};
  FormatRecord record;
  bool recognised = false;
};

class OmfsDriver : public FsDriver {
 public:
  OmfsDriver() : FsDriver("OMFS") {}

  PResult OpenRoot(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t mode) override;
  PResult Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                 uint32_t mode) override;
  PResult CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) override;
  void CloseNode(FsOperation* op, FsHandle* h) override;
  PResult CreateFile(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                     uint32_t mode) override;
  PResult CreateDir(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                    uint32_t mode) override;
  // Refuses a name that already stands in the target directory (kFsExists) and a directory moved
  // into its own subtree (kFsBadParameter); either way nothing changes.
  PResult Rename(FsOperation* op, const char* new_name, size_t new_length, FsHandle* new_dir, const char* old_name,
                 size_t old_length, FsHandle* old_dir) override;
  PResult SetVolumeName(FsOperation* op, FsMount* vol, const char* name, size_t length) override;
  PResult Remove(FsOperation* op, const char* name, size_t length, FsHandle* dir) override;
  PResult Read(FsOperation* op, FsHandle* h, void* buffer, uint32_t length, uint32_t* done) override;
  PResult Write(FsOperation* op, FsHandle* h, const void* buffer, uint32_t length, uint32_t* done) override;
  // first = byte length, second = search hint (all ones: none), third = rounding flag.
  PResult Pop(FsOperation* op, FsHandle* h, uint64_t position, uint64_t first, uint64_t second,
              uint32_t third) override;
  PResult ReadDir(FsOperation* op, FsHandle* h, char* name, size_t size) override;
  PResult RewindDir(FsOperation* op, FsHandle* h) override;
  PResult Attr(FsOperation* op, FsHandle* h, uint32_t number, const void* in, size_t in_size, void* out,
               size_t out_size) override;
  PResult SyncNode(FsOperation* op, FsHandle* h) override;
  PResult Flush(FsOperation* op, FsMount* vol) override;
  PResult Mount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                const void* options, size_t options_length) override;
  // Mount with its outputs (null: none). A failure is answered as it is: the range is never
  // formatted again, whatever the mode.
  PResult MountVolume(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                      const void* options, size_t options_length, MountOutputs* outputs);
  void FreeNode(FsOperation* op, FsNode* node) override;
  PResult FreeVolume(FsOperation* op, FsMount* vol) override;
  // params.record is a FormatRecord of up to 16 bytes.
  PResult Format(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length,
                 const FsFormatParams& params) override;
  PResult ReadFormat(FsOperation* op, RBlockDevice* device, const FsReadFormatParams& params) override;
  PResult Resize(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t new_length) override;
  // a is the address of the command's buffer, b its length.
  PResult Debug(FsOperation* op, FsHandle* h, uint32_t command, uint64_t a, uint64_t b) override;

  // Cost hooks: estimates of device time from the volume's device. They run before the
  // operation has its turn, so they read nothing that a running operation changes (no extent
  // lists): a read is estimated as one contiguous transfer, a write as one plus a metadata write.
  uint64_t CostPath(FsMount* vol, uint32_t n) override;
  uint64_t CostClose(FsHandle*) override { return 0; }
  uint64_t CostCreate(FsMount* vol, uint32_t mode) override;
  uint64_t CostRename(FsMount* vol) override;
  uint64_t CostRemove(FsMount* vol) override;
  uint64_t CostRead(FsHandle* h, uint64_t n) override;
  uint64_t CostWrite(FsHandle* h, uint64_t n) override;
  uint64_t CostPop(FsHandle* h, uint64_t position) override;
  uint64_t CostReadDir(FsHandle* h) override;
  uint64_t CostRewindDir(FsHandle*) override { return 0; }
  uint64_t CostAttr(FsHandle* h, uint32_t number) override;
  uint64_t CostSync(FsHandle* h) override;
  uint64_t CostFlush(FsMount* vol) override;

 private:
  struct Found {
    uint64_t location = kNone;
    uint64_t previous = kNone;  // the entry before it in the chain, kNone at the head
    uint32_t chain = 0;
  };
  // Opens the node of the entry block at `location` (entry, when given, is its referenced cache
  // entry, handed over to the node).
  PResult OpenEntry(FsOperation* op, FsHandle** out, FsMount* vol, uint64_t location, uint32_t mode,
                    CacheEntry* entry = nullptr);
  PResult Create(FsOperation* op, FsHandle** out, std::string_view name, FsHandle* dir, uint32_t mode, uint32_t kind);
  PResult Search(FsOperation* op, OmfsVolume* vol, const uint8_t* dir, std::string_view name, uint32_t mode,
                 Found* found);
  // Takes the entry out of its chain (writing the directory or the previous entry).
  PResult Unlink(FsOperation* op, OmfsVolume* vol, OmfsNode* dir, const Found& found, uint64_t next);
  uint64_t MetaRead(FsMount* vol);
  uint64_t MetaWrite(FsMount* vol);
};

// Shared by the driver's files: the first entry of the first non-empty chain from from_chain on
// (kNone when none); the most entries a volume can hold (the bound of every chain walk); whether
// a node of the entry block is open.
uint64_t FirstInDirectory(const uint8_t* dir, uint32_t meta_size, uint32_t from_chain);
uint64_t MaxEntries(const OmfsVolume* vol);
bool IsOpen(FsMount* m, uint64_t location);

}  // namespace ostak::platform::omfs

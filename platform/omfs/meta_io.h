// Reading and writing OMFS metadata blocks with their mirrors: the checked read through the
// volume's block cache with the mirror-repairing read behind it, and the write of a block with
// every mirror copy.
#pragma once

#include <cstdint>

#include "platform/omfs/bitmap.h"
#include "platform/omfs/block_cache.h"
#include "platform/omfs/omfs_format.h"

namespace ostak::platform::omfs {

// What the metadata and file-data code needs of a mounted volume.
struct OmfsVolume {
  RBlockDevice* device = nullptr;
  uint64_t start = 0;   // partition start in bytes
  uint64_t length = 0;  // partition length in bytes
  uint64_t blocks = 0;
  uint32_t block_size = 0;
  uint32_t meta_size = 0;
  uint32_t mirrors = 1;
  uint32_t cluster_blocks = 1;
  OmfsBlockCache* cache = nullptr;
  OmfsBitmap* bitmap = nullptr;
  // Set by the mount from the anchor and the super block.
  uint64_t super_location = 1;
  uint64_t root = kNone;             // the root directory's entry block
  uint64_t bitmap_location = kNone;  // first block of the allocation bitmap
  CacheEntry* super = nullptr;       // the super block's entry, referenced while mounted
};

// User flags of cache entries holding metadata.
constexpr uint8_t kMetaRebuildHeader = 0x1;
constexpr uint8_t kMetaChecked = 0x2;
// The cache's lock bit for mirror work.
constexpr uint32_t kMirrorLock = 0x1;
// The cache's lock bit held across every change of the volume's allocation or tree (an
// allocation and the list or directory that takes it, a removal, a rename) and across the check,
// so that the check never walks a change half done. Taken before any node lock.
constexpr uint32_t kChangeLock = 0x2;

// Holds kChangeLock of a volume's cache for its lifetime.
class VolumeChangeLock {
 public:
  VolumeChangeLock(FsOperation* op, OmfsBlockCache* cache) : op_(op), cache_(cache) {
    cache_->LockBits(op_, kChangeLock);
  }
  ~VolumeChangeLock() { cache_->UnlockBits(op_, kChangeLock); }
  VolumeChangeLock(const VolumeChangeLock&) = delete;
  VolumeChangeLock& operator=(const VolumeChangeLock&) = delete;

 private:
  FsOperation* op_;
  OmfsBlockCache* cache_;
};

// Whether a copy of the block at `location` is sound: header checks, then for file entries and
// continuation blocks an extent table that fits the block and the CRC-covered bytes.
bool MetaCopyGood(const uint8_t* block, uint32_t meta_size, uint64_t location, uint8_t type, bool log);

// The checked block at `location`, referenced; kFsNotMine when no copy is good. The primary copy
// is checked first and the mirrors only when it fails, unless every_copy asks to read, compare and
// repair them all (as the mount does for the super block).
PResult ReadMeta(FsOperation* op, OmfsVolume* vol, uint64_t location, uint8_t type, uint64_t owner, CacheEntry** out,
                 bool every_copy = false);
// Rebuilds the header (CRC length by type) and writes every copy. Every copy is tried; any failed
// copy makes the write fail, and the entry then stays dirty with a write-back that writes all
// copies again, so that no copy is left stale without the caller hearing of it.
PResult WriteMeta(FsOperation* op, OmfsVolume* vol, CacheEntry* entry, uint8_t type);
// The CRC length a block of the type must carry.
uint32_t MetaCrcLength(const uint8_t* block, uint32_t meta_size, uint8_t type);

}  // namespace ostak::platform::omfs

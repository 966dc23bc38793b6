// What the OMFS driver keeps per mounted volume and per open file or directory: FsMount's
// driver_data is the volume's OmfsVolume (meta_io.h), FsNode's driver_data its OmfsNode. The node
// is shared by every handle on the same entry block.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/fs/fs_types.h"
#include "platform/omfs/block_cache.h"
#include "platform/omfs/meta_io.h"

namespace ostak::platform::omfs {

// Node lock modes.
constexpr uint32_t kNodeUnlocked = 0;
constexpr uint32_t kNodeShared = 1;
constexpr uint32_t kNodeExclusive = 2;

struct OmfsNode {
  uint64_t location = 0;        // the entry block, in blocks from the partition start
  CacheEntry* entry = nullptr;  // the entry block's cache entry, referenced while the node lives
  uint32_t kind = 0;            // kKindFile or kKindDirectory
  uint32_t writers = 0;         // handles open for writing (0 or 1)
  uint32_t lock_mode = kNodeUnlocked;
  uint32_t shared = 0;   // holders of the shared lock
  uint32_t channel = 0;  // wait channel (NextWaitChannel)
  bool removed = false;  // the entry was removed: its cache entry is dropped with the node
  // The extent list was read whole and found sound (no loop, no run outside the volume, no block
  // named twice) since it last changed; cleared by every change under the exclusive lock.
  bool extents_sound = false;
  // Entries each directory handle has read since its rewind, against chains that loop.
  std::unordered_map<const FsHandle*, uint64_t> read_steps;
};

inline OmfsVolume* VolumeOf(FsMount* mount) { return static_cast<OmfsVolume*>(mount->driver_data); }
inline OmfsVolume* VolumeOf(FsNode* node) { return VolumeOf(node->volume); }
inline OmfsNode* NodeOf(FsNode* node) { return static_cast<OmfsNode*>(node->driver_data); }

}  // namespace ostak::platform::omfs

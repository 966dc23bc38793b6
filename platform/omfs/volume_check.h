// The volume-level helpers behind format, read-format, resize and the check: reading the anchor
// of an OMFS range, opening an unmounted range with its own small cache, and the rebuild walk that
// builds a fresh allocation bitmap from the directory tree (entries and their mirrors,
// continuation blocks, data runs) with an explicit stack and a guard against loops.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/callbacks.h"
#include "platform/omfs/bitmap.h"
#include "platform/omfs/block_cache.h"
#include "platform/omfs/meta_io.h"
#include "platform/omfs/omfs_format.h"

namespace ostak::platform::omfs {

// A resize that would cut blocks still in use.
constexpr PResult kFsRangeInUse = 0x8082002A;
// The fewest blocks a volume may have.
constexpr uint64_t kMinVolumeBlocks = 10;

// The anchor as read from the start of a range, rounded up to whole device blocks.
struct AnchorRead {
  std::vector<uint8_t> raw;
  Anchor anchor;
  uint64_t length = 0;  // the range's length: the caller's, or blocks x block size for 0
};
// Reads and checks the anchor: kFsNoDevice for a device block size of 0, kFsBadParameter for a
// range past the device or a length that disagrees with the anchor, kFsNotMine without the magic.
PResult ReadAnchor(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, AnchorRead* out);

// An unmounted range opened for volume work: the anchor, a cache of its own, the super block.
struct AdminVolume {
  AdminVolume() = default;
  AdminVolume(const AdminVolume&) = delete;
  AdminVolume& operator=(const AdminVolume&) = delete;

  AnchorRead anchor;
  SuperBlock super;
  OmfsVolume vol;  // the cache's user: the object must not move
  std::unique_ptr<OmfsBlockCache> cache;
};
// Reads the anchor and the super block (every copy compared and repaired when every_copy) with a
// cache of `entries` entries. A super block that disagrees with the anchor answers kFsNotMine with
// *mismatch set.
PResult OpenRange(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t entries,
                  bool every_copy, AdminVolume* out, bool* mismatch = nullptr);

// Builds a fresh bitmap of the volume's blocks from its tree: block 0, the super block and every
// entry with its mirrors, every continuation block with its mirrors and every data run. Reads go
// through ReadMeta (every copy compared and repaired when every_copy); an entry whose parent field
// is wrong is mended and written. A block reached twice (a chain or continuation loop, a directory
// linked twice, cross-linked data), a range outside the volume, an entry in the wrong chain or of
// an unknown kind stop the walk with kFsNotMine. With a sink, every chain walked is one step of an
// AsymptoticProgress.
PResult RebuildBitmap(FsOperation* op, OmfsVolume* vol, uint64_t super_location, const SuperBlock& super,
                      IProgressSink* sink, bool every_copy, std::unique_ptr<OmfsBitmap>* out);

// Marks a range in a rebuilt bitmap: kFsNotMine (and an event) for a range outside the volume or
// a block already marked.
PResult MarkRebuilt(OmfsBitmap* bitmap, uint64_t first, uint64_t count);

// The check of an unmounted range: opens it, loads its bitmap, runs CheckVolume and writes the
// repaired bitmap back.
PResult CheckRange(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, IProgressSink* sink);

}  // namespace ostak::platform::omfs

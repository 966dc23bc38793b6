// Volume-level OMFS work: format (anchor, super block, root directory, then the bitmap placed by
// the rebuild walk), reading a range's format parameters back, resizing within the bitmap's area,
// and the debug commands.
#include "platform/omfs/volume_admin.h"

#include <cstdio>
#include <cstring>

#include "platform/omfs/file_data.h"
#include "platform/omfs/omfs_log.h"
#include "platform/omfs/volume_check.h"

namespace ostak::platform::omfs {

namespace {

using ull = unsigned long long;

// Copies the set bits of `from` into `to` (which has at least as many blocks), run by run.
PResult CopyBits(const OmfsBitmap& from, OmfsBitmap* to) {
  // Clear bits are skipped, not written, so the target must start out clear. Bits 11100110 become
  // SetRun(0, 3) and SetRun(5, 2).
  for (uint64_t b = 0; b < from.blocks();) {
    if (!from.Test(b)) {
      ++b;
      continue;
    }
    uint64_t end = b + 1;
    while (end < from.blocks() && from.Test(end)) ++end;
    PResult r = to->SetRun(b, end - b, true);
    if (PFailed(r)) return r;
    b = end;
  }
  return kOk;
}

// Places the bitmap of a freshly written volume and stores its location in the super block.
PResult PlaceBitmap(FsOperation* op, OmfsVolume* vol) {
  SuperBlock super;
  CacheEntry* e = nullptr;
  PResult r = ReadMeta(op, vol, 1, kTypeSuper, 1, &e);
  if (PFailed(r)) return r;
  r = DecodeSuper(e->data, &super);
  vol->cache->Release(e);
  if (PFailed(r)) return r;
  std::unique_ptr<OmfsBitmap> bitmap;
  // The walk marks the blocks the new volume already uses, so the allocation below cannot land on
  // the super block or the root.
  if (PFailed(r = RebuildBitmap(op, vol, 1, super, nullptr, false, &bitmap))) return r;
  uint64_t first = 0, count = 0;
  // The bitmap's blocks are allocated from the bitmap itself, so their own bits are already set
  // when it is flushed.
  if (PFailed(r = bitmap->Allocate(BitmapBlocks(vol->blocks, vol->block_size), 0, 0, &first, &count))) return r;
  bitmap->Attach(vol->device, vol->start + first * vol->block_size);
  if (PFailed(r = bitmap->Flush(op, true))) return r;
  if (PFailed(r = ReadMeta(op, vol, 1, kTypeSuper, 1, &e))) return r;
  // Offset 48 of the super block holds the bitmap's location, kNone until now. It is stored after
  // the bitmap has been flushed, so the super block does not name an area still to be written.
  PutU64(e->data + 48, first);
  r = WriteMeta(op, vol, e, kTypeSuper);
  vol->cache->Release(e);
  return r;
}

}  // namespace

// Writes the anchor, super block and root in turn, then lets PlaceBitmap read them back to find
// free space. The parameter checks come before the first write, so a refused call leaves the
// device unchanged.
PResult FormatVolume(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t block_size,
                     const char* name, const FormatRecord& record) {
  if (!device) return kFsNoDevice;
  const uint32_t b = block_size, m = record.meta_size, mirrors = record.mirrors;
  // A zero block size gives n = 0 here and then fails the first test below, before the remainder
  // and division by b are reached. A partial block at the end of the range is left out.
  const uint64_t n = b ? length / b : 0;
  // The meta size must hold the largest fixed structure, and both sizes are whole sectors.
  if (b < kMinBlockSize || n < kMinVolumeBlocks || mirrors < 1 || mirrors > kMaxMirrors || record.cluster_bytes < b ||
      record.cluster_bytes % b != 0 || record.cluster_bytes / b > 0xFFFFFFFFu || !SizesValid(b, m))
    return kFsBadParameter;
  // Anchor, super block, root directory and the bitmap must all fit.
  if (2 * uint64_t{mirrors} + 1 + BitmapBlocks(n, b) > n) return kFsBadParameter;
  const uint64_t size = device->GetSize();
  // Comparing length with size - start, once start is known to be within the device, avoids a sum
  // that could overflow.
  if (start > size || length > size - start) {
    std::printf("Partition %llx,%llx does not fit on device size %llx\n", static_cast<ull>(start),
                static_cast<ull>(length), static_cast<ull>(size));
    std::fflush(stdout);
    return kFsBadParameter;
  }
  std::unique_ptr<OmfsBlockCache> cache;
  PResult r = OmfsBlockCache::Create(m, mirrors, start, length, &cache);
  if (PFailed(r)) return r;
  OmfsVolume vol{device,      start,  length, n, b, m, mirrors, static_cast<uint32_t>(record.cluster_bytes / b),
                 cache.get(), nullptr};
  cache->set_user(&vol);
  const std::string volume_name = name ? name : "";

  CacheEntry* e = nullptr;
  // Offsets passed to Get count from the volume start, which the cache got in Create, so the
  // anchor is at 0.
  if (PFailed(r = cache->Get(op, device, 0, true, 0, &e))) return r;
  // Clearing the whole buffer keeps stale bytes out of the parts the encoder does not fill.
  std::memset(e->data, 0, m);
  EncodeAnchor(Anchor{volume_name, 1, n, b, mirrors, m}, e->data);
  // The anchor has no block header or type, so it goes through cache->Write and not WriteMeta.
  r = cache->Write(op, e);
  cache->Release(e);
  if (PFailed(r)) return r;

  if (PFailed(r = cache->Get(op, device, uint64_t{b}, true, 1, &e))) return r;
  std::memset(e->data, 0, m);
  // The super block's copies fill blocks 1 to mirrors, so the root comes at mirrors + 1, which is
  // block 3 for two mirrors. The bitmap location stays kNone until PlaceBitmap sets it.
  EncodeSuper(SuperBlock{n, mirrors + 1u, kNone, b, vol.cluster_blocks, mirrors, m, volume_name}, 1, e->data);
  r = WriteMeta(op, &vol, e, kTypeSuper);
  cache->Release(e);
  if (PFailed(r)) return r;

  const uint64_t root = mirrors + 1u;
  if (PFailed(r = cache->Get(op, device, root * b, true, root, &e))) return r;
  std::memset(e->data, 0, m);
  InitEntry(e->data, m, EntryFields{kNone, kNone, FsNowMilliseconds(), kKindDirectory, ""});
  r = WriteMeta(op, &vol, e, kTypeEntry);
  cache->Release(e);
  if (PFailed(r)) return r;

  if (PFailed(r = PlaceBitmap(op, &vol))) return r;
  return cache->Flush(op);
}

PResult ReadVolumeFormat(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t* block_size,
                         char name[256], FormatRecord* record) {
  if (!record) return kFsBufferTooSmall;
  AdminVolume v;
  bool mismatch = false;
  PResult r = OpenRange(op, device, start, length, 2, false, &v, &mismatch);
  // Printed before the result is tested, so the message also appears when OpenRange fails.
  if (mismatch) {
    std::printf("### Super block doesn't match anchor block\n");
    std::fflush(stdout);
  }
  if (PFailed(r)) return r;
  if (block_size) *block_size = v.vol.block_size;
  if (name) {
    std::memset(name, 0, 256);
    // At most 255 bytes go into the 256 cleared above, so a long name is cut and stays terminated.
    std::memcpy(name, v.super.name.data(), std::min<size_t>(v.super.name.size(), 255));
  }
  *record = FormatRecord{uint64_t{v.super.cluster_blocks} * v.vol.block_size, v.vol.mirrors, v.vol.meta_size};
  return kOk;
}

PResult ResizeVolume(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t new_length) {
  AnchorRead probe;
  // The anchor is read on its own first, because the old block count decides how OpenRange is
  // called below.
  PResult r = ReadAnchor(op, device, start, 0, &probe);
  if (PFailed(r)) return r;
  const uint32_t b = probe.anchor.block_size;
  const uint64_t old_n = probe.anchor.blocks, new_n = new_length / b;
  if (new_n < kMinVolumeBlocks) return kFsBadParameter;
  // The new blocks must exist on the device.
  const uint64_t size = device->GetSize();
  if (new_length > size - start) return kFsBadParameter;
  const bool shrinking = new_n < old_n;
  AdminVolume v;
  if (PFailed(r = OpenRange(op, device, start, 0, shrinking ? 28 : probe.anchor.mirrors, false, &v))) return r;
  OmfsVolume& vol = v.vol;
  // With 1024-byte blocks, 20000 volume blocks need 3 bitmap blocks. Growing to 24000 still needs
  // 3, but 32768 needs 5 and is refused below.
  const uint64_t old_bitmap_blocks = BitmapBlocks(old_n, b), new_bitmap_blocks = BitmapBlocks(new_n, b);
  const uint64_t at = v.super.bitmap;
  // This also catches a location of kNone, and subtracting instead of adding avoids overflow on a
  // damaged value.
  if (at >= old_n || old_bitmap_blocks > old_n - at) return kFsNotMine;
  std::unique_ptr<OmfsBitmap> live;
  if (PFailed(r = OmfsBitmap::Create(old_n, vol.cluster_blocks, &live))) return r;
  if (PFailed(r = live->Load(op, device, start + at * b))) return r;

  if (shrinking) {
    std::unique_ptr<OmfsBitmap> rebuilt;
    // Whether the tail is free is judged from a fresh walk, not the stored bitmap, so a bit set
    // there for a block nothing uses does not prevent shrinking.
    if (PFailed(r = RebuildBitmap(op, &vol, probe.anchor.super_location, v.super, nullptr, false, &rebuilt))) return r;
    // The bitmap's own blocks are added, so a bitmap reaching past the new end makes the shrink
    // fail. Nothing has been written up to this point.
    if (PFailed(r = MarkRebuilt(rebuilt.get(), at, old_bitmap_blocks))) return r;
    for (uint64_t blk = new_n; blk < old_n; ++blk)
      if (rebuilt->Test(blk)) return kFsRangeInUse;
    // Blocks past the new end leave the bitmap before the counts change.
    if (PFailed(r = live->SetRun(new_n, old_n - new_n, false))) return r;
    if (PFailed(r = live->Flush(op))) return r;
  } else if (new_n > old_n) {
    // The bitmap keeps its place and its blocks: the new count's bits must fit them.
    if (new_bitmap_blocks > old_bitmap_blocks) return kFsNoSpace;
    std::unique_ptr<OmfsBitmap> grown;
    if (PFailed(r = OmfsBitmap::Create(new_n, vol.cluster_blocks, &grown))) return r;
    if (PFailed(r = CopyBits(*live, grown.get()))) return r;
    // Written whole, so the new blocks' bits are clear whatever the area's tail held before.
    grown->Attach(device, start + at * b);
    if (PFailed(r = grown->Flush(op, true))) return r;
  }

  // Offset 264 of the raw anchor is its 64-bit block count, just before the signature at 272.
  // Patching the bytes as read keeps the rest of the anchor unchanged.
  PutU64(v.anchor.raw.data() + 264, new_n);
  r = op->scheduler()->DeviceWrite(op, device, start, v.anchor.raw.data(), static_cast<uint32_t>(v.anchor.raw.size()),
                                   0);
  if (PFailed(r)) return r;
  CacheEntry* e = nullptr;
  const uint64_t super_at = probe.anchor.super_location;
  if (PFailed(r = ReadMeta(op, &vol, super_at, kTypeSuper, super_at, &e))) return r;
  // Offset 32 is the super block's block count. It must equal the anchor's, so both are changed in
  // the same call.
  PutU64(e->data + 32, new_n);
  r = WriteMeta(op, &vol, e, kTypeSuper);
  vol.cache->Release(e);
  if (PFailed(r)) return r;
  // Bitmap blocks the smaller volume no longer needs are given back.
  if (shrinking && new_bitmap_blocks < old_bitmap_blocks) {
    // Done after both counts are written, since the old count still needs the full bitmap. A
    // bitmap at block 10 going from 5 blocks to 3 frees 13 and 14.
    if (PFailed(r = live->SetRun(at + new_bitmap_blocks, old_bitmap_blocks - new_bitmap_blocks, false))) return r;
    if (PFailed(r = live->Flush(op))) return r;
  }
  return vol.cache->Flush(op);
}

PResult DebugVolume(FsOperation* op, FsHandle* handle, uint32_t command, void* buffer, size_t length) {
  if (!handle || !handle->node || !handle->node->volume) return kFsBadParameter;
  FsNode* node = handle->node;
  OmfsVolume* vol = VolumeOf(node);
  auto* bytes = static_cast<uint8_t*>(buffer);
  switch (command) {
    // The file size comes in through bytes 0 to 7 and the space needed goes out in bytes 8 to 15.
    case kDebugFileNeeds: {
      if (!buffer || length < 16) return kFsBufferTooSmall;
      if (!vol || vol->block_size == 0 || vol->cluster_blocks == 0) return kFsNoDevice;
      uint64_t file_size;
      std::memcpy(&file_size, bytes, 8);
      const unsigned __int128 cluster = static_cast<unsigned __int128>(vol->cluster_blocks) * vol->block_size;
      const unsigned __int128 clusters = (file_size + cluster - 1) / cluster;
      const unsigned __int128 blocks = clusters * vol->cluster_blocks;
      // Adds a thousandth and two blocks to the rounded-up data. For 5000000 bytes in 4096-byte
      // clusters of one block: 1221 + 1 + 2 = 1224 blocks, or 5013504 bytes. The 128-bit type
      // keeps the sums from wrapping for huge sizes.
      const unsigned __int128 need = (blocks + blocks / 1000 + 2) * vol->block_size;
      // A size so large that the answer does not fit answers the largest value.
      const uint64_t answer = need > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(need);
      std::memcpy(bytes + 8, &answer, 8);
      return kOk;
    }
    // Here the buffer is itself the progress sink object, and length is not looked at.
    case kDebugCheck: return CheckVolume(op, vol, static_cast<IProgressSink*>(buffer));
    case kDebugMap: {
      if (node->type != kNodeFile) return kFsNotFile;
      if (!buffer || length < 24) return kFsBufferTooSmall;
      uint64_t position, address = 0, left = 0;
      std::memcpy(&position, bytes, 8);
      // The position is in bytes 0 to 7; the address and the length left follow at 8 and 16. On
      // failure the buffer is left as it was.
      PResult r = MapFilePosition(op, node, position, true, &address, &left);
      if (PFailed(r)) return r;
      std::memcpy(bytes + 8, &address, 8);
      std::memcpy(bytes + 16, &left, 8);
      return kOk;
    }
    case kDebugNop: return kOk;
    case kDebugName: {
      OmfsNode* n = NodeOf(node);
      if (!n || !n->entry) return kFsNoDevice;
      const std::string name = DecodeEntry(n->entry->data).name;
      // The extra byte is for the terminator. A null buffer gets the same answer as a short one.
      if (!buffer || length < name.size() + 1) return kFsBufferTooSmall;
      std::memcpy(bytes, name.c_str(), name.size() + 1);
      return kOk;
    }
    default: return kFsNotSupported;
  }
}

}  // namespace ostak::platform::omfs

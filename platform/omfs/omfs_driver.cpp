// The OMFS driver's volume and node work: the mount with its anchor and super-block checks, the
// nodes shared per entry block, attributes, sync and flush, the format / read-format / resize /
// debug slots (volume_admin.h), the file-data slots (file_data.h) and the cost hooks.
#include "platform/omfs/omfs_driver.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/omfs/file_data.h"
#include "platform/omfs/omfs_log.h"

namespace ostak::platform::omfs {

namespace {

// The same as the 3n + 1 rule in MountVolume with n = 20; with metadata blocks of 1024 bytes this
// makes a cache of 61 KiB.
constexpr uint64_t kDefaultCacheEntries = 61;
// A cache asked for by the options that would take more memory than this is refused.
constexpr uint64_t kMaxCacheBytes = uint64_t{1} << 30;

// What a mount owns besides the fields OmfsVolume names.
struct MountData : OmfsVolume {
  // The base's raw `cache` and `bitmap` pointers refer to what these two own, so whoever replaces
  // an owner must set the raw pointer again, as the cluster-size case of Attr does.
  std::unique_ptr<OmfsBlockCache> cache_owner;
  std::unique_ptr<OmfsBitmap> bitmap_owner;
};

// The downcast holds because MountVolume registers the OmfsVolume part of a MountData as the
// mount's driver data. A null stays null, which FreeVolume relies on.
MountData* DataOf(FsMount* m) { return static_cast<MountData*>(VolumeOf(m)); }

// Hands an attribute value to the caller. A null or short buffer is refused before a byte is
// written; a longer one is accepted and its tail left untouched.
PResult Put(void* out, size_t out_size, const void* value, size_t n) {
  if (!out || out_size < n) return kFsBufferTooSmall;
  std::memcpy(out, value, n);
  return kOk;
}

// Reads a new attribute value from the first 8 bytes of the input and ignores what follows. The
// copy by bytes lets the caller's buffer have whatever alignment it likes.
PResult Take64(const void* in, size_t in_size, uint64_t* value) {
  if (!in || in_size < 8) return kFsBufferTooSmall;
  std::memcpy(value, in, 8);
  return kOk;
}

// The deferred write of an entry block (a new file size): header rebuilt, every copy written.
PResult EntryWriteBack(FsOperation* op, CacheEntry* e, uint32_t type, uint32_t) {
  // MountVolume stored the pointer as an OmfsVolume*, so it must be cast back to that type and not
  // to MountData. `type` is the block type that was given to MarkDirty.
  auto* vol = static_cast<OmfsVolume*>(e->cache->user());
  return WriteMeta(op, vol, e, static_cast<uint8_t>(type));
}

}  // namespace

// Finds where a listing starts or goes on: the head of the first non-empty chain at or after
// `from_chain`. A number past the last chain is allowed: with 10 chains, ReadDir passes 10 after
// finishing chain 9, the loop does not run and the answer kNone ends the listing.
uint64_t FirstInDirectory(const uint8_t* dir, uint32_t meta_size, uint32_t from_chain) {
  const uint32_t chains = ChainCount(meta_size);
  for (uint32_t c = from_chain; c < chains; ++c) {
    const uint64_t location = GetU64(dir + kChainsOffset + 8 * size_t{c});
    if (location != kNone) return location;
  }
  return kNone;
}

// An upper bound for walks along links: an entry takes one block per mirror, so 96 blocks with 2
// mirrors hold at most 48 entries and the bound is 49. A walk that gets this far must be going
// round a loop.
uint64_t MaxEntries(const OmfsVolume* vol) { return vol->blocks / vol->mirrors + 1; }

// Scans the open nodes under their mutex. Nodes without driver data are passed over, since
// FreeNode clears that field. The mutex is dropped on return, so the answer describes the moment
// of the scan.
bool IsOpen(FsMount* m, uint64_t location) {
  std::lock_guard<std::mutex> l(m->nodes_mutex);
  return std::any_of(m->open_nodes.begin(), m->open_nodes.end(),
                     [&](FsNode* n) { return NodeOf(n) && NodeOf(n)->location == location; });
}

// ---- mount and unmount ----

PResult OmfsDriver::Mount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                          const void* options, size_t options_length) {
  return MountVolume(op, device, start, length, mode, options, options_length, nullptr);
}

// Builds the volume in an order that matters: the anchor gives the geometry, the geometry sizes
// the cache, the cache reads the super block, and the super block places the root and the bitmap.
// The mount is created last, so a failure before it leaves nothing registered.
PResult OmfsDriver::MountVolume(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                                const void* options, size_t options_length, MountOutputs* outputs) {
  uint32_t words[3] = {};  // {not read, cache size in bytes, count n}
  if (options) {
    // Shorter options are accepted, and the words they leave out stay zero, which counts as not
    // given: 4 bytes of options still select the default cache.
    if (options_length > sizeof words) return kFsBufferTooSmall;
    std::memcpy(words, options, options_length);
  }
  if (length == 0) return kFsBadParameter;
  IRBlockDevice* devices = fs()->devices();
  // A missing device counts as block size 0 and is refused here, before the rounding below divides
  // by that size.
  const uint32_t device_block = device ? devices->GetBlockSize(device) : 0;
  if (device_block == 0) return kFsNoDevice;
  const uint64_t device_size = devices->GetSize(device);
  // Compared by subtraction because start + length could wrap. On a device of 1000 bytes, start
  // 600 with length 500 fails, since 500 is more than the 400 left.
  if (start > device_size || length > device_size - start) return kFsBadParameter;

  // The anchor.
  std::vector<uint8_t> raw((kAnchorSize + device_block - 1) / device_block * device_block);
  PResult r = op->scheduler()->DeviceRead(op, device, start, raw.data(), static_cast<uint32_t>(raw.size()), 0);
  if (PFailed(r)) return r;
  Anchor anchor;
  r = DecodeAnchor(raw.data(), raw.size(), &anchor);
  if (r != kOk) return r;
  // The division drops a partial block at the end: 102900 bytes in blocks of 1024 match an anchor
  // that says 100 blocks, while 103424 bytes give 101 and are refused.
  if (length / anchor.block_size != anchor.blocks) return kFsBadParameter;

  // Until the release at the end, the unique_ptr frees the volume, its cache and its bitmap on
  // each early return.
  auto data = std::unique_ptr<MountData>(new (std::nothrow) MountData());
  if (!data) return kOutOfMemory;
  // Taken from the anchor for now, because ReadMeta needs a volume to read the super block
  // through; the super block must then confirm the geometry.
  data->device = device;
  data->start = start;
  data->length = length;
  data->blocks = anchor.blocks;
  data->block_size = anchor.block_size;
  data->meta_size = anchor.meta_size;
  data->mirrors = anchor.mirrors;
  data->super_location = anchor.super_location;

  // The cache: a size in bytes, else 3n + 1 entries for a count n, else the default.
  uint64_t entries = kDefaultCacheEntries;
  // A byte size wins over a count. With metadata blocks of 1024 bytes, 65536 bytes give 64 entries
  // and 500 bytes give 0, which is raised to 1.
  if (options && words[1] > 0)
    entries = std::max<uint64_t>(words[1] / anchor.meta_size, 1);
  else if (options && words[2] > 0)
    entries = 3 * uint64_t{words[2]} + 1;
  // Dividing the limit avoids an overflow in entries * meta_size. It also keeps the count at 2^30
  // or below, so the cast to 32 bits in the next call loses nothing.
  if (entries > kMaxCacheBytes / anchor.meta_size) return kFsBadParameter;
  r = OmfsBlockCache::Create(anchor.meta_size, static_cast<uint32_t>(entries), start, length, &data->cache_owner);
  if (r != kOk) return r;
  data->cache = data->cache_owner.get();
  // Must be set before an entry is marked dirty, since EntryWriteBack reaches the volume through
  // the cache alone.
  data->cache->set_user(static_cast<OmfsVolume*>(data.get()));

  // The super block, every copy read, compared and repaired.
  CacheEntry* super = nullptr;
  r = ReadMeta(op, data.get(), anchor.super_location, kTypeSuper, anchor.super_location, &super, true);
  if (r != kOk) return r;
  // From here on the super block's entry is held, and an error has to release it before the
  // unique_ptr destroys the cache.
  auto fail = [&](PResult why) {
    data->cache->Release(super);
    return why;
  };
  SuperBlock sb;
  if (DecodeSuper(super->data, &sb) != kOk) return fail(kFsNotMine);
  // The cache and the length check were built on the anchor's numbers, so a super block that
  // disagrees cannot be used with them.
  if (sb.block_size != anchor.block_size || sb.meta_size != anchor.meta_size || sb.mirrors != anchor.mirrors ||
      sb.blocks != anchor.blocks) {
    Log(0x820014, "Super block doesn't match anchor block");
    return fail(kFsNotMine);
  }
  if (sb.mirrors < 1 || sb.mirrors > kMaxMirrors) {
    Log(0x82000F, "Meta mirrors %ld should be between 1 and %ld", static_cast<long>(sb.mirrors),
        static_cast<long>(kMaxMirrors));
    return fail(kFsNotMine);
  }
  // Filled before the root and bitmap tests, so a caller that wants the format gets it even when
  // those tests then refuse the mount.
  if (outputs) {
    outputs->block_size = sb.block_size;
    std::snprintf(outputs->name, sizeof outputs->name, "%s", sb.name.c_str());
    // The cluster size goes out in bytes and is multiplied in 64 bits: 8 blocks of 1024 bytes
    // become 8192.
    outputs->record = FormatRecord{uint64_t{sb.cluster_blocks} * sb.block_size, sb.mirrors, sb.meta_size};
    outputs->recognised = true;
  }

  // A root or a bitmap outside the volume (a format that never placed its bitmap) is no volume.
  const uint64_t bitmap_blocks = BitmapBlocks(sb.blocks, sb.block_size);
  // The bitmap's start is tested first so that the subtraction cannot wrap. With 100 blocks, a
  // bitmap of 2 blocks at block 99 is refused, because 2 is more than the 1 left.
  if (sb.root >= sb.blocks || sb.bitmap >= sb.blocks || bitmap_blocks > sb.blocks - sb.bitmap) return fail(kFsNotMine);
  data->root = sb.root;
  data->bitmap_location = sb.bitmap;
  data->cluster_blocks = sb.cluster_blocks;
  // The entry stays held while the volume is mounted, since SetVolumeName and Attr edit it in
  // place; FreeVolume releases it.
  data->super = super;
  r = OmfsBitmap::Create(sb.blocks, sb.cluster_blocks, &data->bitmap_owner);
  // Load takes a byte position on the device, not in the volume: a volume at 4096 with its bitmap
  // in block 3 of 1024 bytes loads from 7168.
  if (r == kOk) r = data->bitmap_owner->Load(op, device, start + sb.bitmap * sb.block_size);
  if (r != kOk) return fail(r);
  data->bitmap = data->bitmap_owner.get();

  FsMount* m = nullptr;
  r = fs()->FsCreateMount(&m, sb.name.c_str(), this, static_cast<OmfsVolume*>(data.get()), device, start, length,
                          sb.block_size, data->cache, (mode & 1) ? kVolumeReadOnly : 0, options, options_length);
  if (r != kOk) return fail(r);
  // The mount now owns the volume and FreeVolume deletes it. Letting go any earlier would leak it
  // when FsCreateMount fails.
  data.release();
  return kOk;
}

// Writes back and frees what MountVolume built. The volume is freed even when a flush fails, and
// the bitmap's failure is reported ahead of the cache's. A mount without driver data answers kOk.
PResult OmfsDriver::FreeVolume(FsOperation* op, FsMount* m) {
  MountData* d = DataOf(m);
  if (!d) return kOk;
  const PResult b = d->bitmap ? d->bitmap->Flush(op) : kOk;
  // The super block's entry belongs to the cache, so it has to be released before the delete below
  // destroys that cache.
  if (d->super) d->cache->Release(d->super);
  const PResult c = d->cache->Flush(op);
  m->driver_data = nullptr;
  m->cache = nullptr;
  delete d;
  return PFailed(b) ? b : c;
}

// The bitmap goes first, as in SyncNode; every part is written whatever an earlier one answers.
PResult OmfsDriver::Flush(FsOperation* op, FsMount* m) {
  OmfsVolume* vol = VolumeOf(m);
  const PResult b = vol->bitmap->Flush(op);
  const PResult c = vol->cache->Flush(op);
  return PFailed(b) ? b : c;
}

// The bitmap goes first: after a power cut a synced file's blocks must be allocated on disk, or a
// later allocation would hand them out again while the file still points at them.
PResult OmfsDriver::SyncNode(FsOperation* op, FsHandle* h) {
  OmfsVolume* vol = VolumeOf(h->node);
  const PResult r = vol->bitmap->Flush(op);
  // Unlike Flush, a failed bitmap write stops here, so this sync does not write the entry ahead of
  // the allocation it depends on.
  if (PFailed(r)) return r;
  return vol->cache->Flush(op, NodeOf(h->node)->location);
}

PResult OmfsDriver::SetVolumeName(FsOperation* op, FsMount* m, const char* name, size_t length) {
  OmfsVolume* vol = VolumeOf(m);
  if (m->flags & kVolumeReadOnly) return kFsAccessDenied;
  if (!name) return kFsBadParameter;
  length = std::min(length, kMaxName);
  uint8_t* field = vol->super->data + 72;
  // Cleared first so that a shorter name leaves no tail of the old one: "new" written over
  // "archive" would otherwise read "newhive".
  std::memset(field, 0, 256);
  std::memcpy(field, name, length);
  return WriteMeta(op, vol, vol->super, kTypeSuper);
}

// ---- nodes ----

PResult OmfsDriver::OpenEntry(FsOperation* op, FsHandle** out, FsMount* m, uint64_t location, uint32_t mode,
                              CacheEntry* entry) {
  *out = nullptr;
  // A caller that passes `entry` gives up its hold on it: the entry is released when a node for
  // the location is already open or an error comes up, and otherwise kept by the new node until
  // FreeNode.
  OmfsVolume* vol = VolumeOf(m);
  if (FsHandle* h = FsReuseNode(
          m, [&](FsNode* n) { return NodeOf(n) && NodeOf(n)->location == location; }, mode)) {
    if (entry) vol->cache->Release(entry);
    OmfsNode* node = NodeOf(h->node);
    // A node takes one writer at a time. The refused handle was not counted, so it is released
    // without CloseNode, which would take away the count of the writer already there.
    if ((mode & kModeWrite) && node->writers > 0) {
      FsReleaseHandle(op, h);
      return kFsNodeInUse;
    }
    if (mode & kModeWrite) ++node->writers;
    if (node->kind == kKindDirectory) h->position = FirstInDirectory(node->entry->data, vol->meta_size, 0);
    *out = h;
    return kOk;
  }
  if (!entry) {
    const PResult r = ReadMeta(op, vol, location, kTypeEntry, location, &entry);
    if (r != kOk) return r;
  }
  // The kind comes from the disk, so a value that is neither file nor directory is refused before
  // a node is made from it.
  const uint32_t kind = GetU32(entry->data + kKindOffset);
  if (kind != kKindDirectory && kind != kKindFile) {
    vol->cache->Release(entry);
    return kFsNotMine;
  }
  auto* node = new (std::nothrow) OmfsNode();
  if (!node) {
    vol->cache->Release(entry);
    return kOutOfMemory;
  }
  // Filled in before FsOpenNode, because lookups by location compare this field and FreeNode needs
  // the entry if the open fails.
  node->location = location;
  node->entry = entry;
  node->kind = kind;
  node->writers = (mode & kModeWrite) ? 1 : 0;
  node->channel = NextWaitChannel();
  FsHandle* h = nullptr;
  const PResult r = FsOpenNode(op, &h, m, kind == kKindDirectory ? kNodeDirectory : kNodeFile, node, mode);
  if (r != kOk) return r;  // FreeNode has let the node go
  if (kind == kKindFile)
    h->node->size = GetU64(entry->data + kSizeOffset);
  else
    h->position = FirstInDirectory(entry->data, vol->meta_size, 0);
  *out = h;
  return kOk;
}

PResult OmfsDriver::OpenRoot(FsOperation* op, FsHandle** out, FsMount* m, uint32_t mode) {
  return OpenEntry(op, out, m, VolumeOf(m)->root, mode);
}

// The clone shares the node through OpenEntry and so obeys the one-writer rule: a second handle
// for writing on a node that has a writer answers kFsNodeInUse.
PResult OmfsDriver::CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) {
  return OpenEntry(op, out, h->node->volume, NodeOf(h->node)->location, mode);
}

// Undoes what this handle added to the shared node. The step count is keyed by the handle's
// address, so leaving it behind would let a later handle at that address start its listing with an
// old count.
void OmfsDriver::CloseNode(FsOperation*, FsHandle* h) {
  OmfsNode* node = NodeOf(h->node);
  if ((h->mode & kModeWrite) && node->writers > 0) --node->writers;
  node->read_steps.erase(h);
}

void OmfsDriver::FreeNode(FsOperation*, FsNode* n) {
  OmfsNode* node = NodeOf(n);
  if (!node) return;
  OmfsVolume* vol = VolumeOf(n);
  if (node->entry) {
    // Remove has given the blocks of such an entry back to the bitmap, so the cached copy must be
    // dropped before they are used for something else.
    if (node->removed) vol->cache->Invalidate(node->entry);
    vol->cache->Release(node->entry);
  }
  delete node;
  n->driver_data = nullptr;
}

// ---- file data ----

PResult OmfsDriver::Read(FsOperation* op, FsHandle* h, void* buffer, uint32_t length, uint32_t* done) {
  return ReadFile(op, h, buffer, length, done);
}

PResult OmfsDriver::Write(FsOperation* op, FsHandle* h, const void* buffer, uint32_t length, uint32_t* done) {
  return WriteFile(op, h, buffer, length, done);
}

PResult OmfsDriver::Pop(FsOperation* op, FsHandle* h, uint64_t position, uint64_t first, uint64_t second,
                        uint32_t third) {
  // Of `third`, just zero or non-zero matters.
  return PopFile(op, h, position, first, second, third != 0);
}

// ---- attributes ----

PResult OmfsDriver::Attr(FsOperation* op, FsHandle* h, uint32_t number, const void* in, size_t in_size, void* out,
                         size_t out_size) {
  FsMount* m = h->node->volume;
  MountData* vol = DataOf(m);
  OmfsNode* node = NodeOf(h->node);
  // A non-null `in` makes the call a set, even with a size of 0, which Take64 then refuses. On a
  // read-only mount the next line answers first, so setting a read-only attribute there gives
  // kFsAccessDenied and not kFsReadOnlyAttr.
  const bool set = in != nullptr;
  if (set && (m->flags & kVolumeReadOnly)) return kFsAccessDenied;
  switch (number) {
    case kAttrSize: {
      if (node->kind != kKindFile) return kFsNotFile;
      if (!set) return Put(out, out_size, &h->node->size, 8);
      uint64_t size;
      PResult r = Take64(in, in_size, &size);
      if (r != kOk) return r;
      // Blocks Pop gave the file past its old end hold whatever the disk held: they read as zeros.
      if (size > h->node->size) {
        // Done while the old size still stands, so a failure leaves the file as long as it was. A
        // smaller size skips this and changes the number alone; this case gives no blocks back.
        r = ZeroFileRange(op, h->node, h->node->size, size);
        if (PFailed(r)) return r;
      }
      // The size is written when the cache writes the entry back (flush, sync or eviction).
      PutU64(node->entry->data + kSizeOffset, size);
      node->entry->user_flags |= kMetaRebuildHeader;
      vol->cache->MarkDirty(node->entry, EntryWriteBack, kTypeEntry, 0);
      // The size lives in the node, so other open handles on the same file see it at once, before
      // the entry reaches the disk.
      h->node->size = size;
      return kOk;
    }
    case kAttrVolumeSpace: {
      if (set) return kFsReadOnlyAttr;
      const uint64_t bs = vol->block_size;
      // Total, used by clusters, and allocated, all in bytes. With 100 blocks of 1024, clusters of
      // 8 and 3 allocated blocks spread over 2 clusters, the values are 102400, 16384 and 3072.
      const uint64_t space[3] = {vol->blocks * bs, vol->bitmap->used_clusters() * vol->cluster_blocks * bs,
                                 vol->bitmap->allocated() * bs};
      return Put(out, out_size, space, sizeof space);
    }
    case kAttrAllocated: {
      if (set) return kFsReadOnlyAttr;
      // A directory counts as one block whatever the number of mirrors; a file's count comes from
      // FileBlocksHeld.
      uint64_t blocks = 1;
      if (node->kind == kKindFile) {
        const PResult r = FileBlocksHeld(op, h->node, &blocks);
        if (r != kOk) return r;
      }
      const uint64_t bytes = blocks * vol->block_size;
      return Put(out, out_size, &bytes, 8);
    }
    case kAttrIdentity: {
      if (set) return kFsReadOnlyAttr;
      uint8_t id[16] = {};
      // The volume's address tells apart equal locations on two mounted volumes. It can differ
      // after the next mount, so the identity is for comparing while mounted and not for storing.
      const uint64_t volume = reinterpret_cast<uintptr_t>(vol);
      std::memcpy(id, &volume, 8);
      std::memcpy(id + 8, &node->location, 8);
      return Put(out, out_size, id, sizeof id);
    }
    case kAttrModified: {
      if (!set) {
        const uint64_t t = GetU64(node->entry->data + kTimeOffset);
        return Put(out, out_size, &t, 8);
      }
      uint64_t t;
      const PResult r = Take64(in, in_size, &t);
      if (r != kOk) return r;
      PutU64(node->entry->data + kTimeOffset, t);
      // Written at once, unlike the size, which waits for the cache to write the entry back.
      return WriteMeta(op, vol, node->entry, kTypeEntry);
    }
    case kAttrCacheBlockSize: {
      if (set) return kFsReadOnlyAttr;
      if (!vol->cache) return kFsNoCache;
      // This value is 4 bytes long, where the other single numbers here take 8.
      const uint32_t size = vol->cache->entry_size();
      return Put(out, out_size, &size, 4);
    }
    case kAttrClusterBytes: {
      if (!set) {
        const uint64_t bytes = uint64_t{vol->cluster_blocks} * vol->block_size;
        return Put(out, out_size, &bytes, 8);
      }
      uint64_t bytes;
      PResult r = Take64(in, in_size, &bytes);
      if (r != kOk) return r;
      // Whole blocks, at least one, in a count that fits 32 bits: with blocks of 1024, 8192 bytes
      // make 8 blocks and 1500 bytes are refused.
      if (bytes == 0 || bytes % vol->block_size != 0 || bytes / vol->block_size > UINT32_MAX) return kFsBadParameter;
      const auto blocks = static_cast<uint32_t>(bytes / vol->block_size);
      // The bitmap counts used clusters: it is written back and loaded again in the new clusters.
      std::unique_ptr<OmfsBitmap> bitmap;
      // The new bitmap is read from the disk, so a change still held in the old one would be lost
      // without this flush.
      r = vol->bitmap->Flush(op);
      if (r == kOk) r = OmfsBitmap::Create(vol->blocks, blocks, &bitmap);
      if (r == kOk) r = bitmap->Load(op, vol->device, vol->start + vol->bitmap_location * vol->block_size);
      if (r != kOk) return r;
      uint8_t* field = vol->super->data + 60;
      const uint32_t old = GetU32(field);
      PutU32(field, blocks);
      r = WriteMeta(op, vol, vol->super, kTypeSuper);
      if (r != kOk) {
        // The super block is put back as it was; its copies are written again.
        PutU32(field, old);
        WriteMeta(op, vol, vol->super, kTypeSuper);
        return r;
      }
      // Swapped in after the super block is written, so the failures above leave the old bitmap
      // and cluster size in use. The assignment destroys the old bitmap, and the raw pointer must
      // follow right away.
      vol->bitmap_owner = std::move(bitmap);
      vol->bitmap = vol->bitmap_owner.get();
      vol->cluster_blocks = blocks;
      return kOk;
    }
    default: return kFsBadParameter;
  }
}

// ---- volume administration ----

PResult OmfsDriver::Format(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length,
                           const FsFormatParams& params) {
  if (!params.record) return kFsBadParameter;
  FormatRecord record;
  if (params.record_length > sizeof record) return kFsBufferTooSmall;
  // A record shorter than FormatRecord fills its leading bytes alone; a longer one was refused
  // above, as it would run past the struct.
  std::memcpy(&record, params.record, params.record_length);
  return FormatVolume(op, device, start, length, params.block_size, params.name ? params.name : "", record);
}

PResult OmfsDriver::ReadFormat(FsOperation* op, RBlockDevice* device, const FsReadFormatParams& params) {
  uint32_t block_size = 0;
  char name[256] = {};
  FormatRecord record;
  // Read into locals first, so a failure or a record buffer that is too small leaves the caller's
  // outputs untouched. Null outputs are skipped, and a name buffer must have room for 256 bytes.
  const PResult r = ReadVolumeFormat(op, device, params.start, params.length, &block_size, name, &record);
  if (r != kOk) return r;
  if (params.record && params.record_size < sizeof record) return kFsBufferTooSmall;
  if (params.block_size) *params.block_size = block_size;
  if (params.name) std::memcpy(params.name, name, sizeof name);
  if (params.record) std::memcpy(params.record, &record, sizeof record);
  if (params.record_length) *params.record_length = sizeof record;
  return kOk;
}

PResult OmfsDriver::Resize(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t new_length) {
  return ResizeVolume(op, device, start, new_length);
}

PResult OmfsDriver::Debug(FsOperation* op, FsHandle* h, uint32_t command, uint64_t a, uint64_t b) {
  // The two numbers carry the address and the length of a caller's buffer; a command that needs
  // none can pass zeros.
  return DebugVolume(op, h, command, reinterpret_cast<void*>(static_cast<uintptr_t>(a)), static_cast<size_t>(b));
}

// ---- cost hooks ----

uint64_t OmfsDriver::MetaRead(FsMount* m) {
  const OmfsVolume* vol = VolumeOf(m);
  return vol ? fs()->scheduler()->EstimateRead(vol->device, vol->start, vol->meta_size, 0) : 0;
}

uint64_t OmfsDriver::MetaWrite(FsMount* m) {
  const OmfsVolume* vol = VolumeOf(m);
  return vol ? fs()->scheduler()->EstimateWrite(vol->device, vol->start, vol->meta_size, 0) : 0;
}

uint64_t OmfsDriver::CostPath(FsMount* vol, uint32_t) { return MetaRead(vol); }
// Create writes two blocks, the new entry and its directory, in each mirror: 4 metadata writes
// with 2 mirrors.
uint64_t OmfsDriver::CostCreate(FsMount* vol, uint32_t) { return 2 * VolumeOf(vol)->mirrors * MetaWrite(vol); }
// Rename writes the block that linked the entry, the entry itself and the target directory: 6
// writes with 2 mirrors, plus a read.
uint64_t OmfsDriver::CostRename(FsMount* vol) { return 3 * VolumeOf(vol)->mirrors * MetaWrite(vol) + MetaRead(vol); }
// Counts the one link that Unlink rewrites, in its mirrors; the bitmap and the truncation are not
// part of it.
uint64_t OmfsDriver::CostRemove(FsMount* vol) { return VolumeOf(vol)->mirrors * MetaWrite(vol) + MetaRead(vol); }

uint64_t OmfsDriver::CostRead(FsHandle* h, uint64_t n) {
  const OmfsVolume* vol = VolumeOf(h->node);
  // The estimate takes a 32-bit length; without the clamp 5 GiB would wrap to 1 GiB and look
  // cheaper than it is.
  const auto length = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  // The file position serves as an offset from the volume's start. The extents are not looked up,
  // so this is an approximation.
  return fs()->scheduler()->EstimateRead(vol->device, vol->start + h->position, length, 0);
}

uint64_t OmfsDriver::CostWrite(FsHandle* h, uint64_t n) {
  const OmfsVolume* vol = VolumeOf(h->node);
  const auto length = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  // The data itself, plus one write of the file's entry in each mirror.
  return fs()->scheduler()->EstimateWrite(vol->device, vol->start + h->position, length, 0) +
         vol->mirrors * MetaWrite(h->node->volume);
}

uint64_t OmfsDriver::CostPop(FsHandle* h, uint64_t) { return VolumeOf(h->node)->mirrors * MetaWrite(h->node->volume); }

uint64_t OmfsDriver::CostReadDir(FsHandle* h) {
  const OmfsVolume* vol = VolumeOf(h->node);
  return fs()->scheduler()->EstimateRead(vol->device, vol->start, vol->block_size, 0);
}

uint64_t OmfsDriver::CostAttr(FsHandle* h, uint32_t number) {
  // Setting these two writes a metadata block at once. Setting the size costs 0 here because its
  // write is deferred.
  if (number != kAttrModified && number != kAttrClusterBytes) return 0;
  return VolumeOf(h->node)->mirrors * MetaWrite(h->node->volume);
}

// Flat figures, here and for the flush below, that do not depend on how many entries are dirty.
uint64_t OmfsDriver::CostSync(FsHandle* h) { return 4 * MetaWrite(h->node->volume); }
uint64_t OmfsDriver::CostFlush(FsMount* vol) { return 10 * MetaWrite(vol); }

}  // namespace ostak::platform::omfs

// The rebuild walk over an OMFS directory tree, the opening of unmounted ranges for volume work,
// and the check that compares the rebuilt bitmap with the live one and repairs the live one.
#include "platform/omfs/volume_check.h"

#include <algorithm>
#include <cstring>

#include "core/streams.h"
#include "platform/omfs/omfs_log.h"
#include "platform/omfs/volume_admin.h"

namespace ostak::platform::omfs {

namespace {

using ull = unsigned long long;

// Releases a cache entry when it goes out of scope.
class EntryRef {
 public:
  explicit EntryRef(OmfsBlockCache* cache) : cache_(cache) {}
  ~EntryRef() { reset(); }
  EntryRef(const EntryRef&) = delete;
  EntryRef& operator=(const EntryRef&) = delete;
  CacheEntry** out() {
    reset();
    return &e_;
  }
  CacheEntry* get() const { return e_; }
  CacheEntry* operator->() const { return e_; }
  void reset() {
    if (e_) cache_->Release(e_);
    e_ = nullptr;
  }

 private:
  OmfsBlockCache* cache_;
  CacheEntry* e_ = nullptr;
};

class RebuildWalk {
 public:
  RebuildWalk(FsOperation* op, OmfsVolume* vol, OmfsBitmap* bitmap, IProgressSink* sink, bool every_copy)
      : op_(op),
        vol_(vol),
        bitmap_(bitmap),
        chains_(ChainCount(vol->meta_size)),
        progress_(sink, static_cast<int32_t>(ChainCount(vol->meta_size) * 5)),
        every_copy_(every_copy) {}

  PResult Run(uint64_t super_location, uint64_t root) {
    PResult r = MarkRebuilt(bitmap_, 0, 1);
    if (!PFailed(r)) r = MarkRebuilt(bitmap_, super_location, vol_->mirrors);
    if (!PFailed(r)) r = MarkRebuilt(bitmap_, root, vol_->mirrors);
    if (PFailed(r)) return r;
    {
      EntryRef e(vol_->cache);
      if (PFailed(r = Read(root, kTypeEntry, root, e.out()))) return r;
      const uint32_t kind = GetU32(e->data + kKindOffset);
      if (kind != kKindDirectory) {
        Log(0x82000E, "Bad entry type %lx", kind);
        return kFsNotMine;
      }
    }
    // Directories still to walk; every one was marked before it was pushed, so none is pushed
    // twice and the stack never holds more entries than the volume has blocks.
    std::vector<uint64_t> pending{root};
    while (!pending.empty()) {
      const uint64_t dir = pending.back();
      pending.pop_back();
      if (PFailed(r = WalkDirectory(dir, &pending))) return r;
    }
    return kOk;
  }

 private:
  PResult Read(uint64_t location, uint8_t type, uint64_t owner, CacheEntry** out) {
    return ReadMeta(op_, vol_, location, type, owner, out, every_copy_);
  }

  PResult WalkDirectory(uint64_t dir, std::vector<uint64_t>* pending) {
    std::vector<uint64_t> heads(chains_);
    {
      EntryRef e(vol_->cache);
      PResult r = Read(dir, kTypeEntry, dir, e.out());
      if (PFailed(r)) return r;
      for (uint32_t c = 0; c < chains_; ++c) heads[c] = GetU64(e->data + kChainsOffset + 8 * size_t{c});
    }
    for (uint32_t chain = 0; chain < chains_; ++chain) {
      progress_.Step();
      for (uint64_t location = heads[chain]; location != kNone;) {
        PResult r = MarkRebuilt(bitmap_, location, vol_->mirrors);
        if (PFailed(r)) return r;
        EntryRef e(vol_->cache);
        if (PFailed(r = Read(location, kTypeEntry, location, e.out()))) return r;
        const EntryFields f = DecodeEntry(e->data);
        const uint32_t hashed = NameHash(f.name, chains_);
        if (hashed != chain) {
          Log(0x820004, "\"%s\" is in hash chain %ld instead of %ld", f.name.c_str(), static_cast<long>(chain),
              static_cast<long>(hashed));
          return kFsNotMine;
        }
        if (f.parent != dir) {
          PutU64(e->data + kParentOffset, dir);
          const PResult w = WriteMeta(op_, vol_, e.get(), kTypeEntry);  // a failed write does not stop the walk
          Log(0x820001, "Bad parent %s: %I64x != %I64x err %lx", f.name.c_str(), static_cast<ull>(f.parent),
              static_cast<ull>(dir), w);
        }
        if (f.kind == kKindDirectory) {
          pending->push_back(location);
        } else if (f.kind == kKindFile) {
          if (PFailed(r = MarkFile(location, e.get()))) return r;
        } else {
          Log(0x82000E, "Bad entry type %lx", f.kind);
          return kFsNotMine;
        }
        location = f.next;
      }
    }
    return kOk;
  }

  PResult MarkTable(ExtentTable& table) {
    if (!table.Valid()) return kFsNotMine;
    for (uint32_t i = 0; i < table.count(); ++i) {
      const Extent x = table.at(i);
      if (x.start == kNone) continue;
      PResult r = MarkRebuilt(bitmap_, x.start, x.count);
      if (PFailed(r)) return r;
    }
    return kOk;
  }

  // The file's runs and continuation blocks; the entry stays referenced by the caller.
  PResult MarkFile(uint64_t file, CacheEntry* entry) {
    ExtentTable table(entry->data, vol_->meta_size, false);
    PResult r = MarkTable(table);
    if (PFailed(r)) return r;
    // A continuation chain that loops reaches a marked block and stops there.
    for (uint64_t next = table.next(); next != kNone;) {
      if (PFailed(r = MarkRebuilt(bitmap_, next, vol_->mirrors))) return r;
      EntryRef c(vol_->cache);
      if (PFailed(r = Read(next, kTypeContinuation, file, c.out()))) return r;
      ExtentTable more(c->data, vol_->meta_size, true);
      if (PFailed(r = MarkTable(more))) return r;
      next = more.next();
    }
    return kOk;
  }

  FsOperation* op_;
  OmfsVolume* vol_;
  OmfsBitmap* bitmap_;
  uint32_t chains_;
  AsymptoticProgress progress_;
  bool every_copy_;
};

// Reports block progress in 32-bit numbers however large the volume.
void ReportBlocks(IProgressSink* sink, uint64_t done, uint64_t total) {
  if (!sink) return;
  while (total > 0xFFFFFFFFu) {
    total >>= 1;
    done >>= 1;
  }
  sink->Progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
}

}  // namespace

PResult MarkRebuilt(OmfsBitmap* bitmap, uint64_t first, uint64_t count) {
  const uint64_t n = bitmap->blocks();
  if (first >= n || count > n - first) {
    Log(0x82000C, "Block range %I64x,%I64x is outside volume range 0,%I64x", static_cast<ull>(first),
        static_cast<ull>(count), static_cast<ull>(n));
    return kFsNotMine;
  }
  for (uint64_t b = first; b < first + count; ++b) {
    if (bitmap->Test(b)) {
      Log(0x82001C, "Block %I64x double-allocated", static_cast<ull>(b));
      return kFsNotMine;
    }
  }
  return bitmap->SetRun(first, count, true);
}

PResult ReadAnchor(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, AnchorRead* out) {
  if (!device) return kFsNoDevice;
  const uint32_t dbs = device->GetBlockSize();
  if (dbs == 0) return kFsNoDevice;
  const uint64_t size = device->GetSize();
  if (start > size || length > size - start) return kFsBadParameter;
  const uint64_t raw = (kAnchorSize + dbs - 1) / dbs * dbs;
  if (raw > size - start) return kFsNotMine;
  out->raw.assign(raw, 0);
  PResult r =
      op->scheduler()->DeviceRead(op, device, start, out->raw.data(), static_cast<uint32_t>(out->raw.size()), 0);
  if (PFailed(r)) return r;
  if (PFailed(r = DecodeAnchor(out->raw.data(), out->raw.size(), &out->anchor))) return r;
  const Anchor& a = out->anchor;
  if (length != 0) {
    if (length / a.block_size != a.blocks) return kFsBadParameter;
    out->length = length;
  } else {
    if (a.blocks > (size - start) / a.block_size) return kFsBadParameter;
    out->length = a.blocks * a.block_size;
  }
  return a.blocks == 0 ? kFsBadParameter : kOk;
}

PResult OpenRange(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t entries,
                  bool every_copy, AdminVolume* v, bool* mismatch) {
  if (mismatch) *mismatch = false;
  PResult r = ReadAnchor(op, device, start, length, &v->anchor);
  if (PFailed(r)) return r;
  const Anchor& a = v->anchor.anchor;
  if (PFailed(r = OmfsBlockCache::Create(a.meta_size, entries, start, v->anchor.length, &v->cache))) return r;
  v->vol = OmfsVolume{device,    start, v->anchor.length, a.blocks, a.block_size, a.meta_size,
                      a.mirrors, 1,     v->cache.get(),   nullptr};
  v->cache->set_user(&v->vol);
  CacheEntry* e = nullptr;
  if (PFailed(r = ReadMeta(op, &v->vol, a.super_location, kTypeSuper, a.super_location, &e, every_copy))) return r;
  r = DecodeSuper(e->data, &v->super);
  v->cache->Release(e);
  if (PFailed(r)) return r;
  const SuperBlock& s = v->super;
  if (s.block_size != a.block_size || s.meta_size != a.meta_size || s.mirrors != a.mirrors || s.blocks != a.blocks) {
    Log(0x820014, "Super block doesn't match anchor block");
    if (mismatch) *mismatch = true;
    return kFsNotMine;
  }
  v->vol.cluster_blocks = s.cluster_blocks;
  return kOk;
}

PResult RebuildBitmap(FsOperation* op, OmfsVolume* vol, uint64_t super_location, const SuperBlock& super,
                      IProgressSink* sink, bool every_copy, std::unique_ptr<OmfsBitmap>* out) {
  PResult r = OmfsBitmap::Create(vol->blocks, std::max<uint32_t>(vol->cluster_blocks, 1), out);
  if (PFailed(r)) {
    Log(0x820003, "err %lx", r);
    return r;
  }
  RebuildWalk walk(op, vol, out->get(), sink, every_copy);
  r = walk.Run(super_location, super.root);
  if (PFailed(r)) out->reset();
  return r;
}

PResult CheckVolume(FsOperation* op, OmfsVolume* volume, IProgressSink* sink) {
  if (!volume || !volume->cache || !volume->bitmap || !volume->device) return kFsNoDevice;
  OmfsBitmap* live = volume->bitmap;
  if (live->blocks() != volume->blocks) return kFsNotMine;
  // The walk and the comparison see no allocation, removal or rename half done: blocks that a
  // change has set in the bitmap but not yet linked would otherwise be freed under it.
  VolumeChangeLock change(op, volume->cache);
  // Every copy is read from the device and compared, so the volume's changes go there first.
  PResult r = volume->cache->Flush(op);
  if (PFailed(r)) return r;
  AnchorRead anchor;
  if (PFailed(r = ReadAnchor(op, volume->device, volume->start, volume->length, &anchor))) return r;
  SuperBlock super;
  {
    CacheEntry* e = nullptr;
    const uint64_t at = anchor.anchor.super_location;
    if (PFailed(r = ReadMeta(op, volume, at, kTypeSuper, at, &e, true))) return r;
    r = DecodeSuper(e->data, &super);
    volume->cache->Release(e);
    if (PFailed(r)) return r;
  }
  std::unique_ptr<OmfsBitmap> rebuilt;
  if (PFailed(r = RebuildBitmap(op, volume, anchor.anchor.super_location, super, sink, true, &rebuilt))) return r;
  // The bitmap's own blocks, exactly where the super block places them.
  if (PFailed(r = MarkRebuilt(rebuilt.get(), super.bitmap, BitmapBlocks(volume->blocks, volume->block_size)))) return r;

  if (sink) sink->Progress(0, 100);
  const uint64_t n = volume->blocks;
  const std::vector<uint8_t>& want = rebuilt->bytes();
  const std::vector<uint8_t>& have = live->bytes();
  for (uint64_t byte = 0; byte * 8 < n; ++byte) {
    const uint64_t first = byte * 8;
    if (first % 1024 == 0 && first != 0) ReportBlocks(sink, first, n);
    if (want[byte] == have[byte]) continue;
    for (uint64_t b = first; b < first + 8 && b < n; ++b) {
      const bool in_use = rebuilt->Test(b);
      // A leaked block becomes free; a block in use but free in the bitmap is marked, so that no
      // later allocation hands it out a second time.
      if (live->Test(b) != in_use) live->SetRun(b, 1, in_use);
    }
  }
  if (sink) sink->Progress(100, 100);
  // Every piece is written: bits past the volume's end that the device still holds are cleared too.
  return live->Flush(op, true);
}

PResult CheckRange(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, IProgressSink* sink) {
  AdminVolume v;
  PResult r = OpenRange(op, device, start, length, 28, true, &v);
  if (PFailed(r)) return r;
  std::unique_ptr<OmfsBitmap> live;
  if (PFailed(r = OmfsBitmap::Create(v.vol.blocks, v.vol.cluster_blocks, &live))) return r;
  const uint64_t bitmap_blocks = BitmapBlocks(v.vol.blocks, v.vol.block_size);
  if (v.super.bitmap >= v.vol.blocks || bitmap_blocks > v.vol.blocks - v.super.bitmap) return kFsNotMine;
  if (PFailed(r = live->Load(op, device, start + v.super.bitmap * v.vol.block_size))) return r;
  v.vol.bitmap = live.get();
  r = CheckVolume(op, &v.vol, sink);
  const PResult f = v.cache->Flush(op);
  return PFailed(r) ? r : f;
}

}  // namespace ostak::platform::omfs

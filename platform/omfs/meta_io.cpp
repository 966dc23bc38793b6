// OMFS metadata reads with checks and mirror repair, and writes with every mirror copy.
#include "platform/omfs/meta_io.h"

#include <cstring>
#include <vector>

#include "platform/omfs/omfs_log.h"

namespace ostak::platform::omfs {

namespace {

using ull = unsigned long long;

void LogFault(HeaderFault f, const uint8_t* b, uint32_t meta, uint64_t location, uint8_t type) {
  switch (f) {
    case HeaderFault::kMagic: Log(0x820019, "magic %x should be %x", b[18], kHeaderMagic); break;
    case HeaderFault::kVersion: Log(0x82001B, "version %d should be 1", b[16]); break;
    case HeaderFault::kLocation:
      Log(0x820018, "location %I64x should be %I64x", static_cast<ull>(GetU64(b)), static_cast<ull>(location));
      break;
    case HeaderFault::kCheckByte: Log(0x820017, "checksum %x should be 0", b[19]); break;
    case HeaderFault::kCrcLength: Log(0x820016, "CRC size %d > max %d", GetU32(b + 8), meta - 24); break;
    // The CRC is computed again here, starting just past the header and running for the length
    // stored at byte 8 of the block itself.
    case HeaderFault::kCrc:
      Log(0x820015, "CRC %x should be %x", GetU16(b + 12), Crc16(b + kHeaderSize, GetU32(b + 8)));
      break;
    case HeaderFault::kType: Log(0x82001A, "type %x should be %x", b[17], type); break;
    case HeaderFault::kNone: break;
  }
}

// Write-back given to MarkDirty when a copy could not be written. The type passed there comes back
// here and selects the CRC length; the volume comes from the cache's user pointer. With no volume
// set, the entry is written through the cache alone, with no header rebuild and no mirrors.
PResult MirrorWriteBack(FsOperation* op, CacheEntry* e, uint32_t type, uint32_t) {
  auto* vol = static_cast<OmfsVolume*>(e->cache->user());
  if (!vol) return e->cache->Write(op, e);
  return WriteMeta(op, vol, e, static_cast<uint8_t>(type));
}

}  // namespace

// Any type other than super or entry is measured as a continuation block's extent table. The
// const_cast only satisfies ExtentTable's constructor, as just the length is asked for.
uint32_t MetaCrcLength(const uint8_t* block, uint32_t meta_size, uint8_t type) {
  if (type == kTypeSuper) return kSuperCrcLength;
  if (type == kTypeEntry) return EntryCrcLength(block, meta_size);
  return ExtentTable(const_cast<uint8_t*>(block), meta_size, true).CrcLength();
}

bool MetaCopyGood(const uint8_t* block, uint32_t meta_size, uint64_t location, uint8_t type, bool log) {
  HeaderFault f = CheckHeader(block, meta_size, location, type);
  if (f != HeaderFault::kNone) {
    if (log) LogFault(f, block, meta_size, location, type);
    return false;
  }
  // A header rebuilt over a bad extent count passes CheckHeader, so the table is tested
  // separately. Entries of other kinds skip this test.
  const bool file = type == kTypeEntry && GetU32(block + kKindOffset) == kKindFile;
  if (file || type == kTypeContinuation) {
    if (!ExtentTable(const_cast<uint8_t*>(block), meta_size, type == kTypeContinuation).Valid()) {
      if (log) Log(0x820016, "CRC size %d > max %d", GetU32(block + 8), meta_size - 24);
      return false;
    }
  }
  return true;
}

PResult ReadMeta(FsOperation* op, OmfsVolume* vol, uint64_t location, uint8_t type, uint64_t owner, CacheEntry** out,
                 bool every_copy) {
  *out = nullptr;
  // Subtracting avoids overflow in location + mirrors, and the first test keeps the subtraction
  // from wrapping. With 32 blocks and 3 mirrors, location 29 is the last accepted; 31 leaves one
  // block and is refused.
  if (location >= vol->blocks || vol->mirrors > vol->blocks - location) return kFsNotMine;
  CacheEntry* e = nullptr;
  PResult r = every_copy ? kFsNotMine : vol->cache->Get(op, vol->device, location * vol->block_size, false, owner, &e);
  if (!PFailed(r)) {
    // An entry already marked checked is not verified again. One waiting for a header rebuild has
    // a header that may not match its data, so it is never judged by MetaCopyGood.
    if ((e->user_flags & kMetaChecked) ||
        (!(e->user_flags & kMetaRebuildHeader) && MetaCopyGood(e->data, vol->meta_size, location, type, true))) {
      if (e->user_flags & kMetaRebuildHeader) {
        BuildHeader(e->data, location, MetaCrcLength(e->data, vol->meta_size, type), type);
        e->user_flags &= static_cast<uint8_t>(~kMetaRebuildHeader);
      }
      e->user_flags |= kMetaChecked;
      *out = e;
      return kOk;
    }
    if (e->flags & kEntryDirty) {  // changes not yet written are never thrown away here
      *out = e;
      return kOk;
    }
    vol->cache->Invalidate(e);
    vol->cache->Release(e);
  }
  // The mirror-repairing read.
  const uint32_t meta = vol->meta_size;
  std::vector<uint8_t> copies(size_t{meta} * vol->mirrors);
  std::vector<bool> good(vol->mirrors);
  int reference = -1;
  // Held from the first read to the last repair, so that WriteMeta, which takes the same lock,
  // cannot change copies between comparison and repair.
  vol->cache->LockBits(op, kMirrorLock);
  for (uint32_t i = 0; i < vol->mirrors; ++i) {
    uint8_t* c = copies.data() + size_t{meta} * i;
    const uint64_t address = vol->start + (location + i) * vol->block_size;
    if (PFailed(op->scheduler()->DeviceRead(op, vol->device, address, c, meta, 0))) continue;
    // Every copy is checked against the primary's location, not location + i, because the mirrors
    // are byte-for-byte the same.
    if (!MetaCopyGood(c, meta, location, type, true)) continue;
    // The lowest-numbered sound copy wins. If copy 0 is damaged, copy 1 is sound and copy 2 is
    // sound but different, reference is 1 and copies 0 and 2 are both rewritten from it.
    if (reference < 0) {
      reference = static_cast<int>(i);
      good[i] = true;
    } else if (std::memcmp(c, copies.data() + size_t{meta} * reference, meta) != 0) {
      Log(0x82000A, "mirror %d of block %I64x", i, static_cast<ull>(location));
    } else {
      good[i] = true;
    }
  }
  if (reference < 0) {
    vol->cache->UnlockBits(op, kMirrorLock);
    Log(0x820005, "read err on block %I64x", static_cast<ull>(location));
    return kFsNotMine;
  }
  const uint8_t* ref = copies.data() + size_t{meta} * reference;
  bool primary_written = good[0];
  for (uint32_t i = 0; i < vol->mirrors; ++i) {
    if (good[i]) continue;
    Log(0x820007, "repair mirror %d of block %I64x due to err %lx", i, static_cast<ull>(location), kFsNotMine);
    const uint64_t address = vol->start + (location + i) * vol->block_size;
    PResult w = op->scheduler()->DeviceWrite(op, vol->device, address, ref, meta, 0);
    // A failed repair does not fail the read, since the reference copy is still good.
    if (PFailed(w))
      Log(0x820013, "cannot repair: err %lx", w);
    else if (i == 0)
      primary_written = true;
  }
  vol->cache->UnlockBits(op, kMirrorLock);
  r = vol->cache->Get(op, vol->device, location * vol->block_size, true, owner, &e);
  if (PFailed(r)) {
    Log(0x820008, "(re)read err block %I64x due to error %x", static_cast<ull>(location), r);
    return r;
  }
  if (e->flags & kEntryDirty) {  // a cached change not yet written is newer than any copy on disk
    *out = e;
    return kOk;
  }
  std::memcpy(e->data, ref, meta);
  // Plain assignment also clears kMetaRebuildHeader: the copied bytes bring their own verified
  // header.
  e->user_flags = kMetaChecked;
  // The primary on disk is still bad, so the entry stays dirty and its write-back tries all copies
  // again.
  if (!primary_written) vol->cache->MarkDirty(e, MirrorWriteBack, type, 0);
  *out = e;
  return kOk;
}

PResult WriteMeta(FsOperation* op, OmfsVolume* vol, CacheEntry* e, uint8_t type) {
  // The entry's address includes the partition start. With start 4096 and 1024-byte blocks,
  // address 9216 gives location 5.
  const uint64_t location = (e->address - vol->start) / vol->block_size;
  BuildHeader(e->data, location, MetaCrcLength(e->data, vol->meta_size, type), type);
  e->user_flags = static_cast<uint8_t>((e->user_flags & ~kMetaRebuildHeader) | kMetaChecked);
  vol->cache->LockBits(op, kMirrorLock);
  PResult first = vol->cache->Write(op, e);
  if (PFailed(first))
    Log(0x820009, "write err %lx on mirror %d of metablock %I64x", first, 0, static_cast<ull>(location));
  // WriteAt takes an offset within the volume, unlike DeviceWrite above, which needs the partition
  // start added.
  for (uint32_t i = 1; i < vol->mirrors; ++i) {
    PResult r = vol->cache->WriteAt(op, e, (location + i) * vol->block_size);
    if (PFailed(r)) {
      Log(0x820009, "write err %lx on mirror %d of metablock %I64x", r, i, static_cast<ull>(location));
      // The earliest error is the one returned. If only copy 1 fails, copy 2 is still written and
      // copy 1's error is reported.
      if (!PFailed(first)) first = r;
    }
  }
  vol->cache->UnlockBits(op, kMirrorLock);
  if (PFailed(first)) vol->cache->MarkDirty(e, MirrorWriteBack, type, 0);
  return first;
}

}  // namespace ostak::platform::omfs

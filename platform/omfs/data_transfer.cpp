// File data between callers' buffers and the device, through the cache for partial device blocks
// and directly for whole ones.
#include "platform/omfs/data_transfer.h"

#include <algorithm>
#include <cstring>

namespace ostak::platform::omfs {

namespace {

// The largest direct request, in bytes (the device takes 32-bit lengths).
constexpr uint64_t kMaxDirect = uint64_t{1} << 30;

// Copies between the buffer and the cache entry that holds `address`, at most `length` bytes and
// never past that entry; answers the bytes done in *done.
PResult CachePiece(const DataIo& io, uint64_t address, uint8_t* buffer, uint64_t length, bool write, uint64_t* done) {
  OmfsVolume* vol = io.vol;
  const uint64_t rel = address - vol->start;
  const uint64_t entry_rel = rel - rel % vol->meta_size;
  const uint64_t n = std::min<uint64_t>(length, entry_rel + vol->meta_size - rel);
  CacheEntry* e = nullptr;
  // A write of the whole entry needs nothing from the disk.
  PResult r = vol->cache->Get(io.op, vol->device, entry_rel, write && n == vol->meta_size, io.owner, &e);
  if (PFailed(r)) return r;
  if (write) {
    std::memcpy(e->data + (rel - entry_rel), buffer, n);
    vol->cache->MarkDirty(e);
  } else {
    std::memcpy(buffer, e->data + (rel - entry_rel), n);
  }
  vol->cache->Release(e);
  *done = n;
  return kOk;
}

PResult Direct(const DataIo& io, uint64_t address, uint8_t* buffer, uint64_t length, bool write) {
  OmfsVolume* vol = io.vol;
  if (address < vol->start || address - vol->start > vol->length || length > vol->length - (address - vol->start))
    return kFsOutsidePartition;
  FsScheduler* s = io.op->scheduler();
  const uint32_t n = static_cast<uint32_t>(length);
  return write ? s->DeviceWrite(io.op, vol->device, address, buffer, n, io.flags)
               : s->DeviceRead(io.op, vol->device, address, buffer, n, io.flags);
}

}  // namespace

PResult PrepareDataIo(DataIo* io) {
  if (!io->vol || !io->vol->device || !io->vol->cache || io->vol->meta_size == 0) return kFsNoDevice;
  io->device_block = io->vol->device->GetBlockSize();
  return io->device_block ? kOk : kFsNoDevice;
}

PResult TransferData(const DataIo& io, uint64_t address, uint8_t* buffer, uint64_t length, bool write) {
  OmfsVolume* vol = io.vol;
  const uint64_t dbs = io.device_block;
  const uint64_t end = vol->start + vol->length;
  if (address < vol->start || address > end || length > end - address) return kFsOutsidePartition;
  while (length > 0) {
    uint64_t done = 0;
    PResult r = kOk;
    const uint64_t skew = address % dbs;
    if (skew != 0 || length < dbs) {
      r = CachePiece(io, address, buffer, skew ? std::min(length, dbs - skew) : length, write, &done);
    } else {
      const uint64_t whole = std::min(length / dbs * dbs, kMaxDirect);
      CacheEntry* e = nullptr;
      if (PFailed(vol->cache->FindOverlap(io.op, vol->device, address, whole, io.owner, &e))) {
        r = Direct(io, address, buffer, whole, write);
        done = whole;
      } else if (e->address <= address) {
        // The cache holds these bytes: they are taken from it, or written into it.
        done = std::min(length, e->address + vol->meta_size - address);
        if (write) {
          std::memcpy(e->data + (address - e->address), buffer, done);
          vol->cache->MarkDirty(e);
        } else {
          std::memcpy(buffer, e->data + (address - e->address), done);
        }
        vol->cache->Release(e);
      } else {
        const uint64_t before = e->address - address;
        vol->cache->Release(e);
        if (before >= dbs) {
          done = before / dbs * dbs;
          r = Direct(io, address, buffer, done, write);
        } else {
          r = CachePiece(io, address, buffer, before, write, &done);
        }
      }
    }
    if (PFailed(r)) return r;
    address += done;
    buffer += done;
    length -= done;
  }
  return kOk;
}

}  // namespace ostak::platform::omfs

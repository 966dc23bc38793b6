// The OMFS block cache: lookup through a hash of the address, LRU replacement over an intrusive
// list, device I/O with the
// busy flag, write-back on eviction and flush, and the cache-wide lock bits.
#include "platform/omfs/block_cache.h"

#include <atomic>
#include <new>

#include "platform/omfs/omfs_log.h"

namespace ostak::platform::omfs {

uint32_t NextWaitChannel() {
  static std::atomic<uint32_t> counter{0};
  uint32_t v;
  do {
    v = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (v == 0);
  return v;
}

OmfsBlockCache::OmfsBlockCache(uint32_t entry_size, uint32_t count, uint64_t start, uint64_t length)
    : entry_size_(entry_size), start_(start), length_(length) {
  bits_.channel = NextWaitChannel();
  entries_.resize(count);
  order_.resize(count);
  buffers_.resize(size_t{entry_size} * count);
  size_t buckets = 2;
  while (buckets < size_t{count} * 2) buckets *= 2;
  buckets_.assign(buckets, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    CacheEntry& e = entries_[i];
    e.cache = this;
    e.data = buffers_.data() + size_t{entry_size} * i;
    e.prev = i ? &entries_[i - 1] : nullptr;
    e.next = i + 1 < count ? &entries_[i + 1] : nullptr;
  }
  head_ = &entries_.front();
  tail_ = &entries_.back();
}

PResult OmfsBlockCache::Create(uint32_t entry_size, uint32_t count, uint64_t partition_start, uint64_t partition_length,
                               std::unique_ptr<OmfsBlockCache>* out) {
  if (entry_size == 0 || count == 0) return kFsBadParameter;
  try {
    out->reset(new OmfsBlockCache(entry_size, count, partition_start, partition_length));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kOk;
}

void OmfsBlockCache::MoveToFront(CacheEntry* e) {
  if (e == head_) return;
  e->prev->next = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    tail_ = e->prev;
  e->prev = nullptr;
  e->next = head_;
  head_->prev = e;
  head_ = e;
}

CacheEntry** OmfsBlockCache::Bucket(const RBlockDevice* device, uint64_t absolute) {
  // Blocks of one device differ in their high address bits; the multiply spreads them.
  uint64_t h = (absolute ^ reinterpret_cast<uintptr_t>(device)) * 0x9E3779B97F4A7C15ull;
  return &buckets_[(h >> 32) & (buckets_.size() - 1)];
}

void OmfsBlockCache::Empty(CacheEntry* e) {
  if (!e->device) return;
  for (CacheEntry** p = Bucket(e->device, e->address); *p; p = &(*p)->hash_next)
    if (*p == e) {
      *p = e->hash_next;
      break;
    }
  e->hash_next = nullptr;
  e->device = nullptr;
}

void OmfsBlockCache::Hold(CacheEntry* e, RBlockDevice* device, uint64_t absolute) {
  Empty(e);
  e->device = device;
  e->address = absolute;
  CacheEntry** b = Bucket(device, absolute);
  e->hash_next = *b;
  *b = e;
}

void OmfsBlockCache::WaitIdle(FsOperation* op, CacheEntry* e) {
  while (e->flags & kEntryBusy) op->scheduler()->BlockOnChannel(op, bits_.channel);
}

PResult OmfsBlockCache::DeviceIo(FsOperation* op, CacheEntry* e, bool write, uint64_t absolute) {
  e->flags |= kEntryBusy;
  RBlockDevice* device = e->device;
  PResult r = write ? op->scheduler()->DeviceWrite(op, device, absolute, e->data, entry_size_, 0)
                    : op->scheduler()->DeviceRead(op, device, absolute, e->data, entry_size_, 0);
  e->flags &= static_cast<uint8_t>(~kEntryBusy);
  op->scheduler()->WakeChannel(op, bits_.channel);
  return r;
}

PResult OmfsBlockCache::Get(FsOperation* op, RBlockDevice* device, uint64_t address, bool no_read, uint64_t owner,
                            CacheEntry** out) {
  *out = nullptr;
  if (address > length_ || entry_size_ > length_ - address) return kFsOutsidePartition;
  const uint64_t absolute = address + start_;
  for (CacheEntry* e = *Bucket(device, absolute); e; e = e->hash_next) {
    if (e->device != device || e->address != absolute || (e->flags & kEntryInvalid)) continue;
    ++e->refs;
    WaitIdle(op, e);
    if (e->device != device || e->address != absolute || (e->flags & kEntryInvalid)) {
      --e->refs;  // emptied or invalidated while its I/O ran
      return kFsStaleEntry;
    }
    e->owner = owner;
    MoveToFront(e);
    *out = e;
    return kOk;
  }
  CacheEntry* victim = nullptr;
  for (CacheEntry* e = tail_; e && !victim; e = e->prev)
    if (e->refs == 0 && !(e->flags & (kEntryBusy | kEntryDirty))) victim = e;
  if (!victim) {
    for (CacheEntry* e = tail_; e && !victim; e = e->prev)
      if (e->refs == 0 && (e->flags & kEntryDirty) && !(e->flags & kEntryBusy)) victim = e;
    if (victim) {
      ++victim->refs;
      PResult r = WriteBack(op, victim);
      --victim->refs;
      // A block whose write-back failed keeps its data: it stays dirty and is not reused.
      if (PFailed(r)) return r;
      // The write may have let another operation in, which can have taken the entry or loaded
      // the wanted block: look again (the victim, now clean, is found again when still free).
      return Get(op, device, address, no_read, owner, out);
    }
  }
  if (!victim) {
    Log(0x80820002, "Cache full");
    return kFsCacheFull;
  }
  MoveToFront(victim);
  Hold(victim, device, absolute);
  victim->action = nullptr;
  victim->action_a = victim->action_b = 0;
  victim->user_flags = 0;
  victim->owner = owner;
  victim->flags = 0;
  victim->refs = 1;
  if (!no_read) {
    PResult r = DeviceIo(op, victim, false, absolute);
    if (PFailed(r) || (victim->flags & kEntryInvalid)) {
      const bool invalidated = !PFailed(r);
      if (PFailed(r)) Log(0x82001D, "Cache read error %x at %I64x", r, static_cast<unsigned long long>(absolute));
      Empty(victim);
      victim->flags = 0;
      victim->refs = 0;
      return invalidated ? kFsStaleEntry : r;
    }
  }
  *out = victim;
  return kOk;
}

void OmfsBlockCache::Release(CacheEntry* e) {
  if (e && e->refs) --e->refs;
}

void OmfsBlockCache::Invalidate(CacheEntry* e) {
  e->flags = static_cast<uint8_t>((e->flags | kEntryInvalid) & ~kEntryDirty);
}

void OmfsBlockCache::MarkDirty(CacheEntry* e, WriteBackFn action, uint32_t a, uint32_t b) {
  e->flags |= kEntryDirty;
  ++e->changes;
  e->action = action;
  e->action_a = a;
  e->action_b = b;
}

PResult OmfsBlockCache::Write(FsOperation* op, CacheEntry* e) {
  WaitIdle(op, e);
  if ((e->flags & kEntryInvalid) || !e->device) return kFsStaleEntry;
  const uint32_t changes = e->changes;
  PResult r = DeviceIo(op, e, true, e->address);
  if (PFailed(r)) {
    Log(0x82001E, "Cache write error %x at %I64x", r, static_cast<unsigned long long>(e->address));
    return r;
  }
  // A change made while the write waited for its turn may have missed the device: the entry
  // then stays dirty and is written again.
  if (e->changes == changes) e->flags &= static_cast<uint8_t>(~kEntryDirty);
  return kOk;
}

PResult OmfsBlockCache::WriteAt(FsOperation* op, CacheEntry* e, uint64_t address) {
  if (address > length_ || entry_size_ > length_ - address) return kFsOutsidePartition;
  WaitIdle(op, e);
  if ((e->flags & kEntryInvalid) || !e->device) return kFsStaleEntry;
  PResult r = DeviceIo(op, e, true, address + start_);
  if (PFailed(r)) Log(0x82001E, "Cache write error %x at %I64x", r, static_cast<unsigned long long>(address + start_));
  return r;
}

PResult OmfsBlockCache::Reload(FsOperation* op, CacheEntry* e) {
  WaitIdle(op, e);
  if (!e->device) return kFsStaleEntry;
  e->flags &= static_cast<uint8_t>(~kEntryDirty);
  e->user_flags = 0;
  PResult r = DeviceIo(op, e, false, e->address);
  if (PFailed(r)) Log(0x82001D, "Cache read error %x at %I64x", r, static_cast<unsigned long long>(e->address));
  return r;
}

PResult OmfsBlockCache::FindOverlap(FsOperation* op, RBlockDevice* device, uint64_t address, uint64_t length,
                                    uint64_t owner, CacheEntry** out) {
  *out = nullptr;
  auto overlaps = [&](const CacheEntry* e) {
    return e->device == device && !(e->flags & kEntryInvalid) && e->address < address + length &&
           e->address + entry_size_ > address;
  };
  for (;;) {
    CacheEntry* best = nullptr;
    for (CacheEntry* e = head_; e; e = e->next)
      if (overlaps(e) && (!best || e->address < best->address)) best = e;
    if (!best) return kFsStaleEntry;
    ++best->refs;  // not chosen as a victim while it is waited for
    const uint64_t held = best->address;
    WaitIdle(op, best);
    if (!overlaps(best) || best->address != held) {
      // Emptied, invalidated or given another block while its I/O ran: what the cache holds of
      // the range now is looked up afresh. Each round follows a finished device request.
      --best->refs;
      continue;
    }
    best->owner = owner;
    MoveToFront(best);
    *out = best;
    return kOk;
  }
}

void OmfsBlockCache::Discard(RBlockDevice* device, uint64_t address, uint64_t length) {
  for (CacheEntry& e : entries_) {
    if (e.device != device || e.address >= address + length || e.address + entry_size_ <= address) continue;
    Invalidate(&e);
  }
}

PResult OmfsBlockCache::WriteBack(FsOperation* op, CacheEntry* e) {
  if (e->action) return e->action(op, e, e->action_a, e->action_b);
  return Write(op, e);
}

PResult OmfsBlockCache::FlushWhere(FsOperation* op, bool by_owner, uint64_t owner) {
  PResult last = kOk;
  // Each entry is visited once, front to back as the list stood when the flush began: a write
  // may switch to another operation, which can reorder the list.
  size_t n = 0;
  for (CacheEntry* e = head_; e; e = e->next) order_[n++] = e;
  for (size_t i = 0; i < n; ++i) {
    CacheEntry* e = order_[i];
    if (!(e->flags & kEntryDirty) || (e->flags & kEntryInvalid) || !e->device) continue;
    if (by_owner && e->owner != owner) continue;
    ++e->refs;
    PResult r = WriteBack(op, e);
    --e->refs;
    if (PFailed(r)) last = r;
  }
  return last;
}

PResult OmfsBlockCache::Flush(FsOperation* op) { return FlushWhere(op, false, 0); }
PResult OmfsBlockCache::Flush(FsOperation* op, uint64_t owner) { return FlushWhere(op, true, owner); }

void OmfsBlockCache::LockBits(FsOperation* op, uint32_t bits) {
  while (bits_.bits & bits) op->scheduler()->BlockOnChannel(op, bits_.channel);
  bits_.bits |= bits;
}

void OmfsBlockCache::UnlockBits(FsOperation* op, uint32_t bits) { FsSetBits(op, &bits_, bits, false); }

}  // namespace ostak::platform::omfs

// The OMFS block cache: a fixed number of equal-sized entries over one partition of one block
// device, holding metadata blocks (and the unaligned head and tail of file data) with reference
// counts, busy / dirty / invalid flags, an optional write-back action per entry, least-recently-
// used replacement, lookup by address through a fixed hash table, write-back on eviction and on flush, and cache-wide
// lock bits. Device I/O and waiting go through the file-system scheduler of the calling operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/block_device.h"
#include "platform/fs/scheduler.h"
#include "platform/result.h"

namespace ostak::platform::omfs {

// The next process-wide wait channel; never 0 (after all ones comes 1).
uint32_t NextWaitChannel();

constexpr uint8_t kEntryBusy = 0x1;
constexpr uint8_t kEntryDirty = 0x2;
constexpr uint8_t kEntryInvalid = 0x4;

// Internal answer for an entry that was invalidated under its user, and for FindOverlap misses.
constexpr PResult kFsStaleEntry = 0x80820009;

class OmfsBlockCache;
struct CacheEntry;
// A write-back action: writes the entry (and whatever else belongs with it) and answers the
// result; it must leave the entry clean only when everything was written.
using WriteBackFn = PResult (*)(FsOperation* op, CacheEntry* entry, uint32_t a, uint32_t b);

struct CacheEntry {
  CacheEntry* prev = nullptr;
  CacheEntry* next = nullptr;
  CacheEntry* hash_next = nullptr;  // the next entry of the same lookup bucket
  uint64_t address = 0;             // absolute byte address on the device
  uint64_t owner = 0;
  OmfsBlockCache* cache = nullptr;
  RBlockDevice* device = nullptr;  // nullptr: holds nothing
  WriteBackFn action = nullptr;
  uint32_t action_a = 0, action_b = 0;
  uint8_t* data = nullptr;
  uint16_t refs = 0;
  uint8_t flags = 0;
  uint8_t user_flags = 0;
  // Raised by every MarkDirty: a write that began before a change does not clean the entry.
  uint32_t changes = 0;
};

class OmfsBlockCache {
 public:
  // kOutOfMemory when the entries cannot be had; a count or entry size of 0 is kFsBadParameter.
  static PResult Create(uint32_t entry_size, uint32_t count, uint64_t partition_start, uint64_t partition_length,
                        std::unique_ptr<OmfsBlockCache>* out);
  ~OmfsBlockCache() = default;
  OmfsBlockCache(const OmfsBlockCache&) = delete;
  OmfsBlockCache& operator=(const OmfsBlockCache&) = delete;

  // The entry of the block at `address` (relative to the partition), referenced; read from the
  // device unless no_read. kFsOutsidePartition past the partition, kFsCacheFull when every entry is
  // referenced or busy, or a victim's failed write-back (the victim then stays dirty).
  PResult Get(FsOperation* op, RBlockDevice* device, uint64_t address, bool no_read, uint64_t owner, CacheEntry** out);
  void Release(CacheEntry* entry);
  // The entry is never written or found again until reused.
  void Invalidate(CacheEntry* entry);
  void MarkDirty(CacheEntry* entry, WriteBackFn action = nullptr, uint32_t a = 0, uint32_t b = 0);
  // Writes the buffer to the entry's own address and cleans it.
  PResult Write(FsOperation* op, CacheEntry* entry);
  // Writes the buffer to another address (relative to the partition); the flags stay.
  PResult WriteAt(FsOperation* op, CacheEntry* entry, uint64_t address);
  // Reads the entry again from its address, dropping unwritten changes.
  PResult Reload(FsOperation* op, CacheEntry* entry);
  // The valid entry of the device with the lowest address overlapping [address, address + length)
  // (absolute), referenced and moved to the front; kFsStaleEntry when none. An entry whose read or
  // write is in flight is waited for first (its buffer is not yet, or no longer, the block's
  // bytes alone), and the search is made again when it then holds another block.
  PResult FindOverlap(FsOperation* op, RBlockDevice* device, uint64_t address, uint64_t length, uint64_t owner,
                      CacheEntry** out);
  // Drops every entry of the device overlapping the absolute range: blocks given back to the
  // volume leave the cache, so that no old write-back lands on them after they are reused.
  void Discard(RBlockDevice* device, uint64_t address, uint64_t length);
  // Writes back every dirty entry (of one owner); a failed entry stays dirty; the last error.
  PResult Flush(FsOperation* op);
  PResult Flush(FsOperation* op, uint64_t owner);
  // Cache-wide lock bits: wait until they are clear, then set them; clear them and wake waiters.
  void LockBits(FsOperation* op, uint32_t bits);
  void UnlockBits(FsOperation* op, uint32_t bits);

  uint32_t entry_size() const { return entry_size_; }
  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }
  uint64_t partition_start() const { return start_; }
  uint64_t partition_length() const { return length_; }
  uint32_t channel() const { return bits_.channel; }
  // Whatever the cache's user keeps with it (the OMFS volume), for write-back actions.
  void* user() const { return user_; }
  void set_user(void* user) { user_ = user; }

 private:
  OmfsBlockCache(uint32_t entry_size, uint32_t count, uint64_t start, uint64_t length);
  void MoveToFront(CacheEntry* e);
  CacheEntry** Bucket(const RBlockDevice* device, uint64_t absolute);
  // An entry is in its address's bucket exactly while it holds a block (device set).
  void Hold(CacheEntry* e, RBlockDevice* device, uint64_t absolute);
  void Empty(CacheEntry* e);
  void WaitIdle(FsOperation* op, CacheEntry* e);
  PResult DeviceIo(FsOperation* op, CacheEntry* e, bool write, uint64_t absolute);
  PResult WriteBack(FsOperation* op, CacheEntry* e);
  PResult FlushWhere(FsOperation* op, bool by_owner, uint64_t owner);

  uint32_t entry_size_;
  uint64_t start_, length_;
  FsLockBits bits_;
  CacheEntry* head_ = nullptr;
  CacheEntry* tail_ = nullptr;
  std::vector<CacheEntry> entries_;
  std::vector<uint8_t> buffers_;
  std::vector<CacheEntry*> order_;
  // Lookup by address: a power-of-two number of buckets, at least twice the entries.
  std::vector<CacheEntry*> buckets_;
  void* user_ = nullptr;  // the flush's snapshot of the list
};

}  // namespace ostak::platform::omfs

// Storage allocators: the planning of files sent to one storage of a player, without talking
// to the player. An allocator keeps a copy of the storage's information bag ("block_size",
// "used_in_blocks", "free_in_blocks", "used_in_bytes", "free_in_bytes", "storage_index") and a
// bitmap of the fid slots in use; it hands out the fids of new files in its player's scheme
// and keeps the planned block figures in the bag.
//
//   BraskenStorageAllocator   fid = slot (slot 0 optionally reserved)
//   OmfsStorageAllocator      fid = 256 + 16 x slot, slots 0 and 1 reserved
//   MscStorageAllocator       as Omfs, with whole-block file sizes
//   FidSlotStorageAllocator   fid = storage_index << 14 | slot << 4, slots 1..1023
//
// Running out of blocks is no error: the operations answer 1 and keep the shortfall, which
// later removals pay off before any block counts as free again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/attribute_bag.h"
#include "core/object.h"

namespace ostak {

class IStorageAllocator : public IObject {
 public:
  // Binds the allocator to a copy of the storage bag and clears the slot bitmap (the totals
  // keep their values). E_INVALIDARG for a "block_size" that is not positive; the allocator
  // then stays unbound and every planning call answers E_FAIL.
  virtual HRESULT Init(const AttributeBagHolder& storage) = 0;
  // Marks the slot of the file's "fid" used; no block accounting. 0.
  virtual HRESULT AddExistingFile(const AttributeBagHolder& file) = 0;
  // Frees the file's slot and gives its blocks back. 0.
  virtual HRESULT RemoveFile(const AttributeBagHolder& file) = 0;
  // Takes a free slot, writes its fid into the file bag's "fid" and takes the blocks of its
  // "length"; *blocks (optional) = the blocks taken. 1 when the storage is now short of blocks,
  // else 0; E_PLAYER_FULL when no fid is left (the bag is not changed).
  virtual HRESULT AllocateFile(AttributeBagHolder& file, uint32_t* blocks) = 0;
  // Plans a change of length: *added_blocks = the blocks taken when it grew, 0 when it shrank,
  // untouched when the block count stays. 1 when the storage is now short of blocks, else 0.
  virtual HRESULT ResizeFile(const AttributeBagHolder& old_file, const AttributeBagHolder& new_file,
                             uint32_t* added_blocks) = 0;
  // Takes the slot of the file's "fid" and its blocks. 1 when short of blocks, else 0;
  // E_INVALIDARG for a fid outside the allocator's scheme (nothing taken).
  virtual HRESULT AddFileWithFid(const AttributeBagHolder& file) = 0;
  // 1 when "free_in_blocks" is smaller than the file's block count, else 0.
  virtual HRESULT WouldNotFit(const AttributeBagHolder& file) = 0;
  // A copy of the current storage bag with the planned figures. 0.
  virtual HRESULT GetStorage(AttributeBagHolder* storage) = 0;
  // Blocks taken and blocks given back since the allocator was made. 0.
  virtual HRESULT GetTotals(int64_t* taken, int64_t* given_back) = 0;
  // The bytes the file of that "length" occupies on the storage (0 while unbound).
  virtual uint64_t GetFileBytes(const AttributeBagHolder& file) = 0;
};

// The most slots a bitmap tracks (fid-slot allocators: 1024). A fid whose slot lies beyond is
// refused by AddFileWithFid and ignored by AddExistingFile and RemoveFile, so a player's odd
// fid cannot make the bitmap grow without bound.
constexpr uint32_t kMaxAllocatorSlots = 1u << 20;
constexpr uint32_t kFidSlotCount = 1024;

// The bitmap of slots in use: 32-bit words, bit n of the words in order = slot n, grown on
// demand.
class SlotBitmap {
 public:
  void Clear() { words_.clear(); }
  // false when the slot is at or beyond kMaxAllocatorSlots (nothing marked).
  bool Mark(uint32_t slot);
  void Unmark(uint32_t slot);
  bool IsMarked(uint32_t slot) const;
  // The lowest clear slot; 32 x the number of words when every bit is set.
  uint32_t FirstClear() const;

 private:
  std::vector<uint32_t> words_;
};

// The block figures shared by every allocator, over a storage bag.
//   Take(n): used += n; free -= n (0 when free < n); answers the shortfall n - old free, else 0.
//   Release(n, shortfall): gives n blocks back, paying the shortfall off first; answers the
//   shortfall that remains.
// The byte figures follow as blocks x "block_size".
int64_t TakeStorageBlocks(IAttributeSet* storage, int64_t n);
int64_t ReleaseStorageBlocks(IAttributeSet* storage, int64_t n, int64_t shortfall);

class BraskenStorageAllocator : public IStorageAllocator {
 public:
  explicit BraskenStorageAllocator(bool reserve_slot0) : reserve_slot0_(reserve_slot0) {}

  HRESULT Init(const AttributeBagHolder& storage) override;
  HRESULT AddExistingFile(const AttributeBagHolder& file) override;
  HRESULT RemoveFile(const AttributeBagHolder& file) override;
  HRESULT AllocateFile(AttributeBagHolder& file, uint32_t* blocks) override;
  HRESULT ResizeFile(const AttributeBagHolder& old_file, const AttributeBagHolder& new_file,
                     uint32_t* added_blocks) override;
  HRESULT AddFileWithFid(const AttributeBagHolder& file) override;
  HRESULT WouldNotFit(const AttributeBagHolder& file) override;
  HRESULT GetStorage(AttributeBagHolder* storage) override;
  HRESULT GetTotals(int64_t* taken, int64_t* given_back) override;
  // The length plus one sixteenth, rounded down to blocks, plus one block.
  uint64_t GetFileBytes(const AttributeBagHolder& file) override;

 protected:
  // The slot of a fid, false when the fid is outside the scheme.
  virtual bool SlotOf(uint32_t fid, uint32_t* slot) const;
  // The fid of a slot.
  virtual uint32_t FidOf(uint32_t slot) const { return slot; }
  // Slots that are never handed out nor freed.
  virtual bool IsReserved(uint32_t slot) const { return reserve_slot0_ && slot == 0; }
  // The slot count of the scheme (AllocateFile answers E_PLAYER_FULL there).
  virtual uint32_t SlotLimit() const { return kMaxAllocatorSlots; }

  int64_t FileBlocks(const AttributeBagHolder& file);
  int64_t BlockSize() const;
  bool bound() const { return bound_; }

 private:
  // Marks the reserved slots (0 and 1 at most).
  void MarkReserved();

  AttributeBagHolder storage_;
  bool reserve_slot0_;
  bool bound_ = false;
  int64_t taken_ = 0;
  int64_t given_back_ = 0;
  int64_t shortfall_ = 0;
  SlotBitmap slots_;
};

// fid = 256 + 16 x slot; slots 0 and 1 (fids 256 and 272) are never handed out.
class OmfsStorageAllocator : public BraskenStorageAllocator {
 public:
  OmfsStorageAllocator() : BraskenStorageAllocator(false) {}

 protected:
  bool SlotOf(uint32_t fid, uint32_t* slot) const override;
  uint32_t FidOf(uint32_t slot) const override { return (slot + 16) << 4; }
  bool IsReserved(uint32_t slot) const override { return slot < 2; }
};

// As OmfsStorageAllocator; a file occupies the whole blocks of its length plus one.
class MscStorageAllocator : public OmfsStorageAllocator {
 public:
  uint64_t GetFileBytes(const AttributeBagHolder& file) override;
};

// fid = storage_index << 14 | slot << 4 with slot 1..1023 (slot 0 reserved); sizes in units of
// `unit` bytes (0x8000 for the disk players, 0x4000 for the FIDLST players).
class FidSlotStorageAllocator : public BraskenStorageAllocator {
 public:
  explicit FidSlotStorageAllocator(uint32_t unit) : BraskenStorageAllocator(true), unit_(unit) {}

  HRESULT Init(const AttributeBagHolder& storage) override;
  // units = ceiling(length / unit); (units + 1) x unit when units > 1, else units x unit.
  uint64_t GetFileBytes(const AttributeBagHolder& file) override;

 protected:
  // Only fids of this storage with a zero low nibble.
  bool SlotOf(uint32_t fid, uint32_t* slot) const override;
  uint32_t FidOf(uint32_t slot) const override { return fid_base_ | (slot << 4); }
  uint32_t SlotLimit() const override { return kFidSlotCount; }

 private:
  uint32_t unit_;
  uint32_t fid_base_ = 0;
};

constexpr uint32_t kDiskFidSlotUnit = 0x8000;
constexpr uint32_t kFidlstFidSlotUnit = 0x4000;

// Factories: 0, or E_OUTOFMEMORY (the out pointer unchanged).
HRESULT CreateBraskenStorageAllocator(bool reserve_slot0, std::unique_ptr<IStorageAllocator>* out);
HRESULT CreateOmfsStorageAllocator(std::unique_ptr<IStorageAllocator>* out);
HRESULT CreateMscStorageAllocator(std::unique_ptr<IStorageAllocator>* out);
HRESULT CreateFidSlotStorageAllocator(uint32_t unit, std::unique_ptr<IStorageAllocator>* out);

}  // namespace ostak

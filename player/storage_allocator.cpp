// Storage allocators of the player generations: the fid schemes, the slot bitmap and the
// planned block figures of a storage.
#include "player/storage_allocator.h"

#include <new>

namespace ostak {
namespace {

// Plans files on a storage by keeping a slot bitmap and a bag of block counts in step. The base
// class carries the flow: a fid maps to a slot, the bitmap changes, the file's length becomes a
// block count, and the take and release helpers move that count between used and free. Derived
// classes alter the fid mapping, the reserved slots, the slot limit or the size formula through
// virtual methods. Init must come first, as it supplies the block size and clears the bitmap;
// existing files are added next, so that allocation passes over their slots.
int64_t BagInt64(const AttributeBagHolder& bag, const char* key) {
  IAttributeSet* set = bag.get();
  return set ? set->GetInt64(key) : 0;
}

// A file's "length" as a byte count; a negative value counts as 0.
uint64_t FileLength(const AttributeBagHolder& file) {
  const int64_t length = BagInt64(file, "length");
  return length > 0 ? static_cast<uint64_t>(length) : 0;
}

// Writes all four figures together, the bytes derived from the blocks, so the two cannot drift
// apart: 6 used blocks of 512 give 3072 used bytes.
void StoreBlocks(IAttributeSet* storage, int64_t used, int64_t free_blocks) {
  const int64_t block_size = storage->GetInt64("block_size");
  storage->SetInt64("used_in_blocks", used);
  storage->SetInt64("free_in_blocks", free_blocks);
  storage->SetInt64("used_in_bytes", used * block_size);
  storage->SetInt64("free_in_bytes", free_blocks * block_size);
}

template <typename T, typename... Args>
HRESULT Make(std::unique_ptr<IStorageAllocator>* out, Args... args) {
  // The nothrow form turns a failed allocation into a null pointer, so it can be answered as an
  // HRESULT with *out untouched.
  T* allocator = new (std::nothrow) T(args...);
  if (!allocator) return E_OUTOFMEMORY;
  out->reset(allocator);
  return S_OK;
}

}  // namespace

// ---- Slot bitmap ----------------------------------------------------------------------

bool SlotBitmap::Mark(uint32_t slot) {
  if (slot >= kMaxAllocatorSlots) return false;
  const size_t word = slot / 32;
  // Growth fills with zeros, so the slots between the old end and the new one start clear. Slot 35
  // lands in word 1, bit 3.
  if (word >= words_.size()) words_.resize(word + 1, 0);
  words_[word] |= 1u << (slot % 32);
  return true;
}

void SlotBitmap::Unmark(uint32_t slot) {
  const size_t word = slot / 32;
  // A slot past the end was never marked, so there is nothing to clear and no need to grow.
  if (word < words_.size()) words_[word] &= ~(1u << (slot % 32));
}

bool SlotBitmap::IsMarked(uint32_t slot) const {
  const size_t word = slot / 32;
  return word < words_.size() && (words_[word] >> (slot % 32)) & 1;
}

uint32_t SlotBitmap::FirstClear() const {
  for (size_t i = 0; i < words_.size(); ++i) {
    // The test for a full word comes first because __builtin_ctz is undefined for 0. With words
    // 0xFFFFFFFF and 0x7, the second inverts to a lowest set bit of 3, giving slot 32 + 3 = 35.
    if (words_[i] != 0xFFFFFFFFu) return static_cast<uint32_t>(i * 32 + __builtin_ctz(~words_[i]));
  }
  return static_cast<uint32_t>(words_.size() * 32);
}

// ---- Block figures --------------------------------------------------------------------

int64_t TakeStorageBlocks(IAttributeSet* storage, int64_t n) {
  const int64_t old_free = storage->GetInt64("free_in_blocks");
  const int64_t used = storage->GetInt64("used_in_blocks") + n;
  // Used grows by the full n even when free runs out. With 3 blocks free and n = 5, used rises by
  // 5, free becomes 0 and the answer is 2.
  const int64_t free_blocks = old_free < n ? 0 : old_free - n;
  StoreBlocks(storage, used, free_blocks);
  return old_free < n ? n - old_free : 0;
}

int64_t ReleaseStorageBlocks(IAttributeSet* storage, int64_t n, int64_t shortfall) {
  int64_t used = storage->GetInt64("used_in_blocks");
  int64_t free_blocks = storage->GetInt64("free_in_blocks");
  int64_t remaining;
  if (used < n) {
    if (used != 0) free_blocks += n;
    used = 0;
    remaining = 0;
  } else {
    used -= n;
    // Blocks that were planned without being there are settled first. Giving back 4 with a
    // shortfall of 1 frees 3 and leaves 0 owed; with a shortfall of 6 it frees none and leaves 2.
    if (shortfall < n) free_blocks += n - shortfall;
    remaining = shortfall >= n ? shortfall - n : 0;
  }
  StoreBlocks(storage, used, free_blocks);
  return remaining;
}

// ---- BraskenStorageAllocator ----------------------------------------------------------

int64_t BraskenStorageAllocator::BlockSize() const { return BagInt64(storage_, "block_size"); }

// Goes through the virtual GetFileBytes, so each scheme's size formula also decides its block
// count. The guard avoids dividing by 0 while there is no block size.
int64_t BraskenStorageAllocator::FileBlocks(const AttributeBagHolder& file) {
  const int64_t block_size = BlockSize();
  return block_size > 0 ? static_cast<int64_t>(GetFileBytes(file) / static_cast<uint64_t>(block_size)) : 0;
}

bool BraskenStorageAllocator::SlotOf(uint32_t fid, uint32_t* slot) const {
  if (fid >= SlotLimit()) return false;
  *slot = fid;
  return true;
}

// Called from Init and not from the constructor, where the virtual IsReserved would not reach a
// derived class. Two slots are enough, since no scheme here reserves a slot above 1.
void BraskenStorageAllocator::MarkReserved() {
  for (uint32_t slot = 0; slot < 2; ++slot) {
    if (IsReserved(slot)) slots_.Mark(slot);
  }
}

HRESULT BraskenStorageAllocator::Init(const AttributeBagHolder& storage) {
  // Dropped first, so a failed Init leaves the allocator unbound even if it was bound before.
  bound_ = false;
  IAttributeSet* set = storage.get();
  if (!set || set->GetInt64("block_size") <= 0) return E_INVALIDARG;
  storage_ = storage;
  if (!storage_.get()) return E_OUTOFMEMORY;
  slots_.Clear();
  MarkReserved();
  bound_ = true;
  return S_OK;
}

// Must follow Init, which clears the bitmap, and precede AllocateFile, which could otherwise hand
// out a fid already in use. A fid outside the scheme is passed over and still answers S_OK.
HRESULT BraskenStorageAllocator::AddExistingFile(const AttributeBagHolder& file) {
  uint32_t slot;
  if (SlotOf(static_cast<uint32_t>(BagInt64(file, "fid")), &slot) && !IsReserved(slot)) slots_.Mark(slot);
  return S_OK;
}

HRESULT BraskenStorageAllocator::RemoveFile(const AttributeBagHolder& file) {
  if (!bound_) return E_FAIL;
  uint32_t slot;
  if (!SlotOf(static_cast<uint32_t>(BagInt64(file, "fid")), &slot) || IsReserved(slot)) return S_OK;
  slots_.Unmark(slot);
  // The same block count as AllocateFile and AddFileWithFid took for the file.
  const int64_t blocks = FileBlocks(file);
  shortfall_ = ReleaseStorageBlocks(storage_.get(), blocks, shortfall_);
  given_back_ += blocks;
  return S_OK;
}

HRESULT BraskenStorageAllocator::AllocateFile(AttributeBagHolder& file, uint32_t* blocks) {
  if (!bound_ || !file.get()) return E_FAIL;
  // Reserved slots were marked by Init, so the search skips them without a test of its own.
  const uint32_t slot = slots_.FirstClear();
  if (slot >= SlotLimit() || !slots_.Mark(slot)) return E_PLAYER_FULL;
  file->SetInt64("fid", FidOf(slot));
  const int64_t n = FileBlocks(file);
  taken_ += n;
  if (blocks) *blocks = static_cast<uint32_t>(n);
  // The slot stays taken when blocks run short. The shortfall adds up over calls, so S_FALSE
  // repeats until removals or shrinking files have paid it off.
  shortfall_ += TakeStorageBlocks(storage_.get(), n);
  return shortfall_ ? S_FALSE : S_OK;
}

HRESULT BraskenStorageAllocator::ResizeFile(const AttributeBagHolder& old_file, const AttributeBagHolder& new_file,
                                            uint32_t* added_blocks) {
  if (!bound_) return E_FAIL;
  const int64_t a = FileBlocks(old_file);
  const int64_t b = FileBlocks(new_file);
  // Block counts are compared, not lengths. With 512-byte blocks in the base formula, 1000 and
  // 1100 bytes both need 3 blocks, so nothing changes; growing from 1000 to 2000 bytes goes from 3
  // to 5 and takes 2.
  if (a < b) {
    if (added_blocks) *added_blocks = static_cast<uint32_t>(b - a);
    taken_ += b - a;
    shortfall_ += TakeStorageBlocks(storage_.get(), b - a);
    return shortfall_ ? S_FALSE : S_OK;
  }
  if (b < a) {
    if (added_blocks) *added_blocks = 0;
    given_back_ += a - b;
    shortfall_ = ReleaseStorageBlocks(storage_.get(), a - b, shortfall_);
  }
  return S_OK;
}

HRESULT BraskenStorageAllocator::AddFileWithFid(const AttributeBagHolder& file) {
  if (!bound_) return E_FAIL;
  uint32_t slot;
  if (!SlotOf(static_cast<uint32_t>(BagInt64(file, "fid")), &slot)) return E_INVALIDARG;
  slots_.Mark(slot);
  const int64_t n = FileBlocks(file);
  taken_ += n;
  shortfall_ += TakeStorageBlocks(storage_.get(), n);
  return shortfall_ ? S_FALSE : S_OK;
}

// Reads the figures without changing them, so asking reserves nothing.
HRESULT BraskenStorageAllocator::WouldNotFit(const AttributeBagHolder& file) {
  if (!bound_) return E_FAIL;
  return BagInt64(storage_, "free_in_blocks") < FileBlocks(file) ? S_FALSE : S_OK;
}

HRESULT BraskenStorageAllocator::GetStorage(AttributeBagHolder* storage) {
  if (!bound_) return E_FAIL;
  *storage = storage_;
  return storage->get() ? S_OK : E_OUTOFMEMORY;
}

HRESULT BraskenStorageAllocator::GetTotals(int64_t* taken, int64_t* given_back) {
  if (taken) *taken = taken_;
  if (given_back) *given_back = given_back_;
  return S_OK;
}

uint64_t BraskenStorageAllocator::GetFileBytes(const AttributeBagHolder& file) {
  const int64_t block_size = BlockSize();
  if (block_size <= 0) return 0;
  const uint64_t b = static_cast<uint64_t>(block_size);
  const uint64_t len = FileLength(file);
  // With 512-byte blocks a length of 1000 gives (1000 + 62 + 512) / 512 = 3 blocks, or 1536 bytes;
  // an empty file still takes one block.
  return b * ((len + len / 16 + b) / b);
}

// ---- OmfsStorageAllocator and MscStorageAllocator -------------------------------------

bool OmfsStorageAllocator::SlotOf(uint32_t fid, uint32_t* slot) const {
  if (fid < 256 || (fid & 0xF) != 0) return false;
  // Inverse of FidOf: fid 304 gives 48 >> 4 = slot 3, and (3 + 16) << 4 is 304 again. The check
  // against 256 above keeps the unsigned subtraction from wrapping.
  const uint32_t s = (fid - 256) >> 4;
  if (s >= SlotLimit()) return false;
  *slot = s;
  return true;
}

uint64_t MscStorageAllocator::GetFileBytes(const AttributeBagHolder& file) {
  const int64_t block_size = BlockSize();
  if (block_size <= 0) return 0;
  const uint64_t b = static_cast<uint64_t>(block_size);
  // An exact fit still gets the extra block: with 512-byte blocks, 1024 bytes take 3 blocks and
  // 1000 bytes take 2.
  return b * ((FileLength(file) + b) / b);
}

// ---- FidSlotStorageAllocator ----------------------------------------------------------

HRESULT FidSlotStorageAllocator::Init(const AttributeBagHolder& storage) {
  const HRESULT hr = BraskenStorageAllocator::Init(storage);
  // Set only after the base accepts the bag. The mask keeps the shifted index within 30 bits;
  // index 2 gives the base 32768.
  if (hr == S_OK) fid_base_ = (static_cast<uint32_t>(BagInt64(storage, "storage_index")) & 0xFFFF) << 14;
  return hr;
}

bool FidSlotStorageAllocator::SlotOf(uint32_t fid, uint32_t* slot) const {
  if ((fid & 0xF) != 0 || (fid >> 14) != (fid_base_ >> 14)) return false;
  *slot = (fid >> 4) & 0x3FF;
  return true;
}

uint64_t FidSlotStorageAllocator::GetFileBytes(const AttributeBagHolder& file) {
  if (unit_ == 0) return 0;
  const uint64_t len = FileLength(file);
  const uint64_t units = len / unit_ + (len % unit_ ? 1 : 0);
  // With a unit of 0x8000, 40000 bytes need 2 units and are charged 3, or 98304 bytes; 32768 bytes
  // fit in 1 and stay at 1, and an empty file takes 0.
  return (units > 1 ? units + 1 : units) * unit_;
}

// ---- Factories ------------------------------------------------------------------------

HRESULT CreateBraskenStorageAllocator(bool reserve_slot0, std::unique_ptr<IStorageAllocator>* out) {
  return Make<BraskenStorageAllocator>(out, reserve_slot0);
}
HRESULT CreateOmfsStorageAllocator(std::unique_ptr<IStorageAllocator>* out) { return Make<OmfsStorageAllocator>(out); }
HRESULT CreateMscStorageAllocator(std::unique_ptr<IStorageAllocator>* out) { return Make<MscStorageAllocator>(out); }
HRESULT CreateFidSlotStorageAllocator(uint32_t unit, std::unique_ptr<IStorageAllocator>* out) {
  return Make<FidSlotStorageAllocator>(out, unit);
}

}  // namespace ostak

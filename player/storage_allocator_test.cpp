// Tests of the storage allocators: the fid schemes, file sizes in each scheme, the block
// figures with a shortfall, resizing, the full fid-slot storage, odd fids and bad storages.
#include "player/storage_allocator.h"

#include <gtest/gtest.h>

#include <set>

namespace ostak {
namespace {

// Runs the storage allocators through their interface and compares fids, sizes and block figures
// with expected numbers. Storage() and File() build the attribute bags that the calls take, while
// Allocate() and FiguresOf() wrap a call and return its result. Init binds an allocator to a
// storage before files are placed; AllocateFile then writes the chosen fid into the file's bag,
// where RemoveFile finds it. Steps within a test depend on their order, since they build on the
// figures and slots left by earlier ones.
AttributeBagHolder Storage(int64_t block_size, int64_t used, int64_t free_blocks, int32_t index = 0) {
  AttributeBagHolder bag;
  bag->SetInt64("block_size", block_size);
  bag->SetInt64("used_in_blocks", used);
  bag->SetInt64("free_in_blocks", free_blocks);
  bag->SetInt64("used_in_bytes", used * block_size);
  bag->SetInt64("free_in_bytes", free_blocks * block_size);
  bag->SetInt("storage_index", index);
  return bag;
}

// A negative fid leaves the attribute out, as for a file not yet placed; 0 is stored like other
// values.
AttributeBagHolder File(int64_t length, int64_t fid = -1) {
  AttributeBagHolder bag;
  bag->SetInt64("length", length);
  if (fid >= 0) bag->SetInt64("fid", fid);
  return bag;
}

struct Figures {
  int64_t used, free_blocks, used_bytes, free_bytes;
  bool operator==(const Figures&) const = default;
};

Figures FiguresOf(IStorageAllocator& a) {
  AttributeBagHolder s;
  EXPECT_EQ(a.GetStorage(&s), S_OK);
  return {s->GetInt64("used_in_blocks"), s->GetInt64("free_in_blocks"), s->GetInt64("used_in_bytes"),
          s->GetInt64("free_in_bytes")};
}

int64_t Allocate(IStorageAllocator& a, int64_t length, HRESULT expected = S_OK) {
  AttributeBagHolder f = File(length);
  EXPECT_EQ(a.AllocateFile(f, nullptr), expected);
  return f->GetInt64("fid");
}

TEST(StorageAllocator, EachSchemeHandsOutItsFids) {
  OmfsStorageAllocator omfs;
  ASSERT_EQ(omfs.Init(Storage(512, 0, 1000)), S_OK);
  EXPECT_EQ(Allocate(omfs, 10), 288);
  EXPECT_EQ(Allocate(omfs, 10), 304);

  FidSlotStorageAllocator fidslot(kFidlstFidSlotUnit);
  ASSERT_EQ(fidslot.Init(Storage(512, 0, 100000, /*index=*/1)), S_OK);
  // The storage index sits from bit 14 and the slot from bit 4, so index 1 and slot 1 give (1 <<
  // 14) | (1 << 4) = 0x4010.
  EXPECT_EQ(Allocate(fidslot, 10), 0x4010);

  BraskenStorageAllocator flash(/*reserve_slot0=*/true), database(false);
  ASSERT_EQ(flash.Init(Storage(512, 0, 1000)), S_OK);
  ASSERT_EQ(database.Init(Storage(512, 0, 1000)), S_OK);
  EXPECT_EQ(Allocate(flash, 10), 1);
  EXPECT_EQ(Allocate(database, 10), 0);

  // Files already on the storage are skipped; a freed slot is handed out again.
  MscStorageAllocator msc;
  ASSERT_EQ(msc.Init(Storage(512, 0, 1000)), S_OK);
  ASSERT_EQ(msc.AddExistingFile(File(10, 288)), S_OK);
  ASSERT_EQ(msc.AddExistingFile(File(10, 320)), S_OK);
  EXPECT_EQ(Allocate(msc, 10), 304);
  EXPECT_EQ(Allocate(msc, 10), 336);
  ASSERT_EQ(msc.RemoveFile(File(10, 288)), S_OK);
  EXPECT_EQ(Allocate(msc, 10), 288);
  // Removing the root playlist does not free a reserved slot.
  ASSERT_EQ(msc.RemoveFile(File(10, 256)), S_OK);
  EXPECT_EQ(Allocate(msc, 10), 352);
}

TEST(StorageAllocator, FileSizesOfEachScheme) {
  struct Case {
    const char* name;
    IStorageAllocator* allocator;
    int64_t length;
    uint64_t bytes;
  };
  BraskenStorageAllocator brasken(false);
  MscStorageAllocator msc;
  FidSlotStorageAllocator disk(kDiskFidSlotUnit), fidlst(kFidlstFidSlotUnit);
  for (IStorageAllocator* a : std::initializer_list<IStorageAllocator*>{&brasken, &msc, &disk, &fidlst}) {
    ASSERT_EQ(a->Init(Storage(512, 0, 1 << 20)), S_OK);
  }
  // Brasken first adds length / 16, msc adds nothing, and both then take one block more than the
  // whole blocks filled: 480 + 30 = 510 gives 1, 496 + 31 = 527 gives 2, and msc turns exactly 512
  // into 2. The fid-slot kinds round up to units and add one more once the file needs over one:
  // 0x8001 rounds up to 2 and takes 3, while 0x8000 takes 1.
  const Case cases[] = {
      {"brasken empty", &brasken, 0, 512},
      {"brasken 1600: +100, one more block", &brasken, 1600, 512 * 4},
      {"brasken 480: +30", &brasken, 480, 512},
      {"brasken 496: +31", &brasken, 496, 1024},
      {"msc empty", &msc, 0, 512},
      {"msc 511", &msc, 511, 512},
      {"msc 512", &msc, 512, 1024},
      {"disk empty", &disk, 0, 0},
      {"disk one unit", &disk, 0x8000, 0x8000},
      {"disk one byte", &disk, 1, 0x8000},
      {"disk two units plus one", &disk, 0x8001, 3 * 0x8000},
      {"fidlst three units", &fidlst, 3 * 0x4000, 4 * 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.allocator->GetFileBytes(File(c.length)), c.bytes);
  }
}

TEST(StorageAllocator, AShortfallIsPaidOffBeforeBlocksCountAsFree) {
  MscStorageAllocator a;
  ASSERT_EQ(a.Init(Storage(512, 100, 10)), S_OK);
  AttributeBagHolder big = File(512 * 19);  // 20 blocks
  uint32_t blocks = 0;
  // S_FALSE still places the file: 20 blocks against 10 free leaves 10 missing, used goes from 100
  // to 120, and free is reported as 0 instead of -10.
  EXPECT_EQ(a.AllocateFile(big, &blocks), S_FALSE);
  EXPECT_EQ(blocks, 20u);
  EXPECT_EQ(FiguresOf(a), (Figures{120, 0, 120 * 512, 0}));
  EXPECT_EQ(a.WouldNotFit(File(0)), S_FALSE);
  // A 4-block file adds to the shortfall.
  EXPECT_EQ(Allocate(a, 512 * 3, S_FALSE), 304);
  EXPECT_EQ(FiguresOf(a), (Figures{124, 0, 124 * 512, 0}));
  // Removing the big file pays off the 14 missing blocks first.
  ASSERT_EQ(a.RemoveFile(big), S_OK);
  // Of the 20 blocks given back, 14 cover the shortfall and 6 become free; used falls from 124 to
  // 104.
  EXPECT_EQ(FiguresOf(a), (Figures{104, 6, 104 * 512, 6 * 512}));
  // S_OK means that the file fits: 512 * 5 needs 6 blocks, exactly what is free, and 512 * 6 needs
  // 7.
  EXPECT_EQ(a.WouldNotFit(File(512 * 5)), S_OK);
  EXPECT_EQ(a.WouldNotFit(File(512 * 6)), S_FALSE);
  int64_t taken = 0, given = 0;
  ASSERT_EQ(a.GetTotals(&taken, &given), S_OK);
  EXPECT_EQ(taken, 24);
  EXPECT_EQ(given, 20);
}

TEST(StorageAllocator, AddingAndRemovingAFileChangeTheFiguresAlike) {
  // Lengths where length / 16 and length / 32 give different block counts.
  for (int64_t length : {0, 1, 5000, 100000, 123456789}) {
    SCOPED_TRACE(length);
    BraskenStorageAllocator a(true);
    ASSERT_EQ(a.Init(Storage(512, 50, 1000000)), S_OK);
    const Figures before = FiguresOf(a);
    AttributeBagHolder f = File(length);
    ASSERT_EQ(a.AllocateFile(f, nullptr), S_OK);
    ASSERT_EQ(a.RemoveFile(f), S_OK);
    EXPECT_EQ(FiguresOf(a), before);
    // The bag still carries the fid from AllocateFile, so this asks for the slot that the removal
    // has just freed.
    ASSERT_EQ(a.AddFileWithFid(f), S_OK);
    ASSERT_EQ(a.RemoveFile(f), S_OK);
    EXPECT_EQ(FiguresOf(a), before);
    int64_t taken = 0, given = 0;
    a.GetTotals(&taken, &given);
    EXPECT_EQ(taken, given);
  }
}

TEST(StorageAllocator, ResizeTakesOrGivesTheDifference) {
  MscStorageAllocator a;
  ASSERT_EQ(a.Init(Storage(512, 0, 10)), S_OK);
  // 77 is a marker: when both sizes take the same number of blocks, ResizeFile leaves the out
  // value untouched.
  uint32_t added = 77;
  EXPECT_EQ(a.ResizeFile(File(100), File(200), &added), S_OK);  // one block either way
  EXPECT_EQ(added, 77u);
  // 100 bytes take 1 block and 2048 take 5, so 4 are added. The old file was never allocated here,
  // so used shows just the difference.
  EXPECT_EQ(a.ResizeFile(File(100), File(512 * 4), &added), S_OK);
  EXPECT_EQ(added, 4u);
  EXPECT_EQ(FiguresOf(a).used, 4);
  EXPECT_EQ(a.ResizeFile(File(0), File(512 * 7), &added), S_FALSE);  // 7 more: 1 short
  EXPECT_EQ(FiguresOf(a), (Figures{11, 0, 11 * 512, 0}));
  EXPECT_EQ(a.ResizeFile(File(512 * 7), File(512 * 2), &added), S_OK);
  // A shrink writes 0, unlike an equal size. It gives back 8 - 3 = 5 blocks; one covers the
  // shortfall and 4 become free.
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(FiguresOf(a), (Figures{6, 4, 6 * 512, 4 * 512}));
}

TEST(StorageAllocator, AFidSlotStorageIsFullAtSlot1024) {
  FidSlotStorageAllocator a(kFidlstFidSlotUnit);
  // Enough blocks that slots run out before space does: 1023 files of one 0x4000-byte unit take 32
  // blocks each, 32736 in all.
  ASSERT_EQ(a.Init(Storage(512, 0, 1 << 30, /*index=*/2)), S_OK);
  std::set<int64_t> fids;
  // Slot 0 is not handed out, so 1023 calls use up slots 1 to 1023; a repeated fid would leave the
  // set smaller.
  for (int i = 1; i < 1024; ++i) fids.insert(Allocate(a, 1));
  EXPECT_EQ(fids.size(), 1023u);
  EXPECT_EQ(*fids.begin(), (2 << 14) | 0x10);
  EXPECT_EQ(*fids.rbegin(), (2 << 14) | (1023 << 4));
  AttributeBagHolder f = File(1);
  f->SetInt64("fid", 5);
  EXPECT_EQ(a.AllocateFile(f, nullptr), E_PLAYER_FULL);
  EXPECT_EQ(f->GetInt64("fid"), 5) << "the bag is left alone";
  // A freed slot is handed out again.
  ASSERT_EQ(a.RemoveFile(File(1, (2 << 14) | (700 << 4))), S_OK);
  EXPECT_EQ(Allocate(a, 1), (2 << 14) | (700 << 4));
}

TEST(StorageAllocator, FidsOutsideTheSchemeAreRefusedOrIgnored) {
  OmfsStorageAllocator omfs;
  ASSERT_EQ(omfs.Init(Storage(512, 0, 1000)), S_OK);
  // 0 and 100 lie below the first slot at 288, 0x128 = 296 falls between 288 and 304, and
  // 0xFFFFFFF0 is a multiple of 16 but far beyond the slots.
  for (int64_t fid : {int64_t{0}, int64_t{100}, int64_t{0x128}, int64_t{0xFFFFFFF0}}) {
    SCOPED_TRACE(fid);
    EXPECT_EQ(omfs.AddFileWithFid(File(10, fid)), E_INVALIDARG);
    EXPECT_EQ(omfs.AddExistingFile(File(10, fid)), S_OK);
    EXPECT_EQ(omfs.RemoveFile(File(10, fid)), S_OK);
  }
  EXPECT_EQ(FiguresOf(omfs).used, 0) << "nothing taken or given back";
  EXPECT_EQ(omfs.AddFileWithFid(File(10, 304)), S_OK);
  EXPECT_EQ(Allocate(omfs, 10), 288);
  EXPECT_EQ(Allocate(omfs, 10), 320);

  FidSlotStorageAllocator fidslot(kDiskFidSlotUnit);
  ASSERT_EQ(fidslot.Init(Storage(512, 0, 1000, /*index=*/1)), S_OK);
  EXPECT_EQ(fidslot.AddFileWithFid(File(10, 0x8010)), E_INVALIDARG);  // storage 2's fid
  EXPECT_EQ(fidslot.AddFileWithFid(File(10, 0x4011)), E_INVALIDARG);
  EXPECT_EQ(fidslot.AddExistingFile(File(10, 0x8010)), S_OK);
  EXPECT_EQ(Allocate(fidslot, 10), 0x4010);
}

TEST(StorageAllocator, AStorageWithoutABlockSizeIsRefused) {
  for (int64_t block_size : {0, -512}) {
    std::unique_ptr<IStorageAllocator> a;
    ASSERT_EQ(CreateMscStorageAllocator(&a), S_OK);
    EXPECT_EQ(a->Init(Storage(block_size, 0, 1000)), E_INVALIDARG);
    AttributeBagHolder f = File(100);
    // After a refused Init there is no storage to work on, so these calls answer E_FAIL, and
    // GetFileBytes, which has no HRESULT to return, answers 0.
    EXPECT_EQ(a->AllocateFile(f, nullptr), E_FAIL);
    EXPECT_EQ(a->WouldNotFit(f), E_FAIL);
    EXPECT_EQ(a->GetFileBytes(f), 0u);
    AttributeBagHolder s;
    EXPECT_EQ(a->GetStorage(&s), E_FAIL);
    // A good storage afterwards binds it.
    EXPECT_EQ(a->Init(Storage(512, 0, 1000)), S_OK);
    EXPECT_EQ(a->AllocateFile(f, nullptr), S_OK);
  }
}

TEST(StorageAllocator, FactoriesMakeEachKind) {
  std::unique_ptr<IStorageAllocator> a;
  ASSERT_EQ(CreateBraskenStorageAllocator(true, &a), S_OK);
  EXPECT_NE(dynamic_cast<BraskenStorageAllocator*>(a.get()), nullptr);
  ASSERT_EQ(CreateOmfsStorageAllocator(&a), S_OK);
  EXPECT_NE(dynamic_cast<OmfsStorageAllocator*>(a.get()), nullptr);
  ASSERT_EQ(CreateMscStorageAllocator(&a), S_OK);
  EXPECT_NE(dynamic_cast<MscStorageAllocator*>(a.get()), nullptr);
  // The unit is checked through a file size, since the type alone would not show which unit was
  // passed on: 1 byte takes one whole unit.
  ASSERT_EQ(CreateFidSlotStorageAllocator(kDiskFidSlotUnit, &a), S_OK);
  ASSERT_EQ(a->Init(Storage(512, 0, 1000)), S_OK);
  EXPECT_EQ(a->GetFileBytes(File(1)), kDiskFidSlotUnit);
}

}  // namespace
}  // namespace ostak

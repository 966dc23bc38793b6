// Tests of OMFS metadata reads and writes with mirrors over an in-memory device: a damaged copy
// is repaired from the good one, no good copy is refused, a bad extent count is a bad copy, and a
// mirror that fails to write is reported and written again at the next flush.
#include "platform/omfs/meta_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/clock.h"
#include "platform/time_service.h"

namespace ostak::platform::omfs {
namespace {

constexpr uint32_t kBs = 1024;

class MirrorDevice : public RBlockDevice {
 public:
  MirrorDevice() : RBlockDevice("MIRRORDEV", 0), bytes(64 * kBs) {}
  uint64_t GetSize() override { return bytes.size(); }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t pos, void* buf, uint32_t len, uint32_t) override {
    std::memcpy(buf, bytes.data() + pos, len);
    return kStatusDone;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t) override {
    if (pos == fail_at) return kStatusRange;
    std::memcpy(bytes.data() + pos, buf, len);
    return kStatusDone;
  }
  uint32_t Query(uint32_t, void*, uint32_t) override { return kStatusQueryUnsupported; }
  uint64_t EstimateRead(uint64_t, uint32_t len, uint32_t) override { return len; }
  uint64_t EstimateWrite(uint64_t, uint32_t len, uint32_t) override { return len; }
  std::vector<uint8_t> bytes;
  uint64_t fail_at = ~uint64_t{0};
};

class MetaIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_.Start(false);
    op_.Queue(nullptr);
    Reset();
  }
  // A fresh cache over a fresh image.
  void Reset() {
    cache_ = nullptr;
    ASSERT_EQ(OmfsBlockCache::Create(kBs, 4, kBs * 4, 32 * kBs, &cache_), kOk);
    vol_ = OmfsVolume{&dev_, kBs * 4, 32 * kBs, 32, kBs, kBs, 3, 1, cache_.get(), nullptr};
    cache_->set_user(&vol_);
    // A file entry at location 5, three copies.
    std::vector<uint8_t> b(kBs);
    InitEntry(b.data(), kBs, EntryFields{1, kNone, 9, kKindFile, "f"});
    BuildHeader(b.data(), 5, EntryCrcLength(b.data(), kBs), kTypeEntry);
    for (int i = 0; i < 3; ++i) std::memcpy(At(5 + i), b.data(), kBs);
  }
  uint8_t* At(uint64_t block) { return dev_.bytes.data() + vol_.start + block * kBs; }
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IRBlockDevice devices_;
  FsScheduler sched_{&time_, &devices_};
  FsOperation op_{&sched_, kOpMeta, nullptr, 0};
  MirrorDevice dev_;
  std::unique_ptr<OmfsBlockCache> cache_;
  OmfsVolume vol_;
};

// A damaged mirror behind a good primary is repaired when every copy is read (the mount's read of
// the super block); a damaged primary is repaired by any read.
TEST_F(MetaIoTest, DamagedCopiesAreRepairedFromAGoodOne) {
  for (int bad : {2, 0}) {
    Reset();
    At(5 + bad)[300] ^= 0x40;
    CacheEntry* e;
    ASSERT_EQ(ReadMeta(&op_, &vol_, 5, kTypeEntry, 5, &e, bad == 2), kOk) << bad;
    EXPECT_EQ(DecodeEntry(e->data).name, "f");
    EXPECT_EQ(std::memcmp(At(5 + bad), At(5 + (bad + 1) % 3), kBs), 0) << bad;
    cache_->Release(e);
  }
  CacheEntry* e;
  Reset();
  for (int i = 0; i < 3; ++i) At(5 + i)[19] ^= 1;
  EXPECT_EQ(ReadMeta(&op_, &vol_, 5, kTypeEntry, 5, &e), kFsNotMine);
  EXPECT_EQ(ReadMeta(&op_, &vol_, 5, kTypeSuper, 5, &e), kFsNotMine);   // wrong type
  EXPECT_EQ(ReadMeta(&op_, &vol_, 31, kTypeEntry, 5, &e), kFsNotMine);  // copies past the end
}

// Reading every copy (the mount's read) never lays the disk's bytes over a cached change that is
// not yet written.
TEST_F(MetaIoTest, EveryCopyReadKeepsAnUnwrittenChange) {
  CacheEntry* e;
  ASSERT_EQ(ReadMeta(&op_, &vol_, 5, kTypeEntry, 5, &e), kOk);
  e->data[kSizeOffset] = 0x5A;
  cache_->MarkDirty(e);
  cache_->Release(e);
  ASSERT_EQ(ReadMeta(&op_, &vol_, 5, kTypeEntry, 5, &e, true), kOk);
  EXPECT_EQ(e->data[kSizeOffset], 0x5A);
  EXPECT_TRUE(e->flags & kEntryDirty);
  cache_->Release(e);
}

TEST_F(MetaIoTest, ExtentCountBeyondTheCrcIsABadCopy) {
  PutU32(At(5) + kEntryTableOffset + 8, 40);  // count above the capacity, header rebuilt over it
  BuildHeader(At(5), 5, kBs - 24, kTypeEntry);
  CacheEntry* e;
  ASSERT_EQ(ReadMeta(&op_, &vol_, 5, kTypeEntry, 5, &e), kOk);  // copy 0 refused, copy 1 taken
  EXPECT_EQ(ExtentTable(e->data, kBs, false).count(), 1u);
  EXPECT_EQ(GetU32(At(5) + kEntryTableOffset + 8), 1u);  // and copy 0 repaired
}

TEST_F(MetaIoTest, FailedMirrorWriteIsReportedAndWrittenAgain) {
  CacheEntry* e;
  ASSERT_EQ(ReadMeta(&op_, &vol_, 5, kTypeEntry, 5, &e), kOk);
  PutU64(e->data + kTimeOffset, 1234);
  dev_.fail_at = vol_.start + 6 * kBs;  // the second copy
  EXPECT_TRUE(PFailed(WriteMeta(&op_, &vol_, e, kTypeEntry)));
  EXPECT_EQ(GetU64(At(5) + kTimeOffset), 1234u);
  EXPECT_EQ(GetU64(At(6) + kTimeOffset), 9u);
  EXPECT_TRUE(e->flags & kEntryDirty);
  dev_.fail_at = ~uint64_t{0};
  ASSERT_EQ(cache_->Flush(&op_), kOk);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetU64(At(5 + i) + kTimeOffset), 1234u) << i;
  EXPECT_FALSE(e->flags & kEntryDirty);
  EXPECT_EQ(CheckHeader(At(7), kBs, 5, kTypeEntry), HeaderFault::kNone);
  cache_->Release(e);
}

}  // namespace
}  // namespace ostak::platform::omfs

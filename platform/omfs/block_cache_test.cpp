// Tests of the OMFS block cache over an in-memory device with fault switches: hits and reference
// counts, LRU eviction with write-back, a failed write-back that keeps the block dirty, partition
// bounds, read errors, flush by owner, write-back actions, freed blocks leaving the cache and
// overlap lookup.
#include "platform/omfs/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "host/clock.h"
#include "platform/time_service.h"

namespace ostak::platform::omfs {
namespace {

class FaultDevice : public RBlockDevice {
 public:
  explicit FaultDevice(size_t size) : RBlockDevice("CACHEDEV", 0), bytes(size) {
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i / 512);
  }
  uint64_t GetSize() override { return bytes.size(); }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t pos, void* buf, uint32_t len, uint32_t) override {
    ++reads;
    if (fail_reads || pos + len > bytes.size()) return kStatusRange;
    std::memcpy(buf, bytes.data() + pos, len);
    return kStatusDone;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t) override {
    if (fail_writes || pos + len > bytes.size()) return kStatusRange;
    ++writes;
    std::memcpy(bytes.data() + pos, buf, len);
    if (during_write) std::exchange(during_write, nullptr)();
    return kStatusDone;
  }
  uint32_t Query(uint32_t, void*, uint32_t) override { return kStatusQueryUnsupported; }
  uint64_t EstimateRead(uint64_t, uint32_t len, uint32_t) override { return len; }
  uint64_t EstimateWrite(uint64_t, uint32_t len, uint32_t) override { return len; }
  std::vector<uint8_t> bytes;
  bool fail_reads = false, fail_writes = false;
  std::function<void()> during_write;  // runs once inside the next write, as a change made meanwhile
  int reads = 0, writes = 0;
};

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_.Start(false);
    op_.Queue(nullptr);
  }
  std::unique_ptr<OmfsBlockCache> Make(uint32_t count, uint64_t start = 1024, uint64_t length = 8 * 512) {
    std::unique_ptr<OmfsBlockCache> c;
    EXPECT_EQ(OmfsBlockCache::Create(512, count, start, length, &c), kOk);
    return c;
  }
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IRBlockDevice devices_;
  FsScheduler sched_{&time_, &devices_};
  FaultDevice dev_{16 * 512};
  FsOperation op_{&sched_, kOpMeta, nullptr, 0};
};

TEST_F(BlockCacheTest, HitsShareTheEntryAndReadOnce) {
  auto c = Make(2);
  CacheEntry *a, *b;
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 7, &a), kOk);
  EXPECT_EQ(a->data[0], 3);  // partition start 1024 + 512: device block 3
  EXPECT_EQ(a->address, 1536u);
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 8, &b), kOk);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refs, 2);
  EXPECT_EQ(a->owner, 8u);
  EXPECT_EQ(dev_.reads, 1);
}

TEST_F(BlockCacheTest, EntriesReusedForOtherBlocksAreFoundByTheirNewBlockOnly) {
  // Three entries over sixteen blocks, gets in a pattern of hits and misses, against a model of
  // least-recently-used replacement: a hit reads nothing, a miss reads once, and every entry
  // answers the bytes of the block asked for.
  std::unique_ptr<OmfsBlockCache> c;
  ASSERT_EQ(OmfsBlockCache::Create(512, 3, 0, 16 * 512, &c), kOk);
  std::vector<uint64_t> model;  // most recently used first
  const uint64_t pattern[] = {0, 1, 2, 0, 3, 1, 15, 2, 2, 7, 0, 15, 9, 8, 9, 7, 8, 15, 14, 0};
  for (uint64_t block : pattern) {
    const int reads = dev_.reads;
    CacheEntry* e = nullptr;
    ASSERT_EQ(c->Get(&op_, &dev_, block * 512, false, 0, &e), kOk);
    EXPECT_EQ(e->data[0], block) << block;
    EXPECT_EQ(e->address, block * 512);
    const auto at = std::find(model.begin(), model.end(), block);
    EXPECT_EQ(dev_.reads - reads, at == model.end() ? 1 : 0) << block;
    if (at != model.end()) model.erase(at);
    model.insert(model.begin(), block);
    if (model.size() > 3) model.pop_back();
    c->Release(e);
  }
  // An invalidated block is read again, into an entry that is found after it.
  CacheEntry *e, *again;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &e), kOk);
  c->Invalidate(e);
  c->Release(e);
  const int reads = dev_.reads;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &again), kOk);
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &e), kOk);
  EXPECT_EQ(e, again);
  EXPECT_EQ(dev_.reads, reads + 1);
}

TEST_F(BlockCacheTest, PartitionBounds) {
  auto c = Make(2);
  CacheEntry* e;
  EXPECT_EQ(c->Get(&op_, &dev_, 7 * 512, false, 0, &e), kOk);  // the last whole block
  c->Release(e);
  EXPECT_EQ(c->Get(&op_, &dev_, 8 * 512, false, 0, &e), kFsOutsidePartition);
  EXPECT_EQ(c->Get(&op_, &dev_, 7 * 512 + 1, false, 0, &e), kFsOutsidePartition);
  EXPECT_EQ(c->Get(&op_, &dev_, ~uint64_t{0} - 10, false, 0, &e), kFsOutsidePartition);
}

TEST_F(BlockCacheTest, FullWhenEveryEntryIsReferenced) {
  auto c = Make(2);
  CacheEntry *a, *b, *x;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &a), kOk);
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 0, &b), kOk);
  EXPECT_EQ(c->Get(&op_, &dev_, 1024, false, 0, &x), kFsCacheFull);
  c->Release(b);
  ASSERT_EQ(c->Get(&op_, &dev_, 1024, false, 0, &x), kOk);
  EXPECT_EQ(x, b);  // the only unreferenced entry is reused
}

TEST_F(BlockCacheTest, EvictionWritesTheDirtyVictimBackAndKeepsItWhenThatFails) {
  auto c = Make(2);
  CacheEntry *a, *b, *x;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &a), kOk);
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 0, &b), kOk);
  a->data[0] = 0xAA;
  c->MarkDirty(a);
  c->Release(a);
  // The write-back fails: the change is not dropped and the failure is the answer.
  dev_.fail_writes = true;
  EXPECT_TRUE(PFailed(c->Get(&op_, &dev_, 1024, false, 0, &x)));
  EXPECT_TRUE(a->flags & kEntryDirty);
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &x), kOk);
  EXPECT_EQ(x, a);
  EXPECT_EQ(x->data[0], 0xAA);
  c->Release(x);
  dev_.fail_writes = false;
  ASSERT_EQ(c->Get(&op_, &dev_, 1024, false, 0, &x), kOk);
  EXPECT_EQ(x, a);
  EXPECT_EQ(dev_.bytes[1024], 0xAA);
  EXPECT_EQ(x->data[0], 4);
}

TEST_F(BlockCacheTest, ReadErrorLeavesTheEntryEmpty) {
  auto c = Make(1);
  CacheEntry* e;
  dev_.fail_reads = true;
  EXPECT_TRUE(PFailed(c->Get(&op_, &dev_, 0, false, 0, &e)));
  dev_.fail_reads = false;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &e), kOk);
  EXPECT_EQ(dev_.reads, 2);  // read again, not served from the failed entry
  EXPECT_EQ(e->data[0], 2);
}

PResult CountingWriteBack(FsOperation* op, CacheEntry* e, uint32_t a, uint32_t b) {
  e->data[1] = static_cast<uint8_t>(a + b);
  return e->cache->Write(op, e);
}

TEST_F(BlockCacheTest, FlushByOwnerAndFailedFlushKeepsDirty) {
  auto c = Make(3);
  CacheEntry *a, *b, *x;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, true, 5, &a), kOk);
  ASSERT_EQ(c->Get(&op_, &dev_, 512, true, 6, &b), kOk);
  std::memset(a->data, 0x11, 512);
  std::memset(b->data, 0x22, 512);
  c->MarkDirty(a, CountingWriteBack, 3, 4);
  c->MarkDirty(b);
  EXPECT_EQ(dev_.reads, 0);  // no-read gets
  ASSERT_EQ(c->Flush(&op_, 5), kOk);
  EXPECT_EQ(dev_.bytes[1024], 0x11);
  EXPECT_EQ(dev_.bytes[1025], 7);  // the action ran
  EXPECT_EQ(dev_.bytes[1536], 3);  // owner 6 not written
  dev_.fail_writes = true;
  EXPECT_TRUE(PFailed(c->Flush(&op_)));
  EXPECT_TRUE(b->flags & kEntryDirty);
  dev_.fail_writes = false;
  ASSERT_EQ(c->Flush(&op_), kOk);
  EXPECT_EQ(dev_.bytes[1536], 0x22);
  EXPECT_FALSE(b->flags & kEntryDirty);
  // Mirror copies go elsewhere and leave the flags alone.
  c->MarkDirty(b);
  ASSERT_EQ(c->WriteAt(&op_, b, 2048), kOk);
  EXPECT_EQ(dev_.bytes[1024 + 2048], 0x22);
  EXPECT_TRUE(b->flags & kEntryDirty);
  ASSERT_EQ(c->Reload(&op_, b), kOk);
  EXPECT_FALSE(b->flags & kEntryDirty);
  (void)x;
}

TEST_F(BlockCacheTest, FreedBlocksLeaveTheCache) {
  auto c = Make(2);
  CacheEntry *a, *x;
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 0, &a), kOk);
  a->data[0] = 0x99;
  c->MarkDirty(a);
  c->Release(a);
  c->Discard(&dev_, 1024 + 512, 512);
  ASSERT_EQ(c->Flush(&op_), kOk);
  EXPECT_EQ(dev_.writes, 0);
  EXPECT_EQ(c->Write(&op_, a), kFsStaleEntry);
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 0, &x), kOk);
  EXPECT_EQ(x->data[0], 3);  // read afresh
}

// A change made to an entry while its write-back is under way (another operation's, while the
// writer waited for its turn) is not lost: the entry stays dirty and the next flush writes it.
TEST_F(BlockCacheTest, AChangeDuringAWriteKeepsTheEntryDirty) {
  auto c = Make(2);
  CacheEntry* a = nullptr;
  ASSERT_EQ(c->Get(&op_, &dev_, 0, false, 0, &a), kOk);
  a->data[0] = 0x11;
  c->MarkDirty(a);
  dev_.during_write = [&] {
    a->data[0] = 0x22;
    c->MarkDirty(a);
  };
  ASSERT_EQ(c->Flush(&op_), kOk);
  EXPECT_EQ(dev_.bytes[1024], 0x11);
  EXPECT_TRUE(a->flags & kEntryDirty);
  ASSERT_EQ(c->Flush(&op_), kOk);
  EXPECT_EQ(dev_.bytes[1024], 0x22);
  EXPECT_FALSE(a->flags & kEntryDirty);
  c->Release(a);
}

TEST_F(BlockCacheTest, FindOverlapAnswersTheLowestOverlappingEntry) {
  auto c = Make(3);
  CacheEntry *a, *b, *x;
  ASSERT_EQ(c->Get(&op_, &dev_, 1024, false, 0, &a), kOk);
  ASSERT_EQ(c->Get(&op_, &dev_, 512, false, 0, &b), kOk);
  ASSERT_EQ(c->FindOverlap(&op_, &dev_, 1024 + 700, 1000, 9, &x), kOk);
  EXPECT_EQ(x, b);
  EXPECT_EQ(x->refs, 2);
  EXPECT_EQ(c->FindOverlap(&op_, &dev_, 1024 + 4096, 10, 9, &x), kFsStaleEntry);
  c->Invalidate(b);
  ASSERT_EQ(c->FindOverlap(&op_, &dev_, 1024 + 700, 1000, 9, &x), kOk);
  EXPECT_EQ(x, a);
}

TEST(WaitChannelTest, NeverZero) {
  uint32_t a = NextWaitChannel(), b = NextWaitChannel();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostak::platform::omfs

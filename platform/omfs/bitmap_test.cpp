// Tests of the OMFS allocation bitmap: the counts after runs and after a load (also for clusters
// larger than 32 blocks and for words holding fewer bits than a cluster), the free-run search with
// its hint, wrap, cluster alignment and shorter runs, and piece-wise write-back.
#include "platform/omfs/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/clock.h"
#include "platform/time_service.h"

namespace ostak::platform::omfs {
namespace {

class PieceDevice : public RBlockDevice {
 public:
  PieceDevice() : RBlockDevice("BITMAPDEV", 0), bytes(64 * 1024) {}
  uint64_t GetSize() override { return bytes.size(); }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t pos, void* buf, uint32_t len, uint32_t) override {
    std::memcpy(buf, bytes.data() + pos, len);
    return kStatusDone;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t) override {
    if (fail) return kStatusRange;
    written.push_back(pos);
    std::memcpy(bytes.data() + pos, buf, len);
    return kStatusDone;
  }
  uint32_t Query(uint32_t, void*, uint32_t) override { return kStatusQueryUnsupported; }
  uint64_t EstimateRead(uint64_t, uint32_t len, uint32_t) override { return len; }
  uint64_t EstimateWrite(uint64_t, uint32_t len, uint32_t) override { return len; }
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> written;
  bool fail = false;
};

class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_.Start(false);
    op_.Queue(nullptr);
  }
  std::unique_ptr<OmfsBitmap> Make(uint64_t blocks, uint32_t cluster) {
    std::unique_ptr<OmfsBitmap> b;
    EXPECT_EQ(OmfsBitmap::Create(blocks, cluster, &b), kOk);
    return b;
  }
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IRBlockDevice devices_;
  FsScheduler sched_{&time_, &devices_};
  FsOperation op_{&sched_, kOpMeta, nullptr, 0};
  PieceDevice dev_;
};

TEST_F(BitmapTest, CountsFollowRunsForEveryClusterSize) {
  for (uint32_t cluster : {1u, 8u, 3u, 64u}) {
    auto b = Make(1000, cluster);
    ASSERT_EQ(b->SetRun(5, 1, true), kOk);
    ASSERT_EQ(b->SetRun(200, 130, true), kOk);
    const uint64_t want = 1 + (329 / cluster - 200 / cluster + 1);
    EXPECT_EQ(b->allocated(), 131u) << cluster;
    EXPECT_EQ(b->used_clusters(), want) << cluster;
    ASSERT_EQ(b->SetRun(200, 130, true), kOk);  // setting again changes nothing
    EXPECT_EQ(b->allocated(), 131u);
    ASSERT_EQ(b->SetRun(5, 1, false), kOk);
    EXPECT_EQ(b->used_clusters(), want - 1) << cluster;
    EXPECT_EQ(b->SetRun(999, 2, true), kFsNotMine);
  }
}

TEST_F(BitmapTest, LoadCountsSparseClustersAndKeepsBitsPastTheEndClear) {
  auto b = Make(100, 8);
  dev_.bytes[4096] = 0x01;       // block 0: one bit in a word, fewer than a cluster
  dev_.bytes[4096 + 4] = 0x80;   // block 39
  dev_.bytes[4096 + 13] = 0xFF;  // blocks 104..111, past the volume
  ASSERT_EQ(b->Load(&op_, &dev_, 4096), kOk);
  EXPECT_EQ(b->allocated(), 2u);
  EXPECT_EQ(b->used_clusters(), 2u);
  EXPECT_FALSE(b->Test(99));
  auto big = Make(1000, 64);
  ASSERT_EQ(big->Load(&op_, &dev_, 4096), kOk);  // clusters above 32 blocks: 0..63 and 64..127
  EXPECT_EQ(big->allocated(), 10u);
  EXPECT_EQ(big->used_clusters(), 2u);
}

TEST_F(BitmapTest, FindRun) {
  auto b = Make(256, 4);
  ASSERT_EQ(b->SetRun(0, 64, true), kOk);  // two full words skipped at once
  ASSERT_EQ(b->SetRun(66, 1, true), kOk);
  uint64_t first = 0, count = 0;
  ASSERT_EQ(b->FindRun(5, 0, 0, &first, &count), kOk);
  EXPECT_EQ(first, 67u);
  EXPECT_EQ(count, 5u);
  // Cluster-aligned: 64..65 is free but shorter than 4 and 67 is not on a boundary.
  ASSERT_EQ(b->FindRun(8, 0, kRunClusterAligned, &first, &count), kOk);
  EXPECT_EQ(first, 68u);
  // The hint wraps, and a run does not continue across the wrap.
  ASSERT_EQ(b->SetRun(64, 192, true), kOk);
  ASSERT_EQ(b->SetRun(250, 6, false), kOk);
  ASSERT_EQ(b->SetRun(0, 3, false), kOk);
  ASSERT_EQ(b->FindRun(9, 100, kRunAcceptShorter, &first, &count), kOk);
  EXPECT_EQ(first, 250u);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(b->FindRun(9, 100, 0, &first, &count), kFsNoSpace);
  // Aligned runs start on a cluster boundary: 251 is free but the run starts at 252.
  ASSERT_EQ(b->FindRun(8, 251, kRunAcceptShorter | kRunClusterAligned, &first, &count), kOk);
  EXPECT_EQ(first, 252u);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(b->SetRun(0, 256, true), kOk);
  EXPECT_EQ(b->FindRun(1, 7, kRunAcceptShorter, &first, &count), kFsNoSpace);
  // Allocate marks what it found.
  ASSERT_EQ(b->SetRun(10, 3, false), kOk);
  ASSERT_EQ(b->Allocate(3, 0, 0, &first, &count), kOk);
  EXPECT_EQ(first, 10u);
  EXPECT_TRUE(b->Test(12));
  EXPECT_EQ(b->allocated(), 256u);
}

TEST_F(BitmapTest, FlushWritesDirtyPiecesOnly) {
  auto b = Make(3 * 4096, 1);
  ASSERT_EQ(b->pieces(), 4u);  // 1536 bytes is three whole pieces: one more
  b->Attach(&dev_, 8192);
  ASSERT_EQ(b->SetRun(4096 + 7, 1, true), kOk);
  ASSERT_EQ(b->Flush(&op_), kOk);
  EXPECT_EQ(dev_.written, std::vector<uint64_t>{8192 + 512});
  EXPECT_EQ(dev_.bytes[8192 + 512], 0x80);
  dev_.written.clear();
  ASSERT_EQ(b->SetRun(0, 1, true), kOk);
  dev_.fail = true;
  EXPECT_TRUE(PFailed(b->Flush(&op_)));
  dev_.fail = false;
  ASSERT_EQ(b->Flush(&op_), kOk);  // still dirty after the failure
  EXPECT_EQ(dev_.written, std::vector<uint64_t>{8192});
  dev_.written.clear();
  ASSERT_EQ(b->Flush(&op_, true), kOk);
  EXPECT_EQ(dev_.written.size(), 4u);
}

}  // namespace
}  // namespace ostak::platform::omfs

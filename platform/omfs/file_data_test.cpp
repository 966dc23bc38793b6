// Tests of OMFS file data on small volumes made with the codecs (no driver): round trips across
// block, cluster and hole boundaries compared with a plain model and read again through a fresh
// cache, allocation rules (whole clusters, growth staying one extent, Pop ranges and hints, the
// no-Pop mode), a full extent table spreading into continuation blocks, truncation, failures, and
// images checked by and taken from the independent tool (tools/omfs_image.py).
#include "platform/omfs/file_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/md5.h"
#include "host/clock.h"
#include "platform/omfs/extent_list.h"
#include "platform/time_service.h"
#include "testing/temp_dir.h"

namespace ostak::platform::omfs {
namespace {

using ::ostak::test_support::ReadFileBytes;
using ::ostak::test_support::RunCapturingOutput;
using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

const std::string kTool = ::ostak::test_support::SourceFile("tools/omfs_image.py");

constexpr uint64_t kStart = 8 * 512;  // the partition's start on the device

// A device in memory with a failing write switch; it records every request and its flags.
class MemDevice : public RBlockDevice {
 public:
  explicit MemDevice(size_t size) : RBlockDevice("FILEDATADEV", 0), bytes(size) {}
  uint64_t GetSize() override { return bytes.size(); }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t pos, void* buf, uint32_t len, uint32_t flags) override {
    Note(pos, len, flags);
    if (pos + len > bytes.size()) return kStatusRange;
    std::memcpy(buf, bytes.data() + pos, len);
    return kStatusDone;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
    Note(pos, len, flags);
    if (pos + len > bytes.size() || (pos + len > fail_from && pos < fail_to)) return kStatusDeviceError;
    std::memcpy(bytes.data() + pos, buf, len);
    return kStatusDone;
  }
  uint32_t Query(uint32_t, void*, uint32_t) override { return kStatusQueryUnsupported; }
  uint64_t EstimateRead(uint64_t, uint32_t len, uint32_t) override { return len; }
  uint64_t EstimateWrite(uint64_t, uint32_t len, uint32_t) override { return len; }
  void Note(uint64_t pos, uint32_t len, uint32_t flags) {
    lowest = std::min(lowest, pos);
    highest = std::max(highest, pos + len);
    if (flags) ++flagged;
  }
  std::vector<uint8_t> bytes;
  uint64_t fail_from = ~uint64_t{0}, fail_to = 0;
  uint64_t lowest = ~uint64_t{0}, highest = 0;
  int flagged = 0;
};

struct Geometry {
  uint32_t block_size, meta_size, mirrors, cluster_blocks;
  uint64_t blocks;
};

struct OpenFile {
  OmfsNode node;
  FsNode fs;
  FsHandle handle;
};

class FileDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_.Start(false);
    op_.Queue(nullptr);
  }
  void TearDown() override { Unmount(); }

  // A fresh volume written with the codecs onto the memory device, then mounted.
  void Format(Geometry g) {
    Unmount();
    geo_ = g;
    mem_ = std::make_unique<MemDevice>(kStart + g.blocks * g.block_size + 65536);
    const uint32_t bs = g.block_size, m = g.mirrors;
    auto at = [&](uint64_t block) { return mem_->bytes.data() + kStart + block * bs; };
    const uint64_t root = 1 + m, bitmap = 1 + 2 * m, used = bitmap + BitmapBlocks(g.blocks, bs);
    // Free blocks hold what an earlier use left there; the structures start zeroed.
    std::fill(mem_->bytes.begin(), mem_->bytes.end(), 0xEE);
    std::fill(at(0), at(used), 0);
    auto mirror = [&](uint64_t loc) {
      for (uint32_t i = 1; i < m; ++i) std::memcpy(at(loc + i), at(loc), g.meta_size);
    };
    EncodeAnchor(Anchor{"data", 1, g.blocks, bs, m, g.meta_size == bs ? 0 : g.meta_size}, at(0));
    InitEntry(at(root), g.meta_size, EntryFields{kNone, kNone, 1, kKindDirectory, ""});
    BuildHeader(at(root), root, EntryCrcLength(at(root), g.meta_size), kTypeEntry);
    mirror(root);
    EncodeSuper(SuperBlock{g.blocks, root, bitmap, bs, g.cluster_blocks, m, g.meta_size, "data"}, 1, at(1));
    mirror(1);
    for (uint64_t b = 0; b < used; ++b) at(bitmap)[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    Mount(mem_.get(), kStart, g.blocks * bs);
  }

  void Mount(RBlockDevice* device, uint64_t start, uint64_t length) {
    device_ = device;
    std::vector<uint8_t> b(8192);
    ASSERT_EQ(device->Read(start, b.data(), 512, 0), kStatusDone);
    Anchor a;
    ASSERT_EQ(DecodeAnchor(b.data(), 512, &a), kOk);
    ASSERT_EQ(device->Read(start + a.block_size, b.data(), a.meta_size, 0), kStatusDone);
    SuperBlock s;
    ASSERT_EQ(DecodeSuper(b.data(), &s), kOk);
    vol_ = OmfsVolume{device, start, length, a.blocks, a.block_size, a.meta_size, a.mirrors, s.cluster_blocks};
    root_ = s.root;
    bitmap_at_ = start + s.bitmap * a.block_size;
    StartCache();
  }
  // A new cache and bitmap loaded from the disk, and every open file's entry read again.
  void StartCache() {
    ASSERT_EQ(OmfsBlockCache::Create(vol_.meta_size, 16, vol_.start, vol_.length, &cache_), kOk);
    cache_->set_user(&vol_);
    vol_.cache = cache_.get();
    ASSERT_EQ(OmfsBitmap::Create(vol_.blocks, vol_.cluster_blocks, &bitmap_), kOk);
    ASSERT_EQ(bitmap_->Load(&op_, device_, bitmap_at_), kOk);
    vol_.bitmap = bitmap_.get();
    for (auto& f : files_) {
      ASSERT_EQ(ReadMeta(&op_, &vol_, f->node.location, kTypeEntry, f->node.location, &f->node.entry), kOk);
      f->fs.size = GetU64(f->node.entry->data + kSizeOffset);
    }
  }
  void Sync() {
    ASSERT_EQ(cache_->Flush(&op_), kOk);
    ASSERT_EQ(bitmap_->Flush(&op_), kOk);
  }
  // Writes everything back and reads it all again from the disk.
  void Remount() {
    Sync();
    for (auto& f : files_) cache_->Release(f->node.entry);
    StartCache();
  }
  void Unmount() {
    if (!cache_) return;
    for (auto& f : files_) cache_->Release(f->node.entry);
    files_.clear();
    cache_.reset();
    bitmap_.reset();
  }

  OpenFile* Adopt(uint64_t location) {
    auto f = std::make_unique<OpenFile>();
    f->node.location = location;
    f->node.kind = kKindFile;
    f->node.channel = NextWaitChannel();
    EXPECT_EQ(ReadMeta(&op_, &vol_, location, kTypeEntry, location, &f->node.entry), kOk);
    f->fs.volume = &mount_;
    f->fs.type = kNodeFile;
    f->fs.size = GetU64(f->node.entry->data + kSizeOffset);
    f->fs.driver_data = &f->node;
    f->handle.node = &f->fs;
    f->handle.mode = kModeRead | kModeWrite;
    files_.push_back(std::move(f));
    return files_.back().get();
  }
  // A new empty file in the root, linked and written as the driver's create does.
  OpenFile* Create(const std::string& name) {
    uint64_t loc = 0, n = 0;
    EXPECT_EQ(bitmap_->Allocate(vol_.mirrors, 0, 0, &loc, &n), kOk);
    CacheEntry* root = nullptr;
    EXPECT_EQ(ReadMeta(&op_, &vol_, root_, kTypeEntry, root_, &root), kOk);
    CacheEntry* e = nullptr;
    EXPECT_EQ(cache_->Get(&op_, device_, loc * vol_.block_size, true, loc, &e), kOk);
    std::memset(e->data, 0, vol_.meta_size);
    InitEntry(e->data, vol_.meta_size, EntryFields{root_, kNone, 5, kKindFile, name});
    const uint32_t chain = NameHash(name, ChainCount(vol_.meta_size));
    PutU64(e->data + kNextOffset, GetU64(root->data + kChainsOffset + 8 * chain));
    EXPECT_EQ(WriteMeta(&op_, &vol_, e, kTypeEntry), kOk);
    PutU64(root->data + kChainsOffset + 8 * chain, loc);
    EXPECT_EQ(WriteMeta(&op_, &vol_, root, kTypeEntry), kOk);
    cache_->Release(e);
    cache_->Release(root);
    return Adopt(loc);
  }
  // The location of a root entry by name.
  uint64_t Find(const std::string& name) {
    CacheEntry* root = nullptr;
    EXPECT_EQ(ReadMeta(&op_, &vol_, root_, kTypeEntry, root_, &root), kOk);
    uint64_t e = GetU64(root->data + kChainsOffset + 8 * NameHash(name, ChainCount(vol_.meta_size)));
    cache_->Release(root);
    while (e != kNone) {
      CacheEntry* x = nullptr;
      EXPECT_EQ(ReadMeta(&op_, &vol_, e, kTypeEntry, e, &x), kOk);
      const EntryFields f = DecodeEntry(x->data);
      cache_->Release(x);
      if (f.name == name) return e;
      e = f.next;
    }
    return kNone;
  }

  PResult Write(OpenFile* f, uint64_t pos, const std::string& data, uint32_t* done = nullptr) {
    f->handle.position = pos;
    uint32_t n = 0;
    PResult r = WriteFile(&op_, &f->handle, data.data(), static_cast<uint32_t>(data.size()), &n);
    if (done) *done = n;
    if (!PFailed(r)) {
      EXPECT_EQ(n, data.size());
    }
    return r;
  }
  // The whole file, read in pieces of `chunk` bytes.
  std::string ReadAll(OpenFile* f, uint32_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    f->handle.position = 0;
    for (;;) {
      uint32_t n = 0;
      PResult r = ReadFile(&op_, &f->handle, buf.data(), chunk, &n);
      if (r == kFsEndOfFile) break;
      EXPECT_EQ(r, kOk);
      if (r != kOk || n == 0) break;
      out.append(buf.data(), n);
    }
    return out;
  }
  std::vector<Extent> Table(OpenFile* f) {
    ExtentTable t(f->node.entry->data, vol_.meta_size, false);
    std::vector<Extent> v;
    for (uint32_t i = 0; i < t.count(); ++i) v.push_back(t.at(i));
    return v;
  }
  // Counts of the entry table and of each continuation block, from the disk after a sync.
  std::vector<uint32_t> TableCounts(OpenFile* f) {
    Sync();
    std::vector<uint8_t> b(vol_.meta_size);
    auto read = [&](uint64_t loc) { std::memcpy(b.data(), Block(loc), b.size()); };
    read(f->node.location);
    ExtentTable t(b.data(), vol_.meta_size, false);
    std::vector<uint32_t> counts{t.count()};
    for (uint64_t next = t.next(); next != kNone && counts.size() < 100;) {
      read(next);
      ExtentTable c(b.data(), vol_.meta_size, true);
      counts.push_back(c.count());
      next = c.next();
    }
    return counts;
  }
  uint8_t* Block(uint64_t block) { return mem_->bytes.data() + kStart + block * vol_.block_size; }
  // The independent checker's listing of the volume as it is on the disk.
  std::string Check() {
    Sync();
    const std::string image = dir_.File("check.img");
    EXPECT_TRUE(WriteFileBytes(
        image, std::string_view(reinterpret_cast<const char*>(mem_->bytes.data()) + kStart, vol_.length)));
    std::string out;
    EXPECT_EQ(RunCapturingOutput("python3 " + kTool + " check " + image, &out), 0) << out;
    return out;
  }
  static std::string Line(const std::string& path, const std::string& data) {
    Md5 md5;
    md5.Update(data);
    return "F " + path + " " + std::to_string(data.size()) + " " + Md5Hex(md5.Final());
  }

  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IRBlockDevice devices_;
  FsScheduler sched_{&time_, &devices_};
  FsOperation op_{&sched_, kOpData, nullptr, 0};
  TempDir dir_{"omfs-data"};
  Geometry geo_{};
  std::unique_ptr<MemDevice> mem_;
  RBlockDevice* device_ = nullptr;
  OmfsVolume vol_;
  FsMount mount_;
  std::unique_ptr<OmfsBlockCache> cache_;
  std::unique_ptr<OmfsBitmap> bitmap_;
  uint64_t root_ = 0, bitmap_at_ = 0;
  std::vector<std::unique_ptr<OpenFile>> files_;

 public:
  FileDataTest() { mount_.driver_data = &vol_; }
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) % 251 + 1);
  return s;
}

TEST_F(FileDataTest, RoundTripsAcrossBlockClusterAndHoleBoundaries) {
  const Geometry geometries[] = {
      {1024, 1024, 1, 1, 256},
      {2048, 1024, 2, 4, 256},
      {1024, 512, 3, 64, 640},  // clusters of more than 32 blocks
      {8192, 8192, 1, 8, 64},
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(testing::Message() << "block " << g.block_size << " cluster " << g.cluster_blocks);
    Format(g);
    OpenFile* f = Create("f");
    const uint64_t bs = g.block_size, cb = bs * g.cluster_blocks;
    struct Piece {
      uint64_t pos, len;
    };
    const Piece pieces[] = {
        {0, 10},                 // inside the first block
        {bs - 3, 7},             // across a block boundary
        {3 * bs + 100, 2 * bs},  // unaligned, several blocks
        {2 * cb + 5, cb + 17},   // across clusters, leaving a hole before it
        {5 * cb, bs},            // whole block past a hole
        {bs / 2, 3 * bs},        // overwriting
        {5 * cb - 1, 2},         // the last byte before the whole block and its first
    };
    std::string model;
    int seed = 0;
    for (const Piece& p : pieces) {
      const std::string data = Pattern(p.len, ++seed);
      ASSERT_EQ(Write(f, p.pos, data), kOk) << p.pos;
      if (model.size() < p.pos + p.len) model.resize(p.pos + p.len, '\0');
      model.replace(p.pos, p.len, data);
    }
    EXPECT_EQ(f->fs.size, model.size());
    EXPECT_EQ(ReadAll(f, 1 << 20), model);  // partial blocks still only in the cache
    EXPECT_EQ(ReadAll(f, 777), model);
    Remount();
    EXPECT_EQ(ReadAll(f, 1 << 20), model);
    EXPECT_EQ(ReadAll(f, static_cast<uint32_t>(bs)), model);
    EXPECT_NE(Check().find(Line("/f", model)), std::string::npos);
  }
}

TEST_F(FileDataTest, WholeClustersAreAllocatedAndGrowthStaysOneExtent) {
  Format({1024, 1024, 1, 8, 256});
  OpenFile* f = Create("one");
  const uint64_t base = bitmap_->allocated();
  ASSERT_EQ(Write(f, 0, ""), kOk);  // a zero-length write allocates nothing
  EXPECT_EQ(bitmap_->allocated(), base);
  EXPECT_EQ(Table(f), (std::vector<Extent>{{kNone, kNone}}));
  ASSERT_EQ(Write(f, 0, "x"), kOk);
  EXPECT_EQ(bitmap_->allocated(), base + 8);
  EXPECT_EQ(f->fs.size, 1u);
  uint64_t held = 0;
  ASSERT_EQ(FileBlocksHeld(&op_, &f->fs, &held), kOk);
  EXPECT_EQ(held, 9u);
  // The rest of that cluster holds old disk bytes until a size set past the end zeros it.
  ASSERT_EQ(ZeroFileRange(&op_, &f->fs, 1, 100 * 1024), kOk);
  f->fs.size = 100 * 1024;
  EXPECT_EQ(ReadAll(f, 5000), "x" + std::string(100 * 1024 - 1, '\0'));

  for (uint32_t cluster : {1u, 8u}) {
    Format({1024, 1024, 1, cluster, 256});
    OpenFile* g = Create("grow");
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Write(g, i * 1024u, Pattern(1024, i)), kOk);
    const std::vector<Extent> t = Table(g);
    ASSERT_EQ(t.size(), 2u) << cluster;
    EXPECT_EQ(t[0].count, 40u);
    EXPECT_EQ(t[0].start % cluster, 0u);
  }
}

TEST_F(FileDataTest, PopRangesHintsAndTheNoPopMode) {
  struct Case {
    uint64_t pos, len;
    bool rounding;
    uint64_t blocks;  // allocated
  };
  // Block size 1024, clusters of 4 blocks (4096 bytes).
  const Case cases[] = {
      {0, 1, true, 4},        {0, 1, false, 0},       {1000, 8192, true, 12}, {1000, 8192, false, 4},
      {4096, 4096, false, 4}, {4096, 4095, false, 0}, {5000, 0, true, 0},
  };
  for (const Case& c : cases) {
    Format({1024, 1024, 1, 4, 256});
    OpenFile* f = Create("p");
    const uint64_t base = bitmap_->allocated();
    ASSERT_EQ(PopFile(&op_, &f->handle, c.pos, c.len, kNone, c.rounding), kOk);
    EXPECT_EQ(bitmap_->allocated() - base, c.blocks) << c.pos << " " << c.len << " " << c.rounding;
    EXPECT_EQ(f->fs.size, 0u);
  }
  // A hint places the run at the first free cluster from it.
  ASSERT_EQ(PopFile(&op_, &files_.back()->handle, 0, 4096, 201, true), kOk);
  EXPECT_EQ(Table(files_.back().get())[0], (Extent{204, 4}));

  // A run that fills the hole between two runs it continues on disk joins them.
  Format({1024, 1024, 1, 4, 256});
  OpenFile* m = Create("m");
  ASSERT_EQ(PopFile(&op_, &m->handle, 0, 4096, 100, true), kOk);
  ASSERT_EQ(PopFile(&op_, &m->handle, 8192, 4096, 108, true), kOk);
  ASSERT_EQ(Table(m).size(), 4u);
  ASSERT_EQ(PopFile(&op_, &m->handle, 4096, 4096, 104, true), kOk);
  EXPECT_EQ(Table(m), (std::vector<Extent>{{100, 12}, {kNone, kNone - 12}}));

  // Without Pop a hole answers kFsNoBlocks and changes nothing; after a Pop the write goes in.
  Format({1024, 1024, 1, 4, 256});
  OpenFile* f = Create("n");
  f->handle.mode |= kModeNoPop;
  const uint64_t base = bitmap_->allocated();
  EXPECT_EQ(Write(f, 8192, "abc"), kFsNoBlocks);
  EXPECT_EQ(f->fs.size, 0u);
  EXPECT_EQ(bitmap_->allocated(), base);
  ASSERT_EQ(PopFile(&op_, &f->handle, 8192, 4096, kNone, false), kOk);
  ASSERT_EQ(Write(f, 8192, "abc"), kOk);
  EXPECT_EQ(ReadAll(f, 9000), std::string(8192, '\0') + "abc");
}

TEST_F(FileDataTest, FullTableSpreadsIntoContinuationBlocksAndTruncateFreesAll) {
  Format({1024, 1024, 2, 1, 2048});
  const uint32_t entry_limit = SpreadLimit(EntryExtentCapacity(1024));
  const uint32_t cont_limit = SpreadLimit(ContExtentCapacity(1024));
  OpenFile* f = Create("frag");
  const uint64_t base = bitmap_->allocated();
  std::string model;
  bool spread_seen = false;
  // One byte in every other block: each write adds a run and a hole to the list.
  for (int k = 0; k < 120; ++k) {
    const uint64_t pos = 2048u * k;
    const std::string data(1, static_cast<char>('A' + k % 26));
    ASSERT_EQ(Write(f, pos, data), kOk) << k;
    model.resize(pos, '\0');
    model += data;
    if (!spread_seen && ExtentTable(f->node.entry->data, 1024, false).next() != kNone) {
      spread_seen = true;
      const std::vector<uint32_t> counts = TableCounts(f);
      ASSERT_GE(counts.size(), 2u);
      EXPECT_LE(counts[0], entry_limit);
      for (size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i], cont_limit);
    }
  }
  ASSERT_TRUE(spread_seen);
  const std::vector<uint32_t> counts = TableCounts(f);
  EXPECT_GE(counts.size(), 4u);  // 241 entries
  EXPECT_EQ(ReadAll(f, 5000), model);
  uint64_t held = 0;
  ASSERT_EQ(FileBlocksHeld(&op_, &f->fs, &held), kOk);
  EXPECT_EQ(held, 1 + 120 + (counts.size() - 1));
  EXPECT_EQ(bitmap_->allocated() - base, 120 + 2 * (counts.size() - 1));
  Remount();
  EXPECT_EQ(ReadAll(f, 1 << 16), model);
  EXPECT_NE(Check().find(Line("/frag", model)), std::string::npos);  // chains and bitmap exact

  // Truncate gives back every run and every continuation block and drops their cached blocks.
  const Extent first = Table(f)[0];
  ASSERT_EQ(Write(f, 1, "cached"), kOk);  // a partial block now in the cache
  ASSERT_EQ(TruncateFile(&op_, &f->fs), kOk);
  EXPECT_EQ(bitmap_->allocated(), base);
  CacheEntry* e = nullptr;
  EXPECT_EQ(cache_->FindOverlap(&op_, device_, kStart + first.start * 1024, 1024, 0, &e), kFsStaleEntry);
  EXPECT_EQ(Table(f), (std::vector<Extent>{{kNone, kNone}}));
  EXPECT_NE(Check().find(Line("/frag", "")), std::string::npos);
}

TEST_F(FileDataTest, FailuresAreReported) {
  // No space: the write answers kFsNoSpace and the volume stays consistent.
  Format({1024, 1024, 1, 1, 64});
  OpenFile* f = Create("full");
  uint32_t done = 1;
  EXPECT_EQ(Write(f, 0, Pattern(100 * 1024, 1), &done), kFsNoSpace);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(f->fs.size, 0u);
  Check();

  // A failing device write is the answer; the size does not cover what was not written.
  Format({1024, 1024, 1, 1, 64});
  f = Create("bad");
  mem_->fail_from = kStart;
  mem_->fail_to = kStart + 64 * 1024;
  EXPECT_EQ(Write(f, 0, Pattern(4096, 2), &done), kDevIo);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(f->fs.size, 0u);
  mem_->fail_from = ~uint64_t{0};

  // Reads: at the end, and never past the caller's length when the size ends inside a block.
  ASSERT_EQ(Write(f, 0, Pattern(1000, 3)), kOk);
  std::vector<char> buf(1100, '#');
  f->handle.position = 0;
  ASSERT_EQ(ReadFile(&op_, &f->handle, buf.data(), 1000, &done), kOk);
  EXPECT_EQ(std::string(buf.data(), 1000), Pattern(1000, 3));
  EXPECT_EQ(std::string(buf.data() + 1000, 100), std::string(100, '#'));
  Remount();  // the same with the tail on the disk only
  f->handle.position = 512;
  std::fill(buf.begin(), buf.end(), '#');
  ASSERT_EQ(ReadFile(&op_, &f->handle, buf.data(), 488, &done), kOk);
  EXPECT_EQ(std::string(buf.data() + 488, 100), std::string(100, '#'));
  EXPECT_EQ(ReadFile(&op_, &f->handle, buf.data(), 10, &done), kFsEndOfFile);

  // Without a cache there is no transfer.
  vol_.cache = nullptr;
  f->handle.position = 0;
  EXPECT_EQ(ReadFile(&op_, &f->handle, buf.data(), 10, &done), kFsNoDevice);
  EXPECT_EQ(Write(f, 0, "x"), kFsNoDevice);
  vol_.cache = cache_.get();

  // A non-waiting mapping of a node that Pop holds answers kFsNodeInUse.
  uint64_t address = 0, left = 0;
  f->node.lock_mode = kNodeExclusive;
  EXPECT_EQ(MapFilePosition(&op_, &f->fs, 0, false, &address, &left), kFsNodeInUse);
  f->node.lock_mode = kNodeUnlocked;
  ASSERT_EQ(MapFilePosition(&op_, &f->fs, 10, false, &address, &left), kOk);
  EXPECT_EQ(left, 4086u);  // the run of four blocks the failed write's Pop left

  // A damaged run reaching past the volume (the list as if read afresh) is refused without
  // touching the device outside the partition.
  ExtentTable t(f->node.entry->data, 1024, false);
  t.set(0, Extent{60, 8});
  t.set(1, Extent{kNone, kNone - 8});
  f->node.extents_sound = false;
  f->fs.size = 8 * 1024;
  mem_->lowest = ~uint64_t{0};
  mem_->highest = 0;
  f->handle.position = 0;
  std::vector<char> big(8 * 1024);
  EXPECT_EQ(ReadFile(&op_, &f->handle, big.data(), 8 * 1024, &done), kFsNotMine);
  EXPECT_EQ(done, 0u);
  EXPECT_GE(mem_->lowest, kStart);
  EXPECT_LE(mem_->highest, kStart + vol_.length);

  // A damaged run naming the file's own entry block is refused before any byte is written there,
  // by every operation on the file's data; the table stays as it was.
  t.set(0, Extent{f->node.location, 1});
  t.set(1, Extent{kNone, kNone - 1});
  f->node.extents_sound = false;
  f->fs.size = 1024;
  EXPECT_EQ(Write(f, 0, std::string(1024, '\xff')), kFsNotMine);
  EXPECT_EQ(t.at(0), (Extent{f->node.location, 1}));
  f->handle.position = 0;
  EXPECT_EQ(ReadFile(&op_, &f->handle, buf.data(), 10, &done), kFsNotMine);
  EXPECT_EQ(PopFile(&op_, &f->handle, 0, 4096, kNone, true), kFsNotMine);
  const uint64_t allocated = bitmap_->allocated();
  EXPECT_EQ(TruncateFile(&op_, &f->fs), kFsNotMine);
  EXPECT_EQ(bitmap_->allocated(), allocated);  // nothing given back
}

TEST_F(FileDataTest, DirectRequestsCarryTheHandlesFlag) {
  Format({1024, 1024, 1, 1, 64});
  OpenFile* f = Create("flag");
  f->handle.mode |= kModeDirectFlag;
  mem_->flagged = 0;
  ASSERT_EQ(Write(f, 0, Pattern(4096, 4)), kOk);
  EXPECT_EQ(mem_->flagged, 1);  // one direct write of four blocks
  f->handle.position = 0;
  std::vector<char> buf(4096);
  uint32_t done = 0;
  ASSERT_EQ(ReadFile(&op_, &f->handle, buf.data(), 4096, &done), kOk);
  EXPECT_EQ(mem_->flagged, 2);
}

TEST_F(FileDataTest, FileFromTheIndependentBuilderWithContinuationBlocksReadsBack) {
  const std::string source = Pattern(150 * 1024 + 77, 9);
  ASSERT_TRUE(WriteFileBytes(dir_.File("src.bin"), source));
  const std::string image = dir_.File("built.img");
  std::string out;
  // 34 runs: the entry block's table holds them all and the end hole lies alone in the one
  // continuation block.
  const std::string edge = Pattern(34 * 1024, 5);
  ASSERT_TRUE(WriteFileBytes(dir_.File("edge.bin"), edge));
  ASSERT_EQ(RunCapturingOutput("python3 " + kTool + " build " + image + " 1024 600 2 1024 1 vol s:/big:" +
                                   dir_.File("src.bin") + " f:/small:hi s:/edge:" + dir_.File("edge.bin"),
                               &out),
            0)
      << out;
  FileBlockDevice file("OMFSIMG", 0);
  ASSERT_TRUE(file.Open(image, true));
  Mount(&file, 0, 600 * 1024);
  OpenFile* f = Adopt(Find("big"));
  ASSERT_NE(ExtentTable(f->node.entry->data, 1024, false).next(), kNone);
  EXPECT_EQ(ReadAll(f, 3000), source);
  uint64_t held = 0;
  ASSERT_EQ(FileBlocksHeld(&op_, &f->fs, &held), kOk);
  EXPECT_EQ(held, 1 + 151 + 2);  // 152 entries: 34 in the entry block, 59 and 59 in two more
  // Growing them keeps the lists sound for the checker; the run after the last one on disk
  // joins it although the end hole that it comes from lies in the next table.
  ASSERT_EQ(Write(f, source.size(), "tail"), kOk);
  OpenFile* g = Adopt(Find("edge"));
  ASSERT_EQ(Write(g, edge.size(), Pattern(1024, 6)), kOk);
  const std::vector<Extent> t = Table(g);
  ASSERT_EQ(t.size(), 34u);
  EXPECT_EQ(t.back().count, 2u);
  EXPECT_EQ(ReadAll(g, 4096), edge + Pattern(1024, 6));
  Sync();
  out.clear();
  ASSERT_EQ(RunCapturingOutput("python3 " + kTool + " check " + image, &out), 0) << out;
  EXPECT_NE(out.find(Line("/big", source + "tail")), std::string::npos) << out;
  EXPECT_NE(out.find(Line("/edge", edge + Pattern(1024, 6))), std::string::npos) << out;
  Unmount();
}

}  // namespace
}  // namespace ostak::platform::omfs

// Tests of the OMFS driver through the file-system front end, on images made by the independent
// Python builder (tools/omfs_image.py) and checked by its checker afterwards: trees of several
// geometries listed back, directory changes that keep the image sound, name rules, listing
// order, refusals that change nothing, super-block repair at mount, mounts that fail without
// touching the disk, the cache size, loops in damaged chains and failed mirror writes.
#include "platform/omfs/omfs_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/md5.h"
#include "platform/fs/file_system.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"
#include "testing/omfs_image_tool.h"

namespace ostak::platform::omfs {
namespace {

using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

struct Geometry {
  uint32_t block_size, blocks, mirrors, meta_size, cluster;
};

// A disk in memory whose writes to one block, or all its writes, can be made to fail.
class Disk : public memfs::MemBlockDevice {
 public:
  Disk() : MemBlockDevice("OMFSDISK", 0, 0) {}
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
    if (fail_all || (fail_block_size && pos / fail_block_size == fail_block)) return kStatusDeviceError;
    return MemBlockDevice::Write(pos, buf, len, flags);
  }
  uint64_t fail_block = 0;
  uint32_t fail_block_size = 0;  // 0: no fault
  bool fail_all = false;
};

class OmfsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_unique<IRFileSystem>(&time_, &devices_);
    ASSERT_EQ(fs_->AddMod(&omfs_), kOk);
  }
  void TearDown() override { fs_.reset(); }

  // Builds an image with the Python builder onto the disk.
  void Build(const Geometry& g, const std::vector<std::string>& items) {
    geometry_ = g;
    std::string geometry;
    for (uint32_t v : {g.block_size, g.blocks, g.mirrors, g.meta_size, g.cluster}) geometry += std::to_string(v) + " ";
    std::string bytes;
    ASSERT_TRUE(test_support::BuildOmfsImage(dir_, geometry + "vol", items, &bytes)) << bytes;
    disk_.bytes.assign(bytes.begin(), bytes.end());
  }
  // The checker's listing of the disk (sorted "D PATH" / "F PATH SIZE MD5" lines), or "BAD ...".
  std::string Check() {
    return test_support::CheckOmfsImage(
        dir_, std::string_view(reinterpret_cast<const char*>(disk_.bytes.data()), disk_.bytes.size()));
  }
  PResult Mount(const void* options = nullptr, size_t length = 0) {
    return fs_->Mount("OMFSDISK:0", 0, disk_.bytes.size(), 0, options, length);
  }
  void Unmount() { ASSERT_EQ(fs_->Unmount("OMFSDISK:0", 0, 0), kOk); }
  // The driver's own mount, with its outputs, in an operation of its own.
  PResult MountDirect(uint32_t mode, MountOutputs* outputs) {
    RBlockDevice* dev = nullptr;
    EXPECT_EQ(devices_.Open(&dev, "OMFSDISK:0"), kOk);
    FsOperation op(fs_->scheduler(), kOpMeta, nullptr, 0);
    op.Queue(nullptr);
    const PResult r = omfs_.MountVolume(&op, dev, 0, disk_.bytes.size(), mode, nullptr, 0, outputs);
    if (r != kOk) devices_.Close(dev);
    return r;
  }
  uint8_t* Block(uint64_t b) { return disk_.bytes.data() + b * geometry_.block_size; }
  // Changes every copy of a metadata block and rebuilds its header over the same CRC length.
  void Patch(uint64_t location, const std::function<void(uint8_t*)>& change) {
    for (uint32_t i = 0; i < geometry_.mirrors; ++i) {
      uint8_t* b = Block(location + i);
      change(b);
      BuildHeader(b, location, HeaderCrcLength(b), b[17]);
    }
  }
  // The entry block of a path, found through the front end.
  uint64_t LocationOf(const char* path) {
    FsHandle* h = nullptr;
    EXPECT_EQ(fs_->Open(&h, path, nullptr, kModeRead), kOk) << path;
    if (!h) return kNone;
    const uint64_t location = NodeOf(h->node)->location;
    fs_->Close(h);
    return location;
  }
  // The whole content of an open file, read in pieces that straddle block boundaries.
  std::string Content(FsHandle* h) {
    std::string data;
    std::vector<char> piece(3001);
    uint32_t n = 0;
    PResult r;
    while ((r = fs_->ReadFile(h, piece.data(), static_cast<uint32_t>(piece.size()), &n)) == kOk && n > 0)
      data.append(piece.data(), n);
    EXPECT_EQ(r, kFsEndOfFile);
    return data;
  }
  // Every path below the volume's root in the checker's line form: "D PATH", or "F PATH SIZE MD5"
  // with the digest of the content read through the driver.
  std::string Tree() {
    std::set<std::string> lines;
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
      const std::string path = todo.back();
      todo.pop_back();
      lines.insert("D " + (path.empty() ? "/" : path));
      FsHandle* d = nullptr;
      EXPECT_EQ(fs_->Open(&d, ("/root/vol" + path).c_str(), nullptr, kModeRead), kOk) << path;
      if (!d) break;
      char name[256];
      PResult r;
      while ((r = fs_->ReadDir(d, name, sizeof name)) == kOk) {
        FsHandle* c = nullptr;
        EXPECT_EQ(fs_->Open(&c, name, d, kModeRead | kModeExactCase), kOk) << name;
        if (!c) continue;
        const std::string child = path + "/" + name;
        uint32_t type = 0;
        fs_->GetAttr(c, kAttrType, &type, sizeof type);
        if (type == kNodeDirectory) {
          todo.push_back(child);
        } else {
          uint64_t size = 0;
          EXPECT_EQ(fs_->GetAttr(c, kAttrSize, &size, sizeof size), kOk);
          const std::string data = Content(c);
          EXPECT_EQ(data.size(), size) << child;
          Md5 md5;
          md5.Update(data);
          lines.insert("F " + child + " " + std::to_string(size) + " " + Md5Hex(md5.Final()));
        }
        fs_->Close(c);
      }
      EXPECT_EQ(r, kFsEnd);
      fs_->Close(d);
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  // The checker's listing without the digests.
  static std::string Shape(const std::string& listing) {
    std::istringstream in(listing);
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("F ", 0) == 0) line = line.substr(0, line.rfind(' '));
      lines.insert(line);
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> List(const char* path) {
    std::vector<std::string> names;
    FsHandle* d = nullptr;
    EXPECT_EQ(fs_->Open(&d, path, nullptr, kModeRead), kOk) << path;
    if (!d) return names;
    char name[256];
    while (fs_->ReadDir(d, name, sizeof name) == kOk) names.emplace_back(name);
    fs_->Close(d);
    return names;
  }
  PResult Create(const char* path, bool directory = false) {
    FsHandle* h = nullptr;
    const PResult r = directory ? fs_->CreateDir(&h, path, nullptr, kModeRead)
                                : fs_->CreateFile(&h, path, nullptr, kModeRead | kModeWrite);
    if (h) fs_->Close(h);
    return r;
  }

  TempDir dir_{"omfs-driver"};
  TimeService time_;
  IRBlockDevice devices_;
  Disk disk_;
  OmfsDriver omfs_;
  std::unique_ptr<IRFileSystem> fs_;
  Geometry geometry_{};
};

const std::vector<std::string> kTree = {"d:music",     "f:music/a.txt:hello", "h:music/holey:3:tail",
                                        "d:music/sub", "f:music/sub/deep:x",  "f:Readme:some text",
                                        "d:empty"};

TEST_F(OmfsDriverTest, MountsEveryGeometryAndListsTheTreeTheBuilderWrote) {
  for (const Geometry& g : {Geometry{8192, 80, 2, 2048, 8}, Geometry{1024, 300, 1, 1024, 1},
                            Geometry{4096, 120, 3, 4096, 4}, Geometry{2048, 200, 8, 1024, 2}}) {
    SCOPED_TRACE(g.block_size);
    Build(g, kTree);
    ASSERT_EQ(Mount(), kOk);
    EXPECT_EQ(Tree(), Check());
    uint32_t block_size = 0;
    FsHandle* root = nullptr;
    ASSERT_EQ(fs_->Open(&root, "/root/vol", nullptr, kModeRead), kOk);
    EXPECT_EQ(fs_->GetAttr(root, kAttrVolumeBlockSize, &block_size, sizeof block_size), kOk);
    EXPECT_EQ(block_size, g.block_size);
    uint32_t cache_block = 0;
    EXPECT_EQ(fs_->GetAttr(root, kAttrCacheBlockSize, &cache_block, sizeof cache_block), kOk);
    EXPECT_EQ(cache_block, g.meta_size);
    uint64_t cluster = 0, space[3] = {};
    EXPECT_EQ(fs_->GetAttr(root, kAttrClusterBytes, &cluster, sizeof cluster), kOk);
    EXPECT_EQ(cluster, uint64_t{g.cluster} * g.block_size);
    EXPECT_EQ(fs_->GetAttr(root, kAttrVolumeSpace, space, sizeof space), kOk);
    EXPECT_EQ(space[0], uint64_t{g.blocks} * g.block_size);
    EXPECT_GT(space[2], 0u);
    fs_->Close(root);
    Unmount();
  }
}

TEST_F(OmfsDriverTest, DirectoryChangesKeepTheImageSound) {
  Build({4096, 200, 2, 4096, 2}, kTree);
  ASSERT_EQ(Mount(), kOk);
  ASSERT_EQ(Create("/root/vol/new", true), kOk);
  ASSERT_EQ(Create("/root/vol/new/one"), kOk);
  ASSERT_EQ(Create("/root/vol/new/two"), kOk);
  ASSERT_EQ(Create("/root/vol/new/inner", true), kOk);
  ASSERT_EQ(Create("/root/vol/gone"), kOk);
  uint64_t held = 0;
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->Open(&h, "/root/vol/music/a.txt", nullptr, kModeRead), kOk);
  EXPECT_EQ(fs_->GetAttr(h, kAttrAllocated, &held, sizeof held), kOk);
  EXPECT_EQ(held, 3u * 4096);  // the entry block and one cluster of two blocks
  fs_->Close(h);
  // A file written across blocks and one written past a hole.
  std::string pattern;
  for (int i = 0; i < 9000; ++i) pattern += static_cast<char>('a' + i % 23);
  uint32_t n = 0;
  ASSERT_EQ(fs_->Open(&h, "/root/vol/new/one", nullptr, kModeWrite), kOk);
  ASSERT_EQ(fs_->WriteFile(h, pattern.data(), static_cast<uint32_t>(pattern.size()), &n), kOk);
  fs_->Close(h);
  ASSERT_EQ(fs_->Open(&h, "/root/vol/new/two", nullptr, kModeWrite), kOk);
  ASSERT_EQ(fs_->Seek(h, 5 * 4096 + 7, 0, nullptr), kOk);
  ASSERT_EQ(fs_->WriteFile(h, "end", 3, &n), kOk);
  fs_->Close(h);
  // A size set through the attribute is written with the entry.
  ASSERT_EQ(fs_->Open(&h, "/root/vol/music/sub/deep", nullptr, kModeWrite), kOk);
  const uint64_t zero = 0;
  ASSERT_EQ(fs_->SetAttr(h, kAttrSize, &zero, sizeof zero, nullptr, 0), kOk);
  fs_->Close(h);
  EXPECT_EQ(Create("/root/vol/new/one"), kFsExists);
  // Within a directory, across directories, a directory with its contents.
  ASSERT_EQ(fs_->Rename("/root/vol/new/uno", nullptr, "/root/vol/new/one", nullptr), kOk);
  ASSERT_EQ(fs_->Rename("/root/vol/empty/two", nullptr, "/root/vol/new/two", nullptr), kOk);
  ASSERT_EQ(fs_->Rename("/root/vol/music/sub/moved", nullptr, "/root/vol/new", nullptr), kOk);
  ASSERT_EQ(fs_->Remove("/root/vol/GONE", nullptr), kOk);
  ASSERT_EQ(fs_->Remove("/root/vol/Readme", nullptr), kOk);
  ASSERT_EQ(fs_->Remove("/root/vol/music/holey", nullptr), kOk);
  ASSERT_EQ(fs_->Remove("/root/vol/music/sub/moved/inner", nullptr), kOk);
  EXPECT_EQ(fs_->Remove("/root/vol/music/sub/moved/inner", nullptr), kFsNotFound);
  const std::string tree = Tree();
  Unmount();
  const std::string checked = Check();
  ASSERT_EQ(checked.find("BAD"), std::string::npos) << checked;
  EXPECT_EQ(tree, checked);
  EXPECT_EQ(Shape(checked),
            "D /\nD /empty\nD /music\nD /music/sub\nD /music/sub/moved\nF /empty/two 20490\n"
            "F /music/a.txt 5\nF /music/sub/deep 0\nF /music/sub/moved/uno 9000\n");
  // The changes were written: a fresh mount sees them.
  ASSERT_EQ(Mount(), kOk);
  EXPECT_EQ(Tree(), tree);
}

TEST_F(OmfsDriverTest, NamesMatchIgnoringCaseUnlessExactCaseIsAsked) {
  Build({1024, 100, 1, 1024, 1}, kTree);
  ASSERT_EQ(Mount(), kOk);
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->Open(&h, "/root/vol/MUSIC/A.TXT", nullptr, kModeRead), kOk);
  EXPECT_EQ(LocationOf("/root/vol/music/a.txt"), NodeOf(h->node)->location);
  // The driver's debug commands get their buffer through the front end.
  char name[16] = {};
  EXPECT_EQ(fs_->Debug(h, kDebugName, reinterpret_cast<uintptr_t>(name), sizeof name), kOk);
  EXPECT_STREQ(name, "a.txt");
  fs_->Close(h);
  EXPECT_EQ(fs_->Open(&h, "/root/vol/readme", nullptr, kModeRead | kModeExactCase), kFsNotFound);
  EXPECT_EQ(h, nullptr);
  // ".." walks up to the volume's root and from there out of the volume.
  EXPECT_EQ(LocationOf("/root/vol/music/sub/../.."), LocationOf("/root/vol"));
  EXPECT_EQ(List("/root/vol/.."), std::vector<std::string>{"vol"});
  // Renaming the volume's entry under "root" renames the volume itself.
  ASSERT_EQ(fs_->Rename("/root/Renamed", nullptr, "/root/vol", nullptr), kOk);
  Unmount();
  EXPECT_EQ(Check().find("BAD"), std::string::npos);
  ASSERT_EQ(Mount(), kOk);
  EXPECT_EQ(List("/root"), std::vector<std::string>{"Renamed"});
}

TEST_F(OmfsDriverTest, ListingGoesChainByChainNewestFirst) {
  Build({8192, 40, 1, 8192, 1}, {});
  ASSERT_EQ(Mount(), kOk);
  EXPECT_TRUE(List("/root/vol").empty());
  // One-letter names fall in the chain of their letter (97 to 99 of 969); "bq" and "dr" share
  // chain 128.
  for (const char* n : {"c", "bq", "a", "dr", "b"}) ASSERT_EQ(Create((std::string("/root/vol/") + n).c_str()), kOk);
  EXPECT_EQ(List("/root/vol"), (std::vector<std::string>{"a", "b", "c", "dr", "bq"}));
  // A name that does not fit the caller's buffer with its NUL is refused and not skipped.
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->Open(&d, "/root/vol", nullptr, kModeRead), kOk);
  char name[2];
  EXPECT_EQ(fs_->ReadDir(d, name, sizeof name), kOk);
  EXPECT_STREQ(name, "a");
  ASSERT_EQ(fs_->ReadDir(d, name, sizeof name), kOk);
  ASSERT_EQ(fs_->ReadDir(d, name, sizeof name), kOk);
  EXPECT_EQ(fs_->ReadDir(d, name, sizeof name), kFsBufferTooSmall);
  char wide[8];
  EXPECT_EQ(fs_->ReadDir(d, wide, sizeof wide), kOk);
  EXPECT_STREQ(wide, "dr");
  fs_->Close(d);
}

TEST_F(OmfsDriverTest, RefusedChangesLeaveTheDiskAsItWas) {
  Build({4096, 100, 2, 4096, 1}, kTree);
  ASSERT_EQ(Mount(), kOk);
  ASSERT_EQ(fs_->Flush(nullptr), kOk);
  const std::vector<uint8_t> before = disk_.bytes;
  struct Case {
    const char* what;
    std::function<PResult()> change;
    PResult want;
  };
  FsHandle* writer = nullptr;
  ASSERT_EQ(fs_->Open(&writer, "/root/vol/Readme", nullptr, kModeRead | kModeWrite), kOk);
  for (const Case& c : std::vector<Case>{
           {"remove a directory that holds entries", [&] { return fs_->Remove("/root/vol/music", nullptr); },
            kFsDirNotEmpty},
           {"move a directory into its own subtree",
            [&] { return fs_->Rename("/root/vol/music/sub/music", nullptr, "/root/vol/music", nullptr); },
            kFsBadParameter},
           {"move a directory into itself",
            [&] { return fs_->Rename("/root/vol/music/x", nullptr, "/root/vol/music", nullptr); }, kFsBadParameter},
           {"rename over an existing name",
            [&] { return fs_->Rename("/root/vol/music/a.txt", nullptr, "/root/vol/Readme", nullptr); }, kFsExists},
           {"rename a missing name", [&] { return fs_->Rename("/root/vol/b", nullptr, "/root/vol/gone", nullptr); },
            kFsNotFound},
           {"a second writer",
            [&] {
              FsHandle* h = nullptr;
              const PResult r = fs_->Open(&h, "/root/vol/README", nullptr, kModeWrite);
              if (h) fs_->Close(h);
              return r;
            },
            kFsNodeInUse},
       }) {
    EXPECT_EQ(c.change(), c.want) << c.what;
    ASSERT_EQ(fs_->Flush(nullptr), kOk);
    EXPECT_TRUE(disk_.bytes == before) << c.what;
  }
  fs_->Close(writer);
  // With the writer gone, a second handle may write.
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->Open(&h, "/root/vol/Readme", nullptr, kModeWrite), kOk);
  fs_->Close(h);
}

TEST_F(OmfsDriverTest, MountRepairsADamagedSuperBlockCopyAndRefusesWhenNoneIsGood) {
  Build({1024, 100, 3, 1024, 1}, kTree);
  Block(3)[100] ^= 0x20;  // the third copy of the super block (blocks 1 to 3)
  ASSERT_EQ(Mount(), kOk);
  EXPECT_EQ(std::memcmp(Block(3), Block(1), 1024), 0);
  Unmount();
  EXPECT_EQ(Check().find("BAD"), std::string::npos);
  for (int i = 1; i <= 3; ++i) Block(i)[19] ^= 1;
  const std::vector<uint8_t> before = disk_.bytes;
  MountOutputs out;
  EXPECT_EQ(MountDirect(2, &out), kFsNotMine);
  EXPECT_FALSE(out.recognised);
  EXPECT_TRUE(disk_.bytes == before);
}

// A mount that fails after the volume was recognised answers its failure: the range is never
// formatted again, whatever the mode asks.
TEST_F(OmfsDriverTest, AFailedMountNeverFormatsTheVolume) {
  Build({1024, 100, 2, 1024, 1}, kTree);
  Patch(1, [](uint8_t* b) { PutU64(b + 48, kNone); });  // no bitmap placed
  const std::vector<uint8_t> before = disk_.bytes;
  for (uint32_t mode : {0u, 2u}) {
    MountOutputs out;
    EXPECT_EQ(MountDirect(mode, &out), kFsNotMine) << mode;
    EXPECT_TRUE(out.recognised);
    EXPECT_EQ(out.block_size, 1024u);
    EXPECT_STREQ(out.name, "vol");
    EXPECT_EQ(out.record.mirrors, 2u);
    EXPECT_TRUE(disk_.bytes == before) << mode;
  }
  EXPECT_EQ(fs_->MountCountForTesting(), 1u);  // the sysnode root only
}

TEST_F(OmfsDriverTest, CacheSizeFollowsTheOptions) {
  Build({8192, 40, 1, 8192, 1}, {});
  struct Case {
    std::vector<uint32_t> options;
    uint32_t entries;
  };
  for (const Case& c : {Case{{}, 61}, Case{{12, 0, 0}, 61}, Case{{0, 0, 5}, 16}, Case{{0, 65536, 0}, 8}}) {
    ASSERT_EQ(Mount(c.options.empty() ? nullptr : c.options.data(), c.options.size() * 4), kOk);
    FsHandle* root = nullptr;
    ASSERT_EQ(fs_->Open(&root, "/root/vol", nullptr, kModeRead), kOk);
    EXPECT_EQ(static_cast<OmfsBlockCache*>(root->node->volume->cache)->count(), c.entries) << c.options.size();
    fs_->Close(root);
    Unmount();
  }
  const uint32_t too_long[4] = {};
  EXPECT_NE(Mount(too_long, sizeof too_long), kOk);
}

TEST_F(OmfsDriverTest, LoopingChainsEndInAnErrorInsteadOfHanging) {
  Build({1024, 100, 1, 1024, 1}, {"f:a:x", "d:dir"});
  const uint64_t a = [&] {
    EXPECT_EQ(Mount(), kOk);
    const uint64_t l = LocationOf("/root/vol/a");
    Unmount();
    return l;
  }();
  Patch(a, [&](uint8_t* b) { PutU64(b + kNextOffset, a); });  // "a" links to itself
  ASSERT_EQ(Mount(), kOk);
  FsHandle* h = nullptr;
  EXPECT_EQ(fs_->Open(&h, "/root/vol/A", nullptr, kModeRead | kModeExactCase), kFsNotMine);
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->Open(&d, "/root/vol", nullptr, kModeRead), kOk);
  char name[16];
  PResult r;
  int n = 0;
  while ((r = fs_->ReadDir(d, name, sizeof name)) == kOk) ASSERT_LT(++n, 1000);
  EXPECT_EQ(r, kFsNotMine);
  fs_->Close(d);
  // A directory whose parent links lead back to itself cannot be a rename's target.
  Unmount();
  const uint64_t dir = [&] {
    EXPECT_EQ(Mount(), kOk);
    const uint64_t l = LocationOf("/root/vol/dir");
    Unmount();
    return l;
  }();
  Patch(dir, [&](uint8_t* b) { PutU64(b + kParentOffset, dir); });
  ASSERT_EQ(Mount(), kOk);
  ASSERT_EQ(Create("/root/vol/d2", true), kOk);
  EXPECT_EQ(fs_->Rename("/root/vol/dir/d2", nullptr, "/root/vol/d2", nullptr), kFsNotMine);
}

// A continuation block that links back to itself, or to an earlier block of its chain, would map
// later file positions onto the same runs again: reads, writes, Pop and removal refuse the file
// before any byte is handed out or any block given back, and the disk stays as it was.
TEST_F(OmfsDriverTest, AContinuationChainThatLoopsIsRefusedBeforeAnyByte) {
  // 130 runs of one block: 34 in the entry block's table, 60 in the first continuation block,
  // the rest and the end hole in the second.
  std::string source(130 * 1024, 0);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i / 1024 * 7 + i % 251);
  ASSERT_TRUE(WriteFileBytes(dir_.File("src.bin"), source));
  for (const bool self_link : {true, false}) {
    SCOPED_TRACE(self_link ? "a block that links to itself" : "a cycle of two blocks");
    Build({1024, 600, 1, 1024, 1}, {"s:big:" + dir_.File("src.bin"), "f:other:x"});
    ASSERT_EQ(Mount(), kOk);
    const uint64_t big = LocationOf("/root/vol/big");
    Unmount();
    const uint64_t c1 = ExtentTable(Block(big), 1024, false).next();
    ASSERT_NE(c1, kNone);
    const uint64_t c2 = ExtentTable(Block(c1), 1024, true).next();
    ASSERT_NE(c2, kNone);
    const uint64_t at = self_link ? c1 : c2;
    Patch(at, [&](uint8_t* b) { ExtentTable(b, 1024, true).set_next(c1); });
    const std::vector<uint8_t> before = disk_.bytes;
    ASSERT_EQ(Mount(), kOk);
    FsHandle* h = nullptr;
    ASSERT_EQ(fs_->Open(&h, "/root/vol/big", nullptr, kModeRead | kModeWrite), kOk);
    std::vector<char> buffer(source.size());
    uint32_t done = 1;
    EXPECT_EQ(fs_->ReadFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &done), kFsNotMine);
    EXPECT_EQ(done, 0u);
    uint64_t position = 0;
    ASSERT_EQ(fs_->Seek(h, 100 * 1024, 0, &position), kOk);  // a block mapped by the second table
    EXPECT_EQ(fs_->WriteFile(h, "changed", 7, &done), kFsNotMine);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(fs_->Pop(h, 0, 0, 200 * 1024), kFsNotMine);
    fs_->Close(h);
    EXPECT_EQ(fs_->Remove("/root/vol/big", nullptr), kFsNotMine);  // its blocks stay allocated
    Unmount();
    // The removal changed the root directory (the entry left it) and the entry block's own bit;
    // no other block, and no bit of the chain's runs or continuation blocks, changed.
    SuperBlock super;
    ASSERT_EQ(DecodeSuper(Block(1), &super), kOk);
    const uint64_t bitmap_end = super.bitmap + BitmapBlocks(600, 1024);
    for (uint64_t b = 0; b < 600; ++b) {
      if (b == super.root || (b >= super.bitmap && b < bitmap_end)) continue;
      EXPECT_EQ(std::memcmp(before.data() + b * 1024, disk_.bytes.data() + b * 1024, 1024), 0) << b;
      const size_t bit = super.bitmap * 1024 + b / 8;
      if (b != big) {
        EXPECT_EQ(before[bit] >> (b % 8) & 1, disk_.bytes[bit] >> (b % 8) & 1) << b;
      }
    }
  }
}

// A write whose final write-back fails is not reported as unmounted cleanly: Close and Unmount
// answer the device's failure; the volume is let go and the disk keeps its last sound state.
TEST_F(OmfsDriverTest, UnmountOverAFailingDeviceAnswersTheFailure) {
  Build({1024, 100, 1, 1024, 1}, {"f:a:"});
  ASSERT_EQ(Mount(), kOk);
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->Open(&h, "/root/vol/a", nullptr, kModeRead | kModeWrite), kOk);
  const std::string text(100, 'w');
  uint32_t done = 0;
  ASSERT_EQ(fs_->WriteFile(h, text.data(), 100, &done), kOk);
  disk_.fail_all = true;
  EXPECT_TRUE(PFailed(fs_->Close(h)));
  const PResult r = fs_->Unmount("OMFSDISK:0", 0, 0);
  EXPECT_TRUE(PFailed(r)) << std::hex << r;
  EXPECT_NE(r, kFsNothingToUnmount);
  EXPECT_EQ(fs_->Unmount("OMFSDISK:0", 0, 0), kFsNothingToUnmount);  // the volume went
  disk_.fail_all = false;
  EXPECT_EQ(Check().find("BAD"), std::string::npos) << Check();

  // The same through UnmountAll.
  ASSERT_EQ(Mount(), kOk);
  ASSERT_EQ(fs_->Open(&h, "/root/vol/a", nullptr, kModeRead | kModeWrite), kOk);
  ASSERT_EQ(fs_->WriteFile(h, text.data(), 100, &done), kOk);
  ASSERT_EQ(fs_->Close(h), kOk);  // synced: the size change alone waits in the cache
  ASSERT_EQ(fs_->Open(&h, "/root/vol/a", nullptr, kModeRead | kModeWrite), kOk);
  ASSERT_EQ(fs_->WriteFile(h, text.data(), 100, &done), kOk);
  disk_.fail_all = true;
  fs_->Close(h);
  const PResult all = fs_->UnmountAll();
  EXPECT_TRUE(PFailed(all) && all != kFsNotFound) << std::hex << all;
  disk_.fail_all = false;
  EXPECT_EQ(fs_->UnmountAll(), kFsNotFound);
}

// A metadata write whose mirror copy fails is reported, and the copies are made equal again at
// the next flush rather than left stale.
TEST_F(OmfsDriverTest, AFailedMirrorWriteIsReportedAndWrittenAgain) {
  Build({1024, 100, 2, 1024, 1}, kTree);
  ASSERT_EQ(Mount(), kOk);
  const uint64_t music = LocationOf("/root/vol/music");
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->Open(&h, "/root/vol/music", nullptr, kModeRead), kOk);
  disk_.fail_block_size = 1024;
  disk_.fail_block = music + 1;
  const uint64_t t = 1234567;
  EXPECT_TRUE(PFailed(fs_->SetAttr(h, kAttrModified, &t, sizeof t, nullptr, 0)));
  EXPECT_EQ(GetU64(Block(music) + kTimeOffset), t);
  EXPECT_NE(GetU64(Block(music + 1) + kTimeOffset), t);
  // A create in the directory is refused too, and what it wrote stays unreferenced.
  EXPECT_TRUE(PFailed(Create("/root/vol/music/new")));
  disk_.fail_block_size = 0;
  EXPECT_EQ(fs_->Flush(nullptr), kOk);
  EXPECT_EQ(std::memcmp(Block(music), Block(music + 1), 1024), 0);
  EXPECT_EQ(GetU64(Block(music + 1) + kTimeOffset), t);
  uint64_t got = 0;
  EXPECT_EQ(fs_->GetAttr(h, kAttrModified, &got, sizeof got), kOk);
  EXPECT_EQ(got, t);
  fs_->Close(h);
  const std::vector<std::string> names = List("/root/vol/music");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "holey", "sub"}));
  // The check of the mounted volume frees what the refused create left allocated.
  EXPECT_NE(Check().find("BAD"), std::string::npos);
  ASSERT_EQ(fs_->Open(&h, "/root/vol", nullptr, kModeRead), kOk);
  EXPECT_EQ(fs_->Debug(h, kDebugCheck, 0, 0), kOk);
  fs_->Close(h);
  Unmount();
  EXPECT_EQ(Check().find("BAD"), std::string::npos) << Check();
}

// Callers on several threads share one volume: the front end runs their operations one at a time
// and the driver's nodes, cache and bitmap stay consistent.
TEST_F(OmfsDriverTest, ThreadsShareAVolume) {
  Build({1024, 400, 2, 1024, 1}, {"d:t0", "d:t1", "d:t2"});
  ASSERT_EQ(Mount(), kOk);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 12; ++i) {
        const std::string path = "/root/vol/t" + std::to_string(t) + "/f" + std::to_string(i);
        FsHandle* h = nullptr;
        if (fs_->CreateFile(&h, path.c_str(), nullptr, kModeRead | kModeWrite) != kOk) continue;
        const std::string text(100 + 50 * i, static_cast<char>('a' + t));
        uint32_t n = 0;
        fs_->WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &n);
        fs_->Close(h);
        if (i % 3 == 2)
          fs_->Remove(("/root/vol/t" + std::to_string(t) + "/f" + std::to_string(i - 1)).c_str(), nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(List("/root/vol/t1").size(), 8u);
  const std::string tree = Tree();
  Unmount();
  EXPECT_EQ(tree, Check());
}

// Format and ReadFormat reach the driver through the front end with their records.
TEST_F(OmfsDriverTest, FormatAndReadFormatThroughTheFrontEnd) {
  geometry_ = {2048, 64, 2, 1024, 2};
  disk_.bytes.assign(64 * 2048, 0xA5);
  const FormatRecord record{4096, 2, 1024};
  FsFormatParams params{2048, "fresh", &record, sizeof record};
  ASSERT_EQ(fs_->Format("OMFSDISK:0", "omfs", 0, disk_.bytes.size(), params), kOk);
  uint32_t block_size = 0;
  char name[256] = {};
  FormatRecord back;
  size_t back_length = 0;
  char driver[16] = {};
  ASSERT_EQ(fs_->ReadFormat("OMFSDISK:0", driver,
                            FsReadFormatParams{0, 0, &block_size, name, &back, sizeof back, &back_length}),
            kOk);
  EXPECT_STREQ(driver, "OMFS");
  EXPECT_EQ(block_size, 2048u);
  EXPECT_STREQ(name, "fresh");
  EXPECT_EQ(back_length, sizeof back);
  EXPECT_EQ(std::memcmp(&back, &record, sizeof back), 0);
  ASSERT_EQ(fs_->Mount("OMFSDISK:0", 0, disk_.bytes.size(), 0, nullptr, 0), kOk);
  EXPECT_EQ(Create("/root/fresh/file"), kOk);
  ASSERT_EQ(fs_->Unmount("OMFSDISK:0", 0, 0), kOk);
  EXPECT_EQ(Check(), "D /\nF /file 0 d41d8cd98f00b204e9800998ecf8427e\n");
}

// Blocks Pop allocated past the end read as zeros once the size covers them, not as the disk's old
// bytes; a synced file's blocks are allocated in the bitmap on disk, so the image as it stands
// after the sync (a power cut, nothing unmounted) is sound.
TEST_F(OmfsDriverTest, SizeAndSyncLeaveNoStaleBytesOrFreeBlocksInUse) {
  geometry_ = {2048, 64, 2, 1024, 2};
  disk_.bytes.assign(64 * 2048, 0xA5);
  const FormatRecord record{4096, 2, 1024};
  ASSERT_EQ(fs_->Format("OMFSDISK:0", "omfs", 0, disk_.bytes.size(), FsFormatParams{2048, "v", &record, sizeof record}),
            kOk);
  ASSERT_EQ(Mount(), kOk);
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->CreateFile(&h, "/root/v/f", nullptr, kModeRead | kModeWrite), kOk);
  uint32_t done = 0;
  ASSERT_EQ(fs_->WriteFile(h, "abc", 3, &done), kOk);
  ASSERT_EQ(fs_->Pop(h, 0, 0, 6000, ~0ull, 1), kOk);
  const uint64_t size = 6000;
  ASSERT_EQ(fs_->SetAttr(h, kAttrSize, &size, sizeof size, nullptr, 0), kOk);
  ASSERT_EQ(fs_->Flush(h), kOk);
  EXPECT_EQ(Shape(Check()), "D /\nF /f 6000\n");
  uint64_t position = 0;
  ASSERT_EQ(fs_->Seek(h, 0, 0, &position), kOk);
  const std::string data = Content(h);
  ASSERT_EQ(data.size(), 6000u);
  EXPECT_EQ(data.substr(0, 3), "abc");
  EXPECT_EQ(std::count(data.begin() + 3, data.end(), '\0'), 5997);
  fs_->Close(h);
  Unmount();
}

}  // namespace
}  // namespace ostak::platform::omfs

// Tests of the volume-level OMFS work on a virtual disk over a member file: format in several
// geometries checked by the independent Python checker (tools/omfs_image.py), the format argument
// checks, reading the format back, resize with its refusals, the check and repair on images made
// by the Python builder with faults put in here, and the debug commands.
#include "platform/omfs/volume_admin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.h"
#include "platform/fs/file_system.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/omfs/volume_check.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"
#include "platform/virtual_disk.h"
#include "testing/temp_dir.h"

namespace ostak::platform::omfs {
namespace {

using ::ostak::test_support::ReadFileBytes;
using ::ostak::test_support::RunCapturingOutput;
using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

const std::string kTool = ::ostak::test_support::SourceFile("tools/omfs_image.py");

// MakeDisk and DiskBytes both add this, so byte 0 of the virtual disk is byte 4096 of the member
// file. An offset applied to the wrong one of the two would show.
constexpr uint64_t kLead = 4096;  // member bytes in front of the virtual disk's first byte

// An image in memory with its geometry, read from its own anchor and super block.
struct Image {
  // The order matters: At multiplies by bs, which is still 0 while the anchor is decoded at block
  // 0, so bs must be set before At(1) can reach the super block. The super block is taken to be at
  // block 1.
  explicit Image(std::string b) : bytes(std::move(b)) {
    Anchor a;
    EXPECT_EQ(DecodeAnchor(At(0), kAnchorSize, &a), kOk);
    bs = a.block_size;
    meta = a.meta_size;
    m = a.mirrors;
    blocks = a.blocks;
    EXPECT_EQ(DecodeSuper(At(1), &super), kOk);
  }
  // The pointer goes into `bytes` and has no range check. A copied Image has its own bytes, so
  // keep block numbers across a copy, not pointers.
  uint8_t* At(uint64_t block) { return reinterpret_cast<uint8_t*>(bytes.data()) + block * bs; }
  // Rebuilds the header of the block's first copy and copies it over the others.
  void Rewrite(uint64_t location, uint8_t type) {
    // Needed after a change to a block's contents, or its checksum no longer matches and the block
    // reads as damaged instead of carrying the intended fault. The copies sit in the m blocks from
    // `location` on and are identical, each holding the first copy's location in its header. Bytes
    // of the block past `meta` are left alone.
    BuildHeader(At(location), location, MetaCrcLength(At(location), meta, type), type);
    for (uint32_t i = 1; i < m; ++i) std::memcpy(At(location + i), At(location), meta);
  }
  bool Bit(uint64_t block) { return At(super.bitmap)[block / 8] >> (block % 8) & 1; }
  // The bitmap blocks are bare bits in one run with no header in front, so no Rewrite follows.
  // Block 10 is bit 2 of byte 1.
  void SetBit(uint64_t block, bool on) {
    uint8_t& byte = At(super.bitmap)[block / 8];
    byte = static_cast<uint8_t>(on ? byte | 1u << (block % 8) : byte & ~(1u << (block % 8)));
  }
  // The entry of the name in the directory's chain.
  uint64_t Find(uint64_t dir, const std::string& name) {
    // The hash picks the one chain that can hold the name. Call this before linking a chain into a
    // loop, since a search for an absent name would then not end. A missing name fails the test
    // and returns 0, and the caller carries on with block 0.
    const uint32_t chains = ChainCount(meta);
    for (uint64_t e = GetU64(At(dir) + kChainsOffset + 8 * NameHash(name, chains)); e != kNone;
         e = GetU64(At(e) + kNextOffset))
      if (DecodeEntry(At(e)).name == name) return e;
    ADD_FAILURE() << name;
    return 0;
  }
  // The table works directly on the entry's bytes, so a set through it changes the image at once.
  // The entry then needs Rewrite.
  ExtentTable Table(uint64_t file) { return ExtentTable(At(file), meta, false); }
  // Gives the file a continuation block at `at` holding a run of one block at `run` (both marked
  // in the bitmap); with loop the block names itself as the next one.
  void AddContinuation(uint64_t file, uint64_t at, uint64_t run, bool loop = false) {
    // The entry's last extent covers the blocks past its real runs and has no start. It moves to
    // the new block, split into the one-block run and a remainder: a tail of T blocks becomes 1 +
    // (T - 1), so the extents still cover the same number of blocks.
    ExtentTable t = Table(file);
    const Extent tail = t.at(t.count() - 1);
    t.set_count(t.count() - 1);
    t.set_next(at);
    std::memset(At(at), 0, meta);
    InitContinuation(At(at), meta, file);
    ExtentTable c(At(at), meta, true);
    c.set(0, Extent{run, 1});
    c.set(1, Extent{kNone, tail.count - 1});
    c.set_count(2);
    // Set before Rewrite so that the checksum covers it. The block is then valid in itself and
    // only the link is wrong.
    if (loop) c.set_next(at);
    Rewrite(at, kTypeContinuation);
    Rewrite(file, kTypeEntry);
    // A continuation block is mirrored and takes m bits, while the data run has a single copy and
    // takes one.
    for (uint64_t b = at; b < at + m; ++b) SetBit(b, true);
    SetBit(run, true);
  }
  std::string bytes;
  uint32_t bs = 0, meta = 0, m = 0;
  uint64_t blocks = 0;
  SuperBlock super;
};

// Keeps the calls of the walk and of the block comparison in one list, in the order they came, so
// tests can check the sequence as well as the numbers.
class RecordingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return 0;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

class VolumeAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_.Start(false);
    op_.Queue(nullptr);
  }
  void TearDown() override {
    // The disk goes first because it holds a plain pointer to the member. MakeDisk drops the two
    // in the same order before it builds the next pair.
    disk_.reset();
    member_.reset();
  }
  // A virtual disk of `size` bytes over a member file, holding `image` from its first byte.
  void MakeDisk(uint64_t size, const std::string& image = "") {
    disk_.reset();
    member_.reset();
    // The file is written afresh at full size for each disk, so nothing is left from an earlier
    // case. Space past the image is zero, and with no image the disk has no anchor at all.
    std::string bytes(kLead + size, '\0');
    std::memcpy(bytes.data() + kLead, image.data(), std::min<size_t>(image.size(), size));
    ASSERT_TRUE(WriteFileBytes(dir_.File("member"), bytes));
    member_ = std::make_unique<FileBlockDevice>("VOLMEMBER", 0, 512);
    ASSERT_TRUE(member_->Open(dir_.File("member"), true));
    const uint8_t identity[16] = {7};
    disk_ = std::make_unique<RVirtualDiskDevice>(0, identity, 1);
    disk_->member(0) = RVirtualDiskDevice::Member{member_.get(), 0, kLead, size};
    member_->AddUse();
  }
  // Reads the member file from the host and not through the device, so a test sees the bytes that
  // really reached the file.
  std::string DiskBytes(uint64_t start, uint64_t length) {
    return ReadFileBytes(dir_.File("member")).substr(kLead + start, length);
  }
  // Runs the Python checker on each image in one interpreter: per image what "check" prints (the
  // listing, or "BAD ..." for a fault).
  std::vector<std::string> PyCheckAll(const std::vector<std::string>& images) {
    // The tool's directory is argv[1] and the images follow. Bad is caught per image, so one
    // faulty volume does not stop the rest, while another exception ends the script and fails the
    // exit code check below. Paths go in unquoted and must hold no spaces.
    std::string command =
        "python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import omfs_image as t\n"
        "for p in sys.argv[2:]:\n"
        "  try: print(\"\\n\".join(t.Checker(open(p, \"rb\").read()).run()))\n"
        "  except t.Bad as e: print(\"BAD \" + str(e))\n"
        "  print(\"=====\")' " +
        std::filesystem::path(kTool).parent_path().string();
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string path = dir_.File("check" + std::to_string(i) + ".img");
      EXPECT_TRUE(WriteFileBytes(path, images[i]));
      command += " " + path;
    }
    std::string out;
    EXPECT_EQ(RunCapturingOutput(command, &out), 0) << out;
    std::vector<std::string> results;
    // The 6 is the length of the separator line with its newline. For "D /\n=====\n" the separator
    // is found at 4, the result is "D /\n" and the next search starts at 10.
    for (size_t at = 0, end; (end = out.find("=====\n", at)) != std::string::npos; at = end + 6)
      results.push_back(out.substr(at, end - at));
    EXPECT_EQ(results.size(), images.size()) << out;
    // Callers index the result by image, so missing answers become empty strings instead of reads
    // past the end.
    results.resize(images.size());
    return results;
  }
  std::string PyCheck(const std::string& image) { return PyCheckAll({image})[0]; }
  // Each build overwrites the same file. The image is returned as bytes, so earlier results stay
  // usable.
  std::string PyBuild(const std::string& args) {
    std::string out;
    const int rc = RunCapturingOutput("python3 " + kTool + " build " + dir_.File("built.img") + " " + args, &out);
    EXPECT_EQ(rc, 0) << out;
    return ReadFileBytes(dir_.File("built.img"));
  }
  PResult Format(uint64_t start, uint64_t length, uint32_t bs, const FormatRecord& record, const char* name = "vol") {
    return FormatVolume(&op_, disk_.get(), start, length, bs, name, record);
  }

  // The order of these members matters: the scheduler takes pointers to the time service and the
  // device list, and the operation takes one to the scheduler. Each must be built before its user
  // and destroyed after it.
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IRBlockDevice devices_;
  FsScheduler sched_{&time_, &devices_};
  FsOperation op_{&sched_, kOpMeta, nullptr, 0};
  TempDir dir_{"omfs-admin"};
  std::unique_ptr<FileBlockDevice> member_;
  std::unique_ptr<RVirtualDiskDevice> disk_;
};

// Every geometry formats into a volume that the independent checker accepts, laid out as anchor,
// super block, root directory and bitmap in that order, and reads back the parameters given.
TEST_F(VolumeAdminTest, FormatsEveryGeometryIntoACheckedVolume) {
  struct Case {
    uint32_t bs;
    uint64_t blocks;
    FormatRecord record;
    uint64_t start;
  };
  std::vector<std::string> formatted;
  for (const Case& c : {
           Case{1024, 10, {1024, 1, 1024}, 0},          // the smallest volume: bitmap at block 3
           Case{8192, 40, {4 * 8192, 2, 8192}, 0},      // clusters of 4 blocks, two copies
           Case{4096, 300, {8192, 3, 1024}, 3 * 4096},  // meta size below the block size, inside a disk
           Case{1024, 9000, {2048, 1, 512}, 0},         // a bitmap of two blocks
           Case{1024, 64, {1024, 8, 1024}, 0},          // the most mirrors
       }) {
    SCOPED_TRACE(testing::Message() << c.bs << " x " << c.blocks << " M=" << c.record.mirrors);
    const uint64_t length = c.blocks * c.bs;
    MakeDisk(c.start + length + c.bs);
    // For the 10-block case the length is 10 * 1024 + 512 = 10752 bytes, which still holds 10
    // whole blocks. The disk is one block longer than the volume, so this length fits.
    ASSERT_EQ(Format(c.start, length + c.bs / 2, c.bs, c.record, "geometry"), kOk);  // a partial block is left
    const std::string image = DiskBytes(c.start, length);
    formatted.push_back(image);
    Image img(image);
    EXPECT_EQ(img.blocks, c.blocks);
    // Block 0 is the anchor, then come M super block copies, M root copies and the bitmap. With 3
    // mirrors the super block is at 1 to 3, the root at 4 to 6 and the bitmap at 7.
    EXPECT_EQ(img.super.root, c.record.mirrors + 1u);
    EXPECT_EQ(img.super.bitmap, 2 * c.record.mirrors + 1u);
    EXPECT_EQ(img.super.name, "geometry");

    uint32_t bs = 0;
    char name[256];
    FormatRecord back;
    ASSERT_EQ(ReadVolumeFormat(&op_, disk_.get(), c.start, 0, &bs, name, &back), kOk);
    EXPECT_EQ(bs, c.bs);
    EXPECT_STREQ(name, "geometry");
    EXPECT_EQ(back.cluster_bytes, c.record.cluster_bytes);
    EXPECT_EQ(back.mirrors, c.record.mirrors);
    EXPECT_EQ(back.meta_size, c.record.meta_size);
  }
  // An empty volume lists its root folder and nothing else. The images are collected so that
  // Python starts only once.
  for (const std::string& listing : PyCheckAll(formatted)) EXPECT_EQ(listing, "D /\n");
}

TEST_F(VolumeAdminTest, FormatRefusesBadArgumentsAndWritesNothing) {
  MakeDisk(64 * 1024);
  const FormatRecord good{1024, 1, 1024};
  struct Case {
    const char* what;
    uint32_t bs;
    uint64_t length;
    FormatRecord record;
  };
  // The other values of a row are kept large enough that the named rule is the one broken. Nine
  // mirrors get 60 blocks, though the layout needs only 1 + 9 + 9 + 1 = 20. In the last row 8
  // mirrors need 1 + 8 + 8 + 1 = 18 blocks and the volume has 12.
  for (const Case& c : {
           Case{"block size 512", 512, 64 * 512, {512, 1, 512}},
           Case{"block size not whole sectors", 1000, 20 * 1000, {1000, 1, 1000}},
           Case{"9 blocks", 1024, 9 * 1024, good},
           Case{"no mirrors", 1024, 20 * 1024, {1024, 0, 1024}},
           Case{"9 mirrors", 1024, 60 * 1024, {1024, 9, 1024}},
           Case{"cluster below the block", 1024, 20 * 1024, {512, 1, 1024}},
           Case{"cluster not whole blocks", 1024, 20 * 1024, {1536, 1, 1024}},
           Case{"meta size 0", 1024, 20 * 1024, {1024, 1, 0}},
           Case{"meta above the block", 1024, 20 * 1024, {1024, 1, 2048}},
           Case{"meta not dividing", 3072, 20 * 3072, {3072, 1, 2048}},
           Case{"meta below an entry", 1024, 20 * 1024, {1024, 1, 256}},
           Case{"layout does not fit", 1024, 12 * 1024, {1024, 8, 1024}},
       }) {
    EXPECT_EQ(Format(0, c.length, c.bs, c.record), kFsBadParameter) << c.what;
  }
  testing::internal::CaptureStdout();
  // The length alone would fit, but start and length together end 1024 bytes past the device. The
  // message prints its numbers in hex: 1024 is 400 and 65536 is 10000.
  EXPECT_EQ(Format(1024, 64 * 1024, 1024, good), kFsBadParameter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Partition 400,10000 does not fit on device size 10000\n");
  // Compared once at the end, over the whole disk, so a write by any of the refused calls above
  // would show here.
  EXPECT_EQ(DiskBytes(0, 64 * 1024), std::string(64 * 1024, '\0'));
}

TEST_F(VolumeAdminTest, ReadFormatRefusesOtherRangesAndASuperBlockThatDisagrees) {
  MakeDisk(64 * 1024);
  uint32_t bs;
  char name[256];
  FormatRecord rec;
  EXPECT_EQ(ReadVolumeFormat(&op_, disk_.get(), 0, 0, &bs, name, &rec), kFsNotMine);  // no anchor
  ASSERT_EQ(Format(0, 64 * 1024, 1024, FormatRecord{1024, 1, 1024}), kOk);
  // 32 KiB is 32 blocks, while the anchor says 64.
  EXPECT_EQ(ReadVolumeFormat(&op_, disk_.get(), 0, 32 * 1024, &bs, name, &rec), kFsBadParameter);  // wrong length
  // The anchor claims one block fewer than the super block.
  uint8_t count[8];
  // 63 blocks still fit the device, and length 0 gives nothing to compare the count with. The
  // anchor is therefore accepted by itself, and the difference comes out only against the super
  // block's 64.
  PutU64(count, 63);
  ASSERT_EQ(disk_->Write(264, count, 8, 0), kStatusDone);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadVolumeFormat(&op_, disk_.get(), 0, 0, &bs, name, &rec), kFsNotMine);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "### Super block doesn't match anchor block\n");
}

// A volume made by the Python builder with a file "f" and a folder "d" holding "g".
std::string BuildArgs(uint32_t bs, uint64_t blocks, uint32_t mirrors, uint32_t cluster) {
  // The fourth number is the meta size, set equal to the block size here. The 3000 bytes of "g"
  // need 3 blocks of 1024, so faults can touch a block inside its run and not only the first.
  return std::to_string(bs) + " " + std::to_string(blocks) + " " + std::to_string(mirrors) + " " + std::to_string(bs) +
         " " + std::to_string(cluster) + " built f:f:hello d:d f:d/g:" + std::string(3000, 'g');
}

TEST_F(VolumeAdminTest, ResizeGrowsAndShrinksWithinTheBitmapArea) {
  struct Case {
    const char* what;
    const std::string* built;
    uint64_t new_blocks;  // 0: just past the bitmap
    bool tail_garbage;    // the bitmap block's bytes past its area hold old data
  };
  // Both images hold the same tree, so a single listing serves as the expected result for every
  // resized volume.
  const std::string small = PyBuild(BuildArgs(1024, 200, 2, 1)), large = PyBuild(BuildArgs(1024, 9000, 2, 1));
  const std::vector<std::string> listings = PyCheckAll({small, large});
  ASSERT_EQ(listings[0], listings[1]);
  ASSERT_EQ(listings[0].find("BAD"), std::string::npos) << listings[0];
  std::vector<std::string> resized;
  for (const Case& c : {
           Case{"grow to fill the bitmap block", &small, 8184, true},
           Case{"shrink to just past the bitmap", &small, 0, false},
           Case{"shrink giving a bitmap block back", &large, 8000, false},
           Case{"shrink past a leaked block", &small, 199, false},
       }) {
    SCOPED_TRACE(c.what);
    Image img(*c.built);
    // The smallest size that keeps the whole bitmap: the volume then ends with the last bitmap
    // block.
    const uint64_t new_blocks = c.new_blocks ? c.new_blocks : img.super.bitmap + BitmapBlocks(img.blocks, 1024);
    // Each set bit here reads as a block in use. A grow that took these bytes over as they are
    // would leave blocks marked that nothing owns, and the checker would object.
    if (c.tail_garbage) std::memset(img.At(img.super.bitmap) + BitmapAreaBytes(img.blocks), 0xFF, 1024 - 512);
    // Block 199 is the one being cut off. It is marked but belongs to no file, so the resize has
    // to go by the tree and not by the bitmap alone.
    if (c.new_blocks == 199) img.SetBit(199, true);
    MakeDisk(9000 * 1024, img.bytes);
    // The extra 100 bytes are less than a block and must not count.
    ASSERT_EQ(ResizeVolume(&op_, disk_.get(), 0, new_blocks * 1024 + 100), kOk);
    Image after(DiskBytes(0, new_blocks * 1024));
    EXPECT_EQ(after.blocks, new_blocks);
    EXPECT_EQ(after.super.blocks, new_blocks);
    EXPECT_EQ(after.super.bitmap, img.super.bitmap);
    resized.push_back(after.bytes);
  }
  // The same tree, and a bitmap of exactly the blocks in use.
  for (const std::string& listing : PyCheckAll(resized)) EXPECT_EQ(listing, listings[0]);
}

TEST_F(VolumeAdminTest, ResizeRefusalsChangeNothing) {
  Image base(PyBuild(BuildArgs(1024, 200, 2, 1)));
  // "f" moved to the volume's last block.
  Image moved = base;
  // The data, the extent, the entry's checksum and both bitmap bits all move together. The result
  // is a sound volume, so its refusal can come only from the cut.
  const uint64_t f = moved.Find(moved.super.root, "f");
  const uint64_t old_run = moved.Table(f).at(0).start;
  std::memcpy(moved.At(199), moved.At(old_run), 1024);
  moved.Table(f).set(0, Extent{199, 1});
  moved.Rewrite(f, kTypeEntry);
  moved.SetBit(old_run, false);
  moved.SetBit(199, true);
  ASSERT_EQ(PyCheck(moved.bytes).find("BAD"), std::string::npos);

  struct Case {
    const char* what;
    Image* img;
    uint64_t new_length;
    PResult want;
  };
  const uint64_t bitmap_end = base.super.bitmap + 1;
  // The sizes also fix which check answers. 8185 blocks fit the 9000-block device and fail on the
  // bitmap area, while 9001 exceed both and must be refused as a bad parameter. 9 blocks would
  // also cut the bitmap, but the minimum size is reported.
  for (const Case& c : {
           Case{"cutting the bitmap", &base, (bitmap_end - 1) * 1024, kFsRangeInUse},
           Case{"cutting file data", &moved, 199 * 1024, kFsRangeInUse},
           Case{"growing past the bitmap area", &base, 8185 * 1024, kFsNoSpace},
           Case{"growing past the device", &base, 9001 * 1024, kFsBadParameter},
           Case{"below the smallest volume", &base, 9 * 1024, kFsBadParameter},
       }) {
    MakeDisk(9000 * 1024, c.img->bytes);
    EXPECT_EQ(ResizeVolume(&op_, disk_.get(), 0, c.new_length), c.want) << c.what;
    EXPECT_EQ(DiskBytes(0, 200 * 1024), c.img->bytes) << c.what;
  }
  MakeDisk(8192 * 1024);
  EXPECT_EQ(ResizeVolume(&op_, disk_.get(), 0, 100 * 1024), kFsNotMine);
}

// Faults the check mends; the Python checker accepts the volume afterwards and lists the same tree.
TEST_F(VolumeAdminTest, CheckRepairsTheBitmapMirrorsAndParents) {
  struct Case {
    const char* what;
    void (*inject)(Image&);
  };
  // The lambdas capture nothing, since they are stored as plain function pointers, and find their
  // blocks through the image. The damage cases flip a bit without Rewrite on purpose, so that the
  // checksum fails and the other copy has to mend it.
  const Case cases[] = {
      {"leaked block", [](Image& i) { i.SetBit(i.blocks - 3, true); }},
      {"data block free in the bitmap",
       [](Image& i) { i.SetBit(i.Table(i.Find(i.Find(i.super.root, "d"), "g")).at(0).start + 1, false); }},
      {"entry block free in the bitmap", [](Image& i) { i.SetBit(i.Find(i.super.root, "f") + 1, false); }},
      {"continuation block and its run free in the bitmap",
       [](Image& i) {
         // With 203 blocks the continuation block and its mirror are 199 and 200, and the run is
         // 202. Blocks 200 and 202 are then freed in the bitmap, and only a walk that follows the
         // continuation chain can find them in use.
         i.AddContinuation(i.Find(i.super.root, "f"), i.blocks - 4, i.blocks - 1);
         i.SetBit(i.blocks - 3, false);
         i.SetBit(i.blocks - 1, false);
       }},
      {"damaged mirror", [](Image& i) { i.At(i.Find(i.super.root, "f") + 1)[200] ^= 0x10; }},
      {"damaged primary of a folder", [](Image& i) { i.At(i.Find(i.super.root, "d"))[30] ^= 0x01; }},
      {"damaged super block mirror", [](Image& i) { i.At(2)[100] ^= 0x01; }},
      {"wrong parent",
       [](Image& i) {
         // The checksum is made good again, so only the parent is wrong. The walk knows the true
         // folder from the chain it came through and writes that back.
         const uint64_t g = i.Find(i.Find(i.super.root, "d"), "g");
         PutU64(i.At(g) + kParentOffset, i.super.root);
         i.Rewrite(g, kTypeEntry);
       }},
      {"bit past the volume's end", [](Image& i) { i.SetBit(i.blocks + 2, true); }},
  };
  // 203 is not a multiple of 8, so the last bitmap byte in use, byte 25, covers blocks 200 to 202
  // and has five spare bits. The case past the end sets the one for 205, which the block
  // comparison does not visit; writing out the whole bitmap clears it.
  const std::string clean = PyBuild(BuildArgs(1024, 203, 2, 2));
  std::vector<std::string> faulty{clean}, repaired;
  for (const Case& c : cases) {
    Image img(clean);
    c.inject(img);
    faulty.push_back(img.bytes);
    MakeDisk(img.bytes.size(), img.bytes);
    EXPECT_EQ(CheckRange(&op_, disk_.get(), 0, 0, nullptr), kOk) << c.what;
    repaired.push_back(DiskBytes(0, img.bytes.size()));
  }
  // The clean image is first in `faulty`, so case i is before[i + 1] but after[i].
  const std::vector<std::string> before = PyCheckAll(faulty), after = PyCheckAll(repaired);
  ASSERT_EQ(before[0].find("BAD"), std::string::npos) << before[0];
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Shows that the fault was really there; otherwise a repair that did nothing would pass.
    EXPECT_TRUE(before[i + 1].starts_with("BAD")) << cases[i].what << ": " << before[i + 1];
    EXPECT_EQ(after[i], before[0]) << cases[i].what;
  }
}

// A tree the walk cannot trust is reported and nothing is repaired, and no loop is followed forever.
TEST_F(VolumeAdminTest, CheckRefusesBrokenTreesWithoutRepairing) {
  struct Case {
    const char* what;
    void (*inject)(Image&);
  };
  // All but the last case leave valid checksums, so the block reads well and the walk itself has
  // to notice the fault.
  const Case cases[] = {
      {"chain loop",
       [](Image& i) {
         // The entry names itself as the next one. The walk marks it, comes to it again, finds it
         // marked and stops.
         const uint64_t f = i.Find(i.super.root, "f");
         PutU64(i.At(f) + kNextOffset, f);
         i.Rewrite(f, kTypeEntry);
       }},
      {"folder reached twice",
       [](Image& i) {
         // "d" was marked while the root was walked. Its own chain now leads back to it, and the
         // second marking is refused before the folder can be queued again.
         const uint64_t d = i.Find(i.super.root, "d"), g = i.Find(d, "g");
         PutU64(i.At(g) + kNextOffset, d);
         i.Rewrite(g, kTypeEntry);
       }},
      {"continuation loop",
       [](Image& i) { i.AddContinuation(i.Find(i.super.root, "f"), i.blocks - 4, i.blocks - 1, true); }},
      {"cross-linked data",
       [](Image& i) {
         // "f" is marked first, in the root's walk, and takes the first two blocks of "g". The
         // clash appears later, when "d" is walked and the run of "g" is marked.
         const uint64_t f = i.Find(i.super.root, "f"), g = i.Find(i.Find(i.super.root, "d"), "g");
         i.Table(f).set(0, Extent{i.Table(g).at(0).start, 2});
         i.Rewrite(f, kTypeEntry);
       }},
      {"run outside the volume",
       [](Image& i) {
         // The run starts at the last block, 202, and asks for 2 blocks where 1 is left.
         const uint64_t f = i.Find(i.super.root, "f");
         i.Table(f).set(0, Extent{i.blocks - 1, 2});
         i.Rewrite(f, kTypeEntry);
       }},
      {"entry in the wrong chain",
       [](Image& i) {
         const uint64_t f = i.Find(i.super.root, "f");
         SetEntryName(i.At(f), "q");
         i.Rewrite(f, kTypeEntry);
       }},
      {"unknown kind",
       [](Image& i) {
         const uint64_t f = i.Find(i.super.root, "f");
         PutU32(i.At(f) + kKindOffset, 'X');
         i.Rewrite(f, kTypeEntry);
       }},
      {"every copy of an entry damaged",
       [](Image& i) {
         // With two mirrors this spoils both copies, so there is no good one to restore from.
         const uint64_t f = i.Find(i.super.root, "f");
         i.At(f)[200] ^= 1;
         i.At(f + 1)[200] ^= 1;
       }},
  };
  const std::string clean = PyBuild(BuildArgs(1024, 203, 2, 2));
  for (const Case& c : cases) {
    Image img(clean);
    c.inject(img);
    // Block 201 of 203, which the continuation case leaves free: that one uses 199, 200 and 202.
    img.SetBit(img.blocks - 2, true);  // a leak that must stay, since nothing is repaired
    MakeDisk(img.bytes.size(), img.bytes);
    EXPECT_EQ(CheckRange(&op_, disk_.get(), 0, 0, nullptr), kFsNotMine) << c.what;
    EXPECT_EQ(DiskBytes(0, img.bytes.size()), img.bytes) << c.what;
  }
}

TEST_F(VolumeAdminTest, CheckReportsTheWalkThenTheBlocks) {
  Image img(PyBuild(BuildArgs(1024, 3000, 1, 1)));
  img.SetBit(2500, true);
  MakeDisk(img.bytes.size(), img.bytes);
  RecordingSink sink;
  ASSERT_EQ(CheckRange(&op_, disk_.get(), 0, 0, &sink), kOk);
  EXPECT_EQ(PyCheck(DiskBytes(0, img.bytes.size())).find("BAD"), std::string::npos);
  // One step per chain of each of the two folders, out of 10,000,000, rising.
  const size_t steps = 2 * ChainCount(1024);
  // The four further calls are the start at 0 of 100, one report at each multiple of 1024 below
  // 3000, and the end at 100 of 100.
  ASSERT_EQ(sink.calls.size(), steps + 4);
  for (size_t i = 0; i < steps; ++i) {
    EXPECT_EQ(sink.calls[i].second, 10000000u);
    if (i) {
      EXPECT_GT(sink.calls[i].first, sink.calls[i - 1].first);
    }
  }
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(sink.calls[steps], P(0, 100));
  EXPECT_EQ(sink.calls[steps + 1], P(1024, 3000));
  EXPECT_EQ(sink.calls[steps + 2], P(2048, 3000));
  EXPECT_EQ(sink.calls[steps + 3], P(100, 100));
}

TEST_F(VolumeAdminTest, DebugCommands) {
  // The mount is put together by hand, with no device or cache behind it. Only commands answered
  // from the volume's numbers or the entry in memory can succeed here; the map and the check run
  // on a mounted volume in the next test.
  OmfsVolume vol;
  FsMount mount;
  mount.driver_data = &vol;
  std::vector<uint8_t> block(1024);
  InitEntry(block.data(), 1024, EntryFields{1, kNone, 0, kKindDirectory, "music"});
  CacheEntry entry;
  entry.data = block.data();
  OmfsNode onode;
  onode.entry = &entry;
  FsNode node{&mount, kNodeDirectory, 0, &onode, 1};
  FsHandle handle{&node, kModeRead, 0};

  struct Case {
    uint64_t size;
    uint32_t cluster_blocks, bs;
    uint64_t want;
  };
  // The first term is the size rounded up to whole clusters: 4 * 8192 + 1 bytes are 5 blocks,
  // which become 8 with clusters of 4. The last 2 blocks are counted even for an empty file.
  for (const Case& c : {
           Case{1, 4, 8192, (4 + 0 + 2) * 8192}, Case{0, 1, 8192, 2 * 8192},
           Case{4 * 8192 + 1, 4, 8192, (8 + 0 + 2) * 8192}, Case{2000 * 512, 1, 512, (2000 + 2 + 2) * 512},
           Case{~uint64_t{0}, 1, 8192, ~uint64_t{0}},  // too large to answer: the largest value
       }) {
    vol.cluster_blocks = c.cluster_blocks;
    vol.block_size = c.bs;
    // The size goes in through the first word and the answer comes back in the second, so 16 bytes
    // are the least the command accepts.
    uint64_t rec[2] = {c.size, 0};
    ASSERT_EQ(DebugVolume(&op_, &handle, kDebugFileNeeds, rec, sizeof rec), kOk) << c.size;
    EXPECT_EQ(rec[1], c.want) << c.size;
  }
  uint64_t rec[3] = {};
  EXPECT_EQ(DebugVolume(&op_, &handle, kDebugFileNeeds, rec, 15), kFsBufferTooSmall);
  EXPECT_EQ(DebugVolume(&op_, &handle, kDebugMap, rec, sizeof rec), kFsNotFile);
  EXPECT_EQ(DebugVolume(&op_, &handle, kDebugNop, nullptr, 0), kOk);
  EXPECT_EQ(DebugVolume(&op_, &handle, 5, nullptr, 0), kFsNotSupported);
  char name[6];
  EXPECT_EQ(DebugVolume(&op_, &handle, kDebugName, name, 5), kFsBufferTooSmall);
  ASSERT_EQ(DebugVolume(&op_, &handle, kDebugName, name, 6), kOk);
  EXPECT_STREQ(name, "music");
  // As a folder the node was refused for its type. As a file it gets as far as the length check,
  // where 23 bytes fall one short of the three words.
  node.type = kNodeFile;
  EXPECT_EQ(DebugVolume(&op_, &handle, kDebugMap, rec, 23), kFsBufferTooSmall);
}

// The check and the map command on a volume mounted through the front end: the check mends the
// mounted volume's own bitmap, which reaches the disk with the unmount.
TEST_F(VolumeAdminTest, CheckAndMapThroughTheMountedDriver) {
  // 41 blocks of data. The pattern repeats after 23 bytes, which does not divide 1024, so
  // neighbouring blocks start with different letters.
  std::string source(40 * 1024 + 5, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(WriteFileBytes(dir_.File("src.bin"), source));
  const std::string clean = PyBuild("1024 200 2 1024 1 vol s:big:" + dir_.File("src.bin") + " f:small:hi d:d");
  const std::string listing = PyCheck(clean);
  ASSERT_EQ(listing.find("BAD"), std::string::npos) << listing;
  Image img(clean);
  const uint64_t big = img.Find(img.super.root, "big"), cont = img.Table(big).next();
  // The test is about a file whose runs go on past its entry, so an image without a continuation
  // block would prove nothing.
  ASSERT_NE(cont, kNone);
  const uint64_t run = ExtentTable(img.At(cont), img.meta, true).at(0).start;
  const uint32_t in_entry = img.Table(big).count();
  img.SetBit(cont + 1, false);  // a continuation block's mirror and a run it lists, free in the bitmap
  img.SetBit(run, false);
  img.SetBit(img.blocks - 1, true);  // and a leak

  memfs::MemBlockDevice disk("ADMINDISK", 0, 0);
  disk.bytes.assign(img.bytes.begin(), img.bytes.end());
  OmfsDriver omfs;
  IRFileSystem fs(&time_, &devices_);
  ASSERT_EQ(fs.AddMod(&omfs), kOk);
  ASSERT_EQ(fs.Mount("ADMINDISK:0", 0, disk.bytes.size(), 0, nullptr, 0), kOk);
  FsHandle* h = nullptr;
  ASSERT_EQ(fs.Open(&h, "/root/vol/big", nullptr, kModeRead), kOk);
  // The runs in the entry are one block each, so their count times 1024 is the file offset where
  // the continuation block's first run begins.
  uint64_t map[3] = {in_entry * 1024ull + 10, 0, 0};  // inside the continuation block's first run
  ASSERT_EQ(fs.Debug(h, kDebugMap, reinterpret_cast<uintptr_t>(map), sizeof map), kOk);
  // The answer is the place on the volume and the bytes left in the run from there: 10 bytes in,
  // 1014 of 1024 remain.
  EXPECT_EQ(map[1], run * 1024 + 10);
  EXPECT_EQ(map[2], 1024u - 10);
  char name[8];
  ASSERT_EQ(fs.Debug(h, kDebugName, reinterpret_cast<uintptr_t>(name), sizeof name), kOk);
  EXPECT_STREQ(name, "big");
  RecordingSink sink;
  // The pointer travels as an integer, so it is converted to the interface type first; that is the
  // type it is read back as.
  ASSERT_EQ(fs.Debug(h, kDebugCheck, reinterpret_cast<uintptr_t>(static_cast<IProgressSink*>(&sink)), 0), kOk);
  ASSERT_FALSE(sink.calls.empty());
  EXPECT_EQ(sink.calls.back(), std::make_pair(100u, 100u));
  fs.Close(h);
  ASSERT_EQ(fs.Unmount("ADMINDISK:0", 0, 0), kOk);
  EXPECT_EQ(PyCheck(std::string(disk.bytes.begin(), disk.bytes.end())), listing);
}

}  // namespace
}  // namespace ostak::platform::omfs

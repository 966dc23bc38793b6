// Tests of the OMFS on-disk codecs: the CRC and header checks, structure sizes and CRC lengths, the
// bitmap area, the name hash, the bounds on extent counts, and images exchanged in both directions
// with the independent Python builder and checker (tools/omfs_image.py).
#include "platform/omfs/omfs_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/md5.h"
#include "testing/temp_dir.h"

namespace ostak::platform::omfs {
namespace {

using ::ostak::test_support::ReadFileBytes;
using ::ostak::test_support::RunCapturingOutput;
using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

// The three parent_path calls strip the file name, omfs and platform, so tools is looked up beside
// the platform directory. Moving this source to another depth breaks the path.
const std::string kTool =
    (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "omfs_image.py").string();

TEST(OmfsFormatTest, Crc16IsXmodem) {
  const std::string check = "123456789";
  // 0x31C3 is the well-known XMODEM check value for these nine digits. A zero length must give the
  // starting value 0 without reading the null pointer.
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
  EXPECT_EQ(Crc16(nullptr, 0), 0);
  // Every length and alignment agrees with the bit-at-a-time definition, so the eight-byte steps
  // and the byte tail join correctly.
  std::vector<uint8_t> data(600);
  // The low byte of i * 167 repeats after 256 bytes; i >> 3 shifts each repeat by 32, so the 600
  // bytes are not one pattern over again.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 167 + (i >> 3));
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc = static_cast<uint16_t>(crc ^ p[i] << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
  };
  // Eight offsets cover each alignment of an eight-byte step. Past 40 the lengths grow by 37,
  // which is odd, so their remainders modulo 8 keep changing: 77 leaves 5, 114 leaves 2.
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t n = 0; offset + n <= data.size(); n += (n < 40 ? 1 : 37))
      ASSERT_EQ(Crc16(data.data() + offset, n), bitwise(data.data() + offset, n)) << offset << " " << n;
}

TEST(OmfsFormatTest, HeaderChecksInOrder) {
  std::vector<uint8_t> b(512);
  // Set before BuildHeader, because byte 100 lies in the 200 bytes under the CRC, which start
  // after the 24-byte header.
  b[100] = 7;
  BuildHeader(b.data(), 42, 200, kTypeEntry);
  ASSERT_EQ(CheckHeader(b.data(), 512, 42, kTypeEntry), HeaderFault::kNone);
  uint8_t x = 0;
  // The check byte at offset 19 is chosen so that all header bytes, itself included, XOR to zero.
  for (size_t i = 0; i < kHeaderSize; ++i) x ^= b[i];
  EXPECT_EQ(x, 0);
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(b[18], 0xD2);

  // Changing the magic or the version also upsets the XOR, yet each must be reported as itself,
  // which pins those two tests ahead of the check byte. Byte 100 is outside the header, so that
  // case reaches the CRC.
  struct Case {
    size_t offset;
    uint8_t value;
    HeaderFault want;
  };
  // A check byte that breaks the XOR is refused although the CRC still matches.
  for (const Case& c : {Case{18, 0xD3, HeaderFault::kMagic}, Case{16, 2, HeaderFault::kVersion},
                        Case{19, 0x55, HeaderFault::kCheckByte}, Case{100, 8, HeaderFault::kCrc}}) {
    std::vector<uint8_t> bad = b;
    bad[c.offset] = c.value;
    EXPECT_EQ(CheckHeader(bad.data(), 512, 42, kTypeEntry), c.want) << c.offset;
  }
  // The block itself is intact here; the caller's expected location or type differs, as when a
  // block is read from the wrong place.
  EXPECT_EQ(CheckHeader(b.data(), 512, 43, kTypeEntry), HeaderFault::kLocation);
  EXPECT_EQ(CheckHeader(b.data(), 512, 42, kTypeSuper), HeaderFault::kType);
  // A CRC length beyond the block is refused before the CRC is computed over it.
  BuildHeader(b.data(), 42, 488, kTypeEntry);
  // 24 header bytes plus 488 fill the 512-byte block exactly. With a block size of 508 the same
  // length runs 4 bytes over.
  EXPECT_EQ(CheckHeader(b.data(), 512, 42, kTypeEntry), HeaderFault::kNone);
  EXPECT_EQ(CheckHeader(b.data(), 508, 42, kTypeEntry), HeaderFault::kCrcLength);
}

TEST(OmfsFormatTest, AnchorRoundTripAndSizeRules) {
  std::vector<uint8_t> b(1024);
  Anchor a{std::string(70, 'n'), 1, 4096, 8192, 2, 0};
  EncodeAnchor(a, b.data());
  EXPECT_EQ(GetU32(b.data() + 272), 0xC2993D87u);
  EXPECT_EQ(b[192 + 63], 0);  // cut to 63 bytes and terminated
  Anchor r;
  ASSERT_EQ(DecodeAnchor(b.data(), b.size(), &r), kOk);
  EXPECT_EQ(r.name, std::string(63, 'n'));
  EXPECT_EQ(r.meta_size, 8192u);  // 0 means the block size
  EXPECT_EQ(r.blocks, 4096u);
  EXPECT_EQ(r.mirrors, 2u);

  b[272] ^= 1;
  EXPECT_EQ(DecodeAnchor(b.data(), b.size(), &r), kFsNotMine);
  // The signature sits at offset 272, so a 100-byte buffer must be refused before it is read.
  EXPECT_EQ(DecodeAnchor(b.data(), 100, &r), kFsNotMine);

  struct Case {
    // The order here is block, meta, mirrors, while Anchor takes mirrors before meta. All three
    // are uint32_t, so a swap in the call below would compile unnoticed.
    uint32_t block, meta, mirrors;
    PResult want;
  };
  for (const Case& c : {Case{8192, 8192, 1, kOk}, Case{8192, 512, 8, kOk}, Case{1024, 1024, 1, kOk},
                        Case{8192, 8192, 0, kFsBadParameter}, Case{8192, 8192, 9, kFsBadParameter},
                        Case{8192, 3072, 1, kFsBadParameter},  // does not divide
                        Case{8192, 256, 1, kFsBadParameter},   // below the largest structure
                        Case{1000, 500, 1, kFsBadParameter},   // not multiples of 512
                        Case{512, 512, 1, kFsBadParameter},    // block below 544
                        Case{4096, 8192, 1, kFsBadParameter}}) {
    EncodeAnchor(Anchor{"v", 1, 100, c.block, c.mirrors, c.meta}, b.data());
    EXPECT_EQ(DecodeAnchor(b.data(), b.size(), &r), c.want) << c.block << " " << c.meta;
  }
}

TEST(OmfsFormatTest, StructureSizesAndCrcLengths) {
  // The chains start at offset 440 and take 8 bytes each: 440 + 8 * 969 = 8192. File extents take
  // 16 bytes each after the first 480: 480 + 16 * 482 = 8192.
  EXPECT_EQ(ChainCount(8192), 969u);
  EXPECT_EQ(EntryExtentCapacity(8192), 482u);
  EXPECT_EQ(ContExtentCapacity(8192), 507u);

  std::vector<uint8_t> f(8192);
  InitEntry(f.data(), 8192, EntryFields{5, kNone, 1, kKindFile, "a"});
  ExtentTable t(f.data(), 8192, false);
  EXPECT_EQ(t.count(), 1u);
  // A new file's single extent is the terminator. Its start is kNone and its count is kNone less
  // the blocks listed before it, here none.
  EXPECT_EQ(t.at(0).start, kNone);
  EXPECT_EQ(t.at(0).count, kNone);
  EXPECT_EQ(EntryCrcLength(f.data(), 8192), 472u);
  // Two more extents add 2 * 16 bytes to 472, giving 504. EntryCrcLength reads the count from the
  // block, so it follows the change made through the table.
  t.set_count(3);
  EXPECT_EQ(t.CrcLength(), 504u);
  EXPECT_EQ(EntryCrcLength(f.data(), 8192), 504u);

  std::vector<uint8_t> c(8192);
  InitContinuation(c.data(), 8192, 5);
  EXPECT_EQ(ExtentTable(c.data(), 8192, true).CrcLength(), 56u);

  std::vector<uint8_t> d(8192);
  InitEntry(d.data(), 8192, EntryFields{kNone, kNone, 1, kKindDirectory, ""});
  // A directory's chain heads run to the end of the block, so its CRC covers everything after the
  // 24-byte header. The last head, index 968, starts at 8184.
  EXPECT_EQ(EntryCrcLength(d.data(), 8192), 8192u - 24);
  EXPECT_EQ(GetU64(d.data() + 440 + 8 * 968), kNone);
}

TEST(OmfsFormatTest, ExtentCountsBoundedByBlockAndCrc) {
  std::vector<uint8_t> f(1024);
  InitEntry(f.data(), 1024, EntryFields{5, kNone, 1, kKindFile, "a"});
  ExtentTable t(f.data(), 1024, false);
  BuildHeader(f.data(), 9, t.CrcLength(), kTypeEntry);
  EXPECT_TRUE(t.Valid());
  t.set_count(2);  // the header still covers one entry only
  // The second entry would fit the block, but its 16 bytes are not under the CRC, so its contents
  // are unproven.
  EXPECT_FALSE(t.Valid());
  BuildHeader(f.data(), 9, t.CrcLength(), kTypeEntry);
  EXPECT_TRUE(t.Valid());
  t.set_count(t.capacity() + 1);  // more entries than the block holds
  // A 1024-byte block holds (1024 - 480) / 16 = 34 extents. The header now claims the longest
  // possible CRC, 1000 bytes, and 35 must still be refused.
  BuildHeader(f.data(), 9, 1000, kTypeEntry);
  EXPECT_FALSE(t.Valid());
  // In 32-bit arithmetic 456 + 16 * 0xFFFFFFFF would wrap to 440 and look covered, so the count
  // must be bounded before it is multiplied.
  t.set_count(0xFFFFFFFF);
  EXPECT_FALSE(t.Valid());
}

TEST(OmfsFormatTest, BitmapArea) {
  EXPECT_EQ(BitmapAreaBytes(8 * 4096), 4096u + 512);  // a whole number of pieces gets one more
  EXPECT_EQ(BitmapAreaBytes(10), 512u);
  EXPECT_EQ(BitmapAreaBytes(4097 * 8 + 1), 4608u);
  EXPECT_EQ(BitmapBlocks(8 * 4096, 8192), 1u);
  // The area is 4608 bytes, which is 4.5 blocks of 1024 and so takes 5. Without the extra piece it
  // would be 4.
  EXPECT_EQ(BitmapBlocks(8 * 4096, 1024), 5u);
}

TEST(OmfsFormatTest, NameHash) {
  EXPECT_EQ(NameHash("Music", 969), NameHash("music", 969));
  // The modulus exceeds the hash, so the raw value shows: 0x61 ^ 0xC4 = 0xA5.
  EXPECT_EQ(NameHash("ab", 1u << 31), uint32_t{'a'} ^ (uint32_t{'b'} << 1));
  // 0x80 is -128, sign-extended, before the shift.
  EXPECT_EQ(NameHash("\x80", 0xFFFFFFFF), 0xFFFFFF80u % 0xFFFFFFFF);
  EXPECT_EQ(NameHash("x\xC3", 969), (uint32_t{'x'} ^ (0xFFFFFFC3u << 1)) % 969);
  // The shift wraps after 24 bytes.
  EXPECT_EQ(NameHash(std::string(24, '\0') + "a", 1u << 31), uint32_t{'a'});
}

// A reader built on the codecs: walks an image and lists "D path" and "F path size md5" lines.
class ImageWalker {
 public:
  explicit ImageWalker(std::string image) : img_(std::move(image)) {}
  // The anchor comes first because Meta takes the mirror count and both sizes from it. The root is
  // the one directory whose parent must be kNone.
  bool Walk(std::vector<std::string>* lines) {
    if (DecodeAnchor(U(0), img_.size(), &anchor_) != kOk) return false;
    const uint8_t* s = Meta(anchor_.super_location, kTypeSuper);
    SuperBlock super;
    if (!s || DecodeSuper(s, &super) != kOk || super.blocks != anchor_.blocks) return false;
    return Dir(super.root, kNone, "", lines);
  }

 private:
  const uint8_t* U(uint64_t off) { return reinterpret_cast<const uint8_t*>(img_.data()) + off; }
  // Returns the first copy, and only if all copies pass the header check and match it byte for
  // byte; one bad mirror fails the walk.
  const uint8_t* Meta(uint64_t loc, uint8_t type) {
    if ((loc + anchor_.mirrors) * anchor_.block_size > img_.size()) return nullptr;
    const uint8_t* first = U(loc * anchor_.block_size);
    for (uint32_t i = 0; i < anchor_.mirrors; ++i) {
      const uint8_t* b = U((loc + i) * anchor_.block_size);
      // The copies sit in consecutive blocks but all carry the location of the first, so loc is
      // expected here and not loc + i.
      if (CheckHeader(b, anchor_.meta_size, loc, type) != HeaderFault::kNone) return nullptr;
      if (std::memcmp(b, first, anchor_.meta_size) != 0) return nullptr;
    }
    return first;
  }
  bool Dir(uint64_t loc, uint64_t parent, const std::string& path, std::vector<std::string>* lines) {
    const uint8_t* d = Meta(loc, kTypeEntry);
    if (!d || DecodeEntry(d).parent != parent || DecodeEntry(d).kind != kKindDirectory) return false;
    lines->push_back("D " + (path.empty() ? std::string("/") : path));
    uint32_t chains = ChainCount(anchor_.meta_size);
    for (uint32_t ch = 0; ch < chains; ++ch) {
      for (uint64_t e = GetU64(d + kChainsOffset + 8 * ch), guard = 0; e != kNone; ++guard) {
        // A chain cannot hold more entries than the volume has blocks, so a longer one must loop.
        if (guard > anchor_.blocks) return false;
        const uint8_t* b = Meta(e, kTypeEntry);
        if (!b) return false;
        EntryFields f = DecodeEntry(b);
        // An entry must hang on the chain its name hashes to and point back to this directory. The
        // parent test also ends the recursion on damaged trees, since no folder can be entered
        // again from below.
        if (NameHash(f.name, chains) != ch || f.parent != loc) return false;
        std::string child = path + "/" + f.name;
        if (f.kind == kKindDirectory) {
          if (!Dir(e, loc, child, lines)) return false;
        } else if (!File(b, child, lines)) {
          return false;
        }
        e = f.next;
      }
    }
    return true;
  }
  bool File(const uint8_t* b, const std::string& path, std::vector<std::string>* lines) {
    // ExtentTable is given writable memory, while the walker sees the image as const, so it works
    // on a copy.
    std::vector<uint8_t> copy(b, b + anchor_.meta_size);
    ExtentTable t(copy.data(), anchor_.meta_size, false);
    // Files that go on into a continuation block are refused, so test images must keep their
    // extents within the entry block.
    if (!t.Valid() || t.next() != kNone) return false;
    uint64_t size = GetU64(b + kSizeOffset);
    std::string data;
    // Stopping at the file size leaves the terminator unread when the runs cover the file; an
    // empty file reads no extent at all.
    for (uint32_t i = 0; i < t.count() && data.size() < size; ++i) {
      Extent x = t.at(i);
      // The last run is cut to the size. For 2052 bytes in 1024-byte blocks, a two-block hole
      // gives 2048 zeros and the data block gives 4 bytes.
      uint64_t take = std::min<uint64_t>(size - data.size(), x.count * anchor_.block_size);
      if (x.start == kNone) {
        data.append(take, '\0');
      } else {
        if (x.start * anchor_.block_size + take > img_.size()) return false;
        data.append(img_, x.start * anchor_.block_size, take);
      }
    }
    Md5 md5;
    md5.Update(data.data(), data.size());
    lines->push_back("F " + path + " " + std::to_string(size) + " " + Md5Hex(md5.Final()));
    return true;
  }
  std::string img_;
  Anchor anchor_;
};

class OmfsImageTest : public ::testing::Test {
 protected:
  std::string Tool(const std::string& args, int want_status = 0) {
    std::string out;
    // ASSERT macros need a void function, so a wrong status is recorded here and the output is
    // still returned.
    EXPECT_EQ(RunCapturingOutput("python3 " + kTool + " " + args, &out), want_status) << out;
    return out;
  }
  // The walker meets names in hash chain order, so the lines are sorted before they are compared
  // with the checker's listing.
  static std::string Joined(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  TempDir dir_{"omfs"};
};

TEST_F(OmfsImageTest, ImagesOfTheIndependentBuilderReadByTheCodecs) {
  struct Case {
    const char* geometry;  // block size, blocks, mirrors, meta size, cluster blocks
  };
  for (const char* geometry : {"1024 64 1 1024 1", "2048 80 2 1024 2", "1024 40 3 512 1"}) {
    std::string image = dir_.File("in.img");
    std::string items = "d:/Music d:/Music/Sub f:/Music/Sub/a.txt:hello f:/Empty: f:/b:" + std::string(3000, 'q');
    // A 512-byte entry has room for (512 - 480) / 16 = 2 extents. A hole, a data run and the
    // terminator take three, and ImageWalker follows no continuation.
    if (std::string(geometry).find(" 512 ") == std::string::npos) items += " h:/gap:3:xy";
    Tool("build " + image + " " + geometry + " vol " + items);
    std::string listing = Tool("check " + image);
    std::vector<std::string> ours;
    ASSERT_TRUE(ImageWalker(ReadFileBytes(image)).Walk(&ours)) << geometry;
    EXPECT_EQ(Joined(ours), listing) << geometry;
    // The MD5 of "hello" ties the listing to a known value, so agreement between the two sides is
    // not the sole proof.
    EXPECT_NE(listing.find("F /Music/Sub/a.txt 5 5d41402abc4b2a76b9719d911017c592"), std::string::npos);
  }
}

// Writes a small volume with the codecs alone: anchor, super block, root, a folder, a file with a
// hole before its data, and the bitmap, all metadata with M copies.
std::string WriteImage(uint32_t bs, uint64_t blocks, uint32_t m, uint32_t meta, bool leak) {
  std::string img(bs * blocks, '\0');
  auto at = [&](uint64_t block) { return reinterpret_cast<uint8_t*>(img.data()) + block * bs; };
  std::vector<bool> used(blocks);
  auto mark = [&](uint64_t first, uint64_t n) {
    for (uint64_t i = first; i < first + n; ++i) used[i] = true;
  };
  // Copies the header too, so it must run after the block is sealed. It copies the meta size but
  // marks whole blocks as used.
  auto mirror = [&](uint64_t loc) {
    for (uint32_t i = 1; i < m; ++i) std::memcpy(at(loc + i), at(loc), meta);
    mark(loc, m);
  };
  // Equal sizes are stored as 0, so the checker also meets the short form of the meta size.
  EncodeAnchor(Anchor{"codec volume", 1, blocks, bs, m, meta == bs ? 0 : meta}, at(0));
  mark(0, 1);
  // With m = 2 the super block takes blocks 1 and 2, the root 3 and 4, the folder 5 and 6, the
  // file 7 and 8, the data 9 and the bitmap 10.
  uint64_t root = 1 + m, folder = root + m, file = folder + m, data = file + m;
  uint32_t chains = ChainCount(meta);
  InitEntry(at(root), meta, EntryFields{kNone, kNone, 1, kKindDirectory, ""});
  InitEntry(at(folder), meta, EntryFields{root, kNone, 2, kKindDirectory, "Folder"});
  InitEntry(at(file), meta, EntryFields{folder, kNone, 3, kKindFile, "song.mp3"});
  PutU64(at(root) + kChainsOffset + 8 * NameHash("Folder", chains), folder);
  PutU64(at(folder) + kChainsOffset + 8 * NameHash("song.mp3", chains), file);
  ExtentTable t(at(file), meta, false);
  t.set_count(3);
  t.set(0, Extent{kNone, 2});
  t.set(1, Extent{data, 1});
  // The terminator counts as an extent, hence the count of 3. Its own count is kNone less the 2
  // hole blocks and 1 data block before it.
  t.set(2, Extent{kNone, kNone - 3});
  PutU64(at(file) + kSizeOffset, 2 * bs + 4);
  std::memcpy(at(data), "data", 4);
  mark(data, 1);
  for (uint64_t loc : {root, folder, file}) {
    // Sealing waits until the chain heads, extents and size are in place, because the CRC covers
    // them and a file's CRC length depends on its extent count.
    BuildHeader(at(loc), loc, EntryCrcLength(at(loc), meta), kTypeEntry);
    mirror(loc);
  }
  uint64_t bitmap = data + 1;
  mark(bitmap, BitmapBlocks(blocks, bs));
  SuperBlock s{blocks, root, bitmap, bs, 1, m, meta, "codec volume"};
  EncodeSuper(s, 1, at(1));
  mirror(1);
  if (leak) used[blocks - 1] = true;
  // Bits go lowest first within each byte: block 10 is bit 2 of byte 1. The bitmap has a single
  // copy and no header.
  for (uint64_t i = 0; i < blocks; ++i)
    if (used[i]) at(bitmap)[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return img;
}

TEST_F(OmfsImageTest, ImagesOfTheCodecsPassTheIndependentChecker) {
  for (auto [bs, m, meta] :
       {std::tuple{1024u, 1u, 1024u}, std::tuple{2048u, 2u, 1024u}, std::tuple{8192u, 3u, 8192u}}) {
    std::string image = dir_.File("out.img");
    ASSERT_TRUE(WriteFileBytes(image, WriteImage(bs, 48, m, meta, false)));
    // The expected text stops before the MD5, so the path and size are compared but not the hash.
    std::string want = "D /\nD /Folder\nF /Folder/song.mp3 " + std::to_string(2 * bs + 4) + " ";
    std::string listing = Tool("check " + image);
    EXPECT_EQ(listing.substr(0, want.size()), want) << listing;
  }
  // The checker is not a rubber stamp: a block set in the bitmap but in no structure is caught,
  // and so is a damaged mirror.
  std::string image = dir_.File("bad.img");
  ASSERT_TRUE(WriteFileBytes(image, WriteImage(1024, 48, 2, 1024, true)));
  // Exit code 1 appears as 256 in a POSIX wait status. Block 47 is the last of 48, the one
  // WriteImage marks when leak is set.
  EXPECT_NE(Tool("check " + image, 256).find("BAD bitmap bit 47"), std::string::npos);
  std::string img = WriteImage(1024, 48, 2, 1024, false);
  // The first copy, in block 1, stays whole, so the checker must compare the mirrors to notice
  // this.
  img[2 * 1024 + 200] ^= 1;  // second copy of the super block
  ASSERT_TRUE(WriteFileBytes(image, img));
  EXPECT_NE(Tool("check " + image, 256).find("BAD"), std::string::npos);
}

}  // namespace
}  // namespace ostak::platform::omfs

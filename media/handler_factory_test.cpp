// Handler lookup by extension, the rid windows (64-bit positions included), the bitrate text
// and the cover-image lookups.
#include "media/handler_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/md5.h"
#include "core/streams.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

using test_support::TempDir;
using test_support::WriteFileBytes;

// Checks handler lookup, rid digests, bitrate texts and cover lookups, with expected rids
// recomputed apart from the code under test. PatternStream derives each byte from its position, so
// regions beyond 4 GiB need no memory, and DirectMd5 and XorHex build the expected digests from
// that same byte formula. The cover tests add files to a temporary folder step by step, so each
// expectation depends on the files written before it and the order of the steps matters.
TEST(HandlerFactoryTest, UnknownAndMissingExtensionsHaveNoHandler) {
  for (const char* path : {"song.mp", "song", "dir.mp3/song", "song.xyz", "a.m3u8"}) {
    std::unique_ptr<ITagReader> reader;
    std::unique_ptr<ITagWriter> writer;
    EXPECT_EQ(CreateTagReader(path, {}, &reader), E_NO_MEDIA_HANDLER) << path;
    EXPECT_EQ(CreateTagWriter(path, {}, &writer), E_NO_MEDIA_HANDLER) << path;
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(writer, nullptr);
  }
  std::unique_ptr<IPlaylistReader> playlist;
  EXPECT_EQ(CreatePlaylistReader("list.txt", &playlist), E_NO_MEDIA_HANDLER);
}

// Bytes whose value depends on the position, over any size without memory behind it.
class PatternStream : public ISeekableStream {
 public:
  explicit PatternStream(uint64_t size) : size_(size) {}
  // The p >> 32 term makes positions 4 GiB apart differ. The product's bits 13 to 20 depend only
  // on the low bits of p, so without that term a position cut to 32 bits would go unnoticed.
  static uint8_t At(uint64_t p) { return static_cast<uint8_t>((p * 2654435761u) >> 13 ^ (p >> 32)); }
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    if (fail_reads_) return E_FAIL;
    const uint64_t n = std::min<uint64_t>(length, size_ > pos_ ? size_ - pos_ : 0);
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = At(pos_ + i);
    pos_ += n;
    *count = static_cast<uint32_t>(n);
    // A short read succeeds with S_FALSE, the answer on which DigestRegion stops.
    return n < length ? S_FALSE : S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Tell(uint64_t* p) override {
    *p = pos_;
    return S_OK;
  }
  HRESULT Seek(uint64_t p) override {
    // Seeking past the end succeeds and stops at the end, so the next read delivers 0 bytes.
    pos_ = std::min(p, size_);
    return S_OK;
  }
  HRESULT SeekBy(int64_t) override { return E_NOTIMPL; }
  HRESULT GetSize(uint64_t* s) override {
    *s = size_;
    return S_OK;
  }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
  // Affects Read alone; Seek still succeeds, so the failure arises inside the digest loop.
  bool fail_reads_ = false;

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
};

Md5Bytes DirectMd5(uint64_t start, uint64_t end) {
  Md5 md5;
  // Feeding single bytes keeps the expected digest independent of the piece size DigestRegion
  // reads in.
  for (uint64_t p = start; p < end; ++p) {
    const uint8_t b = PatternStream::At(p);
    md5.Update(&b, 1);
  }
  return md5.Final();
}

std::string XorHex(uint64_t first, uint64_t end) {
  // Uses the sum form of the middle position, where ComputeAudioRid halves the difference, so the
  // two calculations check each other. The region must be at least one window long, or the
  // subtraction wraps.
  const uint64_t m = (first + end - kRidWindow) / 2;
  Md5Bytes x{};
  for (uint64_t at : {first, end - kRidWindow, m}) {
    const Md5Bytes d = DirectMd5(at, at + kRidWindow);
    for (size_t i = 0; i < x.size(); ++i) x[i] ^= d[i];
  }
  return Md5Hex(x);
}

TEST(AudioRidTest, WholeRegionUpToOneWindowThreeWindowsBeyond) {
  // 6 GiB leaves room for the region below that ends beyond 5 GiB; no read comes up short.
  PatternStream stream(6ull << 30);
  std::string rid;
  // Empty, reversed and exactly one window: the MD5 of the region itself.
  ASSERT_EQ(ComputeAudioRid(&stream, 100, 100, &rid), S_OK);
  EXPECT_EQ(rid, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(ComputeAudioRid(&stream, 500, 100, &rid), S_OK);
  EXPECT_EQ(rid, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(ComputeAudioRid(&stream, 10, 10 + kRidWindow, &rid), S_OK);
  EXPECT_EQ(rid, Md5Hex(DirectMd5(10, 10 + kRidWindow)));
  // One byte more: three overlapping windows.
  ASSERT_EQ(ComputeAudioRid(&stream, 10, 11 + kRidWindow, &rid), S_OK);
  EXPECT_EQ(rid, XorHex(10, 11 + kRidWindow));
  // A region past 4 GiB: the windows sit at their 64-bit positions.
  const uint64_t first = 4100, end = (5ull << 30) + 12345;
  // The last window starts at 5368655929, above 2^32, and the middle one at 2684330014, rounded
  // down from an odd difference.
  ASSERT_EQ(ComputeAudioRid(&stream, first, end, &rid), S_OK);
  EXPECT_EQ(rid, XorHex(first, end));
  EXPECT_EQ(rid.size(), 32u);
}

TEST(AudioRidTest, AShortStreamDigestsWhatItHasAndFailuresStoreNothing) {
  PatternStream stream(1000);
  std::string rid;
  // 5000 bytes fit one window, so the region is digested in one piece; the read delivers 1000
  // bytes and the call still succeeds.
  ASSERT_EQ(ComputeAudioRid(&stream, 0, 5000, &rid), S_OK);
  EXPECT_EQ(rid, Md5Hex(DirectMd5(0, 1000)));
  stream.fail_reads_ = true;
  // A recognisable old value shows that the failing call leaves *rid alone.
  rid = "kept";
  EXPECT_EQ(ComputeAudioRid(&stream, 0, 5000, &rid), E_FAIL);
  EXPECT_EQ(rid, "kept");
}

TEST(BitrateTextTest, ModeChannelsAndRate) {
  EXPECT_EQ(FormatBitrateText(false, 2, 128), "fs128");
  EXPECT_EQ(FormatBitrateText(true, 1, 64), "vm64");
  // Six channels are written as "s", and a rate of 0 still prints its digit.
  EXPECT_EQ(FormatBitrateText(false, 6, 0), "fs0");
}

TEST(CoverImageTest, NamedAfterTheTrackJpgBeforeJpeg) {
  TempDir dir("cover");
  const std::string track = dir.File("My Song.mp3");
  // The old text proves that *out is cleared even when nothing is found.
  std::string out = "stale";
  EXPECT_FALSE(FindCoverImage(track, kCoverPatternMask, &out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(WriteFileBytes(dir.File("My Song.jpeg"), "x"));
  EXPECT_TRUE(FindCoverImage(track, kCoverPatternMask, &out));
  EXPECT_EQ(out, dir.File("My Song.jpeg"));
  // The jpeg file stays in place, so the next answer shows that jpg is preferred and not merely
  // found.
  ASSERT_TRUE(WriteFileBytes(dir.File("My Song.jpg"), "x"));
  EXPECT_TRUE(FindCoverImage(track, kCoverPatternMask, &out));
  EXPECT_EQ(out, dir.File("My Song.jpg"));
  // Both images exist by now, so only the mask can cause this refusal.
  EXPECT_FALSE(FindCoverImage(track, 0, &out));
}

TEST(CoverImageTest, AlbumArtTakesTheLargestInAnyCaseNeverEmptyOrFolders) {
  TempDir dir("albumart");
  std::string out = "stale";
  EXPECT_FALSE(FindAlbumArt(dir.path().string(), kCoverPatternMask, &out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(WriteFileBytes(dir.File("AlbumArt_Empty.jpg"), ""));
  std::filesystem::create_directory(dir.path() / "AlbumArtBig.jpg");
  // The folder holds just an empty file and a directory, both with matching names, so each has to
  // be rejected for this to be false.
  EXPECT_FALSE(FindAlbumArt(dir.path().string(), kCoverPatternMask, &out));

  // Lower-case prefix and upper-case extension test both ends of the pattern.
  ASSERT_TRUE(WriteFileBytes(dir.File("albumart_small.JPG"), "123"));
  EXPECT_TRUE(FindAlbumArt(dir.path().string(), kCoverPatternMask, &out));
  EXPECT_EQ(out, dir.File("albumart_small.JPG"));
  ASSERT_TRUE(WriteFileBytes(dir.File("AlbumArt_B.jpg"), "123456"));
  ASSERT_TRUE(WriteFileBytes(dir.File("AlbumArt_C.jpg"), "654321"));  // equal size, listed later
  // The largest file of all, but its name does not match the pattern, so its size must not count.
  ASSERT_TRUE(WriteFileBytes(dir.File("Folder.jpg"), "123456789"));
  EXPECT_TRUE(FindAlbumArt(dir.path().string(), kCoverPatternMask, &out));
  // B and C both have 6 bytes and beat the 3-byte file; B wins because it sorts first.
  EXPECT_EQ(out, dir.File("AlbumArt_B.jpg"));
  EXPECT_FALSE(FindAlbumArt(dir.path().string(), 0, &out));
}

}  // namespace
}  // namespace ostak

// MPEG frame headers against the standard's tables, and the first-frame scan over the Xing,
// Info and VBRI frames of tests/data/mp3 (tools/gen_mp3_test_data.py) and damaged copies.
#include "media/mpeg/mpeg_audio.h"

#include <gtest/gtest.h>

#include "core/streams.h"
#include "testing/audio_tags.h"

namespace ostak {
namespace {

using test_support::ReadFileBytes;

using test_support::Mp3Data;

TEST(MpegFrameHeaderTest, TablesAndValidation) {
  const struct {
    uint32_t word;
    HRESULT valid;
    int32_t bitrate, rate, channels, length;
  } kCases[] = {
      {0xFFFB9064, S_OK, 128000, 44100, 2, 417},       // MPEG-1 Layer III
      {0xFFFB9264, S_OK, 128000, 44100, 2, 418},       // padded
      {0xFFFF18C0, S_OK, 32000, 32000, 1, 48},         // MPEG-1 Layer I, single channel
      {0xFFFD98C0, S_OK, 160000, 32000, 1, 720},       // MPEG-1 Layer II
      {0xFFF380C8, S_OK, 64000, 22050, 1, 208},        // MPEG-2 Layer III, 576 samples
      {0xFFE380C8, S_OK, 64000, 11025, 1, 417},        // MPEG 2.5 Layer III
      {0xFFFB0064, S_OK, 0, 44100, 2, 0},              // free format
      {0xFFFB0264, E_BAD_MP3, 0, 44100, 2, 1},         // free format with padding: length 1
      {0xFFFBF064, E_BAD_MP3, -1, 44100, 2, -1},       // bitrate index 15
      {0xFFFB9C64, E_BAD_MP3, 128000, -1, 2, -1},      // sample-rate index 3
      {0xFFEB9064, E_BAD_MP3, -1, -1, 2, -1},          // reserved version
      {0xFFF99064, E_BAD_MP3, -1, 44100, 2, -1},       // reserved layer
      {0xFFDB9064, E_BAD_MP3, 128000, 44100, 2, 417},  // a sync bit missing
  };
  for (const auto& c : kCases) {
    MpegFrameHeader h;
    EXPECT_EQ(h.DecodeAndValidate(c.word), c.valid) << std::hex << c.word;
    if (c.bitrate < 0) {
      EXPECT_LT(h.GetBitrate(), 0) << std::hex << c.word;
    } else {
      EXPECT_EQ(h.GetBitrate(), c.bitrate) << std::hex << c.word;
    }
    EXPECT_EQ(h.GetSampleRate(), c.rate) << std::hex << c.word;
    EXPECT_EQ(h.GetChannelCount(), c.channels) << std::hex << c.word;
    EXPECT_EQ(h.GetFrameLength(), c.length) << std::hex << c.word;
  }
}

HRESULT ScanBytes(const std::string& bytes, MpegAudioInfo* info) {
  MemoryDataSource source(bytes.data(), bytes.size());
  return info->Scan(&source);
}

TEST(MpegAudioInfoTest, XingWithEncoderExtension) {
  const std::string bytes = ReadFileBytes(Mp3Data("xing_vbr.mp3"));
  MpegAudioInfo info;
  ASSERT_EQ(ScanBytes(bytes, &info), MpegAudioInfo::kVbrHeader);
  EXPECT_EQ(info.frames, 6u);
  EXPECT_EQ(info.bytes, bytes.size());
  EXPECT_EQ(info.total_samples, 6 * 1152);
  EXPECT_EQ(info.GetAverageBitrate(), static_cast<int64_t>(bytes.size()) * 8 * 44100 / (6 * 1152));
  EXPECT_EQ(info.peak, 0x3F000000u);
  EXPECT_EQ(info.radio_gain, 0x2C1F);
  EXPECT_EQ(info.audiophile_gain, 0x4C0A);
  EXPECT_EQ(info.leading_trim, 576 * 4 + 2116);
  EXPECT_EQ(info.trailing_trim, 1000 * 4 - 2116);
  // Positions are the first frame's length plus toc * bytes / 256; this encoder's last entries
  // then lie past the byte count, so its table is dropped.
  EXPECT_TRUE(info.seek_table.empty());
  std::string small_toc = bytes;
  for (int i = 0; i < 100; ++i) small_toc[36 + 16 + i] = static_cast<char>(2 * i);
  ASSERT_EQ(ScanBytes(small_toc, &info), MpegAudioInfo::kVbrHeader);
  ASSERT_EQ(info.seek_table.size(), 100u);
  EXPECT_EQ(info.seek_table[0], 417u);
  EXPECT_EQ(info.seek_table[50], 417 + 100 * info.bytes / 256);

  // A wrong CRC leaves the extension's fields at their reset values.
  std::string bad_crc = bytes;
  bad_crc[36 + 120 + 34] ^= 1;
  ASSERT_EQ(ScanBytes(bad_crc, &info), MpegAudioInfo::kVbrHeader);
  EXPECT_EQ(info.frames, 6u);
  EXPECT_EQ(info.peak, 0u);
  EXPECT_EQ(info.leading_trim, -1);
  EXPECT_EQ(info.trailing_trim, -1);

  // A table that runs backwards is dropped, the numbers stay.
  std::string backwards = small_toc;
  backwards[36 + 16 + 10] = 0;
  ASSERT_EQ(ScanBytes(backwards, &info), MpegAudioInfo::kVbrHeader);
  EXPECT_TRUE(info.seek_table.empty());
  EXPECT_EQ(info.frames, 6u);

  // Without the table flag there is no table.
  std::string no_table = small_toc;
  no_table[36 + 7] = 0x0B;
  ASSERT_EQ(ScanBytes(no_table, &info), MpegAudioInfo::kVbrHeader);
  EXPECT_TRUE(info.seek_table.empty());
}

TEST(MpegAudioInfoTest, InfoIsReadLikeXing) {
  std::string bytes = ReadFileBytes(Mp3Data("info_cbr.mp3"));
  bytes = bytes.substr(bytes.find("\xFF\xFB\x90\x64"));
  MpegAudioInfo info;
  ASSERT_EQ(ScanBytes(bytes, &info), MpegAudioInfo::kVbrHeader);
  EXPECT_EQ(info.frames, 6u);
  EXPECT_EQ(info.leading_trim, 576 * 4 + 2116);
}

TEST(MpegAudioInfoTest, VbriTableAndItsBounds) {
  const std::string bytes = ReadFileBytes(Mp3Data("vbri.mp3"));
  MpegAudioInfo info;
  ASSERT_EQ(ScanBytes(bytes, &info), MpegAudioInfo::kVbrHeader);
  EXPECT_EQ(info.frames, 6u);
  EXPECT_EQ(info.bytes, 7u * 417);
  EXPECT_EQ(info.leading_trim, 1105 * 4 + 2116);
  EXPECT_EQ(info.trailing_trim, -1);
  EXPECT_EQ(info.seek_table, (std::vector<uint64_t>{417, 417 + 834, 417 + 2 * 834, 417 + 3 * 834}));

  // Entry sizes outside 1..4 and tables running past the frame are refused.
  const size_t entries = 36 + 4 + 14, entry_size = 36 + 4 + 18;
  for (auto [at, value] : {std::pair{entry_size + 1, 0}, {entry_size + 1, 5}, {entries, 0xFF}}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(value);
    ASSERT_EQ(ScanBytes(damaged, &info), MpegAudioInfo::kVbrHeader);
    EXPECT_TRUE(info.seek_table.empty()) << at << " " << value;
    EXPECT_EQ(info.frames, 6u);
  }
}

TEST(MpegAudioInfoTest, PlainFramesAndNoFrame) {
  const std::string bytes = ReadFileBytes(Mp3Data("mpeg2_mono_junk.mp3"));
  MpegAudioInfo info;
  EXPECT_EQ(ScanBytes(bytes, &info), E_BAD_MP3);
  ASSERT_EQ(ScanBytes(bytes.substr(54), &info), MpegAudioInfo::kNoVbrHeader);
  EXPECT_EQ(info.GetAverageBitrate(), 64000);
  EXPECT_EQ(info.GetSampleRate(), 22050);
  EXPECT_EQ(ScanBytes(bytes.substr(54, 3), &info), E_BAD_MP3);
}

TEST(Crc16Test, ArcCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc16Update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xBB3D);
  MemoryDataSource source(text.data(), text.size());
  Crc16Stream crc(&source);
  char buffer[9];
  uint32_t count = 0;
  crc.Read(buffer, 4, &count);
  crc.Read(buffer + 4, 5, &count);
  EXPECT_EQ(crc.crc(), 0xBB3D);
}

}  // namespace
}  // namespace ostak

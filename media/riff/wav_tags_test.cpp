// Tests of the WAV tag reader and writer over files made by ffmpeg and by the RIFF generator of
// tools/gen_audio_test_data.py (odd-sized chunks with their pad bytes). ffprobe reads back
// what the writer wrote.
#include "media/riff/wav_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/audio_tags.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

using test_support::AudioData;
using test_support::Oracle;
using test_support::ReadFileBytes;
using test_support::RecordingTagSink;
using test_support::Shell;
using test_support::TempDir;
using test_support::WriteFileBytes;
using ::testing::HasSubstr;
using ::testing::Not;

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string Fmt(uint16_t tag) {
  std::string f;
  f += static_cast<char>(tag & 0xFF);
  f += static_cast<char>(tag >> 8);
  f += std::string("\x01\x00\x40\x1f\x00\x00\x40\x1f\x00\x00\x01\x00\x08\x00", 14);
  return f;
}

std::string Riff(const std::string& chunks) {
  return "RIFF" + U32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

TEST(WavTagReaderTest, ReportsInfoTagsAndStreamFacts) {
  const std::string file = AudioData("tagged.wav");
  RecordingTagSink sink;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Wave Title");
  EXPECT_EQ(sink.Str("artist"), "Wave Artist");
  EXPECT_EQ(sink.Str("source"), "Wave Album");
  EXPECT_EQ(sink.Str("genre"), "Rock");
  EXPECT_EQ(sink.Str("comment"), "Wave Comment");
  EXPECT_EQ(sink.Int("year"), 2001);  // from 2001-05-01
  EXPECT_EQ(sink.Int("samplerate"), 8000);
  EXPECT_EQ(sink.Str("bitrate"), "fm128");
  EXPECT_EQ(sink.Str("codec"), "wave");
  EXPECT_EQ(sink.Int("duration"), 300);
  EXPECT_EQ(sink.Int("length"), static_cast<int32_t>(std::filesystem::file_size(file)));
  EXPECT_EQ(sink.Str("rid"), Oracle("rid " + file + " 0"));

  RecordingTagSink ima;
  ASSERT_EQ(WavTagReader(AudioData("ima.wav")).ReadTags(AudioData("ima.wav"), &ima), S_OK);
  EXPECT_EQ(ima.Str("codec"), "wave-ima-adpcm");
  EXPECT_EQ(ima.Str("title"), "ima");  // no INFO: the file name
}

TEST(WavTagReaderTest, OddChunksAreFollowedByTheirPadBytes) {
  const std::string file = AudioData("odd_chunks.wav");
  RecordingTagSink sink;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Odd Title");
  EXPECT_EQ(sink.Str("artist"), "Ab");
  EXPECT_EQ(sink.Int("tracknr"), 9);
  EXPECT_EQ(sink.Int("duration"), 100);
  EXPECT_EQ(sink.Str("bitrate"), "fm64");
}

TEST(WavTagReaderTest, DamagedAndUnsupportedFiles) {
  TempDir dir("wav");
  const std::string data = "data" + U32(4) + "abcd";
  const std::string big_info = "LIST" + U32(4 + 8 + 3000) + "INFO" + "INAM" + U32(3000) + std::string(3000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT expected;
  } cases[] = {
      {"not_riff", "RIFX" + U32(100) + "WAVE" + std::string(100, 0), E_WAV_FORMAT},
      {"float", Riff("fmt " + U32(16) + Fmt(3) + data), E_WAV_UNSUPPORTED},
      {"no_data", Riff("fmt " + U32(16) + Fmt(1)), E_WAV_FORMAT},
      // The RIFF size says 4 GiB; the chunks are walked only as far as the file goes.
      {"huge_riff", "RIFF" + U32(0xFFFFFFF0) + "WAVE" + "fmt " + U32(16) + Fmt(1) + data, S_OK},
      // A data chunk claiming more than the file holds ends the walk: no data chunk.
      {"long_data", Riff("fmt " + U32(16) + Fmt(1) + "data" + U32(0x7FFFFFFF) + "abcd"), E_WAV_FORMAT},
      {"short_fmt", Riff("fmt " + U32(4) + "abcd" + data), E_WAV_FORMAT},
      // An INFO text of 2048 bytes or more is skipped; fmt after data is fine.
      {"big_info", Riff(data + big_info + "fmt " + U32(16) + Fmt(1)), S_OK},
      {"info_overrun",
       Riff("fmt " + U32(16) + Fmt(1) + data + "LIST" + U32(20) + "INFO" + "INAM" + U32(200) + "abcdefgh"),
       E_WAV_FORMAT},
  };
  for (const Case& c : cases) {
    const std::string file = dir.File(std::string(c.name) + ".wav");
    ASSERT_TRUE(WriteFileBytes(file, c.bytes));
    RecordingTagSink sink;
    EXPECT_EQ(WavTagReader(file).ReadTags(file, &sink), c.expected) << c.name;
    if (std::string(c.name) == "big_info") {
      EXPECT_EQ(sink.Str("title"), "big info");
    }
  }
}

class WavTagWriterTest : public test_support::AudioCopyTest {
 protected:
  WavTagWriterTest() : AudioCopyTest("wavw") {}
};

TEST_F(WavTagWriterTest, ReplacesTheGivenInfoTextsInPlaceAndKeepsTheRest) {
  const std::string file = Copy("tagged.wav");
  WavTagWriter writer(file);
  writer.SetTag("title", "Ne");  // 2 characters: 3 bytes and a pad byte, size 4
  writer.SetTag("artist", "");
  writer.SetTag("year", "1999");
  writer.SetTag("tracknr", "0");
  writer.SetTag("source", "caf\xc3\xa9");
  writer.SetTag("duration", "5");
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  const std::string bytes = ReadFileBytes(file);
  EXPECT_EQ(U32At(bytes, 4), bytes.size() - 8);
  // The table's order; the texts not given (comment, genre) and the unknown ISFT stay as they were.
  const std::string info = std::string("LIST") + U32(4 + 22 + 14 + 14 + 12 + 14 + 22) + "INFO" + "ICMT" + U32(13) +
                           std::string("Wave Comment\0\0", 14) + "ICRD" + U32(6) + std::string("1999\0\0", 6) + "IGNR" +
                           U32(5) + std::string("Rock\0\0", 6) + "INAM" + U32(4) + std::string("Ne\0\0", 4) + "IPRD" +
                           U32(6) + std::string("caf\xc3\xa9\0", 6) + "ISFT" + U32(14) +
                           std::string("Lavf59.27.100\0", 14);
  // The new list is shorter than the old one: written in its place, a JUNK chunk filling the
  // rest of the old room, the rest of the file untouched.
  const std::string before = ReadFileBytes(AudioData("tagged.wav"));
  ASSERT_EQ(bytes.size(), before.size());
  EXPECT_EQ(bytes.substr(36, info.size()), info);
  EXPECT_EQ(bytes.substr(36 + info.size(), 40), "JUNK" + U32(32) + std::string(32, '\0'));
  EXPECT_TRUE(bytes.substr(36 + 150) == before.substr(36 + 150));
  EXPECT_EQ(bytes.find("Wave Artist"), std::string::npos);

  const std::string probe =
      Shell("ffprobe -v error -show_entries format_tags:stream=duration_ts,sample_rate -of flat '" + file + "'");
  EXPECT_THAT(probe, HasSubstr("format.tags.title=\"Ne\""));
  EXPECT_THAT(probe, HasSubstr("format.tags.date=\"1999\""));
  EXPECT_THAT(probe, HasSubstr("format.tags.album=\"caf\xc3\xa9\""));
  EXPECT_THAT(probe, Not(HasSubstr("artist")));
  EXPECT_THAT(probe, HasSubstr("duration_ts=2400"));

  RecordingTagSink sink;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Ne");
  EXPECT_EQ(sink.Int("year"), 1999);
  EXPECT_FALSE(sink.Has("tracknr"));
}

// cp1252_trailer.wav (tools/gen_audio_test_data.sh): INFO texts in Windows-1252 written by
// ffmpeg, a LIST/adtl chunk, and an ID3 tag after the RIFF chunk.
TEST_F(WavTagWriterTest, Cp1252TextsReadAndOtherListsAndTrailingBytesStay) {
  const std::string file = Copy("cp1252_trailer.wav");
  const std::string before = ReadFileBytes(file);
  RecordingTagSink read;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &read), S_OK);
  EXPECT_EQ(read.Str("artist"), "Art\xc3\xafst");
  EXPECT_EQ(read.Str("comment"), "\xe2\x82\xac 5");
  EXPECT_EQ(read.Str("title"), "Cp Title");

  // A write-back of what was read stores it as UTF-8, which reads back the same.
  WavTagWriter writer(file);
  writer.SetTag("artist", read.Str("artist"));
  writer.SetTag("title", "New \xc3\xa9");
  ASSERT_EQ(writer.Write(), S_OK);
  const std::string after = ReadFileBytes(file);
  const size_t riff_end = 8 + U32At(after, 4);
  const size_t old_riff_end = 8 + U32At(before, 4);
  EXPECT_TRUE(after.substr(riff_end) == before.substr(old_riff_end));  // the ID3 tag, byte for byte
  EXPECT_TRUE(after.substr(riff_end).starts_with("ID3\x03"));
  const size_t adtl = before.find(std::string("LIST\x16\0\0\0adtl", 12));
  ASSERT_NE(adtl, std::string::npos);
  EXPECT_NE(after.find(before.substr(adtl, 30)), std::string::npos);
  RecordingTagSink again;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &again), S_OK);
  EXPECT_EQ(again.Str("artist"), "Art\xc3\xafst");
  EXPECT_EQ(again.Str("comment"), "\xe2\x82\xac 5");  // not given: kept as it was, read the same way
  EXPECT_EQ(again.Str("title"), "New \xc3\xa9");

  const std::string probe =
      Shell("ffprobe -v error -show_entries format_tags:stream=duration_ts -of flat '" + file + "'");
  EXPECT_THAT(probe, HasSubstr("format.tags.artist=\"Art\xc3\xafst\""));
  EXPECT_THAT(probe, HasSubstr("format.tags.title=\"New \xc3\xa9\""));
  EXPECT_THAT(probe, HasSubstr("duration_ts=2400"));
}

TEST_F(WavTagWriterTest, OddChunksKeepTheirPadsAndTheFileStaysValid) {
  const std::string file = Copy("odd_chunks.wav");
  WavTagWriter writer(file);
  writer.SetTag("tracknr", "12");
  ASSERT_EQ(writer.Write(), S_OK);
  const std::string bytes = ReadFileBytes(file);
  EXPECT_EQ(U32At(bytes, 4), bytes.size() - 8);
  // odd1 (3 bytes + pad), then data (801 bytes + pad), then the new LIST.
  const size_t odd = bytes.find("odd1");
  ASSERT_NE(odd, std::string::npos);
  EXPECT_EQ(bytes.substr(odd + 8, 4), std::string("xyz\0", 4));
  EXPECT_EQ(bytes.substr(odd + 12, 4), "data");
  EXPECT_EQ(bytes.substr(odd + 12 + 8 + 802, 4), "LIST");
  EXPECT_THAT(Shell("ffprobe -v error -show_entries stream=duration_ts -of flat '" + file + "'"),
              HasSubstr("duration_ts=801"));
  RecordingTagSink sink;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Int("tracknr"), 12);
  EXPECT_EQ(sink.Str("title"), "Odd Title");  // the old INFO text not given stays
}

TEST_F(WavTagWriterTest, ThePlantedSiblingIsNeverWrittenThroughAndModesStay) {
  const std::string file = Copy("tagged.wav");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteFileBytes(dir_.File("victim"), "keep"));
  fs::create_symlink(dir_.File("victim"), file + ".new");
  WavTagWriter writer(file);
  writer.SetTag("title", "Safe");
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.File("victim")), "keep");
  EXPECT_FALSE(fs::exists(file + ".new"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  RecordingTagSink sink;
  ASSERT_EQ(WavTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Safe");
}

TEST_F(WavTagWriterTest, RefusesDamagedFilesAndLeavesThemAlone) {
  const std::string whole = ReadFileBytes(AudioData("tagged.wav"));
  const std::string not_riff = dir_.File("x.wav");
  ASSERT_TRUE(WriteFileBytes(not_riff, "RIFX" + whole.substr(4)));
  const std::string overrun = dir_.File("y.wav");
  ASSERT_TRUE(WriteFileBytes(overrun, Riff("fmt " + U32(16) + Fmt(1) + "data" + U32(1000) + "abcd")));
  for (const std::string& file : {not_riff, overrun}) {
    const std::string before = ReadFileBytes(file);
    WavTagWriter writer(file);
    writer.SetTag("title", "x");
    EXPECT_EQ(writer.Write(), E_NO_MEDIA_HANDLER) << file;
    EXPECT_EQ(ReadFileBytes(file), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  }
}

}  // namespace
}  // namespace ostak

// Tests of the WMA tag reader and the ASF header writer over files made by ffmpeg and mutagen.
// mutagen reads back what the writer wrote, ffmpeg decodes the result, and the header sizes,
// the protected-file rid and the rid of the audio come from tools/audio_oracle.py.
#include "media/asf/wma_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_stream.h"
#include "media/asf/asf_header.h"
#include "testing/audio_tags.h"

namespace ostak {
namespace {

using test_support::AudioData;
using test_support::Oracle;
using test_support::ReadFileBytes;
using test_support::RecordingTagSink;
using test_support::Shell;
using test_support::TempDir;
using test_support::WriteFileBytes;

// The tags as mutagen reads them: "name=value" lines, sorted.
std::string MutagenTags(const std::string& file) {
  // An attribute with several values gives one line for each, so a duplicate left by the writer
  // shows up. The path stands in single quotes in the shell command and must not contain one.
  return Shell(
      "/usr/bin/python3 -c \"import sys; from mutagen.asf import ASF; f = ASF(sys.argv[1]); "
      "print('\\n'.join(sorted(k + '=' + str(v) for k in f.keys() for v in f[k])))\" '" +
      file + "'");
}

// The offset of the Data object as text, ready to be put into an oracle command line.
std::string DataStart(const std::string& file) {
  std::unique_ptr<ISeekableStream> stream;
  EXPECT_EQ(OpenFileStream(file, kFileRead, &stream), S_OK);
  uint64_t start = 0;
  EXPECT_EQ(WalkAsfHeader(stream.get(), nullptr, &start), S_OK);
  return std::to_string(start);
}

// The fixture holds both track descriptors, so the result also proves their ranking. The rid is
// checked against the oracle, and then ComputeRid against ReadTags.
TEST(WmaTagReaderTest, ReportsDescriptionsDescriptorsAndStreamFacts) {
  const std::string file = AudioData("tagged.wma");
  RecordingTagSink sink;
  ASSERT_EQ(WmaTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Wma Title");
  EXPECT_EQ(sink.Str("artist"), "Wma Artist");
  EXPECT_EQ(sink.Str("comment"), "Wma Comment");
  EXPECT_EQ(sink.Str("source"), "Wma Album");
  EXPECT_EQ(sink.Str("genre"), "Pop");
  EXPECT_EQ(sink.Str("year"), "2003");
  EXPECT_EQ(sink.Str("composer"), "Wma Composer");
  EXPECT_EQ(sink.Str("tracknr"), "5");  // WM/TrackNumber text 5 wins over WM/Track 3
  EXPECT_EQ(sink.Str("file_id"), "5");
  EXPECT_EQ(sink.Str("codec"), "wma");
  EXPECT_EQ(sink.Int("samplerate"), 22050);
  EXPECT_EQ(sink.Str("bitrate"), "fm32");
  EXPECT_EQ(sink.Int("offset"), 0);
  EXPECT_FALSE(sink.Has("drm"));
  EXPECT_EQ(sink.Str("rid"), Oracle("rid " + file + " 2025"));
  EXPECT_EQ(DataStart(file), "2025");
  std::string rid;
  ASSERT_EQ(WmaTagReader(file).ComputeRid(file, &rid), S_OK);
  EXPECT_EQ(rid, sink.Str("rid"));

  RecordingTagSink track;
  ASSERT_EQ(WmaTagReader(AudioData("track_only.wma")).ReadTags(AudioData("track_only.wma"), &track), S_OK);
  EXPECT_EQ(track.Int("tracknr"), 4);  // WM/Track 3 is zero-based
  // The title is made from the file name, with the underscore as a space.
  EXPECT_EQ(track.Str("title"), "track only");
}

// The descriptive tags of a protected file stay readable; only the rid is formed differently.
TEST(WmaTagReaderTest, ProtectedFileRidComesFromItsHeader) {
  const std::string file = AudioData("protected.wma");
  RecordingTagSink sink;
  ASSERT_EQ(WmaTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("drm"), "msasf");
  EXPECT_EQ(sink.Str("title"), "Wma Title");
  EXPECT_EQ(sink.Str("rid"), Oracle("asf-protected-rid " + file));
  // Without an author there is no rid, even though title and duration are present.
  EXPECT_EQ(ProtectedAsfRid(5, "", "", "t"), "");
}

TEST(WmaTagReaderTest, DamagedHeadersAreRefused) {
  TempDir dir("wma");
  const std::string whole = ReadFileBytes(AudioData("tagged.wma"));
  // Returns a copy of the good file with one little-endian 64-bit field replaced. The Header
  // object's size is at offset 16. Its first contained object starts at 30, after the 24-byte
  // object header, a 4-byte count and 2 reserved bytes, so that object's size is at 30 + 16.
  auto with_u64 = [&](size_t at, uint64_t v) {
    std::string b = whole;
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not_asf", std::string(100, 'a')},           {"short", whole.substr(0, 20)},
      {"small_object", with_u64(30 + 16, 10)},       // File Properties of 10 bytes
      {"long_object", with_u64(30 + 16, 1u << 20)},  // past the Header object
      {"long_header", with_u64(16, 1ull << 40)},     // past the file
      {"truncated", whole.substr(0, 1000)},
  };
  // Reader and writer must refuse each file with the same result, and the failed write must leave
  // every byte in place.
  for (const Case& c : cases) {
    const std::string file = dir.File(std::string(c.name) + ".wma");
    ASSERT_TRUE(WriteFileBytes(file, c.bytes));
    RecordingTagSink sink;
    EXPECT_EQ(WmaTagReader(file).ReadTags(file, &sink), E_ASF_FORMAT) << c.name;
    WmaTagWriter writer(file);
    writer.SetTag("title", "x");
    EXPECT_EQ(writer.Write(), E_ASF_FORMAT) << c.name;
    EXPECT_EQ(ReadFileBytes(file), c.bytes) << c.name;
  }
  // A second File Properties object too short for its fields, at the end of the Header object:
  // the reader passes over it, the writer refuses the header and leaves the file alone.
  std::string twice = whole;
  uint64_t header_size = 0;
  // Goes from the highest byte down because the field is little-endian.
  for (int i = 7; i >= 0; --i) header_size = header_size << 8 | static_cast<uint8_t>(whole[16 + i]);
  std::string short_object(asf::kFileProperties.begin(), asf::kFileProperties.end());
  // 0x20 is 32 bytes: the 24-byte object header and 8 bytes of data, a valid object but far short
  // of the 80 bytes the reader wants. The explicit length is needed because the literal contains
  // zero bytes.
  short_object += std::string("\x20\0\0\0\0\0\0\0", 8) + std::string(8, '\0');
  // Inserted exactly at the end of the Header object, in front of the Data object.
  twice.insert(header_size, short_object);
  // The Header object must grow by the inserted 32 bytes or the new object would lie outside it.
  // with_u64 patches a copy of the unchanged file, so only its first 24 bytes are taken and the
  // rest comes from the extended one.
  twice = with_u64(16, header_size + short_object.size()).substr(0, 24) + twice.substr(24);
  twice[24] = static_cast<char>(twice[24] + 1);  // one more object
  const std::string file = dir.File("twice.wma");
  ASSERT_TRUE(WriteFileBytes(file, twice));
  RecordingTagSink sink;
  EXPECT_EQ(WmaTagReader(file).ReadTags(file, &sink), S_OK);
  WmaTagWriter writer(file);
  writer.SetTag("title", "x");
  EXPECT_EQ(writer.Write(), E_ASF_FORMAT);
  EXPECT_TRUE(ReadFileBytes(file) == twice);
}

class WmaTagWriterTest : public test_support::AudioCopyTest {
 protected:
  WmaTagWriterTest() : AudioCopyTest("wmaw") {}
};

// An unchanged file size and an unchanged rid from the same offset 2025 show that the header was
// written in place and the audio neither moved nor changed.
TEST_F(WmaTagWriterTest, SmallChangesGoIntoThePadding) {
  const std::string file = Copy("tagged.wma");
  const auto size = std::filesystem::file_size(file);
  const std::string rid = Oracle("rid " + file + " 2025");
  WmaTagWriter writer(file);
  writer.SetTag("title", "New");
  // Upper case on purpose: attribute names match without regard to case.
  writer.SetTag("ARTIST", "A2");
  // An empty value removes the descriptor, so WM/AlbumTitle is missing from the list below.
  writer.SetTag("source", "");
  writer.SetTag("tracknr", "08");  // decimal 8, not octal
  writer.SetTag("year", "1999");
  writer.SetTag("duration", "1");  // not carried
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(Oracle("asf-check " + file), "ok");
  EXPECT_EQ(Oracle("rid " + file + " 2025"), rid);
  const std::string tags = MutagenTags(file);
  // One track value gives two descriptors: WM/Track holds 7, zero-based, and WM/TrackNumber keeps
  // the text "08". Descriptors that were not set, such as the composer, survive.
  EXPECT_EQ(
      tags,
      "Author=A2\nDescription=Wma Comment\nTitle=New\nWM/Composer=Wma Composer\nWM/EncodingSettings=Lavf59.27.100\n"
      "WM/Genre=Pop\nWM/Track=7\nWM/TrackNumber=08\nWM/Year=1999\n");
  Shell("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
  RecordingTagSink sink;
  ASSERT_EQ(WmaTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "New");
  // The text of WM/TrackNumber outranks the numeric WM/Track, so the leading zero comes back.
  EXPECT_EQ(sink.Str("tracknr"), "08");
  EXPECT_FALSE(sink.Has("source"));
}

TEST_F(WmaTagWriterTest, LargeChangesRewriteTheFile) {
  const std::string file = Copy("track_only.wma");
  // Taken before the write. The Data object may start elsewhere afterwards, so the second rid asks
  // for the offset again.
  const std::string rid = Oracle("rid " + file + " " + DataStart(file));
  // 3000 characters take 6000 bytes as UTF-16LE, which still fits the 16-bit length of a Content
  // Description field.
  const std::string comment(3000, 'c');
  WmaTagWriter writer(file);
  writer.SetTag("comment", comment);
  writer.SetTag("tracknr", "");  // no WM/Track of 0xFFFFFFFF: the descriptors go
  writer.SetTag("genre", "Caf\xc3\xa9");
  ASSERT_EQ(writer.Write(), S_OK);
  // The sibling file used for the rewrite must be gone after the commit.
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  EXPECT_EQ(Oracle("asf-check " + file), "ok");
  EXPECT_EQ(Oracle("rid " + file + " " + DataStart(file)), rid);
  // The full list, so it also shows that no track descriptor is left. The title the reader shows
  // for this file is never stored, because it comes from the file name.
  EXPECT_EQ(MutagenTags(file), "Description=" + comment + "\nWM/Genre=Caf\xc3\xa9\n");
  Shell("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
}

TEST_F(WmaTagWriterTest, SameNamesInTheHeaderExtensionGo) {
  // WM/Year and Author also stand in the Metadata Library (stream 0), WM/Composer in the
  // Metadata object for stream 1, which is the stream's own and stays.
  const std::string file = Copy("library.wma");
  WmaTagWriter writer(file);
  writer.SetTag("year", "1999");
  writer.SetTag("artist", "A");
  writer.SetTag("composer", "C");
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_EQ(Oracle("asf-check " + file), "ok");
  const std::string tags = Shell(
      "/usr/bin/python3 -c \"import sys; from mutagen.asf import ASF; f = ASF(sys.argv[1]); "
      "print(' '.join(sorted('%s=%s/%s' % (k, v, v.stream) for k in ('WM/Year', 'Author', 'WM/Composer') "
      "for v in f.get(k, []))))\" '" +
      file + "'");
  // The part after the slash is the stream, None where the attribute has none. Year and author
  // appear once, so their library copies are gone; the composer appears twice, the new value
  // beside the one of stream 1.
  EXPECT_EQ(tags, "Author=A/None WM/Composer=C/None WM/Composer=Stream One/1 WM/Year=1999/None\n");
}

// Write must refuse before it opens the file for writing, so the bytes are compared as well as the
// result.
TEST_F(WmaTagWriterTest, ProtectedFilesAreNeverWritten) {
  const std::string file = Copy("protected.wma");
  const std::string before = ReadFileBytes(file);
  WmaTagWriter writer(file);
  writer.SetTag("title", "x");
  EXPECT_EQ(writer.Write(), E_ACCESSDENIED);
  EXPECT_EQ(ReadFileBytes(file), before);
}

}  // namespace
}  // namespace ostak

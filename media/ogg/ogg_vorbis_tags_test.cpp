// Tests of the Ogg Vorbis tag reader and writer over files made by oggenc and mutagen. What the
// writer produces is read back by vorbiscomment and checked by ogginfo and by a page walker
// written from the Ogg layout (tools/audio_oracle.py), which also computes the expected rid.
#include "media/ogg/ogg_vorbis_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <filesystem>
#include <sstream>

#include "media/ogg/vorbis_names.h"
#include "testing/audio_tags.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

using test_support::AudioData;
using test_support::Oracle;
using test_support::ReadFileBytes;
using test_support::RecordingTagSink;
using test_support::Shell;
using test_support::TempDir;
using test_support::WriteFileBytes;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the name table alone, then runs the reader and the writer over prepared files. The reader
// tests compare what the sink recorded with known values, and the rid with one computed by a
// separate tool. The writer tests queue pairs with SetTag, call Write, and then look at the same
// path with outside programs and with a new reader, so that a mistake shared by reader and writer
// still shows. Damaged or foreign input must end in E_CORRUPT_DATA, and for the writer the file's
// bytes must stay as they were.
TEST(VorbisNamesTest, TableMapsBothWays) {
  EXPECT_EQ(AttributeToCommentName("year"), "date");
  EXPECT_EQ(AttributeToCommentName("duration"), "");
  EXPECT_EQ(AttributeToCommentName("artist"), "artist");
  EXPECT_EQ(CommentNameToAttribute("tracknumber"), "tracknr");
  EXPECT_EQ(CommentNameToAttribute("replaygain_track_gain"), "replay_gain_radio");
  EXPECT_EQ(CommentNameToAttribute("codec"), "");
  EXPECT_EQ(CommentNameToAttribute("path"), "");
  EXPECT_EQ(CommentNameToAttribute("composer"), "composer");
}

TEST(OggVorbisTagReaderTest, ReportsCommentsStreamFactsAndRid) {
  const std::string file = AudioData("tagged.ogg");
  OggVorbisTagReader reader(file);
  RecordingTagSink sink;
  ASSERT_EQ(reader.ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Song One");
  EXPECT_EQ(sink.Str("artist"), "b");  // ARTIST=a then Artist=b: the later one stays
  EXPECT_EQ(sink.Str("source"), "Album X");
  EXPECT_EQ(sink.Str("year"), "1999");
  EXPECT_EQ(sink.Str("tracknr"), "7");
  EXPECT_EQ(sink.Str("replay_gain_radio"), "-3.20 dB");
  EXPECT_EQ(sink.Str("composer"), "Comp");
  EXPECT_EQ(sink.Str("mood"), "calm");
  EXPECT_EQ(sink.Str("codec"), "vorbis");
  EXPECT_EQ(sink.Int("samplerate"), 8000);
  EXPECT_NEAR(sink.Int("duration"), 300, 2);  // the DURATION=5 comment is ignored
  EXPECT_THAT(sink.Str("bitrate"), ::testing::StartsWith("vm"));
  // The inner call answers where the audio starts, and the outer one computes the rid from that
  // offset, so the expected value owes nothing to the reader's own page parsing.
  const std::string expected = Oracle("rid " + file + " " + Oracle("ogg-audio-start " + file));
  EXPECT_EQ(sink.Str("rid"), expected);
  std::string rid;
  // ComputeRid on its own must agree with the rid that ReadTags reports, as either may supply the
  // value for the same file.
  ASSERT_EQ(reader.ComputeRid(file, &rid), S_OK);
  EXPECT_EQ(rid, expected);

  // With the rid switched off the field must be absent, not reported as an empty text.
  RecordingTagSink no_rid;
  reader.SetComputeRid(false);
  ASSERT_EQ(reader.ReadTags(file, &no_rid), S_OK);
  EXPECT_FALSE(no_rid.Has("rid"));
}

TEST(OggVorbisTagReaderTest, BitrateTextsAndMissingTitle) {
  struct Case {
    const char* file;
    const char* bitrate;
  } cases[] = {{"cbr128.ogg", "fs128"}, {"vbr112.ogg", "vs112"}};
  for (const Case& c : cases) {
    RecordingTagSink sink;
    ASSERT_EQ(OggVorbisTagReader(AudioData(c.file)).ReadTags(AudioData(c.file), &sink), S_OK) << c.file;
    EXPECT_EQ(sink.Str("bitrate"), c.bitrate) << c.file;
    EXPECT_EQ(sink.Int("samplerate"), 44100);
  }
  // A missing title is left unreported and nothing is put in its place; the artist shows that the
  // comments were still read.
  RecordingTagSink sink;
  ASSERT_EQ(OggVorbisTagReader(AudioData("untitled.ogg")).ReadTags(AudioData("untitled.ogg"), &sink), S_OK);
  EXPECT_FALSE(sink.Has("title"));
  EXPECT_EQ(sink.Str("artist"), "Nobody");
}

TEST(OggVorbisTagReaderTest, Id3TagInFrontHidesCommentsAndMovesTheRid) {
  const std::string file = AudioData("id3_prefixed.ogg");
  RecordingTagSink sink;
  ASSERT_EQ(OggVorbisTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Id3 Title");
  EXPECT_EQ(sink.Str("artist"), "Id3 Artist");
  // The tag replaces the comments as a whole. A field the tag lacks is not filled in from them,
  // while the codec below still comes from the stream.
  EXPECT_FALSE(sink.Has("tracknr"));
  EXPECT_EQ(sink.Str("codec"), "vorbis");
  // The same audio bytes as tagged.ogg after the tag: the same rid.
  std::string plain;
  ASSERT_EQ(OggVorbisTagReader(AudioData("tagged.ogg")).ComputeRid(AudioData("tagged.ogg"), &plain), S_OK);
  EXPECT_EQ(sink.Str("rid"), plain);
}

// Both inputs end before the three header packets are complete: one holds no page at all, the
// other is cut after 200 bytes. A read loop that kept asking for more data at the end of the input
// would hang here instead of returning.
TEST(OggVorbisTagReaderTest, DamagedInputFailsWithoutWaiting) {
  TempDir dir("ogg");
  const std::string whole = ReadFileBytes(AudioData("tagged.ogg"));
  const std::string garbage = dir.File("garbage.ogg");
  ASSERT_TRUE(WriteFileBytes(garbage, std::string(5000, 'x')));
  const std::string truncated = dir.File("truncated.ogg");
  ASSERT_TRUE(WriteFileBytes(truncated, whole.substr(0, 200)));
  for (const std::string& file : {garbage, truncated}) {
    RecordingTagSink sink;
    EXPECT_EQ(OggVorbisTagReader(file).ReadTags(file, &sink), E_CORRUPT_DATA) << file;
    std::string rid;
    EXPECT_EQ(OggVorbisTagReader(file).ComputeRid(file, &rid), E_CORRUPT_DATA) << file;
  }
}

// Gives the writer tests Copy(), so that Write() replaces a copy and the prepared files stay
// usable for the other tests.
class OggVorbisTagWriterTest : public test_support::AudioCopyTest {
 protected:
  OggVorbisTagWriterTest() : AudioCopyTest("oggw") {}
};

TEST_F(OggVorbisTagWriterTest, ReplacesNamedCommentsAndKeepsTheRest) {
  const std::string file = Copy("tagged.ogg");
  std::string rid_before;
  ASSERT_EQ(OggVorbisTagReader(file).ComputeRid(file, &rid_before), S_OK);
  OggVorbisTagWriter writer(file);
  // Setting a name twice keeps one pair with the later value, so the listing below has a single
  // title.
  writer.SetTag("title", "First");
  writer.SetTag("title", "New Title");
  writer.SetTag("artist", "");         // removes ARTIST and Artist
  writer.SetTag("year", "2020");       // DATE
  writer.SetTag("duration", "12345");  // never written
  writer.SetTag("comment", "caf\xc3\xa9");
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));

  const std::string listed = Shell("vorbiscomment -l '" + file + "'");
  // The stored pairs come out in the map's order of attribute names (comment, title, year), which
  // puts "date" after "title". The old comments follow in their old order and letter case.
  // DURATION=5 survives because "duration" has no comment name, so the stored pair neither writes
  // a comment nor removes one.
  EXPECT_EQ(listed,
            "ENCODER=libvorbis-1.0\ncomment=caf\xc3\xa9\ntitle=New Title\ndate=2020\nALBUM=Album X\n"
            "TRACKNUMBER=7\nREPLAYGAIN_TRACK_GAIN=-3.20 dB\nDURATION=5\nCOMPOSER=Comp\nGENRE=Jazz\nMOOD=calm\n");
  EXPECT_THAT(Shell("ogginfo '" + file + "' 2>&1"), Not(HasSubstr("WARNING")));
  std::string rid_after;
  ASSERT_EQ(OggVorbisTagReader(file).ComputeRid(file, &rid_after), S_OK);
  EXPECT_EQ(rid_after, rid_before);  // the audio pages are copied unchanged
}

TEST_F(OggVorbisTagWriterTest, GrowingHeaderRenumbersLaterPages) {
  const std::string file = Copy("cbr128.ogg");
  // A page holds at most 255 segments of 255 bytes, so this comment packet must spill onto a
  // second page and push the audio page back by one.
  const std::string big(70000, 'c');  // more than one page can hold (65,025 bytes)
  OggVorbisTagWriter writer(file);
  writer.SetTag("comment", big);
  ASSERT_EQ(writer.Write(), S_OK);
  const std::string pages = Oracle("ogg-pages " + file);
  EXPECT_THAT(pages, Not(HasSubstr("bad")));
  // Sequence numbers run 0, 1, 2, ... without a gap.
  std::istringstream lines(pages);
  // Counts the pages as it checks them: after the loop it equals the number of pages, provided the
  // numbering began at 0.
  uint32_t serial = 0, sequence = 0, expected = 0;
  std::string crc;
  while (lines >> serial >> sequence >> crc) EXPECT_EQ(sequence, expected++);
  EXPECT_EQ(expected, 4u);  // the audio page moved from 2 to 3
  EXPECT_THAT(Shell("ogginfo '" + file + "' 2>&1"), Not(HasSubstr("WARNING")));
  EXPECT_THAT(Shell("vorbiscomment -l '" + file + "'"), HasSubstr("comment=" + big + "\n"));
  RecordingTagSink sink;
  ASSERT_EQ(OggVorbisTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("comment"), big);
  EXPECT_EQ(sink.Str("bitrate"), "fs128");
  // A decoder takes every audio packet without complaint.
  EXPECT_EQ(Shell("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");

  // And back to a small header: the pages are numbered down again.
  OggVorbisTagWriter shrink(file);
  // The empty value removes the 70,000-byte comment, so the header needs fewer pages and the later
  // ones must move back down, with new checksums again.
  shrink.SetTag("comment", "");
  ASSERT_EQ(shrink.Write(), S_OK);
  EXPECT_THAT(Oracle("ogg-pages " + file), Not(HasSubstr("bad")));
  EXPECT_THAT(Shell("ogginfo '" + file + "' 2>&1"), Not(HasSubstr("WARNING")));
}

TEST_F(OggVorbisTagWriterTest, Id3TagInFrontIsDroppedSoTheNewCommentsCount) {
  const std::string file = Copy("id3_prefixed.ogg");
  OggVorbisTagWriter writer(file);
  writer.SetTag("title", "Comment Title");
  ASSERT_EQ(writer.Write(), S_OK);
  // The Ogg data must begin at byte 0. Were the ID3v2 tag kept, the reader would prefer it and the
  // title just written would stay hidden.
  EXPECT_EQ(ReadFileBytes(file).substr(0, 4), "OggS");
  EXPECT_THAT(Shell("ogginfo '" + file + "' 2>&1"), Not(HasSubstr("WARNING")));
  RecordingTagSink sink;
  ASSERT_EQ(OggVorbisTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Comment Title");
}

TEST_F(OggVorbisTagWriterTest, RefusesStreamsThatAreNotVorbisAndLeavesThemAlone) {
  // The second packet's type byte changed from 3 (comment header) to 4, CRC made right.
  const std::string file = Copy("tagged.ogg");
  std::string bytes = ReadFileBytes(file);
  // The search starts at 4 to step over the capture pattern of the first page, which stands at
  // offset 0.
  const size_t second = bytes.find("OggS", 4);
  ASSERT_NE(second, std::string::npos);
  // A page header is 27 bytes plus one length byte per segment, and byte 26 holds the segment
  // count: with 20 segments the body starts 47 bytes after the pattern. The cast matters because a
  // count above 127 would be negative where char is signed.
  const size_t body = second + 27 + static_cast<uint8_t>(bytes[second + 26]);
  ASSERT_EQ(bytes[body], 3);
  bytes[body] = 4;
  ogg_page page;
  std::string header = bytes.substr(second, body - second);
  size_t body_len = 0;
  // The body length is the sum of the segment lengths; 255, 255 and 10 make 520 bytes.
  for (int i = 0; i < static_cast<uint8_t>(bytes[second + 26]); ++i) body_len += static_cast<uint8_t>(header[27 + i]);
  std::string page_body = bytes.substr(body, body_len);
  // The page only points into the two strings, so they must stay alive and unmoved until the
  // checksum is set.
  page.header = reinterpret_cast<unsigned char*>(header.data());
  page.header_len = static_cast<long>(header.size());
  page.body = reinterpret_cast<unsigned char*>(page_body.data());
  page.body_len = static_cast<long>(page_body.size());
  // Writes the checksum into the header string in place. With a stale checksum libogg would reject
  // the page, and the test would no longer reach the check of the packet type.
  ogg_page_checksum_set(&page);
  // The replacements are as long as the originals, so the offsets found above still hold for the
  // second one.
  bytes.replace(second, header.size(), header);
  bytes.replace(body, page_body.size(), page_body);
  ASSERT_TRUE(WriteFileBytes(file, bytes));

  const std::string truncated = dir_.File("short.ogg");
  ASSERT_TRUE(WriteFileBytes(truncated, ReadFileBytes(AudioData("tagged.ogg")).substr(0, 100)));
  for (const std::string& path : {file, truncated}) {
    const std::string before = ReadFileBytes(path);
    OggVorbisTagWriter writer(path);
    writer.SetTag("title", "x");
    EXPECT_EQ(writer.Write(), E_CORRUPT_DATA) << path;
    // A refused write must leave neither a changed file nor a ".new" file beside it.
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  }
}

}  // namespace
}  // namespace ostak

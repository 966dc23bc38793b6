// Tests of the FLAC tag reader and writer over files made by flac, metaflac and mutagen.
// metaflac reads back what the writer wrote, `flac -t` checks the audio, and the expected rid
// comes from tools/audio_oracle.py.
#include "media/flac/flac_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/streams.h"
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
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A stream over bytes whose reads fail once `fail_after` bytes were delivered.
class FailingStream : public StringStream {
 public:
  // The limit is a position counted from the start of the bytes.
  FailingStream(std::string bytes, uint64_t fail_after) : StringStream(std::move(bytes)), fail_after_(fail_after) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    uint64_t position = 0;
    Tell(&position);
    // Judged by the length asked for, not by what is left: with a limit of 100, a read of 50 at
    // position 60 fails as a whole and delivers nothing.
    if (position + length > fail_after_) {
      *count = 0;
      return E_ACCESSDENIED;
    }
    return StringStream::Read(dst, length, count);
  }

 private:
  uint64_t fail_after_;
};

std::string ExpectedRid(const std::string& file) {
  // The inner call finds where the audio starts and the outer one computes the rid from there, so
  // the expected value does not come from the code under test.
  return Oracle("rid " + file + " " + Oracle("flac-audio-start " + file));
}

TEST(FlacTagReaderTest, ReportsCommentsStreamFactsAndRid) {
  const std::string file = AudioData("tagged.flac");
  RecordingTagSink sink;
  ASSERT_EQ(FlacTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Flac Song");
  EXPECT_EQ(sink.Str("artist"), "Flac Artist");
  EXPECT_EQ(sink.Str("source"), "Flac Album");
  EXPECT_EQ(sink.Str("tracknr"), "7");
  EXPECT_EQ(sink.Str("year"), "2005");  // DATE=2004 then date=2005
  EXPECT_EQ(sink.Str("replay_gain_radio"), "-1.50 dB");
  EXPECT_EQ(sink.Str("subtitle"), "Live");
  EXPECT_EQ(sink.Str("codec"), "flac");  // CODEC=bogus and PATH=bogus are ignored
  EXPECT_FALSE(sink.Has("path"));
  EXPECT_EQ(sink.Int("samplerate"), 8000);
  EXPECT_EQ(sink.Int("duration"), 300);
  const auto size = std::filesystem::file_size(file);
  EXPECT_EQ(sink.Int("length"), static_cast<int32_t>(size));
  // The whole file size goes into the rate, and "m" stands for the single channel.
  EXPECT_EQ(sink.Str("bitrate"), "vm" + std::to_string(size * 8000 / 300 / 1000));
  EXPECT_EQ(sink.Str("rid"), ExpectedRid(file));
  std::string rid;
  // ComputeRid runs its own pass without a sink and must reach the same audio bytes as ReadTags.
  ASSERT_EQ(FlacTagReader(file).ComputeRid(file, &rid), S_OK);
  EXPECT_EQ(rid, sink.Str("rid"));
}

TEST(FlacTagReaderTest, Id3TagInFrontHidesTheComments) {
  const std::string file = AudioData("id3_prefixed.flac");
  RecordingTagSink sink;
  ASSERT_EQ(FlacTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("title"), "Id3 Flac Title");
  EXPECT_EQ(sink.Str("artist"), "Id3 Flac Artist");
  // Comments do not fill in names the ID3 tag lacks: the block is left out as a whole.
  EXPECT_FALSE(sink.Has("replay_gain_radio"));
  EXPECT_EQ(sink.Str("codec"), "flac");
  EXPECT_EQ(sink.Int("samplerate"), 8000);
  // The audio frames are those of tagged.flac.
  EXPECT_EQ(sink.Str("rid"), ExpectedRid(AudioData("tagged.flac")));
  // Both files give one rid, since neither the ID3v2 tag nor the metadata blocks count towards it.
  EXPECT_EQ(sink.Str("rid"), ExpectedRid(file));

  FlacTagReader no_rid(file);
  // With the rid switched off, neither the ID3 step nor the FLAC pass may report one.
  no_rid.SetComputeRid(false);
  RecordingTagSink without;
  ASSERT_EQ(no_rid.ReadTags(file, &without), S_OK);
  EXPECT_FALSE(without.Has("rid"));
  EXPECT_EQ(without.Str("title"), "Id3 Flac Title");
}

TEST(FlacTagReaderTest, ZeroSampleRateAndDamagedInput) {
  TempDir dir("flac");
  std::string bytes = ReadFileBytes(AudioData("tagged.flac"));
  // STREAMINFO data starts at 8; the sample rate is the top 20 bits of bytes 10-12.
  bytes[8 + 10] = 0;
  bytes[8 + 11] = 0;
  // The low four bits hold the channel count and the top bit of the sample size. They are kept, so
  // the file still reads as mono.
  bytes[8 + 12] = static_cast<char>(bytes[8 + 12] & 0x0F);
  const std::string zero_rate = dir.File("zero.flac");
  ASSERT_TRUE(WriteFileBytes(zero_rate, bytes));
  RecordingTagSink sink;
  ASSERT_EQ(FlacTagReader(zero_rate).ReadTags(zero_rate, &sink), S_OK);
  // A rate of zero gives a duration of 0 instead of a division by zero.
  EXPECT_EQ(sink.Int("duration"), 0);
  // The channel letter is still there, but without a duration no number follows it.
  EXPECT_EQ(sink.Str("bitrate"), "vm");

  const std::string garbage = dir.File("garbage.flac");
  ASSERT_TRUE(WriteFileBytes(garbage, std::string(3000, 'g')));
  RecordingTagSink none;
  // No STREAMINFO block is ever found in these bytes, which is what marks them as no FLAC stream.
  EXPECT_EQ(FlacTagReader(garbage).ReadTags(garbage, &none), E_CORRUPT_DATA);
  std::string rid;
  EXPECT_EQ(FlacTagReader(garbage).ComputeRid(garbage, &rid), E_CORRUPT_DATA);

  // A failing read inside the metadata is the answer, and nothing after it is reported.
  FailingStream failing(ReadFileBytes(AudioData("tagged.flac")), 100);
  RecordingTagSink partial;
  EXPECT_EQ(FlacTagReader("x.flac").ReadTags(&failing, &partial), E_ACCESSDENIED);
  EXPECT_FALSE(partial.Has("title"));
  // There is no ID3 step on this path, so the error comes through the read callback and must not
  // turn into E_CORRUPT_DATA. ComputeRid seeks to 0 first, so the used stream can serve again.
  EXPECT_EQ(FlacTagReader("x.flac").ComputeRid(&failing, &rid), E_ACCESSDENIED);
}

class FlacTagWriterTest : public test_support::AudioCopyTest {
 protected:
  // The tests below write to copies or to files in dir_, not to the shared audio data.
  FlacTagWriterTest() : AudioCopyTest("flacw") {}
};

TEST_F(FlacTagWriterTest, ReplacesNamedCommentsKeepsTheRestAndTheAudio) {
  const std::string file = Copy("tagged.flac");
  // Taken before the write, to show afterwards that the audio frames are unchanged.
  const std::string rid_before = ExpectedRid(file);
  FlacTagWriter writer(file);
  writer.SetTag("year", "");  // removes DATE and date
  writer.SetTag("title", "New");
  writer.SetTag("tracknr", "8");
  writer.SetTag("codec", "flac");  // never written
  writer.SetTag("comment", "caf\xc3\xa9");
  ASSERT_EQ(writer.Write(), S_OK);
  // The three new comments come first, in reverse map order, because each is inserted at the
  // front. The others keep their order and case, and CODEC=bogus stays because the attribute codec
  // has no comment name.
  EXPECT_EQ(Shell("metaflac --export-tags-to=- '" + file + "'"),
            "tracknumber=8\ntitle=New\ncomment=caf\xc3\xa9\nARTIST=Flac Artist\nALBUM=Flac Album\n"
            "REPLAYGAIN_TRACK_GAIN=-1.50 dB\nCODEC=bogus\nPATH=bogus\nVERSION=Live\n");
  Shell("flac -s -t '" + file + "'");
  EXPECT_EQ(ExpectedRid(file), rid_before);

  // A comment larger than the padding: libFLAC rewrites the file.
  FlacTagWriter big(file);
  const std::string text(5000, 'x');
  big.SetTag("comment", text);
  ASSERT_EQ(big.Write(), S_OK);
  EXPECT_THAT(Shell("metaflac --export-tags-to=- '" + file + "'"), HasSubstr("comment=" + text + "\n"));
  Shell("flac -s -t '" + file + "'");
  RecordingTagSink sink;
  ASSERT_EQ(FlacTagReader(file).ReadTags(file, &sink), S_OK);
  EXPECT_EQ(sink.Str("comment"), text);
  // The frames now start at another offset, but the rid depends on their bytes alone.
  EXPECT_EQ(sink.Str("rid"), rid_before);
}

TEST_F(FlacTagWriterTest, RefusedCommentFailsTheWriteAndLeavesTheFile) {
  const std::string file = Copy("tagged.flac");
  const std::string before = ReadFileBytes(file);
  // One case for each rule: 0xff never occurs in UTF-8, "=" separates the name from the value, and
  // a control character is not allowed in a name.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"title", "bad \xff utf-8"}, {"odd=name", "x"}, {"t\x01tle", "x"}};
  for (const Case& c : cases) {
    FlacTagWriter writer(file);
    // Sorts before each of the bad names, so it has already been accepted when the other is
    // refused and must still not be written.
    writer.SetTag("artist", "fine");
    writer.SetTag(c.name, c.value);
    EXPECT_EQ(writer.Write(), E_INVALIDARG) << c.name;
    // The bytes are compared, so even a change that leaves the tags the same would show.
    EXPECT_EQ(ReadFileBytes(file), before);
  }
  const std::string garbage = dir_.File("garbage.flac");
  ASSERT_TRUE(WriteFileBytes(garbage, std::string(3000, 'g')));
  FlacTagWriter writer(garbage);
  writer.SetTag("title", "x");
  // The comment itself is legal, so the write gets as far as reading the metadata chain and fails
  // there. The writer answers E_FAIL where the reader says E_CORRUPT_DATA.
  EXPECT_EQ(writer.Write(), E_FAIL);
}

TEST_F(FlacTagWriterTest, Id3TagInFrontIsRefreshedToo) {
  const std::string file = Copy("id3_prefixed.flac");
  const std::string rid_before = ExpectedRid(file);
  FlacTagWriter writer(file);
  writer.SetTag("title", "Both");
  writer.SetTag("artist", "Band");
  ASSERT_EQ(writer.Write(), S_OK);
  // Reads the ID3v2 tag alone with mutagen: TIT2 is the title and TPE1 the artist. The comments
  // are checked separately below.
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3; t = ID3(sys.argv[1]); "
                  "print(t['TIT2'].text[0], t['TPE1'].text[0])\" '" +
                  file + "'"),
            "Both Band\n");
  const std::string tags = Shell("metaflac --export-tags-to=- '" + file + "'");
  // Artist is inserted first and title then goes in ahead of it.
  EXPECT_THAT(tags, StartsWith("title=Both\nartist=Band\n"));
  Shell("flac -s -t '" + file + "'");
  RecordingTagSink sink;
  ASSERT_EQ(FlacTagReader(file).ReadTags(file, &sink), S_OK);
  // The ID3v2 tag wins when reading, so this value comes from the refreshed tag and not from the
  // comment.
  EXPECT_EQ(sink.Str("title"), "Both");
  EXPECT_EQ(sink.Str("rid"), rid_before);
}

TEST_F(FlacTagWriterTest, FileWithoutCommentBlockGetsOne) {
  const std::string file = dir_.File("plain.flac");
  std::filesystem::copy_file(AudioData("tagged.flac"), file);
  Shell("metaflac --remove --block-type=VORBIS_COMMENT '" + file + "'");
  // Makes sure the block is really gone, as the writer would otherwise take its usual path of
  // editing an existing one.
  ASSERT_THAT(Shell("metaflac --list '" + file + "'"), Not(HasSubstr("VORBIS_COMMENT")));
  FlacTagWriter writer(file);
  writer.SetTag("artist", "Someone");
  ASSERT_EQ(writer.Write(), S_OK);
  // The block the writer created was inserted into the chain and holds the new comment first.
  EXPECT_THAT(Shell("metaflac --export-tags-to=- '" + file + "'"), StartsWith("artist=Someone\n"));
  Shell("flac -s -t '" + file + "'");
}

}  // namespace
}  // namespace ostak

// The ID3v2.3 writer: what mutagen reads back after writes over files of every ID3 version, in
// place and through the rewrite, the ID3v1 patch, and files left whole when a write fails.
#include "media/mpeg/id3_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/streams.h"
#include "media/mpeg/mp3_tag_reader.h"
#include "testing/audio_tags.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;
using test_support::Mp3Data;
using test_support::ReadFileBytes;
using test_support::RunCapturingOutput;
using test_support::SourceFile;
using test_support::WriteFileBytes;

uint64_t TagSize(const std::string& bytes) {
  if (bytes.compare(0, 3, "ID3") != 0) return 0;
  const auto b = [&](int i) { return static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])); };
  return 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9)) + ((b(5) & 0x10) ? 10 : 0);
}

bool HaveMutagen() {
  std::string out;
  return RunCapturingOutput("/usr/bin/python3 -c 'import mutagen' 2>&1", &out) == 0;
}

// mutagen's reading of the file (tools/mutagen_id3_dump.py), one line a frame.
std::vector<std::string> MutagenDump(const std::string& path) {
  const std::string out =
      test_support::Shell("/usr/bin/python3 '" + SourceFile("tools/mutagen_id3_dump.py") + "' '" + path + "' 2>&1");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

class Id3TagWriterTest : public test_support::AudioCopyTest {
 protected:
  Id3TagWriterTest() : AudioCopyTest("id3writer") {}
  void SetUp() override {
    if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  }
  // A copy of a file of tests/data/mp3 in the temporary folder.
  std::string Copy(const char* name) { return AudioCopyTest::Copy(Mp3Data(name)); }
  static HRESULT WriteTags(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tags) {
    return test_support::WriteTags<Id3TagWriter>(path, tags);
  }
};

TEST_F(Id3TagWriterTest, InPlaceWriteKeepsUnknownFramesAndPatchesId3v1) {
  const std::string path = Copy("v23_full.mp3");
  const std::string before = ReadFileBytes(path);
  ASSERT_EQ(WriteTags(path, {{"title", "New Title Ω"},
                             {"artist", "Café"},
                             {"comment", ""},
                             {"tracknr", "0"},
                             {"year", "2004"},
                             {"genre", "Jazz"},
                             {"fid", "288"},
                             {"length", "3280"}}),
            S_OK);
  const std::string after = ReadFileBytes(path);
  // In place: same size, the audio and everything after the tag untouched but the ID3v1 fields.
  ASSERT_EQ(after.size(), before.size());
  const uint64_t tag = TagSize(before);
  EXPECT_EQ(TagSize(after), tag);
  EXPECT_TRUE(after.substr(tag, after.size() - tag - 128) == before.substr(tag, before.size() - tag - 128));
  EXPECT_FALSE(fs::exists(path + ".new"));

  const std::vector<std::string> expected = {
      "v2.3",
      "TIT2|1|New Title Ω",  // UTF-16 with the mark FF FE
      "TPE1|0|Café",         // ISO-8859-1
      "TYER|0|2004",
      "TCON|0|Jazz",
      "TALB|1|First Album",
      "TIT3|1|ÿ-Ω",
      "PRIV|x@example.org|010203",
      "TXXX|1|MyKey|my value",
      "APIC|1|image/png|3|front|41",
      // ID3v1: the given fields patched, comment emptied, track 0 with byte 125 zero, Jazz is 8.
      // (a character outside ISO-8859-1 becomes '?').
      "v1|New Title ?|Café|First Album|2004||0|8",
  };
  EXPECT_EQ(MutagenDump(path), expected);
}

TEST_F(Id3TagWriterTest, AFileWithoutTagIsRewrittenWithPaddingThenFitsInPlace) {
  const std::string path = Copy("mpeg2_mono_junk.mp3");
  const std::string audio = ReadFileBytes(path);
  ASSERT_EQ(WriteTags(path, {{"title", "T"}, {"artist", "A"}}), S_OK);
  const std::string once = ReadFileBytes(path);
  const uint64_t frames = 2 * (10 + 1 + 1);
  EXPECT_EQ(TagSize(once), 10 + frames + Id3TagWriter::kRewritePadding);
  EXPECT_TRUE(once.substr(TagSize(once)) == audio);
  EXPECT_FALSE(fs::exists(path + ".new"));
  EXPECT_EQ(MutagenDump(path), (std::vector<std::string>{"v2.3", "TIT2|0|T", "TPE1|0|A", "v1 none"}));

  ASSERT_EQ(WriteTags(path, {{"title", "T"}, {"artist", "A"}}), S_OK);
  EXPECT_TRUE(ReadFileBytes(path) == once);

  // The reader finds the audio where it was.
  Mp3TagReader reader(path);
  std::string rid_after, rid_before;
  ASSERT_EQ(reader.ComputeRid(path, &rid_after), S_OK);
  StringStream original(audio);
  ASSERT_EQ(reader.ComputeRid(&original, &rid_before), S_OK);
  EXPECT_EQ(rid_after, rid_before);
}

TEST_F(Id3TagWriterTest, TagsOfOtherVersionsBecomeVersion23) {
  const struct {
    const char* file;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::string> expected;
  } kCases[] = {
      // v2.2: ids converted, the picture's image format becomes a MIME type, an id without a
      // v2.3 form is dropped.
      {"v22.mp3",
       {{"title", "Newer"}},
       {"v2.3", "TIT2|0|Newer", "TPE1|0|Old Artist", "TALB|0|Old Album", "TYER|0|1987", "COMM|0|eng||old comment",
        "APIC|0|image/jpeg|3|pic|12", "v1 none"}},
      // v2.4: UTF-8 texts re-encoded as UTF-16, the timestamp's year as TYER.
      {"v24_utf8.mp3",
       {{"artist", "Solo"}},
       {"v2.3", "TPE1|0|Solo", "TIT2|1|Ünïcødé ✓", "TPE2|1|The Band", "TYER|0|1999", "TMOO|1|calm", "TCON|1|Rock",
        "COMM|1|eng|d|ütf comment", "v1 none"}},
      // Tag-level unsynchronisation undone before the frames are copied.
      {"v23_unsync.mp3", {{"source", "Alb"}}, {"v2.3", "TALB|0|Alb", "TIT2|1|ÿes", "TPE1|0|Unsync Artist", "v1 none"}},
      // A frame's own unsynchronisation and length indicator undone; the footer goes with the
      // old tag.
      {"v24_unsync_footer.mp3", {{"source", "Alb"}}, {"v2.3", "TALB|0|Alb", "TIT2|1|ÿ4", "TPE1|0|Art 2.4", "v1 none"}},
  };
  for (const auto& c : kCases) {
    const std::string path = Copy(c.file);
    const std::string before = ReadFileBytes(path);
    ASSERT_EQ(WriteTags(path, c.tags), S_OK) << c.file;
    const std::string after = ReadFileBytes(path);
    EXPECT_TRUE(after.substr(TagSize(after)) == before.substr(TagSize(before))) << c.file;
    std::vector<std::string> dump = MutagenDump(path);
    // mutagen lists frames in its own order; compare as sets beyond the version line.
    std::sort(dump.begin() + 1, dump.end() - 1);
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin() + 1, expected.end() - 1);
    EXPECT_EQ(dump, expected) << c.file;
  }
}

TEST_F(Id3TagWriterTest, NewFramesComeFirstInSetTagOrder) {
  const std::string path = Copy("v23_full.mp3");
  ASSERT_EQ(WriteTags(path, {{"title", "X"}}), S_OK);
  const std::string after = ReadFileBytes(path);
  EXPECT_EQ(after.substr(10, 4), "TIT2");
  EXPECT_EQ(after.substr(20, 2), std::string("\0X", 2));
}

// A version 2.4 tag whose frame sizes are written as plain 32-bit numbers (some taggers did
// so): 200 is no syncsafe number at all, 256 reads as syncsafe 128, which lands inside the next
// frame.
std::string PlainSizedV24Tag() {
  const auto frame = [](const char* id, const std::string& body) {
    std::string f(id, 4);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(body.size() >> shift));
    f.append(2, '\0');
    return f + body;
  };
  std::string frames = frame("TIT2", "\x03" + std::string(199, 't'));
  frames += frame("TPE1", "\x03" + std::string(255, 'a'));
  frames += frame("COMM", std::string("\x03"
                                      "eng\0",
                                      5) +
                              "the comment");
  frames.append(64, '\0');
  std::string tag = "ID3";
  tag += std::string("\x04\x00\x00", 3);
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
  return tag + frames;
}

// The reader's title, artist and comment of a file.
std::vector<std::string> ReaderTags(const std::string& path) {
  test_support::RecordingTagSink sink;
  Mp3TagReader reader(path, true);
  reader.ReadTags(path, &sink);
  return {sink.Str("title"), sink.Str("artist"), sink.Str("comment"), sink.Str("genre")};
}

TEST_F(Id3TagWriterTest, EveryFrameReadIsKeptFromADamagedOrCutTag) {
  const std::string full = ReadFileBytes(Mp3Data("v23_full.mp3"));
  const uint64_t tag = TagSize(full);
  std::string claims_too_much = full;
  claims_too_much[6] = 0x01;  // the header claims 2 MiB: the audio lies inside the claimed tag
  const std::string mp3_frames = ReadFileBytes(Mp3Data("mpeg2_mono_junk.mp3")).substr(54, 2 * 208);
  std::string v24 = PlainSizedV24Tag();
  v24 += mp3_frames;
  const struct {
    const char* name;
    std::string bytes;
    std::string audio;  // bytes after the old frames that must stay
  } cases[] = {
      {"claims_too_much.mp3", claims_too_much, full.substr(tag, full.size() - tag - 128)},
      {"cut.mp3", full.substr(0, static_cast<size_t>(tag) - 40), ""},  // cut inside the last frame
      {"v24_plain_sizes.mp3", v24, mp3_frames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    ASSERT_TRUE(WriteFileBytes(path, c.bytes));
    std::vector<std::string> expected = ReaderTags(path);
    ASSERT_FALSE(expected[0].empty());
    ASSERT_FALSE(expected[1].empty());
    ASSERT_EQ(WriteTags(path, {{"genre", "Jazz"}}), S_OK);
    expected[3] = "Jazz";
    EXPECT_EQ(ReaderTags(path), expected);
    // mutagen reads the title and the artist from the new tag too.
    const std::vector<std::string> dump = MutagenDump(path);
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(dump[0], "v2.3");
    int kept = 0;
    for (const std::string& line : dump) {
      kept += line.starts_with("TIT2|") && line.ends_with(expected[0]);
      kept += line.starts_with("TPE1|") && line.ends_with(expected[1]);
    }
    EXPECT_EQ(kept, 2);
    // The audio after the old frames stays (the last 128 bytes hold the patched ID3v1 tag).
    EXPECT_NE(ReadFileBytes(path).find(c.audio), std::string::npos);
  }
}

TEST(Id3v24SizesTest, PlainSizesAreReadWhereSyncsafeOnesMissTheNextFrame) {
  const std::string bytes = PlainSizedV24Tag();
  StringStream stream(bytes);
  test_support::RecordingTagSink sink;
  Mp3TagReader reader("x.mp3", true);
  reader.ReadTags(&stream, &sink);
  EXPECT_EQ(sink.Str("title"), std::string(199, 't'));
  EXPECT_EQ(sink.Str("artist"), std::string(255, 'a'));
  EXPECT_EQ(sink.Str("comment"), "the comment");
  // mutagen, another reader, shows the same three frames.
  const test_support::TempDir dir("id3v24");
  ASSERT_TRUE(WriteFileBytes(dir.File("plain.mp3"), bytes));
  if (!HaveMutagen()) return;
  const std::vector<std::string> dump = MutagenDump(dir.File("plain.mp3"));
  EXPECT_EQ(dump.size(), 5u);
}

TEST_F(Id3TagWriterTest, Id3v1CommentKeepsItsThirtyBytesWithoutTrack) {
  // An ID3v1.0 tag (byte 125 not zero: the comment runs to byte 126) after two frames.
  std::string bytes = ReadFileBytes(Mp3Data("mpeg2_mono_junk.mp3")).substr(54, 2 * 208);
  std::string v1 = "TAG" + std::string(122, 'x') + "yz" + std::string(1, '\x11');
  bytes += v1;
  const std::string path = dir_.File("v10.mp3");
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  const std::string comment = "123456789012345678901234567890";
  ASSERT_EQ(WriteTags(path, {{"comment", comment}, {"genre", "no such genre"}}), S_OK);
  const std::string after = ReadFileBytes(path);
  EXPECT_EQ(after.substr(after.size() - 31, 30), comment);
  EXPECT_EQ(static_cast<uint8_t>(after.back()), 255);

  // With a track number the comment has 28 bytes and byte 125 is zero.
  ASSERT_EQ(WriteTags(path, {{"tracknr", "12"}, {"comment", comment}}), S_OK);
  const std::string again = ReadFileBytes(path);
  EXPECT_EQ(again.substr(again.size() - 31, 28), comment.substr(0, 28));
  EXPECT_EQ(again.substr(again.size() - 3, 2), std::string("\0\x0C", 2));
}

TEST_F(Id3TagWriterTest, AFailedRewriteLeavesTheFileAsItWas) {
  const std::string path = Copy("mpeg2_mono_junk.mp3");
  const std::string before = ReadFileBytes(path);
  fs::create_directory(path + ".new");  // the new file cannot be made
  EXPECT_TRUE(Failed(WriteTags(path, {{"title", "T"}})));
  EXPECT_TRUE(ReadFileBytes(path) == before);
  EXPECT_TRUE(fs::is_directory(path + ".new"));

  Id3TagWriter missing(dir_.File("absent.mp3"));
  missing.SetTag("title", "T");
  EXPECT_EQ(missing.Write(), HResultFromErrno(ENOENT));
  EXPECT_FALSE(fs::exists(dir_.File("absent.mp3")));
}

}  // namespace
}  // namespace ostak

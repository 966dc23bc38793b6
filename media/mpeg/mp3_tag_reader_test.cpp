// The MP3 tag reader over files written by mutagen and by the generator's byte-level builders
// (tests/data/mp3, tools/gen_mp3_test_data.py): the tags of every ID3 version, the precedence
// merge, the audio facts, the picture, the rid, and the insert rules.
#include "media/mpeg/mp3_tag_reader.h"

#include <gtest/gtest.h>

#include <map>

#include "core/md5.h"
#include "core/streams.h"
#include "media/handler_factory.h"
#include "testing/audio_tags.h"

namespace ostak {
namespace {

using test_support::ReadFileBytes;

using test_support::Mp3Data;

// Keeps every reported attribute as text in one map, so the tests compare integer and string
// attributes the same way. A name reported twice keeps its last value, so duplicates do not show
// up here.
class MapSink : public ITagSink {
 public:
  void SetInt(const std::string& name, int32_t value) override { values[name] = std::to_string(value); }
  void SetString(const std::string& name, const std::string& utf8) override { values[name] = utf8; }
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "<none>" : it->second;
  }
  std::map<std::string, std::string> values;
};

// The size of the file's ID3v2 tag read straight from its header.
uint64_t TagSize(const std::string& bytes) {
  // Without the "ID3" mark there is no leading tag and the audio may begin at 0. With it, the file
  // must hold at least the ten header bytes indexed below.
  if (bytes.compare(0, 3, "ID3") != 0) return 0;
  // The step through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  const auto b = [&](int i) { return static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])); };
  // The size is stored as four groups of 7 bits and does not count the header: size bytes 00 00 02
  // 01 give 2 * 128 + 1 = 257, so the tag takes 267 bytes. Flag bit 0x10 announces a footer of
  // another 10 bytes.
  return 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9)) + ((b(5) & 0x10) ? 10 : 0);
}

// Goes through the factory, so each case also depends on the extension selecting the right reader.
// The rid is off unless a test asks for it.
HRESULT Read(const char* name, MapSink* sink, bool rid = false) {
  std::unique_ptr<ITagReader> reader;
  EXPECT_EQ(CreateTagReader(Mp3Data(name), {}, &reader), S_OK);
  reader->SetComputeRid(rid);
  return reader->ReadTags(Mp3Data(name), sink);
}

TEST(Mp3TagReaderTest, TagsOfEveryVersionMergedByPrecedence) {
  // Only the attributes listed for a file are compared; others it may report are not looked at.
  const struct {
    const char* file;
    std::map<std::string, std::string> expected;
  } kCases[] = {
      {"v23_full.mp3",
       {{"title", "Café Tune"},
        {"artist", "Artist One"},
        {"source", "First Album"},
        {"year", "2003"},
        {"genre", "Rock"},  // "(17)"
        {"tracknr", "5/12"},
        {"file_id", "5/12"},
        {"comment", "A comment"},
        {"subtitle", "ÿ-Ω"},  // UTF-16 holding FF 00 in a tag without unsynchronisation
        {"options", "4096"},
        {"trailer", "128"}}},
      {"v24_utf8.mp3",
       {{"title", "Ünïcødé ✓"},
        {"artist", "The Band"},  // TPE2 without TPE1
        {"ensemble", "The Band"},
        {"mood", "calm"},
        {"genre", "Rock"},
        {"comment", "ütf comment"},
        {"year", "<none>"},  // TDRC is no year key
        {"trailer", "0"}}},
      {"v22.mp3",
       {{"title", "Old Title"},
        {"artist", "Old Artist"},
        {"source", "Old Album"},
        {"year", "1987"},
        {"comment", "old comment"},
        {"options", "4096"}}},
      {"v23_unsync.mp3", {{"title", "ÿes"}, {"artist", "Unsync Artist"}}},
      {"v24_unsync_footer.mp3", {{"title", "ÿ4"}, {"artist", "Art 2.4"}}},
      {"lyrics3.mp3",
       {{"title", "V1 Title"},
        {"artist", "V1 Artist"},
        {"source", "V1 Album"},
        {"comment", "v1 comment"},
        {"tracknr", "7"},
        {"year", "<none>"},   // "0000"
        {"genre", "<none>"},  // 255
        {"trailer", std::to_string(128 + 11 + 11 + 18 + 15)}}},
      {"My_Song.mp3", {{"title", "My Song"}, {"artist", "Somebody"}, {"year", "1977"}, {"genre", "Contemporary C"}}},
  };
  for (const auto& c : kCases) {
    // A fresh sink per file, or an attribute of the previous file would hide one that is missing
    // from this one.
    MapSink sink;
    EXPECT_EQ(Read(c.file, &sink), S_OK) << c.file;
    EXPECT_EQ(sink.Get("codec"), "mp3");
    for (const auto& [name, value] : c.expected) EXPECT_EQ(sink.Get(name), value) << c.file << " " << name;
  }
}

TEST(Mp3TagReaderTest, AudioFactsOfConstantAndVariableRateStreams) {
  // The first two letters of the bitrate text are compared as they stand, and the digits after
  // them are the kbit/s from which the expected duration is worked out.
  const struct {
    const char* file;
    uint64_t junk;  // bytes between the tag and the first frame
    const char* bitrate;
    int samplerate;
    int64_t duration;  // -1: (size - first frame) * 8 / kbps
    const char* copyright;
    const char* copy;
  } kCases[] = {
      {"v23_full.mp3", 0, "fs128", 44100, -1, "no", "no"},
      {"v24_unsync_footer.mp3", 0, "fs128", 44100, -1, "no", "no"},
      // 6 frames of 1152 samples; 2292 bytes over 6912 samples at 44100 Hz is 116 kbit/s.
      {"xing_vbr.mp3", 0, "vs116", 44100, 6 * 1152 * 1000 / 44100, "no", "no"},
      // The Info frame counts itself: 6 frames of 417 bytes (no padding) average 127 kbit/s.
      {"info_cbr.mp3", 0, "vs127", 44100, 6 * 1152 * 1000 / 44100, "no", "no"},
      {"vbri.mp3", 0, "vs148", 44100, 6 * 1152 * 1000 / 44100, "no", "no"},
      // Frames of 576 samples and 64 kbit/s, one channel, behind 54 bytes of junk.
      {"mpeg2_mono_junk.mp3", 54, "fm64", 22050, -1, "yes", "yes"},
  };
  for (const auto& c : kCases) {
    const std::string bytes = ReadFileBytes(Mp3Data(c.file));
    // TagSize decodes the header independently of the reader, so an error in the reader's own size
    // arithmetic cannot cancel out here.
    const uint64_t first = TagSize(bytes) + c.junk;
    MapSink sink;
    ASSERT_EQ(Read(c.file, &sink), S_OK) << c.file;
    EXPECT_EQ(sink.Get("offset"), std::to_string(first)) << c.file;
    EXPECT_EQ(sink.Get("bitrate"), c.bitrate) << c.file;
    EXPECT_EQ(sink.Get("samplerate"), std::to_string(c.samplerate)) << c.file;
    const int64_t kbps = std::stoi(std::string(c.bitrate).substr(2));
    // Bytes * 8 / kbps is already in milliseconds, since 1 kbit/s is one bit per millisecond. The
    // count runs to the end of the file, so for v23_full.mp3 it includes the 128 bytes of trailing
    // tag.
    const int64_t duration = c.duration >= 0 ? c.duration : (static_cast<int64_t>(bytes.size() - first)) * 8 / kbps;
    EXPECT_EQ(sink.Get("duration"), std::to_string(duration)) << c.file;
    EXPECT_EQ(sink.Get("copyright"), c.copyright) << c.file;
    EXPECT_EQ(sink.Get("copy"), c.copy) << c.file;
  }
}

TEST(Mp3TagReaderTest, NoConfirmedFrameReportsTheTagsThenFails) {
  // The tag of a real file with one frame only: nothing confirms it.
  std::string bytes = ReadFileBytes(Mp3Data("v23_full.mp3"));
  // 417 is the length of an unpadded 128 kbit/s frame at 44100 Hz (1152 * 128000 / 352800, rounded
  // down), so the data stops where a second header would be needed.
  bytes.resize(TagSize(bytes) + 417);
  StringStream stream(bytes);
  Mp3TagReader reader("cut.mp3");
  MapSink sink;
  EXPECT_EQ(reader.ReadTags(&stream, &sink), E_BAD_MP3);
  // The title must be there although the call failed: tags go to the sink before the audio is
  // scanned. The missing bitrate shows that no audio facts were reported.
  EXPECT_EQ(sink.Get("title"), "Café Tune");
  EXPECT_EQ(sink.Get("bitrate"), "<none>");
}

TEST(Mp3TagReaderTest, RidCoversTheAudioBetweenTheTags) {
  const std::string bytes = ReadFileBytes(Mp3Data("v23_full.mp3"));
  const uint64_t first = TagSize(bytes);
  Md5Digest direct;
  // The expected digest is taken straight from the file's bytes, leaving out the leading tag and
  // the 128 bytes at the end.
  direct.Compute(bytes.substr(first, bytes.size() - 128 - first));
  MapSink sink;
  ASSERT_EQ(Read("v23_full.mp3", &sink, true), S_OK);
  EXPECT_EQ(sink.Get("rid"), Md5Hex(direct.bytes()));
  Mp3TagReader reader(Mp3Data("v23_full.mp3"));
  std::string rid;
  // The rid computed on its own and the one reported along with the tags must agree, since both
  // cover the same range.
  ASSERT_EQ(reader.ComputeRid(Mp3Data("v23_full.mp3"), &rid), S_OK);
  EXPECT_EQ(rid, sink.Get("rid"));

  // Tags-only (an ID3v2 tag in front of another format): to the end of the file, no audio.
  Mp3TagReader tags_only(Mp3Data("v23_full.mp3"), true);
  MapSink only;
  ASSERT_EQ(tags_only.ReadTags(Mp3Data("v23_full.mp3"), &only), S_OK);
  // This time the range has no upper cut, so the 128 trailing bytes are hashed as well. That
  // matches the trailer of 0 expected below.
  direct.Compute(bytes.substr(first));
  // No SetComputeRid call precedes this, yet a rid is expected from the tags-only reader.
  EXPECT_EQ(only.Get("rid"), Md5Hex(direct.bytes()));
  EXPECT_EQ(only.Get("bitrate"), "<none>");
  EXPECT_EQ(only.Get("trailer"), "0");
  EXPECT_EQ(tags_only.audio_start(), first);
}

TEST(Mp3TagReaderTest, PictureStreamsGiveTheImageBytes) {
  for (const char* name : {"v23_full.mp3", "v22.mp3", "v24_utf8.mp3"}) {
    const std::string bytes = ReadFileBytes(Mp3Data(name));
    // Must outlive `picture`, which may be a window that reads through this stream.
    StringStream file(bytes);
    Mp3TagReader reader(name);
    std::unique_ptr<ISeekableStream> picture;
    ASSERT_EQ(reader.OpenPicture(&file, &picture), S_OK);
    // A file without a picture is a success with a null stream, not an error, so callers have to
    // test the pointer.
    if (std::string(name) == "v24_utf8.mp3") {
      EXPECT_EQ(picture, nullptr);
      continue;
    }
    ASSERT_NE(picture, nullptr) << name;
    uint64_t size = 0;
    picture->GetSize(&size);
    std::string image(size, '\0');
    ASSERT_EQ(ReadFully(picture.get(), image.data(), static_cast<uint32_t>(size)), S_OK);
    if (std::string(name) == "v22.mp3") {
      EXPECT_EQ(image, "\xFF\xD8\xFF\xE0jpegdata");
    } else {
      // The eight bytes of the PNG signature; together with the total of 41 they catch a window
      // that starts too early or ends too late.
      EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1A\n");
      EXPECT_EQ(image.size(), 41u);
    }
    // The window clamps its seeks.
    EXPECT_EQ(picture->Seek(size + 100), S_OK);
    uint64_t at = 0;
    picture->Tell(&at);
    // Seeking 100 bytes past the end succeeds and leaves the position at the end of the picture,
    // not in the file data behind it.
    EXPECT_EQ(at, size);
  }
}

TEST(Mp3TagReaderTest, ALargeTagIsReadPieceByPiece) {
  // Past 64 KiB the tag is not read whole: frames after a 300 KB picture are still found, and
  // the picture is given from the file. Also with version 4 plain (non-syncsafe) sizes.
  std::string image(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so a picture
  // read from an offset wrong by less than 256 bytes cannot compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
  for (const int major : {3, 4}) {
    SCOPED_TRACE(major);
    // Builds a ten-byte frame header (id, 32-bit big-endian size, two zero flag bytes) and the
    // body. The picture's size of 300018 is 00 04 93 F2; two of those bytes have the top bit set,
    // which a syncsafe number cannot have, so under version 4 the reader can tell that it is
    // plain.
    const auto frame = [](const char* id, const std::string& body) {
      std::string f(id, 4);
      for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(body.size() >> shift));
      f.append(2, '\0');
      return f + body;
    };
    // The explicit length is needed because the text starts with a zero byte, the encoding mark,
    // at which a C string would end.
    std::string frames = frame("TIT2", std::string("\0Big", 4));
    // The literal is split after \x03 because the "c" of "cover" is a hex digit and would be taken
    // into the escape. The 18 bytes are encoding, MIME type with its zero, picture type and
    // description with its zero.
    frames += frame("APIC", std::string("\0image/png\0\x03"
                                        "cover\0",
                                        18) +
                                image);
    frames += frame("TPE1", std::string("\0After", 6));
    // Zero padding inside the tag: it yields no frames but counts towards the tag size and so
    // towards "offset".
    frames.append(5000, '\0');
    std::string tag = "ID3";
    tag += static_cast<char>(major);
    tag += std::string(2, '\0');
    // The tag's own size is syncsafe in both versions: 305058 bytes of frames become 00 12 4F 22.
    for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
    // Cutting the 54 junk bytes puts the first frame directly behind the tag, so "offset" must be
    // 10 + 305058 = 305068.
    const std::string bytes = tag + frames + ReadFileBytes(Mp3Data("mpeg2_mono_junk.mp3")).substr(54);
    StringStream file(bytes);
    Mp3TagReader reader("big.mp3");
    reader.SetComputeRid(false);
    MapSink sink;
    reader.ReadTags(&file, &sink);
    EXPECT_EQ(sink.Get("title"), "Big");
    EXPECT_EQ(sink.Get("artist"), "After");
    EXPECT_EQ(sink.Get("options"), "4096");
    EXPECT_EQ(sink.Get("offset"), std::to_string(10 + frames.size()));
    std::unique_ptr<ISeekableStream> picture;
    ASSERT_EQ(reader.OpenPicture(&file, &picture), S_OK);
    ASSERT_NE(picture, nullptr);
    uint64_t size = 0;
    picture->GetSize(&size);
    ASSERT_EQ(size, image.size());
    std::string read(size, '\0');
    ASSERT_EQ(ReadFully(picture.get(), read.data(), static_cast<uint32_t>(size)), S_OK);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300000 bytes.
    EXPECT_TRUE(read == image);
  }
}

TEST(Mp3TagReaderTest, DamagedSizesEndTheScanInsideTheFile) {
  // A tag whose header claims more than the file, and a frame claiming more than the tag.
  std::string bytes = ReadFileBytes(Mp3Data("v23_full.mp3"));
  std::string huge = bytes;
  // The top size byte now adds 127 * 2^21 = 266338304 bytes to the claimed size, far more than the
  // file holds.
  huge[6] = 0x7F;
  StringStream a(huge);
  Mp3TagReader reader("x.mp3");
  MapSink sink;
  reader.SetComputeRid(false);
  reader.ReadTags(&a, &sink);
  EXPECT_EQ(sink.Get("title"), "Café Tune");
  // The end of the tag is cut back to the end of the file, while the frames that do lie in it are
  // still read.
  EXPECT_EQ(sink.Get("offset"), std::to_string(huge.size()));

  std::string frame_too_long = bytes;
  // Offset 14 is the ten-byte tag header plus the four-byte frame id, hence the top byte of the
  // first frame's size.
  frame_too_long[14] = 0x7F;  // first frame's size
  StringStream b(frame_too_long);
  MapSink sink2;
  // The same reader is used again, so nothing kept from the previous file may leak into this
  // result.
  reader.ReadTags(&b, &sink2);
  EXPECT_EQ(sink2.Get("title"), "Café Tune");  // the ID3v1 tag's (ISO-8859-1) title
  // The subtitle stands only in the ID3v2 tag, so its absence shows that the scan stopped at the
  // damaged frame.
  EXPECT_EQ(sink2.Get("subtitle"), "<none>");
}

TEST(Id3InsertRuleTest, GenreNumbersAndYears) {
  const struct {
    const char* key;
    const char* text;
    const char* stored;  // nullptr: not stored
  } kCases[] = {
      {"TCON", "(17)", "Rock"}, {"TCON", "(17)Rock", "Rock"}, {"TCON", "(200)", nullptr},
      {"TCON", "Rock", "Rock"}, {"TCON", "", nullptr},        {"1YER", "0000", nullptr},
      {"1YER", "1999", "1999"}, {"1YER", "abc", nullptr},     {"TIT2", "", ""},
  };
  // Each case starts with an empty map, because a key that is already present would keep its
  // earlier value.
  for (const auto& c : kCases) {
    Id3TagMap map;
    AddId3Tag(&map, c.key, c.text);
    auto it = map.find(std::string(c.key));
    // A null expectation means the key must be absent, while "" means stored but empty: an empty
    // title is kept and an empty genre is dropped.
    if (!c.stored) {
      EXPECT_EQ(it, map.end()) << c.key << " " << c.text;
    } else {
      ASSERT_NE(it, map.end()) << c.key << " " << c.text;
      EXPECT_EQ(it->second, c.stored);
    }
  }
  Id3TagMap map;
  AddId3Tag(&map, "TIT2", "first");
  AddId3Tag(&map, "TIT2", "second");
  // The first value wins, so the order in which tags are added decides which of them takes
  // precedence.
  EXPECT_EQ(map["TIT2"], "first");
  EXPECT_EQ(GenreName(148), "Sweetcorn Dub");
  // 148 is the last genre; numbers beyond either end of the list give an empty name.
  EXPECT_EQ(GenreName(149), "");
  EXPECT_EQ(GenreName(-1), "");
  EXPECT_EQ(GenreIndex("hip-HOP"), 7);
  // The lookup ignores case but needs the whole name; a prefix does not match.
  EXPECT_EQ(GenreIndex("Hip"), -1);
}

TEST(Mp3TagReaderTest, FactoryPicksTheMp3HandlersByExtensionInAnyCase) {
  for (const char* path : {"song.MP3", "song.Mp2", "a.mp3"}) {
    std::unique_ptr<ITagReader> reader;
    std::unique_ptr<ITagWriter> writer;
    ASSERT_EQ(CreateTagReader(path, {}, &reader), S_OK) << path;
    ASSERT_EQ(CreateTagWriter(path, {}, &writer), S_OK) << path;
    EXPECT_NE(dynamic_cast<Mp3TagReader*>(reader.get()), nullptr);
    EXPECT_EQ(reader->path(), path);
    EXPECT_EQ(writer->path(), path);
  }
  std::unique_ptr<ITagReader> reader;
  // An explicit type selects the reader even though the extension says nothing about MP3.
  EXPECT_EQ(CreateTagReader("x.dat", "mp3", &reader), S_OK);
}

}  // namespace
}  // namespace ostak

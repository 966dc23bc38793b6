// Tests of the player database image: the build's layout (checked by an independent reader and
// against an independently written image), the browse categories and cursors, enumeration back
// to attribute sets, and the refusals (bad images, oversized tables, duplicate or missing ids).
#include "player/pipe/player_database_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

// Only title, artist and year vary between tests; source, genre and track number are the same for
// each track, so those categories hold one shared value. The image takes only multiples of 16 as
// fid, and the refusal test passes others on purpose.
RefPtr<IAttributeSet> TrackBag(uint32_t fid, const std::string& title, const std::string& artist = "Artist",
                               int32_t year = 2000) {
  RefPtr<IAttributeSet> bag;
  AttributeBag::Create(&bag);
  bag->SetString("type", "tune");
  bag->SetString("codec", "mp3");
  bag->SetInt64("fid", fid);
  bag->SetString("title", title);
  bag->SetString("artist", artist);
  bag->SetString("source", "Album");
  bag->SetString("genre", "Rock");
  bag->SetInt("year", year);
  bag->SetInt("tracknr", 1);
  return bag;
}

// The record's name travels in "title". Type "playlist" gives a playlist record and "binary" a
// pako record, which enumeration hands back as type "pako".
RefPtr<IAttributeSet> ListBag(uint32_t fid, const std::string& type, const std::string& name, int64_t length) {
  RefPtr<IAttributeSet> bag;
  AttributeBag::Create(&bag);
  bag->SetString("type", type);
  bag->SetInt64("fid", fid);
  bag->SetString("title", name);
  bag->SetInt64("length", length);
  return bag;
}

// Copies the bytes, because GetImage returns a reference to a vector that the next successful
// build replaces; a snapshot taken before a refused call must not change with it.
std::string ImageBytes(const PlayerDatabaseImage& db) {
  return std::string(db.GetImage().begin(), db.GetImage().end());
}

// Writes the image to a temporary file and has the Python reader print it, so the layout is judged
// by code that shares nothing with the C++ reader. A non-zero exit fails the test and shows the
// tool's output. Needs python3 on the path.
std::string Dump(const std::string& image) {
  test_support::TempDir dir("player-db");
  EXPECT_TRUE(test_support::WriteFileBytes(dir.File("db"), image));
  std::string out;
  const std::string tool = std::string(OSTAK_TEST_DATA_DIR) + "/player_database/player_database_image.py";
  EXPECT_EQ(test_support::RunCapturingOutput("python3 '" + tool + "' dump '" + dir.File("db") + "'", &out), 0) << out;
  return out;
}

// The values (mode 0) of a category with the heading (mode 2) each lies under, as "H:value".
std::vector<std::string> Browse(const PlayerDatabaseReader& r, int32_t category) {
  std::vector<std::string> out;
  ImageCursor heads;
  std::vector<std::pair<uint32_t, std::string>> headings;
  // Start already stands on the first entry, so the body runs before the first Next. Any answer
  // other than kImageOk ends the walk, which makes an empty category give an empty list.
  for (int32_t at = r.Start(&heads, 2, category); at == kImageOk; at = r.Next(&heads)) {
    ImageValue v;
    EXPECT_EQ(r.GetValue(heads, &v), kImageOk);
    headings.emplace_back(heads.node, v.text);
  }
  ImageCursor values;
  for (int32_t at = r.Start(&values, 0, category); at == kImageOk; at = r.Next(&values)) {
    ImageValue v;
    EXPECT_EQ(r.GetValue(values, &v), kImageOk);
    std::string heading;
    // A value belongs to the last heading whose node lies before it in the image. This relies on
    // headings being walked in ascending position and on each heading's node preceding its values:
    // with nodes in the order H1, v1, H2, v2, the value v2 first matches H1 and is then
    // overwritten by H2.
    for (const auto& [node, label] : headings) {
      if (node < values.node) heading = label;
    }
    out.push_back(heading + ":" +
                  (PlayerDatabaseReader::CategoryType(category) == kImageNumber ? std::to_string(v.number) : v.text));
  }
  return out;
}

TEST(PlayerDatabaseImage, EmptyDatabaseHasNamedHeadingsAndNoValues) {
  PlayerDatabaseImage db;
  const PlayerDatabaseReader& r = db.reader();
  ASSERT_TRUE(r.valid());
  // Word 2 holds the position of the file-id table, and the first word of that table is its slot
  // count.
  EXPECT_EQ(r.Word(r.Word(2)), 0u);  // N = 0
  const char* names[] = {"title", "source", "artist", "genre", "year", "date", "playlist", "pako"};
  // Each category owns two header words from word 4 on: the head of its values, then the head of
  // its headings. Category 7 uses words 18 and 19, the last of the 20 header words. A heading's
  // text starts two words into its node.
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(r.Word(4 + 2 * c), kImageNone);
    ASSERT_NE(r.Word(5 + 2 * c), kImageNone);
    EXPECT_EQ(r.Text(r.Word(5 + 2 * c) + 2), names[c]);
    ImageCursor cursor;
    EXPECT_EQ(r.Start(&cursor, 1, c), kImageAbsent);
  }
  Dump(ImageBytes(db));
}

// Each AddRecords call rebuilds the image, so the expected order comes from the sort and not from
// the order of adding: "Abe" is added last and still comes first.
TEST(PlayerDatabaseImage, CategoriesGroupFoldedValuesUnderTheirHeadings) {
  PlayerDatabaseImage db;
  RefPtr<IAttributeSet> a = TrackBag(0x4010, "hello", "Zed", 1987);
  RefPtr<IAttributeSet> b = TrackBag(0x4020, "Hello", "Zed", 1989);
  RefPtr<IAttributeSet> c = TrackBag(0x4030, "...99 Luftballons", "Abe", 2001);
  ASSERT_EQ(db.AddRecords(a.get()), S_OK);
  ASSERT_EQ(db.AddRecords(b.get()), S_OK);
  ASSERT_EQ(db.AddRecords(c.get()), S_OK);
  const PlayerDatabaseReader& r = db.reader();
  // The two titles that differ in case share one node holding the first spelling and both ids.
  EXPECT_EQ(Browse(r, 0), (std::vector<std::string>{"9:...99 Luftballons", "H:hello"}));
  ImageCursor cursor;
  ASSERT_EQ(r.Start(&cursor, 1, 0), kImageOk);
  std::vector<uint32_t> fids;
  // Starts from kImageOk because Start has already placed the cursor on a record. Mode 1 gives
  // every id of one value node before moving to the next node, hence 0x4030 under "9" and then the
  // two ids that share "hello".
  for (int32_t at = kImageOk; at == kImageOk; at = r.Next(&cursor)) {
    uint32_t fid = 0;
    ASSERT_EQ(r.GetRecord(cursor, &fid), kImageOk);
    fids.push_back(fid);
  }
  EXPECT_EQ(fids, (std::vector<uint32_t>{0x4030, 0x4010, 0x4020}));
  EXPECT_EQ(Browse(r, 2), (std::vector<std::string>{"A:Abe", "Z:Zed"}));
  // Years are grouped by decade, so 1987 and 1989 are separate values under one heading.
  EXPECT_EQ(Browse(r, 4), (std::vector<std::string>{"1980s:1987", "1980s:1989", "2000s:2001"}));
  // Genres have no heading labels of their own, so the value lies under the heading that carries
  // the category's name.
  EXPECT_EQ(Browse(r, 3), (std::vector<std::string>{"genre:Rock"}));
  // Cursor refusals.
  EXPECT_EQ(r.Start(&cursor, 3, 0), kImageBadArgument);
  // Categories run from 0 to 7, so 8 is the first one out of range, as 3 is for the modes.
  EXPECT_EQ(r.Start(&cursor, 0, 8), kImageBadArgument);
  ASSERT_EQ(r.Start(&cursor, 0, 0), kImageOk);
  uint32_t fid = 0;
  // Only a mode 1 cursor stands on a record; this one walks value nodes.
  EXPECT_EQ(r.GetRecord(cursor, &fid), kImageWrongMode);
  ImageValue v;
  EXPECT_EQ(r.GetField(0x4020, 0, &v), kImageOk);
  // The track was added as "Hello", but its record refers to the shared title node, so the
  // spelling of the first track comes back.
  EXPECT_EQ(v.text, "hello");
  EXPECT_EQ(r.GetField(0x4040, 0, &v), kImageAbsent);
  // The record exists, so the refusal is due to the field number alone: fields run from 0 to 15.
  EXPECT_EQ(r.GetField(0x4020, 16, &v), kImageBadArgument);
}

TEST(PlayerDatabaseImage, HeadingLabels) {
  // Letters and digits by their Unicode class, folded as the sort folds them, upper-cased with
  // the full mapping; punctuation of any script is passed over.
  struct Case {
    int category;
    const char* text;
    const char* label;
  } cases[] = {
      {0, "  élan", "E"},
      {0, "Ωmega", "Ω"},
      {1, "яблоко", "Я"},
      {2, "Ёлка", "Е"},
      {0, "・dot", "D"},
      {0, "«¿ß?»", "SS"},
      {7, "ｗｉｄｅ", "W"},
      {6, "日本", "日"},
      {0, "…٣ arabic", "٣"},
      {0, "𝐀bold", "𝐀"},
      {2, "!!!", "?"},
      {6, "2pac", "2"},
      {0,
       "\xFF\xFE"
       "bad",
       "B"},
  };
  // In "«¿ß?»" the two leading marks are skipped and ß upper-cases to two letters, "SS". Folding
  // drops the marks of é and Ё, while the Arabic digit stays as written. Bytes that are not valid
  // UTF-8 are passed over like punctuation, and a text with no letter or digit at all gets "?".
  for (const Case& c : cases) EXPECT_EQ(BrowseHeadingLabel(c.category, c.text, 0), c.label) << c.text;
  // The year category labels by the number and not the text: 1987 drops its last digit to give
  // "1980s", and 999 is padded to four digits, "0990s". An empty label means that the value has no
  // heading of its own.
  EXPECT_EQ(BrowseHeadingLabel(4, "", 1987), "1980s");
  EXPECT_EQ(BrowseHeadingLabel(4, "", 999), "0990s");
  EXPECT_EQ(BrowseHeadingLabel(4, "", 9999), "");
  EXPECT_EQ(BrowseHeadingLabel(3, "Rock", 0), "");
  EXPECT_EQ(BrowseHeadingLabel(5, "", 5), "");
}

TEST(PlayerDatabaseImage, TuneTypeCodesBothWays) {
  struct Case {
    const char *type, *codec, *drm;
    int32_t code;
  } cases[] = {{"tune", "MP3", "", 0},  {"Tune", "wma", "", 1},  {"tune", "wma", "x", 2}, {"tune", "aac", "", 3},
               {"tune", "aclp", "", 4}, {"I2C", "", "", 5},      {"binary", "", "", 6},   {"playlist", "", "", 7},
               {"pako", "", "", 8},     {"tune", "ogg", "", 10}, {"other", "", "", 10}};
  // Type and codec match in any letter case. A non-empty drm text of any content turns wma from
  // code 1 into code 2, and unknown codecs and types alike end in code 10.
  for (const Case& c : cases) EXPECT_EQ(TuneTypeFromStrings(c.type, c.codec, c.drm), c.code) << c.type << c.codec;
  std::string type, codec, drm;
  TuneTypeToStrings(2, &type, &codec, &drm);
  // The drm text itself is not kept in the code: "x" above also gives code 2, which always reads
  // back as "msasf".
  EXPECT_EQ(type + "/" + codec + "/" + drm, "tune/wma/msasf");
  TuneTypeToStrings(9, &type, &codec, &drm);
  EXPECT_EQ(type, "preferences");
  TuneTypeToStrings(10, &type, &codec, &drm);
  EXPECT_EQ(type + codec + drm, "");
}

TEST(PlayerDatabaseImage, EnumerationGivesBackEveryField) {
  PlayerDatabaseImage db;
  RefPtr<IAttributeSet> t = TrackBag(0x4010, "Song", "Band", 1999);
  // 3 * 1048576 + 12345 = 3158073, which must come back exactly.
  t->SetInt64("length", 0x100000 * 3 + 12345);
  // The 59 seconds beyond a whole hour are there to be lost: 1440000059 comes back as 1440000000.
  t->SetInt64("ctime", 3600 * 400000 + 59);
  // Durations are cut to whole thousands and not rounded, so 215999 comes back as 215000.
  t->SetInt64("duration", 215999);
  t->SetString("bitrate", "vs192");
  // Replaces the "mp3" set by TrackBag; together with the drm text this exercises type code 2 in
  // both directions.
  t->SetString("codec", "wma");
  t->SetString("drm", "msasf");
  t->SetString("comment", "a comment of some length");
  t->SetInt64("fid_generation", 0x123456);
  t->SetString("rid", "00112233445566778899aabbccddeeff");
  t->SetInt("tracknr", 7);
  ASSERT_EQ(db.AddRecords(t.get()), S_OK);
  RefPtr<IAttributeSet> p = ListBag(0x120, "playlist", "Mix", 4321);
  RefPtr<IAttributeSet> k = ListBag(0x130, "binary", "Blob", 0x100001);
  ASSERT_EQ(db.AddRecords(p.get()), S_OK);
  ASSERT_EQ(db.AddRecords(k.get()), S_OK);
  // The playlist sits in slot 0x12 of the file-id table, flagged.
  const PlayerDatabaseReader& r = db.reader();
  // A file id's slot is the id divided by 16, so 0x120 lies in slot 0x12; the extra 1 steps over
  // the slot count at the start of the table.
  const uint32_t slot = r.Word(r.Word(2) + 1 + 0x12);
  EXPECT_NE(slot & kImageListFlag, 0u);
  // The flag must be masked off before the slot can serve as a position. Word 2 of a list record
  // is its kind, 6 for a playlist.
  EXPECT_EQ(r.Word((slot & ~kImageListFlag) + 2), 6u);

  std::vector<std::string> seen;
  ASSERT_EQ(db.Enumerate([&](IAttributeSet* s) {
    std::string line;
    for (const char* key : {"fid", "title", "artist", "source", "genre", "year", "tracknr", "ctime", "duration",
                            "length", "bitrate", "type", "codec", "drm", "comment", "fid_generation", "rid", "name"}) {
      // Absent fields are left out of the line, so the comparison also proves that tracks carry no
      // "name" and lists no track fields. Integers are read as decimal text: 0x4010 prints as
      // 16400.
      if (s->FindField(key) >= 0) line += std::string(key) + "=" + s->GetString(key) + " ";
    }
    seen.push_back(line);
    return S_OK;
  }),
            S_OK);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            "fid=16400 title=Song artist=Band source=Album genre=Rock year=1999 tracknr=7 ctime=1440000000 "
            "duration=215000 length=3158073 bitrate=vs192 type=tune codec=wma drm=msasf comment=a comment of some "
            "length fid_generation=1193046 rid=00112233445566778899aabbccddeeff ");
  EXPECT_EQ(seen[1], "fid=288 title=Mix length=4321 type=playlist name=Mix ");
  EXPECT_EQ(seen[2], "fid=304 title=Blob length=1048577 type=pako name=Blob ");
  // A negative answer stops the walk and is answered.
  int calls = 0;
  // The comma expression counts the call and then returns the error, so a count of 1 shows that
  // the two remaining records were not visited.
  EXPECT_EQ(db.Enumerate([&](IAttributeSet*) { return ++calls, E_ACCESSDENIED; }), E_ACCESSDENIED);
  EXPECT_EQ(calls, 1);
}

TEST(PlayerDatabaseImage, AnIndependentlyWrittenImageLoadsAndRebuildsByteForByte) {
  const std::string sample =
      test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/player_database/sample.pdb");
  ASSERT_FALSE(sample.empty());
  PlayerDatabaseImage db;
  ASSERT_EQ(db.Load(reinterpret_cast<const uint8_t*>(sample.data()), sample.size()), S_OK);
  EXPECT_EQ(db.track_count(), 2u);
  EXPECT_EQ(db.list_count(), 1u);
  // Load does not keep the given bytes but builds a new image from the records it read, so
  // equality here pins the whole layout, including the order in which nodes are written.
  EXPECT_EQ(ImageBytes(db), sample);
  // What the library builds, the independent reader reads the same way.
  EXPECT_EQ(Dump(ImageBytes(db)), Dump(sample));
}

TEST(PlayerDatabaseImage, BadImagesAreRefusedBeforeAnythingIsRead) {
  PlayerDatabaseImage db;
  RefPtr<IAttributeSet> t = TrackBag(0x10, "Keep");
  ASSERT_EQ(db.AddRecords(t.get()), S_OK);
  const std::string before = ImageBytes(db);
  std::string bad = before;
  // Words are little-endian, so byte 0 is the low byte of the magic and byte 3 the low byte of the
  // version.
  bad[0] ^= 1;  // magic
  EXPECT_EQ(db.Load(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), E_CORRUPT_DATA);
  bad = before;
  bad[3] = 2;  // version
  EXPECT_EQ(db.Load(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), E_CORRUPT_DATA);
  EXPECT_EQ(ImageBytes(db), before);
  // A file-id table claiming more slots than the image holds.
  bad = before;
  const uint32_t table = db.reader().Word(2);
  // Table positions count words, hence the factor 3 for the byte offset. The bytes FF FF 0F read
  // as 0x0FFFFF, a claim of 1048575 slots.
  bad[3 * table] = '\xFF';
  bad[3 * table + 1] = '\xFF';
  bad[3 * table + 2] = '\x0F';
  EXPECT_EQ(db.Load(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), E_CORRUPT_DATA);
  EXPECT_EQ(ImageBytes(db), before);
  PlayerDatabaseReader r;
  // Attach checks only the magic and version, so it accepts the bytes that Load has just refused.
  // The reader keeps a pointer to them, so the string must outlive its use.
  EXPECT_EQ(r.Attach(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), kImageOk);
  ImageValue v;
  // The slot of 0x10 itself was not altered; the lookup still finds nothing, because the table as
  // claimed does not fit the image.
  EXPECT_EQ(r.GetField(0x10, 0, &v), kImageAbsent);
  // An invalid image answers 6 everywhere.
  EXPECT_EQ(r.Attach(reinterpret_cast<const uint8_t*>("abcdef"), 6), kImageInvalid);
  ImageCursor cursor;
  EXPECT_EQ(r.GetField(0x10, 0, &v), kImageInvalid);
  EXPECT_EQ(r.Start(&cursor, 0, 0), kImageInvalid);
  // No image at all: the player has no database yet.
  EXPECT_EQ(db.Load(nullptr, 0), S_OK);
  // The earlier refusals kept the record; only the null image drops it.
  EXPECT_EQ(db.track_count(), 0u);
}

// An image cut short anywhere, as an interrupted read from the player leaves it, is refused
// and the records held stay: the file-id table comes last, so every cut loses some of it.
TEST(PlayerDatabaseImage, AnImageCutShortIsRefusedAtEveryCut) {
  PlayerDatabaseImage source;
  for (uint32_t i = 1; i <= 12; ++i) {
    RefPtr<IAttributeSet> t = TrackBag(0x10 * i, "Track " + std::to_string(i));
    ASSERT_EQ(source.AddRecords(t.get()), S_OK);
  }
  // Id 0x200 needs slot 32, so the table is much longer than the 13 records alone would require.
  RefPtr<IAttributeSet> list = ListBag(0x200, "playlist", "Mix", 10);
  ASSERT_EQ(source.AddRecords(list.get()), S_OK);
  const std::string whole = ImageBytes(source);
  PlayerDatabaseImage db;
  // Holds a record that differs from the source's, so that a wrongly accepted cut would show in
  // the final comparison.
  RefPtr<IAttributeSet> keep = TrackBag(0x10, "Keep");
  ASSERT_EQ(db.AddRecords(keep.get()), S_OK);
  const std::string before = ImageBytes(db);
  // Begins at 1 because 0 bytes means that the player has no database, which succeeds and drops
  // every record.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    ASSERT_EQ(db.Load(reinterpret_cast<const uint8_t*>(whole.data()), cut), E_CORRUPT_DATA) << cut;
    // The same cut padded with zeros, as a read of whole blocks delivers it, and, for cuts
    // before the file-id table, padded back to the image's own length.
    for (size_t size : {whole.size(), size_t{0x4000}}) {
      // Once the cut lies inside the table, padding to the full length can leave a slot count that
      // fits the size again, so refusal is not demanded there.
      if (size == whole.size() && cut >= 3 * size_t{source.reader().Word(2)}) continue;
      // The test image must stay smaller than 0x4000 bytes, or the unsigned size - cut would wrap.
      const std::string padded = whole.substr(0, cut) + std::string(size - cut, '\0');
      ASSERT_EQ(db.Load(reinterpret_cast<const uint8_t*>(padded.data()), padded.size()), E_CORRUPT_DATA) << cut;
    }
  }
  EXPECT_EQ(ImageBytes(db), before);
  ASSERT_EQ(db.Load(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()), S_OK);
  EXPECT_EQ(ImageBytes(db), whole);
}

// Both images use the same file id with different titles, so any reader state shared between them
// would make one answer with the other's text.
TEST(PlayerDatabaseImage, TwoImagesAreReadAtOnce) {
  PlayerDatabaseImage one, two;
  RefPtr<IAttributeSet> a = TrackBag(0x10, "One");
  RefPtr<IAttributeSet> b = TrackBag(0x10, "Two");
  ASSERT_EQ(one.AddRecords(a.get()), S_OK);
  ASSERT_EQ(two.AddRecords(b.get()), S_OK);
  ImageValue v1, v2;
  ASSERT_EQ(one.reader().GetField(0x10, 0, &v1), kImageOk);
  ASSERT_EQ(two.reader().GetField(0x10, 0, &v2), kImageOk);
  EXPECT_EQ(v1.text, "One");
  EXPECT_EQ(v2.text, "Two");
}

TEST(PlayerDatabaseImage, DuplicateMissingAndUnstorableIdsFailWithoutABuild) {
  PlayerDatabaseImage db;
  RefPtr<IAttributeSet> a = TrackBag(0x10, "A");
  ASSERT_EQ(db.AddRecords(a.get()), S_OK);
  const std::string before = ImageBytes(db);
  RefPtr<IAttributeSet> again = TrackBag(0x10, "B");
  EXPECT_EQ(db.AddRecords(again.get()), E_FAIL);
  RefPtr<IAttributeSet> missing = TrackBag(0x20, "C");
  EXPECT_EQ(db.UpdateRecords(missing.get()), E_FAIL);
  // 0x18 is not a multiple of 16; 0x1000000 is one, but lies just past the largest 24-bit value.
  for (uint32_t fid : {0x18u, 0x1000000u}) {
    RefPtr<IAttributeSet> odd = TrackBag(fid, "D");
    EXPECT_EQ(db.AddRecords(odd.get()), E_FAIL) << fid;
  }
  const uint32_t absent = 0x30;
  EXPECT_EQ(db.RemoveRecords(&absent, 1), E_FAIL);
  EXPECT_EQ(ImageBytes(db), before);
  // An update may turn a track into a playlist; removal then empties the image.
  RefPtr<IAttributeSet> list = ListBag(0x10, "playlist", "Now a list", 10);
  ASSERT_EQ(db.UpdateRecords(list.get()), S_OK);
  // The update changes the record's kind, so the id must leave the tracks as it enters the
  // playlists, or it would be held twice.
  EXPECT_EQ(db.track_count(), 0u);
  const uint32_t fid = 0x10;
  ASSERT_EQ(db.RemoveRecords(&fid, 1), S_OK);
  EXPECT_EQ(db.list_count(), 0u);
  PlayerDatabaseImage empty;
  // Equal bytes show that removing the last record leaves no trace, neither a node nor a table
  // slot.
  EXPECT_EQ(ImageBytes(db), ImageBytes(empty));
}

}  // namespace
}  // namespace ostak

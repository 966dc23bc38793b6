// Tests of the mass-storage content mapping: where new tracks and playlists go on a drive
// mapped to a temporary folder, patterns that would leave the drive, unique names claimed
// exclusively (also by racing threads), and records turned into file bags.
#include "player/msc/msc_content_mapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/paths.h"
#include "core/text.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "testing/mapped_drive.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// The fixed "source" and "tracknr" explain the expected default paths: a tune titled "Song"
// becomes Music\Album\03 - Song. "file_format" is set only when it is not empty, so items built
// without it take the default pattern of their type.
AttributeBagHolder Item(const char* type, const char* title, const char* codec = "", const char* file_format = "") {
  AttributeBagHolder item;
  item.SetString("type", type);
  item.SetString("title", title);
  item.SetString("source", "Album");
  item.SetInt("tracknr", 3);
  item.SetString("codec", codec);
  if (*file_format) item.SetString("file_format", file_format);
  return item;
}

// The temporary folder "e" mapped as E:, with "outside" beside it.
class MscContentMapping : public test_support::MappedDriveTest {
 protected:
  MscContentMapping() : MappedDriveTest("msc-mapping") {}
};

TEST(MscPlanItemPath, PatternsExtensionsAndFallbacks) {
  struct Case {
    const char* name;
    AttributeBagHolder item;
    const char* base;
    const char* extension;
  };
  // A "picture" has neither a default pattern nor an extension of its own, so its name comes from
  // "path". Only the last extension is dropped: "holiday.2024.jpg" gives "holiday.2024".
  AttributeBagHolder other = Item("picture", "x");
  other.SetString("path", "C:\\photos\\holiday.2024.jpg");
  // The pattern is only the title, and the title is empty, so it names no file and "take.one.wav"
  // supplies "take.one". The extension still follows the codec: ".flac", not ".wav".
  AttributeBagHolder untitled = Item("tune", "", "flac", "%N");
  untitled.SetString("path", "D:\\in\\take.one.wav");
  const Case cases[] = {
      {"track, default pattern", Item("tune", "Song", "MP3"), "E:\\Music\\Album\\03 - Song", ".mp3"},
      {"playlist, default pattern", Item("playlist", "P"), "E:\\Music\\P", ".m3u"},
      {"unknown codec", Item("tune", "Song", "aac"), "E:\\Music\\Album\\03 - Song", ""},
      {"own pattern, doubled and leading separators", Item("tune", "Song", "vorbis", "\\\\x//%A%N"), "E:\\x\\Song",
       ".ogg"},
      {"another type: the path's name", other, "E:\\holiday.2024", ""},
      {"no title: the path's name", untitled, "E:\\take.one", ".flac"},
      {"a title that tries to climb is only a name", Item("tune", "../../etc/x", "mp3", "%N"), "E:\\etcx", ".mp3"},
      {"a title of only dots after the number", Item("tune", "....", "mp3"), "E:\\Music\\Album\\03 - ", ".mp3"},
      {"only dots, no number", Item("tune", "....", "mp3", "%N"), "E:\\Track", ".mp3"},
      {"a playlist of only dots", Item("playlist", ". . ."), "E:\\Music\\Playlist", ".m3u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base, extension;
    // The drive letter goes in as lower-case 'e' while the expected paths begin with "E:\", so
    // this also checks that the letter is put in upper case.
    ASSERT_EQ(MscPlanItemPath(c.item, 'e', &base, &extension), S_OK);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(extension, c.extension);
  }
}

TEST(MscPlanItemPath, LongNamesAreCutInWholeCharactersToTheLimits) {
  std::string e_acute;
  // Each e-acute takes two bytes, so the title is 500 bytes long. By the name limit alone, 255
  // less ".mp3" and "_NN" leaves 248, and "03 - " takes 5 of them: the remaining 243 is odd, so a
  // cut by bytes would split a character.
  for (int i = 0; i < 250; ++i) e_acute += "\xC3\xA9";
  AttributeBagHolder long_album = Item("tune", "x", "mp3");
  long_album.SetString("source", std::string(300, 'a'));
  // Folder and title are 500 bytes each here, so they compete for the path limit and the folder
  // has to give way to leave the file name its minimum room.
  AttributeBagHolder both = Item("tune", e_acute.c_str(), "mp3");
  both.SetString("source", e_acute);
  struct Case {
    const char* name;
    AttributeBagHolder item;
    const char* file_start;  // the file name begins so
    size_t least;            // and keeps at least this many bytes
  };
  // The least sizes show which part was cut. "03 - x.mp3" is exactly 10 bytes, so with the long
  // album folder the file name must survive whole; with both parts long, at least 64 - 8 = 56
  // bytes of it must remain.
  const Case cases[] = {
      {"250 x e-acute", Item("tune", e_acute.c_str(), "mp3"), "03 - \xC3\xA9", 200},
      {"250 ASCII letters", Item("tune", std::string(250, 'x').c_str(), "mp3"), "03 - xxx", 200},
      {"a playlist of 250 letters", Item("playlist", std::string(250, 'x').c_str()), "xxx", 200},
      {"a 300-byte album folder", long_album, "03 - x.mp3", 10},
      {"a long album and a long title", both, "03 - \xC3\xA9", kMscMinNameRoom - 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base, extension;
    ASSERT_EQ(MscPlanItemPath(c.item, 'E', &base, &extension), S_OK);
    // A numbered name still fits the path limit; every name fits and is cut between characters.
    EXPECT_LT(base.size() + 3 + extension.size(), kMaxPath);
    EXPECT_NE(ClassifyText(base), 3) << "a cut inside a character";
    // Walks from the full path up to the three characters of "E:\" and checks each part by itself.
    // Only the file name is charged for "_NN" and the extension, because folders get neither.
    for (std::string part = base; part.size() > 3; part = GetDirectory(part)) {
      EXPECT_LE(GetFileName(part).size() + (part == base ? 3 + extension.size() : 0), kMscNameBytes);
    }
    const std::string file = GetFileName(base) + extension;
    EXPECT_TRUE(file.starts_with(c.file_start)) << file;
    EXPECT_GE(file.size(), c.least);
    // Cutting must shorten the name and not the extension, which is handed back separately and has
    // to come out whole.
    EXPECT_EQ(extension, std::string(c.item.GetString("type")) == "tune" ? ".mp3" : ".m3u");
  }
}

TEST(MscPlanItemPath, PatternsThatWouldLeaveTheDriveAreRefused) {
  const HRESULT invalid_name = HResultFromWin32(host::ERROR_INVALID_NAME);
  // The patterns cover both separators, ".." at the start, in the middle and after the file name,
  // a single ".", a drive letter and a colon inside a folder name. The title is a good one, so the
  // pattern alone causes the refusal.
  for (const char* pattern : {"..\\..\\etc\\%N", "Music\\..\\..\\%N", "Music\\.\\%N", "C:\\Windows\\%N", "x:y\\%N",
                              "Music/../%N", "%N\\.."}) {
    SCOPED_TRACE(pattern);
    // The preset value shows that a refused plan leaves *base as the caller had it.
    std::string base = "unchanged", extension;
    EXPECT_EQ(MscPlanItemPath(Item("tune", "Song", "mp3", pattern), 'E', &base, &extension), invalid_name);
    EXPECT_EQ(base, "unchanged");
  }
  std::string base, extension;
  // An item of another type whose title sanitises to nothing, with no path to fall back on.
  EXPECT_EQ(MscPlanItemPath(Item("picture", "..", "", "%N"), 'E', &base, &extension), invalid_name);
  // The item itself is valid, so E_INVALIDARG can only come from the drive letter.
  EXPECT_EQ(MscPlanItemPath(Item("tune", "Song", "mp3"), '1', &base, &extension), E_INVALIDARG);
}

// The steps build on each other: each call leaves its claimed file in the folder, and later
// expectations count on those names being taken.
TEST_F(MscContentMapping, StoresUnderTheDriveAndClaimsTheNextFreeName) {
  std::string path;
  ASSERT_EQ(MscStoreItemAsFile(&path, Item("tune", "Song", "mp3"), 'E'), S_OK);
  EXPECT_EQ(path, "E:\\Music\\Album\\03 - Song.mp3");
  const fs::path dir = root_ / "Music" / "Album";
  EXPECT_TRUE(fs::is_regular_file(dir / "03 - Song.mp3")) << "the name is claimed by creating the file";
  EXPECT_EQ(fs::file_size(dir / "03 - Song.mp3"), 0u);

  // Taken in another case (as on FAT) with _01 to _04: the next is _05.
  fs::rename(dir / "03 - Song.mp3", dir / "03 - SONG.MP3");
  // With the plain name held by "03 - SONG.MP3", these four fill _01 to _04, so the search has to
  // pass five names.
  for (int i = 1; i <= 4; ++i) test_support::WriteFileBytes(dir / ("03 - Song_0" + std::to_string(i) + ".mp3"), "x");
  ASSERT_EQ(MscStoreItemAsFile(&path, Item("tune", "Song", "mp3"), 'E'), S_OK);
  EXPECT_EQ(path, "E:\\Music\\Album\\03 - Song_05.mp3");
  // A dangling link in the way counts as taken and is not followed.
  ASSERT_EQ(symlink((root_ / "planted").c_str(), (dir / "03 - Song_06.mp3").c_str()), 0);
  // _05 was claimed by the call before and _06 is the link, which leaves _07.
  ASSERT_EQ(MscStoreItemAsFile(&path, Item("tune", "Song", "mp3"), 'E'), S_OK);
  EXPECT_EQ(path, "E:\\Music\\Album\\03 - Song_07.mp3");
  EXPECT_FALSE(fs::exists(root_ / "planted"));
  // One that points off the drive is refused outright, and nothing is made there.
  ASSERT_EQ(symlink((dir_.path() / "outside" / "planted").c_str(), (dir / "03 - Song_08.mp3").c_str()), 0);
  // _07 is taken by now, so the search reaches the link at _08. The refusal ends the search there;
  // it does not move on to _09 as it would for a taken name.
  EXPECT_EQ(MscStoreItemAsFile(&path, Item("tune", "Song", "mp3"), 'E'), HResultFromErrno(EACCES));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "planted"));

  ASSERT_EQ(MscStoreItemAsFile(&path, Item("playlist", "P"), 'E'), S_OK);
  EXPECT_EQ(path, "E:\\Music\\P.m3u");
}

TEST_F(MscContentMapping, AllHundredNamesTakenGivesNoPath) {
  // Zero stands for the plain "x.m3u" and 1 to 99 for "x_01.m3u" to "x_99.m3u", with a zero put
  // before single digits. Together these are all 100 names CreateUniqueFile may try.
  for (int i = 0; i <= 99; ++i) {
    const std::string name = i ? "x_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".m3u" : "x.m3u";
    ASSERT_TRUE(test_support::WriteFileBytes(root_ / name, ""));
  }
  std::string base = "E:\\x";
  EXPECT_EQ(CreateUniqueFile(&base, ".m3u"), E_NOTIMPL);
  // The path is emptied, so a caller that overlooks the result is not left with the name of
  // somebody else's file.
  EXPECT_EQ(base, "");
}

TEST_F(MscContentMapping, FailuresOtherThanATakenNameAreAnswered) {
  // A folder link that leaves the drive is refused by the drive map, not followed.
  ASSERT_EQ(symlink((dir_.path() / "outside").c_str(), (root_ / "Music").c_str()), 0);
  // Preset to show that a failed store leaves the caller's path alone.
  std::string path = "unchanged";
  EXPECT_EQ(MscStoreItemAsFile(&path, Item("playlist", "P"), 'E'), HResultFromErrno(EACCES));
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
  // No such drive.
  EXPECT_TRUE(Failed(MscStoreItemAsFile(&path, Item("playlist", "P"), 'Q')));
}

TEST_F(MscContentMapping, RacingWritersAreHandedDistinctNames) {
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::set<std::string> paths;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads store outside the mutex, which guards only the set, so their claims really
    // compete for the same names.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        std::string path;
        // Failures are not reported here but show in the final count. The 40 claims need the plain
        // name and _01 to _39, well within the 100 available.
        if (MscStoreItemAsFile(&path, Item("tune", "Same", "wma"), 'E') != S_OK) continue;
        std::lock_guard<std::mutex> lock(mutex);
        paths.insert(path);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A name handed out twice would collapse into one entry and a failed call would add none, so
  // only 40 successful, distinct claims reach this size.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kThreads * 5));
}

TEST_F(MscContentMapping, ChoosingAPathMakesNothingAndSkipsTakenNames) {
  std::string path;
  ASSERT_EQ(MscChooseNewItemPath(&path, Item("playlist", "P"), 'E'), S_OK);
  EXPECT_EQ(path, "E:\\Music\\P.m3u");
  EXPECT_FALSE(fs::exists(root_ / "Music" / "P.m3u")) << "nothing is made at the name";
  ASSERT_TRUE(test_support::WriteFileBytes(root_ / "Music" / "P.M3U", "x"));  // taken in another case
  // The link's target does not exist, so a check that followed the link would take the name for
  // free.
  ASSERT_EQ(symlink((root_ / "planted").c_str(), (root_ / "Music" / "P_01.m3u").c_str()), 0);
  // "P.M3U" takes the plain name and the link takes _01, so the choice is _02.
  ASSERT_EQ(MscChooseNewItemPath(&path, Item("playlist", "P"), 'E'), S_OK);
  EXPECT_EQ(path, "E:\\Music\\P_02.m3u");
  EXPECT_FALSE(fs::exists(root_ / "planted"));
}

TEST(MscItemToFileInfo, FiltersAttributesAndFindsTheStorageInAnyCase) {
  RefPtr<IAttributeSet> record;
  ASSERT_EQ(AttributeBag::Create(&record), S_OK);
  record->Clear();
  record->SetString("type", "tune");
  record->SetString("path", "e:\\Music\\a.mp3");
  record->SetString("title", "A");
  record->SetInt("fid", 288);
  // 0x401 is bit 0x400 together with another bit, so ";autosync;" must come from testing the bit
  // and not from comparing the whole value.
  record->SetInt("options", 0x401);
  // "state", "image_path" and "options" are not among the copied names; the checks below expect
  // them to be absent from the bag.
  record->SetString("state", "1");
  record->SetString("image_path", "x");
  const std::vector<std::string> roots = {"D:\\", "E:\\"};

  AttributeBagHolder file;
  // No root has position 99, so the value tells whether the index was written.
  uint16_t index = 99;
  EXPECT_TRUE(MscItemToFileInfo(record.get(), roots, &index, &file));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(file.GetString("title"), "A");
  EXPECT_EQ(file.GetInt("fid"), 288);
  // "name" and "path" keep the record's own spelling: the lower-case "e:" matches the root "E:\"
  // without being rewritten.
  EXPECT_EQ(file.GetString("name"), "e:\\Music\\a.mp3");
  EXPECT_EQ(file.GetString("path"), "e:\\Music\\a.mp3");
  EXPECT_EQ(file.GetString("flags"), ";autosync;");
  EXPECT_EQ(file->FindField("options"), -1);
  EXPECT_EQ(file->FindField("state"), -1);
  EXPECT_EQ(file->FindField("image_path"), -1);

  // On a drive outside the set: converted, but not belonging.
  record->SetString("path", "F:\\b.mp3");
  // Without bit 0x400 the flags fall back to the empty list ";".
  record->SetInt("options", 0);
  AttributeBagHolder other;
  index = 99;
  EXPECT_FALSE(MscItemToFileInfo(record.get(), roots, &index, &other));
  EXPECT_EQ(index, 99);
  EXPECT_EQ(other.GetString("path"), "F:\\b.mp3");
  EXPECT_EQ(other.GetString("flags"), ";");

  // Any type other than "tune" and "playlist" is turned away before the bag is filled, although
  // this record still has a path.
  record->SetString("type", "folder");
  AttributeBagHolder untouched;
  EXPECT_FALSE(MscItemToFileInfo(record.get(), roots, &index, &untouched));
  EXPECT_EQ(untouched->FindField("path"), -1);
  // A change to the set of copied names has to be made here and in the header's count as well.
  EXPECT_EQ(MscTrackAttributeNames().size(), 18u);
}

}  // namespace
}  // namespace ostak

// Tests of the drive map: translation of Windows-form paths, refusal of ".." and symbolic-link
// escapes, case folding and the reverse mapping.
#include "host/drive_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/last_error.h"
#include "testing/temp_dir.h"

namespace ostak::host {
namespace {

namespace fs = std::filesystem;

// The map is one object for the whole process, so SetUp and TearDown both reset it; otherwise a
// drive left by one test would show up in the next. Tests start with C: plus a removable D: on a
// fresh directory tree, whose sibling "outside" is the place the escape cases try to reach.
class DriveMapTest : public testing::Test {
 protected:
  void SetUp() override {
    DriveMap::Instance().ResetForTesting();
    ASSERT_FALSE(dir_.path().empty());
    base_ = dir_.path().string();
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/Music/Album");
    fs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/Music/a.mp3") << "x";
    DriveEntry d;
    d.letter = 'd';
    d.root = root_ + "/";  // the map keeps roots without a trailing slash
    d.type = DRIVE_REMOVABLE;
    DriveMap::Instance().SetDrive(d);
  }
  void TearDown() override { DriveMap::Instance().ResetForTesting(); }
  // The target is stored as text and need not exist, so links can dangle or be made before what
  // they point to. A relative target counts from the link's own directory, here root_.
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + at).c_str()), 0) << at;
  }
  // The host path, or "!<error>" when refused.
  std::string Host(std::string_view path, uint32_t flags = 0) {
    std::string out;
    // Clears an error left by an earlier call, so a refusal that set none would read "!0".
    SetLastError(0);
    if (DriveMap::Instance().ToHostPath(path, &out, flags)) return out;
    return "!" + std::to_string(GetLastError());
  }

  test_support::TempDir dir_{"drive-map"};
  std::string base_, root_;
};

TEST_F(DriveMapTest, TranslatesDriveCAndRefusesClimbingAboveTheRoot) {
  // The errors are 3 (path not found), 5 (access denied) and 123 (invalid name). In
  // "C:\a\..\..\etc" the first ".." removes "a" and the second finds no part left, which gives
  // "!5".
  const std::pair<const char*, std::string> cases[] = {
      {"C:\\home\\u\\Music", "/home/u/Music"},
      {"c:/home/u/Music/", "/home/u/Music/"},  // a trailing separator stays: folders only
      {"C:", "/"},
      {"C:\\", "/"},
      {"C:\\a\\.\\b\\..\\c", "/a/c"},
      {"C:\\a\\\\b", "/a/b"},
      {"C:\\a\\..", "/"},
      {"C:\\..", "!5"},
      {"C:\\a\\..\\..\\etc", "!5"},
      {"C:/../etc/passwd", "!5"},
      {"Q:\\x", "!3"},  // not mapped
      {"relative\\x", "!123"},
      {"\\\\server\\share\\x", "!123"},
      {"\\\\?\\C:\\x", "!123"},
      {"1:\\x", "!123"},
      {"", "!123"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Host(path), want) << path;
  // The explicit length 6 carries the NUL into the view; built from the bare literal it would end
  // at "C:\a" and translate.
  EXPECT_EQ(Host(std::string_view("C:\\a\0b", 6)), "!123");
}

TEST_F(DriveMapTest, RefusesSymbolicLinksThatLeaveTheRoot) {
  Link(base_ + "/outside", "abs_out");
  Link("../outside", "rel_out");
  Link("Music", "rel_in");
  Link(root_ + "/Music", "abs_in");
  Link("chain_out", "chain");                 // -> chain_out -> outside (dangling chain)
  Link("../outside/new_file", "chain_out");   // dangling: creating through it would escape
  // The walk goes root/Music, back to root, up to its parent, then into "outside", so the end
  // point is not inside the root.
  Link("Music/../../outside", "dotdot_out");  // ".." inside a target is physical
  // Each link leads to the other, so the walk ends only when it has followed more than 40 links,
  // and that counts as a refusal.
  Link("loop_b", "loop_a");
  Link("loop_a", "loop_b");
  Link("missing_inside", "dangling_in");

  // Accepted answers keep the link names, as in root_ + "/rel_in/a.mp3": following the links only
  // decides whether the path is allowed, and the result is joined from the parts as written.
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\Music\\a.mp3", root_ + "/Music/a.mp3"},
      {"D:\\Music\\new\\deeper.mp3", root_ + "/Music/new/deeper.mp3"},  // a missing tail is fine
      {"D:\\", root_},
      {"D:\\rel_in\\a.mp3", root_ + "/rel_in/a.mp3"},
      {"D:\\abs_in\\Album", root_ + "/abs_in/Album"},
      {"D:\\dangling_in", root_ + "/dangling_in"},
      {"D:\\abs_out", "!5"},
      {"D:\\abs_out\\x", "!5"},
      {"D:\\rel_out\\x.mp3", "!5"},
      {"D:\\chain", "!5"},
      {"D:\\chain_out", "!5"},
      {"D:\\dotdot_out", "!5"},
      {"D:\\loop_a", "!5"},
      {"D:\\Music\\..\\..", "!5"},
      {"D:\\rel_out\\..\\Music", root_ + "/Music"},  // ".." of the Windows path is lexical
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Host(path), want) << path;
}

TEST_F(DriveMapTest, FoldsCaseOnlyWhenAskedAndChecksTheFoldedName) {
  Link(base_ + "/outside", "escape");
  EXPECT_EQ(Host("D:\\MUSIC\\A.MP3"), root_ + "/MUSIC/A.MP3");
  EXPECT_EQ(Host("D:\\MUSIC\\A.MP3", DriveMap::kFoldCase), root_ + "/Music/a.mp3");
  // "music" folds to "Music", but "NEW" has no match, so folding stops there and the rest stays as
  // given.
  EXPECT_EQ(Host("D:\\music\\NEW\\x", DriveMap::kFoldCase), root_ + "/Music/NEW/x");
  // Folding turns "ESCAPE" into the link "escape" before the links are followed. Unfolded, it
  // would count as a missing name and be accepted.
  EXPECT_EQ(Host("D:\\ESCAPE\\x", DriveMap::kFoldCase), "!5");
  fs::create_directories(root_ + "/music");  // the exact name wins over a folded one
  EXPECT_EQ(Host("D:\\music\\x", DriveMap::kFoldCase), root_ + "/music/x");
}

TEST_F(DriveMapTest, ReverseMappingUsesTheLongestRoot) {
  DriveMap& map = DriveMap::Instance();
  std::string out;
  // Both "/" and root_ contain this path; D: wins because its root is longer.
  ASSERT_TRUE(map.ToWindowsPath(root_ + "/Music/a.mp3", &out));
  EXPECT_EQ(out, "D:\\Music\\a.mp3");
  ASSERT_TRUE(map.ToWindowsPath(root_, &out));
  EXPECT_EQ(out, "D:\\");
  // The ".." is removed first, which leaves a path outside D:'s root that only C: covers. Only the
  // prefix is compared, since the rest depends on the temporary directory.
  ASSERT_TRUE(map.ToWindowsPath(root_ + "/../outside", &out));
  EXPECT_EQ(out.substr(0, 3), "C:\\");
  ASSERT_TRUE(map.ToWindowsPath("/home/u/Music", &out));
  EXPECT_EQ(out, "C:\\home\\u\\Music");
  ASSERT_TRUE(map.ToWindowsPath("/", &out));
  EXPECT_EQ(out, "C:\\");
  EXPECT_FALSE(map.ToWindowsPath("relative", &out));
}

TEST_F(DriveMapTest, DriveTableAndTypes) {
  DriveMap& map = DriveMap::Instance();
  // Bit number is letter minus 'A': C: gives 4 and D: gives 8, so the mask is 12.
  EXPECT_EQ(map.LogicalDrivesMask(), (1u << 2) | (1u << 3));
  EXPECT_EQ(map.DriveType('d'), DRIVE_REMOVABLE);
  EXPECT_EQ(map.DriveType('C'), DRIVE_FIXED);
  EXPECT_EQ(map.DriveType('E'), DRIVE_NO_ROOT_DIR);
  ASSERT_TRUE(map.Drive('D'));
  EXPECT_EQ(map.Drive('D')->root, root_);

  // The root stays empty, so paths on E: are refused as not found, yet the letter still counts in
  // the mask as bit 4.
  DriveEntry empty;  // a drive without a mounted volume
  empty.letter = 'E';
  map.SetDrive(empty);
  EXPECT_EQ(Host("E:\\x"), "!3");
  map.RemoveDrive('C');  // C: always stays
  map.RemoveDrive('D');
  EXPECT_EQ(map.LogicalDrivesMask(), (1u << 2) | (1u << 4));
  EXPECT_EQ(Host("D:\\Music"), "!3");
}

TEST_F(DriveMapTest, ConcurrentChangesAndLookups) {
  DriveMap& map = DriveMap::Instance();
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      DriveEntry e;
      // Cycles through F: to J:, never D:, so the lookups of D: in the other thread must succeed
      // however the two interleave.
      e.letter = static_cast<char>('F' + i % 5);
      e.root = root_;
      map.SetDrive(e);
      map.RemoveDrive(e.letter);
    }
  });
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(map.ToHostPath("D:\\Music", &out));
    (void)map.Drives();
  }
  writer.join();
}

}  // namespace
}  // namespace ostak::host

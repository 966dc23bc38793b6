// Tests of the mass-storage channel's temporary files: which names count as leftovers, and that
// the removal of leftovers takes what interrupted writers left (also in folders below, never
// through a link) but not a file a live writer holds, in this process or in another one.
#include "player/msc/msc_temp_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths.h"
#include "host/drive_map.h"
#include "media/playlists/playlists.h"
#include "media/tag_rewrite.h"
#include "testing/mapped_drive.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

TEST(MscTempFile, LeftoverNames) {
  struct Case {
    const char* name;
    bool leftover;
  };
  for (const Case& c : {Case{"QFMSCa1B2c3.tmp", true}, Case{"qfmsc_01.TMP", true}, Case{"Road.m3u.tmp", true},
                        Case{"x.M3U.TMP", true}, Case{".m3u.tmp", false}, Case{"QFMSC.mp3", false},
                        Case{"song.tmp", false}, Case{"Road.m3u", false}, Case{"MSC.tmp", false}}) {
    EXPECT_EQ(IsMscLeftoverName(c.name), c.leftover) << c.name;
  }
}

class MscTempFiles : public test_support::MappedDriveTest {
 protected:
  MscTempFiles() : MappedDriveTest("msc-temp") {}
  void SetUp() override {
    MappedDriveTest::SetUp();
    fs::create_directories(root_ / "Music" / "Album");
  }
};

TEST_F(MscTempFiles, LeftoversGoButHeldFilesLinksAndOtherFilesStay) {
  // Leftovers at the root and below, a playlist write's temporary, and files that must stay.
  for (const char* p : {"QFMSCdead01.tmp", "Music/Album/QFMSCdead02.tmp", "Music/Road.m3u.tmp"}) {
    ASSERT_TRUE(test_support::WriteFileBytes(root_ / p, "left"));
  }
  for (const char* p : {"Music/Album/01 - Song.mp3", "Music/Road.m3u", "Music/song.tmp"}) {
    ASSERT_TRUE(test_support::WriteFileBytes(root_ / p, "keep"));
  }
  ASSERT_TRUE(test_support::WriteFileBytes(dir_.path() / "outside" / "QFMSCaway00.tmp", "outside"));
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "Music" / "link");
  fs::create_symlink(root_ / "Music" / "Road.m3u", root_ / "QFMSClink00.tmp");

  MscTempFile held;
  ASSERT_EQ(held.Create("E:\\Music\\Album"), S_OK);
  EXPECT_TRUE(held.path().starts_with("E:\\Music\\Album\\QFMSC")) << held.path();
  std::string host;
  ASSERT_TRUE(HostPathOf(held.path(), &host));

  EXPECT_EQ(RemoveMscLeftovers("E:\\Music", false), 1u);  // Road.m3u.tmp only
  EXPECT_EQ(RemoveMscLeftovers("E:\\", true), 2u);
  EXPECT_TRUE(fs::exists(host)) << "a held file stays";
  for (const char* p : {"Music/Album/01 - Song.mp3", "Music/Road.m3u", "Music/song.tmp"}) {
    EXPECT_TRUE(fs::exists(root_ / p)) << p;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "QFMSCaway00.tmp")) << "links are not followed";
  EXPECT_TRUE(fs::is_symlink(root_ / "QFMSClink00.tmp"));

  held.Placed();  // as after its rename: no longer held, no longer removed by its owner
  EXPECT_EQ(RemoveMscLeftovers("E:\\", true), 1u);
  EXPECT_FALSE(fs::exists(host));

  MscTempFile dropped;
  ASSERT_EQ(dropped.Create("E:\\"), S_OK);
  ASSERT_TRUE(HostPathOf(dropped.path(), &host));
  dropped.Remove();
  EXPECT_FALSE(fs::exists(host));
}

// A child process that runs `hold` (true: it holds what it made) and waits to be killed; -1 when
// it did not get that far.
template <typename Hold>
pid_t StartHolder(Hold hold) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (!hold()) _exit(1);
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) _exit(2);
    pause();  // killed by the parent
    _exit(3);
  }
  close(ready[1]);
  char go = 0;
  const bool held = child > 0 && read(ready[0], &go, 1) == 1;
  close(ready[0]);
  return held ? child : -1;
}

TEST_F(MscTempFiles, AnotherProcessesFileStaysUntilItDies) {
  MscTempFile file;  // the child's copy is the one that holds
  const pid_t child = StartHolder([&file] { return Succeeded(file.Create("E:\\Music")); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(RemoveMscLeftovers("E:\\", true), 0u) << "the child holds its file";
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(RemoveMscLeftovers("E:\\", true), 1u) << "a killed writer's file is a leftover";
  EXPECT_TRUE(fs::is_empty(root_ / "Music" / "Album"));
}

// A playlist write in another process holds its "<name>.m3u.tmp" while it fills it: the removal
// of leftovers and a second write of the same playlist leave it alone, and it is a leftover
// once its writer is killed.
TEST_F(MscTempFiles, AnotherProcessesPlaylistTemporaryStaysUntilItDies) {
  ASSERT_TRUE(test_support::WriteFileBytes(root_ / "Music" / "Road.m3u", "old"));
  TagRewrite rewrite("E:\\Music\\Road.m3u", ".tmp");  // as WriteFileViaTemp writes a playlist
  const pid_t child = StartHolder([&rewrite] { return Succeeded(rewrite.Open()); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(RemoveMscLeftovers("E:\\", true), 0u) << "the child holds its playlist temporary";
  EXPECT_EQ(WriteFileViaTemp("E:\\Music\\Road.m3u", "mine"), HResultFromErrno(EBUSY));
  EXPECT_TRUE(fs::exists(root_ / "Music" / "Road.m3u.tmp"));
  EXPECT_EQ(test_support::ReadFileBytes(root_ / "Music" / "Road.m3u"), "old");
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(RemoveMscLeftovers("E:\\", true), 1u) << "a killed writer's temporary is a leftover";
  EXPECT_EQ(WriteFileViaTemp("E:\\Music\\Road.m3u", "mine"), S_OK);
  EXPECT_EQ(test_support::ReadFileBytes(root_ / "Music" / "Road.m3u"), "mine");
}

}  // namespace
}  // namespace ostak

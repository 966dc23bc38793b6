// Tests of the host-folder driver through the front end, on a real temporary folder: the mount
// and its name file, files and folders, staying beneath the folder (links and ".."), the
// working directory left alone, appends at the current size, identities and times; and the
// platform bringing it up with its folder setting.
#include "platform/fs/host_folder_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/fs/file_system.h"
#include "platform/platform.h"
#include "platform/time_service.h"
#include "testing/temp_dir.h"

namespace ostak::platform {
namespace {

using ::ostak::test_support::ReadFileBytes;
using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

// Runs the driver through IRFileSystem against a real temporary folder, checking results both
// through the front end and directly on the host. SetUp builds the folder, a file outside it and
// two links that point out, then registers the driver; each test mounts WINFS:0 itself. List and
// ReadAll turn a path into a value that can be compared. The last test skips the fixture and goes
// through the platform's own options and file system instead.
class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_ + "/sub");
    ASSERT_TRUE(WriteFileBytes(root_ + "/sub/file.txt", "hello"));
    ASSERT_TRUE(WriteFileBytes(dir_.File("outside.txt"), "secret"));
    // One link leads to the parent folder and one straight to a file outside, so escapes through a
    // middle component and through the last one are both covered.
    std::filesystem::create_symlink(dir_.path(), root_ + "/up");
    std::filesystem::create_symlink(dir_.File("outside.txt"), root_ + "/leak.txt");
    driver_ = std::make_unique<HostFolderDriver>(root_);
    fs_ = std::make_unique<IRFileSystem>(&time_, &devices_);
    // The front end gets a raw pointer; driver_ keeps ownership and has to outlive fs_.
    fs_->AddMod(driver_.get());
  }
  // Ends the front end first, while the driver, devices and folder it uses still exist.
  void TearDown() override { fs_.reset(); }
  // Collects names in a set because the host gives no fixed order. A failed open is recorded as a
  // test failure and gives an empty set.
  std::set<std::string> List(const char* path) {
    std::set<std::string> names;
    FsHandle* d = nullptr;
    EXPECT_EQ(fs_->Open(&d, path, nullptr, kModeRead), kOk) << path;
    if (!d) return names;
    char name[256];
    while (fs_->ReadDir(d, name, sizeof name) == kOk) names.insert(name);
    fs_->Close(d);
    return names;
  }
  std::string ReadAll(const char* path) {
    FsHandle* h = nullptr;
    if (fs_->Open(&h, path, nullptr, kModeRead) != kOk) return "<none>";
    std::string out;
    char buf[64];
    uint32_t n = 0;
    while (fs_->ReadFile(h, buf, sizeof buf, &n) == kOk) out.append(buf, n);
    fs_->Close(h);
    return out;
  }

  TempDir dir_{"winfs"};
  std::string root_;
  TimeService time_;
  IRBlockDevice devices_;
  // Not passed to fs_; the tests reach it by its name, WINFS:0.
  HostFolderDevice winfs_;
  std::unique_ptr<HostFolderDriver> driver_;
  std::unique_ptr<IRFileSystem> fs_;
};

TEST_F(HostFolderTest, MountsOnlyOnItsDeviceAndTakesItsNameFromTheFolder) {
  // A second device of the same family, so that the refusal below comes from the driver's check of
  // the full name.
  FileBlockDevice other("WINFS", 1);
  EXPECT_EQ(fs_->Mount("WINFS:1", 0, 0, 0, nullptr, 0), kFsNoDriver);
  ASSERT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  EXPECT_EQ(List("/root"), (std::set<std::string>{"winfs"}));
  // The name file is read only while mounting, so a new name needs an unmount and a fresh mount.
  ASSERT_EQ(fs_->Unmount("WINFS:0", 0, 0), kOk);
  // Only the text before the first line end counts, even when that is a carriage return.
  ASSERT_TRUE(WriteFileBytes(root_ + "/winfs.name", "music\r\nignored"));
  ASSERT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  EXPECT_EQ(List("/root"), (std::set<std::string>{"music"}));
  ASSERT_EQ(fs_->Unmount("WINFS:0", 0, 0), kOk);
  HostFolderDriver missing(dir_.File("nothing"));
  fs_->AddMod(&missing);
  // With the folder gone neither driver can open its root. remove_all deletes the links
  // themselves, not what they point to.
  std::filesystem::remove_all(root_);
  // kFsNotFound, unlike kFsNoDriver above, shows that a driver claimed the device but found no
  // folder.
  EXPECT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kFsNotFound);
}

TEST_F(HostFolderTest, FilesAndFoldersOnTheHost) {
  ASSERT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  char cwd_before[4096], cwd_after[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  // Links are listed by name although opening them fails, since a listing does not open its
  // entries.
  EXPECT_EQ(List("/root/winfs"), (std::set<std::string>{"sub", "up", "leak.txt"}));
  EXPECT_EQ(ReadAll("/root/winfs/sub/file.txt"), "hello");
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->CreateDir(&d, "/root/winfs/new", nullptr, kModeRead), kOk);
  FsHandle* f = nullptr;
  // The name is relative to the handle d, so the file lands in "new".
  ASSERT_EQ(fs_->CreateFile(&f, "a.bin", d, kModeRead | kModeWrite), kOk);
  uint32_t n = 0;
  ASSERT_EQ(fs_->WriteFile(f, "12345", 5, &n), kOk);
  EXPECT_EQ(fs_->Close(f), kOk);
  EXPECT_EQ(ReadFileBytes(root_ + "/new/a.bin"), "12345");
  FsHandle* again = nullptr;
  // The file exists, so the exclusive create fails even though nothing holds it open now.
  EXPECT_EQ(fs_->CreateFile(&again, "a.bin", d, kModeWrite), kFsExists);
  // The new path comes first, then the old one.
  EXPECT_EQ(fs_->Rename("/root/winfs/sub/b.bin", nullptr, "/root/winfs/new/a.bin", nullptr), kOk);
  EXPECT_EQ(ReadFileBytes(root_ + "/sub/b.bin"), "12345");
  EXPECT_EQ(fs_->Rename("/root/winfs/sub/c.bin", nullptr, "/root/winfs/new/none", nullptr), kFsNotFound);
  fs_->Close(d);
  // The folder is empty by now, as its only file was renamed into "sub".
  EXPECT_EQ(fs_->Remove("/root/winfs/new", nullptr), kOk);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
  EXPECT_EQ(fs_->Remove("/root/winfs/sub/b.bin", nullptr), kOk);
  EXPECT_EQ(fs_->Remove("/root/winfs/sub/b.bin", nullptr), kFsNotFound);
  ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
  EXPECT_STREQ(cwd_before, cwd_after);  // the working directory is never changed
}

TEST_F(HostFolderTest, NeverLeavesItsFolder) {
  ASSERT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  EXPECT_EQ(ReadAll("/root/winfs/up/outside.txt"), "<none>");  // a link to the folder above
  EXPECT_EQ(ReadAll("/root/winfs/leak.txt"), "<none>");        // a link to a file outside
  FsHandle* h = nullptr;
  // The walk already stops at "up", so the answer is the lookup's kFsNotFound and not the
  // kFsExists of a failed create.
  EXPECT_EQ(fs_->CreateFile(&h, "/root/winfs/up/planted", nullptr, kModeWrite), kFsNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("planted")));
  // ".." at the folder leaves the volume for the sysnode entries, never the host folder above.
  ASSERT_EQ(fs_->Open(&h, "/root/winfs/..", nullptr, kModeRead), kOk);
  // The handle belongs to the front end's own mount, which shows that the walk left the host
  // volume.
  EXPECT_EQ(h->node->volume, fs_->sysnode_mount());
  fs_->Close(h);
  // Here ".." stays inside the volume, as "sub" is merely cut back to the folder itself.
  EXPECT_EQ(ReadAll("/root/winfs/sub/../sub/file.txt"), "hello");
  // Leaves the volume and comes back in by its name.
  EXPECT_EQ(ReadAll("/root/winfs/../winfs/sub/file.txt"), "hello");
}

TEST_F(HostFolderTest, AppendsStartAtTheCurrentSize) {
  ASSERT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  FsHandle* a = nullptr;
  ASSERT_EQ(fs_->Open(&a, "/root/winfs/sub/file.txt", nullptr, kModeRead | kModeWrite | kModeAppend), kOk);
  uint32_t n = 0;
  // A file opened for writing starts with a node size of 0, so this append lands after "hello"
  // only if the size is asked of the host first.
  ASSERT_EQ(fs_->WriteFile(a, "+1", 2, &n), kOk);
  // The file grows behind the handle's back; the next append still goes to its end.
  ASSERT_TRUE(WriteFileBytes(root_ + "/sub/file.txt", ReadFileBytes(root_ + "/sub/file.txt") + "ext"));
  // The last size seen here was 7, but the file now has 10 bytes. Writing at 7 would overwrite
  // part of "ext".
  ASSERT_EQ(fs_->WriteFile(a, "+2", 2, &n), kOk);
  uint64_t size = 0;
  ASSERT_EQ(fs_->GetAttr(a, kAttrSize, &size, 8), kOk);
  // 5 bytes of "hello", 2 of "+1", 3 of "ext" and 2 of "+2".
  EXPECT_EQ(size, 12u);
  fs_->Close(a);
  EXPECT_EQ(ReadFileBytes(root_ + "/sub/file.txt"), "hello+1ext+2");
}

TEST_F(HostFolderTest, AttributesAndTheEndOfAFile) {
  ASSERT_EQ(fs_->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  FsHandle* f = nullptr;
  ASSERT_EQ(fs_->Open(&f, "/root/winfs/sub/file.txt", nullptr, kModeRead | kModeWrite), kOk);
  char buf[8];
  uint32_t n = 0;
  // Asks for 8 bytes of a 5-byte file: the short read succeeds, and only the next one reports the
  // end.
  ASSERT_EQ(fs_->ReadFile(f, buf, sizeof buf, &n), kOk);
  EXPECT_EQ(fs_->ReadFile(f, buf, sizeof buf, &n), kFsEndOfFile);
  const uint64_t two = 2;
  // Shrinks the file while the handle's position is still at 5.
  ASSERT_EQ(fs_->SetAttr(f, kAttrSize, &two, 8, nullptr, 0), kOk);
  EXPECT_EQ(ReadFileBytes(root_ + "/sub/file.txt"), "he");
  // The odd 123 milliseconds at the end show that the time is not rounded to whole seconds.
  const uint64_t when = 1700000000123ull;
  ASSERT_EQ(fs_->SetAttr(f, kAttrModified, &when, 8, nullptr, 0), kOk);
  uint64_t back = 0;
  ASSERT_EQ(fs_->GetAttr(f, kAttrModified, &back, 8), kOk);
  EXPECT_EQ(back, when);
  uint8_t id1[16], id2[16], id3[16];
  ASSERT_EQ(fs_->GetAttr(f, kAttrIdentity, id1, 16), kOk);
  fs_->Close(f);
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->Open(&d, "/root/winfs/sub", nullptr, kModeRead), kOk);
  ASSERT_EQ(fs_->GetAttr(d, kAttrIdentity, id2, 16), kOk);
  EXPECT_NE(std::memcmp(id1, id2, 16), 0);
  // The driver gives modification times for files only.
  EXPECT_EQ(fs_->GetAttr(d, kAttrModified, &back, 8), kFsNotSupported);
  char name[32];
  ASSERT_EQ(fs_->GetName(d, name, sizeof name), kOk);
  EXPECT_STREQ(name, "sub");
  ASSERT_EQ(fs_->GetPath(d, name, sizeof name), kOk);
  // The path of a folder ends in a slash, while its name does not.
  EXPECT_STREQ(name, "/root/winfs/sub/");
  fs_->Close(d);
  // Computed from the host path alone, without a mount, and still equal to what the attribute
  // gave.
  HostFolderDriver::PathIdentity(root_ + "/sub", id3);
  EXPECT_EQ(std::memcmp(id2, id3, 16), 0);  // one path, one identity
}

TEST(HostFolderPlatform, ThePlatformMountsTheConfiguredFolder) {
  TempDir dir("winfs-platform");
  ASSERT_TRUE(WriteFileBytes(dir.File("hello.txt"), "hi"));
  // Declared before the platform is brought up and still alive when ReleasePlatform runs, as the
  // mount uses it.
  HostFolderDevice winfs;
  PlatformOptions o;
  o.tick_thread = false;
  o.host_folder_root = dir.path().string();
  // The options have to be in place before the first GetPlatformFileSystem, which makes the file
  // system from them.
  SetPlatformOptions(o);
  ASSERT_EQ(GetPlatformFileSystem(), 0);
  IRFileSystem* fs = PlatformFileSystem();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(GetPlatformFileSystem(), 0);  // kept, not made again
  EXPECT_EQ(PlatformFileSystem(), fs);
  ASSERT_EQ(fs->Mount("WINFS:0", 0, 0, 0, nullptr, 0), kOk);
  FsHandle* h = nullptr;
  ASSERT_EQ(fs->Open(&h, "/root/winfs/hello.txt", nullptr, kModeRead), kOk);
  char buf[4];
  uint32_t n = 0;
  ASSERT_EQ(fs->ReadFile(h, buf, sizeof buf, &n), kOk);
  EXPECT_EQ(std::string(buf, n), "hi");
  fs->Close(h);
  ReleasePlatform();
  // The volume was never unmounted by hand, so a count of 0 shows that the release let go of the
  // device.
  EXPECT_EQ(winfs.use_count(), 0u);
  // Options outlive the test, so the defaults are put back for whatever runs next in this process.
  SetPlatformOptions(PlatformOptions());
}

}  // namespace
}  // namespace ostak::platform

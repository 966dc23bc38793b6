// Tests of the file-system front end over the sysnode root and an in-memory driver: the name
// space, path walks across volumes, the file and directory operations with their checks,
// attributes, names and paths, volume management and teardown.
#include "platform/fs/file_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/fs/sysnode.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"

namespace ostak::platform {
namespace {

using memfs::MemBlockDevice;
using memfs::MemFsDriver;

// Fixture for all tests here: two volumes, alpha on MEM:0 and beta on MEM:1, each covering the
// first 4096 bytes of a 65536-byte device, so tests have room to mount more ranges behind them.
// The driver's volumes list grows in mount order and keeps its entries after an unmount: index 0
// is alpha, 1 is beta, and a test's own mounts follow from 2.
class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_unique<IRFileSystem>(&time_, &devices_);
    // Registered before the first mount, which needs a driver to take the range. The front end
    // holds only a pointer, so the driver has to outlive it.
    ASSERT_EQ(fs_->AddMod(&mem_), kOk);
    // The option bytes become the volume's name under "/root"; the length 5 leaves out the
    // terminating zero.
    ASSERT_EQ(fs_->Mount("MEM:0", 0, 4096, 0, "alpha", 5), kOk);
    ASSERT_EQ(fs_->Mount("MEM:1", 0, 4096, 0, "beta", 4), kOk);
  }
  // Harmless after a test that has already reset the pointer or called Shutdown, since the
  // destructor shuts down only when that has not happened yet.
  void TearDown() override { fs_.reset(); }

  // Collects a directory's names into a set, so expectations don't depend on the order in which a
  // driver lists them. A failed open is recorded as a test failure and gives an empty set.
  std::set<std::string> List(const char* path) {
    std::set<std::string> names;
    FsHandle* d = nullptr;
    EXPECT_EQ(fs_->Open(&d, path, nullptr, kModeRead), kOk) << path;
    if (!d) return names;
    char name[64];
    while (fs_->ReadDir(d, name, sizeof name) == kOk) names.insert(name);
    fs_->Close(d);
    return names;
  }
  // Returns the new file still open, and the caller has to close it; null when the creation
  // failed. The checks are EXPECT because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  FsHandle* MakeFile(const char* path, const std::string& text, uint32_t mode = kModeRead | kModeWrite) {
    FsHandle* h = nullptr;
    EXPECT_EQ(fs_->CreateFile(&h, path, nullptr, mode), kOk) << path;
    uint32_t n = 0;
    if (h && !text.empty()) {
      EXPECT_EQ(fs_->WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &n), kOk);
    }
    return h;
  }

  TimeService time_;
  IRBlockDevice devices_;
  MemBlockDevice dev0_{"MEM", 0, 1 << 16}, dev1_{"MEM", 1, 1 << 16};
  MemFsDriver mem_;
  // Declared last and so destroyed first, while the driver, devices and time service it points to
  // still exist.
  std::unique_ptr<IRFileSystem> fs_;
};

TEST_F(FrontEndTest, NameSpaceShowsEveryNamedMountTwice) {
  EXPECT_EQ(List("/"), (std::set<std::string>{"dev", "root"}));
  EXPECT_EQ(List("/root"), (std::set<std::string>{"alpha", "beta"}));
  // The range is printed in hexadecimal: a length of 4096 shows as 1000.
  EXPECT_EQ(List("/dev"), (std::set<std::string>{"MEM:0@0,1000", "MEM:1@0,1000"}));
  // Lookup ignores case by default; kModeExactCase turns that off, and the same path is then not
  // found.
  EXPECT_EQ(List("/ROOT"), (std::set<std::string>{"alpha", "beta"}));
  FsHandle* h = nullptr;
  EXPECT_EQ(fs_->Open(&h, "/ROOT", nullptr, kModeRead | kModeExactCase), kFsNotFound);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(fs_->Open(&h, "/", nullptr, kModeRead), kOk);
  EXPECT_EQ(h->node->volume, fs_->sysnode_mount());
  fs_->Close(h);
}

TEST_F(FrontEndTest, FilesAreWrittenReadAndSought) {
  FsHandle* w = MakeFile("/root/alpha/notes", "hello");
  ASSERT_NE(w, nullptr);
  fs_->Close(w);
  FsHandle* r = nullptr;
  // Written through "/root" and read through "/dev": both entries lead to the same volume.
  ASSERT_EQ(fs_->Open(&r, "/dev/MEM:0@0,1000/notes", nullptr, kModeRead), kOk);
  char buf[16] = {};
  uint32_t n = 0;
  // A request for 16 bytes of a 5-byte file succeeds with n = 5. Only the next read, which starts
  // at the end, answers kFsEndOfFile.
  ASSERT_EQ(fs_->ReadFile(r, buf, sizeof buf, &n), kOk);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(fs_->ReadFile(r, buf, sizeof buf, &n), kFsEndOfFile);
  uint64_t pos = 0;
  EXPECT_EQ(fs_->Seek(r, 0, 2, &pos), kOk);
  EXPECT_EQ(pos, 5u);
  // From position 5, an offset of -2 relative to the current position gives 3.
  EXPECT_EQ(fs_->Seek(r, -2, 1, &pos), kOk);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(fs_->Seek(r, 0, 3, &pos), kFsBadParameter);  // unknown whence
  EXPECT_EQ(fs_->WriteFile(r, "x", 1, &n), kFsAccessDenied);
  fs_->Close(r);

  FsHandle* a = nullptr;
  ASSERT_EQ(fs_->Open(&a, "/root/alpha/notes", nullptr, kModeRead | kModeWrite | kModeAppend), kOk);
  // The handle is freshly opened, yet the append mode puts the 6 bytes behind the existing 5,
  // which gives the size 11 below.
  ASSERT_EQ(fs_->WriteFile(a, " world", 6, &n), kOk);
  uint64_t size = 0;
  ASSERT_EQ(fs_->GetAttr(a, kAttrSize, &size, sizeof size), kOk);
  EXPECT_EQ(size, 11u);
  fs_->Close(a);
}

TEST_F(FrontEndTest, VectorReadStopsAtTheFirstFailingElement) {
  fs_->Close(MakeFile("/root/alpha/v", "abcdefgh"));
  FsHandle* h = nullptr;
  ASSERT_EQ(fs_->Open(&h, "/root/alpha/v", nullptr, kModeRead), kOk);
  char a[3], c[3];
  // Each element holds buffer, length, done and result. The second fails for its null buffer; the
  // third starts with 7 in both result fields so that any write to them would show.
  FsIoVector v[3] = {{a, 3, 0, 0}, {nullptr, 3, 0, 0}, {c, 3, 7, 7}};
  uint32_t done = 0;
  EXPECT_EQ(fs_->VReadFile(h, v, 3, &done), kFsBadParameter);
  // The count includes the element that failed: one read plus one refused.
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(v[0].done, 3u);
  EXPECT_EQ(v[1].result, kFsBadParameter);
  EXPECT_EQ(v[2].done, 7u);  // untouched
  fs_->Close(h);
}

TEST_F(FrontEndTest, CreateRemoveAndRenameChecks) {
  FsHandle* f = MakeFile("/root/alpha/a", "1");
  // A junk value that is never dereferenced: it shows that a failing create sets the handle to
  // null itself.
  FsHandle* again = reinterpret_cast<FsHandle*>(0x1);
  EXPECT_EQ(fs_->CreateFile(&again, "/root/alpha/a", nullptr, kModeWrite), kFsExists);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(fs_->Remove("/root/alpha/a", nullptr), kFsNodeInUse);
  EXPECT_EQ(fs_->Rename("/root/beta/a", nullptr, "/root/alpha/a", nullptr), kFsCrossVolume);
  fs_->Close(f);
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->CreateDir(&d, "/root/alpha/dir", nullptr, kModeRead), kOk);
  fs_->Close(d);
  // The new path comes first. This moves "a" into "dir" under the name "b".
  EXPECT_EQ(fs_->Rename("/root/alpha/dir/b", nullptr, "/root/alpha/a", nullptr), kOk);
  EXPECT_EQ(List("/root/alpha/dir"), (std::set<std::string>{"b"}));
  EXPECT_EQ(fs_->Remove("/root/alpha/dir", nullptr), kFsNotEmpty);
  EXPECT_EQ(fs_->Remove("/root/alpha/dir/b", nullptr), kOk);
  EXPECT_EQ(fs_->Remove("/root/alpha/dir/b", nullptr), kFsNotFound);
  // A volume is renamed through its entry under "root"; "dev" entries cannot be renamed.
  EXPECT_EQ(fs_->Rename("/root/gamma", nullptr, "/root/alpha", nullptr), kFsNotSupported);  // MEMFS lacks it
  EXPECT_EQ(fs_->Rename("/dev/x", nullptr, "/dev/MEM:0@0,1000", nullptr), kFsNotSupported);
}

TEST_F(FrontEndTest, DotNamesAndClimbingOutOfAVolume) {
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->CreateDir(&d, "/root/alpha/x", nullptr, kModeRead), kOk);
  FsHandle* sub = nullptr;
  ASSERT_EQ(fs_->CreateDir(&sub, "y", d, kModeRead), kOk);
  FsHandle* root = nullptr;
  ASSERT_EQ(fs_->Open(&root, "...", sub, kModeRead), kOk);  // the volume's root
  // The 16-byte identity tells whether two handles stand for the same node, even when they were
  // opened along different paths.
  uint8_t id_root[16], id[16];
  ASSERT_EQ(fs_->GetAttr(root, kAttrIdentity, id_root, 16), kOk);
  FsHandle* up = nullptr;
  // Two steps up from "y": first to "x", then to the root of alpha.
  ASSERT_EQ(fs_->Open(&up, "../..", sub, kModeRead), kOk);
  ASSERT_EQ(fs_->GetAttr(up, kAttrIdentity, id, 16), kOk);
  EXPECT_EQ(std::memcmp(id, id_root, 16), 0);
  fs_->Close(up);
  // ".." from the volume's root lands on the sysnode node "root", from where other mounts are
  // reached by name only.
  ASSERT_EQ(fs_->Open(&up, "..", root, kModeRead), kOk);
  EXPECT_EQ(up->node->driver_data, fs_->sysnode()->mounts());
  fs_->Close(up);
  // Leaves alpha through its root, reaches the sysnode node "root" and goes down into another
  // volume by name.
  ASSERT_EQ(fs_->Open(&up, "../beta", root, kModeRead), kOk);
  EXPECT_EQ(up->node->volume->root_node->name, "beta");
  fs_->Close(up);
  FsHandle* file = MakeFile("/root/alpha/f", "");
  // A file can't serve as the base of a walk.
  EXPECT_EQ(fs_->Open(&up, "z", file, kModeRead), kFsNotDirectory);
  fs_->Close(file);
  fs_->Close(root);
  fs_->Close(sub);
  fs_->Close(d);
}

TEST_F(FrontEndTest, NamesAndPaths) {
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->CreateDir(&d, "/root/alpha/dir", nullptr, kModeRead), kOk);
  char buf[64];
  ASSERT_EQ(fs_->GetName(d, buf, sizeof buf), kOk);
  EXPECT_STREQ(buf, "dir");
  // "dir" takes 4 bytes with its terminating zero, so 3 are one too few.
  EXPECT_EQ(fs_->GetName(d, buf, 3), kFsBufferTooSmall);
  ASSERT_EQ(fs_->GetPath(d, buf, sizeof buf), kOk);
  EXPECT_STREQ(buf, "/root/alpha/dir/");
  EXPECT_EQ(fs_->GetPath(d, buf, 10), kFsBufferTooSmall);
  FsHandle* top = nullptr;
  ASSERT_EQ(fs_->Open(&top, "/", nullptr, kModeRead), kOk);
  ASSERT_EQ(fs_->GetPath(top, buf, sizeof buf), kOk);
  EXPECT_STREQ(buf, "/");
  fs_->Close(top);
  // A directory its parent no longer lists has no name to give.
  FsHandle* gone = nullptr;
  ASSERT_EQ(fs_->CreateDir(&gone, "/root/alpha/gone", nullptr, kModeRead), kOk);
  // Takes the entry out of its parent's list behind the front end's back, which leaves an open
  // directory that no listing contains.
  auto* entry = MemFsDriver::EntryOf(gone);
  auto& siblings = entry->parent->children;
  std::unique_ptr<memfs::MemEntry> keep;
  for (auto it = siblings.begin(); it != siblings.end(); ++it)
    if (it->get() == entry) {
      // Ownership moves to keep before the erase, which would otherwise destroy the entry that the
      // open handle still refers to. The loop must stop after the erase, as the iterator is no
      // longer valid.
      keep = std::move(*it);
      siblings.erase(it);
      break;
    }
  EXPECT_EQ(fs_->GetName(gone, buf, sizeof buf), kFsNotFound);
  fs_->Close(gone);
  fs_->Close(d);

  char name[24];
  EXPECT_EQ(IRFileSystem::FormatMountName(name, sizeof name, "IDE:0", 0x200, 0x1000), kOk);
  EXPECT_STREQ(name, "IDE:0@200,1000");
  // The text has 14 characters and needs a fifteenth byte for the terminating zero, so 14 fails
  // and 15 is just enough.
  EXPECT_EQ(IRFileSystem::FormatMountName(name, 14, "IDE:0", 0x200, 0x1000), kFsBufferTooSmall);
  EXPECT_EQ(IRFileSystem::FormatMountName(name, 15, "IDE:0", 0x200, 0x1000), kOk);
}

TEST_F(FrontEndTest, AttributesOfTheFrontEnd) {
  FsHandle* f = MakeFile("/root/alpha/f", "abc");
  uint32_t v = 0;
  ASSERT_EQ(fs_->GetAttr(f, kAttrType, &v, 4), kOk);
  EXPECT_EQ(v, kNodeFile);
  ASSERT_EQ(fs_->GetAttr(f, kAttrVolumeBlockSize, &v, 4), kOk);
  EXPECT_EQ(v, 512u);
  ASSERT_EQ(fs_->GetAttr(f, kAttrDeviceBlockSize, &v, 4), kOk);
  EXPECT_EQ(v, 512u);
  EXPECT_EQ(fs_->GetAttr(f, kAttrType, &v, 3), kFsBufferTooSmall);
  EXPECT_EQ(fs_->SetAttr(f, kAttrType, &v, 4, nullptr, 0), kFsReadOnlyAttr);
  const uint64_t n = 1;
  // Setting the size truncates the file, here from 3 bytes to 1. It needs a handle opened for
  // writing, as the read-only one below shows.
  ASSERT_EQ(fs_->SetAttr(f, kAttrSize, &n, 8, nullptr, 0), kOk);
  uint64_t size = 0;
  ASSERT_EQ(fs_->GetAttr(f, kAttrSize, &size, 8), kOk);
  EXPECT_EQ(size, 1u);
  fs_->Close(f);
  FsHandle* ro = nullptr;
  ASSERT_EQ(fs_->Open(&ro, "/root/alpha/f", nullptr, kModeRead), kOk);
  EXPECT_EQ(fs_->SetAttr(ro, kAttrSize, &n, 8, nullptr, 0), kFsAccessDenied);
  fs_->Close(ro);
  FsHandle* d = nullptr;
  ASSERT_EQ(fs_->Open(&d, "/root/alpha", nullptr, kModeRead), kOk);
  EXPECT_EQ(fs_->GetAttr(d, kAttrSize, &size, 8), kFsNotFile);
  EXPECT_EQ(fs_->Debug(d, 1, 0, 0), kOk);
  fs_->Close(d);
}

TEST_F(FrontEndTest, FailedSyncsAndFlushesAreReported) {
  FsHandle* f = MakeFile("/root/alpha/f", "abc");
  mem_.volumes[0]->fail_sync = true;
  EXPECT_EQ(fs_->Flush(f), kFsHostIo);
  EXPECT_EQ(fs_->Close(f), kFsHostIo);  // closed all the same
  EXPECT_EQ(mem_.volumes[0]->root.children.size(), 1u);
  // Cleared so that the next failure can only come from beta's flush.
  mem_.volumes[0]->fail_sync = false;
  mem_.volumes[1]->fail_flush = true;
  EXPECT_EQ(fs_->Flush(nullptr), kFsHostIo);
  mem_.volumes[1]->fail_flush = false;
  EXPECT_EQ(fs_->Flush(nullptr), kOk);
}

TEST_F(FrontEndTest, MountsOverlapOnlyWhenRangesDo) {
  // Alpha covers bytes 0 to 4095, so 100 to 109 fall inside it. A range starting at 4096 only
  // touches it and is accepted.
  EXPECT_EQ(fs_->Mount("MEM:0", 100, 10, 0, "gamma", 5), kFsBusy);
  EXPECT_EQ(fs_->Mount("MEM:0", 4096, 10, 0, "touching", 8), kOk);
  EXPECT_EQ(fs_->Mount("NOPE:0", 0, 10, 0, nullptr, 0), kDevNoSuchName);
  MemBlockDevice other("DISK", 7, 4096);
  // The device exists but no registered driver takes it, unlike NOPE:0 above, where the name
  // itself is unknown.
  EXPECT_EQ(fs_->Mount("DISK:7", 0, 10, 0, nullptr, 0), kFsNoDriver);
  EXPECT_EQ(other.use_count(), 0u);  // a mount that failed lets the device go
  uintptr_t it = 0;
  std::vector<std::string> seen;
  char dev[16], name[16];
  uint64_t start, length;
  // The iterator starts at 0 and moves on with each call; mounts come in the order they were made,
  // without the sysnode volume. Outputs that aren't wanted may be null.
  while (fs_->GetMount(&it, dev, sizeof dev, name, sizeof name, &start, &length, nullptr, nullptr, 0, nullptr) == kOk)
    seen.push_back(std::string(dev) + " " + name);
  EXPECT_EQ(seen, (std::vector<std::string>{"MEM:0 alpha", "MEM:1 beta", "MEM:0 touching"}));
  // The iterator stays at the end, so asking again gives the same answer. A value that matches no
  // mount answers kFsNotFound instead.
  EXPECT_EQ(fs_->GetMount(&it, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), kFsEnd);
  it = 0x12345;
  EXPECT_EQ(fs_->GetMount(&it, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), kFsNotFound);
}

TEST_F(FrontEndTest, UnmountRulesAndUnmountAllGoesPastBusyVolumes) {
  FsHandle* f = MakeFile("/root/alpha/f", "abc");
  EXPECT_EQ(fs_->Unmount("MEM:0", 0, 4096), kFsBusy);
  // No mount starts at byte 8, even though alpha's range contains it.
  EXPECT_EQ(fs_->Unmount("MEM:0", 8, 0), kFsNothingToUnmount);
  ASSERT_EQ(fs_->Mount("MEM:1", 8192, 100, 0, "gamma", 5), kOk);
  EXPECT_EQ(fs_->Unmount("MEM:1", 8192, 0), kOk);  // a start and no length: every mount starting there
  EXPECT_EQ(fs_->UnmountAll(), kFsBusy);           // beta went, alpha is busy
  EXPECT_EQ(List("/root"), (std::set<std::string>{"alpha"}));
  EXPECT_EQ(dev1_.use_count(), 0u);
  fs_->Close(f);
  EXPECT_EQ(fs_->UnmountAll(), kFsNotFound);  // every volume gone: the end of the mount list
  EXPECT_EQ(dev0_.use_count(), 0u);
  EXPECT_EQ(mem_.volumes[0]->freed, 1);
  EXPECT_EQ(fs_->UnmountAll(), kFsNotFound);
}

// A volume whose final write-back fails still goes (its device may be going away), and every way
// of unmounting answers that failure instead of success.
TEST_F(FrontEndTest, UnmountAnswersAFailedFinalWriteBack) {
  mem_.volumes[1]->fail_flush = true;
  EXPECT_EQ(fs_->Unmount("MEM:1", 0, 0), kFsHostIo);
  EXPECT_EQ(mem_.volumes[1]->freed, 1);
  EXPECT_EQ(dev1_.use_count(), 0u);
  EXPECT_EQ(fs_->Unmount("MEM:1", 0, 0), kFsNothingToUnmount);

  // UnmountAll goes on past the failure and answers the first one.
  ASSERT_EQ(fs_->Mount("MEM:1", 0, 4096, 0, "gamma", 5), kOk);
  ASSERT_EQ(fs_->Mount("MEM:1", 8192, 4096, 0, "delta", 5), kOk);
  mem_.volumes[0]->fail_flush = true;
  // Alpha and delta fail while gamma, mounted between them, does not; all three must still be
  // freed.
  mem_.volumes[3]->fail_flush = true;
  EXPECT_EQ(fs_->UnmountAll(), kFsHostIo);
  EXPECT_EQ(fs_->MountCountForTesting(), 1u);  // the sysnode volume alone
  EXPECT_EQ(mem_.volumes[2]->freed + mem_.volumes[3]->freed + mem_.volumes[0]->freed, 3);

  // The teardown answers it as well.
  ASSERT_EQ(fs_->Mount("MEM:0", 0, 4096, 0, "alpha", 5), kOk);
  // Index 4 is the alpha just mounted again; the first one keeps index 0.
  mem_.volumes[4]->fail_flush = true;
  // Left open on purpose: Shutdown also takes down volumes with open nodes, which UnmountAll would
  // refuse as busy.
  FsHandle* open = MakeFile("/root/alpha/f", "abc");
  EXPECT_EQ(fs_->Shutdown(), kFsHostIo);
  EXPECT_EQ(fs_->Shutdown(), kOk);
  // Deleted directly, because Close would use a node that went with its volume.
  delete open;  // the stale handle record is all that is left
}

TEST_F(FrontEndTest, TeardownFlushesVolumesWithOpenFiles) {
  FsHandle* f = MakeFile("/root/alpha/f", "abc");
  // Taken as a baseline so that the check below counts only the flush made by the teardown.
  const int before = mem_.volumes[0]->flushes;
  fs_.reset();
  EXPECT_EQ(mem_.volumes[0]->flushes, before + 1);
  EXPECT_EQ(mem_.volumes[0]->freed, 1);
  EXPECT_EQ(mem_.volumes[1]->freed, 1);
  EXPECT_EQ(dev0_.use_count(), 0u);
  delete f;  // the stale handle record is all that is left
}

}  // namespace
}  // namespace ostak::platform

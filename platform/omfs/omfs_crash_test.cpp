// Crash consistency of the OMFS driver: the block writes of a short sequence of changes (create
// and write a file, sync; rename, remove, create a directory, sync) are recorded, and every prefix
// of them is laid over the starting image as if the power had gone after that write. Each such
// image must pass the check with repair, mount, and hold every file a sync had completed; the
// independent checker (tools/omfs_image.py) then passes every repaired image.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/omfs/volume_check.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"
#include "testing/temp_dir.h"

namespace ostak::platform::omfs {
namespace {

using ::ostak::test_support::ReadFileBytes;
using ::ostak::test_support::RunCapturingOutput;
using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

const std::filesystem::path kTools = ::ostak::test_support::SourceFile("tools");

struct Write {
  uint64_t position;
  std::vector<uint8_t> bytes;
};

class RecordingDisk : public memfs::MemBlockDevice {
 public:
  RecordingDisk() : MemBlockDevice("CRASHDISK", 0, 0) {}
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
    if (recording) {
      const auto* p = static_cast<const uint8_t*>(buf);
      writes.push_back({pos, std::vector<uint8_t>(p, p + len)});
    }
    return MemBlockDevice::Write(pos, buf, len, flags);
  }
  bool recording = false;
  std::vector<struct Write> writes;
};

const std::string kFresh = std::string(1500, 'n') + std::string(1500, 'm');  // three blocks of 1024

class OmfsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(RunCapturingOutput("python3 " + (kTools / "omfs_image.py").string() + " build " + dir_.File("start.img") +
                                     " 1024 96 2 1024 1 vol d:keep f:keep/old:original f:victim:delete-me "
                                     "f:moveme:payload",
                                 &out),
              0)
        << out;
    const std::string bytes = ReadFileBytes(dir_.File("start.img"));
    start_.assign(bytes.begin(), bytes.end());
  }
  std::unique_ptr<IRFileSystem> NewFs() {
    auto fs = std::make_unique<IRFileSystem>(&time_, &devices_);
    fs->AddMod(&omfs_);
    return fs;
  }
  // The whole content of a file, or "(missing)".
  static std::string Content(IRFileSystem* fs, const std::string& path) {
    FsHandle* h = nullptr;
    if (fs->Open(&h, ("/root/vol/" + path).c_str(), nullptr, kModeRead) != kOk) return "(missing)";
    std::string data;
    char buf[700];
    uint32_t n = 0;
    while (fs->ReadFile(h, buf, sizeof buf, &n) == kOk && n > 0) data.append(buf, n);
    fs->Close(h);
    return data;
  }

  TempDir dir_{"omfs-crash"};
  TimeService time_;
  IRBlockDevice devices_;
  RecordingDisk disk_;
  OmfsDriver omfs_;
  std::vector<uint8_t> start_;
};

TEST_F(OmfsCrashTest, EveryPowerCutLeavesASoundVolumeWithTheSyncedFiles) {
  // The sequence, with the number of writes done at each point that matters.
  size_t synced_first = 0, rename_from = 0, rename_to = 0, synced_second = 0;
  disk_.bytes = start_;
  {
    auto fs = NewFs();
    ASSERT_EQ(fs->Mount("CRASHDISK:0", 0, start_.size(), 0, nullptr, 0), kOk);
    disk_.recording = true;
    FsHandle* h = nullptr;
    ASSERT_EQ(fs->CreateFile(&h, "/root/vol/keep/new", nullptr, kModeRead | kModeWrite), kOk);
    uint32_t n = 0;
    ASSERT_EQ(fs->WriteFile(h, kFresh.data(), static_cast<uint32_t>(kFresh.size()), &n), kOk);
    ASSERT_EQ(fs->Close(h), kOk);
    ASSERT_EQ(fs->Flush(nullptr), kOk);
    synced_first = disk_.writes.size();
    rename_from = disk_.writes.size();
    ASSERT_EQ(fs->Rename("/root/vol/keep/moved", nullptr, "/root/vol/moveme", nullptr), kOk);
    rename_to = disk_.writes.size();
    ASSERT_EQ(fs->Remove("/root/vol/victim", nullptr), kOk);
    ASSERT_EQ(fs->CreateDir(&h, "/root/vol/d", nullptr, kModeRead), kOk);
    ASSERT_EQ(fs->Close(h), kOk);
    ASSERT_EQ(fs->Flush(nullptr), kOk);
    synced_second = disk_.writes.size();
    ASSERT_EQ(fs->Unmount("CRASHDISK:0", 0, 0), kOk);
    disk_.recording = false;
  }
  const std::vector<struct Write> writes = disk_.writes;
  ASSERT_GT(writes.size(), 10u);

  std::string images;
  for (size_t k = 0; k <= writes.size(); ++k) {
    SCOPED_TRACE("power cut after write " + std::to_string(k) + " of " + std::to_string(writes.size()));
    disk_.bytes = start_;
    for (size_t i = 0; i < k; ++i)
      std::copy(writes[i].bytes.begin(), writes[i].bytes.end(), disk_.bytes.begin() + writes[i].position);
    auto fs = NewFs();
    {
      RBlockDevice* dev = nullptr;
      ASSERT_EQ(devices_.Open(&dev, "CRASHDISK:0"), kOk);
      FsOperation op(fs->scheduler(), kOpMeta, nullptr, 0);
      op.Queue(nullptr);
      EXPECT_EQ(CheckRange(&op, dev, 0, disk_.bytes.size(), nullptr), kOk);
      devices_.Close(dev);
    }
    ASSERT_EQ(fs->Mount("CRASHDISK:0", 0, disk_.bytes.size(), 0, nullptr, 0), kOk);
    EXPECT_EQ(Content(fs.get(), "keep/old"), "original");
    const std::string fresh = Content(fs.get(), "keep/new");
    if (k >= synced_first) {
      EXPECT_EQ(fresh, kFresh);
    }
    const std::string at_old = Content(fs.get(), "moveme"), at_new = Content(fs.get(), "keep/moved");
    if (k < rename_from) {
      EXPECT_EQ(at_old, "payload");
    }
    if (k >= rename_to) {
      EXPECT_EQ(at_new, "payload");
    }
    // While the rename's writes are under way the entry stands in one place or, between the
    // writes that take it out of its chain and link it into the new one, in none.
    if (k >= rename_from && k < rename_to) {
      EXPECT_TRUE(at_old == "(missing)" || at_old == "payload");
    }
    EXPECT_FALSE(at_old == "payload" && at_new == "payload");
    const std::string victim = Content(fs.get(), "victim");
    if (k < synced_first) {
      EXPECT_EQ(victim, "delete-me");
    }
    if (k >= synced_second) {
      EXPECT_EQ(victim, "(missing)");
    }
    if (victim != "(missing)") {
      EXPECT_EQ(victim, "delete-me");
    }
    ASSERT_EQ(fs->Unmount("CRASHDISK:0", 0, 0), kOk);
    const std::string image = dir_.File("cut" + std::to_string(k) + ".img");
    ASSERT_TRUE(
        WriteFileBytes(image, std::string_view(reinterpret_cast<const char*>(disk_.bytes.data()), disk_.bytes.size())));
    images += " " + image;
  }
  // The independent checker over every repaired image, in one run.
  std::string out;
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); import omfs_image as t\n"
      "for p in sys.argv[2:]:\n"
      "  try:\n"
      "    t.Checker(open(p, 'rb').read()).run()\n"
      "  except t.Bad as e:\n"
      "    print(p, 'BAD', e)\n";
  ASSERT_TRUE(WriteFileBytes(dir_.File("check_all.py"), script));
  EXPECT_EQ(RunCapturingOutput("python3 " + dir_.File("check_all.py") + " " + kTools.string() + images, &out), 0);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ostak::platform::omfs

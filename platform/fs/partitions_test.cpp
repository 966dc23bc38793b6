// Tests of the partition tables over file-backed devices, read back and written by an
// independent Python reader and writer of the format (platform/testdata/partition_table.py):
// both table types, entry checks, lengths extended to the device's end, and MountAllPartitions
// taking only valid entries of auto-mount devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs/file_system.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"
#include "testing/temp_dir.h"

namespace ostak::platform {
namespace {

using memfs::MemFsDriver;
using ::ostak::test_support::ReadFileBytes;
using ::ostak::test_support::RunCapturingOutput;
using ::ostak::test_support::TempDir;
using ::ostak::test_support::WriteFileBytes;

const std::string kScript = ::ostak::test_support::SourceFile("platform/testdata/partition_table.py");

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.File("disk.img");
    ASSERT_TRUE(WriteFileBytes(image_, std::string(1 << 20, '\x5a')));  // 1 MiB, sector 0 not zero
    ASSERT_TRUE(disk_.Open(image_, true));
    fs_ = std::make_unique<IRFileSystem>(&time_, &devices_);
  }
  std::string Python(const std::string& args) {
    std::string out;
    EXPECT_EQ(RunCapturingOutput("python3 " + kScript + " " + args, &out), 0) << out;
    return out;
  }
  TempDir dir_{"part"};
  std::string image_;
  TimeService time_;
  IRBlockDevice devices_;
  FileBlockDevice disk_{"MEMDISK", 0};
  std::unique_ptr<IRFileSystem> fs_;
};

TEST_F(PartitionTest, WrittenTablesReadBackByTheIndependentReader) {
  PartitionTableRecord t;
  t.count = 3;
  t.entries[0] = PartitionInfo{512, 4096, 0x4D, 1};
  t.entries[1] = PartitionInfo{1 << 16, 0, 0x0C, 0};  // length 0: up to the device's end
  t.entries[2] = PartitionInfo{};                     // empty: all zero
  ASSERT_EQ(fs_->WritePartTable(&t, "memdisk:0", 2), kOk);
  EXPECT_EQ(t.entries[1].length, (1u << 20) - (1u << 16));
  EXPECT_EQ(Python("dump " + image_), "type 2\n0 77 1 1 8\n1 12 0 128 1920\n");
  // Boot code bytes are written as zero.
  EXPECT_EQ(ReadFileBytes(image_).substr(0, 254), std::string(254, '\0'));
  PartitionInfo p;
  ASSERT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 0), kOk);
  EXPECT_EQ(p.type, 0x4D);
  EXPECT_EQ(p.flags, 1u);
  EXPECT_EQ(p.start, 512u);
  ASSERT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 15), kOk);
  EXPECT_EQ(p.type, -1);
  EXPECT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 16), kFsNoPartition);
  EXPECT_EQ(fs_->ReadPart(&p, "MEMDISK:0", -1), kFsNoPartition);
  EXPECT_EQ(fs_->ReadPart(&p, "MEMDISK:0", -7), kFsNoPartition);
}

TEST_F(PartitionTest, TablesWrittenByTheIndependentWriterAreRead) {
  Python("write " + image_ + " 1 0x0B:0:63:100 0:0:0:0 0x4D:1:2000:1");
  PartitionInfo p;
  ASSERT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 0), kOk);
  EXPECT_EQ(p.type, 0x0B);
  EXPECT_EQ(p.start, 63u * 512);
  EXPECT_EQ(p.length, 100u * 512);
  ASSERT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 1), kOk);
  EXPECT_EQ(p.type, -1);
  ASSERT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 2), kOk);
  EXPECT_EQ(p.type, 0x4D);  // the flag bit comes out as the flag
  EXPECT_EQ(p.flags, 1u);
  EXPECT_EQ(fs_->ReadPart(&p, "MEMDISK:0", 4), kFsNoPartition);
  // Rewriting one entry leaves the rest of the sector as it was.
  PartitionInfo e{4096, 8192, 0x83, 0};
  ASSERT_EQ(fs_->WritePartEntry(&e, "MEMDISK:0", 1), kOk);
  EXPECT_EQ(Python("dump " + image_), "type 1\n0 11 0 63 100\n1 3 0 8 16\n2 77 1 2000 1\n");
}

TEST_F(PartitionTest, EntriesAreCheckedBeforeUse) {
  struct Case {
    PartitionInfo p;
    PResult want;
  } cases[] = {
      {{0, 512, 0x4D, 0}, kFsBadParameter},          // overlaps the table
      {{513, 512, 1, 0}, kFsBadParameter},           // not aligned
      {{~0ull - 511, 1024, 1, 0}, kFsBadParameter},  // wraps
      {{1ull << 41, 512, 1, 0}, kFsBadParameter},    // beyond 32-bit sectors
      {{512, 1 << 20, 1, 0}, kFsBadParameter},       // past the device
      {{512, (1 << 20) - 512, 1, 0}, kOk},          {{}, kOk},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IRFileSystem::CheckPartitionEntry(c.p, 1 << 20), c.want) << c.p.start << " " << c.p.length;
  PartitionTableRecord t;
  t.count = 5;
  EXPECT_EQ(fs_->WritePartTable(&t, "MEMDISK:0", 1), kFsBadParameter);  // 5 entries for a 4-entry type
  EXPECT_EQ(fs_->WritePartTable(&t, "MEMDISK:0", 3), kFsBadParameter);
  t.count = 1;
  t.entries[0] = PartitionInfo{0, 512, 0x4D, 0};
  EXPECT_EQ(fs_->WritePartTable(&t, "MEMDISK:0", 1), kFsBadParameter);
  EXPECT_EQ(Python("dump " + image_), "none\n");  // nothing was written
  PartitionInfo e{512, 512, 1, 0};
  EXPECT_EQ(fs_->WritePartEntry(&e, "MEMDISK:0", 0), kFsNoPartition);  // no table yet
  EXPECT_EQ(fs_->WritePartEntry(&e, "NONE:0", 0), kDevNoSuchName);
}

TEST_F(PartitionTest, EmptyDeviceIsRefusedBeforeAnythingIsWritten) {
  const std::string empty = dir_.File("empty.img");
  ASSERT_TRUE(WriteFileBytes(empty, ""));
  FileBlockDevice zero("ZERO", 0);
  ASSERT_TRUE(zero.Open(empty, true));
  PartitionTableRecord t;
  EXPECT_EQ(fs_->WritePartTable(&t, "ZERO:0", 1), kFsNoDevice);
  PartitionInfo e;
  EXPECT_EQ(fs_->WritePartEntry(&e, "ZERO:0", 0), kFsNoDevice);
}

TEST_F(PartitionTest, MountAllPartitionsTakesValidEntriesOfAutoMountDevices) {
  MemFsDriver mem;
  fs_->AddMod(&mem);
  // Entry 0 starts in sector 0 (over the table), entry 1 is fine, entry 2 lies past the device.
  Python("write " + image_ + " 1 0x4D:0:0:8 0x4D:1:8:8 0x4D:0:4000:8");
  EXPECT_EQ(fs_->MountAllPartitions(), kOk);
  EXPECT_EQ(fs_->MountCountForTesting(), 1u);  // only sysnode: the disk is no candidate
  disk_.set_flags(disk_.flags() | kDeviceAutoMount);
  EXPECT_EQ(fs_->MountAllPartitions(), kOk);
  ASSERT_EQ(fs_->MountCountForTesting(), 2u);
  uintptr_t it = 0;
  uint64_t start = 0, length = 0;
  uint32_t flags = 0;
  uint32_t options[3] = {};
  size_t options_length = 0;
  ASSERT_EQ(
      fs_->GetMount(&it, nullptr, 0, nullptr, 0, &start, &length, &flags, options, sizeof options, &options_length),
      kOk);
  EXPECT_EQ(start, 8u * 512);
  EXPECT_EQ(length, 8u * 512);
  EXPECT_EQ(flags, kVolumeReadOnly);  // the entry's flag is the mount mode
  EXPECT_EQ(options_length, 12u);
  EXPECT_EQ(options[0], 12u);
  EXPECT_EQ(fs_->UnmountAll(), kFsNotFound);
}

}  // namespace
}  // namespace ostak::platform

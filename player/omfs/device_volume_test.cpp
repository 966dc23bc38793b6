// Tests of the device volumes over the virtual OMFS-disk player's disk, reached through the USB
// block I/O as the channel reaches it: the layout FormatDevice writes and how it grows, refusals
// on disks without the layout, files and directories on a mounted partition (paths, replacing
// renames, 64-bit sizes), the state sector, and the "omfs" partition afterwards read by the
// independent checker (tools/omfs_image.py).
#include "player/omfs/device_volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/trace_sink.h"
#include "platform/fs/file_system.h"
#include "platform/platform.h"
#include "testing/temp_dir.h"
#include "testing/virtual_disk_rig.h"
#include "transport/fx2/ide_block_device.h"

namespace ostak {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDisk = 128 * kMiB;
constexpr HRESULT kNoLayout = MakeResult(0xC004A01D);  // the library's form of "no partition"

const std::string kChecker = ::ostak::test_support::SourceFile("tools/omfs_image.py");

// The partition entries in sector 0 of the image (type 2 table).
std::vector<platform::PartitionInfo> Table(host::VirtualFx2Player& player) {
  const auto sector = player.ReadImage(0, 1);
  std::vector<platform::PartitionInfo> out;
  if (sector.size() != 512 || sector[510] != 0x56 || sector[511] != 0xAB) return out;
  for (int i = 0; i < 4; ++i) out.push_back(platform::DecodePartitionEntry(sector.data() + 254 + 16 * i));
  return out;
}

uint32_t WordAt(host::VirtualFx2Player& player, uint64_t byte) {
  const auto sector = player.ReadImage(byte / 512, 1);
  const uint8_t* s = sector.data() + byte % 512;
  return s[0] | s[1] << 8 | s[2] << 16 | uint32_t{s[3]} << 24;
}

HRESULT WriteText(IVolume& v, const std::string& path, const std::string& text, uint32_t mode = 7) {
  RefPtr<IVolumeFile> f;
  HRESULT hr = v.OpenFile(path, mode, &f);
  if (Failed(hr)) return hr;
  uint32_t done = 0;
  hr = f->Write(text.data(), static_cast<uint32_t>(text.size()), &done);
  return Failed(hr) ? hr : done == text.size() ? S_OK : E_FAIL;
}

std::string ReadText(IVolume& v, const std::string& path) {
  RefPtr<IVolumeFile> f;
  if (Failed(v.OpenFile(path, kVolumeRead, &f))) return "<missing>";
  std::string out;
  char buffer[700];
  uint32_t done = 0;
  while (f->Read(buffer, sizeof buffer, &done) == S_OK) out.append(buffer, done);
  return out;
}

std::set<std::string> Names(IVolume& v, const std::string& path) {
  RefPtr<IVolumeDirectory> d;
  std::set<std::string> names;
  if (Failed(v.OpenDirectory(path, 0, &d))) return {"<missing>"};
  for (std::string name; Succeeded(d->ReadDir(&name));) names.insert(name);
  return names;
}

class DeviceVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::GetPlatformFileSystem(), 0); }
  std::unique_ptr<IVolume> Mount(uint32_t selector) {
    std::unique_ptr<IVolume> v;
    EXPECT_EQ(MountDeviceVolume(rig.io.get(), selector, &v), S_OK);
    return v;
  }
  // Runs the independent checker over the bytes of a partition (2: "omfs").
  void CheckPartition(std::string* listing, int index = 2) {
    const auto table = Table(*rig.player);
    ASSERT_EQ(table.size(), 4u);
    test_support::TempDir dir("devvol");
    const std::string image = dir.File("omfs.img");
    {
      std::ofstream out(image, std::ios::binary);
      const uint64_t first = table[index].start / 512, count = table[index].length / 512;
      for (uint64_t s = 0; s < count; s += 2048) {
        const auto bytes = rig.player->ReadImage(first + s, static_cast<uint32_t>(std::min<uint64_t>(2048, count - s)));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
    }
    EXPECT_EQ(test_support::RunCapturingOutput("python3 " + kChecker + " check " + image, listing), 0) << *listing;
  }

  testing_fx2::VirtualDiskRig rig{0x5210, kDisk / 512};
};

TEST_F(DeviceVolumeTest, WholeDiskFormatWritesTheLayoutAndBothVolumesMount) {
  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatWholeDisk), S_OK);
  const auto table = Table(*rig.player);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].type, -1);
  EXPECT_EQ(table[1].start, 0x1000400u);
  EXPECT_EQ(table[1].length, 0x4000000u);
  EXPECT_EQ(table[1].type, 77);
  EXPECT_EQ(table[2].start, 0x5000400u);
  EXPECT_EQ(table[2].length, kDisk - 0x5004400);
  EXPECT_EQ(table[2].type, 77);
  EXPECT_EQ(table[3].type, -1);  // the end area is an empty entry on disk

  // The state sector is the first sector of the end area, S - 0x4000.
  DeviceStateSector state(rig.io.get());
  ASSERT_EQ(state.SetWord(0, 0x12345678), S_OK);
  ASSERT_EQ(state.Flush(), S_OK);
  EXPECT_EQ(WordAt(*rig.player, kDisk - 0x4000), 0x12345678u);

  struct Case {
    uint32_t selector;
    uint64_t bytes;  // the volume's size
  } cases[] = {{kPartitionSystem, 0x4000000}, {kPartitionOmfs, kDisk - 0x5004400}, {kPartitionBoth, kDisk - 0x5004400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto v = Mount(c.selector);
    ASSERT_TRUE(v);
    VolumeStorageInfo info;
    ASSERT_EQ(v->GetStorageInfo(&info), S_OK);
    EXPECT_EQ(info.block_size, 8192u);
    EXPECT_EQ(info.total_blocks, c.bytes / 8192);
    EXPECT_GT(info.free_blocks, 0u);
    EXPECT_LE(info.free_blocks_by_cluster, info.free_blocks);
    EXPECT_EQ(v->Check(nullptr), S_OK);
    EXPECT_NE(v->GetDevice(), nullptr);
  }
  // Entry 0 is empty: nothing to mount.
  host::SetTraceToStderr(false);
  std::unique_ptr<IVolume> none;
  EXPECT_EQ(MountDeviceVolume(rig.io.get(), 0, &none), E_FAIL);
  EXPECT_FALSE(none);
  host::SetTraceToStderr(true);
}

TEST_F(DeviceVolumeTest, PartialFormatsNeedTheLayout) {
  // A blank disk, and a disk whose table has another shape: nothing is written.
  platform::IRFileSystem* fs = platform::PlatformFileSystem();
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign);
    testing_fx2::VirtualDiskRig disk(0x5210, kDisk / 512);
    if (foreign) {
      IdeBlockDevice device(disk.io.get());
      platform::PartitionTableRecord t;
      t.count = 2;
      t.entries[0] = {1024, 0x100000, 77, 0};
      t.entries[1] = {0x200000, 0x100000, 77, 0};
      ASSERT_EQ(fs->WritePartTable(&t, device.FullName().c_str(), 2), platform::kOk);
    }
    disk.player->WriteImage(0x1000400 / 512, std::vector<uint8_t>(512, 0xA5));
    const auto before = disk.player->ReadImage(0, 1);
    for (uint32_t mode : {kFormatSystem, kFormatOmfs}) EXPECT_EQ(FormatDevice(disk.io.get(), mode), kNoLayout);
    EXPECT_EQ(disk.player->ReadImage(0, 1), before);
    EXPECT_EQ(disk.player->ReadImage(0x1000400 / 512, 1), std::vector<uint8_t>(512, 0xA5));
  }
  EXPECT_EQ(FormatDevice(rig.io.get(), 3), E_INVALIDARG);
}

TEST_F(DeviceVolumeTest, OmfsFormatOnAGrownDiskMovesTheEndArea) {
  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatWholeDisk), S_OK);
  {
    auto system = Mount(kPartitionSystem);
    ASSERT_EQ(WriteText(*system, "kept.txt", "system survives"), S_OK);
    auto omfs = Mount(kPartitionOmfs);
    ASSERT_EQ(WriteText(*omfs, "gone.txt", "omfs is made anew"), S_OK);
  }
  // The disk grows by 32 MiB; the sector that becomes the new end area held an old word.
  const uint64_t grown = kDisk + 32 * kMiB;
  ASSERT_TRUE(rig.player->ResizeDisk(grown / 512));
  std::vector<uint8_t> stale(512, 0);
  stale[0] = 9;
  rig.player->WriteImage((grown - 0x4000) / 512, stale);
  // A damaged omfs volume cannot be grown, but it is made anew anyway.
  rig.player->WriteImage(0x5000400 / 512, std::vector<uint8_t>(8192, 0));

  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatOmfs), S_OK);
  const auto table = Table(*rig.player);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[2].length, grown - 0x5004400);
  EXPECT_EQ(WordAt(*rig.player, grown - 0x4000), 0u);  // state word 0 cleared
  DeviceStateSector state(rig.io.get());
  uint32_t word = 1;
  ASSERT_EQ(state.GetWord(0, &word), S_OK);
  EXPECT_EQ(word, 0u);

  auto omfs = Mount(kPartitionOmfs);
  ASSERT_TRUE(omfs);
  VolumeStorageInfo info;
  ASSERT_EQ(omfs->GetStorageInfo(&info), S_OK);
  EXPECT_EQ(info.total_blocks, (grown - 0x5004400) / 8192);
  EXPECT_EQ(ReadText(*omfs, "gone.txt"), "<missing>");
  auto system = Mount(kPartitionSystem);
  EXPECT_EQ(ReadText(*system, "kept.txt"), "system survives");
  system.reset();
  std::string listing;
  CheckPartition(&listing);
  EXPECT_EQ(listing, "D /\n");
  CheckPartition(&listing, 1);
  EXPECT_NE(listing.find("F /kept.txt 15 "), std::string::npos) << listing;

  // A disk of the same size keeps its table and its state word.
  omfs.reset();
  ASSERT_EQ(state.SetWord(0, 4), S_OK);
  ASSERT_EQ(state.Flush(), S_OK);
  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatOmfs), S_OK);
  EXPECT_EQ(WordAt(*rig.player, grown - 0x4000), 4u);
}

TEST_F(DeviceVolumeTest, FormatLeavesMountedVolumesAlone) {
  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatWholeDisk), S_OK);
  auto omfs = Mount(kPartitionOmfs);
  ASSERT_EQ(WriteText(*omfs, "song.mp3", "music"), S_OK);
  const HRESULT busy = MakeResult(0xC004A013);
  EXPECT_EQ(FormatDevice(rig.io.get(), kFormatOmfs), busy);
  EXPECT_EQ(FormatDevice(rig.io.get(), kFormatWholeDisk), busy);
  // The system volume is re-created while the omfs volume stays mounted, as a firmware package
  // install does.
  EXPECT_EQ(FormatDevice(rig.io.get(), kFormatSystem), S_OK);
  EXPECT_EQ(ReadText(*omfs, "song.mp3"), "music");
  // A grown disk needs the omfs volume unmounted to grow it.
  ASSERT_TRUE(rig.player->ResizeDisk(kDisk / 512 + 2048));
  EXPECT_EQ(FormatDevice(rig.io.get(), kFormatSystem), busy);
  omfs.reset();
  EXPECT_EQ(FormatDevice(rig.io.get(), kFormatSystem), S_OK);
  omfs = Mount(kPartitionOmfs);
  EXPECT_EQ(ReadText(*omfs, "song.mp3"), "music");  // grown, not re-created
}

TEST_F(DeviceVolumeTest, FilesAndDirectoriesRoundTrip) {
  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatWholeDisk), S_OK);
  auto v = Mount(kPartitionOmfs);
  ASSERT_TRUE(v);
  RefPtr<IVolumeDirectory> dir;
  ASSERT_EQ(v->OpenDirectory("var", kVolumeCreate, &dir), S_OK);
  const std::string big(100000, 'x');
  ASSERT_EQ(WriteText(*v, "/var/config.ini", "volume=7\n"), S_OK);
  ASSERT_EQ(WriteText(*v, "var/big.bin", big), S_OK);
  EXPECT_EQ(ReadText(*v, "var/config.ini"), "volume=7\n");
  EXPECT_EQ(ReadText(*v, "/var/big.bin"), big);
  EXPECT_EQ(Names(*v, "var"), (std::set<std::string>{"config.ini", "big.bin"}));
  EXPECT_EQ(Names(*v, "/"), (std::set<std::string>{"var"}));

  RefPtr<IVolumeEntry> entry;
  ASSERT_EQ(v->OpenEntry("var/big.bin", &entry), S_OK);
  VolumeEntryInfo info;
  ASSERT_EQ(entry->GetInfo(&info), S_OK);
  EXPECT_EQ(info.kind, kVolumeEntryFile);
  EXPECT_EQ(info.size, big.size());
  EXPECT_GE(info.allocated, big.size());
  ASSERT_EQ(v->OpenEntry("var", &entry), S_OK);
  ASSERT_EQ(entry->GetInfo(&info), S_OK);
  EXPECT_EQ(info.kind, kVolumeEntryDirectory);
  entry = nullptr;

  // Seek, read at the end, and sizes past 32 bits.
  RefPtr<IVolumeFile> f;
  ASSERT_EQ(v->OpenFile("var/config.ini", kVolumeRead | kVolumeWrite, &f), S_OK);
  ASSERT_EQ(f->Seek(-2, kSeekEnd), S_OK);
  char two[4] = {};
  uint32_t done = 0;
  ASSERT_EQ(f->Read(two, 4, &done), S_OK);
  EXPECT_EQ(std::string(two, done), "7\n");
  EXPECT_EQ(f->Read(two, 4, &done), S_FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(f->Seek(-100, kSeekCurrent), E_OUT_OF_RANGE);
  EXPECT_EQ(f->Seek(0, 3), E_OUT_OF_RANGE);
  const uint64_t huge = (uint64_t{5} << 30) + 3;
  ASSERT_EQ(f->SetSize(huge), S_OK);
  ASSERT_EQ(f->Seek(-1, kSeekEnd), S_OK);
  uint64_t at = 0;
  ASSERT_EQ(f->Tell(&at), S_OK);
  EXPECT_EQ(at, huge - 1);
  ASSERT_EQ(f->GetInfo(&info), S_OK);
  EXPECT_EQ(info.size, huge);
  ASSERT_EQ(f->SetSize(9), S_OK);
  f = nullptr;
  EXPECT_EQ(ReadText(*v, "var/config.ini"), "volume=7\n");

  // Truncating makes the file anew; a directory or a missing file is never touched by it.
  ASSERT_EQ(WriteText(*v, "var/config.ini", "v=1", kVolumeWrite | kVolumeTruncate), S_OK);
  EXPECT_EQ(ReadText(*v, "var/config.ini"), "v=1");
  EXPECT_EQ(v->OpenFile("var", kVolumeWrite | kVolumeTruncate | kVolumeCreate, &f), E_BAD_FILE_TYPE);
  EXPECT_EQ(v->OpenFile("var/none", kVolumeWrite | kVolumeTruncate, &f), E_NOT_FOUND);
  EXPECT_EQ(v->OpenDirectory("var/config.ini", 0, &dir), E_BAD_FILE_TYPE);
  EXPECT_EQ(v->OpenDirectory("nowhere", 0, &dir), E_NOT_FOUND);
  EXPECT_EQ(Names(*v, "var"), (std::set<std::string>{"config.ini", "big.bin"}));

  // A rename replaces its target, and the target's old file is gone only afterwards.
  ASSERT_EQ(WriteText(*v, "var/new.ini", "volume=9\n"), S_OK);
  ASSERT_EQ(v->Rename("var/config.ini", "var/new.ini"), S_OK);
  EXPECT_EQ(ReadText(*v, "var/config.ini"), "volume=9\n");
  EXPECT_EQ(Names(*v, "var"), (std::set<std::string>{"config.ini", "big.bin"}));
  ASSERT_EQ(v->Rename("moved.bin", "/var/big.bin"), S_OK);
  EXPECT_EQ(ReadText(*v, "moved.bin"), big);
  EXPECT_EQ(v->Rename("var/config.ini", "var/absent"), E_NOT_FOUND);
  EXPECT_EQ(v->Rename("var", "moved.bin"), E_FAIL);  // a directory is not replaced
  EXPECT_EQ(ReadText(*v, "var/config.ini"), "volume=9\n");
  ASSERT_EQ(v->Remove("moved.bin"), S_OK);
  EXPECT_EQ(v->Remove("moved.bin"), E_NOT_FOUND);

  // Paths with empty, "." or ".." components are refused, and nothing is made.
  for (const char* bad : {"var//x", "var/./x", "../x", "var/../x", ".", "..", "a/", "//x"}) {
    SCOPED_TRACE(bad);
    if (std::string(bad) == "a/") {
      EXPECT_EQ(WriteText(*v, bad, "ok"), S_OK);  // one trailing "/" is allowed
      continue;
    }
    EXPECT_EQ(v->OpenFile(bad, 7, &f), E_BAD_PARAMETER);
    EXPECT_EQ(v->OpenDirectory(bad, kVolumeCreate, &dir), E_BAD_PARAMETER);
    EXPECT_EQ(v->Remove(bad), E_BAD_PARAMETER);
    EXPECT_EQ(v->Rename(bad, "a"), E_BAD_PARAMETER);
    EXPECT_EQ(v->Rename("a", bad), E_BAD_PARAMETER);
  }
  EXPECT_EQ(Names(*v, ""), (std::set<std::string>{"var", "a"}));
  EXPECT_EQ(v->Remove(""), E_BAD_PARAMETER);

  // Objects outlive a closed volume; its partition is unmounted when the last one goes.
  ASSERT_EQ(v->OpenFile("a", kVolumeRead, &f), S_OK);
  platform::IRFileSystem* fs = platform::PlatformFileSystem();
  const size_t mounted = fs->MountCountForTesting();
  v->Close();
  EXPECT_EQ(v->OpenFile("a", kVolumeRead, &f), E_FAIL);
  EXPECT_EQ(fs->MountCountForTesting(), mounted);
  char ok[2];
  ASSERT_EQ(f->Read(ok, 2, &done), S_OK);
  EXPECT_EQ(std::string(ok, done), "ok");
  f = nullptr;
  dir = nullptr;
  EXPECT_EQ(fs->MountCountForTesting(), mounted - 1);
  v.reset();

  std::string listing;
  CheckPartition(&listing);
  EXPECT_NE(listing.find("F /var/config.ini 9 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("D /var\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("moved.bin"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".~"), std::string::npos) << listing;  // no replaced file left aside
}

TEST_F(DeviceVolumeTest, StateSectorWritesOnlyWhatChanged) {
  DeviceStateSector none(rig.io.get());
  uint32_t word = 0;
  EXPECT_EQ(none.GetWord(0, &word), kNoLayout);  // no table yet
  ASSERT_EQ(FormatDevice(rig.io.get(), kFormatWholeDisk), S_OK);
  DeviceStateSector state(rig.io.get());
  ASSERT_EQ(state.GetWord(5, &word), S_OK);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(state.GetWord(128, &word), E_INVALIDARG);
  rig.player->ClearRecords();
  ASSERT_EQ(state.SetWord(5, 0), S_OK);  // unchanged
  ASSERT_EQ(state.Flush(), S_OK);
  EXPECT_TRUE(rig.player->sector_commands().empty());
  ASSERT_EQ(state.SetWord(5, 0xCAFE), S_OK);
  ASSERT_EQ(state.Flush(), S_OK);
  ASSERT_EQ(state.Flush(), S_OK);  // once
  const auto writes = rig.player->sector_commands();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, (kDisk - 0x4000) / 512);
  EXPECT_EQ(WordAt(*rig.player, kDisk - 0x4000 + 20), 0xCAFEu);
}

}  // namespace
}  // namespace ostak

// Tests of the Linux drive back-end against small fake sysfs, proc and dev trees in a temporary
// folder (unprivileged, no devices), plus the SG_IO path on /dev/null and the FAT32 format of an
// image file checked with fsck.fat.
#include "host/linux/linux_disks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/drive_map.h"
#include "host/drives.h"
#include "host/last_error.h"
#include "testing/fake_linux_machine.h"
#include "testing/temp_dir.h"

namespace ostak::host {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// A standard INQUIRY of 96 bytes into `data`.
ScsiRequest Inquiry(uint8_t (&data)[96]) {
  ScsiRequest request;
  // Byte 0 is the INQUIRY opcode and byte 4 the allocation length, which has to agree with
  // data_length below. The request keeps a pointer to the caller's array, so the array must
  // outlive it.
  request.cdb[0] = 0x12;
  request.cdb[4] = 96;
  request.cdb_length = 6;
  request.data_in = true;
  request.data = data;
  request.data_length = sizeof data;
  return request;
}

// Attribute texts: a number's own digits between blanks, within its bound; anything else
// (signs, a base prefix, inner blanks, overflow, an empty text) is no number.
TEST(SysfsAttributes, NumbersAndDeviceNumbersAreTakenOnlyWhole) {
  // In the refused rows the value column is a filler: the loop expects the untouched start value
  // there instead.
  struct Case {
    const char* text;
    int base;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"42\n", 10, UINT32_MAX, true, 42},
      {"  007 \n", 10, UINT32_MAX, true, 7},
      {"045a\n", 16, 0xFFFF, true, 0x45A},
      {"045A", 16, 0xFFFF, true, 0x45A},
      {"4294967295", 10, UINT32_MAX, true, UINT32_MAX},
      {"4294967296", 10, UINT32_MAX, false, 0},
      {"18446744073709551616", 10, UINT64_MAX, false, 0},
      {"-1\n", 10, UINT64_MAX, false, 0},
      {"+1", 10, 9, false, 0},
      {"0x45a", 16, 0xFFFF, false, 0},
      {"1 2", 10, 99, false, 0},
      {"", 10, 9, false, 0},
      {"\n", 10, 9, false, 0},
      {"12abc", 10, 99, false, 0},
      {"10000", 16, 0xFFFF, false, 0},
  };
  for (const Case& c : cases) {
    // No accepted row yields 99, so finding 99 afterwards proves that a refused text stored
    // nothing.
    uint64_t value = 99;
    EXPECT_EQ(ParseSysfsNumber(c.text, c.base, c.max, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 99) << c.text;
  }
  uint32_t major = 0, minor = 0;
  EXPECT_TRUE(ParseSysfsDevNumber("8:16\n", &major, &minor));
  EXPECT_EQ(major, 8u);
  EXPECT_EQ(minor, 16u);
  // The refused forms are an empty half, a third field, an inner blank, a sign, a minor one past
  // the u32 range, letters and a missing colon.
  for (const char* bad : {"8:", ":16", "8:16:1", "8 :16", "-8:16", "8:4294967296", "x:y", "816"})
    EXPECT_FALSE(ParseSysfsDevNumber(bad, &major, &minor)) << bad;
}

// The Linux back-end over a fake machine (see testing/fake_linux_machine.h).
class LinuxBackendTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // machine_ and installs the back-end over that tree.
  void SetUp() override { machine_.InstallBackend(); }
  test_support::FakeLinuxMachine machine_{"hostdev"};
};

TEST(MountInfo, DecodesEscapesAndSkipsOptionalFieldsAndBadLines) {
  // The first line has two optional fields before the "-" and the third has none, so the file
  // system type must be found from the separator and not by a fixed position.
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/a\\040b\\011c\\134d rw,noatime master:1 shared:2 - ext3 /dev/root rw\n"
      "garbage line\n"
      "37 35 8:17 / /media/PLAYER rw - vfat /dev/sdb1 rw,uid=1000\n"
      "38 35 x:y / /bad rw - vfat /dev/sdc rw\n";
  const auto mounts = ParseMountInfo(text);
  // The garbage line and the one with device number x:y are dropped without ending the parse: the
  // vfat line after the garbage becomes mounts[1].
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].major, 98u);
  EXPECT_EQ(mounts[0].root, "/mnt1");
  EXPECT_EQ(mounts[0].mount_point, "/mnt/a b\tc\\d");
  EXPECT_EQ(mounts[0].fstype, "ext3");
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[1].mount_point, "/media/PLAYER");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(DecodeMountField("a\\04"), "a\\04");  // a cut escape stays as it is
}

TEST_F(LinuxBackendTest, MapsDisksByDiskseqWithRootsTypesAndStableLetters) {
  // The fourth argument, 12 here, is what comes back below as the drive's sequence; the replugged
  // player differs from this one in that number alone.
  machine_.PlugPlayer(1, "sdb", 16, 12, "0000000102030405");
  machine_.AddPartition("sdb", "sdb1", 8, 17, 1);
  const std::string player_root = (machine_.root() / "media/MY PLAYER").string();
  machine_.AddMount(8, 17, player_root);

  const uint32_t mask = GetLogicalDrives();
  // Bit n stands for the letter 'A' + n, so bits 2, 3 and 4 are C, D and E and the mask is 4 + 8 +
  // 16 = 28.
  EXPECT_EQ(mask, (1u << 2) | (1u << 3) | (1u << 4));
  auto d = DriveMap::Instance().Drive('D');
  auto e = DriveMap::Instance().Drive('E');
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->root, (machine_.root() / "root").string());
  EXPECT_EQ(GetDriveType('D'), DRIVE_FIXED);
  EXPECT_EQ(e->root, player_root);  // the first partition's mount, \040 decoded
  EXPECT_EQ(GetDriveType('E'), DRIVE_REMOVABLE);
  EXPECT_EQ(e->device, machine_.paths().dev + "/sdb");
  EXPECT_EQ(e->sequence, 12u);

  // Rescans keep the letters; a replugged player (same name, new diskseq) gets a new letter and
  // its old letter goes nowhere else.
  EXPECT_EQ(GetLogicalDrives(), mask);
  // The scan between unplugging and replugging lets the drive map see the disk gone before the
  // same name returns.
  machine_.Unplug(1, "sdb");
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
  machine_.PlugPlayer(1, "sdb", 16, 13, "0000000102030405");
  // Bit 5 is F. E stays out of the mask although sdb is back, because the letter follows the
  // sequence number and not the device name.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 5));
  EXPECT_FALSE(DriveMap::Instance().Drive('E'));
  ASSERT_TRUE(DriveMap::Instance().Drive('F'));
  EXPECT_EQ(DriveMap::Instance().Drive('F')->sequence, 13u);
  EXPECT_EQ(DriveMap::Instance().Drive('F')->root, "");  // not mounted
}

TEST_F(LinuxBackendTest, VolumeHandleHotplugLockFlushAndPassThroughOnANonScsiNode) {
  machine_.PlugPlayer(2, "sdb", 16, 20, "ABC");
  machine_.AddMount(8, 16, (machine_.root() / "media/p").string());  // a fake mount: not really mounted
  // The mask is not needed here; the call is made for its scan, which gives the player just
  // plugged in its letter before the volumes are opened.
  GetLogicalDrives();

  auto fixed = OpenVolume('D');
  ASSERT_TRUE(fixed);
  // Starting from the opposite of the expected answer shows that GetHotplugInfo really stored one;
  // the false left by the fixed disk serves the player's check the same way.
  bool hotplug = true;
  ASSERT_TRUE(fixed->GetHotplugInfo(&hotplug));
  EXPECT_FALSE(hotplug);

  auto player = OpenVolume('E');
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->GetHotplugInfo(&hotplug));
  EXPECT_TRUE(hotplug);
  EXPECT_TRUE(player->Flush());
  EXPECT_TRUE(player->Lock());  // the fake mount point is no mount: nothing to take off

  // The fake node is a plain file: SG_IO is refused with a clear error, not taken as success.
  uint8_t data[96] = {};
  ScsiRequest request = Inquiry(data);
  EXPECT_FALSE(player->PassThrough(request));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  EXPECT_FALSE(OpenVolume('Q'));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SgIo, RealPassThroughOnDevNullAndLoopFailsClearly) {
  for (const char* node : {"/dev/null", "/dev/loop0"}) {
    // An expected sequence number of 0 turns off the diskseq comparison, which these nodes could
    // not pass as they are no sd disks.
    auto volume = OpenLinuxVolume(LinuxPaths{}, fs::path(node).filename().string(), node, 0);
    if (!volume) continue;  // no such node here
    uint8_t data[96] = {};
    ScsiRequest request = Inquiry(data);
    // Opening the volume or the previous node may have left an error behind. Clearing it ties the
    // codes checked below to PassThrough.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(volume->PassThrough(request)) << node;
    EXPECT_NE(GetLastError(), ERROR_SUCCESS) << node;
    if (std::string(node) == "/dev/null") {
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
  }
}

TEST(SgIo, ResultEvaluationTable) {
  // The error column counts for rows that must fail and the transferred column for rows that must
  // succeed; the other one is a filler.
  struct Case {
    const char* name;
    uint8_t status;
    uint16_t host_status;
    uint16_t driver_status;
    uint8_t sense_written;
    int resid;
    bool data_in;
    bool ok;
    uint32_t error;
    uint32_t transferred;
  };
  // The count is the buffer length less the residue: 96 - 60 = 36 for the short read. A CHECK
  // CONDITION with sense bytes is a completed command, so the call succeeds and the caller reads
  // the sense; without sense there is nothing to report and it fails.
  const Case cases[] = {
      {"good", 0, 0, 0, 0, 0, true, true, 0, 96},
      {"short read is fine", 0, 0, 0, 0, 60, true, true, 0, 36},
      {"check condition with sense", 2, 0, 0x08, 18, 96, true, true, 0, 0},
      {"check condition without sense", 2, 0, 0, 0, 96, true, false, ERROR_IO_DEVICE, 0},
      {"device lost", 0, 0x01, 0, 0, 0, true, false, ERROR_DEVICE_NOT_CONNECTED, 0},
      {"host time-out", 0, 0x03, 0, 0, 0, true, false, ERROR_TIMEOUT, 0},
      {"driver time-out", 0, 0, 0x06, 0, 0, true, false, ERROR_TIMEOUT, 0},
      {"driver error", 0, 0, 0x04, 0, 0, true, false, ERROR_IO_DEVICE, 0},
      {"busy status", 0x08, 0, 0, 0, 0, true, false, ERROR_BUSY, 0},
      {"data out not taken whole", 0, 0, 0, 0, 100, false, false, ERROR_IO_DEVICE, 0},
      {"data out whole", 0, 0, 0, 0, 0, false, true, 0, 96},
  };
  for (const auto& c : cases) {
    // The header starts zeroed and dxfer_len stays 0, so the expected count of 96 has to come from
    // the request's data_length and not from the header.
    sg_io_hdr_t io{};
    io.status = c.status;
    io.host_status = c.host_status;
    io.driver_status = c.driver_status;
    io.sb_len_wr = c.sense_written;
    io.resid = c.resid;
    uint8_t data[96];
    ScsiRequest request;
    request.data = data;
    request.data_length = sizeof data;
    request.data_in = c.data_in;
    request.sense[2] = 0x05;  // as the device wrote it
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(EvaluateSgResultForTesting(io, request), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    if (c.ok) {
      EXPECT_EQ(request.transferred, c.transferred) << c.name;
    }
    // The judgement must leave the sense bytes in place, since they are the caller's sole account
    // of why the device refused the command.
    if (c.ok && c.status == 2) {
      EXPECT_EQ(request.sense[2], 0x05) << c.name;
    }
  }
}

TEST_F(LinuxBackendTest, EjectRemovesTheMatchingUsbDeviceThroughSysfs) {
  const fs::path usb = machine_.PlugPlayer(3, "sdb", 16, 30, "0000000102030405");
  machine_.AddMount(8, 16, (machine_.root() / "media/q").string());
  GetLogicalDrives();
  // The links in the device path are resolved before the eject, so the later read does not depend
  // on them.
  const fs::path delete_file = fs::canonical(machine_.sys() / "block/sdb/device") / "delete";

  // This serial differs from the player's in its last digit, 6 for 5, so nothing matches and the
  // remove file must stay empty.
  EXPECT_EQ(EjectUsbDevices("USB\\VID_045A&PID_7100\\0000000102030406"), 0u);
  EXPECT_EQ(ReadFileBytes(usb / "remove"), "");
  EXPECT_EQ(EjectUsbDevices("USB\\VID_045A&PID_7100\\0000000102030405"), 1u);
  EXPECT_EQ(ReadFileBytes(delete_file), "1");
  EXPECT_EQ(ReadFileBytes(usb / "remove"), "1");
}

TEST(DriveLetters, NewKeysTakeUnusedLettersThenTheLongestFreed) {
  DriveLetterAllocator letters;
  // Keys 1 to 23 use up D to Z: key 1 gets 'D' and key 23 gets 'D' + 22 = 'Z'. The next new key
  // therefore gets 0, the answer for no letter left.
  for (uint64_t key = 1; key <= 23; ++key) EXPECT_EQ(letters.Acquire(key), static_cast<char>('D' + key - 1));
  EXPECT_EQ(letters.Acquire(24), 0);
  EXPECT_EQ(letters.Acquire(5), 'H');  // present keys keep theirs
  letters.Release(7);                  // 'J'
  letters.Release(3);                  // 'F'
  // J was released before F, so it is handed out first even though F comes earlier in the
  // alphabet.
  EXPECT_EQ(letters.Acquire(25), 'J');
  EXPECT_EQ(letters.Acquire(26), 'F');
  EXPECT_EQ(letters.Find(7), 0);
}

TEST(FatLabel, SanitizedToWhatFatKeeps) {
  // The 13 characters of "twelve chars!" are cut to 11. Replacement works byte by byte, so the two
  // UTF-8 bytes of the accented letter become two underscores. Dashes and inner blanks are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"my player", "MY PLAYER"},
      {"a/b:c*d?e", "A_B_C_D_E"},
      {"twelve chars!", "TWELVE CHAR"},
      {"-n x;rm -rf", "-N X_RM -RF"},
      {"caf\xC3\xA9", "CAF__"},
      {"end   ", "END"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SanitizeFatLabel(in), out) << in;
}

TEST(Fat32Format, ImageIsVerifiedFormattedAndPassesFsck) {
  if (access("/usr/sbin/mkfs.fat", X_OK) != 0 && access("/sbin/mkfs.fat", X_OK) != 0) GTEST_SKIP() << "no mkfs.fat";
  test_support::TempDir dir("hostdev");
  const fs::path image = dir.path() / "volume.img";
  { std::ofstream out(image, std::ios::binary); }
  // resize_file needs an existing file, which the stream above creates and closes. 40 MiB is
  // 81,920 sectors of 512 bytes, enough for the 65,525 clusters FAT32 needs at one sector each.
  fs::resize_file(image, 40u << 20);
  std::vector<uint32_t> seen;
  ASSERT_TRUE(FormatFat32Device(image.string(), "my player", [&](uint32_t p) { seen.push_back(p); }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 100u);
  // Progress may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  std::string label;
  ASSERT_TRUE(ReadFatLabel(image.string(), &label));
  EXPECT_EQ(label, "MY PLAYER");
  // With -n fsck.fat checks without writing, so the image stays as the format left it.
  const std::string fsck = "fsck.fat -n '" + image.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(fsck.c_str()), 0);
  {
    // The root directory's label entry is what counts, not the boot sector's copy.
    std::fstream patch(image, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 71 is the 11-byte label field of a FAT32 boot sector; the text is padded with blanks
    // to fill it exactly. Leaving the block closes the stream, so the patch is in the file before
    // the label is read again.
    patch.seekp(71);
    patch.write("BOOTCOPY   ", 11);
  }
  ASSERT_TRUE(ReadFatLabel(image.string(), &label));
  EXPECT_EQ(label, "MY PLAYER");

  // Without a label the volume has none; a missing image is a clear failure.
  ASSERT_TRUE(FormatFat32Device(image.string(), "", nullptr));
  ASSERT_TRUE(ReadFatLabel(image.string(), &label));
  EXPECT_EQ(label, "");
  EXPECT_FALSE(FormatFat32Device((dir.path() / "missing.img").string(), "X", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(ReadFatLabel((dir.path() / "volume.img").string() + ".none", &label));
}

TEST(RawIoRights, RootHasThemAndTheOverrideWins) {
  // Other users are not asserted to lack the rights, because CAP_SYS_RAWIO grants them without uid
  // 0.
  if (geteuid() == 0) {
    EXPECT_TRUE(LinuxHasRawIoRights());
  }
  SetRawIoRightsForTesting(false);
  EXPECT_FALSE(HasRawIoRights());
  SetRawIoRightsForTesting(true);
  EXPECT_TRUE(HasRawIoRights());
  // The override is not tied to this test object, so it is cleared here to keep it from reaching
  // later tests.
  ClearRawIoRightsForTesting();
  EXPECT_EQ(HasRawIoRights(), LinuxHasRawIoRights());
}

}  // namespace
}  // namespace ostak::host

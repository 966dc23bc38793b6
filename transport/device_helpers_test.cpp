// Tests of the device helpers: the rights test, the instance-id pattern and the eject, the FAT32
// format with progress on a virtual player and on an image behind a fake Linux disk (checked with
// fsck.fat), and the device-interface enumeration.
#include "transport/device_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "host/drive_map.h"
#include "host/drives.h"
#include "host/linux/linux_disks.h"
#include "testing/fake_linux_machine.h"
#include "testing/scoped_virtual_players.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// Exercises the device helpers through process-wide pieces that a test can swap: the raw-I/O
// rights override, the installed drive backend and the USB device source. Two small callback
// classes record what a helper reports and can answer a failure at a chosen point, which shows how
// a refusal travels back to the caller. The format tests first put something on the disk, then
// judge the result by the disk's contents, its label and the recorded calls. Overrides outlive a
// single call, so a test that sets one also takes it away again.
class RecordingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return (refuse_at >= 0 && done == static_cast<uint32_t>(refuse_at)) ? E_CANCELLED : S_OK;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  // Compared with the `done` value, not with a call index. The sign is tested before the cast,
  // because -1 cast to uint32_t would be 0xFFFFFFFF instead of meaning "refuse nothing".
  int refuse_at = -1;
};

TEST(DeviceHelpers, AdminRightsFollowTheRawIoTest) {
  host::SetRawIoRightsForTesting(true);
  EXPECT_EQ(CheckAdminRights(), S_OK);
  host::SetRawIoRightsForTesting(false);
  EXPECT_EQ(CheckAdminRights(), E_NOT_ADMIN);
  // From here on the real rights test answers. Only its result for root is certain, so other users
  // get no expectation.
  host::ClearRawIoRightsForTesting();
  if (geteuid() == 0) {
    EXPECT_EQ(CheckAdminRights(), S_OK);
  }
  EXPECT_FALSE(IsWindows9x());
  EXPECT_TRUE(IsWindowsXpOrLater());
}

TEST(DeviceHelpers, InstanceIdAndGuidText) {
  // The second serial word comes first in the text: 0x00000001 and 0x02030405 give 00000001
  // 02030405, each padded to eight digits.
  EXPECT_EQ(FormatUsbInstanceId(0x45A, 0x7100, 0x02030405, 0x00000001), "USB\\VID_045A&PID_7100\\0000000102030405");
  Guid g;
  ASSERT_TRUE(Guid::Parse("{2683A321-6a0c-11d4-8a88-0000e82fdaa9}", &g));
  EXPECT_EQ(g.data1, 0x2683a321u);
  EXPECT_EQ(g.data4[7], 0xa9);
  EXPECT_EQ(g.ToString(), "2683a321-6a0c-11d4-8a88-0000e82fdaa9");
  // Right length, but the last character is not a hex digit; the next line is a text that ends
  // after the first group.
  EXPECT_FALSE(Guid::Parse("2683a321-6a0c-11d4-8a88-0000e82fdaaz", &g));
  EXPECT_FALSE(Guid::Parse("2683a321", &g));
}

class VirtualHelpersTest : public ::testing::Test {
 protected:
  test_support::ScopedVirtualPlayers players_{"helpers"};
};

TEST_F(VirtualHelpersTest, EjectRemovesOnlyTheMatchingPlayer) {
  auto set = players_.Install("[a]\nidentity=0000000102030405\n[b]\nidentity=0000000102030406\n");
  // Bit n stands for the letter 'A' + n, so bits 2, 3 and 4 are C:, D: and E:. The two players
  // hold D: and E:.
  EXPECT_EQ(host::GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  EjectUsbDevice(0x45A, 0x7100, 0x02030405, 0x00000001);
  EXPECT_FALSE(set->Find("a")->present());
  EXPECT_TRUE(set->Find("b")->present());
  // Only bit 3 is cleared: the remaining player keeps E: and does not move up to D:.
  EXPECT_EQ(host::GetLogicalDrives(), (1u << 2) | (1u << 4));
  EjectUsbDevice(0x45A, 0x7101, 0x02030406, 0x00000001);  // other product: stays
  EXPECT_TRUE(set->Find("b")->present());
}

TEST_F(VirtualHelpersTest, FormatReportsProgressKeepsTheLabelAndAnswersClearly) {
  auto set = players_.Install("[p]\nlabel=MY X17\n[busy]\nin_use=1\n");
  host::GetLogicalDrives();
  const fs::path root = host::DriveMap::Instance().Drive('D')->root;
  // Gives the format something to remove, so the later check for an empty root means something.
  std::ofstream(root / "song.mp3") << "data";

  RecordingSink sink;
  EXPECT_EQ(FormatDrive("D:\\", &sink), S_OK);
  EXPECT_TRUE(fs::is_empty(root));
  ASSERT_FALSE(sink.calls.empty());
  EXPECT_EQ(sink.calls.back(), std::make_pair(100u, 100u));
  std::string label;
  ASSERT_TRUE(host::GetVolumeLabel('D', &label));
  EXPECT_EQ(label, "MY X17");

  // A refused progress call is the answer, even though later calls were accepted.
  RecordingSink refusing;
  refusing.refuse_at = 0;
  // More than one recorded call shows that the format runs on after the refusal at 0 and still
  // returns it at the end. The lower-case drive letter is accepted too.
  EXPECT_EQ(FormatDrive("d:\\", &refusing), E_CANCELLED);
  EXPECT_GT(refusing.calls.size(), 1u);

  EXPECT_EQ(FormatDrive("D:\\", nullptr), S_OK);  // no sink: a finished format still succeeds
  EXPECT_EQ(FormatDrive("E:\\", &sink), E_FAIL);  // in use
  EXPECT_EQ(FormatDrive("Q:\\", &sink), E_FAIL);  // no such drive
  // The path must be a full root with its backslash; a malformed path is told apart from a drive
  // that cannot be formatted.
  EXPECT_EQ(FormatDrive("D:", &sink), E_INVALIDARG);
  EXPECT_EQ(FormatDrive("", &sink), E_INVALIDARG);
}

TEST(DeviceHelpersLinux, FormatOfAFakeDiskImageKeepsItsLabelAndPassesFsck) {
  if (access("/usr/sbin/mkfs.fat", X_OK) != 0 && access("/sbin/mkfs.fat", X_OK) != 0) GTEST_SKIP() << "no mkfs.fat";
  // The fake machine's system disk is D:; the player's disk, E:, is an image file.
  test_support::FakeLinuxMachine machine("helpers");
  machine.PlugPlayer(1, "sdb", 16, 40, "0000000102030405");
  const fs::path image = machine.paths().dev + "/sdb";
  // 40 << 20 is 41,943,040 bytes, or 81,920 sectors of 512 bytes.
  fs::resize_file(image, 40u << 20);
  // The old label is put on the image before the format under test, so finding it afterwards
  // proves that it was carried over.
  const std::string first = "mkfs.fat -F 32 -n OLDLABEL '" + image.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(first.c_str()), 0);

  machine.InstallBackend();
  ASSERT_EQ(host::GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  ASSERT_EQ(host::GetDriveType('E'), host::DRIVE_REMOVABLE);
  RecordingSink sink;
  EXPECT_EQ(FormatDrive("E:\\", &sink), S_OK);
  // Asks for more than a bare start and end report.
  EXPECT_GT(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls.back(), std::make_pair(100u, 100u));
  std::string label;
  // Read from the image file itself, not through the drive letter.
  ASSERT_TRUE(host::ReadFatLabel(image.string(), &label));
  EXPECT_EQ(label, "OLDLABEL");
  // With -n, fsck.fat only checks and changes nothing; exit status 0 means it found no errors.
  const std::string fsck = "fsck.fat -n '" + image.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(fsck.c_str()), 0);
}

class CountingCallback : public IDevicePathCallback {
 public:
  HRESULT OnDevicePath(const std::string& path) override {
    paths.push_back(path);
    // The path is stored before the answer is chosen, so the refused one is counted: with
    // stop_after = 2 the first path gets S_OK, the second E_FAIL, and two are recorded.
    return paths.size() >= stop_after ? E_FAIL : S_OK;
  }
  std::vector<std::string> paths;
  size_t stop_after = 100;
};

TEST(DeviceHelpers, EnumeratesTheFamilyClassesThroughTheDeviceSource) {
  Guid class_5001, unknown;
  ASSERT_TRUE(Guid::Parse("60641432-cebf-11d3-a27b-0080c8fd7f34", &class_5001));
  ASSERT_TRUE(Guid::Parse("00000000-0000-0000-0000-000000000001", &unknown));
  uint16_t asked_vendor = 0, asked_product = 0;
  // The lambda holds references to this test's locals, so it has to be replaced before the test
  // returns.
  SetUsbDeviceSource([&](uint16_t vendor, uint16_t product, const std::function<bool(const std::string&)>& visit) {
    asked_vendor = vendor;
    asked_product = product;
    for (const char* p : {"/dev/bus/usb/001/004", "", "/dev/bus/usb/001/007", "/dev/bus/usb/002/002"}) {
      if (!visit(p)) break;
    }
    return true;
  });
  CountingCallback all;
  EXPECT_EQ(EnumerateDeviceInterfaces(class_5001, &all), S_OK);
  EXPECT_EQ(asked_vendor, 0x045A);
  EXPECT_EQ(asked_product, 0x5001);
  EXPECT_EQ(all.paths, (std::vector<std::string>{"/dev/bus/usb/001/004", "/dev/bus/usb/001/007",
                                                 "/dev/bus/usb/002/002"}));  // empty paths skipped
  CountingCallback stopping;
  stopping.stop_after = 2;
  // The callback's own failure is the answer, and the third usable path is not delivered.
  EXPECT_EQ(EnumerateDeviceInterfaces(class_5001, &stopping), E_FAIL);
  EXPECT_EQ(stopping.paths.size(), 2u);
  CountingCallback none;
  EXPECT_EQ(EnumerateDeviceInterfaces(unknown, &none), S_OK);
  EXPECT_TRUE(none.paths.empty());
  // A source that answers false means enumeration is not available, which differs from a
  // successful run without devices.
  SetUsbDeviceSource([](uint16_t, uint16_t, const std::function<bool(const std::string&)>&) { return false; });
  EXPECT_EQ(EnumerateDeviceInterfaces(class_5001, &none), E_NOTIMPL);

  // The real source (libudev, read only): no family device is plugged in here.
  SetUsbDeviceSource(nullptr);
  const HRESULT r = EnumerateDeviceInterfaces(class_5001, &none);
  // Which of the two comes back depends on the machine running the test.
  EXPECT_TRUE(r == S_OK || r == E_NOTIMPL);
}

}  // namespace
}  // namespace ostak

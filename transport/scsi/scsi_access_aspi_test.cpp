// Tests of the generic SCSI back-end against a fake /sys/class/scsi_generic tree whose SG_IO
// calls a virtual player answers: the adapter and LUN walk, the drive letters from the drive
// map, whole 14-byte CDBs and the ten-second wait, the firmware write with its locks, and the
// failures of SG_IO (refused, timed out, check condition) as results. The faults of the block
// loop are the shared table of tests/firmware_fault_table_test.cpp.
#include "transport/scsi/scsi_access_aspi.h"

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "testing/fake_linux_machine.h"
#include "testing/sg_routes.h"
#include "virtual/virtual_player.h"

namespace ostak {
namespace {

namespace msc = host::msc;
using test_support::FakeLinuxMachine;

using SgWorld = test_support::SgRoutes;

host::VirtualPlayerConfig PlayerConfig(const std::string& dir) {
  host::VirtualPlayerConfig c;
  c.name = "x17";
  c.identity = 0x0000000102030405;
  c.drives = 2;
  c.storage_names = {"Internal", "Card"};
  c.storage_dir = dir + "/x17";
  c.received_firmware = dir + "/x17/received.bin";
  c.trim_firmware = false;
  return c;
}

// sda on the ATA adapter 0 (sg0, no player); the player on USB adapter 6 with LUN 0 bound to
// the disk sdb (sg1) and LUN 1 reached only through sg2.
class ScsiAccessAspiTest : public ::testing::Test {
 protected:
  ScsiAccessAspiTest() : player_(PlayerConfig(machine_.root().string())) {
    machine_.PlugPlayer(1, "sdb", 16, 7, "0000000102030405", 6);
    machine_.AddScsiGeneric("sg0", "ata1/host0/target0:0:0/0:0:0:0");
    machine_.AddScsiGeneric("sg1", FakeLinuxMachine::UsbScsiDevice(1, 6, 0));
    machine_.AddScsiGeneric("sg2", FakeLinuxMachine::UsbScsiDevice(1, 6, 1));
    machine_.InstallBackend();
    const std::string dev = machine_.paths().dev;
    world_.Route(dev + "/sg1", &player_, 0);
    world_.Route(dev + "/sg2", &player_, 1);
  }
  ScsiAccessAspi Access() { return ScsiAccessAspi(machine_.paths(), world_.Call()); }
  char LetterOf(const std::string& disk) const {
    for (const auto& e : host::DriveMap::Instance().Drives()) {
      if (e.device == machine_.paths().dev + "/" + disk) return e.letter;
    }
    return 0;
  }

  FakeLinuxMachine machine_;
  host::VirtualPlayer player_;
  SgWorld world_;
};

TEST_F(ScsiAccessAspiTest, NodesCarryTheirAddressAndDisk) {
  const auto nodes = host::ScanScsiGeneric(machine_.paths());
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "sg0");
  EXPECT_EQ(nodes[0].disk, "sda");
  EXPECT_EQ(nodes[1].name, "sg1");
  EXPECT_EQ(nodes[1].host, 6u);
  EXPECT_EQ(nodes[1].lun, 0u);
  EXPECT_EQ(nodes[1].disk, "sdb");
  EXPECT_EQ(nodes[2].lun, 1u);
  EXPECT_EQ(nodes[2].disk, "");
}

TEST_F(ScsiAccessAspiTest, EnumerationWalksAdaptersAndLunsAndMapsLetters) {
  ScsiAccessAspi access = Access();
  ASSERT_EQ(access.Initialize(), S_OK);
  EXPECT_EQ(access.Adapters(), (std::vector<uint32_t>{0, 6}));
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  ASSERT_EQ(devices.size(), 1u);
  const MscDeviceDescription& d = devices[0];
  EXPECT_EQ(d.GetMainLetter(), 6);  // the host adapter number
  EXPECT_EQ(d.GetIdentity(), 0x0000000102030405u);
  // LUN 1 answered its pages but has no disk, so no drive letter: only LUN 0's record stays.
  ASSERT_EQ(d.GetDrives().size(), 1u);
  EXPECT_EQ(d.GetDrives()[0].GetLetter(), LetterOf("sdb"));
  EXPECT_NE(d.GetDrives()[0].GetLetter(), 0);
  EXPECT_EQ(d.GetDrives()[0].Serial(), player_.DriveSerial(0));
  bool lun1_asked = false;
  for (const SgWorld::Seen& s : world_.seen) lun1_asked |= s.node.ends_with("/sg2") && s.cdb[2] == 0xC1;
  EXPECT_TRUE(lun1_asked);
}

TEST_F(ScsiAccessAspiTest, CommandsGoWholeWithTheTenSecondWait) {
  ScsiAccessAspi access = Access();
  ASSERT_EQ(access.Initialize(), S_OK);
  ASSERT_EQ(access.VendorCommand117(6, 1, 3, 2), S_OK);
  ASSERT_FALSE(world_.seen.empty());
  const SgWorld::Seen& s = world_.seen.back();
  ASSERT_EQ(s.cdb.size(), 14u);  // never cut to 12 bytes
  EXPECT_EQ(s.cdb[0], msc::kOpPlayerCommand);
  EXPECT_EQ((std::vector<uint8_t>(s.cdb.begin() + 10, s.cdb.end())), (std::vector<uint8_t>{0, 0, 0x80, 0x03}));
  EXPECT_EQ(s.timeout_ms, 10000u);
  ASSERT_EQ(player_.vendor_calls().size(), 1u);
  EXPECT_EQ(player_.vendor_calls()[0].second, 3u + 2u * 0x4000u);
  // An adapter without nodes.
  EXPECT_EQ(access.ProbeDrive(9), HResultFromWin32(host::ERROR_FILE_NOT_FOUND));
}

TEST_F(ScsiAccessAspiTest, SgFailuresBecomeResults) {
  ScsiAccessAspi access = Access();
  ASSERT_EQ(access.Initialize(), S_OK);
  world_.fail_errno = EACCES;
  EXPECT_EQ(access.ProbeDrive(6), E_SCSI_ACCESS_DENIED);
  world_.fail_errno = ENODEV;
  EXPECT_EQ(access.ProbeDrive(6), HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED));
  world_.fail_errno = 0;
  world_.driver_status = 0x06;  // DRIVER_TIMEOUT: the kernel gave up on the command
  EXPECT_EQ(access.ProbeDrive(6), HResultFromWin32(host::ERROR_TIMEOUT));
  world_.driver_status = 0;
  EXPECT_EQ(access.ProbeDrive(6), S_OK);
}

TEST_F(ScsiAccessAspiTest, FirmwareWriteLocksTheDisksAndSendsEveryBlock) {
  ScsiAccessAspi access = Access();
  ASSERT_EQ(access.Initialize(), S_OK);
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  const std::string image = test_support::NonZeroImage(8193);
  StringStream stream(image);
  ASSERT_EQ(access.WriteFirmware(6, devices[0].GetDrives(), 0, &stream, nullptr), S_OK);
  EXPECT_EQ(world_.write_buffers, 2);
  player_.FinishFirmware();
  const std::string received = test_support::ReadFileBytes(machine_.root() / "x17/received.bin");
  ASSERT_EQ(received.size(), 2u * 8192);
  EXPECT_EQ(received.substr(0, image.size()), image);
}

TEST_F(ScsiAccessAspiTest, RefusedLockSendsNothingUnlessInRecoveryMode) {
  ScsiAccessAspi access = Access();
  ASSERT_EQ(access.Initialize(), S_OK);
  const std::vector<MscDriveRecord> gone = {MscDriveRecord('Q', "x")};  // no such volume
  const std::string image = test_support::NonZeroImage(100);
  StringStream stream(image);
  EXPECT_EQ(access.WriteFirmware(6, gone, 0, &stream, nullptr), E_PLAYER_IN_USE);
  EXPECT_EQ(world_.write_buffers, 0);
  StringStream again(image);
  EXPECT_EQ(access.WriteFirmware(6, gone, ScsiAccess::kFlagRecoveryMode, &again, nullptr), S_OK);
  EXPECT_EQ(world_.write_buffers, 1);
}

TEST(ScsiAccessAspiEmptyTest, NoNodesNoBackEnd) {
  FakeLinuxMachine machine("sg-empty");
  ScsiAccessAspi access(machine.paths(), nullptr);
  EXPECT_EQ(access.Initialize(), HResultFromWin32(host::ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace ostak

// Tests of the helper service and the back-end that calls it, on a private D-Bus daemon with a
// mock polkit: the service program runs against virtual players, and the upgrade road goes
// through ScsiAccessCom (enumeration, the firmware write byte for byte, the player's faults and
// the refusals of polkit giving failures), the service's bounds, and the shipped files.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "transport/scsi/scsi_access_com.h"
#include "transport/scsi/scsi_helper_bus.h"

namespace ostak {
namespace {

namespace bus_names = scsi_helper_bus;
using test_support::MockPolkit;
using test_support::PrivateBus;

constexpr const char* kName = "org.ostak.ScsiHelper1";
const std::vector<std::string> kAll = {bus_names::kActionList, bus_names::kActionWriteRemovable,
                                       bus_names::kActionManage};

class RecordingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return S_OK;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

// One private bus and mock polkit for the whole suite; one service per test, over the players
// the test declares.
class HelperServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    ASSERT_TRUE(bus_->Start()) << bus_->Log("dbus-daemon");
    polkit_ = new MockPolkit(bus_);
    ASSERT_TRUE(polkit_->Start()) << bus_->Log("polkitd");
  }
  static void TearDownTestSuite() {
    delete polkit_;
    delete bus_;  // stops the processes
    polkit_ = nullptr;
    bus_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(polkit_->SetAllowed(kAll)); }
  void TearDown() override {
    if (service_ > 0) bus_->Stop(service_);
  }

  // Runs the service over these players; false when it did not take its name.
  bool StartService(const std::string& players) {
    const std::string ini = dir_.File("players.ini");
    test_support::WriteFileBytes(ini, players);
    service_ = bus_->Spawn({OSTAK_SCSI_HELPER_PROGRAM, "--address", bus_->address()}, {"OSTAK_VIRTUAL_PLAYERS=" + ini},
                           "service");
    return service_ > 0 && bus_->WaitForName(kName);
  }
  std::string Received(const std::string& section) const {
    return test_support::ReadFileBytes(dir_.path() / section / "received_firmware.bin");
  }
  ScsiAccessCom Access() const { return ScsiAccessCom(kName, bus_->address()); }

  static PrivateBus* bus_;
  static MockPolkit* polkit_;
  test_support::TempDir dir_{"helper"};
  pid_t service_ = -1;
};

PrivateBus* HelperServiceTest::bus_ = nullptr;
MockPolkit* HelperServiceTest::polkit_ = nullptr;

constexpr const char* kTwoPlayers =
    "[p1]\nidentity=0000000200000001\ndrives=2\nstorage_name_0=Internal\nstorage_name_1=Card\n"
    "trim_firmware=0\n[p2]\nidentity=0000000100000009\nproduct=x17 Plus\ncodecs=5\n";

TEST_F(HelperServiceTest, EnumerationCarriesEveryValueOfTheDescriptions) {
  ASSERT_TRUE(StartService(kTwoPlayers)) << bus_->Log("service");
  ScsiAccessCom access = Access();
  ASSERT_EQ(access.Initialize(), S_OK);
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK) << bus_->Log("service");
  ASSERT_EQ(devices.size(), 2u);
  // Ascending identity, whatever the drive letters.
  EXPECT_EQ(devices[0].GetIdentity(), 0x0000000100000009u);
  EXPECT_EQ(devices[0].GetProduct(), "x17 Plus");
  EXPECT_EQ(devices[0].GetCodecMask(), 5u);
  const MscDeviceDescription& p1 = devices[1];
  EXPECT_EQ(p1.GetIdentity(), 0x0000000200000001u);
  EXPECT_EQ(p1.GetVendor(), "OSTAK");
  EXPECT_EQ(p1.GetRevision(), "0110");
  EXPECT_EQ(p1.GetProductId(), 0x7100u);
  EXPECT_EQ(p1.GetFirmwareVersion(), 0x0110u);
  EXPECT_EQ(p1.GetBootVersion(), 0x0100u);
  ASSERT_EQ(p1.GetDrives().size(), 2u);
  EXPECT_EQ(p1.GetMainLetter(), p1.GetDrives()[0].GetLetter());
  EXPECT_EQ(p1.GetDrives()[0].Serial(), "0000000200000001-0");
  EXPECT_EQ(p1.GetDrives()[1].GetSecondName().substr(0, 4), "Card");
  EXPECT_EQ(p1.GetDrives()[0].GetStorageType(), 1u);
  EXPECT_EQ(access.ProbeDrive(p1.GetMainLetter()), S_OK);
  EXPECT_EQ(access.SetClock(p1.GetMainLetter(), 1, 2), S_OK);
  EXPECT_EQ(access.FlushDrives(p1.GetMainLetter(), p1.GetDrives()), S_OK);
  // The commands the service does not carry.
  EXPECT_EQ(access.ResetSettings(p1.GetMainLetter()), E_NOTIMPL);
  EXPECT_EQ(access.VendorCommand119(p1.GetMainLetter(), 1, 2), E_NOTIMPL);
}

TEST_F(HelperServiceTest, FirmwareGoesOverWholeAndAnswersSuccess) {
  ASSERT_TRUE(StartService(kTwoPlayers)) << bus_->Log("service");
  ScsiAccessCom access = Access();
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  const MscDeviceDescription& p1 = devices[1];
  const std::string image = test_support::NonZeroImage(3 * 8192 + 100);
  StringStream stream(image);
  RecordingSink sink;
  // The real result: 0, not the 1 of an image sent to its end.
  EXPECT_EQ(access.WriteFirmware(p1.GetMainLetter(), p1.GetDrives(), 0, &stream, &sink), S_OK) << bus_->Log("service");
  ASSERT_EQ(sink.calls.size(), 4u);
  EXPECT_EQ(sink.calls.back(), std::make_pair(uint32_t(image.size()), uint32_t(image.size())));
  bus_->Stop(service_);  // the players close their received images
  service_ = -1;
  const std::string received = Received("p1");
  ASSERT_EQ(received.size(), 4u * 8192);
  EXPECT_EQ(received.substr(0, image.size()), image);
  EXPECT_EQ(received.substr(image.size()), std::string(4 * 8192 - image.size(), '\0'));
}

TEST_F(HelperServiceTest, FaultsOfThePlayerAndRefusalsGiveFailures) {
  ASSERT_TRUE(
      StartService("[bad]\nidentity=0000000000000001\nfail_at_block=1\n[busy]\nidentity=0000000000000002\nin_use=1\n"
                   "[locked]\nidentity=0000000000000003\nunprivileged=1\n"))
      << bus_->Log("service");
  ScsiAccessCom access = Access();
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  ASSERT_EQ(devices.size(), 2u);  // the player that refuses the pass-through is not identified
  const std::string image = test_support::NonZeroImage(2 * 8192);
  {
    StringStream stream(image);
    EXPECT_EQ(access.WriteFirmware(devices[0].GetMainLetter(), devices[0].GetDrives(), 0, &stream, nullptr), E_FAIL);
  }
  {
    StringStream stream(image);
    EXPECT_EQ(access.WriteFirmware(devices[1].GetMainLetter(), devices[1].GetDrives(), 0, &stream, nullptr),
              E_PLAYER_IN_USE);
  }
  // A write that was cut off leaves no lock behind: the next write starts again.
  {
    StringStream stream(image);
    EXPECT_EQ(access.WriteFirmware(devices[0].GetMainLetter(), devices[0].GetDrives(), 0, &stream, nullptr), E_FAIL);
  }
  // polkit refuses: the administrator-rights code, and the service names the caller.
  ASSERT_TRUE(polkit_->SetAllowed({bus_names::kActionList}));
  {
    StringStream stream(image);
    EXPECT_EQ(access.WriteFirmware(devices[1].GetMainLetter(), devices[1].GetDrives(), 0, &stream, nullptr),
              E_SCSI_ACCESS_DENIED);
  }
  EXPECT_EQ(access.ProbeDrive(devices[0].GetMainLetter()), E_SCSI_ACCESS_DENIED);
  ASSERT_TRUE(polkit_->SetAllowed({}));
  EXPECT_EQ(access.EnumerateDevices(&devices), E_SCSI_ACCESS_DENIED);
  EXPECT_NE(bus_->Log("service").find("refused org.ostak.scsihelper.list-players to :"), std::string::npos);
}

TEST_F(HelperServiceTest, RequestsOutOfBoundsAreRefused) {
  ASSERT_TRUE(StartService("[p]\nidentity=0000000000000001\n")) << bus_->Log("service");
  ScsiAccessCom access = Access();
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  const char letter = devices[0].GetMainLetter();
  // Raw calls past the back-end: a short block, a bad buffer id, a block out of order, a drive
  // that is no player's.
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  sd_bus_set_address(bus, bus_->address().c_str());
  sd_bus_set_bus_client(bus, 1);
  ASSERT_GE(sd_bus_start(bus), 0);
  auto write = [&](uint8_t l, uint8_t id, uint32_t block, uint32_t length, size_t size) {
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus, &call, kName, bus_names::kMainPath, bus_names::kMainInterface,
                                   "WriteFirmwareBlock");
    sd_bus_message_append(call, "yyuu", l, id, block, length);
    const std::string data(size, 'x');
    sd_bus_message_append_array(call, 'y', data.data(), data.size());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus, call, 0, &error, nullptr);
    const HRESULT result = r < 0 ? ScsiAccessCom::ResultOfBusError(error.name, error.message, -r) : S_OK;
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    return result;
  };
  EXPECT_EQ(write(letter, 0, 0, 100, 100), E_BAD_PARAMETER);
  EXPECT_EQ(write(letter, 7, 0, 8192, 8192), E_BAD_PARAMETER);
  EXPECT_EQ(write(letter, 0, 5, 8192, 8192), E_BAD_PARAMETER);
  EXPECT_EQ(write('Y', 0, 0, 8192, 8192), E_NOT_FOUND);
  EXPECT_EQ(write('A', 0, 0, 8192, 8192), E_BAD_PARAMETER);
  sd_bus_flush_close_unref(bus);
}

TEST_F(HelperServiceTest, FactoryUsesTheServiceOnlyWhenItsNameIsSetAndItAnswers) {
  ASSERT_TRUE(StartService("[p]\nidentity=0000000000000001\n")) << bus_->Log("service");
  ScsiAccessSettings& settings = GetScsiAccessSettings();
  const ScsiAccessSettings saved = settings;
  std::unique_ptr<ScsiAccess> access;
  settings.helper_bus_name = kName;
  settings.helper_bus_address = bus_->address();
  ASSERT_EQ(CreateScsiAccess(&access), S_OK);
  EXPECT_NE(dynamic_cast<ScsiAccessCom*>(access.get()), nullptr);
  ASSERT_EQ(CreateScsiAccessDirect(&access), S_OK);
  EXPECT_EQ(dynamic_cast<ScsiAccessCom*>(access.get()), nullptr);
  settings.helper_bus_name = "org.ostak.NobodyHere";
  ASSERT_EQ(CreateScsiAccess(&access), S_OK);
  EXPECT_EQ(dynamic_cast<ScsiAccessCom*>(access.get()), nullptr);
  settings = saved;
}

TEST(HelperServiceFilesTest, ShippedFilesAreWellFormed) {
  for (const char* file : {"org.ostak.ScsiHelper1.conf", "org.ostak.scsihelper.policy"}) {
    std::string out;
    EXPECT_EQ(test_support::RunCapturingOutput(std::string("/usr/bin/python3 -c 'import sys,xml.dom.minidom as m; "
                                                           "m.parse(sys.argv[1])' ") +
                                                   OSTAK_SERVICE_DATA_DIR "/" + file,
                                               &out),
              0)
        << file << ": " << out;
  }
  const std::string policy = test_support::ReadFileBytes(OSTAK_SERVICE_DATA_DIR "/org.ostak.scsihelper.policy");
  for (const std::string& action : kAll) EXPECT_NE(policy.find("\"" + action + "\""), std::string::npos) << action;
}

}  // namespace
}  // namespace ostak

// The firmware upgrade of the x17 from a library call with the helper service doing the device
// access: the service program runs on a private D-Bus daemon (with a mock polkit) over virtual
// players, the library is told its bus name, and the road of the wizard (find, open the
// channel, read the information, send the image, eject) goes through ScsiAccessCom. The image
// must arrive byte for byte; a fault of the player and a refusal of polkit must end the road
// with their results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/device.h"
#include "testing/player_fixtures.h"
#include "testing/private_bus.h"
#include "testing/scoped_virtual_players.h"
#include "transport/scsi/scsi_access.h"
#include "transport/scsi/scsi_helper_bus.h"

namespace ostak {
namespace {

using test_support::NonZeroImage;

constexpr int32_t kX17 = 0x7100;
constexpr const char* kName = "org.ostak.ScsiHelper1";

using Listener = test_support::CollectingListener;

class CountingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    last = {done, total};
    ++calls;
    return S_OK;
  }
  std::pair<uint32_t, uint32_t> last;
  int calls = 0;
};

class HelperUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SetTraceToStderr(false);
    ASSERT_TRUE(bus_.Start()) << bus_.Log("dbus-daemon");
    ASSERT_TRUE(polkit_.Start()) << bus_.Log("polkitd");
    ASSERT_TRUE(polkit_.SetAllowed({scsi_helper_bus::kActionList, scsi_helper_bus::kActionWriteRemovable}));
    saved_ = GetScsiAccessSettings();
    GetScsiAccessSettings().helper_bus_name = kName;
    GetScsiAccessSettings().helper_bus_address = bus_.address();
  }
  void TearDown() override {
    GetScsiAccessSettings() = saved_;
    host::SetTraceToStderr(true);
  }
  // The same declarations serve this process (drive letters and folders) and the service (the
  // device access).
  void StartService(const std::string& players) {
    ini_ = players_.Declare(players);
    ASSERT_FALSE(ini_.empty());
    service_ = bus_.Spawn({OSTAK_SCSI_HELPER_PROGRAM, "--address", bus_.address()}, {"OSTAK_VIRTUAL_PLAYERS=" + ini_},
                          "service");
    ASSERT_TRUE(bus_.WaitForName(kName)) << bus_.Log("service");
  }
  // Find, open, check the information, upgrade; the upgrade's result.
  HRESULT Upgrade(const std::string& image, CountingSink* sink) {
    Listener listener;
    std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
    if (!finder || finder->FindByProductId(kX17) != S_OK || listener.devices.size() != 1) return E_NOT_FOUND;
    IChannel* channel = nullptr;
    HRESULT r = listener.devices[0]->OpenChannel(&channel);
    if (Failed(r)) return r;
    AttributeBagHolder info;
    r = channel->GetDeviceInfo(&info);
    if (Succeeded(r)) {
      MemoryDataSource source(image.data(), image.size());
      r = channel->UpgradeFirmware(&source, 3, sink);
    }
    delete channel;
    return r;
  }

  test_support::PrivateBus bus_;
  test_support::MockPolkit polkit_{&bus_};
  test_support::ScopedVirtualPlayers players_{"helper-road"};
  ScsiAccessSettings saved_;
  std::string ini_;
  pid_t service_ = -1;
};

TEST_F(HelperUpgradeTest, TheImageArrivesWholeThroughTheService) {
  StartService("[x17]\nidentity=0000000100000002\ncapabilities=0x00024000\n");
  const std::string image = NonZeroImage(20 * 8192 + 17);
  CountingSink sink;
  ASSERT_EQ(Upgrade(image, &sink), S_OK) << bus_.Log("service");
  EXPECT_EQ(sink.calls, 21);
  EXPECT_EQ(sink.last, std::make_pair(uint32_t(image.size()), uint32_t(image.size())));
  bus_.Stop(service_);  // the service's player closes (and trims) the received image
  EXPECT_TRUE(test_support::ReadFileBytes(players_.dir() / "x17/received_firmware.bin") == image);
}

TEST_F(HelperUpgradeTest, FaultsAndRefusalsEndTheRoadWithTheirResults) {
  StartService("[x17]\nidentity=0000000100000002\nfail_at_block=2\n");
  const std::string image = NonZeroImage(4 * 8192);
  CountingSink sink;
  EXPECT_EQ(Upgrade(image, &sink), E_FAIL);
  EXPECT_EQ(sink.calls, 2);
  ASSERT_TRUE(polkit_.SetAllowed({scsi_helper_bus::kActionList}));
  EXPECT_EQ(Upgrade(image, &sink), E_SCSI_ACCESS_DENIED);
}

}  // namespace
}  // namespace ostak

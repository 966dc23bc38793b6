// The faults of the firmware road as one table, run over each of the three SCSI back-ends: the
// pass-through (virtual players behind the volumes), the generic SCSI driver (virtual players
// behind SG_IO of a fake machine) and the helper service (its program on a private D-Bus with a
// mock polkit, over virtual players). Each case gives the image, the size its stream announces,
// the player's fault and when the progress sink cancels; every back-end must answer the same
// result, make the same progress calls and leave the same blocks on the player.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/streams.h"
#include "host/last_error.h"
#include "testing/fake_linux_machine.h"
#include "testing/private_bus.h"
#include "testing/scoped_virtual_players.h"
#include "testing/sg_routes.h"
#include "testing/temp_dir.h"
#include "transport/scsi/scsi_access_aspi.h"
#include "transport/scsi/scsi_access_com.h"
#include "transport/scsi/scsi_access_nt.h"
#include "transport/scsi/scsi_helper_bus.h"
#include "virtual/virtual_player.h"

namespace ostak {
namespace {

namespace bus_names = scsi_helper_bus;
using test_support::NonZeroImage;

constexpr size_t kBlock = 8192;
// One player with two drives; it keeps whole blocks (no trimming), so what it took is exact.
constexpr const char* kPlayer = "[p]\nidentity=0000000100000002\ndrives=2\ntrim_firmware=0\n";

// A stream over the image bytes that announces `announced` as its size.
class AnnouncingStream : public StringStream {
 public:
  AnnouncingStream(std::string bytes, uint64_t announced) : StringStream(std::move(bytes)), announced_(announced) {}
  HRESULT GetSize(uint64_t* size) override {
    *size = announced_;
    return S_OK;
  }

 private:
  uint64_t announced_;
};

// Records the progress calls; answers E_CANCELLED from call `cancel_at` (1-based) on.
class Sink : public IProgressSink {
 public:
  explicit Sink(int cancel_at) : cancel_at_(cancel_at) {}
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return cancel_at_ > 0 && static_cast<int>(calls.size()) >= cancel_at_ ? E_CANCELLED : S_OK;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;

 private:
  int cancel_at_;
};

// One back-end with one player on it.
class Road {
 public:
  virtual ~Road() = default;
  // Plugs the player of kPlayer with these extra keys (its faults).
  virtual void Plug(const std::string& keys) = 0;
  virtual HRESULT Write(ISeekableStream* image, IProgressSink* sink) = 0;
  // The image the player received (whole blocks), once the write is over.
  virtual std::string Received() = 0;
};

// The pass-through back-end over installed virtual players.
class PassThroughRoad : public Road {
 public:
  void Plug(const std::string& keys) override {
    set_ = players_.Install(std::string(kPlayer) + keys);
    ASSERT_TRUE(set_);
    ASSERT_EQ(access_.EnumerateDevices(&devices_), S_OK);
    ASSERT_EQ(devices_.size(), 1u);
  }
  HRESULT Write(ISeekableStream* image, IProgressSink* sink) override {
    return access_.WriteFirmware(devices_[0].GetMainLetter(), devices_[0].GetDrives(), 0, image, sink);
  }
  std::string Received() override { return test_support::ReadFileBytes(set_->Find("p")->config().received_firmware); }

 private:
  test_support::ScopedVirtualPlayers players_{"fault-nt"};
  std::shared_ptr<host::VirtualPlayerSet> set_;
  ScsiAccessNt access_;
  std::vector<MscDeviceDescription> devices_;
};

// The generic SCSI back-end: the player on USB adapter 6, its two LUNs on sg1 (disk sdb) and
// sg2 (no disk).
class GenericScsiRoad : public Road {
 public:
  void Plug(const std::string& keys) override {
    machine_ = std::make_unique<test_support::FakeLinuxMachine>("fault-sg");
    IniDocument ini;
    ini.Parse(std::string(kPlayer) + keys);
    player_ = std::make_unique<host::VirtualPlayer>(
        host::VirtualPlayerConfig::FromIni(ini, "p", machine_->root().string(), 0));
    machine_->PlugPlayer(1, "sdb", 16, 7, "0000000100000002", 6);
    machine_->AddScsiGeneric("sg1", test_support::FakeLinuxMachine::UsbScsiDevice(1, 6, 0));
    machine_->AddScsiGeneric("sg2", test_support::FakeLinuxMachine::UsbScsiDevice(1, 6, 1));
    machine_->InstallBackend();
    routes_ = std::make_unique<test_support::SgRoutes>();
    routes_->Route(machine_->paths().dev + "/sg1", player_.get(), 0);
    routes_->Route(machine_->paths().dev + "/sg2", player_.get(), 1);
    access_ = std::make_unique<ScsiAccessAspi>(machine_->paths(), routes_->Call());
    ASSERT_EQ(access_->Initialize(), S_OK);
    ASSERT_EQ(access_->EnumerateDevices(&devices_), S_OK);
    ASSERT_EQ(devices_.size(), 1u);
  }
  HRESULT Write(ISeekableStream* image, IProgressSink* sink) override {
    return access_->WriteFirmware(devices_[0].GetMainLetter(), devices_[0].GetDrives(), 0, image, sink);
  }
  std::string Received() override { return test_support::ReadFileBytes(player_->config().received_firmware); }

 private:
  std::unique_ptr<test_support::FakeLinuxMachine> machine_;
  std::unique_ptr<host::VirtualPlayer> player_;
  std::unique_ptr<test_support::SgRoutes> routes_;
  std::unique_ptr<ScsiAccessAspi> access_;
  std::vector<MscDeviceDescription> devices_;
};

// The helper service: its program over the player, reached through ScsiAccessCom.
class HelperRoad : public Road {
 public:
  HelperRoad(test_support::PrivateBus* bus) : bus_(bus) {}
  ~HelperRoad() override { StopService(); }
  void Plug(const std::string& keys) override {
    StopService();
    dir_ = std::make_unique<test_support::TempDir>("fault-helper");
    const std::string ini = dir_->File("players.ini");
    test_support::WriteFileBytes(ini, std::string(kPlayer) + keys);
    service_ = bus_->Spawn({OSTAK_SCSI_HELPER_PROGRAM, "--address", bus_->address()}, {"OSTAK_VIRTUAL_PLAYERS=" + ini},
                           "service");
    ASSERT_TRUE(service_ > 0 && bus_->WaitForName(bus_names::kDefaultBusName)) << bus_->Log("service");
    access_ = std::make_unique<ScsiAccessCom>(bus_names::kDefaultBusName, bus_->address());
    ASSERT_EQ(access_->EnumerateDevices(&devices_), S_OK) << bus_->Log("service");
    ASSERT_EQ(devices_.size(), 1u);
  }
  HRESULT Write(ISeekableStream* image, IProgressSink* sink) override {
    return access_->WriteFirmware(devices_[0].GetMainLetter(), devices_[0].GetDrives(), 0, image, sink);
  }
  std::string Received() override {
    StopService();  // the service's player closes its received image
    return test_support::ReadFileBytes(dir_->path() / "p" / "received_firmware.bin");
  }

 private:
  void StopService() {
    if (service_ > 0) bus_->Stop(service_);
    service_ = -1;
  }
  test_support::PrivateBus* bus_;
  std::unique_ptr<test_support::TempDir> dir_;
  pid_t service_ = -1;
  std::unique_ptr<ScsiAccessCom> access_;
  std::vector<MscDeviceDescription> devices_;
};

enum class Backend { kPassThrough, kGenericScsi, kHelper };

class FirmwareFaultTableTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() {
    bus_ = new test_support::PrivateBus();
    ASSERT_TRUE(bus_->Start()) << bus_->Log("dbus-daemon");
    polkit_ = new test_support::MockPolkit(bus_);
    ASSERT_TRUE(polkit_->Start()) << bus_->Log("polkitd");
    ASSERT_TRUE(polkit_->SetAllowed({bus_names::kActionList, bus_names::kActionWriteRemovable}));
  }
  static void TearDownTestSuite() {
    delete polkit_;
    delete bus_;
    polkit_ = nullptr;
    bus_ = nullptr;
  }
  std::unique_ptr<Road> MakeRoad() const {
    switch (GetParam()) {
      case Backend::kPassThrough: return std::make_unique<PassThroughRoad>();
      case Backend::kGenericScsi: return std::make_unique<GenericScsiRoad>();
      case Backend::kHelper: return std::make_unique<HelperRoad>(bus_);
    }
    return nullptr;
  }

  static test_support::PrivateBus* bus_;
  static test_support::MockPolkit* polkit_;
};

test_support::PrivateBus* FirmwareFaultTableTest::bus_ = nullptr;
test_support::MockPolkit* FirmwareFaultTableTest::polkit_ = nullptr;

TEST_P(FirmwareFaultTableTest, EveryBackEndAnswersTheSame) {
  struct Case {
    const char* name;
    size_t size;       // bytes the stream gives
    size_t announced;  // bytes its GetSize announces
    std::string keys;  // the player's fault
    int cancel_at;     // the progress call that answers E_CANCELLED (0: none)
    HRESULT expected;
    uint32_t blocks_taken;
  } cases[] = {
      {"whole image", 3 * kBlock + 100, 3 * kBlock + 100, "", 0, S_OK, 4},
      {"stream ends inside its first block", 100, 8192, "", 0, E_LENGTH_MISMATCH, 0},
      {"stream ends inside a later block", 12000, 20000, "", 0, E_LENGTH_MISMATCH, 1},
      {"stream ends on a block boundary", 8192, 9000, "", 0, E_LENGTH_MISMATCH, 1},
      {"stream runs on past its size", 20000, 9000, "", 0, E_LENGTH_MISMATCH, 1},
      {"NO SENSE on a middle block", 3 * kBlock + 100, 3 * kBlock + 100, "fail_at_block=1\nfail_sense=0\n", 0, E_FAIL,
       1},
      {"NO SENSE on the last block", 3 * kBlock + 100, 3 * kBlock + 100, "fail_at_block=3\nfail_sense=0\n", 0, E_FAIL,
       3},
      {"medium error", 3 * kBlock + 100, 3 * kBlock + 100, "fail_at_block=2\n", 0, E_FAIL, 2},
      {"illegal request", 3 * kBlock + 100, 3 * kBlock + 100, "fail_at_block=1\nfail_sense=5\n", 0, E_NOTIMPL, 1},
      {"player vanishes", 3 * kBlock + 100, 3 * kBlock + 100, "vanish_at_block=3\n", 0,
       HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED), 3},
      {"cancelled after block 1", 3 * kBlock + 100, 3 * kBlock + 100, "", 2, E_CANCELLED, 2},
      {"cancel asked with the last block is too late", 3 * kBlock + 100, 3 * kBlock + 100, "", 4, S_OK, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Road> road = MakeRoad();
    road->Plug(c.keys);
    if (HasFatalFailure()) return;
    const std::string image = NonZeroImage(c.size);
    AnnouncingStream stream(image, c.announced);
    Sink sink(c.cancel_at);
    EXPECT_EQ(road->Write(&stream, &sink), c.expected);
    // Progress after each block taken, counting image bytes, never the padding.
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    for (uint32_t b = 1; b <= c.blocks_taken; ++b)
      progress.emplace_back(static_cast<uint32_t>(std::min(b * kBlock, c.size)), static_cast<uint32_t>(c.announced));
    EXPECT_EQ(sink.calls, progress);
    // The player holds exactly the blocks taken: the image's bytes, zero padding only at its end.
    std::string expected = image.substr(0, std::min(c.size, c.blocks_taken * kBlock));
    expected.resize(c.blocks_taken * kBlock, '\0');
    const std::string received = road->Received();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "received bytes differ";
  }
}

INSTANTIATE_TEST_SUITE_P(ThreeBackEnds, FirmwareFaultTableTest,
                         ::testing::Values(Backend::kPassThrough, Backend::kGenericScsi, Backend::kHelper),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           switch (info.param) {
                             case Backend::kPassThrough: return std::string("PassThrough");
                             case Backend::kGenericScsi: return std::string("GenericScsi");
                             case Backend::kHelper: return std::string("HelperService");
                           }
                           return std::string("unknown");
                         });

}  // namespace
}  // namespace ostak

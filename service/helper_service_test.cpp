// Tests of the helper service and the back-end that calls it, on a private D-Bus daemon with a
// mock polkit: the service program runs against virtual players, and the upgrade road goes
// through ScsiAccessCom (enumeration, the firmware write byte for byte, the player's faults and
// the refusals of polkit giving failures), the service's bounds, what a caller polkit refuses
// can learn (nothing: no property, no difference between players and other drives), a check
// held pending that delays no other client, the bound on one caller's waiting requests, and
// the shipped files.
#include "service/helper_service.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>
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

// A bare client connection for calls the back-end does not make.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) {
      sd_bus_unref(bus_);
      bus_ = nullptr;
    }
  }
  ~RawClient() {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }

  struct Answer {
    std::string error;    // the D-Bus error name; empty for a method return
    std::string message;  // its message
    HRESULT result = S_OK;
  };
  // A call with its arguments appended by `append`; waits for the answer (up to 30 s).
  Answer Call(const char* path, const char* interface, const char* member,
              const std::function<int(sd_bus_message*)>& append = nullptr) {
    sd_bus_message* call = New(path, interface, member, append);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = call ? sd_bus_call(bus_, call, 30ull * 1000 * 1000, &error, nullptr) : -ENOMEM;
    Answer answer;
    if (r < 0) {
      answer.error = error.name ? error.name : "(no reply)";
      answer.message = error.message ? error.message : "";
      answer.result = ScsiAccessCom::ResultOfBusError(error.name, error.message, -r);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    return answer;
  }
  // Sends the call and goes on; its answer lands in answers() as the bus is processed.
  bool Send(const char* path, const char* interface, const char* member,
            const std::function<int(sd_bus_message*)>& append = nullptr) {
    sd_bus_message* call = New(path, interface, member, append);
    sd_bus_slot* slot = nullptr;
    const int r = call ? sd_bus_call_async(bus_, &slot, call, &RawClient::OnAnswer, this, 120ull * 1000 * 1000) : -1;
    sd_bus_message_unref(call);
    if (r < 0) return false;
    slots_.push_back(slot);
    return sd_bus_flush(bus_) >= 0;
  }
  // Processes the bus until `count` answers arrived or 30 s passed.
  bool WaitForAnswers(size_t count) {
    for (int i = 0; i < 300 && answers_.size() < count; ++i) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (answers_.size() < count) sd_bus_wait(bus_, 100 * 1000);
    }
    return answers_.size() >= count;
  }
  const std::vector<Answer>& answers() const { return answers_; }

 private:
  sd_bus_message* New(const char* path, const char* interface, const char* member,
                      const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, kName, path, interface, member);
    if (r >= 0 && append) r = append(call);
    if (r < 0) {
      sd_bus_message_unref(call);
      return nullptr;
    }
    return call;
  }
  static int OnAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Answer answer;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      answer.error = e->name ? e->name : "";
      answer.message = e->message ? e->message : "";
      answer.result = ScsiAccessCom::ResultOfBusError(e->name, e->message, sd_bus_message_get_errno(m));
    }
    static_cast<RawClient*>(userdata)->answers_.push_back(answer);
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::vector<Answer> answers_;
};

// The arguments of one firmware block for the letter.
std::function<int(sd_bus_message*)> Block0(char letter) {
  return [letter](sd_bus_message* call) {
    int r = sd_bus_message_append(call, "yyuu", static_cast<uint8_t>(letter), 0, 0u, 8192u);
    const std::string data(8192, 'x');
    if (r >= 0) r = sd_bus_message_append_array(call, 'y', data.data(), data.size());
    return r;
  };
}

std::function<int(sd_bus_message*)> Letter(char letter) {
  return [letter](sd_bus_message* call) { return sd_bus_message_append(call, "y", static_cast<uint8_t>(letter)); };
}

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
  void SetUp() override {
    ASSERT_TRUE(polkit_->SetAllowed(kAll));
    ASSERT_TRUE(polkit_->HangActions({}));
  }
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

TEST_F(HelperServiceTest, ACallerPolkitRefusesLearnsNothingOfThePlayers) {
  ASSERT_TRUE(StartService(kTwoPlayers)) << bus_->Log("service");
  ASSERT_TRUE(polkit_->SetAllowed({}));
  RawClient stranger(bus_->address());
  ASSERT_TRUE(stranger.ok());
  // Firmware writes on every letter: one and the same refusal, whether the letter is a
  // player's or not, and no player is looked up (so no device object appears).
  std::string first;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    SCOPED_TRACE(letter);
    const RawClient::Answer a =
        stranger.Call(bus_names::kMainPath, bus_names::kMainInterface, "WriteFirmwareBlock", Block0(letter));
    EXPECT_EQ(a.error, SD_BUS_ERROR_ACCESS_DENIED);
    if (first.empty()) first = a.message;
    EXPECT_EQ(a.message, first);
    for (const char* method : {"ProbeDrive", "FlushDrive"}) {
      EXPECT_EQ(stranger.Call(bus_names::kMainPath, bus_names::kMainInterface, method, Letter(letter)).error,
                SD_BUS_ERROR_ACCESS_DENIED);
    }
  }
  EXPECT_EQ(stranger.Call(bus_names::kMainPath, bus_names::kMainInterface, "GetDevices").error,
            SD_BUS_ERROR_ACCESS_DENIED);
  const std::string path0 = std::string(bus_names::kDevicePathPrefix) + "0";
  EXPECT_EQ(
      stranger
          .Call(path0.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                [](sd_bus_message* call) { return sd_bus_message_append(call, "s", bus_names::kDeviceInterface); })
          .error,
      SD_BUS_ERROR_UNKNOWN_OBJECT);

  // Someone allowed lists the players, which publishes their objects; the stranger still
  // reads none of them, in no way.
  ASSERT_TRUE(polkit_->SetAllowed(kAll));
  ScsiAccessCom access = Access();
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  ASSERT_EQ(devices.size(), 2u);
  RawClient lister(bus_->address());
  ASSERT_EQ(lister.Call(bus_names::kMainPath, bus_names::kMainInterface, "GetDevices").error, "");
  ASSERT_TRUE(polkit_->SetAllowed({}));
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string path = std::string(bus_names::kDevicePathPrefix) + std::to_string(i);
    SCOPED_TRACE(path);
    for (const char* interface : {bus_names::kDeviceInterface, bus_names::kDeviceDetailsInterface}) {
      EXPECT_EQ(stranger
                    .Call(path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                          [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", interface); })
                    .error,
                SD_BUS_ERROR_ACCESS_DENIED);
    }
    for (const char* property : {"Vendor", "Product", "Identity", "Drives", "MainLetter"}) {
      EXPECT_EQ(stranger
                    .Call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          [&](sd_bus_message* call) {
                            return sd_bus_message_append(call, "ss", bus_names::kDeviceInterface, property);
                          })
                    .error,
                SD_BUS_ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(stranger.Call(path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect").error,
              SD_BUS_ERROR_ACCESS_DENIED);
  }
  std::string parent = bus_names::kDevicePathPrefix;
  parent.pop_back();
  EXPECT_EQ(stranger.Call(parent.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect").error,
            SD_BUS_ERROR_ACCESS_DENIED);
  // The caller that was allowed to list them reads them.
  EXPECT_EQ(lister
                .Call(path0.c_str(), "org.freedesktop.DBus.Properties", "Get",
                      [](sd_bus_message* call) {
                        return sd_bus_message_append(call, "ss", bus_names::kDeviceInterface, "Vendor");
                      })
                .error,
            "");
}

TEST_F(HelperServiceTest, ACheckHeldPendingDelaysNoOtherClient) {
  ASSERT_TRUE(StartService(kTwoPlayers)) << bus_->Log("service");
  ScsiAccessCom access = Access();
  std::vector<MscDeviceDescription> devices;
  ASSERT_EQ(access.EnumerateDevices(&devices), S_OK);
  const MscDeviceDescription& p1 = devices[1];
  // An administrator's dialog left open: every "manage" check is held.
  ASSERT_TRUE(polkit_->HangActions({bus_names::kActionManage}));
  RawClient waiting(bus_->address());
  ASSERT_TRUE(waiting.ok());

  // In the middle of another client's firmware write, the held check starts; the write goes
  // on to its end, and the listing of a third client is answered meanwhile.
  const std::string image = test_support::NonZeroImage(4 * 8192);
  StringStream stream(image);
  struct HoldingSink : IProgressSink {
    std::function<void()> at_first;
    int calls = 0;
    HRESULT Progress(uint32_t, uint32_t) override {
      if (calls++ == 0) at_first();
      return S_OK;
    }
  } sink;
  bool held = false;
  sink.at_first = [&] {
    ASSERT_TRUE(
        waiting.Send(bus_names::kMainPath, bus_names::kMainInterface, "ProbeDrive", Letter(p1.GetMainLetter())));
    for (int i = 0; i < 300 && !held; ++i) {
      held = polkit_->HasHangingCalls();
      if (!held) usleep(10 * 1000);
    }
    std::vector<MscDeviceDescription> listed;
    EXPECT_EQ(Access().EnumerateDevices(&listed), S_OK);
    EXPECT_EQ(listed.size(), 2u);
  };
  EXPECT_EQ(access.WriteFirmware(p1.GetMainLetter(), p1.GetDrives(), 0, &stream, &sink), S_OK) << bus_->Log("service");
  EXPECT_TRUE(held);
  EXPECT_EQ(sink.calls, 4);
  EXPECT_TRUE(polkit_->HasHangingCalls());
  EXPECT_TRUE(waiting.answers().empty());

  // The held check answers: the waiting request gets its reply.
  ASSERT_TRUE(polkit_->ReleaseHangingCalls());
  ASSERT_TRUE(waiting.WaitForAnswers(1));
  EXPECT_EQ(waiting.answers()[0].error, "");

  // One caller may have four requests waiting; the next ones are refused at once, and the
  // service answers everyone else meanwhile.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(
        waiting.Send(bus_names::kMainPath, bus_names::kMainInterface, "ProbeDrive", Letter(p1.GetMainLetter())));
  ASSERT_TRUE(waiting.WaitForAnswers(3));
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(waiting.answers()[i].result, E_BUSY);
  std::vector<MscDeviceDescription> listed;
  EXPECT_EQ(Access().EnumerateDevices(&listed), S_OK);
  ASSERT_TRUE(polkit_->ReleaseHangingCalls());
  ASSERT_TRUE(waiting.WaitForAnswers(7));
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(waiting.answers()[i].error, "");
  bus_->Stop(service_);
  service_ = -1;
  const std::string received = Received("p1");
  EXPECT_EQ(received, image);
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

// A user may take the service's whole polkit wait, twice for block 0 of a write to a player with a
// fixed drive, to answer an administrator dialog: the client waits longer for every call the
// service asks polkit about, and keeps the ordinary wait for the others.
TEST(HelperClientTimeoutTest, CallsThatWaitOnPolkitOutlastTheServicesChecks) {
  const uint64_t polkit_wait = bus_names::kMostPolkitChecks * service::HelperServiceOptions{}.polkit_timeout_usec;
  const uint64_t ordinary = ScsiAccessCom::CallTimeoutUsec("FinishFirmware", 0);
  EXPECT_LT(ordinary, polkit_wait);
  for (const char* member : {"GetDevices", "ProbeDrive", "FlushDrive", "SetClock", "WriteFirmwareBlock"})
    EXPECT_GT(ScsiAccessCom::CallTimeoutUsec(member, 0), polkit_wait) << member;
  EXPECT_EQ(ScsiAccessCom::CallTimeoutUsec("WriteFirmwareBlock", 1), ordinary);
  EXPECT_EQ(ScsiAccessCom::CallTimeoutUsec("Ping", 0), ordinary);
}

}  // namespace
}  // namespace ostak

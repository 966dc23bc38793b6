// Tests of the libusb back-end of the USB pipe, run for real against a player on a USB bus that
// umockdev emulates (testing/umockdev_usb_player.h): the device node and the port path, the
// exclusive open, control requests, bulk reads and writes, a read that times out, an unplug.
#include "transport/pipe/usb_pipe_linux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/trace_sink.h"
#include "testing/temp_dir.h"
#include "testing/umockdev_usb_player.h"
#include "virtual/virtual_pipe_player.h"

namespace ostak {
namespace {

__attribute__((constructor)) void EnterMockEnvironment(int /*argc*/, char** argv) {
  test_support::RerunUnderUmockdev(argv);
}

class UsbPipeLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::UnderUmockdev()) GTEST_SKIP() << "umockdev's preload library is not in force";
    host::SetTraceToStderr(false);
    SetPipeLockFolder(dir_.path().string());
    host::VirtualPipeConfig config;
    config.name = "umockdev";
    config.storage_names = {"Storage 0"};
    config.storage_dir = (dir_.path() / "player").string();
    config.received_firmware = (dir_.path() / "firmware.bin").string();
    config.serial = "000102030405060708090a0b0c0d0e0f";
    config.stall_at_block = 0;  // the first upload block stalls the write pipe
    player_ = std::make_unique<host::VirtualPipePlayer>(config);
    bus_ = std::make_unique<test_support::UmockdevUsbPlayer>(player_.get(), 0x5005);
    ASSERT_EQ(bus_->error(), "");
  }
  void TearDown() override {
    bus_.reset();
    SetPipeLockFolder("");
    host::SetTraceToStderr(true);
  }

  test_support::TempDir dir_{"umockdev"};
  std::unique_ptr<host::VirtualPipePlayer> player_;
  std::unique_ptr<test_support::UmockdevUsbPlayer> bus_;
};

TEST_F(UsbPipeLinuxTest, OpensExclusivelyAndMovesControlAndBulkData) {
  UsbPipeLinux pipe("/dev/bus/usb/001/007", 0x5005);
  ASSERT_EQ(pipe.Open(), S_OK);
  EXPECT_EQ(pipe.Open(), S_OK);  // already open: nothing opened twice
  EXPECT_EQ(bus_->claims(), 1);
  EXPECT_EQ(pipe.max_transfer(), IUsbPipe::kDefaultMaxTransfer);

  // The same player by its port path is the same lock: busy while the first holds it.
  UsbPipeLinux second("1-3", 0x5005);
  EXPECT_EQ(second.Open(), E_BUSY);

  uint8_t reply[12] = {};
  ASSERT_EQ(pipe.ControlRequest(97, 0, 0, reply), S_OK);
  EXPECT_EQ(reply[1], 0x01);  // status word 0x00200100
  EXPECT_EQ(reply[2], 0x20);

  // Command 98 queues the device record on the read pipe.
  ASSERT_EQ(pipe.ControlRequest(98, 0, 0, reply), S_OK);
  uint8_t record[256];
  ASSERT_EQ(pipe.ReadFully(record, sizeof record, 1000), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 128)), "Virtual Kel");
  // Nothing more to read: the transfer is cancelled after its time-out.
  uint32_t count = 7;
  EXPECT_EQ(pipe.Read(record, 64, &count, 100), E_TIMEOUT);
  EXPECT_EQ(count, 0u);

  // A frame written to the write pipe reaches the player (the owner record exchange).
  ASSERT_EQ(pipe.ControlRequest(121, 0, 0, reply), S_OK);
  ASSERT_EQ(pipe.ReadFully(record, 64, 1000), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 8), "SKELPRFS");
  std::vector<uint8_t> owner(2048, 0);
  std::memcpy(owner.data() + 64, "Owner", 5);
  EXPECT_EQ(pipe.WriteFully(owner.data(), 2048, 1000), S_OK);
  ASSERT_EQ(pipe.ReadFully(record, 64, 1000), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 8), "SKELPRFD");

  // A stalled write pipe: the halt is cleared and the write fails; the pipe still works.
  ASSERT_EQ(pipe.ControlRequest(108, 0, 0, reply), S_OK);  // upload: "SKELRDY.", "SKELDATA"
  ASSERT_EQ(pipe.ReadFully(record, 64, 1000), S_OK);
  ASSERT_EQ(pipe.ReadFully(record, 64, 1000), S_OK);
  uint8_t frame[64] = {'C', 'K', 'E', 'L', 'D', 'A', 'T', 'A'};
  ASSERT_EQ(pipe.WriteFully(frame, 64, 1000), S_OK);
  std::vector<uint8_t> block(0x4000, 9);
  EXPECT_EQ(pipe.WriteFully(block.data(), 0x4000, 1000), E_PLAYER_COMMUNICATION);
  ASSERT_EQ(pipe.ControlRequest(97, 0, 0, reply), S_OK);

  EXPECT_EQ(pipe.Close(), S_OK);
  EXPECT_EQ(second.Open(), S_OK);  // free again
  second.Close();

  // Unplugged: the control request says the player is gone.
  ASSERT_EQ(pipe.Open(), S_OK);
  player_->Unplug();
  EXPECT_EQ(pipe.ControlRequest(97, 0, 0, reply), E_PLAYER_GONE);
}

TEST_F(UsbPipeLinuxTest, UnknownDevicesAndPaths) {
  UsbPipeLinux absent("/dev/bus/usb/001/099", 0x5005);
  EXPECT_EQ(absent.Open(), HResultFromWin32(2));
  UsbPipeLinux nonsense("not-a-device", 0x5005);
  EXPECT_LT(nonsense.Open(), 0);
  uint8_t reply[12];
  EXPECT_LT(nonsense.ControlRequest(97, 0, 0, reply), 0);  // never opened
}

}  // namespace
}  // namespace ostak

// Tests of the libusb back-end of the USB pipe, run for real against a USB device that
// umockdev emulates: the test process re-runs itself under umockdev's preload library, adds a
// player's sysfs record and descriptors to a testbed, and answers the usbdevfs ioctls of its
// device node (control and bulk URBs, their reaping and cancelling) from a virtual
// older-generation player. libudev, libusb, the pipe, the device finder and the channel above
// it run unchanged.
#include "transport/pipe/usb_pipe_linux.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "host/trace_sink.h"
#include "host/virtual/virtual_pipe_player.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

constexpr const char* kChildMark = "OSTAK_UMOCKDEV_CHILD";

// Runs the test binary again under umockdev's preload library (once), so that /sys and /dev
// are the testbed's for libudev and libusb in this process.
__attribute__((constructor)) void EnterMockEnvironment(int /*argc*/, char** argv) {
  if (std::getenv(kChildMark) != nullptr) return;
  setenv(kChildMark, "1", 1);
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old) asan = std::string(old) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Not reached unless the exec failed: the tests skip themselves.
}

// The player's sysfs record: one configuration, interface 0 with bulk IN 0x81 and bulk OUT
// 0x02 (the driver's "\PIPE00" and "\PIPE01").
constexpr const char* kDeviceRecord =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\n"
    "N: bus/usb/001/007\n"
    "E: DEVNAME=/dev/bus/usb/001/007\n"
    "E: DEVTYPE=usb_device\n"
    "E: SUBSYSTEM=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=007\n"
    "E: MAJOR=189\n"
    "E: MINOR=6\n"
    "E: PRODUCT=45a/5005/100\n"
    "A: busnum=1\n"
    "A: devnum=7\n"
    "A: idVendor=045a\n"
    "A: idProduct=5005\n"
    "A: speed=480\n"
    "A: bConfigurationValue=1\n"
    "A: bNumInterfaces= 1\n"
    "A: dev=189:6\n"
    "H: descriptors=12010002000000405A0405500001010203010902200001010080320904000002FF000000070581020002000705020200020"
    "0\n";

// The usbdevfs side of the emulated device: URBs go to the virtual player.
class EmulatedPlayer {
 public:
  explicit EmulatedPlayer(host::VirtualPipePlayer* player) : player_(player) {}

  gboolean Handle(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_SUBMITURB: return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: return Reap(client, arg);
      case USBDEVFS_DISCARDURB: return Discard(client, arg);
      case USBDEVFS_GET_CAPABILITIES:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
      case USBDEVFS_IOCTL:
      case USBDEVFS_GETDRIVER:
        umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver to detach
        return TRUE;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
        if (claimed_) {
          umockdev_ioctl_client_complete(client, -1, EBUSY);  // as the kernel answers a second claim
          return TRUE;
        }
        claimed_ = true;
        ++claims;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
        claimed_ = false;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      default: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
    }
  }

  int claims = 0;
  int urbs = 0;

 private:
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb_data == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    usbdevfs_urb urb;
    std::memcpy(&urb, urb_data->data, sizeof urb);
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), urb.buffer_length, &error);
    if (buffer == nullptr || !player_->present()) {
      g_clear_error(&error);
      if (buffer) g_object_unref(buffer);
      g_object_unref(urb_data);
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    ++urbs;
    bool done = true;
    urb.status = 0;
    urb.actual_length = 0;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
      const uint8_t* setup = buffer->data;
      uint8_t reply[12] = {};
      const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
      const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
      if (player_->Control(setup[1], value, index, reply)) {
        umockdev_ioctl_data_update(buffer, 8, reply, 12);
        urb.actual_length = 12;
      } else {
        urb.status = -EPIPE;
      }
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && (urb.endpoint & 0x80) == 0) {
      uint32_t written = 0;
      if (player_->BulkWrite(buffer->data, static_cast<uint32_t>(urb.buffer_length), &written)) {
        urb.actual_length = static_cast<int>(written);
      } else {
        urb.status = player_->present() ? -EPIPE : -ENODEV;
      }
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
      std::vector<uint8_t> bytes(static_cast<size_t>(urb.buffer_length));
      uint32_t got = 0;
      if (player_->BulkRead(bytes.data(), static_cast<uint32_t>(bytes.size()), &got)) {
        umockdev_ioctl_data_update(buffer, 0, bytes.data(), static_cast<gint>(got));
        urb.actual_length = static_cast<int>(got);
      } else if (!player_->present()) {
        urb.status = -ENODEV;
      } else {
        done = false;  // nothing to read: the URB waits until it is cancelled
      }
    }
    umockdev_ioctl_data_update(urb_data, 0, reinterpret_cast<guint8*>(&urb), sizeof urb);
    (done ? reapable_ : waiting_).push_back(urb_data->client_addr);
    g_object_unref(buffer);
    g_object_unref(urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (reapable_.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (slot == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    const gulong address = reapable_.front();
    reapable_.pop_front();
    gulong value = address;
    umockdev_ioctl_data_update(slot, 0, reinterpret_cast<guint8*>(&value), sizeof value);
    g_object_unref(slot);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb_data == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (*it != urb_data->client_addr) continue;
      waiting_.erase(it);
      usbdevfs_urb urb;
      std::memcpy(&urb, urb_data->data, sizeof urb);
      urb.status = -ENOENT;
      urb.actual_length = 0;
      umockdev_ioctl_data_update(urb_data, 0, reinterpret_cast<guint8*>(&urb), sizeof urb);
      reapable_.push_back(urb_data->client_addr);
      g_object_unref(urb_data);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    g_object_unref(urb_data);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }

  host::VirtualPipePlayer* player_;
  std::mutex mutex_;
  bool claimed_ = false;
  std::deque<gulong> reapable_;
  std::deque<gulong> waiting_;
};

gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<EmulatedPlayer*>(self)->Handle(client);
}

class UsbPipeLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr)
      GTEST_SKIP() << "umockdev's preload library is not in force";
    host::SetTraceToStderr(false);
    SetPipeLockFolder(dir_.path().string());
    host::VirtualPipeConfig config;
    config.name = "umockdev";
    config.storage_names = {"Storage 0"};
    config.storage_dir = (dir_.path() / "player").string();
    config.received_firmware = (dir_.path() / "firmware.bin").string();
    config.serial = "000102030405060708090a0b0c0d0e0f";
    player_ = std::make_unique<host::VirtualPipePlayer>(config);
    emulated_ = std::make_unique<EmulatedPlayer>(player_.get());
    testbed_ = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment());
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kDeviceRecord, &error)) << (error ? error->message : "");
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnHandleIoctl), emulated_.get());
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, "/dev/bus/usb/001/007", handler_, &error))
        << (error ? error->message : "");
  }
  void TearDown() override {
    if (testbed_ != nullptr) {
      umockdev_testbed_detach_ioctl(testbed_, "/dev/bus/usb/001/007", nullptr);
      g_object_unref(testbed_);
    }
    if (handler_ != nullptr) g_object_unref(handler_);
    SetPipeLockFolder("");
    host::SetTraceToStderr(true);
  }

  test_support::TempDir dir_{"umockdev"};
  std::unique_ptr<host::VirtualPipePlayer> player_;
  std::unique_ptr<EmulatedPlayer> emulated_;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
};

TEST_F(UsbPipeLinuxTest, OpensExclusivelyAndMovesControlAndBulkData) {
  UsbPipeLinux pipe("/dev/bus/usb/001/007", 0x5005);
  ASSERT_EQ(pipe.Open(), S_OK);
  EXPECT_EQ(pipe.Open(), S_OK);  // already open: nothing opened twice
  EXPECT_EQ(emulated_->claims, 1);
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

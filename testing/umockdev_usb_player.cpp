// The emulated USB player of the tests (see umockdev_usb_player.h).
#include "testing/umockdev_usb_player.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace ostak::test_support {

namespace {

// Puts a virtual pipe player behind an emulated usbdevfs node. The process first re-executes
// itself with the preload library; a testbed then receives the device record and an ioctl handler
// that passes requests to the player. A submitted URB is carried out at once and queued for
// reaping, except a bulk read with no data, which waits until it is discarded. One mutex covers
// the queues, the claim flag and the counters, since ioctls arrive on another thread than the
// test's. The variable named here marks the re-executed process, so that it does not start itself
// again.
constexpr const char* kChildMark = "OSTAK_UMOCKDEV_CHILD";

// The player's sysfs record: one configuration, interface 0 with bulk IN 0x81 and bulk OUT
// 0x02 (the driver's "\PIPE00" and "\PIPE01").
std::string DeviceRecord(uint16_t product_id) {
  char id[8];
  std::snprintf(id, sizeof id, "%04x", product_id);
  char descriptor[8];
  // USB descriptors store 16-bit fields low byte first: product 0x5202 becomes "0252" here but
  // stays "5202" in the sysfs attributes.
  std::snprintf(descriptor, sizeof descriptor, "%02X%02X", product_id & 0xFF, product_id >> 8);
  std::string record =
      "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\n"
      "N: bus/usb/001/007\n"
      "E: DEVNAME=/dev/bus/usb/001/007\n"
      "E: DEVTYPE=usb_device\n"
      "E: SUBSYSTEM=usb\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM=007\n"
      "E: MAJOR=189\n"
      "E: MINOR=6\n"
      "E: PRODUCT=45a/" +
      std::string(id) +
      "/100\n"
      "A: busnum=1\n"
      "A: devnum=7\n"
      "A: idVendor=045a\n"
      "A: idProduct=" +
      std::string(id) +
      "\n"
      "A: speed=480\n"
      "A: bConfigurationValue=1\n"
      "A: bNumInterfaces= 1\n"
      "A: dev=189:6\n"
      "H: descriptors=12010002000000405A04" +
      std::string(descriptor) +
      "0001010203010902200001010080320904000002FF00000007058102000200070502020002"
      "00\n";
  return record;
}

// The usbdevfs side of the emulated device: URBs go to the virtual player.
class EmulatedPlayer {
 public:
  explicit EmulatedPlayer(host::VirtualPipePlayer* player) : player_(player) {}

  // Each branch completes the client exactly once and returns TRUE, which tells umockdev that the
  // request has been dealt with. The lock is held throughout, so Submit, Reap and Discard may
  // touch the queues without locking and must not take the mutex themselves.
  gboolean Handle(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_SUBMITURB: return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: return Reap(client, arg);
      case USBDEVFS_DISCARDURB: return Discard(client, arg);
      // ENOTTY is the answer of a kernel that lacks this ioctl, so the caller has to do without
      // the optional usbdevfs features.
      case USBDEVFS_GET_CAPABILITIES: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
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
      // Requests not listed above succeed without any effect.
      default: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
    }
  }

  // Read from the test's thread while umockdev's worker thread answers the ioctls.
  int Claims() {
    std::lock_guard<std::mutex> lock(mutex_);
    return claims;
  }

  // Counts granted claims only; one refused with EBUSY is left out.
  int claims = 0;
  // Counts URBs handed on for transfer, including those that end in an error status; requests
  // refused with EFAULT or ENODEV are not counted.
  int urbs = 0;

 private:
  // The ioctl result says only whether the URB was accepted. How the transfer went is put into the
  // URB's own status field, which the client reads after reaping it.
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb_data == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    usbdevfs_urb urb;
    // This is a local copy; changes to it reach the client only through the update further down.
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
    // A control buffer starts with the 8-byte setup packet: request code in byte 1, value in bytes
    // 2 and 3, index in 4 and 5, low byte first. Bytes 34 12 (hex) thus give 0x1234.
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
      const uint8_t* setup = buffer->data;
      uint8_t reply[12] = {};
      const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
      const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
      if (player_->Control(setup[1], value, index, reply)) {
        umockdev_ioctl_data_update(buffer, 8, reply, 12);
        // The length counts the data stage alone: 12, not 20 with the setup packet.
        urb.actual_length = 12;
      } else {
        // -EPIPE is how usbdevfs reports a stalled endpoint.
        urb.status = -EPIPE;
      }
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && (urb.endpoint & 0x80) == 0) {
      uint32_t written = 0;
      if (player_->BulkWrite(buffer->data, static_cast<uint32_t>(urb.buffer_length), &written)) {
        urb.actual_length = static_cast<int>(written);
      } else {
        // The player may vanish during the transfer, so presence is asked again to tell a stall
        // from an unplugged device.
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
    // The whole structure goes back even for a waiting URB, which shows status 0 until Discard
    // rewrites it.
    umockdev_ioctl_data_update(urb_data, 0, reinterpret_cast<guint8*>(&urb), sizeof urb);
    (done ? reapable_ : waiting_).push_back(urb_data->client_addr);
    g_object_unref(buffer);
    g_object_unref(urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Both reap requests answer at once when nothing has finished. Blocking here would hold the
    // mutex and so shut out the Discard that ends a waiting read.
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
    // Taken off the queue only after the client's slot was resolved, so a failed resolve does not
    // lose the URB.
    const gulong address = reapable_.front();
    reapable_.pop_front();
    // The client gets back the address at which it submitted the URB, valid in its own memory;
    // that is how it recognises the transfer.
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
    // Only waiting URBs can be cancelled. One that has already finished is not found here and gets
    // EINVAL, while its result stays ready for reaping.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (*it != urb_data->client_addr) continue;
      waiting_.erase(it);
      usbdevfs_urb urb;
      std::memcpy(&urb, urb_data->data, sizeof urb);
      // -ENOENT marks a cancelled URB. It still has to be reaped, hence the move to the other
      // queue.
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
  // Client addresses of finished or cancelled URBs, handed out oldest first.
  std::deque<gulong> reapable_;
  // Client addresses of bulk reads that found no data; Discard is the only way out of this queue.
  std::deque<gulong> waiting_;
};

gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<EmulatedPlayer*>(self)->Handle(client);
}

}  // namespace

// The variables are set before execv because the new process image inherits this environment, and
// the loader reads LD_PRELOAD only at program start. Libraries already listed there are kept,
// after umockdev's.
void RerunUnderUmockdev(char** argv) {
  if (std::getenv(kChildMark) != nullptr) return;
  setenv(kChildMark, "1", 1);
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // AddressSanitizer otherwise stops at start-up when another library is loaded ahead of its
  // runtime, as the preload is.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old) asan = std::string(old) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  execv("/proc/self/exe", argv);
}

// Goes by the text of LD_PRELOAD; the constructor below asks umockdev itself.
bool UnderUmockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// Lives on the heap, so the address of emulated given to the signal handler stays the same for as
// long as the handler is connected.
struct UmockdevUsbPlayer::Impl {
  explicit Impl(host::VirtualPipePlayer* player) : emulated(player) {}
  EmulatedPlayer emulated;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
};

// Each step needs the one before it, so the first failure fills error_ and ends the set-up. The
// object still exists then, and callers must look at error() before using the device.
UmockdevUsbPlayer::UmockdevUsbPlayer(host::VirtualPipePlayer* player, uint16_t product_id)
    : impl_(std::make_unique<Impl>(player)) {
  impl_->testbed = umockdev_testbed_new();
  if (!umockdev_in_mock_environment()) {
    error_ = "umockdev's preload library is not in force";
    return;
  }
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->testbed, DeviceRecord(product_id).c_str(), &error)) {
    error_ = error ? error->message : "the device record was refused";
    g_clear_error(&error);
    return;
  }
  impl_->handler = umockdev_ioctl_base_new();
  g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(OnHandleIoctl), &impl_->emulated);
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, kDeviceNode, impl_->handler, &error)) {
    error_ = error ? error->message : "the ioctl handler was refused";
    g_clear_error(&error);
  }
}

// Copes with a set-up that stopped early by testing each pointer. The handler is detached before
// it is released, and both happen while impl_ still holds the emulated player that the handler
// points to.
UmockdevUsbPlayer::~UmockdevUsbPlayer() {
  if (impl_->handler != nullptr) {
    umockdev_testbed_detach_ioctl(impl_->testbed, kDeviceNode, nullptr);
    g_object_unref(impl_->handler);
  }
  if (impl_->testbed != nullptr) g_object_unref(impl_->testbed);
}

int UmockdevUsbPlayer::claims() const { return impl_->emulated.Claims(); }

}  // namespace ostak::test_support

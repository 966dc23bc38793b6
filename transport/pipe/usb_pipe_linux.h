// UsbPipeLinux: IUsbPipe over libusb-1.0. The device path names the USB device either by its
// device node ("/dev/bus/usb/001/004", what the interface enumeration lists) or by bus and
// port path ("1-2.3", the sysfs name, which stays the same across re-plugging). "\PIPE00" and
// "\PIPE01" of the vendor driver are the first bulk IN and bulk OUT endpoints of interface 0;
// vendor requests are control transfers; aborting the write pipe clears its halt.
//
// Open is exclusive across processes: the interface claim, plus an flock on a lock file in the
// lock folder named after the device (the open mark, PipeOpenMarkName, of "usb-<bus>-<ports>",
// whatever form of the path was given), so that a second process, or a second pipe object in
// this one, is answered E_BUSY while the first holds the player.
#pragma once

#include <cstdint>
#include <string>

#include "transport/pipe/usb_pipe.h"

struct libusb_context;
struct libusb_device_handle;

namespace ostak {

// Where the lock files go: "/run/lock" when it exists, else the temporary folder. Tests may
// set another (an empty text restores the default).
void SetPipeLockFolder(const std::string& folder);
std::string PipeLockFolder();
// The lock file of a device name.
std::string PipeLockFile(const std::string& device_name);

class UsbPipeLinux : public IUsbPipe {
 public:
  UsbPipeLinux(std::string device_path, uint32_t product_id);
  ~UsbPipeLinux() override;
  UsbPipeLinux(const UsbPipeLinux&) = delete;
  UsbPipeLinux& operator=(const UsbPipeLinux&) = delete;

  HRESULT Open() override;
  HRESULT Close() override;
  HRESULT ControlRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) override;
  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t timeout_ms) override;
  HRESULT Write(const void* data, uint32_t length, uint32_t* count, uint32_t timeout_ms) override;
  std::unique_ptr<IUsbPipe> Clone() const override;
  HRESULT GetProductId(uint32_t* product_id) override;
  std::string GetId() override { return "libusb@" + path_; }
  std::string GetDevicePath() override { return path_; }

  bool is_open() const { return handle_ != nullptr; }
  uint32_t max_transfer() const { return max_transfer_; }

 private:
  HRESULT OpenDevice();
  HRESULT TakeOpenMark(const std::string& device_name);
  void CloseDevice();
  // Clears the halt of the write pipe so that the next write starts clean.
  void AbortWritePipe();

  std::string path_;
  uint32_t product_id_;
  int lock_fd_ = -1;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
  uint8_t in_endpoint_ = 0;    // "\PIPE00"
  uint8_t out_endpoint_ = 0;   // "\PIPE01"
  uint32_t max_transfer_ = 0;  // 0 until the first Open learnt it; kept across Close
};

// The libusb error as a result: the player gone, a time-out, a stall, the host's errors.
HRESULT HResultFromLibusb(int error);

}  // namespace ostak

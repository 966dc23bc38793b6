// Test support: an older-generation player on an emulated USB bus. umockdev's testbed gets the
// player's sysfs record and descriptors (bus 1, port 3, "/dev/bus/usb/001/007", vendor 0x045A)
// and the usbdevfs ioctls of its device node (control and bulk URBs, their reaping and
// cancelling) are answered from a virtual pipe player, so that libudev, libusb and everything
// above them run unchanged. Needs umockdev's preload library in the process: a test binary
// calls RerunUnderUmockdev from a constructor of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "virtual/virtual_pipe_player.h"

namespace ostak::test_support {

// Runs the process's binary again with umockdev's preload library (once; a no-op in the
// re-run process). Returns only when the exec failed.
void RerunUnderUmockdev(char** argv);
// True when umockdev's preload library is in force in this process.
bool UnderUmockdev();

class UmockdevUsbPlayer {
 public:
  static constexpr const char* kDeviceNode = "/dev/bus/usb/001/007";
  static constexpr const char* kPortPath = "1-3";

  // The player answering on the emulated device (not owned; must outlive this object).
  UmockdevUsbPlayer(host::VirtualPipePlayer* player, uint16_t product_id);
  ~UmockdevUsbPlayer();
  UmockdevUsbPlayer(const UmockdevUsbPlayer&) = delete;
  UmockdevUsbPlayer& operator=(const UmockdevUsbPlayer&) = delete;

  // Empty when the device is in place, else what failed.
  const std::string& error() const { return error_; }
  int claims() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace ostak::test_support

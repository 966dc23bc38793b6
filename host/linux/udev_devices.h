// Present USB devices of one vendor and product id, listed through libudev: the Linux stand-in
// for the device-interface enumeration of the player family's USB driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ostak::host {

// Calls `visit` with the device node ("/dev/bus/usb/001/004", else the sysfs path) of every
// present USB device with these ids, in sysfs order; `visit` answering false ends the walk.
// false with the last error set when udev cannot be used (ERROR_NOT_SUPPORTED).
bool EnumerateUsbDevices(uint16_t vendor_id, uint16_t product_id, const std::function<bool(const std::string&)>& visit);

}  // namespace ostak::host

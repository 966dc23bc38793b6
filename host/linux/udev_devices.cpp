// libudev enumeration of present USB devices by vendor and product id.
#include "host/linux/udev_devices.h"

#include <libudev.h>

#include <cstdio>

#include "host/last_error.h"

namespace ostak::host {

// Asks libudev for the USB devices matching both ids and hands one path per device to the
// callback, until the list ends or the callback answers false. Stopping early still counts as
// success, as does finding no device; only setup or scan failures return false. The context and
// the enumeration are released after the walk, because the list entries and their names belong to
// the enumeration.
bool EnumerateUsbDevices(uint16_t vendor_id, uint16_t product_id,
                         const std::function<bool(const std::string&)>& visit) {
  udev* context = udev_new();
  if (context == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  udev_enumerate* walk = udev_enumerate_new(context);
  if (walk == nullptr) {
    udev_unref(context);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  char vid[8], pid[8];
  // The sysfs attributes are text of four lower-case hex digits, so 0x045A has to become "045a",
  // with its leading zero, to match.
  std::snprintf(vid, sizeof vid, "%04x", vendor_id);
  std::snprintf(pid, sizeof pid, "%04x", product_id);
  udev_enumerate_add_match_subsystem(walk, "usb");
  // Leaves out the interfaces of a device, which sit in the same subsystem.
  udev_enumerate_add_match_property(walk, "DEVTYPE", "usb_device");
  udev_enumerate_add_match_sysattr(walk, "idVendor", vid);
  udev_enumerate_add_match_sysattr(walk, "idProduct", pid);
  bool ok = true;
  if (udev_enumerate_scan_devices(walk) < 0) {
    SetLastError(ERROR_GEN_FAILURE);
    ok = false;
  }
  for (udev_list_entry* entry = ok ? udev_enumerate_get_list_entry(walk) : nullptr; entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    const char* syspath = udev_list_entry_get_name(entry);
    udev_device* device = udev_device_new_from_syspath(context, syspath);
    std::string path = syspath;
    if (device != nullptr) {
      if (const char* node = udev_device_get_devnode(device)) path = node;
      udev_device_unref(device);
    }
    if (!visit(path)) break;
  }
  udev_enumerate_unref(walk);
  udev_unref(context);
  return ok;
}

}  // namespace ostak::host

// The properties of the helper service's device objects (scsi_helper_bus.h) as one table that
// both sides use: the service appends each value from a player's description, the back-end
// reads each value back into a description. A value read from the bus is outside input: every
// reader checks the types it is given and stays inside the message.
#pragma once

#include <systemd/sd-bus.h>

#include <span>
#include <string>
#include <vector>

#include "transport/scsi/msc_description.h"

namespace ostak::scsi_helper_bus {

struct DeviceProperty {
  const char* interface;
  const char* name;
  const char* type;
  // Appends the description's value (the service's getter): >= 0, or a negative errno.
  int (*append)(sd_bus_message* m, const MscDeviceDescription& d);
  // Reads the value into the description (drive records are added): >= 0, or a negative errno
  // when the message does not hold a value of the type.
  int (*read)(sd_bus_message* m, MscDeviceDescription* d);
};

// Every property of both device interfaces, in the order the back-end reads them.
std::span<const DeviceProperty> DeviceProperties();
// The property of that interface and name, or nullptr.
const DeviceProperty* FindDeviceProperty(const char* interface, const char* name);

// GetDevices' reply: the object paths it lists. >= 0, or a negative errno.
int ReadDevicePaths(sd_bus_message* reply, std::vector<std::string>* paths);

}  // namespace ostak::scsi_helper_bus

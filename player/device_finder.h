// KelDeviceFinder: the one IDeviceFinder. Given a USB product id (or a wildcard) it searches,
// in a fixed order, the player family's USB pipe driver (one device-interface class per
// product id), mass-storage players reached through SCSI, and networked players announced in
// the discovery registry, and hands every player found to the listener as an IDevice.
//
// The USB pipe transport is not part of this build yet: its search walks what it can, finds
// nothing and says so in the trace, and never fails the search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "player/device.h"
#include "transport/device_helpers.h"

namespace ostak {

// The USB interface-class table the searches walk is the device helpers' one
// (UsbInterfaceClassTable in transport/device_helpers.h).

// True for the product ids served by the USB pipe transport, for which the mass-storage search
// is not run.
bool IsMassStorageSkipped(int32_t product_id);

constexpr const char* kProtocol2Urn = "urn:ostak-com:protocol2";

class KelDeviceFinder : public IDeviceFinder {
 public:
  KelDeviceFinder(IDeviceListener* listener, DiscoveryRegistry* discovery);

  // 0xFFF0: mass storage only. 0xFFF1: every USB interface class, then the network. Any other
  // id: its USB interface classes, mass storage (unless skipped), the network. Answers 0, or
  // 0xC004902E when the mass-storage search found no player and refused a drive for lack of
  // rights (the devices that were found still reach the listener).
  HRESULT FindByProductId(int32_t product_id) override;
  // Every USB interface class, every mass-storage player, the network. Answers as above.
  HRESULT FindAll() override;
  // The interface-class walks: 0 or the first failure.
  virtual HRESULT FindUsbDevices(int32_t product_id);
  virtual HRESULT FindAllUsbDevices();

  // 0, or 0xC004902E when no player was found and a drive was refused for lack of rights.
  HRESULT FindMscDevices(int32_t product_id);
  HRESULT FindNetworkDevices(const std::string& urn);
  // Hands one device to the listener (which takes the reference); answers the listener's result.
  HRESULT ReportDevice(RefPtr<IDevice> device);

 private:
  HRESULT WalkInterfaceClass(const UsbInterfaceClassRow& row, uint32_t* seen);
  // Walks every class of the table (`every`) or those of one product id, then traces the count.
  HRESULT WalkInterfaceClasses(bool every, int32_t product_id);

  IDeviceListener* listener_;
  DiscoveryRegistry* discovery_;
};

// The channel of a USB-pipe player for its product id. The pipe transport is not part of this
// build, so every id answers 0xC004901C ("The device is not currently supported") and the pipe
// (when one is given) is released.
HRESULT SelectUsbChannel(int32_t product_id, std::unique_ptr<IObject> pipe, IChannel** channel);

}  // namespace ostak

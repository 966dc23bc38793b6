// KelDeviceFinder: the one IDeviceFinder. Given a USB product id (or a wildcard) it searches,
// in a fixed order, the player family's USB pipe driver (one device-interface class per
// product id), mass-storage players reached through SCSI, and networked players announced in
// the discovery registry, and hands every player found to the listener as an IDevice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "player/device.h"
#include "transport/device_helpers.h"
#include "transport/pipe/usb_pipe.h"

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
  // A new KelDeviceUsb owning the pipe, reported; a device that cannot be made is not.
  HRESULT ReportUsbPipe(std::unique_ptr<IUsbPipe> pipe);

 private:
  HRESULT WalkInterfaceClass(const UsbInterfaceClassRow& row, uint32_t* seen);
  // Walks every class of the table (`every`) or those of one product id, then traces the count.
  HRESULT WalkInterfaceClasses(bool every, int32_t product_id);

  IDeviceListener* listener_;
  DiscoveryRegistry* discovery_;
};

// The channel of a USB-pipe player for its product id over its opened pipe (the channel owns
// it). The channel must answer GetState with kChannelReady, else it is deleted (with the pipe)
// and the answer is 0xC0049014. 0x5210 gets the OMFS-disk players' channel. An id without a
// channel class in this build answers 0xC004901C and the pipe is closed and deleted.
HRESULT SelectUsbChannel(int32_t product_id, std::unique_ptr<IUsbPipe> pipe, IChannel** channel);

}  // namespace ostak

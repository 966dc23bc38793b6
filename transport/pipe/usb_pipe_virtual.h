// UsbPipeVirtual: IUsbPipe over a virtual player of the installed virtual player set
// (OSTAK_VIRTUAL_PLAYERS, sections with transport=pipe or transport=fx2), or over one virtual
// player given directly (tests). Its device path is "virtual-pipe:<section>"; its answers go
// through the same result mapping as the hardware's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transport/pipe/usb_pipe.h"

namespace ostak::host {
class VirtualUsbDevice;
}

namespace ostak {

bool IsVirtualPipePath(std::string_view device_path);

class UsbPipeVirtual : public IUsbPipe {
 public:
  UsbPipeVirtual(std::string device_path, uint32_t product_id);
  // A pipe to this player alone, whatever set is installed; its clones reach the same player.
  explicit UsbPipeVirtual(std::shared_ptr<host::VirtualUsbDevice> device);
  ~UsbPipeVirtual() override;

  HRESULT Open() override;
  HRESULT Close() override;
  HRESULT ControlRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) override;
  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t timeout_ms) override;
  HRESULT Write(const void* data, uint32_t length, uint32_t* count, uint32_t timeout_ms) override;
  std::unique_ptr<IUsbPipe> Clone() const override;
  HRESULT GetProductId(uint32_t* product_id) override;
  std::string GetId() override { return "virtual@" + path_; }
  std::string GetDevicePath() override { return path_; }

 private:
  std::string path_;
  uint32_t product_id_;
  std::shared_ptr<host::VirtualUsbDevice> fixed_;   // the player given at construction
  std::shared_ptr<host::VirtualUsbDevice> player_;  // while open
};

// The host layer's last error after a failed call of the virtual player, as a result.
HRESULT HResultFromVirtualPipeError(uint32_t error);

}  // namespace ostak

// KelDeviceUsb: the device object of a player reached through the vendor USB pipe. It holds
// its pipe unopened; every channel (and every state probe) works on an opened clone, so probes
// and channels of one device never share handles.
#pragma once

#include <memory>
#include <string>

#include "player/device.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak {

class KelDeviceUsb : public IDevice {
 public:
  explicit KelDeviceUsb(std::unique_ptr<IUsbPipe> pipe) : pipe_(std::move(pipe)) {}

  void* GetHardware() override { return pipe_.get(); }
  // Opens a channel and answers its state; kDeviceBusy while the pipe is held elsewhere,
  // kDeviceUnusable on any other failure.
  int32_t GetState() override;
  // SelectUsbChannel on an opened clone of the pipe; the channel owns the clone.
  HRESULT OpenChannel(IChannel** channel) override;
  // "KelDeviceUsb:" + the pipe's id.
  std::string GetId() override;
  // The pipe's device path.
  HRESULT GetName(std::string* name) override;
  // "connection_type" = "usb".
  HRESULT GetProperties(RefPtr<IAttributeSet>* properties) override;
  HRESULT GetProductId(int32_t* product_id) override;

 private:
  std::unique_ptr<IUsbPipe> pipe_;
};

// A new device owning the pipe (0), or E_OUTOFMEMORY with the pipe deleted.
HRESULT CreateKelDeviceUsb(std::unique_ptr<IUsbPipe> pipe, RefPtr<IDevice>* device);

}  // namespace ostak

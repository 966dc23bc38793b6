// The USB pipe player's device object (see kel_device_usb.h).
#include "player/pipe/kel_device_usb.h"

#include <memory>

#include "core/attribute_bag.h"
#include "player/device_finder.h"

namespace ostak {

// Presents one USB pipe as a device: questions about identity go to the held pipe, while anything
// that needs an open player runs on a clone. OpenChannel clones, opens and reads the product id,
// then hands the clone to SelectUsbChannel. GetState takes the same path, so each probe is a
// complete channel open that ends when the returned channel is destroyed.
int32_t KelDeviceUsb::GetState() {
  IChannel* channel = nullptr;
  const HRESULT r = OpenChannel(&channel);
  if (Failed(r)) return IsBusyResult(r) ? kDeviceBusy : kDeviceUnusable;
  std::unique_ptr<IChannel> owned(channel);
  return owned->GetState();
}

HRESULT KelDeviceUsb::OpenChannel(IChannel** channel) {
  if (channel == nullptr) return E_INVALIDARG;
  *channel = nullptr;
  std::unique_ptr<IUsbPipe> clone = pipe_->Clone();
  if (!clone) return E_OUTOFMEMORY;
  HRESULT r = clone->Open();
  uint32_t product_id = 0;
  if (Succeeded(r)) r = clone->GetProductId(&product_id);
  // A failed Open and a failed GetProductId share this exit, so the clone is closed before its
  // unique_ptr deletes it.
  if (Failed(r)) {
    clone->Close();
    return r;
  }
  return SelectUsbChannel(static_cast<int32_t>(product_id), std::move(clone), channel);
}

std::string KelDeviceUsb::GetId() { return "KelDeviceUsb:" + pipe_->GetId(); }

HRESULT KelDeviceUsb::GetName(std::string* name) {
  if (name == nullptr) return E_INVALIDARG;
  *name = pipe_->GetDevicePath();
  return S_OK;
}

HRESULT KelDeviceUsb::GetProperties(RefPtr<IAttributeSet>* properties) {
  if (properties == nullptr) return E_INVALIDARG;
  RefPtr<IAttributeSet> bag;
  HRESULT r = AttributeBag::Create(&bag);
  if (Succeeded(r)) r = bag->Clear();
  if (Failed(r)) return r;
  bag->SetString("connection_type", "usb");
  *properties = bag;
  return S_OK;
}

HRESULT KelDeviceUsb::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_INVALIDARG;
  // Starts at 0 because the output is written even when the pipe fails; callers must look at the
  // result before using the id.
  uint32_t id = 0;
  const HRESULT r = pipe_->GetProductId(&id);
  *product_id = static_cast<int32_t>(id);
  return r;
}

HRESULT CreateKelDeviceUsb(std::unique_ptr<IUsbPipe> pipe, RefPtr<IDevice>* device) {
  if (!pipe || device == nullptr) return E_INVALIDARG;
  auto* created = new (std::nothrow) KelDeviceUsb(std::move(pipe));
  if (created == nullptr) return E_OUTOFMEMORY;  // the pipe went with the failed construction
  *device = RefPtr<IDevice>(created);
  return S_OK;
}

}  // namespace ostak

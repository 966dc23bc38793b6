// The networked-player device (see kel_device_net.h).
#include "player/net/kel_device_net.h"

#include <new>

#include "core/attribute_bag.h"
#include "core/text.h"
#include "transport/net/discovery_registry.h"
#include "transport/net/protocol2_client.h"

namespace ostak {

// The registry is asked anew on every call and no result is kept, so the state can change between
// two calls. The lookup needs both the service urn and the URL built from address_ to match.
int32_t KelDeviceNet::GetState() {
  if (discovery_ == nullptr || urn_ != kProtocol2Service) return kDeviceReady;
  return IsDeviceAnnounced(urn_, FormatHttpUrl(address_), discovery_) ? kDeviceReady : kDeviceUnusable;
}

HRESULT KelDeviceNet::OpenChannel(IChannel** channel) {
  if (channel == nullptr) return E_BAD_PARAMETER;
  *channel = nullptr;
  // The out pointer is already null here, so a caller that ignores the code finds no stale
  // channel.
  if (urn_ != kProtocol2Service) return E_NOTIMPL;
  // The password and time-outs are taken as they stand now, so SetPassword and set_channel_options
  // must come before this call.
  return CreateKelChannelVimo(address_, password_, channel, options_);
}

std::string KelDeviceNet::GetId() {
  return Utf8ToAnsi(urn_ + ":" + address_.ToDottedString() + ":" + std::to_string(address_.port));
}

HRESULT KelDeviceNet::GetName(std::string* name) {
  if (name == nullptr) return E_BAD_PARAMETER;
  *name = Utf8ToAnsi(urn_);
  return S_OK;
}

HRESULT KelDeviceNet::GetProperties(RefPtr<IAttributeSet>* properties) {
  // The bag is filled through a local reference, so a failed Create or Clear leaves the caller's
  // pointer as it was.
  RefPtr<IAttributeSet> bag;
  HRESULT r = AttributeBag::Create(&bag);
  if (Failed(r)) return r;
  r = bag->Clear();
  if (Failed(r)) return r;
  bag->SetString("connection_type", "net");
  bag->SetString("net_protocol", "ipv4");
  bag->SetString("ip_address", address_.ToDottedString());
  *properties = bag;
  return S_OK;
}

HRESULT KelDeviceNet::SetPassword(const std::string& password) {
  // Only stored: the player is not contacted, so S_OK says nothing about whether the password is
  // right.
  password_ = password;
  return S_OK;
}

HRESULT KelDeviceNet::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_BAD_PARAMETER;
  *product_id = KelChannelVimo::kProductIdVimo;
  return S_OK;
}

HRESULT CreateKelDeviceNet(const NetAddress& address, const std::string& urn, DiscoveryRegistry* discovery,
                           RefPtr<IDevice>* device) {
  // The device keeps the raw registry pointer, so a registry passed here must outlive it.
  auto* d = new (std::nothrow) KelDeviceNet(address, urn, discovery);
  if (d == nullptr) return E_OUTOFMEMORY;
  *device = RefPtr<IDevice>(d);
  return S_OK;
}

}  // namespace ostak

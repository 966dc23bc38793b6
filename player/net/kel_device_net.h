// KelDeviceNet: a networked player announced in the discovery registry, reached over TCP at an
// IPv4 address and port. It opens nothing until OpenChannel, which connects a KelChannelVimo.
#pragma once

#include <string>

#include "player/device.h"
#include "player/net/kel_channel_vimo.h"
#include "transport/net/net_address.h"

namespace ostak {

class KelDeviceNet : public IDevice {
 public:
  // The registry is not owned and may be null.
  KelDeviceNet(const NetAddress& address, std::string urn, DiscoveryRegistry* discovery)
      : address_(address), urn_(std::move(urn)), discovery_(discovery) {}

  void* GetHardware() override { return nullptr; }
  // kDeviceReady without a registry or for another service; for protocol2 players
  // kDeviceReady while the peer's URL is announced, else kDeviceUnusable.
  int32_t GetState() override;
  // E_NOTIMPL for a service other than protocol2.
  HRESULT OpenChannel(IChannel** channel) override;
  // "<urn>:<dotted address>:<port>"
  std::string GetId() override;
  HRESULT GetName(std::string* name) override;
  // "connection_type" = "net", "net_protocol" = "ipv4", "ip_address" = the dotted address.
  HRESULT GetProperties(RefPtr<IAttributeSet>* properties) override;
  HRESULT SetPassword(const std::string& password) override;
  HRESULT GetProductId(int32_t* product_id) override;

  const NetAddress& address() const { return address_; }
  // Time-outs of the channels this device opens (tests shorten them).
  void set_channel_options(const VimoChannelOptions& options) { options_ = options; }

 private:
  NetAddress address_;
  std::string urn_;
  std::string password_;
  DiscoveryRegistry* discovery_;
  VimoChannelOptions options_;
};

HRESULT CreateKelDeviceNet(const NetAddress& address, const std::string& urn, DiscoveryRegistry* discovery,
                           RefPtr<IDevice>* device);

}  // namespace ostak

// IDevice (a player reachable over one transport, reference-counted, opening nothing until
// OpenChannel) and IDeviceFinder (the entry point for discovering players by product id).
#pragma once

#include <cstdint>
#include <string>

#include "core/attribute_set.h"
#include "core/callbacks.h"
#include "player/channel.h"

namespace ostak {

class DiscoveryRegistry;  // announced network players

// Device states of IDevice::GetState.
enum DeviceState : int32_t {
  kDeviceUnusable = 0,
  kDeviceBusy = 1,
  kDeviceReady = 3,
};

class IDevice : public RefCounted {
 public:
  // The transport object behind the device (not counted); nullptr when there is none.
  virtual void* GetHardware() = 0;
  // Probes the player without keeping anything open: kDeviceReady, kDeviceBusy or kDeviceUnusable.
  virtual int32_t GetState() = 0;
  // Opens the player; the caller owns the new channel.
  virtual HRESULT OpenChannel(IChannel** channel) = 0;
  virtual std::string GetId() = 0;
  virtual HRESULT GetName(std::string* name) = 0;
  // A new bag of connection properties ("connection_type", ...).
  virtual HRESULT GetProperties(RefPtr<IAttributeSet>* properties) = 0;
  virtual HRESULT SetPassword(const std::string& /*password*/) { return E_NOTIMPL; }
  virtual HRESULT GetProductId(int32_t* product_id) = 0;
};

// True for the answers that mean "in use elsewhere, try again": E_BUSY and the host's busy and
// sharing errors in their HRESULT form (ERROR_BUSY, ERROR_SHARING_VIOLATION,
// ERROR_LOCK_VIOLATION). Whoever hands such an answer to the wizard gives E_BUSY, the one code
// its OpenChannel retry waits on.
bool IsBusyResult(HRESULT result);
// E_BUSY for a busy answer, else the answer unchanged.
inline HRESULT NormalizeBusyResult(HRESULT result) { return IsBusyResult(result) ? E_BUSY : result; }

// Wildcards of FindByProductId.
constexpr int32_t kProductIdAllMassStorage = 0xFFF0;
constexpr int32_t kProductIdAllUsbAndNet = 0xFFF1;

class IDeviceFinder : public IObject {
 public:
  // Devices reach the listener, one call per player, before the call returns; answers 0, or
  // 0xC004902E when nothing was found because a drive was refused for lack of rights.
  virtual HRESULT FindByProductId(int32_t product_id) = 0;
  virtual HRESULT FindAll() = 0;
};

// A new finder reporting to the listener (not owned; must outlive the finder). A null
// discovery context switches the network search off. nullptr when allocation fails.
IDeviceFinder* CreateDeviceFinder(IDeviceListener* listener, DiscoveryRegistry* discovery);

}  // namespace ostak

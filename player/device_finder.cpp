// The device finder (see device_finder.h): the mass-storage skip list, the three searches
// (the USB one over the device helpers' interface-class table) and the factory.
#include "player/device_finder.h"

#include <new>
#include <vector>

#include "core/trace.h"
#include "host/last_error.h"
#include "player/msc/kel_device_msc.h"
#include "player/net/kel_device_net.h"
#include "player/omfs/kel_channel_lunde.h"
#include "player/pipe/kel_channel_brasken_variants.h"
#include "player/pipe/kel_device_usb.h"
#include "transport/device_helpers.h"
#include "transport/net/discovery_registry.h"
#include "transport/net/net_address.h"
#include "transport/scsi/scsi_access.h"

namespace ostak {

namespace {

// Inclusive ranges of the product ids the USB pipe transport serves.
struct IdRange {
  int32_t first;
  int32_t last;
};
// A single id is a range with equal ends. The gaps matter: 0x5004 lies between two ranges, so it
// is still searched as mass storage.
constexpr IdRange kMassStorageSkipped[] = {
    {0x0001, 0x0001}, {0x5001, 0x5003}, {0x5005, 0x5009}, {0x500C, 0x5010}, {0x501C, 0x501F},
    {0x5202, 0x5202}, {0x5210, 0x5210}, {0x5220, 0x5221}, {0x5801, 0x5801},
};

// Receives the device paths of one interface class: each becomes a pipe of the class's
// product id, reported as a device (opened only when a channel is asked for).
class UsbInterfaceClassCallback : public IDevicePathCallback {
 public:
  // All pointers are borrowed; seen points at the counter of the running walk, shared by the
  // callbacks of its classes.
  UsbInterfaceClassCallback(KelDeviceFinder* finder, uint16_t product_id, uint32_t* seen)
      : finder_(finder), product_id_(product_id), seen_(seen) {}
  HRESULT OnDevicePath(const std::string& path) override {
    // Counts the path before the pipe is made, so the traced number includes players whose pipe or
    // device could not be created.
    ++*seen_;
    std::unique_ptr<IUsbPipe> pipe = CreateUsbPipe(path, product_id_);
    if (!pipe) return E_OUTOFMEMORY;
    return finder_->ReportUsbPipe(std::move(pipe));
  }

 private:
  KelDeviceFinder* finder_;
  uint16_t product_id_;
  uint32_t* seen_;
};

void TraceUsbSearch(uint32_t classes, uint32_t seen) {
  if (classes == 0) return;
  OSTAK_TRACE("USB pipe search: %u interface class(es) walked, %u player(s) found\n", classes, seen);
}

}  // namespace

// The host's codes arrive wrapped as HRESULTs: ERROR_BUSY, 170 or 0xAA, is compared as 0x800700AA.
bool IsBusyResult(HRESULT result) {
  return result == E_BUSY || result == HResultFromWin32(host::ERROR_BUSY) ||
         result == HResultFromWin32(host::ERROR_SHARING_VIOLATION) || result == HResultFromWin32(33 /* lock */);
}

// The wildcard 0xFFF0 lies in no range, so a search for all mass-storage players passes this test.
bool IsMassStorageSkipped(int32_t product_id) {
  for (const IdRange& r : kMassStorageSkipped) {
    if (product_id >= r.first && product_id <= r.last) return true;
  }
  return false;
}

KelDeviceFinder::KelDeviceFinder(IDeviceListener* listener, DiscoveryRegistry* discovery)
    : listener_(listener), discovery_(discovery) {}

// Only the mass-storage result is answered. Failures of the USB and network searches are dropped
// so that one failing search does not stop the next; for 0xFFF1 the answer is therefore 0. An id
// such as 0x5210 walks its USB class, has its mass-storage search skipped and ends with the
// network.
HRESULT KelDeviceFinder::FindByProductId(int32_t product_id) {
  HRESULT msc = S_OK;
  if (product_id == kProductIdAllMassStorage) {
    msc = FindMscDevices(kProductIdAllMassStorage);
  } else if (product_id == kProductIdAllUsbAndNet) {
    FindAllUsbDevices();
    FindNetworkDevices(kProtocol2Urn);
  } else {
    FindUsbDevices(product_id);
    msc = FindMscDevices(product_id);
    FindNetworkDevices(kProtocol2Urn);
  }
  return msc;
}

HRESULT KelDeviceFinder::FindAll() {
  FindAllUsbDevices();
  const HRESULT msc = FindMscDevices(kProductIdAllMassStorage);
  FindNetworkDevices(kProtocol2Urn);
  return msc;
}

HRESULT KelDeviceFinder::WalkInterfaceClass(const UsbInterfaceClassRow& row, uint32_t* seen) {
  Guid guid;
  if (!Guid::Parse(row.guid, &guid)) return E_UNSPECIFIED;
  UsbInterfaceClassCallback callback(this, row.product_id, seen);
  const HRESULT r = EnumerateDeviceInterfaces(guid, &callback);
  if (Failed(r)) OSTAK_TRACE("USB interface class %s not listed: 0x%08X\n", row.guid, static_cast<uint32_t>(r));
  return r;
}

// An id without a row in the table walks nothing and answers 0. With every set, product_id is
// ignored.
HRESULT KelDeviceFinder::WalkInterfaceClasses(bool every, int32_t product_id) {
  uint32_t classes = 0, seen = 0;
  HRESULT r = S_OK;
  for (const UsbInterfaceClassRow& row : UsbInterfaceClassTable()) {
    if (!every && row.product_id != product_id) continue;
    ++classes;
    r = WalkInterfaceClass(row, &seen);
    // The first failing class ends the walk, but the trace below still runs and counts that class.
    if (Failed(r)) break;
  }
  TraceUsbSearch(classes, seen);
  return r;
}

HRESULT KelDeviceFinder::FindUsbDevices(int32_t product_id) { return WalkInterfaceClasses(false, product_id); }

HRESULT KelDeviceFinder::FindAllUsbDevices() { return WalkInterfaceClasses(true, 0); }

HRESULT KelDeviceFinder::FindMscDevices(int32_t product_id) {
  if (IsMassStorageSkipped(product_id)) return S_OK;
  std::vector<MscDeviceDescription> found;
  HRESULT answer = S_OK;
  {
    // The block releases the SCSI access before devices are created and reported; only the
    // descriptions outlive it.
    std::unique_ptr<ScsiAccess> access;
    HRESULT r = CreateScsiAccess(&access);
    if (Succeeded(r)) r = access->EnumerateDevices(&found);
    if (Failed(r)) {
      OSTAK_TRACE("mass-storage search failed: 0x%08X\n", static_cast<uint32_t>(r));
      // A failed enumeration may have filled part of the list; clearing it means nothing from it
      // is reported. Failures other than the denied access are traced and answered as 0.
      found.clear();
      // No player was found and a drive was refused for lack of rights: the search's answer,
      // so that the caller can tell the user why nothing was listed.
      if (r == E_SCSI_ACCESS_DENIED) answer = r;
    }
  }
  for (const MscDeviceDescription& description : found) {
    // The enumeration takes no id, so the filtering happens here. Under the wildcard each
    // description passes, even one whose own id is on the skip list: a 0x5210 player seen as mass
    // storage is reported by FindAll but not by a search for 0x5210.
    if (product_id != kProductIdAllMassStorage && static_cast<int32_t>(description.GetProductId()) != product_id)
      continue;
    RefPtr<IDevice> device;
    if (Failed(CreateKelDeviceMsc(description, &device))) continue;  // skipped when it cannot be made
    // The listener's result is ignored, so its failure for one player does not hide the following
    // ones.
    ReportDevice(std::move(device));
  }
  return answer;
}

HRESULT KelDeviceFinder::FindNetworkDevices(const std::string& urn) {
  if (discovery_ == nullptr) return S_OK;
  std::vector<std::string> urls;
  // The addresses are gathered into a local list first, and devices are made from that list
  // afterwards.
  ListAnnouncedDevices(urn, &urls, discovery_);
  for (const std::string& url : urls) {
    NetAddress address;
    if (!ParseHttpAddress(url, &address)) continue;  // not an address text: skipped
    RefPtr<IDevice> device;
    if (Failed(CreateKelDeviceNet(address, urn, discovery_, &device))) continue;
    ReportDevice(std::move(device));
  }
  return S_OK;
}

HRESULT KelDeviceFinder::ReportDevice(RefPtr<IDevice> device) {
  // Without a listener the device is dropped here, as the by-value parameter gives up its
  // reference on return.
  if (listener_ == nullptr) return S_OK;
  return listener_->DeviceFound(std::move(device));
}

// The pipe passes to the device creation whatever the outcome. Only a creation failure is
// answered; the listener's own result is not, so it cannot end the interface-class walk.
HRESULT KelDeviceFinder::ReportUsbPipe(std::unique_ptr<IUsbPipe> pipe) {
  RefPtr<IDevice> device;
  const HRESULT r = CreateKelDeviceUsb(std::move(pipe), &device);
  if (Failed(r)) return r;
  ReportDevice(std::move(device));
  return S_OK;
}

HRESULT SelectUsbChannel(int32_t product_id, std::unique_ptr<IUsbPipe> pipe, IChannel** channel) {
  // Cleared before any other check, so each failure below leaves the caller with nullptr instead
  // of an old pointer.
  if (channel != nullptr) *channel = nullptr;
  if (channel == nullptr || !pipe) return E_INVALIDARG;
  std::unique_ptr<IChannel> made;
  HRESULT r = S_OK;
  // Only the low 16 bits choose this class: 0x00015210 is treated like 0x5210. The other branch
  // receives the id unmasked.
  if ((static_cast<uint32_t>(product_id) & 0xFFFF) == kLundeProductId) {
    made.reset(new (std::nothrow) KelChannelLunde(std::move(pipe), kLundeProductId));
    if (!made) return E_OUTOFMEMORY;
  } else {
    r = CreateBraskenChannel(static_cast<uint32_t>(product_id), std::move(pipe), &made);
  }
  if (Failed(r)) {
    if (r == E_DEVICE_UNSUPPORTED)
      OSTAK_TRACE("no channel for USB pipe player %04X in this build\n", static_cast<uint32_t>(product_id) & 0xFFFF);
    return r;
  }
  // Until release() the channel belongs to made, so returning here deletes it. Releasing earlier
  // would hand the caller a channel that is not ready.
  if (made->GetState() != kChannelReady) return E_KEL_NOT_READY;  // the channel and its pipe go
  *channel = made.release();
  return S_OK;
}

// The nothrow form makes a failed allocation come back as nullptr instead of an exception.
IDeviceFinder* CreateDeviceFinder(IDeviceListener* listener, DiscoveryRegistry* discovery) {
  return new (std::nothrow) KelDeviceFinder(listener, discovery);
}

}  // namespace ostak

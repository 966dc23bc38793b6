// Device volumes of the OMFS-disk players (not built yet: every entry answers E_NOTIMPL).
#include "player/omfs/device_volume.h"

namespace ostak {

HRESULT MountDeviceVolume(UsbBlockIo*, uint32_t, std::unique_ptr<IVolume>*) { return E_NOTIMPL; }
HRESULT FormatDevice(UsbBlockIo*, uint32_t) { return E_NOTIMPL; }
HRESULT DeviceStateSector::Load() { return E_NOTIMPL; }
HRESULT DeviceStateSector::GetWord(uint32_t, uint32_t*) { return E_NOTIMPL; }
HRESULT DeviceStateSector::SetWord(uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT DeviceStateSector::Flush() { return E_NOTIMPL; }

}  // namespace ostak

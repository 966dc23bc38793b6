// The two small call-back interfaces the library hands work through: progress of a long
// operation, and devices found by a finder.
#pragma once

#include <cstdint>

#include "core/object.h"

namespace ostak {

class IDevice;  // a player reachable over one transport (player/)

// Progress(done, total). What a non-zero answer means is up to the caller.
class IProgressSink {
 public:
  virtual HRESULT Progress(uint32_t done, uint32_t total) = 0;
  virtual ~IProgressSink() = default;
};

// DeviceFound takes the device by value: the callee owns that reference.
class IDeviceListener : public IObject {
 public:
  virtual HRESULT DeviceFound(RefPtr<IDevice> device) = 0;
};

}  // namespace ostak

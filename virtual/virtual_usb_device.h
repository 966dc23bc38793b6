// VirtualUsbDevice: what every virtual player reached through the family's vendor USB pipe
// offers the pipe's virtual back-end: its device path and product id, presence, open and close,
// vendor control requests and the two bulk pipes. Answers follow the host layer's contract:
// true, or false with the last error set (ERROR_DEVICE_NOT_CONNECTED gone, ERROR_BUSY busy,
// ERROR_TIMEOUT nothing to read, ERROR_GEN_FAILURE a stalled pipe).
#pragma once

#include <cstdint>
#include <string>

namespace ostak::host {

class VirtualUsbDevice {
 public:
  virtual ~VirtualUsbDevice() = default;

  // "virtual-pipe:<section>".
  virtual std::string DevicePath() const = 0;
  virtual uint32_t ProductId() const = 0;
  virtual bool present() const = 0;

  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Control(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) = 0;
  virtual bool BulkWrite(const uint8_t* data, uint32_t length, uint32_t* written) = 0;
  virtual bool BulkRead(uint8_t* buffer, uint32_t length, uint32_t* got) = 0;
};

}  // namespace ostak::host

// IUsbPipe: the library's view of one player reached through the player family's vendor USB
// driver: a control endpoint that carries vendor requests, and a bulk read and a bulk write
// pipe. The device finder makes one per device path; the command protocol, the FX2 command
// link and the USB block I/O send and receive through it. Open takes the player for this
// process alone (a second process, or a second open of the same player, is told it is busy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/object.h"
#include "core/result.h"

namespace ostak {

class IUsbPipe : public IObject {
 public:
  // Opens the player for this process. E_BUSY (0xC0004007) while someone else holds it.
  // Opening an open pipe changes nothing and answers 0.
  virtual HRESULT Open() = 0;
  // Closes everything Open opened; answers 0.
  virtual HRESULT Close() = 0;
  // Vendor control request (device to host, 12 reply bytes). 0xC0049026 when the player is
  // gone, 0xC004000B on a time-out, 0xC0049003 when the reply is not 12 bytes long.
  virtual HRESULT ControlRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) = 0;
  // One bulk transfer of at most min(length, MaxTransfer()) bytes from the read pipe. 0 with
  // the count (which may be 0), 0xC004000B when nothing came within max(timeout_ms, 100) ms.
  virtual HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t timeout_ms) = 0;
  // Writes at most min(length, MaxTransfer()) bytes to the write pipe; the count written is
  // reported with every answer. A time-out aborts the write pipe and answers 0xC004000B.
  virtual HRESULT Write(const void* data, uint32_t length, uint32_t* count, uint32_t timeout_ms) = 0;
  // A new, closed pipe for the same device path and product id, or nullptr.
  virtual std::unique_ptr<IUsbPipe> Clone() const = 0;
  virtual HRESULT GetProductId(uint32_t* product_id) = 0;
  // "<back-end>@" followed by the device path.
  virtual std::string GetId() = 0;
  virtual std::string GetDevicePath() = 0;

  // Read (Write) again and again for the rest of the buffer with the same time-out until all
  // bytes moved, a call fails (its failure is the answer) or answers a positive value (the
  // answer is then 0xC004000C when bytes are left). A pipe that moves nothing for
  // kMaxEmptyRounds calls in a row ends with 0xC004000B instead of looping for ever.
  HRESULT ReadFully(void* buffer, uint32_t length, uint32_t timeout_ms);
  HRESULT WriteFully(const void* data, uint32_t length, uint32_t timeout_ms);

  static constexpr uint32_t kMaxEmptyRounds = 3;
  // The largest transfer when the driver does not tell.
  static constexpr uint32_t kDefaultMaxTransfer = 0x10000;
};

// The cross-process mark of an open player: "ostak: kelcom device open:" followed by the
// device path with every backslash replaced by an underscore.
std::string PipeOpenMarkName(const std::string& device_path);

// A pipe for the device path: a virtual pipe player when the path names one
// ("virtual-pipe:<section>"), else the Linux libusb back-end.
std::unique_ptr<IUsbPipe> CreateUsbPipe(const std::string& device_path, uint32_t product_id);

}  // namespace ostak

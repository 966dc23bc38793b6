// The transport-independent parts of IUsbPipe: the fully-moving read and write loops, the
// open-mark name and the factory that picks the back-end for a device path.
#include "transport/pipe/usb_pipe.h"

#include "transport/pipe/usb_pipe_linux.h"
#include "transport/pipe/usb_pipe_virtual.h"

namespace ostak {

namespace {

template <typename Step>
HRESULT MoveFully(uint32_t length, Step step) {
  uint32_t done = 0;
  uint32_t empty_rounds = 0;
  HRESULT answer = S_OK;
  while (done < length) {
    uint32_t count = 0;
    answer = step(done, length - done, &count);
    if (count > length - done) count = length - done;
    done += count;
    if (Failed(answer)) return answer;
    if (answer != S_OK) break;
    if (count == 0) {
      // A stalled pipe that keeps answering "nothing moved" would otherwise hold the caller
      // for ever.
      if (++empty_rounds >= IUsbPipe::kMaxEmptyRounds) return E_TIMEOUT;
    } else {
      empty_rounds = 0;
    }
  }
  if (done < length) return E_END_OF_FILE;
  return answer;
}

}  // namespace

HRESULT IUsbPipe::ReadFully(void* buffer, uint32_t length, uint32_t timeout_ms) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  return MoveFully(
      length, [&](uint32_t at, uint32_t left, uint32_t* count) { return Read(bytes + at, left, count, timeout_ms); });
}

HRESULT IUsbPipe::WriteFully(const void* data, uint32_t length, uint32_t timeout_ms) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return MoveFully(
      length, [&](uint32_t at, uint32_t left, uint32_t* count) { return Write(bytes + at, left, count, timeout_ms); });
}

std::string PipeOpenMarkName(const std::string& device_path) {
  std::string name = "ostak: kelcom device open:";
  for (char c : device_path) name += c == '\\' ? '_' : c;
  return name;
}

std::unique_ptr<IUsbPipe> CreateUsbPipe(const std::string& device_path, uint32_t product_id) {
  if (IsVirtualPipePath(device_path)) return std::make_unique<UsbPipeVirtual>(device_path, product_id);
  return std::make_unique<UsbPipeLinux>(device_path, product_id);
}

}  // namespace ostak

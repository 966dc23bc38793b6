// Fuzz target: an OMFS-disk player whose every answer on the USB pipe is arbitrary bytes. Each
// read takes a length byte from the input (how much of the request the player hands over this
// time) and then that many bytes; an input that has run out makes the player go away. The first
// byte picks the operation: open (INQUIRY or the 0x5202 handshake), sector reads over Bulk-Only
// or the 0x5202 packets (the CSW and packet reply readers), READ CAPACITY, the FX2 command
// replies (the KELP reply reader and its polling loop), or the CSW and reply parsers on raw
// bytes. Every reader must stay inside its buffers and every loop must end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_pipe.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "transport/fx2/usb_block_io.h"

namespace ostak {
namespace {

class FuzzPipe : public fuzz::StubPipe {
 public:
  FuzzPipe(const uint8_t* data, size_t size, uint32_t product_id) : StubPipe(product_id), in_{data, size} {}
  HRESULT ControlRequest(uint8_t, uint16_t, uint16_t, uint8_t*) override { return E_NOTIMPL; }
  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (in_.Empty()) return E_PLAYER_GONE;
    size_t n = in_.Byte();
    n = n == 0 ? length : n;  // 0: the whole request
    *count = static_cast<uint32_t>(in_.Take(static_cast<uint8_t*>(buffer), std::min<size_t>(n, length)));
    return S_OK;
  }
  HRESULT Write(const void*, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (in_.Empty()) return E_PLAYER_GONE;
    *count = length;
    return S_OK;
  }

 private:
  fuzz::Input in_;
};

}  // namespace
}  // namespace ostak

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  static host::FakeClock clock;
  static bool ready = [] {
    host::SetClockForTesting(&clock);
    host::SetTraceToStderr(false);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint32_t product_id = (pick & 0x80) ? kPacketProductId : 0x5210;
  FuzzPipe pipe(data + 1, size - 1, product_id);
  std::unique_ptr<UsbBlockIo> io;
  if (Failed(CreateUsbBlockIo(&pipe, &io))) return 0;
  switch (pick & 0x07) {
    case 0: io->Open(); break;
    case 1:
    case 2: {
      if (Failed(io->Open())) break;
      std::vector<uint8_t> buf(30 * kSectorSize);
      io->ReadSectors(0, 0, 30, buf.data());
      break;
    }
    case 3: {
      DiskInfo info;
      io->GetInfo(0, &info);
      break;
    }
    case 4: {
      std::string text;
      uint32_t a, b, c;
      io->GetDeviceInfoText(&text);
      io->GetButtons(&a, &b, &c);
      break;
    }
    case 5: {
      const uint8_t zero[kSectorSize * 2] = {};
      if (Succeeded(io->Open())) io->WriteSectors(0, 0, 2, zero);
      break;
    }
    default: {
      // The parsers on the raw bytes.
      CheckCsw(data + 1, std::min<size_t>(size - 1, kCswSize), 0);
      uint32_t tag, status, length;
      ParsePacketReply(data + 1, size - 1, &tag, &status, &length);
      Fx2Reply reply;
      ParseFx2Reply(data + 1, size - 1, &reply);
      break;
    }
  }
  return 0;
}

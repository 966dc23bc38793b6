// Fuzz target: the FIDLST parser (the writing side of FidlstStream) over arbitrary images cut
// into arbitrary pieces, with the list read back through buffers of arbitrary sizes. The first
// byte chooses the piece size, the second the read buffer size; the rest is the image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "player/fid_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t piece = data[0] % 40 + 1;
  const uint32_t buffer_size = data[1] % 40 + 1;
  const uint8_t* image = data + 2;
  const size_t length = size - 2;

  ostak::RefPtr<ostak::FidlstFidList> list(new ostak::FidlstFidList());
  ostak::FidlstStream sink(list);
  bool refused = false;
  for (size_t at = 0; at < length;) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, length - at));
    uint32_t taken = 0;
    const ostak::HRESULT hr = sink.Write(image + at, n, &taken);
    if (hr == ostak::E_FAIL) {
      refused = true;
      break;
    }
    if (hr != ostak::S_OK || taken != n) __builtin_trap();
    at += n;
  }
  const bool header_ok = length >= 12 && std::memcmp(image, "FIDLST", 6) == 0 && (image[6] & 1);
  if (length >= 12 && refused == header_ok) __builtin_trap();
  const size_t entries = header_ok ? (length - 12) / 6 : 0;
  if (list->Count() != entries) __builtin_trap();

  // Read back: the header with the real count, then the entries as they were written.
  std::unique_ptr<ostak::ISeekableStream> source;
  if (list->Serialize(&source) != ostak::S_OK) __builtin_trap();
  std::string out;
  char buffer[40];
  for (;;) {
    uint32_t got = 0;
    const ostak::HRESULT hr = source->Read(buffer, buffer_size, &got);
    if (hr < 0 || got > buffer_size) __builtin_trap();
    out.append(buffer, got);
    if (hr != ostak::S_OK) break;
    if (got == 0) __builtin_trap();
  }
  if (out.size() != list->ByteSize()) __builtin_trap();
  if (out.compare(0, 6, "FIDLST") != 0 || out[6] != 1) __builtin_trap();
  const uint32_t count =
      static_cast<uint8_t>(out[9]) | (static_cast<uint8_t>(out[10]) << 8) | (static_cast<uint8_t>(out[11]) << 16);
  if (count != (entries & 0xFFFFFF)) __builtin_trap();
  if (entries && std::memcmp(out.data() + 12, image + 12, entries * 6) != 0) __builtin_trap();
  return 0;
}

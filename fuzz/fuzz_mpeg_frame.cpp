// Fuzz target: the MPEG frame header over the first four bytes and the first-frame scan with
// its Xing, Info and VBRI headers over the whole input; the seek table that survives must be
// ordered and within the byte count.
#include <cstddef>
#include <cstdint>

#include "core/streams.h"
#include "media/mpeg/mpeg_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4) {
    ostak::MpegFrameHeader h;
    const uint32_t word = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    if (ostak::Succeeded(h.DecodeAndValidate(word))) {
      if (h.GetSampleRate() <= 0 || h.GetBitrate() < 0) __builtin_trap();
      if (h.GetFrameLength() < 0 || h.GetFrameLength() == 1) __builtin_trap();
    }
  }
  ostak::MemoryDataSource source(data, size);
  ostak::MpegAudioInfo info;
  const ostak::HRESULT hr = info.Scan(&source);
  if (hr != ostak::MpegAudioInfo::kVbrHeader && hr != ostak::MpegAudioInfo::kNoVbrHeader && hr != ostak::E_BAD_MP3) {
    __builtin_trap();
  }
  for (size_t i = 1; i < info.seek_table.size(); ++i) {
    if (info.seek_table[i] < info.seek_table[i - 1] || info.seek_table[i] > info.bytes) __builtin_trap();
  }
  if (info.total_samples < 0) __builtin_trap();
  (void)info.GetAverageBitrate();
  (void)info.GetDurationMs();
  return 0;
}

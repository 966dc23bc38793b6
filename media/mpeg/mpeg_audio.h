// MPEG audio frames (ISO/IEC 11172-3, 13818-3 and the MPEG 2.5 extension): the decoded
// 32-bit frame header with its bitrate and sample-rate tables, and MpegAudioInfo, which reads
// the first frame of a stream and the variable-bitrate header an encoder placed in it ("Xing",
// "Info" or "VBRI") with the encoder extension after a Xing/Info header.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/stream.h"

namespace ostak {

class MpegFrameHeader {
 public:
  // Field values.
  static constexpr uint8_t kMpeg25 = 0, kVersionReserved = 1, kMpeg2 = 2, kMpeg1 = 3;
  static constexpr uint8_t kLayerReserved = 0, kLayer3 = 1, kLayer2 = 2, kLayer1 = 3;
  static constexpr uint8_t kModeSingleChannel = 3;

  void Decode(uint32_t word);
  HRESULT DecodeAndValidate(uint32_t word) {
    Decode(word);
    return Validate();
  }
  // E_BAD_MP3 unless the 11 sync bits are set and version, bitrate, sample rate and frame
  // length are usable (a frame length of exactly 1, a padded free-format Layer II/III frame,
  // is not).
  HRESULT Validate() const;

  // Bits per second (0 for free format); negative for a reserved version or layer or index 15.
  int32_t GetBitrate() const;
  // Hz, or -1 for index 3 or the reserved version.
  int32_t GetSampleRate() const;
  int32_t GetChannelCount() const { return mode == kModeSingleChannel ? 1 : 2; }
  // Bytes of the whole frame, header included; -1 when bitrate or sample rate is unusable.
  int32_t GetFrameLength() const;
  // 384 for Layer I, 1152 for Layer II and MPEG-1 Layer III, 576 for MPEG-2/2.5 Layer III.
  int32_t GetSamplesPerFrame() const;

  uint32_t word = 0;
  uint8_t version = 0;
  uint8_t layer = 0;
  uint8_t protection = 0;
  uint8_t bitrate_index = 0;
  uint8_t samplerate_index = 0;
  uint8_t padding = 0;
  uint8_t private_bit = 0;
  uint8_t mode = 0;
  uint8_t mode_extension = 0;
  uint8_t copyright = 0;
  uint8_t original = 0;
  uint8_t emphasis = 0;
};

// CRC-16/ARC (reflected polynomial 0x8005, initial value 0), as encoders protect their
// extension of the Xing header.
uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length);

// A read-only stream that folds every byte it delivers into a running CRC-16/ARC.
class Crc16Stream : public IDataStream {
 public:
  explicit Crc16Stream(IDataStream* inner) : inner_(inner) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Flush() override { return S_OK; }
  uint16_t crc() const { return crc_; }

 private:
  IDataStream* inner_;
  uint16_t crc_ = 0;
};

class MpegAudioInfo {
 public:
  // The answers of Scan besides E_BAD_MP3.
  static constexpr HRESULT kVbrHeader = S_OK;
  static constexpr HRESULT kNoVbrHeader = S_FALSE;

  // Reads the frame at the stream's position: E_BAD_MP3 without a valid header there; else
  // kVbrHeader when a Xing, Info or VBRI header was found in the first 64 bytes after the
  // frame header (and parsed), kNoVbrHeader otherwise. Every field is reset first. A damaged
  // VBR header never fails the scan: its unreadable numbers stay 0 and a bad seek table is
  // dropped.
  HRESULT Scan(IDataStream* stream);

  int32_t GetSampleRate() const { return first_header.GetSampleRate(); }
  // bytes * 8 * samplerate / total samples when all three are known, else the first header's
  // bitrate; bits per second.
  int64_t GetAverageBitrate() const;
  // Milliseconds of total samples at the first header's rate; 0 when unknown.
  int64_t GetDurationMs() const;

  MpegFrameHeader first_header;
  uint32_t frames = 0;
  uint64_t bytes = 0;
  int64_t total_samples = 0;
  uint32_t peak = 0;
  uint16_t radio_gain = 0;
  uint16_t audiophile_gain = 0;
  int32_t leading_trim = -1;
  int32_t trailing_trim = -1;
  // Byte positions of the seek points; empty when absent or invalid.
  std::vector<uint64_t> seek_table;

 private:
  void Reset();
  void ParseXing(Crc16Stream* stream);
  void ParseVbri(Crc16Stream* stream, uint32_t consumed);
  void CheckSeekTable();
};

}  // namespace ostak

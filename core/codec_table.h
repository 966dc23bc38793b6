// The audio codec vocabulary shared by the channels and the media code: the table of codec
// identifiers with their display names and file extensions, and AudioFormatCode, the short text
// that describes an encoding as the players' databases store it ("fs128": constant bit rate,
// stereo, 128 kbit/s).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostak {

struct CodecRow {
  const char* codec_id;  // null in the end row
  const char* short_name;
  const char* long_name;
  const char* extension;  // null in the end row
};

// The rows in table order, the end row ("Unknown", "Not recognised") last.
std::span<const CodecRow> CodecRows();

// The first row whose codec id equals `codec_id` without regard to ASCII case; the end row when
// none does.
const CodecRow& FindCodec(std::string_view codec_id);
// The found row's extension ("mp3", "ogg", ...); empty for an unknown id.
std::string GetCodecFileExtension(std::string_view codec_id);

// The encoding text: character 1 'f' (constant) or 'v' (variable bit rate), character 2 'm'
// (one channel), 's' (two) or '?', then the bit rate in kbit/s as an unsigned number (base 0:
// "0x" hexadecimal, a leading 0 octal). Letters are read without case. Getters answer
// E_CORRUPT_DATA (0xC0040013) for a text they cannot read and leave the out value alone.
class AudioFormatCode {
 public:
  AudioFormatCode() = default;
  explicit AudioFormatCode(std::string text) : text_(std::move(text)) {}

  // 3 characters at least, first f or v.
  HRESULT IsVariable(bool* variable) const;
  // 3 characters at least; m gives 1, s gives 2, anything else is refused.
  HRESULT GetChannels(int32_t* channels) const;
  // Bits per second: the number after the second character times 1000. Refused without
  // digits, with a sign '-', and when the value does not fit 32 bits in bits per second.
  HRESULT GetBitRate(uint32_t* bits_per_second) const;

  // Character 1 becomes v or f (an empty text becomes that one character).
  void SetVariable(bool variable);
  // Pads with '?' to two characters, then character 2 becomes m (1), s (2) or ? (others).
  void SetChannels(int32_t channels);
  // Cuts after character 2 (or pads with '?' to two), then appends bits per second / 1000 in
  // decimal.
  void SetBitRate(uint32_t bits_per_second);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace ostak

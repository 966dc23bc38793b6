// The codec table and the encoding text of the players' databases.
#include "core/codec_table.h"

#include <array>
#include <cctype>
#include <limits>

#include "core/number_parse.h"

namespace ostak {
namespace {

// Looks up codecs by identifier and reads or edits the short text that describes an encoding.
// Lookups scan this table in order and fall back to its last row, which must stay last and keep
// its null identifier. The setters of AudioFormatCode each edit their own part of one string, so
// they work in any order, with '?' filling places not yet set; the getters check that string on
// every call.
constexpr std::array<CodecRow, 8> kCodecRows = {{
    {"mp2", "MP2", "MPEG Layer 2", "mp2"},
    {"mp3", "MP3", "MPEG Layer 3", "mp3"},
    {"wma", "WMA", "Windows Media", "wma"},
    {"vorbis", "Vorbis", "Ogg Vorbis", "ogg"},
    {"flac", "FLAC", "FLAC (Fast Lossless Audio Codec)", "flac"},
    {"wave", "WAV", "WAV Audio", "wav"},
    {"wave-ima-adpcm", "WAV (IMA ADPCM)", "WAV Audio IMA ADPCM", "wav"},
    {nullptr, "Unknown", "Not recognised", nullptr},
}};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::span<const CodecRow> CodecRows() { return {kCodecRows.data(), kCodecRows.size()}; }

const CodecRow& FindCodec(std::string_view codec_id) {
  for (const CodecRow& row : kCodecRows) {
    // The null test skips the end row, since a string_view must not be built from a null pointer.
    if (row.codec_id && EqualsNoCase(row.codec_id, codec_id)) return row;
  }
  return kCodecRows.back();
}

std::string GetCodecFileExtension(std::string_view codec_id) {
  const CodecRow& row = FindCodec(codec_id);
  // An std::string must not be built from the end row's null extension either.
  return row.extension ? row.extension : "";
}

HRESULT AudioFormatCode::IsVariable(bool* variable) const {
  if (text_.size() <= 2) return E_CORRUPT_DATA;
  const char c = Lower(text_[0]);
  if (c != 'f' && c != 'v') return E_CORRUPT_DATA;
  *variable = c == 'v';
  return S_OK;
}

HRESULT AudioFormatCode::GetChannels(int32_t* channels) const {
  if (text_.size() <= 2) return E_CORRUPT_DATA;
  const char c = Lower(text_[1]);
  if (c == 'm') {
    *channels = 1;
  } else if (c == 's') {
    *channels = 2;
  } else {
    return E_CORRUPT_DATA;
  }
  return S_OK;
}

HRESULT AudioFormatCode::GetBitRate(uint32_t* bits_per_second) const {
  if (text_.size() < 3) return E_CORRUPT_DATA;
  const std::string_view number = std::string_view(text_).substr(2);
  // strtoul would take "-5" as 2^32 - 5; a rate has no sign.
  const size_t first = number.find_first_not_of(" \t\n\v\f\r");
  if (first != std::string_view::npos && number[first] == '-') return E_CORRUPT_DATA;
  size_t consumed = 0;
  // Base 0 lets the prefix choose: "fs128" gives 128 and "fs0x80" gives 128 too. The largest rate
  // accepted below is 4294967, since 4294968 * 1000 exceeds 32 bits.
  const uint32_t kbits = Strtoul32(number, 0, &consumed);
  if (consumed == 0) return E_CORRUPT_DATA;
  // Strtoul32 clamps an overflow at UINT32_MAX, which this bound refuses as well.
  if (kbits > std::numeric_limits<uint32_t>::max() / 1000) return E_CORRUPT_DATA;
  *bits_per_second = kbits * 1000;
  return S_OK;
}

void AudioFormatCode::SetVariable(bool variable) {
  const char c = variable ? 'v' : 'f';
  if (text_.empty()) {
    text_.assign(1, c);
  } else {
    text_[0] = c;
  }
}

void AudioFormatCode::SetChannels(int32_t channels) {
  // Grows short texts and leaves longer ones alone, so a bit rate already present survives.
  if (text_.size() < 2) text_.resize(2, '?');
  text_[1] = channels == 1 ? 'm' : channels == 2 ? 's' : '?';
}

void AudioFormatCode::SetBitRate(uint32_t bits_per_second) {
  text_.resize(2, '?');
  // The division drops the remainder: 128500 is stored as 128, and anything below 1000 as 0.
  text_ += std::to_string(bits_per_second / 1000);
}

}  // namespace ostak

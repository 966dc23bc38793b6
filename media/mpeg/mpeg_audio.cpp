// Frame header decoding and validation, and the first-frame scan with its Xing, Info and
// VBRI headers.
#include "media/mpeg/mpeg_audio.h"

#include <cstring>

namespace ostak {
namespace {

// kbit/s by bitrate index; index 15 is invalid.
constexpr int16_t kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},  // MPEG-1 Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},     // MPEG-1 Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},      // MPEG-1 Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},     // MPEG-2/2.5 Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},          // MPEG-2/2.5 Layer II, III
};

// Indexed by the raw two-bit version and the sample rate index. Rows hold three entries, so index
// 3 must be turned away before the lookup, as GetSampleRate does.
constexpr int32_t kSampleRates[4][3] = {
    {11025, 12000, 8000},   // MPEG 2.5
    {-1, -1, -1},           // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
};

// 2116 bytes = 529 samples of 16-bit stereo, the decoder's own delay.
constexpr int32_t kDecoderDelayBytes = 2116;

// Fills all `n` bytes or fails, since one Read may deliver less than asked. After a failure `dst`
// can be partly written.
bool ReadBytes(IDataStream* stream, void* dst, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    uint32_t count = 0;
    const HRESULT hr = stream->Read(p, n, &count);
    // A count of 0 is the end of the stream and would otherwise loop forever; a count above `n`
    // would push `p` past the buffer and wrap `n`.
    if (Failed(hr) || count == 0 || count > n) return false;
    p += count;
    n -= count;
  }
  return true;
}

// A big-endian number of `n` bytes (1..4); false when the stream ends first.
bool ReadBe(IDataStream* stream, uint32_t n, uint32_t* value) {
  uint8_t b[4];
  // `b` holds four bytes, so a larger `n` would overrun it. On failure `*value` stays untouched.
  if (!ReadBytes(stream, b, n)) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = v << 8 | b[i];
  *value = v;
  return true;
}

}  // namespace

// ---- MpegFrameHeader ---------------------------------------------------------------------------

void MpegFrameHeader::Decode(uint32_t w) {
  // The whole word is kept because Validate checks the sync bits in it. For example, 0xFFFB9064
  // gives version 3, layer 1, bitrate index 9 and sample rate index 0: MPEG-1 Layer III, 128
  // kbit/s, 44100 Hz.
  word = w;
  version = (w >> 19) & 3;
  layer = (w >> 17) & 3;
  protection = (w >> 16) & 1;
  bitrate_index = (w >> 12) & 15;
  samplerate_index = (w >> 10) & 3;
  padding = (w >> 9) & 1;
  private_bit = (w >> 8) & 1;
  mode = (w >> 6) & 3;
  mode_extension = (w >> 4) & 3;
  copyright = (w >> 3) & 1;
  original = (w >> 2) & 1;
  emphasis = w & 3;
}

// Returns bit/s. Invalid headers give a negative value, -1 or -1000 (index 15), so callers test
// for < 0. Index 0 gives 0, which is not an error here.
int32_t MpegFrameHeader::GetBitrate() const {
  if (version == kVersionReserved || layer == kLayerReserved) return -1;
  int table;
  if (version == kMpeg1) {
    table = layer == kLayer1 ? 0 : layer == kLayer2 ? 1 : 2;
  } else {
    table = layer == kLayer1 ? 3 : 4;
  }
  return kBitrates[table][bitrate_index] * 1000;
}

int32_t MpegFrameHeader::GetSampleRate() const {
  if (samplerate_index == 3) return -1;
  return kSampleRates[version][samplerate_index];
}

int32_t MpegFrameHeader::GetSamplesPerFrame() const {
  if (layer == kLayer1) return 384;
  if (layer == kLayer2 || version == kMpeg1) return 1152;
  return 576;
}

int32_t MpegFrameHeader::GetFrameLength() const {
  const int32_t bitrate = GetBitrate();
  const int32_t rate = GetSampleRate();
  if (bitrate < 0 || rate <= 0) return -1;
  if (layer == kLayer1) return static_cast<int32_t>((12 * int64_t{bitrate} / rate + padding) * 4);
  // 1152 * 128000 / 352800 rounds down to 417 bytes, or 418 with padding.
  return static_cast<int32_t>(int64_t{GetSamplesPerFrame()} * bitrate / (8 * int64_t{rate}) + padding);
}

HRESULT MpegFrameHeader::Validate() const {
  // Any word from 0xFFE00000 up has its top 11 bits set, which is the frame sync.
  if (word < 0xFFE00000u || version == kVersionReserved || GetBitrate() < 0 || GetSampleRate() < 0) return E_BAD_MP3;
  const int32_t length = GetFrameLength();
  // A length of 1 arises from bitrate index 0 with the padding bit. Without padding that index
  // gives 0, which passes, so code stepping from frame to frame must not rely on a positive
  // length.
  if (length < 0 || length == 1) return E_BAD_MP3;
  return S_OK;
}

// ---- CRC ----------------------------------------------------------------------------------------

uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length) {
  // Takes the lowest bit first, with the polynomial in its reversed form 0xA001. The result can be
  // passed in again to continue over further data.
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

HRESULT Crc16Stream::Read(void* dst, uint32_t length, uint32_t* count) {
  uint32_t got = 0;
  const HRESULT hr = inner_->Read(dst, length, &got);
  if (Succeeded(hr)) {
    if (got > length) got = length;
    // Only delivered bytes enter the checksum, and none after a failed read.
    crc_ = Crc16Update(crc_, static_cast<const uint8_t*>(dst), got);
  }
  *count = got;
  return hr;
}

// ---- MpegAudioInfo ------------------------------------------------------------------------------

void MpegAudioInfo::Reset() {
  first_header = MpegFrameHeader();
  frames = 0;
  bytes = 0;
  total_samples = 0;
  peak = 0;
  radio_gain = 0;
  audiophile_gain = 0;
  leading_trim = -1;
  trailing_trim = -1;
  seek_table.clear();
}

// Reads from the first byte of a frame header, through the checksum stream from the start because
// the Xing extension's CRC also covers the bytes before it.
HRESULT MpegAudioInfo::Scan(IDataStream* stream) {
  Reset();
  Crc16Stream crc(stream);
  uint32_t word;
  if (!ReadBe(&crc, 4, &word) || Failed(first_header.DecodeAndValidate(word))) return E_BAD_MP3;
  uint32_t value = 0;
  for (uint32_t consumed = 1; consumed <= 64; ++consumed) {
    uint8_t b;
    if (!ReadBytes(&crc, &b, 1)) break;
    // `value` is a sliding window over the last four bytes, so a mark is found at any alignment.
    // One that starts 32 bytes after the header matches at consumed = 36.
    value = value << 8 | b;
    if (consumed < 4) continue;
    if (value == 0x58696E67u || value == 0x496E666Fu) {  // "Xing", "Info"
      // The parsers report no failure: a truncated header still counts as found, and fields that
      // were not reached keep their Reset values.
      ParseXing(&crc);
      return kVbrHeader;
    }
    if (value == 0x56425249u) {  // "VBRI"
      ParseVbri(&crc, 4 + consumed);
      return kVbrHeader;
    }
  }
  return kNoVbrHeader;
}

// Optional fields follow in a fixed order, one per flag bit. Each present field must be read even
// if unused, or everything behind it would be taken from the wrong place.
void MpegAudioInfo::ParseXing(Crc16Stream* stream) {
  uint32_t flags = 0;
  if (!ReadBe(stream, 4, &flags)) flags = 0;
  const int64_t samples_per_frame = first_header.GetSamplesPerFrame();
  if (flags & 1) {
    uint32_t v;
    if (!ReadBe(stream, 4, &v)) return;
    frames = v;
    total_samples = int64_t{frames} * samples_per_frame;
  }
  if (flags & 2) {
    uint32_t v;
    if (!ReadBe(stream, 4, &v)) return;
    bytes = v;
  }
  if (flags & 4) {
    uint8_t toc[100];
    if (!ReadBytes(stream, toc, sizeof toc)) return;
    const uint64_t first = static_cast<uint64_t>(first_header.GetFrameLength());
    seek_table.resize(100);
    // Entries are 256ths of the stream size, counted from the end of this frame: with 1000000
    // bytes and a 417-byte frame, 128 becomes 500417.
    for (int i = 0; i < 100; ++i) seek_table[i] = first + toc[i] * bytes / 256;
    CheckSeekTable();
  }
  if (flags & 8) {
    uint32_t quality;
    if (!ReadBe(stream, 4, &quality)) return;
  }
  uint8_t ext[34];
  if (!ReadBytes(stream, ext, sizeof ext)) return;
  // Must be taken before the stored value is read, as that read also goes through the stream and
  // changes its checksum.
  const uint16_t expected = stream->crc();
  uint32_t stored;
  if (!ReadBe(stream, 2, &stored) || stored != expected) return;
  peak = uint32_t{ext[11]} << 24 | uint32_t{ext[12]} << 16 | uint32_t{ext[13]} << 8 | ext[14];
  radio_gain = static_cast<uint16_t>(ext[15] << 8 | ext[16]);
  audiophile_gain = static_cast<uint16_t>(ext[17] << 8 | ext[18]);
  // Two 12-bit sample counts share three bytes. 24 04 B0 is a delay of 576 and a padding of 1200,
  // giving 576 * 4 + 2116 = 4420 and 1200 * 4 - 2116 = 2684 bytes. A padding under 529 makes the
  // trailing trim negative.
  const uint32_t delay_padding = uint32_t{ext[21]} << 16 | uint32_t{ext[22]} << 8 | ext[23];
  leading_trim = static_cast<int32_t>(delay_padding >> 12) * 4 + kDecoderDelayBytes;
  trailing_trim = static_cast<int32_t>(delay_padding & 0xFFF) * 4 - kDecoderDelayBytes;
}

void MpegAudioInfo::ParseVbri(Crc16Stream* stream, uint32_t consumed) {
  uint32_t version, delay, quality, byte_count, frame_count, entries, scale, entry_size, per_entry;
  // Nine fields of 22 bytes in all; if one is missing, nothing is taken over.
  if (!ReadBe(stream, 2, &version) || !ReadBe(stream, 2, &delay) || !ReadBe(stream, 2, &quality) ||
      !ReadBe(stream, 4, &byte_count) || !ReadBe(stream, 4, &frame_count) || !ReadBe(stream, 2, &entries) ||
      !ReadBe(stream, 2, &scale) || !ReadBe(stream, 2, &entry_size) || !ReadBe(stream, 2, &per_entry)) {
    return;
  }
  consumed += 22;
  frames = frame_count;
  bytes = byte_count;
  total_samples = int64_t{frames} * first_header.GetSamplesPerFrame();
  leading_trim = static_cast<int32_t>(delay) * 4 + kDecoderDelayBytes;
  trailing_trim = -1;
  // The table must lie inside the frame, with entries of 1 to 4 bytes.
  const uint64_t frame_length = static_cast<uint64_t>(first_header.GetFrameLength());
  // Also keeps `entry_size` within the four bytes ReadBe can hold.
  if (entry_size < 1 || entry_size > 4 || consumed + uint64_t{entries} * entry_size > frame_length) return;
  seek_table.resize(size_t{entries} + 1);
  seek_table[0] = frame_length;
  for (uint32_t i = 1; i <= entries; ++i) {
    uint32_t v;
    if (!ReadBe(stream, entry_size, &v)) {
      seek_table.clear();
      return;
    }
    // Entries are distances, so they are summed: from 417, an entry of 50 with scale 10 leads to
    // 917.
    seek_table[i] = seek_table[i - 1] + uint64_t{v} * scale;
  }
  CheckSeekTable();
}

// Keeps the table only if offsets never decrease and stay within `bytes`, which must be set first.
// One bad entry drops it all.
void MpegAudioInfo::CheckSeekTable() {
  if (seek_table.size() < 2) return;
  for (size_t i = 1; i < seek_table.size(); ++i) {
    if (seek_table[i] < seek_table[i - 1] || seek_table[i] > bytes) {
      seek_table.clear();
      return;
    }
  }
}

int64_t MpegAudioInfo::GetAverageBitrate() const {
  const int32_t rate = first_header.GetSampleRate();
  // 2292 bytes over 6912 samples at 44100 Hz give 116987 bit/s. Without both totals the first
  // frame's bitrate has to do.
  if (bytes > 0 && total_samples != 0 && rate > 0) {
    // bytes < 2^32 and 8 * rate < 2^19: the product fits 64 bits.
    return static_cast<int64_t>(bytes * (8 * static_cast<uint64_t>(rate)) / static_cast<uint64_t>(total_samples));
  }
  return first_header.GetBitrate();
}

int64_t MpegAudioInfo::GetDurationMs() const {
  const int32_t rate = first_header.GetSampleRate();
  // Multiplying first keeps the milliseconds: 6912 samples at 44100 Hz are 156 ms. Without a frame
  // count the result is 0.
  return rate > 0 ? total_samples * 1000 / rate : 0;
}

}  // namespace ostak

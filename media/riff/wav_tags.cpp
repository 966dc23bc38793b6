// WAV tag reading and writing over the RIFF chunks.
#include "media/riff/wav_tags.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file_stream.h"
#include "core/text.h"
#include "core/trace.h"
#include "media/file_name_title.h"
#include "media/tag_names.h"
#include "media/tag_rewrite.h"

namespace ostak {
namespace {

// Reads a WAV file's format, duration and INFO texts into a tag sink, and writes changed INFO
// texts back. Both directions check the RIFF header and then walk the chunks by position, never
// beyond the smaller of the RIFF chunk and the file. The writer collects its values through
// SetTag; Write plans the new INFO list before it changes anything. It then overwrites the old
// list in place if the new one fits, or else copies the kept chunks into a replacement file that
// Commit puts in place.
constexpr uint32_t kMaxInfoText = 2047;  // longer INFO texts are skipped

// The id holds four characters and a terminator, so it works both for memcmp over 4 bytes and as a
// C string compared with a string_view.
struct InfoRow {
  char id[5];
  const char* attribute;
  bool integer;  // reported by SetInt; not written when "0"
};

// The order here is the order in which Write puts the sub-chunks. Ids are compared with their
// case, so "ITRK" is not taken for "itrk".
constexpr InfoRow kInfoTable[] = {
    {"IART", tag::kArtist, false}, {"ICMT", tag::kComment, false}, {"ICRD", tag::kYear, true},
    {"IGNR", tag::kGenre, false},  {"INAM", tag::kTitle, false},   {"IPRD", tag::kSource, false},
    {"itrk", tag::kTrackNr, true},
};

HRESULT ReadExact(ISeekableStream* stream, void* dst, uint32_t length) {
  uint32_t count = 0;
  const HRESULT hr = stream->Read(dst, length, &count);
  if (Failed(hr)) return hr;
  // A short read counts as a failure, so callers never work on a partly filled buffer.
  return count == length ? S_OK : E_END_OF_FILE;
}

HRESULT WriteExact(ISeekableStream* stream, const void* src, uint32_t length) {
  uint32_t count = 0;
  const HRESULT hr = stream->Write(src, length, &count);
  if (Failed(hr)) return hr;
  return count == length ? S_OK : E_FAIL;
}

// The decimal value at the start of a text, as atoi reads it (2001-05-01 gives 2001).
int32_t LeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Holding the value at 2^31 keeps a long run of digits from overflowing. "99999999999" ends as
    // 2147483647 after the clamp, and with a minus sign as -2147483648.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 31);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Chunks start on even offsets, so an odd size is followed by one pad byte. The sum is 64 bits
// wide because the size 0xFFFFFFFF would wrap to 0.
uint64_t Padded(uint32_t size) { return uint64_t{size} + (size & 1); }

// The RIFF header: *remaining = the bytes of chunks after "WAVE" that lie inside both the RIFF
// chunk and the file.
HRESULT ReadRiffHeader(ISeekableStream* stream, uint64_t* remaining) {
  char id[4];
  uint32_t size = 0;
  char form[4];
  // A read failure here counts as a wrong format, so an empty or very short file is simply not a
  // WAV file.
  if (Failed(stream->Seek(0)) || Failed(ReadExact(stream, id, 4)) || Failed(ReadU32LE(stream, &size)) ||
      Failed(ReadExact(stream, form, 4)) || std::memcmp(id, "RIFF", 4) != 0 || std::memcmp(form, "WAVE", 4) != 0 ||
      size < 4) {
    return E_WAV_FORMAT;
  }
  uint64_t file_size = 0;
  // The 12 header bytes were read, so the file size less 8 is at least 4 and the subtraction below
  // cannot wrap. With a RIFF size of 1036, a file cut to 500 bytes leaves min(1036, 492) - 4 = 488
  // bytes of chunks.
  if (HRESULT hr = stream->GetSize(&file_size); Failed(hr)) return hr;
  *remaining = std::min<uint64_t>(size, file_size - 8) - 4;
  return S_OK;
}

}  // namespace

HRESULT ReadU32LE(ISeekableStream* stream, uint32_t* value) {
  uint8_t b[4];
  if (HRESULT hr = ReadExact(stream, b, 4); Failed(hr)) return hr;
  *value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return S_OK;
}

HRESULT ReadU16LE(ISeekableStream* stream, uint16_t* value) {
  uint8_t b[2];
  if (HRESULT hr = ReadExact(stream, b, 2); Failed(hr)) return hr;
  *value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return S_OK;
}

HRESULT WriteU32LE(ISeekableStream* stream, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return WriteExact(stream, b, 4);
}

// The size field counts the data without the pad: 3 bytes of data give a size of 3 and a chunk of
// 12 bytes.
std::string MakeRiffChunk(std::string_view id, std::string_view data) {
  std::string out(id.substr(0, 4));
  const uint32_t size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
  out.append(data);
  if (size & 1) out.push_back('\0');
  return out;
}

// ---- Reader --------------------------------------------------------------------------------

HRESULT WavTagReader::ReadTags(ISeekableStream* stream, ITagSink* sink) {
  // The file name's title goes out first, and an INAM text found later is reported after it. The
  // sink may already hold values when this method fails.
  sink->SetString(tag::kTitle, FileNameTitle(path()));
  uint64_t remaining = 0;
  if (HRESULT hr = ReadRiffHeader(stream, &remaining); Failed(hr)) return hr;
  if (remaining <= 7) return E_WAV_FORMAT;

  bool have_fmt = false, have_data = false;
  uint16_t format_tag = 0;
  uint32_t bytes_per_second = 0;
  uint32_t data_size = 0;
  uint64_t position = 12;
  // Fewer than 8 bytes cannot hold a chunk header, so they end the walk.
  while (remaining > 7) {
    char id[4];
    uint32_t size = 0;
    if (Failed(stream->Seek(position)) || Failed(ReadExact(stream, id, 4)) || Failed(ReadU32LE(stream, &size))) {
      return E_WAV_FORMAT;
    }
    if (size > remaining - 8) break;  // a chunk that does not fit ends the walk
    const uint64_t data_position = position + 8;
    // The last chunk may lack its pad byte: with a size of 5 and 13 bytes remaining, the step is
    // 13 and not 14.
    const uint64_t step = std::min<uint64_t>(8 + Padded(size), remaining);
    // The move to the next chunk is made before the contents are read, so the continue below
    // cannot repeat a chunk.
    remaining -= step;
    position += step;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      uint16_t channels = 0, block_align = 0, bits = 0;
      uint32_t rate = 0;
      if (size < 16 || Failed(ReadU16LE(stream, &format_tag))) return E_WAV_FORMAT;
      if (format_tag != 1 && format_tag != 2 && format_tag != 17) return E_WAV_UNSUPPORTED;
      if (Failed(ReadU16LE(stream, &channels)) || Failed(ReadU32LE(stream, &rate))) return E_WAV_FORMAT;
      // The fields of "fmt " are read in stored order, each read moving the stream on. block_align
      // is read only to reach the bits per sample.
      sink->SetInt(tag::kSampleRate, static_cast<int32_t>(rate));
      // The duration is divided by this rate, so a zero is refused here.
      if (Failed(ReadU32LE(stream, &bytes_per_second)) || bytes_per_second == 0 ||
          Failed(ReadU16LE(stream, &block_align)) || Failed(ReadU16LE(stream, &bits))) {
        return E_WAV_FORMAT;
      }
      // 16 bits, 2 channels and 44100 Hz give 1411, reported as "fs1411"; one channel puts 'm' in
      // place of 's'. The product of the three fields fits in 64 bits.
      const uint64_t kbps = uint64_t{bits} * channels * rate / 1000;
      sink->SetString(tag::kBitrate, FormatString("f%c%lu", channels == 1 ? 'm' : 's',
                                                  static_cast<unsigned long>(static_cast<uint32_t>(kbps))));
      have_fmt = true;
    } else if (std::memcmp(id, "LIST", 4) == 0) {
      char type[4];
      if (size < 4 || Failed(ReadExact(stream, type, 4))) return E_WAV_FORMAT;
      if (std::memcmp(type, "INFO", 4) != 0) continue;
      uint64_t left = size - 4;
      uint64_t sub_position = data_position + 4;
      while (left > 8) {
        char sub_id[4];
        uint32_t sub_size = 0;
        if (Failed(stream->Seek(sub_position)) || Failed(ReadExact(stream, sub_id, 4)) ||
            Failed(ReadU32LE(stream, &sub_size))) {
          return E_WAV_FORMAT;
        }
        // Stricter than the outer walk: a sub-chunk that runs past its list fails the whole read.
        if (sub_size > left - 8) return E_WAV_FORMAT;
        const uint64_t sub_step = std::min<uint64_t>(8 + Padded(sub_size), left);
        left -= sub_step;
        sub_position += sub_step;
        if (sub_size > kMaxInfoText) continue;
        std::string text(sub_size, '\0');
        if (Failed(ReadExact(stream, text.data(), sub_size))) return E_WAV_FORMAT;
        // Cuts the text at its first NUL, which removes the terminator and the padding that Write
        // adds.
        text.resize(std::strlen(text.c_str()));
        for (const InfoRow& row : kInfoTable) {
          if (std::memcmp(row.id, sub_id, 4) != 0) continue;
          const std::string utf8 = LegacyTextToUtf8(text);
          if (row.integer) {
            // Text after the number is dropped, so a track given as "5/12" is reported as 5.
            sink->SetInt(row.attribute, LeadingInt(utf8));
          } else {
            sink->SetString(row.attribute, utf8);
          }
        }
      }
    } else if (std::memcmp(id, "data", 4) == 0) {
      data_size = size;
      have_data = true;
    }
  }
  if (!have_fmt || !have_data) return E_WAV_FORMAT;

  sink->SetString(tag::kCodec, format_tag == 17 ? tag::kCodecWaveImaAdpcm : tag::kCodecWave);
  // 441000 bytes at 176400 bytes per second give 2500 ms. The product is taken in 64 bits, and the
  // result is held at INT32_MAX.
  sink->SetInt(tag::kDuration,
               static_cast<int32_t>(std::min<uint64_t>(uint64_t{data_size} * 1000 / bytes_per_second, INT32_MAX)));
  uint64_t file_size = 0;
  if (HRESULT hr = stream->GetSize(&file_size); Failed(hr)) return hr;
  sink->SetInt(tag::kLength, static_cast<int32_t>(std::min<uint64_t>(file_size, INT32_MAX)));
  // Computed over the whole file, tags included, as ComputeRid does. A failure here fails the read
  // although the other tags have been reported.
  if (compute_rid()) {
    std::string rid;
    if (HRESULT hr = ComputeAudioRid(stream, 0, file_size, &rid); Failed(hr)) return hr;
    sink->SetString(tag::kRid, rid);
  }
  return S_OK;
}

HRESULT WavTagReader::ComputeRid(ISeekableStream* stream, std::string* rid) {
  uint64_t size = 0;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  return ComputeAudioRid(stream, 0, size, rid);
}

// ---- Writer --------------------------------------------------------------------------------

HRESULT WavTagWriter::SetTag(const std::string& name, const std::string& utf8) {
  // Written as UTF-8, which the reader's rule reads back as it stands; malformed input is
  // first read by that same rule.
  tags_[name] = LegacyTextToUtf8(utf8);
  return S_OK;
}

namespace {

// The sub-chunks of an INFO list as stored (id, size, data, pad), each whole. false when one
// runs past the list.
bool SplitInfo(std::string_view list, std::vector<std::string_view>* subs) {
  while (list.size() > 8) {
    const auto* b = reinterpret_cast<const uint8_t*>(list.data());
    const uint32_t size = uint32_t{b[4]} | uint32_t{b[5]} << 8 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 24;
    if (size > list.size() - 8) return false;
    const size_t step = static_cast<size_t>(std::min<uint64_t>(8 + Padded(size), list.size()));
    // The pieces are views into the caller's list, which must stay alive and unchanged while they
    // are used.
    subs->push_back(list.substr(0, step));
    list.remove_prefix(step);
  }
  return true;
}

}  // namespace

HRESULT WavTagWriter::Write() {
  std::unique_ptr<FileStream> input;
  if (HRESULT hr = OpenFileStream(path(), kFileRead, &input); Failed(hr)) return hr;
  uint64_t remaining = 0;
  if (HRESULT hr = ReadRiffHeader(input.get(), &remaining); Failed(hr)) {
    // A file that is not a WAV file is answered as having no handler; other errors pass through.
    return hr == E_WAV_FORMAT ? E_NO_MEDIA_HANDLER : hr;
  }
  uint64_t file_size = 0;
  if (HRESULT hr = input->GetSize(&file_size); Failed(hr)) return hr;
  // Bytes after the RIFF chunk (an ID3 tag some taggers append) are kept as they are.
  const uint64_t riff_end = 12 + remaining;

  // The chunks to keep, checked before anything is written: every chunk but the INFO lists,
  // whose sub-chunks are gathered.
  struct Kept {
    uint64_t position;  // of the chunk header
    uint32_t size;
  };
  std::vector<Kept> kept;
  std::vector<std::string> info_lists;
  Kept info_chunk{};  // the (last) INFO list's place
  uint64_t position = 12;
  while (remaining > 7) {
    char id[4];
    uint32_t size = 0;
    if (HRESULT hr = input->Seek(position); Failed(hr)) return hr;
    if (HRESULT hr = ReadExact(input.get(), id, 4); Failed(hr)) return hr;
    if (HRESULT hr = ReadU32LE(input.get(), &size); Failed(hr)) return hr;
    // The reader ends its walk at a chunk that does not fit, but the writer refuses the file,
    // since a rewrite would lose the bytes from there on.
    if (size > remaining - 8) return E_NO_MEDIA_HANDLER;
    // Zeroed so that a LIST too short to hold a type does not match "INFO" and is kept like other
    // chunks.
    char type[4] = {};
    if (std::memcmp(id, "LIST", 4) == 0 && size >= 4) {
      if (HRESULT hr = ReadExact(input.get(), type, 4); Failed(hr)) return hr;
    }
    if (std::memcmp(id, "LIST", 4) == 0 && std::memcmp(type, "INFO", 4) == 0) {
      std::string list(size - 4, '\0');
      if (HRESULT hr = ReadExact(input.get(), list.data(), size - 4); Failed(hr)) return hr;
      info_lists.push_back(std::move(list));
      info_chunk = {position, size};
    } else {
      kept.push_back({position, size});
    }
    const uint64_t step = std::min<uint64_t>(8 + Padded(size), remaining);
    remaining -= step;
    position += step;
  }

  // The new INFO list: the table's sub-chunks in its order (a value set here replaces the old
  // ones of that id, an empty one removes them; ids not set keep their old sub-chunks), then
  // every other old sub-chunk byte for byte.
  std::vector<std::string_view> old_subs;
  // Split only now that info_lists has stopped growing: a reallocation could move the strings that
  // the views point into.
  for (const std::string& list : info_lists) {
    if (!SplitInfo(list, &old_subs)) return E_NO_MEDIA_HANDLER;
  }
  const auto in_table = [](std::string_view sub) {
    for (const InfoRow& row : kInfoTable) {
      if (sub.substr(0, 4) == row.id) return true;
    }
    return false;
  };
  std::string info = "INFO";
  for (const InfoRow& row : kInfoTable) {
    // Only attributes in the table are looked up, so a tag set under another name has no effect on
    // the file.
    const auto it = tags_.find(row.attribute);
    if (it == tags_.end()) {
      for (std::string_view sub : old_subs) {
        // With several INFO lists, each old sub-chunk of this id is carried over, in file order.
        if (sub.substr(0, 4) == row.id) info += sub;
      }
      continue;
    }
    // A year or track number of "0" removes the old sub-chunk, as an empty text does.
    if (it->second.empty() || (row.integer && it->second == "0")) continue;
    std::string data = it->second;
    data.push_back('\0');
    // "Rock" and its terminator are 5 bytes, so a second NUL makes the stored size 6; "Title"
    // already has 6.
    if (data.size() & 1) data.push_back('\0');  // the size written counts the pad byte
    info += MakeRiffChunk(row.id, data);
  }
  for (std::string_view sub : old_subs) {
    if (!in_table(sub)) info += sub;
  }
  const std::string list = MakeRiffChunk("LIST", info);

  // One INFO list with room for the new one: written where it is, the rest of its room filled
  // by a JUNK chunk, and nothing else of the file touched.
  const uint64_t room = 8 + Padded(info_chunk.size);
  // A remainder must hold at least the 8-byte JUNK header. In a room of 100 bytes a list of 100 or
  // of up to 92 fits, while one of 96 needs the full rewrite. The position test excludes a last
  // list whose pad byte is absent, because filling its room would run past the RIFF chunk.
  if (info_lists.size() == 1 && info_chunk.position + room <= riff_end &&
      (list.size() == room || list.size() + 8 <= room)) {
    std::string in_place = list;
    // Room and list are both even, so the JUNK data is even too and gets no pad: a list of 60 in a
    // room of 100 gets 8 + 32 bytes. The total stays the same, so the RIFF size needs no change.
    if (list.size() < room) in_place += MakeRiffChunk("JUNK", std::string(room - list.size() - 8, '\0'));
    input.reset();
    FileStream file;
    if (HRESULT hr = file.Open(path(), kFileRead | kFileWrite, kDefaultFileMode); Failed(hr)) return hr;
    if (HRESULT hr = file.Seek(info_chunk.position); Failed(hr)) return hr;
    if (HRESULT hr = WriteExact(&file, in_place.data(), static_cast<uint32_t>(in_place.size())); Failed(hr)) return hr;
    return file.Close();
  }

  TagRewrite rewrite(path());
  if (HRESULT hr = rewrite.Open(); Failed(hr)) return hr;
  FileStream* out = rewrite.stream();
  // The size is zero for now and filled in at the end. The length is given because the literal
  // contains NUL bytes.
  if (HRESULT hr = WriteExact(out, "RIFF\0\0\0\0WAVE", 12); Failed(hr)) return hr;
  std::vector<char> buffer(0x10000);
  // Copies `length` bytes of the input from `from`: inside the kernel where it can, else
  // through the buffer.
  bool direct = true;
  const auto copy = [&](uint64_t from, uint64_t length) -> HRESULT {
    if (HRESULT hr = input->Seek(from); Failed(hr)) return hr;
    while (length > 0 && direct) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length, 1u << 24));
      uint32_t count = 0;
      bool unsupported = false;
      if (HRESULT hr = input->TransferTo(*out, want, &count, &unsupported); Failed(hr)) return hr;
      if (unsupported) {
        // Stays off for the chunks that follow; the rest of this one goes through the buffer from
        // where the transfer stopped.
        direct = false;
        break;
      }
      // No progress means that the input ended early. Without this the loop would not end.
      if (count == 0) return E_END_OF_FILE;
      length -= count;
    }
    while (length > 0) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length, buffer.size()));
      uint32_t count = 0;
      const HRESULT hr = input->Read(buffer.data(), want, &count);
      if (Failed(hr)) return hr;
      if (count != want) return E_END_OF_FILE;
      if (HRESULT w = WriteExact(out, buffer.data(), count); Failed(w)) return w;
      length -= count;
    }
    return S_OK;
  };
  uint64_t length = 12;
  for (const Kept& chunk : kept) {
    // Copies the header and the data as stored; the pad is left out because the last chunk of the
    // old file may not have one.
    if (HRESULT hr = copy(chunk.position, 8 + uint64_t{chunk.size}); Failed(hr)) return hr;
    // The pad byte of an odd-sized chunk, written whether or not the old file had it.
    if (chunk.size & 1) {
      // The byte written is the terminating NUL of the empty literal.
      if (HRESULT hr = WriteExact(out, "", 1); Failed(hr)) return hr;
    }
    length += 8 + Padded(chunk.size);
  }
  // The merged INFO list goes after the kept chunks, wherever the old one stood.
  if (HRESULT hr = WriteExact(out, list.data(), static_cast<uint32_t>(list.size())); Failed(hr)) return hr;
  length += list.size();
  // The RIFF size field has 32 bits. Returning here comes before Commit, so the old file is not
  // replaced.
  if (length - 8 > UINT32_MAX) return E_OUT_OF_RANGE;
  // The bytes after the RIFF chunk are copied but not added to length, so they stay outside the
  // new chunk as well.
  if (file_size > riff_end) {
    if (HRESULT hr = copy(riff_end, file_size - riff_end); Failed(hr)) return hr;
  }
  if (HRESULT hr = out->Seek(4); Failed(hr)) return hr;
  // The size leaves out the "RIFF" id and the field itself: with a length of 1012 it is 1004.
  if (HRESULT hr = WriteU32LE(out, static_cast<uint32_t>(length - 8)); Failed(hr)) return hr;
  input.reset();
  if (HRESULT hr = rewrite.Commit(); Failed(hr)) {
    DebugTrace(SourceLocation{"wav_writer", __LINE__}, "Disaster, can't rename new to old (%x)\n",
               static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

}  // namespace ostak

// Encoding and decoding of the "playlist" binary column.
#include "media/playlist_blob.h"

#include "core/attribute_set.h"

namespace ostak {
namespace {

// Turns playlist entries into little-endian bytes and back, and moves those bytes in and out of a
// record's "playlist" field. The byte-wise shifts make the stored form independent of the
// machine's byte order and alignment.
void PutU32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>((v >> 16) & 0xFF));
  out->push_back(static_cast<char>((v >> 24) & 0xFF));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string PlaylistBlob::Encode(const std::vector<PlaylistEntry>& entries) {
  std::string out;
  if (entries.empty()) return out;
  out.reserve(4 + 8 * entries.size());
  PutU32(&out, kPlaylistBlobMarker);
  for (const PlaylistEntry& e : entries) {
    PutU32(&out, e.fid);
    PutU32(&out, e.generation);
  }
  return out;
}

size_t PlaylistBlob::Decode(const uint8_t* data, size_t length, std::vector<PlaylistEntry>* entries) {
  // Cleared before the length check, so that bad input leaves an empty list and not the caller's
  // old entries.
  if (entries) entries->clear();
  if (!data || length == 0 || length % 4 != 0) return 0;
  size_t count;
  // The marker's first byte is 0xFF. An older array is told apart by a first fid whose low 4 bits
  // are zero, such as 288 (0x120, first byte 0x20).
  if ((data[0] & 0x0F) != 0) {
    // The length is at least 4 here, so the subtraction cannot wrap. 16 bytes give 12 / 8 = 1
    // pair, and the odd half is dropped.
    count = (length - 4) / 8;
    if (entries) {
      entries->reserve(count);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data + 4 + 8 * i;
        entries->push_back({GetU32(p), GetU32(p + 4)});
      }
    }
  } else {
    count = length / 4;
    if (entries) {
      entries->reserve(count);
      for (size_t i = 0; i < count; ++i) entries->push_back({GetU32(data + 4 * i), 0});
    }
  }
  return count;
}

HRESULT StorePlaylistAttribute(IAttributeSet* record, const std::vector<PlaylistEntry>& entries) {
  if (entries.empty()) return record->SetBinary(std::string("playlist"), "", 0);
  // The length travels as a signed 32-bit count.
  if (entries.size() > (0x7FFFFFFFu - 4) / 8) return E_OUTOFMEMORY;
  const std::string bytes = PlaylistBlob::Encode(entries);
  return record->SetBinary(std::string("playlist"), bytes.data(), static_cast<int32_t>(bytes.size()));
}

size_t DecodePlaylistEntries(IAttributeSet* record, std::vector<PlaylistEntry>* entries) {
  int32_t length = 0;
  const uint8_t* data = record->GetBinary(std::string("playlist"), &length);
  // A negative length would turn into a huge size_t in the call below.
  if (length < 0) length = 0;
  return PlaylistBlob::Decode(data, static_cast<size_t>(length), entries);
}

}  // namespace ostak

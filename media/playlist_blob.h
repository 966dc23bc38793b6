// The "playlist" binary column: the member list of a playlist or folder record. The current
// form is little-endian u32 767 (the format marker) followed by {fid, generation} pairs; an
// older form, still read, is a plain array of u32 fids (generation 0). An empty list is stored
// as a value of length 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostak {

class IAttributeSet;

struct PlaylistEntry {
  uint32_t fid = 0;
  uint32_t generation = 0;  // the member's "fid_generation" when it was added

  bool operator==(const PlaylistEntry&) const = default;
};

constexpr uint32_t kPlaylistBlobMarker = 767;  // 0x000002FF

namespace PlaylistBlob {

// The stored bytes of a list: empty for no entries, else the marker and the pairs.
std::string Encode(const std::vector<PlaylistEntry>& entries);

// Decodes stored bytes into *entries (optional; cleared first) and answers the entry count. A
// length of 0 or one that is not a multiple of 4 reads as empty. When the low 4 bits of the
// first byte are set the bytes are the current form ((length - 4) / 8 pairs after the marker);
// otherwise the older form (length / 4 fids, generation 0).
size_t Decode(const uint8_t* data, size_t length, std::vector<PlaylistEntry>* entries);

}  // namespace PlaylistBlob

// Stores the list in the record's "playlist" field (SetBinary by name); the setter's result.
HRESULT StorePlaylistAttribute(IAttributeSet* record, const std::vector<PlaylistEntry>& entries);

// Decodes the record's "playlist" field; the entry count (0 for no field or a bad length).
size_t DecodePlaylistEntries(IAttributeSet* record, std::vector<PlaylistEntry>* entries);

}  // namespace ostak

// Fuzz target: the "playlist" column decoder over arbitrary stored bytes, with a re-encoding
// round trip of whatever it decodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/playlist_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ostak::PlaylistEntry> entries;
  const size_t count = ostak::PlaylistBlob::Decode(data, size, &entries);
  if (count != entries.size()) __builtin_trap();
  if (count * 4 > size) __builtin_trap();
  if (ostak::PlaylistBlob::Decode(data, size, nullptr) != count) __builtin_trap();
  const std::string bytes = ostak::PlaylistBlob::Encode(entries);
  std::vector<ostak::PlaylistEntry> again;
  ostak::PlaylistBlob::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &again);
  if (again != entries) __builtin_trap();
  return 0;
}

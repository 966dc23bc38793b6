// Fuzz target: the ID3v1 tag and the Lyrics3 block in front of it at the end of arbitrary
// bytes; the trailing tags they measure never exceed the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/streams.h"
#include "media/mpeg/id3_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostak::MemoryDataSource stream(data, size);
  ostak::Id3TagMap map;
  uint64_t trailer = 0;
  const ostak::HRESULT hr = ostak::ReadId3v1Tag(&stream, &map, &trailer);
  if (ostak::Succeeded(hr) != (trailer == 128)) __builtin_trap();
  ostak::FindLyrics3Block(&stream, &trailer);
  if (trailer > size) __builtin_trap();
  for (const auto& [key, value] : map) {
    if (value.empty() && key != "1TNR") __builtin_trap();
  }
  return 0;
}

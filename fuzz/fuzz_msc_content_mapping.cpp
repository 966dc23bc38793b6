// Fuzz target: the placement of new items on a mass-storage drive over arbitrary naming
// patterns, titles and paths. Whatever is accepted must stay below the drive's root: "X:\"
// followed by plain names only (no empty, "." or ".." part, no colon) ending in a file name.
// The input is split at zero bytes into pattern, title, artist, path and type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "player/msc/msc_content_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(5);
  size_t f = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (++f == fields.size()) break;
      continue;
    }
    fields[f].push_back(static_cast<char>(data[i]));
  }
  ostak::AttributeBagHolder item;
  item.SetString("file_format", fields[0]);
  item.SetString("title", fields[1]);
  item.SetString("artist", fields[2]);
  item.SetString("source", fields[2]);
  item.SetString("path", fields[3]);
  item.SetString("type", fields[4].empty() ? "tune" : fields[4].substr(0, 1) == "p" ? "playlist" : fields[4]);
  item.SetString("codec", "mp3");
  item.SetInt("tracknr", 7);

  std::string base, extension;
  if (ostak::MscPlanItemPath(item, 'e', &base, &extension) != ostak::S_OK) return 0;
  if (base.compare(0, 3, "E:\\") != 0 || base.size() <= 3) __builtin_trap();
  size_t start = 3;
  for (;;) {
    const size_t end = base.find_first_of("\\/", start);
    const std::string part = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) __builtin_trap();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!extension.empty() && extension != ".mp3" && extension != ".m3u") __builtin_trap();
  return 0;
}

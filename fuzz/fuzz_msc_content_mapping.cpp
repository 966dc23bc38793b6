// Fuzz target: the placement of new items on a mass-storage drive over arbitrary naming
// patterns, titles and paths. Whatever is accepted must stay below the drive's root: "X:\"
// followed by plain names only (no empty, "." or ".." part, no colon) ending in a file name;
// every name fits the file system's limit (the file's with the "_NN" of a numbered name and its
// extension), the whole path the library's, and a plan from UTF-8 fields and a UTF-8 pattern
// is UTF-8.
// The input is split at zero bytes into pattern, title, artist, path and type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/paths.h"
#include "core/text.h"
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
  if (base.size() + 3 + extension.size() >= ostak::kMaxPath) __builtin_trap();
  if (ostak::GetFileName(base).size() + 3 + extension.size() > ostak::kMscNameBytes) __builtin_trap();
  for (std::string dir = ostak::GetDirectory(base); dir.size() > 3; dir = ostak::GetDirectory(dir)) {
    if (ostak::GetFileName(dir).size() > ostak::kMscNameBytes) __builtin_trap();
  }
  // The cuts and the pattern's codes keep whole characters.
  bool utf8 = true;
  for (const std::string& field : fields) utf8 = utf8 && ostak::ClassifyText(field) != 3;
  if (utf8 && ostak::ClassifyText(base) == 3) __builtin_trap();
  return 0;
}

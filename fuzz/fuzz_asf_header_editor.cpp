// Fuzz target: the ASF header editor over arbitrary file bytes. A header it loads is edited
// (a Content Description field, a string and a number descriptor, a removal) and rebuilt; the
// rebuilt header, with and without padding, must walk cleanly, end where its size says, and
// load again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/streams.h"
#include "media/asf/asf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  MemoryDataSource stream(data, size);
  uint64_t data_start = 0;
  WalkAsfHeader(&stream, nullptr, &data_start);
  AsfHeaderEditor editor;
  if (Failed(editor.Load(&stream))) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
  editor.SetContentField("Title", text);
  editor.SetDescriptorString("WM/AlbumTitle", text);
  editor.SetDescriptorDword("WM/Track", static_cast<uint32_t>(size));
  editor.RemoveDescriptor("WM/Year");
  for (uint64_t padding : {uint64_t{0}, uint64_t{100}}) {
    const std::string header = editor.Build(padding, 12345) + "tail";
    if (header.size() != editor.BuiltSize() + padding + 4) __builtin_trap();
    MemoryDataSource built(header.data(), header.size());
    uint64_t start = 0;
    if (Failed(WalkAsfHeader(&built, nullptr, &start)) || start != header.size() - 4) __builtin_trap();
    AsfHeaderEditor again;
    if (Failed(again.Load(&built))) __builtin_trap();
  }
  return 0;
}

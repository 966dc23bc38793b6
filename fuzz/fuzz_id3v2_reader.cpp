// Fuzz target: the MP3 tag reader over an arbitrary file (ID3v2 frames of every version, the
// merge, the audio scan, the rid) and the picture stream it opens, read to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/streams.h"
#include "media/mpeg/mp3_tag_reader.h"

namespace {

class CheckingSink : public ostak::ITagSink {
 public:
  explicit CheckingSink(uint64_t size) : size_(size) {}
  void SetInt(const std::string& name, int32_t value) override {
    if ((name == "offset" || name == "trailer") && (value < 0 || static_cast<uint64_t>(value) > size_)) {
      __builtin_trap();
    }
  }
  void SetString(const std::string& name, const std::string& utf8) override {
    if (name == "rid" && utf8.size() != 32) __builtin_trap();
  }

 private:
  uint64_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostak::StringStream stream(std::string(reinterpret_cast<const char*>(data), size));
  ostak::Mp3TagReader reader("fuzz.mp3");
  CheckingSink sink(size);
  reader.ReadTags(&stream, &sink);
  if (reader.audio_start() > size) __builtin_trap();

  std::unique_ptr<ostak::ISeekableStream> picture;
  if (reader.OpenPicture(&stream, &picture) != ostak::S_OK) __builtin_trap();
  if (picture) {
    uint64_t length = 0;
    picture->GetSize(&length);
    if (length > size) __builtin_trap();
    char buffer[4096];
    uint64_t total = 0;
    for (;;) {
      uint32_t count = 0;
      const ostak::HRESULT hr = picture->Read(buffer, sizeof buffer, &count);
      total += count;
      if (hr != ostak::S_OK || count == 0) break;
    }
    if (total != length) __builtin_trap();
  }
  return 0;
}

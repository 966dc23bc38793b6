// Fuzz target: the ID3v2.3 writer over an arbitrary file, then the reader: what was written
// reads back, and everything after the part of the old tag that was replaced follows the new
// one unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/streams.h"
#include "media/mpeg/id3_writer.h"
#include "media/mpeg/mp3_tag_reader.h"

namespace {

class TitleSink : public ostak::ITagSink {
 public:
  void SetInt(const std::string&, int32_t) override {}
  void SetString(const std::string& name, const std::string& utf8) override {
    if (name == "title") title = utf8;
    if (name == "mood") mood = utf8;
  }
  std::string title, mood;
};

// Reads no body: the scan only finds where the frames end.
class FrameEnds : public ostak::Id3FrameVisitor {
 public:
  void OnFrame(const ostak::Id3v2Frame&, std::string_view) override {}
  uint32_t BodyLimit(const ostak::Id3v2Frame&) const override { return 0; }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/ostak_fuzz_id3_" + std::to_string(getpid()) + ".mp3";
  const std::string original(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << original;
  }
  // What the writer replaces: a readable tag inside the file whole; of one claiming more than
  // the file, the frames read and their padding; nothing of an unreadable one.
  ostak::StringStream before(original);
  ostak::Id3v2Scan scan;
  FrameEnds ends;
  const bool readable = ostak::Succeeded(ostak::ScanId3v2Frames(&before, &ends, &scan)) && scan.found;
  const uint64_t old_tag = !readable ? 0 : scan.within_file ? scan.tag_size : scan.frames_end;

  ostak::Id3TagWriter writer(path);
  writer.SetTag("title", "Round Trip Ω");
  writer.SetTag("mood", "fuzzy");
  if (ostak::Failed(writer.Write())) __builtin_trap();

  const std::string after = ReadAll(path);
  ostak::StringStream stream(after);
  ostak::Mp3TagReader reader(path);
  reader.SetComputeRid(false);
  TitleSink sink;
  reader.ReadTags(&stream, &sink);
  if (sink.title != "Round Trip Ω" || sink.mood != "fuzzy") __builtin_trap();
  // The rest of the old file, its ID3v1 tag aside (which the writer may patch).
  const size_t rest = original.size() - old_tag;
  const size_t compare = rest >= 128 ? rest - 128 : rest;
  if (after.size() < rest || after.compare(reader.audio_start(), compare, original, old_tag, compare) != 0) {
    __builtin_trap();
  }
  std::remove(path.c_str());
  return 0;
}

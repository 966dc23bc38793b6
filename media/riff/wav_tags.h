// Tag reader and writer of WAV files (".wav"): the RIFF chunks are walked directly. The reader
// takes the stream facts from the "fmt " and "data" chunks and the tags from a LIST/INFO
// chunk; the writer copies every chunk but the INFO lists, appends one new LIST/INFO chunk
// (its sub-chunks set anew, the others kept byte for byte) and keeps the bytes after the RIFF
// chunk as they are. INFO text reads as UTF-8 when well formed, else as Windows-1252, and is
// written as UTF-8. Every chunk of odd size is followed by its pad byte, in reading and in
// writing, and every size is checked against the RIFF chunk and the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "media/handler_factory.h"

namespace ostak {

constexpr HRESULT E_WAV_FORMAT = MakeResult(0x80048008);       // not RIFF/WAVE, or damaged
constexpr HRESULT E_WAV_UNSUPPORTED = MakeResult(0x80048009);  // a format tag other than 1, 2, 17

class WavTagReader : public ITagReader {
 public:
  explicit WavTagReader(std::string path) : ITagReader(std::move(path)) {}
  using ITagReader::ComputeRid;
  using ITagReader::ReadTags;

  HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) override;
  // The rid of the whole file.
  HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) override;
};

class WavTagWriter : public ITagWriter {
 public:
  explicit WavTagWriter(std::string path) : ITagWriter(std::move(path)) {}

  HRESULT SetTag(const std::string& name, const std::string& utf8) override;
  // E_NO_MEDIA_HANDLER (0x80048001) for a file that is not RIFF/WAVE or whose chunks run past
  // the RIFF chunk; the file is then untouched.
  HRESULT Write() override;

 private:
  std::map<std::string, std::string> tags_;  // values in the ANSI code page
};

// Little-endian fields of a stream; a short read gives E_END_OF_FILE.
HRESULT ReadU32LE(ISeekableStream* stream, uint32_t* value);
HRESULT ReadU16LE(ISeekableStream* stream, uint16_t* value);
HRESULT WriteU32LE(ISeekableStream* stream, uint32_t value);
// A chunk: id, 32-bit size, data and a pad byte when the size is odd.
std::string MakeRiffChunk(std::string_view id, std::string_view data);

}  // namespace ostak

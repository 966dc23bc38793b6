// Mp3TagReader: the tag reader of "mp2" and "mp3" files. It gathers the ID3v2 tag at the start
// (versions 2.2, 2.3 and 2.4), the ID3v1 tag at the end and a Lyrics3 block in front of it,
// merges them by a fixed precedence into the library's attribute names, locates the audio data
// ("offset", "trailer", the rid) and measures the audio stream through its first frames.
// In tags-only mode (used by the FLAC and Ogg readers for an ID3v2 tag in front of their
// files) it reads only the ID3v2 tag and computes the rid from its end to the end of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/handler_factory.h"
#include "media/mpeg/id3_tags.h"

namespace ostak {

class Mp3TagReader : public ITagReader {
 public:
  explicit Mp3TagReader(std::string path, bool tags_only = false)
      : ITagReader(std::move(path)), tags_only_(tags_only) {}

  using ITagReader::ComputeRid;
  using ITagReader::ReadTags;

  // Reports "codec", "offset", "trailer", the merged tags, "options" (4096 with a picture),
  // "rid" when asked for and, unless tags-only, the audio facts. E_BAD_MP3 when no confirmed
  // frame is found (after the tags were reported); a stream failure while computing the rid
  // is answered before the audio is looked at.
  HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) override;
  // The rid over [end of the ID3v2 tag, start of the trailing tags).
  HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) override;
  // A stream over the attached picture's bytes (a window of `stream` when they lie in the file
  // as they are, else a copy), or a null stream.
  HRESULT OpenPicture(ISeekableStream* stream, std::unique_ptr<ISeekableStream>* picture) override;

  bool tags_only() const { return tags_only_; }
  // Of the last ReadTags: the size of the leading ID3v2 tag (0 without one) and the bytes of
  // trailing tags.
  uint64_t audio_start() const { return audio_start_; }
  uint64_t trailer() const { return trailer_; }

  struct Picture {
    bool present = false;
    bool in_file = false;  // offset and length locate the bytes in the file
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string bytes;  // the picture when it is not in the file as it is
  };
  const Picture& picture() const { return picture_; }

 private:
  class Visitor;
  HRESULT ScanAudio(ISeekableStream* stream, ITagSink* sink);

  bool tags_only_;
  uint64_t audio_start_ = 0;
  uint64_t trailer_ = 0;
  Picture picture_;
};

}  // namespace ostak

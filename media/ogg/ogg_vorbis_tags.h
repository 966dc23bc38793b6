// Tag reader and writer of Ogg Vorbis files (".ogg"). The reader takes the stream facts and
// comments through vorbisfile; an ID3v2 tag in front of the file wins over the comments. The
// writer replaces the comment header packet and copies every other page through libogg,
// renumbering the later pages of the stream (with fresh CRCs) when the new header takes a
// different number of pages.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "media/handler_factory.h"

namespace ostak {

class OggVorbisTagReader : public ITagReader {
 public:
  explicit OggVorbisTagReader(std::string path) : ITagReader(std::move(path)) {}
  using ITagReader::ComputeRid;
  using ITagReader::ReadTags;

  HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) override;
  // The rid of the bytes after the page that completes the third header packet (and after a
  // leading ID3v2 tag). E_CORRUPT_DATA when the input ends before the three header packets.
  HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) override;
};

class OggVorbisTagWriter : public ITagWriter {
 public:
  explicit OggVorbisTagWriter(std::string path) : ITagWriter(std::move(path)) {}

  HRESULT SetTag(const std::string& name, const std::string& utf8) override;
  // Writes the new comment header: "ENCODER", then each stored pair whose comment name
  // (AttributeToCommentName) and value are not empty, then the old comments whose names no
  // stored pair names (so comments the library has no column for, cover pictures included,
  // survive). A stored pair with an empty value removes its comments. The first three packets
  // must be the Vorbis identification, comment and setup headers of one stream, else
  // E_CORRUPT_DATA and the file is untouched. A leading ID3v2 tag is not copied.
  HRESULT Write() override;

 private:
  std::map<std::string, std::string> tags_;
};

}  // namespace ostak

// Tag reader and writer of FLAC files (".fla", ".flac") over libFLAC: stream facts from the
// STREAMINFO block, tags from the VORBIS_COMMENT block. An ID3v2 tag in front of a FLAC file
// wins over the comments when reading and is refreshed through the ID3 writer when writing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "media/handler_factory.h"

namespace ostak {

class FlacTagReader : public ITagReader {
 public:
  explicit FlacTagReader(std::string path) : ITagReader(std::move(path)) {}
  using ITagReader::ComputeRid;
  using ITagReader::ReadTags;

  // E_CORRUPT_DATA when libFLAC cannot decode the metadata (after the ID3 pass reported).
  HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) override;
  // The rid of the bytes after the metadata blocks.
  HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) override;
};

class FlacTagWriter : public ITagWriter {
 public:
  explicit FlacTagWriter(std::string path) : ITagWriter(std::move(path)) {}

  HRESULT SetTag(const std::string& name, const std::string& utf8) override;
  // Refreshes a leading ID3v2 tag, then replaces the comments named by the stored pairs (an
  // empty value removes them) and keeps the others. A pair libFLAC refuses as a comment
  // (E_INVALIDARG) fails the write before the file is touched; E_FAIL when libFLAC cannot
  // read or write the metadata.
  HRESULT Write() override;

 private:
  std::map<std::string, std::string> tags_;
};

}  // namespace ostak

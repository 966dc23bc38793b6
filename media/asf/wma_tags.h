// Tag reader and writer of Windows Media files (".wma", ".asf"). The reader walks the ASF
// header objects; the writer edits them with AsfHeaderEditor, in place when the new header fits
// the old one's room (its padding), else by rewriting the file through a sibling file. Tags of a
// protected file are read as far as its header allows and never written.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "media/handler_factory.h"

namespace ostak {

class WmaTagReader : public ITagReader {
 public:
  explicit WmaTagReader(std::string path) : ITagReader(std::move(path)) {}
  using ITagReader::ComputeRid;
  using ITagReader::ReadTags;

  // E_ASF_FORMAT (0x80048002) for a file that is not ASF or whose header is damaged.
  HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) override;
  // The rid of the bytes from the Data object to the end of the file.
  HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) override;
};

class WmaTagWriter : public ITagWriter {
 public:
  explicit WmaTagWriter(std::string path) : ITagWriter(std::move(path)) {}

  HRESULT SetTag(const std::string& name, const std::string& utf8) override;
  // E_ACCESSDENIED for a protected file (it is not touched), E_ASF_FORMAT for one that is
  // not ASF.
  HRESULT Write() override;

 private:
  std::map<std::string, std::string> tags_;
};

// The rid of a protected file, formed from its header as the Windows Media runtime's
// attributes would give it: the MD5 of "%08X%08X" (the high and low halves of the duration in
// 100 ns units, play duration less preroll) followed by the album, the author and the title
// in UTF-8, as 32 lowercase hexadecimal digits. Empty when the author or the title is empty
// or the duration is 0.
std::string ProtectedAsfRid(uint64_t duration_100ns, const std::string& album, const std::string& author,
                            const std::string& title);

}  // namespace ostak

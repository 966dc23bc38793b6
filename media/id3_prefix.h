// An ID3v2 tag placed in front of a FLAC or Ogg Vorbis file: its size (where the format's own
// data begins) and the tags-only MP3 pass that reports its frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/stream.h"
#include "media/handler_factory.h"

namespace ostak {

// The whole ID3v2 tag's size at offset 0 of the stream, 0 without one. A failing read is
// answered; a damaged header counts as none.
HRESULT ReadId3PrefixSize(ISeekableStream* stream, uint64_t* size);

// When the stream starts with an ID3v2 tag: runs the MP3 tag reader in tags-only mode over it,
// reporting the tag's attributes to the sink (and, with `rid`, the rid of what follows, which
// the caller replaces with its format's own), and sets *size to the tag's size. Without a tag
// nothing is reported and *size is 0.
HRESULT ReadId3Prefix(const std::string& path, ISeekableStream* stream, ITagSink* sink, bool rid, uint64_t* size);

// Rewrites the ID3v2 tag in front of the file from the pairs through the ID3 tag writer.
HRESULT RefreshId3Prefix(const std::string& path, const std::map<std::string, std::string>& tags);

}  // namespace ostak

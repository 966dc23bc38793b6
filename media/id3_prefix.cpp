// ID3v2 tags in front of FLAC and Ogg Vorbis files, through the MP3 tag reader and the ID3 tag
// writer.
#include "media/id3_prefix.h"

#include "media/mpeg/id3_tags.h"
#include "media/mpeg/id3_writer.h"
#include "media/mpeg/mp3_tag_reader.h"

namespace ostak {

HRESULT ReadId3PrefixSize(ISeekableStream* stream, uint64_t* size) {
  *size = 0;
  Id3v2Header header;
  uint64_t tag_size = 0;
  const HRESULT hr = ReadId3v2Header(stream, &header, &tag_size);
  if (Succeeded(hr) || hr == E_ID3V2_VERSION) {
    *size = tag_size;
    return S_OK;
  }
  if (hr == E_ID3_SHORT || hr == E_ID3V2_MISSING) return S_OK;  // no tag
  return hr;
}

HRESULT ReadId3Prefix(const std::string& path, ISeekableStream* stream, ITagSink* sink, bool rid, uint64_t* size) {
  if (HRESULT hr = ReadId3PrefixSize(stream, size); Failed(hr)) return hr;
  if (*size == 0) return S_OK;
  if (HRESULT hr = stream->Seek(0); Failed(hr)) return hr;
  Mp3TagReader reader(path, /*tags_only=*/true);
  // A reader asked for no rid reports none, also from the ID3 pass.
  reader.SetComputeRid(rid);
  return reader.ReadTags(stream, sink);
}

HRESULT RefreshId3Prefix(const std::string& path, const std::map<std::string, std::string>& tags) {
  Id3TagWriter writer(path);
  for (const auto& [name, value] : tags) writer.SetTag(name, value);
  return writer.Write();
}

}  // namespace ostak

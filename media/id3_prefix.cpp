// ID3v2 tags in front of FLAC and Ogg Vorbis files.
#include "media/id3_prefix.h"

#include <cstring>

namespace ostak {

HRESULT ReadId3PrefixSize(ISeekableStream* stream, uint64_t* size) {
  *size = 0;
  if (HRESULT hr = stream->Seek(0); Failed(hr)) return hr;
  uint8_t h[10];
  uint32_t count = 0;
  const HRESULT hr = stream->Read(h, sizeof h, &count);
  if (Failed(hr)) return hr;
  if (count < sizeof h || std::memcmp(h, "ID3", 3) != 0) return S_OK;
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return S_OK;
  const uint64_t body = uint64_t{h[6]} << 21 | uint64_t{h[7]} << 14 | uint64_t{h[8]} << 7 | h[9];
  *size = 10 + body + ((h[3] >= 4 && (h[5] & 0x10)) ? 10 : 0);
  return S_OK;
}

HRESULT ReadId3Prefix(const std::string& path, ISeekableStream* stream, ITagSink* sink, uint64_t* size) {
  (void)path;
  (void)sink;
  return ReadId3PrefixSize(stream, size);
}

HRESULT RefreshId3Prefix(const std::string& path, const std::map<std::string, std::string>& tags) {
  (void)path;
  (void)tags;
  return E_NOTIMPL;
}

}  // namespace ostak

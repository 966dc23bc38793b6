// Ogg page reading over a library stream.
#include "media/ogg/ogg_pages.h"

namespace ostak {

OggPageReader::OggPageReader(ISeekableStream* stream) : stream_(stream) { ogg_sync_init(&sync_); }

OggPageReader::~OggPageReader() { ogg_sync_clear(&sync_); }

HRESULT OggPageReader::Next(ogg_page* page) {
  for (;;) {
    const int r = ogg_sync_pageout(&sync_, page);
    if (r == 1) return S_OK;
    if (r < 0) continue;  // bytes skipped to the next capture pattern
    if (at_end_) return S_FALSE;
    char* buffer = ogg_sync_buffer(&sync_, kReadSize);
    if (!buffer) return E_OUTOFMEMORY;
    uint32_t count = 0;
    const HRESULT hr = stream_->Read(buffer, kReadSize, &count);
    if (Failed(hr)) return hr;
    if (count > kReadSize) count = kReadSize;
    ogg_sync_wrote(&sync_, static_cast<long>(count));
    if (hr != S_OK || count == 0) at_end_ = true;
  }
}

}  // namespace ostak

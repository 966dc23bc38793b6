// Ogg pages read from a library stream through libogg's sync layer.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>

#include "core/result.h"
#include "core/stream.h"

namespace ostak {

class OggPageReader {
 public:
  explicit OggPageReader(ISeekableStream* stream);
  ~OggPageReader();
  OggPageReader(const OggPageReader&) = delete;
  OggPageReader& operator=(const OggPageReader&) = delete;

  // The next complete page (valid until the next call): S_OK; S_FALSE when the input has
  // ended and no complete page is left (the bytes of an incomplete last page are dropped); a
  // failing Read is answered. Bytes that are no page are skipped.
  HRESULT Next(ogg_page* page);

 private:
  static constexpr uint32_t kReadSize = 8192;
  ISeekableStream* stream_;
  ogg_sync_state sync_;
  bool at_end_ = false;
};

// Total bytes of a page as stored.
inline uint64_t OggPageBytes(const ogg_page& page) {
  return static_cast<uint64_t>(page.header_len) + static_cast<uint64_t>(page.body_len);
}

}  // namespace ostak

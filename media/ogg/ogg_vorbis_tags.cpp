// Ogg Vorbis tag reading (vorbisfile) and writing (libogg page copy with a new comment header).
#include "media/ogg/ogg_vorbis_tags.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <vector>

#include "core/file_stream.h"
#include "core/text.h"
#include "media/file_name_title.h"
#include "media/id3_prefix.h"
#include "media/ogg/ogg_pages.h"
#include "media/ogg/vorbis_names.h"
#include "media/tag_names.h"
#include "media/tag_rewrite.h"

namespace ostak {
namespace {

// ---- vorbisfile over a library stream ----------------------------------------------------

size_t ReadCallback(void* ptr, size_t size, size_t nmemb, void* source) {
  if (size == 0 || nmemb == 0) return 0;
  auto* stream = static_cast<ISeekableStream*>(source);
  const size_t wanted = size * nmemb > 0x7FFFFFFF ? 0x7FFFFFFF / size * size : size * nmemb;
  uint32_t count = 0;
  if (Failed(stream->Read(ptr, static_cast<uint32_t>(wanted), &count))) return 0;
  return std::min<size_t>(count, wanted) / size;
}

int SeekCallback(void* source, ogg_int64_t offset, int whence) {
  auto* stream = static_cast<ISeekableStream*>(source);
  HRESULT hr = E_FAIL;
  if (whence == SEEK_SET) {
    if (offset >= 0) hr = stream->Seek(static_cast<uint64_t>(offset));
  } else if (whence == SEEK_CUR) {
    hr = stream->SeekBy(offset);
  } else if (whence == SEEK_END) {
    uint64_t size = 0;
    hr = stream->GetSize(&size);
    if (Succeeded(hr)) {
      const int64_t target = static_cast<int64_t>(size) + offset;
      hr = target < 0 ? E_FAIL : stream->Seek(static_cast<uint64_t>(target));
    }
  }
  return Succeeded(hr) ? 0 : -1;
}

int CloseCallback(void*) { return 0; }

long TellCallback(void* source) {
  uint64_t position = 0;
  if (Failed(static_cast<ISeekableStream*>(source)->Tell(&position))) return -1;
  return static_cast<long>(position);
}

const ov_callbacks kStreamCallbacks = {ReadCallback, SeekCallback, CloseCallback, TellCallback};

// ---- Header packets ------------------------------------------------------------------------

bool IsVorbisHeader(const ogg_packet& packet, unsigned char type) {
  return packet.bytes >= 7 && packet.packet[0] == type && std::memcmp(packet.packet + 1, "vorbis", 6) == 0;
}

// Takes packets of one logical stream from the pages of a reader.
class HeaderPackets {
 public:
  explicit HeaderPackets(OggPageReader* pages) : pages_(pages) {}
  ~HeaderPackets() {
    if (started_) ogg_stream_clear(&stream_);
  }

  // The next packet of the stream begun by the first page. E_CORRUPT_DATA when the input ends
  // first, the first page does not begin a stream, a page of another stream comes in between
  // or a page is missing.
  HRESULT Next(ogg_packet* packet) {
    for (;;) {
      if (started_) {
        const int r = ogg_stream_packetout(&stream_, packet);
        if (r == 1) return S_OK;
        if (r < 0) return E_CORRUPT_DATA;
      }
      ogg_page page;
      const HRESULT hr = pages_->Next(&page);
      if (Failed(hr)) return hr;
      if (hr != S_OK) return E_CORRUPT_DATA;
      if (!started_) {
        if (!ogg_page_bos(&page)) return E_CORRUPT_DATA;
        serial_ = ogg_page_serialno(&page);
        ogg_stream_init(&stream_, serial_);
        started_ = true;
      } else if (ogg_page_serialno(&page) != serial_) {
        return E_CORRUPT_DATA;
      }
      if (ogg_stream_pagein(&stream_, &page) != 0) return E_CORRUPT_DATA;
      bytes_ += OggPageBytes(page);
      last_pageno_ = ogg_page_pageno(&page);
    }
  }

  // True when the page that completed the last packet holds further packet data.
  bool HasLeftover() const { return started_ && stream_.lacing_returned < stream_.lacing_fill; }

  int serial() const { return serial_; }
  uint64_t bytes() const { return bytes_; }
  long last_pageno() const { return last_pageno_; }

 private:
  OggPageReader* pages_;
  ogg_stream_state stream_{};
  bool started_ = false;
  int serial_ = 0;
  uint64_t bytes_ = 0;
  long last_pageno_ = -1;
};

HRESULT WriteAll(ISeekableStream* out, const unsigned char* data, long length) {
  uint32_t count = 0;
  if (length <= 0) return S_OK;
  const HRESULT hr = out->Write(data, static_cast<uint32_t>(length), &count);
  if (Failed(hr)) return hr;
  return count == static_cast<uint32_t>(length) ? S_OK : E_FAIL;
}

HRESULT WritePage(ISeekableStream* out, const ogg_page& page) {
  if (HRESULT hr = WriteAll(out, page.header, page.header_len); Failed(hr)) return hr;
  return WriteAll(out, page.body, page.body_len);
}

// A comment field name as Vorbis allows it: printable ASCII 0x20-0x7D without '='.
bool IsValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < 0x20 || c > 0x7D || c == '=') return false;
  }
  return true;
}

// RAII holders of libvorbis structures.
struct VorbisHeaders {
  VorbisHeaders() {
    vorbis_info_init(&info);
    vorbis_comment_init(&old_comments);
    vorbis_comment_init(&new_comments);
  }
  ~VorbisHeaders() {
    vorbis_comment_clear(&new_comments);
    vorbis_comment_clear(&old_comments);
    vorbis_info_clear(&info);
  }
  vorbis_info info;
  vorbis_comment old_comments;
  vorbis_comment new_comments;
};

struct OutputStream {
  explicit OutputStream(int serial) { ogg_stream_init(&state, serial); }
  ~OutputStream() { ogg_stream_clear(&state); }
  ogg_stream_state state;
};

}  // namespace

// ---- Reader --------------------------------------------------------------------------------

HRESULT OggVorbisTagReader::ReadTags(ISeekableStream* stream, ITagSink* sink) {
  uint64_t id3_size = 0;
  if (HRESULT hr = ReadId3Prefix(path(), stream, sink, compute_rid(), &id3_size); Failed(hr)) return hr;
  if (HRESULT hr = stream->Seek(id3_size); Failed(hr)) return hr;

  OggVorbis_File vf;
  if (ov_open_callbacks(stream, &vf, nullptr, 0, kStreamCallbacks) != 0) return E_CORRUPT_DATA;
  if (const vorbis_comment* comments = ov_comment(&vf, -1); !comments) {
    sink->SetString(tag::kTitle, FileNameTitle(path()));
  } else if (id3_size == 0) {
    for (int i = 0; i < comments->comments; ++i) {
      if (!comments->user_comments[i] || comments->comment_lengths[i] < 0) continue;
      const std::string_view entry(comments->user_comments[i], static_cast<size_t>(comments->comment_lengths[i]));
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string attribute = CommentNameToAttribute(ToLowerAscii(entry.substr(0, eq)));
      if (!attribute.empty()) sink->SetString(attribute, std::string(entry.substr(eq + 1)));
    }
  }
  sink->SetString(tag::kCodec, tag::kCodecVorbis);
  if (const vorbis_info* info = ov_info(&vf, -1)) {
    sink->SetInt(tag::kSampleRate, static_cast<int32_t>(info->rate));
    const int32_t channels = info->channels < 2 ? 1 : 2;
    std::string bitrate;
    if (info->bitrate_upper == info->bitrate_lower && info->bitrate_upper > 0) {
      bitrate = FormatBitrateText(false, channels, info->bitrate_upper / 1000);
    } else if (info->bitrate_nominal >= 1) {
      bitrate = FormatBitrateText(true, channels, info->bitrate_nominal / 1000);
    } else if (info->bitrate_upper >= 1 && info->bitrate_lower >= 1) {
      bitrate = FormatBitrateText(true, channels, (info->bitrate_upper + info->bitrate_lower) / 2000);
    }
    if (!bitrate.empty()) sink->SetString(tag::kBitrate, bitrate);
  }
  const double seconds = ov_time_total(&vf, -1);
  sink->SetInt(tag::kDuration, seconds > 0 ? static_cast<int32_t>(std::min(seconds * 1000, 2147483647.0)) : 0);
  ov_clear(&vf);

  if (compute_rid()) {
    std::string rid;
    if (HRESULT hr = ComputeRid(stream, &rid); Failed(hr)) return hr;
    sink->SetString(tag::kRid, rid);
  }
  return S_OK;
}

HRESULT OggVorbisTagReader::ComputeRid(ISeekableStream* stream, std::string* rid) {
  uint64_t id3_size = 0;
  if (HRESULT hr = ReadId3PrefixSize(stream, &id3_size); Failed(hr)) return hr;
  if (HRESULT hr = stream->Seek(id3_size); Failed(hr)) return hr;
  OggPageReader pages(stream);
  HeaderPackets packets(&pages);
  ogg_packet packet;
  for (int i = 0; i < 3; ++i) {
    if (HRESULT hr = packets.Next(&packet); Failed(hr)) return hr;
  }
  uint64_t size = 0;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  return ComputeAudioRid(stream, id3_size + packets.bytes(), size, rid);
}

// ---- Writer --------------------------------------------------------------------------------

HRESULT OggVorbisTagWriter::SetTag(const std::string& name, const std::string& utf8) {
  tags_[name] = utf8;
  return S_OK;
}

HRESULT OggVorbisTagWriter::Write() {
  std::unique_ptr<FileStream> input;
  if (HRESULT hr = OpenFileStream(path(), kFileRead, &input); Failed(hr)) return hr;

  OggPageReader pages(input.get());
  HeaderPackets packets(&pages);
  VorbisHeaders headers;

  // The three header packets, each checked by libvorbis as a decoder would.
  ogg_packet identification, comment, setup;
  if (HRESULT hr = packets.Next(&identification); Failed(hr)) return hr;
  if (!IsVorbisHeader(identification, 1) ||
      vorbis_synthesis_headerin(&headers.info, &headers.old_comments, &identification) != 0) {
    return E_CORRUPT_DATA;
  }
  OutputStream output(packets.serial());
  if (ogg_stream_packetin(&output.state, &identification) != 0) return E_OUTOFMEMORY;
  if (HRESULT hr = packets.Next(&comment); Failed(hr)) return hr;
  if (!IsVorbisHeader(comment, 3) || vorbis_synthesis_headerin(&headers.info, &headers.old_comments, &comment) != 0) {
    return E_CORRUPT_DATA;
  }

  // The new comments: ENCODER, the stored pairs, then the old comments nobody replaced.
  vorbis_comment_add_tag(&headers.new_comments, "ENCODER", "libvorbis-1.0");
  std::vector<std::string> replaced = {"encoder"};
  for (const auto& [name, value] : tags_) {
    const std::string field = AttributeToCommentName(name);
    if (!IsValidFieldName(field)) continue;
    replaced.push_back(ToLowerAscii(field));
    if (!value.empty()) vorbis_comment_add_tag(&headers.new_comments, field.c_str(), value.c_str());
  }
  for (int i = 0; i < headers.old_comments.comments; ++i) {
    const std::string_view entry(headers.old_comments.user_comments[i],
                                 static_cast<size_t>(headers.old_comments.comment_lengths[i]));
    const std::string field = ToLowerAscii(entry.substr(0, entry.find('=')));
    bool drop = false;
    for (const std::string& name : replaced) drop = drop || name == field;
    if (drop) continue;
    // vorbis_comment_add copies a NUL-terminated text; an entry holding a NUL byte keeps
    // only what comes before it, as every reader of the old header saw it.
    vorbis_comment_add(&headers.new_comments, std::string(entry).c_str());
  }
  ogg_packet new_comment;
  if (vorbis_commentheader_out(&headers.new_comments, &new_comment) != 0) return E_FAIL;
  const int added = ogg_stream_packetin(&output.state, &new_comment);
  ogg_packet_clear(&new_comment);
  if (added != 0) return E_OUTOFMEMORY;

  if (HRESULT hr = packets.Next(&setup); Failed(hr)) return hr;
  if (!IsVorbisHeader(setup, 5) || vorbis_synthesis_headerin(&headers.info, &headers.old_comments, &setup) != 0) {
    return E_CORRUPT_DATA;
  }
  // Audio data on the page that ends the headers would be lost by the copy below.
  if (packets.HasLeftover()) return E_CORRUPT_DATA;
  if (ogg_stream_packetin(&output.state, &setup) != 0) return E_OUTOFMEMORY;

  TagRewrite rewrite(path());
  if (HRESULT hr = rewrite.Open(); Failed(hr)) return hr;
  FileStream* out = rewrite.stream();

  // The header pages: the identification packet alone on the first page (libogg does so),
  // the flush ends the setup header's page.
  long written_pages = 0;
  ogg_page page;
  while (ogg_stream_pageout(&output.state, &page) != 0) {
    if (HRESULT hr = WritePage(out, page); Failed(hr)) return hr;
    ++written_pages;
  }
  while (ogg_stream_flush(&output.state, &page) != 0) {
    if (HRESULT hr = WritePage(out, page); Failed(hr)) return hr;
    ++written_pages;
  }

  // The rest page by page. When the header took another number of pages, each later page of
  // the stream gets its sequence number moved by the difference and its CRC recomputed, so
  // that decoders see no gap.
  const int serial = packets.serial();
  const long delta = written_pages - (packets.last_pageno() + 1);
  for (;;) {
    const HRESULT hr = pages.Next(&page);
    if (Failed(hr)) return hr;
    if (hr != S_OK) break;
    if (delta != 0 && ogg_page_serialno(&page) == serial) {
      const uint32_t sequence = static_cast<uint32_t>(ogg_page_pageno(&page) + delta);
      for (int i = 0; i < 4; ++i) page.header[18 + i] = static_cast<unsigned char>(sequence >> (8 * i));
      ogg_page_checksum_set(&page);
    }
    if (HRESULT w = WritePage(out, page); Failed(w)) return w;
  }
  input.reset();
  return rewrite.Commit();
}

}  // namespace ostak

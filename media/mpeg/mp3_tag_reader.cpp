// The MP3 tag reader: the ID3v2 frame handlers, the precedence merge of the three tag formats
// and the audio scan over the first confirmed frame.
#include "media/mpeg/mp3_tag_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/paths.h"
#include "core/streams.h"
#include "core/text.h"
#include "media/mpeg/mpeg_audio.h"
#include "media/tag_names.h"

namespace ostak {
namespace {

// Attribute name and the tag-map keys that give it, first present wins.
struct AttributeRow {
  const char* name;
  const char* keys[5];
};

constexpr AttributeRow kMp3AttributeMap[] = {
    {tag::kTitle, {"TIT2", "1TIT", "0TIT"}},
    {tag::kArtist, {"TPE1", "TPE2", "TPE3", "TCOM", "1ART"}},
    {tag::kSource, {"TALB", "1ALB"}},
    {tag::kYear, {"TYER", "1YER"}},
    {tag::kComment, {"COMM", "1COM"}},
    {tag::kGenre, {"TCON", "1CON"}},
    {tag::kTrackNr, {"TRCK", "1TNR"}},
    {tag::kFileId, {"TRCK", "1TNR"}},
    {tag::kSubtitle, {"TIT3"}},
    {tag::kComposer, {"TCOM"}},
    {tag::kEnsemble, {"TPE2"}},
    {tag::kConductor, {"TPE3"}},
    {tag::kRemixed, {"TPE4"}},
    {tag::kPartOfSet, {"TPOS"}},
    {tag::kPartName, {"TSST"}},
    {tag::kIsrc, {"TSRC"}},
    {tag::kOriginalArtist, {"TOPE"}},
    {tag::kLyricist, {"TEXT"}},
    {tag::kBpm, {"TBPM"}},
    {tag::kKey, {"TKEY"}},
    {tag::kLanguage, {"TLAN"}},
    {tag::kSourceMedia, {"TMED"}},
    {tag::kMood, {"TMOO"}},
    {tag::kSourceSort, {"TSOA"}},
    {tag::kArtistSort, {"TSOP"}},
    {tag::kTitleSort, {"TSOT"}},
};

// The audio scan looks this far past the audio start for a first frame.
constexpr uint64_t kFrameSearchWindow = 0x30000;
// Enough for any frame's header and VBR header.
constexpr uint32_t kHeadBytes = 4096;

int32_t ClampInt(uint64_t v) {
  return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}

// A read cache over a stream: views of [pos, pos + n) served from one buffer, refilled in
// pieces of at least 16 KiB, so the byte-wise frame search costs no call per byte.
class ReadCache {
 public:
  ReadCache(ISeekableStream* stream, uint64_t size) : stream_(stream), size_(size) {}

  // Up to n bytes at pos (fewer at the end of the stream); a failure of the stream is answered.
  HRESULT View(uint64_t pos, uint32_t n, std::string_view* out) {
    if (pos >= size_) {
      *out = {};
      return S_OK;
    }
    const uint64_t want_end = std::min<uint64_t>(pos + n, size_);
    if (pos < start_ || want_end > start_ + buffer_.size()) {
      const uint32_t fill = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint32_t>(n, 16384), size_ - pos));
      buffer_.resize(fill);
      if (HRESULT hr = stream_->Seek(pos); Failed(hr)) return hr;
      uint32_t have = 0;
      while (have < fill) {
        uint32_t count = 0;
        const HRESULT hr = stream_->Read(buffer_.data() + have, fill - have, &count);
        if (Failed(hr)) return hr;
        have += std::min(count, fill - have);
        if (hr == S_FALSE || count == 0) break;
      }
      buffer_.resize(have);
      start_ = pos;
    }
    const uint64_t from = pos - start_;
    if (from >= buffer_.size()) {
      *out = {};
      return S_OK;
    }
    *out = std::string_view(buffer_).substr(static_cast<size_t>(from), static_cast<size_t>(want_end - pos));
    return S_OK;
  }

 private:
  ISeekableStream* stream_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::string buffer_;
};

uint32_t Be32(std::string_view b) {
  return uint32_t{static_cast<uint8_t>(b[0])} << 24 | uint32_t{static_cast<uint8_t>(b[1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[2])} << 8 | static_cast<uint8_t>(b[3]);
}

void ReportVbr(const MpegAudioInfo& info, ITagSink* sink) {
  const int32_t rate = info.GetSampleRate();
  sink->SetInt(tag::kDuration, ClampInt(static_cast<uint64_t>(std::max<int64_t>(info.GetDurationMs(), 0))));
  sink->SetString(tag::kBitrate,
                  FormatBitrateText(true, info.first_header.GetChannelCount(), info.GetAverageBitrate() / 1000));
  sink->SetInt(tag::kSampleRate, rate);
}

}  // namespace

// Fills the tag map and the picture record from the frames of the ID3v2 tag.
class Mp3TagReader::Visitor : public Id3FrameVisitor {
 public:
  Visitor(Id3TagMap* map, Picture* picture) : map_(map), picture_(picture) {}

  // Frames of no interest are not read; of a picture stored as it stands only enough for its
  // MIME type and description, which lie in its first 4 KiB in practice (the picture itself
  // stays in the file; a description running past that hides the picture).
  uint32_t BodyLimit(const Id3v2Frame& frame) const override {
    const Id3FrameRow* row = FindId3Frame(std::string_view(frame.id, 4));
    if (!row || row->kind == Id3FrameKind::kOther) return 0;
    if (row->kind == Id3FrameKind::kPicture && StoredAsItStands(frame)) return kPictureHead;
    return UINT32_MAX;
  }

  void OnFrame(const Id3v2Frame& frame, std::string_view body) override {
    const Id3FrameRow* row = FindId3Frame(std::string_view(frame.id, 4));
    if (!row || row->kind == Id3FrameKind::kOther) return;
    std::string content;
    if (!Id3FrameContent(frame, body, &content) || content.empty()) return;
    const uint8_t encoding = static_cast<uint8_t>(content[0]);
    const std::string_view rest = std::string_view(content).substr(1);
    std::string text;
    switch (row->kind) {
      case Id3FrameKind::kText:
        if (DecodeId3Text(encoding, rest, &text) && !text.empty()) AddId3Tag(map_, row->id, std::move(text));
        break;
      case Id3FrameKind::kComment: {
        if (content.size() <= 4) return;
        std::string_view after = rest.substr(3);  // language
        after.remove_prefix(Id3TextExtent(encoding, after));
        if (!after.empty() && DecodeId3Text(encoding, after, &text) && !text.empty()) {
          AddId3Tag(map_, "COMM", std::move(text));
        }
        break;
      }
      case Id3FrameKind::kPicture: OnPicture(frame, body, content); break;
      case Id3FrameKind::kOther: break;
    }
  }

 private:
  void OnPicture(const Id3v2Frame& frame, std::string_view body, const std::string& content) {
    const uint8_t encoding = static_cast<uint8_t>(content[0]);
    size_t at = 1;
    if (frame.major == 2) {
      at += 3;  // image format, e.g. "JPG"
    } else {
      const size_t zero = content.find('\0', at);
      if (zero == std::string::npos) return;
      at = zero + 1;  // MIME type
    }
    at += 1;  // picture type
    if (at > content.size()) return;
    at += Id3TextExtent(encoding, std::string_view(content).substr(at));
    if (at >= content.size()) return;
    Picture p;
    p.present = true;
    if (body.size() < frame.size) {
      // Only the head was read (BodyLimit): the picture is the rest of the frame in the file.
      p.in_file = true;
      p.offset = frame.data_position + at;
      p.length = frame.size - at;
      *picture_ = std::move(p);
      return;
    }
    p.length = content.size() - at;
    // Where the content is the stored body's tail as it stands, the picture is in the file.
    const size_t lead = body.size() - content.size();
    if (frame.position_in_file && body.size() >= content.size() && body.substr(lead) == content) {
      p.in_file = true;
      p.offset = frame.data_position + lead + at;
    } else {
      p.bytes = content.substr(at);
    }
    *picture_ = std::move(p);
  }

  static constexpr uint32_t kPictureHead = 4096;
  // The body is the content as it lies in the file: no unsynchronisation, grouping,
  // compression, encryption or length indicator.
  static bool StoredAsItStands(const Id3v2Frame& frame) {
    if (!frame.position_in_file) return false;
    if (frame.major == 2) return true;
    if (frame.major == 4 && (frame.tag_flags & kId3TagUnsync)) return false;
    return frame.format_flags == 0;
  }

  Id3TagMap* map_;
  Picture* picture_;
};

HRESULT Mp3TagReader::ReadTags(ISeekableStream* stream, ITagSink* sink) {
  sink->SetString(tag::kCodec, tag::kCodecMp3);
  Id3TagMap map;
  std::string name = GetBaseName(path());
  std::replace(name.begin(), name.end(), '_', ' ');
  AddId3Tag(&map, "0TIT", AnsiToUtf8(name));

  uint64_t size = 0;
  const bool have_size = Succeeded(stream->GetSize(&size));
  trailer_ = 0;
  if (!tags_only_) {
    ReadId3v1Tag(stream, &map, &trailer_);
    FindLyrics3Block(stream, &trailer_);
  }

  audio_start_ = 0;
  picture_ = Picture();
  Visitor visitor(&map, &picture_);
  Id3v2Scan scan;
  ScanId3v2Frames(stream, &visitor, &scan);
  if (scan.found) audio_start_ = have_size ? std::min(scan.tag_size, size) : scan.tag_size;

  sink->SetInt(tag::kOffset, ClampInt(audio_start_));
  sink->SetInt(tag::kTrailer, ClampInt(trailer_));
  for (const AttributeRow& row : kMp3AttributeMap) {
    for (const char* key : row.keys) {
      if (!key) break;
      if (auto it = map.find(std::string_view(key)); it != map.end()) {
        sink->SetString(row.name, it->second);
        break;
      }
    }
  }
  if (picture_.present) sink->SetInt(tag::kOptions, tag::kOptionsPicture);

  if (compute_rid() && have_size) {
    std::string rid;
    const uint64_t end = size >= trailer_ ? size - trailer_ : 0;
    if (HRESULT hr = ComputeAudioRid(stream, audio_start_, end, &rid); Failed(hr)) return hr;
    sink->SetString(tag::kRid, rid);
  }
  if (tags_only_) return S_OK;
  return ScanAudio(stream, sink);
}

HRESULT Mp3TagReader::ScanAudio(ISeekableStream* stream, ITagSink* sink) {
  uint64_t end = 0;
  if (HRESULT hr = stream->GetSize(&end); Failed(hr)) return hr;
  ReadCache cache(stream, end);
  std::string_view head;
  MpegAudioInfo info;
  bool vbr = false;
  if (HRESULT hr = cache.View(audio_start_, kHeadBytes, &head); Failed(hr)) return hr;
  {
    MemoryDataSource source(head.data(), head.size());
    if (info.Scan(&source) == MpegAudioInfo::kVbrHeader) {
      ReportVbr(info, sink);
      vbr = true;
    }
  }

  // The first frame whose successor starts where its length says, at the same sample rate.
  if (end <= 4) return E_BAD_MP3;
  const uint64_t limit = std::min(audio_start_ + kFrameSearchWindow, end - 4);
  MpegFrameHeader header;
  uint64_t frame = audio_start_;
  bool confirmed = false;
  for (; frame <= limit && !confirmed; ++frame) {
    std::string_view bytes;
    if (HRESULT hr = cache.View(frame, 4, &bytes); Failed(hr)) return hr;
    if (bytes.size() < 4) break;
    if (static_cast<uint8_t>(bytes[0]) != 0xFF || Failed(header.DecodeAndValidate(Be32(bytes)))) continue;
    const uint64_t next = frame + static_cast<uint64_t>(header.GetFrameLength());
    std::string_view following;
    if (HRESULT hr = cache.View(next, 4, &following); Failed(hr)) return hr;
    MpegFrameHeader second;
    if (following.size() == 4 && Succeeded(second.DecodeAndValidate(Be32(following))) &&
        second.GetSampleRate() == header.GetSampleRate()) {
      confirmed = true;
      break;
    }
  }
  if (!confirmed) return E_BAD_MP3;

  const int64_t kbps = header.GetBitrate() / 1000;
  if (!vbr) {
    sink->SetString(tag::kBitrate, FormatBitrateText(false, header.GetChannelCount(), kbps));
    sink->SetInt(tag::kSampleRate, header.GetSampleRate());
    sink->SetInt(tag::kDuration, kbps != 0 ? ClampInt((end - frame) * 8 / static_cast<uint64_t>(kbps)) : 0);
  }
  sink->SetInt(tag::kOffset, ClampInt(frame));
  sink->SetString(tag::kCopyright, header.copyright ? "yes" : "no");
  sink->SetString(tag::kCopy, header.original ? "no" : "yes");

  if (!vbr && frame != audio_start_) {
    if (HRESULT hr = cache.View(frame, kHeadBytes, &head); Failed(hr)) return hr;
    MemoryDataSource source(head.data(), head.size());
    if (info.Scan(&source) == MpegAudioInfo::kVbrHeader) ReportVbr(info, sink);
  }
  return S_OK;
}

HRESULT Mp3TagReader::ComputeRid(ISeekableStream* stream, std::string* rid) {
  uint64_t size = 0;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  uint64_t trailer = 0;
  if (!tags_only_) {
    ReadId3v1Tag(stream, nullptr, &trailer);
    FindLyrics3Block(stream, &trailer);
  }
  Id3v2Header header;
  uint64_t start = 0;
  if (HRESULT hr = ReadId3v2Header(stream, &header, &start); Failed(hr) && hr != E_ID3V2_VERSION) start = 0;
  start = std::min(start, size);
  return ComputeAudioRid(stream, start, size >= trailer ? size - trailer : 0, rid);
}

HRESULT Mp3TagReader::OpenPicture(ISeekableStream* stream, std::unique_ptr<ISeekableStream>* picture) {
  picture->reset();
  Id3TagMap map;
  Picture found;
  Visitor visitor(&map, &found);
  Id3v2Scan scan;
  ScanId3v2Frames(stream, &visitor, &scan);
  if (!found.present) return S_OK;
  if (found.in_file) {
    picture->reset(new (std::nothrow) StreamWindow(stream, found.offset, found.length));
  } else {
    picture->reset(new (std::nothrow) StringStream(std::move(found.bytes)));
  }
  return picture->get() ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ostak

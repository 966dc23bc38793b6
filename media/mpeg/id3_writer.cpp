// The ID3v2.3 tag writer: frame builders, the conversion of kept v2.2 and v2.4 frames, the
// in-place write or the rewrite through "<path>.new", and the ID3v1 patch.
#include "media/mpeg/id3_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/file_stream.h"
#include "core/streams.h"
#include "core/text.h"
#include "core/trace.h"
#include "host/last_error.h"
#include "media/tag_rewrite.h"

namespace ostak {
namespace {

enum class Builder : uint8_t { kText, kNumber, kComment };

struct WriterRow {
  const char* name;
  const char* id;
  Builder builder;
};

constexpr WriterRow kId3WriterFrameTable[] = {
    {"artist", "TPE1", Builder::kText},     {"source", "TALB", Builder::kText},
    {"title", "TIT2", Builder::kText},      {"year", "TYER", Builder::kNumber},
    {"comment", "COMM", Builder::kComment}, {"genre", "TCON", Builder::kText},
    {"tracknr", "TRCK", Builder::kNumber},  {"bpm", "TBPM", Builder::kNumber},
    {"duration", "TLEN", Builder::kText},   {"subtitle", "TIT3", Builder::kText},
    {"composer", "TCOM", Builder::kText},   {"ensemble", "TPE2", Builder::kText},
    {"conductor", "TPE3", Builder::kText},  {"remixed", "TPE4", Builder::kText},
    {"partofset", "TPOS", Builder::kText},  {"partname", "TSST", Builder::kText},
    {"isrc", "TSRC", Builder::kText},       {"originalartist", "TOPE", Builder::kText},
    {"lyricist", "TEXT", Builder::kText},   {"key", "TKEY", Builder::kText},
    {"language", "TLAN", Builder::kText},   {"sourcemedia", "TMED", Builder::kText},
    {"mood", "TMOO", Builder::kText},       {"sourcesort", "TSOA", Builder::kText},
    {"artistsort", "TSOP", Builder::kText}, {"titlesort", "TSOT", Builder::kText},
};

// ID3v1 field flags.
constexpr uint8_t kV1Title = 0x01, kV1Artist = 0x02, kV1Album = 0x04, kV1Year = 0x08, kV1Comment = 0x10,
                  kV1Genre = 0x20, kV1Track = 0x40;

// Frames of a v2.4 tag that a v2.3 reader has no layout for.
constexpr const char* kV24Only[] = {"ASPI", "EQU2", "RVA2", "SEEK", "SIGN", "TDEN",
                                    "TDRL", "TDTG", "TIPL", "TMCL", "TPRO"};
// Frames of a v2.2 tag whose body has the same layout in v2.3 (PIC is converted apart).
constexpr const char* kV22SameLayout[] = {"COM", "ULT", "TXX", "WXX", "UFI", "CNT", "POP", "GEO", "IPL", "MCI"};

void AppendBe32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void AppendFrame(std::string* out, std::string_view id, uint8_t status, uint8_t format, std::string_view body) {
  out->append(id.substr(0, 4));
  AppendBe32(out, static_cast<uint32_t>(body.size()));
  out->push_back(static_cast<char>(status));
  out->push_back(static_cast<char>(format));
  out->append(body);
}

// The tag header: "ID3" 3.0, no flags, the syncsafe size of what follows it.
std::string TagHeader(uint64_t body_size) {
  std::string h = "ID3";
  h.push_back(3);
  h.push_back(0);
  h.push_back(0);
  for (int shift = 21; shift >= 0; shift -= 7) h.push_back(static_cast<char>((body_size >> shift) & 0x7F));
  return h;
}

// Encoding byte and bytes of a text: ASCII and malformed UTF-8 as they are and Latin-1 texts
// converted, with encoding 0; anything wider as UTF-16 little-endian after the mark FF FE,
// encoding 1.
uint8_t EncodeText(std::string_view utf8, std::string* bytes) {
  const int32_t kind = ClassifyText(utf8);
  if (kind == 0 || kind == 3) {
    bytes->assign(utf8);
    return 0;
  }
  if (kind == 1) {
    *bytes = Utf8ToLatin1(utf8);
    return 0;
  }
  const std::u16string wide = Utf8ToWide(utf8);
  bytes->assign("\xFF\xFE", 2);
  for (char16_t unit : wide) {
    bytes->push_back(static_cast<char>(unit & 0xFF));
    bytes->push_back(static_cast<char>(unit >> 8));
  }
  return 1;
}

// UTF-16 little-endian with the mark of a UTF-8 text, with or without its 16-bit terminator.
std::string Utf16WithMark(std::string_view utf8, bool terminated) {
  std::string out("\xFF\xFE", 2);
  for (char16_t unit : Utf8ToWide(utf8)) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  if (terminated) out.append(2, '\0');
  return out;
}

// Re-encodes up to `count` strings of a v2.4 encoding (2 UTF-16BE, 3 UTF-8) as encoding 1,
// advancing `data` past them.
std::string ReencodeStrings(uint8_t encoding, std::string_view* data, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && !data->empty(); ++i) {
    const size_t extent = Id3TextExtent(encoding, *data);
    const std::string_view piece = data->substr(0, extent);
    const bool terminated =
        encoding == 2 ? extent >= 2 && piece[extent - 1] == 0 && piece[extent - 2] == 0 : piece.back() == 0;
    std::string utf8;
    DecodeId3Text(encoding, piece, &utf8);
    out += Utf16WithMark(utf8, terminated);
    data->remove_prefix(extent);
  }
  return out;
}

template <size_t N>
bool IsIn(std::string_view id, const char* const (&ids)[N]) {
  for (const char* x : ids) {
    if (id == x) return true;
  }
  return false;
}

// A text in the ID3v1 field form, Windows-1252 as the reader takes it (characters beyond it
// become '?'; malformed UTF-8 is kept as it is); cut to the field.
std::string V1Bytes(std::string_view utf8, size_t field) {
  std::string bytes = IsWellFormedUtf8(utf8) ? Utf8ToCp1252(utf8) : std::string(utf8);
  if (bytes.size() > field) bytes.resize(field);
  return bytes;
}

void CopyField(uint8_t* field, size_t n, const std::string& bytes) {
  std::memset(field, 0, n);
  std::memcpy(field, bytes.data(), std::min(n, bytes.size()));
}

}  // namespace

Id3TagWriter::Id3TagWriter(std::string path) : ITagWriter(std::move(path)) {}

HRESULT Id3TagWriter::SetTag(const std::string& name, const std::string& utf8) {
  for (const WriterRow& row : kId3WriterFrameTable) {
    if (name != row.name) continue;
    replaced_.emplace(row.id);
    if (utf8.empty() || (row.builder == Builder::kNumber && utf8 == "0")) break;
    std::string text;
    const uint8_t encoding = EncodeText(utf8, &text);
    std::string body(1, static_cast<char>(encoding));
    if (row.builder == Builder::kComment) {
      body += "XXX";
      body.append(encoding == 1 ? 2 : 1, '\0');  // empty description
    }
    body += text;
    AppendFrame(&new_frames_, row.id, 0, 0, body);
    break;
  }

  if (name == "title") {
    CopyField(v1_ + 3, 30, V1Bytes(utf8, 30));
    v1_flags_ |= kV1Title;
  } else if (name == "artist") {
    CopyField(v1_ + 33, 30, V1Bytes(utf8, 30));
    v1_flags_ |= kV1Artist;
  } else if (name == "source") {
    CopyField(v1_ + 63, 30, V1Bytes(utf8, 30));
    v1_flags_ |= kV1Album;
  } else if (name == "year") {
    CopyField(v1_ + 93, 4, V1Bytes(utf8, 4));
    v1_flags_ |= kV1Year;
  } else if (name == "comment") {
    const size_t n = (v1_flags_ & kV1Track) ? 28 : 30;
    CopyField(v1_ + 97, n, V1Bytes(utf8, n));
    v1_flags_ |= kV1Comment;
  } else if (name == "tracknr") {
    v1_[125] = 0;
    v1_track_ = static_cast<uint8_t>(std::clamp(std::atol(utf8.c_str()), 0L, 255L));
    v1_flags_ |= kV1Track;
  } else if (name == "genre") {
    const int index = GenreIndex(utf8);
    v1_genre_ = index < 0 ? 255 : static_cast<uint8_t>(index);
    v1_flags_ |= kV1Genre;
  }
  return S_OK;
}

void Id3TagWriter::Keep(std::string_view id, uint8_t status_flags, uint8_t format_flags, std::string_view body) {
  if (replaced_.count(id)) return;
  AppendFrame(&kept_frames_, id, status_flags, format_flags, body);
}

void Id3TagWriter::OnFrame(const Id3v2Frame& frame, std::string_view body) {
  const std::string_view id(frame.id, 4);
  if (frame.major == 3) {
    Keep(id, frame.status_flags, frame.format_flags, body);
    return;
  }
  if (frame.major == 2) {
    const std::string_view raw(frame.raw_id, 3);
    if (raw == "PIC") {
      // Image format "JPG" -> MIME type "image/jpeg".
      if (body.size() < 5) return;
      std::string format = ToLowerAscii(body.substr(1, 3));
      if (format == "jpg") format = "jpeg";
      std::string converted(1, body[0]);
      converted += "image/" + format;
      converted.push_back('\0');
      converted.append(body.substr(4));
      Keep("APIC", 0, 0, converted);
    } else if (raw[0] == 'T' || raw[0] == 'W' || IsIn(raw, kV22SameLayout)) {
      if (id == "TXXX" && raw != "TXX") return;  // no v2.3 id
      Keep(id, 0, 0, body);
    }
    return;
  }
  // Version 4: the content without grouping, length indicator and unsynchronisation; flags of
  // the v2.3 layout; the encodings 2 and 3 (unknown to v2.3) re-encoded as UTF-16.
  if (IsIn(id, kV24Only)) return;
  std::string content;
  if (!Id3FrameContent(frame, body, &content) || content.empty()) return;
  const uint8_t status = static_cast<uint8_t>((frame.status_flags << 1) & 0xE0);
  std::string_view kept_id = id;
  if (id == "TDRC" || id == "TDOR") {
    // A timestamp: its year as TYER or TORY.
    std::string text;
    if (!DecodeId3Text(static_cast<uint8_t>(content[0]), std::string_view(content).substr(1), &text) ||
        text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
      return;
    }
    Keep(id == "TDRC" ? "TYER" : "TORY", status, 0, std::string(1, '\0') + text.substr(0, 4));
    return;
  }
  const uint8_t encoding = static_cast<uint8_t>(content[0]);
  if (encoding <= 1) {
    Keep(kept_id, status, 0, content);
    return;
  }
  if (encoding > 3) return;
  std::string_view rest = std::string_view(content).substr(1);
  std::string converted(1, '\1');
  if (id[0] == 'T') {  // text frames and TXXX: every string
    converted += ReencodeStrings(encoding, &rest, SIZE_MAX);
  } else if (id == "COMM" || id == "USLT") {
    if (rest.size() < 3) return;
    converted.append(rest.substr(0, 3));
    rest.remove_prefix(3);
    converted += ReencodeStrings(encoding, &rest, 2);
  } else if (id == "WXXX") {
    converted += ReencodeStrings(encoding, &rest, 1);
    converted.append(rest);  // the URL is ISO-8859-1 in every encoding
  } else if (id == "APIC") {
    const size_t zero = rest.find('\0');
    if (zero == std::string_view::npos || zero + 2 > rest.size()) return;
    converted.append(rest.substr(0, zero + 2));  // MIME type, its zero, picture type
    rest.remove_prefix(zero + 2);
    converted += ReencodeStrings(encoding, &rest, 1);
    converted.append(rest);
  } else {
    return;  // other frames of encoding 2 or 3 have no v2.3 form
  }
  Keep(kept_id, status, 0, converted);
}

HRESULT Id3TagWriter::Write() {
  std::string host;
  if (!MediaHostPath(path(), &host)) return HResultFromLastError();
  FileStream old;
  if (HRESULT hr = old.Open(host, kFileRead | kFileWrite, kDefaultFileMode); Failed(hr)) return hr;
  kept_frames_.clear();
  Id3v2Scan scan;
  const HRESULT scan_hr = ScanId3v2Frames(&old, this, &scan);
  // Every frame that was read is kept. A tag lying inside the file is replaced whole (frames
  // past a damaged one cannot be told from garbage); of a tag whose header claims more than
  // the file holds only the frames read and their padding are replaced, as what follows may
  // be the audio. A tag that cannot be read at all stays in the file behind the new one.
  const bool readable = scan.found && Succeeded(scan_hr);
  if (!readable) kept_frames_.clear();
  const uint64_t old_size = !readable ? 0 : scan.within_file ? scan.tag_size : scan.frames_end;
  const bool valid = old_size > 0;

  const uint64_t frames = new_frames_.size() + kept_frames_.size();
  if (valid && old_size >= frames + 10) {
    std::string tag = TagHeader(old_size - 10);
    tag += new_frames_;
    tag += kept_frames_;
    tag.resize(static_cast<size_t>(old_size), '\0');
    if (HRESULT hr = old.Seek(0); Failed(hr)) return hr;
    const HRESULT hr = WriteFully(&old, tag.data(), static_cast<uint32_t>(tag.size()));
    if (Failed(hr)) return hr == E_FAIL ? E_END_OF_FILE : hr;
    if (HRESULT close_hr = old.Close(); Failed(close_hr)) return close_hr;
    PatchId3v1(host, old_size);
    return S_OK;
  }

  TagRewrite rewrite(host);
  if (HRESULT hr = rewrite.Open(); Failed(hr)) {
    OSTAK_TRACE("Couldn't open new file for '%s'\n", host.c_str());
    return hr;
  }
  FileStream* fresh = rewrite.stream();
  std::string tag = TagHeader(frames + kRewritePadding);
  tag += new_frames_;
  tag += kept_frames_;
  tag.append(kRewritePadding, '\0');
  if (HRESULT hr = WriteFully(fresh, tag.data(), static_cast<uint32_t>(tag.size())); Failed(hr)) {
    OSTAK_TRACE("Couldn't write new file '%s'\n", rewrite.new_path().c_str());
    return hr;
  }
  HRESULT hr = old.Seek(old_size);
  if (Succeeded(hr)) hr = CopyStream(&old, fresh, 0x10000);
  if (Failed(hr)) {
    OSTAK_TRACE("Couldn't copy file (%x)\n", static_cast<unsigned>(hr));
    return hr;
  }
  old.Close();
  if (hr = rewrite.Commit(); Failed(hr)) {
    OSTAK_TRACE("Couldn't replace the old file (%x)\n", static_cast<unsigned>(hr));
    return hr;
  }
  PatchId3v1(host, tag.size());
  return S_OK;
}

void Id3TagWriter::PatchId3v1(const std::string& host_path, uint64_t tag_end) {
  if (v1_flags_ == 0) return;
  FileStream file;
  if (Failed(file.Open(host_path, kFileRead | kFileWrite, kDefaultFileMode))) return;
  uint64_t size = 0;
  // An ID3v1 tag lies after the ID3v2 tag: "TAG" inside the new tag is none.
  if (Failed(file.GetSize(&size)) || size < 128 || size - 128 < tag_end || Failed(file.Seek(size - 128))) return;
  uint8_t tag[128];
  if (Failed(ReadFully(&file, tag, sizeof tag)) || std::memcmp(tag, "TAG", 3) != 0) return;
  if (v1_flags_ & kV1Title) std::memcpy(tag + 3, v1_ + 3, 30);
  if (v1_flags_ & kV1Artist) std::memcpy(tag + 33, v1_ + 33, 30);
  if (v1_flags_ & kV1Album) std::memcpy(tag + 63, v1_ + 63, 30);
  if (v1_flags_ & kV1Year) std::memcpy(tag + 93, v1_ + 93, 4);
  if (v1_flags_ & kV1Comment) {
    std::memcpy(tag + 97, v1_ + 97, 28);
    if (tag[125] != 0) std::memcpy(tag + 125, v1_ + 125, 2);
  }
  if (v1_flags_ & kV1Genre) tag[127] = v1_genre_;
  if (v1_flags_ & kV1Track) {
    tag[125] = 0;
    tag[126] = v1_track_;
  }
  if (Succeeded(file.Seek(size - 125))) WriteFully(&file, tag + 3, 125);
  file.Close();
}

}  // namespace ostak

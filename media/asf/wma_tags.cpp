// Windows Media tag reading (ASF header walk) and writing (ASF header editing).
#include "media/asf/wma_tags.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file_stream.h"
#include "core/md5.h"
#include "core/text.h"
#include "media/asf/asf_header.h"
#include "media/file_name_title.h"
#include "media/tag_names.h"
#include "media/tag_rewrite.h"

namespace ostak {
namespace {

// Reads two bytes, low byte first: 0x34 0x12 gives 0x1234. The casts to uint8_t keep a byte of
// 0x80 or more from being sign-extended into the high half. The view's index is not checked, so
// callers must test the size first; U32 and U64 build on this and need 4 and 8 bytes at the
// offset.
uint16_t U16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
uint32_t U32(std::string_view d, size_t at) { return uint32_t{U16(d, at)} | uint32_t{U16(d, at + 2)} << 16; }
uint64_t U64(std::string_view d, size_t at) { return uint64_t{U32(d, at)} | uint64_t{U32(d, at + 4)} << 32; }

// Matches both descriptor names from the file and tag names from the caller. The sizes are
// compared first, so names of different length are never lowered.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

struct DescriptorRow {
  const char* descriptor;
  const char* attribute;
};

// Used for reading: the attribute under which a descriptor's value is reported. Writing has its
// own table, kWmaAttributeTable, because there one attribute can feed several places.
constexpr DescriptorRow kWmaDescriptorTable[] = {
    {"WM/AlbumTitle", tag::kSource},   {"WM/BeatsPerMinute", tag::kBpm},
    {"WM/Conductor", tag::kConductor}, {"WM/ContentDistributor", tag::kProvider},
    {"WM/Composer", tag::kComposer},   {"WM/Genre", tag::kGenre},
    {"WM/Mood", tag::kMood},           {"WM/OriginalArtist", tag::kOriginalArtist},
    {"WM/Track", tag::kTrackNr},       {"WM/TrackNumber", tag::kTrackNr},
    {"WM/Writer", tag::kLyricist},     {"WM/Year", tag::kYear},
};

// Where and how the writer stores a value: kContent in a Content Description field, kText as a
// string descriptor, kNumberLessOne as a DWORD descriptor holding the number minus one.
enum class Kind { kContent, kText, kNumberLessOne };

struct AttributeRow {
  const char* attribute;
  const char* name;
  Kind kind;
};

// Used for writing. An attribute may have more than one row and Write applies each: a track number
// goes into both WM/Track (zero-based DWORD) and WM/TrackNumber (the text as given), so the two
// stay in step.
constexpr AttributeRow kWmaAttributeTable[] = {
    {tag::kTitle, "Title", Kind::kContent},
    {tag::kArtist, "Author", Kind::kContent},
    {tag::kSource, "WM/AlbumTitle", Kind::kText},
    {tag::kComposer, "WM/Composer", Kind::kText},
    {tag::kConductor, "WM/Conductor", Kind::kText},
    {tag::kMood, "WM/Mood", Kind::kText},
    {tag::kOriginalArtist, "WM/OriginalArtist", Kind::kText},
    {tag::kLyricist, "WM/Writer", Kind::kText},
    {tag::kGenre, "WM/Genre", Kind::kText},
    {tag::kComment, "Description", Kind::kContent},
    {tag::kYear, "WM/Year", Kind::kText},
    {tag::kTrackNr, "WM/Track", Kind::kNumberLessOne},
    {tag::kTrackNr, "WM/TrackNumber", Kind::kText},
};

// A number as the C runtime reads it with automatic base ("0x" hexadecimal), except that
// leading zeros do not make it octal ("08" is 8). false when no digit starts the text.
bool ParseTrackNumber(std::string_view text, uint32_t* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int base = 10;
  // The prefix counts only when something follows it: "0x1F" is 31, while a bare "0x" is read in
  // base 10 as 0. "0xg" takes the prefix, finds no digit and gives false.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i, ++digits) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    // The first character that is no digit ends the number, so "5/12" reads as 5.
    if (d < 0) break;
    // Held at UINT32_MAX after each digit, so neither the 64-bit product nor the final cast can
    // overflow, however long the text is.
    v = std::min<uint64_t>(v * base + static_cast<uint64_t>(d), UINT32_MAX);
  }
  *value = static_cast<uint32_t>(v);
  return digits > 0;
}

// Turns the objects of one header walk into tags on the sink and keeps what ReadTags needs
// afterwards: whether a description was seen, protection, and the parts of the protected rid.
// Objects arrive in file order, so facts that depend on several of them, such as the bitrate, are
// reported again as they become known. The path is held by reference and must outlive the visitor.
class WmaVisitor : public AsfObjectVisitor {
 public:
  WmaVisitor(ITagSink* sink, const std::string& path, uint64_t file_size)
      : sink_(sink), path_(path), file_size_(file_size) {}

  HRESULT OnObject(const AsfGuid& guid, std::string_view data) override {
    if (guid == asf::kContentDescription)
      ContentDescription(data);
    else if (guid == asf::kFileProperties)
      FileProperties(data);
    else if (guid == asf::kContentEncryption || guid == asf::kExtendedContentEncryption) {
      sink_->SetString(tag::kDrm, "msasf");
      protected_ = true;
    } else if (guid == asf::kExtendedContentDescription) {
      ExtendedContentDescription(data);
    } else if (guid == asf::kStreamProperties) {
      StreamProperties(data);
    }
    // Always S_OK: an object too short for its fields is passed over and does not stop the walk.
    return S_OK;
  }

  bool has_description() const { return has_description_; }
  bool is_protected() const { return protected_; }
  // Play time less preroll, held at 0 when the preroll is as long or longer, since the unsigned
  // difference would wrap. A result of 0 makes ProtectedAsfRid return an empty rid.
  uint64_t duration_100ns() const { return play_duration_ > preroll_100ns_ ? play_duration_ - preroll_100ns_ : 0; }
  const std::string& title() const { return title_; }
  const std::string& author() const { return author_; }
  const std::string& album() const { return album_; }

 private:
  void ContentDescription(std::string_view d) {
    if (d.size() < 10) return;
    std::string strings[5];
    size_t pos = 10;
    for (int i = 0; i < 5; ++i) {
      const uint16_t length = U16(d, 2 * i);
      // A length past the end is cut to what is left. That keeps pos at or below d.size(), so the
      // subtraction cannot wrap and later strings simply come out empty.
      const size_t take = std::min<size_t>(length, d.size() - pos);
      strings[i] = AsfStringToUtf8(d.substr(pos, take));
      pos += take;
    }
    has_description_ = true;
    // The stored title is kept even when it is empty. The file name put in its place below goes
    // only to the sink and never into the protected rid.
    title_ = strings[0];
    author_ = strings[1];
    sink_->SetString(tag::kTitle, strings[0].empty() ? FileNameTitle(path_) : strings[0]);
    sink_->SetString(tag::kArtist, strings[1]);
    sink_->SetString(tag::kComment, strings[3]);
  }

  void FileProperties(std::string_view d) {
    // The fixed fields end at byte 80; the last one read is the maximum bitrate at offset 76.
    if (d.size() < 80) return;
    play_duration_ = U64(d, 40);
    const uint64_t preroll = U64(d, 56);
    // The preroll is stored in milliseconds and the play duration in 100 ns units, hence the
    // factor 10000; a product that would overflow is held at UINT64_MAX.
    preroll_100ns_ = preroll > UINT64_MAX / 10000 ? UINT64_MAX : preroll * 10000;
    const uint64_t ms = play_duration_ / 10000;
    // In milliseconds: a play duration of 50000000 is 5000 ms, and with a preroll of 3000 the sink
    // gets 2000. Both parts are limited before the signed subtraction so that it stays in range.
    const int64_t duration = static_cast<int64_t>(std::min<uint64_t>(ms, INT32_MAX)) -
                             static_cast<int64_t>(std::min<uint64_t>(preroll, INT32_MAX));
    sink_->SetInt(tag::kDuration, static_cast<int32_t>(std::max<int64_t>(duration, INT32_MIN)));
    // Only an estimate for when no audio stream has given a rate yet: 20000 bytes over 5000 ms
    // make 20000 * 8000 / 5000 = 32000 bit/s. With no play time the header's maximum bitrate
    // serves. A later StreamProperties call replaces either one.
    if (bitrate_ == 0) {
      bitrate_ = ms != 0 ? (file_size_ > UINT64_MAX / 8000 ? UINT64_MAX : file_size_ * 8000) / ms : U32(d, 76);
      ReportBitrate();
    }
  }

  void ExtendedContentDescription(std::string_view d) {
    if (d.size() < 2) return;
    const uint16_t count = U16(d, 0);
    size_t pos = 2;
    for (uint16_t i = 0; i < count; ++i) {
      // pos never passes d.size(), so these differences cannot wrap. The first record that does
      // not fit ends the list; the descriptors before it have already been reported.
      if (d.size() - pos < 2) return;
      const uint16_t name_length = U16(d, pos);
      // A record has 6 fixed bytes around its name and value: name length, type and value length.
      // With a 16-byte name the type is at pos + 18, the value length at pos + 20 and the value at
      // pos + 22. This check must come before the one on the value length, which subtracts the
      // same amount.
      if (d.size() - pos < 6u + name_length) return;
      const std::string name = AsfStringToUtf8(d.substr(pos + 2, name_length));
      const uint16_t type = U16(d, pos + 2 + name_length);
      const uint16_t value_length = U16(d, pos + 4 + name_length);
      if (d.size() - pos - 6 - name_length < value_length) return;
      Descriptor(name, type, d.substr(pos + 6 + name_length, value_length));
      pos += 6u + name_length + value_length;
    }
  }

  void Descriptor(const std::string& name, uint16_t type, std::string_view value) {
    // Type 2 is a boolean, type 0 a string and type 3 a DWORD; other types are ignored.
    if (type == 2) {
      if (name == "IsVBR") {
        // Accepts a 32-bit or a 16-bit boolean; a value shorter than 2 bytes counts as false. The
        // bitrate text depends on this flag, so it is reported again at once.
        is_vbr_ = value.size() >= 4 ? U32(value, 0) != 0 : value.size() >= 2 && U16(value, 0) != 0;
        ReportBitrate();
      }
      return;
    }
    if (type != 0 && type != 3) return;
    if (type == 3 && value.size() < 4) return;
    const std::string text = type == 0 ? AsfStringToUtf8(value) : std::string();
    const uint32_t dword = type == 3 ? U32(value, 0) : 0;
    // Track numbers can come from two descriptors, each as text or DWORD and in either order;
    // level_ decides whether a later one may replace what was reported.
    if (SameName(name, "WM/TrackNumber")) {
      if (type == 0) {
        sink_->SetString(tag::kTrackNr, text);
        sink_->SetString(tag::kFileId, text);
        level_ = 3;
      } else if (level_ <= 1) {
        SetTrack(dword);
        level_ = 1;
      }
      return;
    }
    if (SameName(name, "WM/Track")) {
      if (type == 0) {
        // A text WM/Track replaces a numeric WM/TrackNumber but not a text one. The stored number
        // is zero-based, so "3" is reported as track 4.
        if (level_ < 3) {
          uint32_t n = 0;
          ParseZeroBased(text, &n);
          SetTrack(n + 1);
          level_ = 2;
        }
      } else if (level_ == 0) {
        SetTrack(dword + 1);
      }
      return;
    }
    // Kept for the protected rid as well; the value still goes to the sink through the table
    // below.
    if (type == 0 && SameName(name, "WM/AlbumTitle")) album_ = text;
    for (const DescriptorRow& row : kWmaDescriptorTable) {
      if (!SameName(name, row.descriptor)) continue;
      if (type == 0)
        sink_->SetString(row.attribute, text);
      else
        sink_->SetInt(row.attribute, static_cast<int32_t>(dword));
      return;
    }
  }

  // "WM/Track" as text: zero-based, hexadecimal after "0x" in either case.
  static void ParseZeroBased(const std::string& text, uint32_t* n) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t v = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
      const char c = text[i];
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0) break;
      // Held one below UINT32_MAX because the caller adds 1, which would otherwise wrap to 0.
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(d), UINT32_MAX - 1);
    }
    *n = static_cast<uint32_t>(v);
  }

  // The track number also serves as the file id, so both are set together.
  void SetTrack(uint32_t n) {
    sink_->SetInt(tag::kTrackNr, static_cast<int32_t>(n));
    sink_->SetInt(tag::kFileId, static_cast<int32_t>(n));
  }

  void StreamProperties(std::string_view d) {
    // Streams that are not audio are skipped. The stream type GUID is at the start, and 54 fixed
    // bytes precede the type-specific data.
    if (d.size() < 54 || std::memcmp(d.data(), asf::kAudioMedia.data(), 16) != 0) return;
    const uint32_t specific = U32(d, 40);
    // At least 16 bytes are needed for the wave format fields read below: channels at 2, sample
    // rate at 4, average bytes per second at 8. The subtraction relies on the size check above.
    if (specific < 16 || specific > d.size() - 54) return;
    const std::string_view wave = d.substr(54, specific);
    sink_->SetInt(tag::kSampleRate, static_cast<int32_t>(U32(wave, 4)));
    bitrate_ = uint64_t{U32(wave, 8)} * 8;
    channels_ = U16(wave, 2);
    ReportBitrate();
  }

  void ReportBitrate() {
    // Rounded to the nearest kbit/s: 31600 gives 32. A channel count other than 1 is passed as 2.
    sink_->SetString(tag::kBitrate,
                     FormatBitrateText(is_vbr_, channels_ == 1 ? 1 : 2, static_cast<int64_t>((bitrate_ + 500) / 1000)));
  }

  ITagSink* sink_;
  const std::string& path_;
  uint64_t file_size_;
  bool has_description_ = false;
  bool protected_ = false;
  // Rank of the track number reported so far: 0 none or a numeric WM/Track, 1 a numeric
  // WM/TrackNumber, 2 a text WM/Track, 3 a text WM/TrackNumber.
  int level_ = 0;
  bool is_vbr_ = false;
  uint64_t bitrate_ = 0;
  uint32_t channels_ = 2;
  uint64_t play_duration_ = 0;
  uint64_t preroll_100ns_ = 0;
  std::string title_, author_, album_;
};

// Copies from the given offset to the end in 64 KiB pieces.
HRESULT CopyRest(ISeekableStream* in, uint64_t from, ISeekableStream* out) {
  if (HRESULT hr = in->Seek(from); Failed(hr)) return hr;
  std::vector<char> buffer(0x10000);
  for (;;) {
    uint32_t count = 0;
    const HRESULT hr = in->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &count);
    if (Failed(hr)) return hr;
    if (count > 0) {
      uint32_t written = 0;
      if (HRESULT w = out->Write(buffer.data(), count, &written); Failed(w)) return w;
      if (written != count) return E_FAIL;
    }
    // Tested after the write, so bytes delivered together with an end status are still copied. A
    // count of 0 also ends the loop, which could otherwise run forever.
    if (hr != S_OK || count == 0) return S_OK;
  }
}

}  // namespace

std::string ProtectedAsfRid(uint64_t duration_100ns, const std::string& album, const std::string& author,
                            const std::string& title) {
  if (author.empty() || title.empty() || duration_100ns == 0) return {};
  Md5 md5;
  // Two 32-bit halves give a fixed 16 digits: 50000000 (5 seconds) becomes "0000000002FAF080".
  md5.Update(FormatString("%08X%08X", static_cast<unsigned>(duration_100ns >> 32),
                          static_cast<unsigned>(duration_100ns & 0xFFFFFFFF)) +
             album + author + title);
  return Md5Hex(md5.Final());
}

// ---- Reader --------------------------------------------------------------------------------

HRESULT WmaTagReader::ReadTags(ISeekableStream* stream, ITagSink* sink) {
  // Reported before the stream is looked at, so the sink has the codec even when the header is
  // then refused.
  sink->SetString(tag::kCodec, tag::kCodecWma);
  uint64_t size = 0;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  WmaVisitor visitor(sink, path(), size);
  uint64_t data_start = 0;
  if (HRESULT hr = WalkAsfHeader(stream, &visitor, &data_start); Failed(hr)) return hr;
  // ContentDescription does this itself for an empty title; this covers a file with no usable
  // Content Description at all.
  if (!visitor.has_description()) sink->SetString(tag::kTitle, FileNameTitle(path()));
  sink->SetInt(tag::kOffset, 0);
  if (!compute_rid()) return S_OK;
  std::string rid;
  if (visitor.is_protected()) {
    // The audio of a protected file is enciphered per licence; the rid comes from its header.
    rid = ProtectedAsfRid(visitor.duration_100ns(), visitor.album(), visitor.author(), visitor.title());
  } else if (HRESULT hr = ComputeAudioRid(stream, data_start < size ? data_start : 0, size, &rid); Failed(hr)) {
    return hr;
  }
  // A protected file without author, title or duration has no rid, and none is reported.
  if (!rid.empty()) sink->SetString(tag::kRid, rid);
  return S_OK;
}

// Hashes the same range as ReadTags does for an unprotected file, so both give the same rid.
// Without a visitor the encryption objects go unnoticed, and a protected file is hashed by its
// bytes too.
HRESULT WmaTagReader::ComputeRid(ISeekableStream* stream, std::string* rid) {
  uint64_t data_start = 0, size = 0;
  if (HRESULT hr = WalkAsfHeader(stream, nullptr, &data_start); Failed(hr)) return hr;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  return ComputeAudioRid(stream, data_start < size ? data_start : 0, size, rid);
}

// ---- Writer --------------------------------------------------------------------------------

HRESULT WmaTagWriter::SetTag(const std::string& name, const std::string& utf8) {
  // Nothing is checked here: a name without a row in kWmaAttributeTable is accepted and then
  // ignored by Write. An empty value is kept because it means the tag is to be removed.
  tags_[name] = utf8;
  return S_OK;
}

// All edits are made in memory and every refusal comes before anything is opened for writing, so a
// damaged or protected file, or a value that does not fit, leaves the file as it was.
HRESULT WmaTagWriter::Write() {
  std::unique_ptr<FileStream> input;
  if (HRESULT hr = OpenFileStream(path(), kFileRead, &input); Failed(hr)) return hr;
  AsfHeaderEditor editor;
  if (HRESULT hr = editor.Load(input.get()); Failed(hr)) return hr;
  if (editor.IsProtected()) return E_ACCESSDENIED;

  for (const auto& [name, value] : tags_) {
    // The loop goes on after a match, since a track number has two rows.
    for (const AttributeRow& row : kWmaAttributeTable) {
      if (!SameName(name, row.attribute)) continue;
      HRESULT hr = S_OK;
      switch (row.kind) {
        case Kind::kContent:
          hr = editor.SetContentField(row.name, value);
          // A descriptor of the same name would shadow the field for some readers.
          if (Succeeded(hr)) hr = editor.RemoveDescriptor(row.name);
          break;
        case Kind::kText: hr = editor.SetDescriptorString(row.name, value); break;
        case Kind::kNumberLessOne: {
          // An empty, zero or unreadable number is no track: the descriptor goes (it would
          // otherwise read 0xFFFFFFFF).
          uint32_t n = 0;
          if (ParseTrackNumber(value, &n) && n != 0) {
            // WM/Track is zero-based: "08" is stored as 7.
            hr = editor.SetDescriptorDword(row.name, n - 1);
          } else {
            hr = editor.RemoveDescriptor(row.name);
          }
          break;
        }
      }
      if (Failed(hr)) return hr;
    }
  }

  uint64_t file_size = 0;
  if (HRESULT hr = input->GetSize(&file_size); Failed(hr)) return hr;
  const uint64_t built = editor.BuiltSize();
  const uint64_t room = editor.old_size();
  // The space left over must be nothing or at least the 24 bytes of a Padding object's own header.
  // With a room of 1000, a header of 1000 or of 976 bytes fits, but one of 990 would leave 10
  // bytes that no object can fill.
  if (built == room || built + kAsfObjectHeader <= room) {
    // The new header fits where the old one was: written in place, its room kept by padding.
    const std::string header = editor.Build(room - built, file_size);
    // The reading stream is released before the same path is opened for writing.
    input.reset();
    FileStream out;
    if (HRESULT hr = out.Open(path(), kFileRead | kFileWrite, kDefaultFileMode); Failed(hr)) return hr;
    uint32_t written = 0;
    if (HRESULT hr = out.Write(header.data(), static_cast<uint32_t>(header.size()), &written); Failed(hr)) return hr;
    if (written != header.size()) return E_FAIL;
    if (HRESULT hr = out.Flush(); Failed(hr)) return hr;
    return out.Close();
  }
  // Otherwise the whole file is rewritten, with room for later edits.
  constexpr uint64_t kNewPadding = 4096;
  // The second argument is the size of the finished file: new header, padding and all that
  // followed the old header. With 1500 built, a file of 50000 and a room of 2000 it is 1500 + 4096
  // + 48000 = 53596.
  const std::string header = editor.Build(kNewPadding, built + kNewPadding + (file_size - room));
  TagRewrite rewrite(path());
  if (HRESULT hr = rewrite.Open(); Failed(hr)) return hr;
  uint32_t written = 0;
  if (HRESULT hr = rewrite.stream()->Write(header.data(), static_cast<uint32_t>(header.size()), &written); Failed(hr)) {
    return hr;
  }
  if (written != header.size()) return E_FAIL;
  // The old header ends at room, so the copy starts with the Data object. The input must stay open
  // until here.
  if (HRESULT hr = CopyRest(input.get(), room, rewrite.stream()); Failed(hr)) return hr;
  // The original is closed before Commit puts the rewritten file in its place.
  input.reset();
  return rewrite.Commit();
}

}  // namespace ostak

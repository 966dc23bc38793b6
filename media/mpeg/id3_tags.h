// ID3 tags as they sit in MPEG audio files (and in front of FLAC and Ogg files): the ID3v2
// header and frame scan shared by the tag reader and the tag writer, the ID3v2 frame table, the
// ID3v1 tag with the Lyrics3 block in front of it, the ID3v1 genre table, the text decoders of
// the frames, and StreamWindow, a stream over a byte range of another stream.
//
// Every size read from a tag is checked against the tag and the file, in 64-bit arithmetic,
// before it is used; unsynchronisation is undone where the tag's or the frame's flag says so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/stream.h"

namespace ostak {

// Results of the tag readers.
constexpr HRESULT E_ID3_SHORT = MakeResult(0x80048004);      // too short, or a short read
constexpr HRESULT E_ID3V1_MISSING = MakeResult(0x80048005);  // no "TAG" in the last 128 bytes
constexpr HRESULT E_ID3V2_MISSING = MakeResult(0x80048006);  // no "ID3" header (or a damaged size)
constexpr HRESULT E_ID3V2_VERSION = MakeResult(0x80048007);  // a major version of 5 or more

// ---- Genres ---------------------------------------------------------------------------------

constexpr int kId3GenreCount = 149;
// The name of an ID3v1 genre byte, "" outside 0..148.
std::string_view GenreName(int index);
// The first index whose name equals the text without ASCII case, or -1.
int GenreIndex(std::string_view name);

// ---- ID3v2 ----------------------------------------------------------------------------------

constexpr uint8_t kId3TagUnsync = 0x80;
constexpr uint8_t kId3TagExtended = 0x40;
constexpr uint8_t kId3TagFooter = 0x10;  // version 4 only

struct Id3v2Header {
  uint8_t major = 0;
  uint8_t revision = 0;
  uint8_t flags = 0;
  uint32_t size = 0;  // bytes after the 10-byte header, footer excluded (syncsafe in the file)
  bool has_footer() const { return major >= 4 && (flags & kId3TagFooter); }
  // The whole tag: header, body and (version 4) footer.
  uint64_t total_size() const { return 10 + uint64_t{size} + (has_footer() ? 10 : 0); }
};

// Reads the header at offset 0. *tag_size = the whole tag's size when the header is readable,
// also for E_ID3V2_VERSION.
HRESULT ReadId3v2Header(ISeekableStream* stream, Id3v2Header* header, uint64_t* tag_size);

enum class Id3FrameKind : uint8_t { kText, kComment, kPicture, kOther };

struct Id3FrameRow {
  const char* id;      // ID3v2.3/2.4 id
  const char* id_v22;  // ID3v2.2 id, "" when it has none
  Id3FrameKind kind;
};
// The frame table row of a four-character id, or null.
const Id3FrameRow* FindId3Frame(std::string_view id);
// The four-character id of a v2.2 id: the first row's with that v2.2 id, else "TXXX".
std::string_view MapId3v22Id(std::string_view id);

struct Id3v2Frame {
  char id[5] = {};      // four characters (v2.2 ids mapped), zero-terminated
  char raw_id[5] = {};  // as stored (three characters in v2.2)
  uint8_t major = 0;    // the tag's major version
  uint8_t tag_flags = 0;
  uint32_t size = 0;  // body bytes as stored
  uint8_t status_flags = 0;
  uint8_t format_flags = 0;
  uint64_t data_position = 0;     // the body's offset from the start of the tag
  bool position_in_file = false;  // false when undoing the tag's unsynchronisation moved it
};

class Id3FrameVisitor {
 public:
  virtual ~Id3FrameVisitor() = default;
  // `body` is the frame's stored body (for version 2 and 3 tags with tag-level
  // unsynchronisation already undone), cut to BodyLimit.
  virtual void OnFrame(const Id3v2Frame& frame, std::string_view body) = 0;
  // How much of the frame's body OnFrame needs (the whole body unless a visitor says less).
  virtual uint32_t BodyLimit(const Id3v2Frame& /*frame*/) const { return UINT32_MAX; }
};

struct Id3v2Scan {
  Id3v2Header header;
  bool found = false;        // a readable "ID3" header
  bool within_file = false;  // the whole tag lies inside the file
  uint64_t tag_size = 0;     // the whole tag as its header gives it (0 when none was found)
  // Where the frames handed to the visitor end, with the zero padding after them (an offset
  // of the file; 0 without a visitor, or when undoing the tag's unsynchronisation moved them).
  uint64_t frames_end = 0;
};

// Reads the tag at offset 0 and hands every frame to the visitor (optional) in order. Frames
// start after the header and any extended header; the scan ends at padding (a zero byte), a
// frame of size 0 or one that would run past the tag or the file, or a version 4 size that
// is neither a syncsafe nor a plain number ending on a frame boundary. 0 when a tag was read (also when it runs past
// the end of the file: the frames inside it are given); the header's failure otherwise.
HRESULT ScanId3v2Frames(ISeekableStream* stream, Id3FrameVisitor* visitor, Id3v2Scan* scan);

// The body of a frame as its content: the grouping byte, encryption method byte and data
// length indicator dropped and a version 4 frame's unsynchronisation undone. false for a
// compressed or encrypted frame (its content cannot be had).
bool Id3FrameContent(const Id3v2Frame& frame, std::string_view body, std::string* content);

// Every 0xFF 0x00 pair becomes 0xFF.
std::string RemoveUnsync(std::string_view data);

// Text of encoding 0 (ISO-8859-1), 1 (UTF-16 with byte-order mark; little-endian without
// one), 2 (UTF-16 big-endian) or 3 (UTF-8) as UTF-8, up to its terminator. false for another
// encoding byte.
bool DecodeId3Text(uint8_t encoding, std::string_view data, std::string* utf8);
// Bytes of a text of that encoding up to and including its terminator (a 16-bit zero value,
// aligned, for encodings 1 and 2; a zero byte otherwise); data.size() when it has none.
size_t Id3TextExtent(uint8_t encoding, std::string_view data);

// ---- ID3v1 and Lyrics3 ------------------------------------------------------------------------

// The map a reader gathers: key -> UTF-8 text; the first value given for a key is kept.
using Id3TagMap = std::map<std::string, std::string, std::less<>>;

// Adds a text under a key unless the key is there already. "TCON": a text starting "(n)" is
// replaced by the genre name of n; an empty text is not added. "1YER": added only when it reads
// as a number of at least 1.
void AddId3Tag(Id3TagMap* map, std::string_view key, std::string text);

// Reads the ID3v1 tag in the last 128 bytes into the map (optional) under "1TIT", "1ART",
// "1ALB", "1YER", "1COM", "1TNR" and "1CON"; *trailer = 128 when one is there.
HRESULT ReadId3v1Tag(ISeekableStream* stream, Id3TagMap* map, uint64_t* trailer);
// Grows *trailer by a Lyrics3 v2 block that ends where the trailing tags found so far begin.
void FindLyrics3Block(ISeekableStream* stream, uint64_t* trailer);

// An ID3v1 field: up to the first zero byte, trailing spaces removed, as UTF-8 (taken as
// UTF-8 when it is well-formed, else as Windows-1252: LegacyTextToUtf8).
std::string Id3v1FieldText(std::string_view field);

// ---- StreamWindow -----------------------------------------------------------------------------

// A stream over [base, base + length) of another stream, which it does not own and which must
// outlive it.
class StreamWindow : public ISeekableStream {
 public:
  StreamWindow(ISeekableStream* inner, uint64_t base, uint64_t length) : inner_(inner), base_(base), length_(length) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;
  HRESULT Flush() override { return S_OK; }
  HRESULT Tell(uint64_t* position) override;
  HRESULT Seek(uint64_t position) override;   // clamped to the length
  HRESULT SeekBy(int64_t distance) override;  // clamped to [0, length]
  HRESULT GetSize(uint64_t* size) override;
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }

 private:
  ISeekableStream* inner_;
  uint64_t base_;
  uint64_t length_;
  uint64_t position_ = 0;
};

}  // namespace ostak

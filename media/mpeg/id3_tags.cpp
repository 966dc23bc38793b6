// The ID3v2 frame scan, the ID3v1 and Lyrics3 readers, the genre and frame tables, the frame
// text decoders and StreamWindow.
#include "media/mpeg/id3_tags.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/streams.h"
#include "core/text.h"

namespace ostak {
namespace {

// The position in this array is the ID3v1 genre byte, so the order is fixed: sorting or inserting
// a name would rename the genres of existing files. Index 17, for example, is "Rock". The same
// strings are what GenreIndex matches, so rewording one changes the lookup in both directions.
// Fewer than kId3GenreCount entries would leave null pointers at the end, which GenreName must not
// turn into a string_view.
constexpr const char* kGenres[kId3GenreCount] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychadelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebob",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "Acapella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore",
    "Terror",
    "Indie",
    "Britpop",
    "Negerpunk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary C",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "JPop",
    "Synth Pop",
    "Sweetcorn Dub",
};

// Ids in the first column must have exactly four characters, because ScanId3v2Frames copies four
// bytes from what MapId3v22Id returns. TXXX is kOther although its id begins with T like the text
// frames.
constexpr Id3FrameRow kFrameTable[] = {
    {"AENC", "CRA", Id3FrameKind::kOther}, {"APIC", "PIC", Id3FrameKind::kPicture},
    {"ASPI", "", Id3FrameKind::kOther},    {"COMM", "COM", Id3FrameKind::kComment},
    {"COMR", "", Id3FrameKind::kOther},    {"ENCR", "", Id3FrameKind::kOther},
    {"EQUA", "EQU", Id3FrameKind::kOther}, {"EQU2", "", Id3FrameKind::kOther},
    {"ETCO", "ETC", Id3FrameKind::kOther}, {"GEOB", "GEO", Id3FrameKind::kOther},
    {"GRID", "", Id3FrameKind::kOther},    {"IPLS", "IPL", Id3FrameKind::kOther},
    {"LINK", "LNK", Id3FrameKind::kOther}, {"MCDI", "MCI", Id3FrameKind::kOther},
    {"MLLT", "MLL", Id3FrameKind::kOther}, {"OWNE", "", Id3FrameKind::kOther},
    {"PRIV", "", Id3FrameKind::kOther},    {"PCNT", "CNT", Id3FrameKind::kOther},
    {"POPM", "POP", Id3FrameKind::kOther}, {"POSS", "", Id3FrameKind::kOther},
    {"RBUF", "BUF", Id3FrameKind::kOther}, {"RVAD", "RVA", Id3FrameKind::kOther},
    {"RVA2", "", Id3FrameKind::kOther},    {"RVRB", "REV", Id3FrameKind::kOther},
    {"SEEK", "", Id3FrameKind::kOther},    {"SIGN", "", Id3FrameKind::kOther},
    {"SYLT", "SLT", Id3FrameKind::kOther}, {"SYTC", "STC", Id3FrameKind::kOther},
    {"TALB", "TAL", Id3FrameKind::kText},  {"TBPM", "TBP", Id3FrameKind::kText},
    {"TCOM", "TCM", Id3FrameKind::kText},  {"TCON", "TCO", Id3FrameKind::kText},
    {"TCOP", "TCR", Id3FrameKind::kText},  {"TDAT", "", Id3FrameKind::kText},
    {"TDEN", "", Id3FrameKind::kText},     {"TDLY", "TDY", Id3FrameKind::kText},
    {"TDOR", "", Id3FrameKind::kText},     {"TDRC", "", Id3FrameKind::kText},
    {"TDRL", "", Id3FrameKind::kText},     {"TDTG", "", Id3FrameKind::kText},
    {"TENC", "TEN", Id3FrameKind::kText},  {"TEXT", "TXT", Id3FrameKind::kText},
    {"TFLT", "TFT", Id3FrameKind::kText},  {"TIME", "TIM", Id3FrameKind::kText},
    {"TIPL", "", Id3FrameKind::kText},     {"TIT1", "TT1", Id3FrameKind::kText},
    {"TIT2", "TT2", Id3FrameKind::kText},  {"TIT3", "TT3", Id3FrameKind::kText},
    {"TKEY", "TKE", Id3FrameKind::kText},  {"TLAN", "TLA", Id3FrameKind::kText},
    {"TLEN", "TLE", Id3FrameKind::kText},  {"TMCL", "", Id3FrameKind::kText},
    {"TMED", "TMT", Id3FrameKind::kText},  {"TMOO", "", Id3FrameKind::kText},
    {"TOAL", "TOT", Id3FrameKind::kText},  {"TOFN", "TOF", Id3FrameKind::kText},
    {"TOLY", "TOL", Id3FrameKind::kText},  {"TOPE", "TOA", Id3FrameKind::kText},
    {"TORY", "TOR", Id3FrameKind::kText},  {"TOWN", "", Id3FrameKind::kText},
    {"TPE1", "TP1", Id3FrameKind::kText},  {"TPE2", "TP2", Id3FrameKind::kText},
    {"TPE3", "TP3", Id3FrameKind::kText},  {"TPE4", "TP4", Id3FrameKind::kText},
    {"TPOS", "TPA", Id3FrameKind::kText},  {"TPRO", "", Id3FrameKind::kText},
    {"TPUB", "TPB", Id3FrameKind::kText},  {"TRCK", "TRK", Id3FrameKind::kText},
    {"TRDA", "TRD", Id3FrameKind::kText},  {"TRSN", "", Id3FrameKind::kText},
    {"TRSO", "", Id3FrameKind::kText},     {"TSIZ", "TSI", Id3FrameKind::kText},
    {"TSOA", "", Id3FrameKind::kText},     {"TSOP", "", Id3FrameKind::kText},
    {"TSOT", "", Id3FrameKind::kText},     {"TSRC", "TRC", Id3FrameKind::kText},
    {"TSSE", "TSS", Id3FrameKind::kText},  {"TSST", "", Id3FrameKind::kText},
    {"TXXX", "TXX", Id3FrameKind::kOther}, {"TYER", "TYE", Id3FrameKind::kText},
    {"UFID", "UFI", Id3FrameKind::kOther}, {"USER", "", Id3FrameKind::kOther},
    {"USLT", "ULT", Id3FrameKind::kOther}, {"WCOM", "WCM", Id3FrameKind::kOther},
    {"WCOP", "WCP", Id3FrameKind::kOther}, {"WOAF", "WAF", Id3FrameKind::kOther},
    {"WOAR", "WAR", Id3FrameKind::kOther}, {"WOAS", "WAS", Id3FrameKind::kOther},
    {"WORS", "", Id3FrameKind::kOther},    {"WPAY", "", Id3FrameKind::kOther},
    {"WPUB", "WPB", Id3FrameKind::kOther}, {"WXXX", "WXX", Id3FrameKind::kOther},
};

// Folds byte by byte with tolower, so lengths must agree first. The casts to unsigned char are
// needed because tolower is undefined for the negative values a plain char can hold.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A syncsafe number; false when a byte has its top bit set.
bool Syncsafe32(const uint8_t* p, uint32_t* value) {
  // OR-ing the four bytes tests their top bits in one step. Each byte then gives 7 bits, 28 in
  // total: 00 00 02 01 is 2 * 128 + 1 = 257. On false the caller's value is left untouched.
  if ((p[0] | p[1] | p[2] | p[3]) & 0x80) return false;
  *value = uint32_t{p[0]} << 21 | uint32_t{p[1]} << 14 | uint32_t{p[2]} << 7 | p[3];
  return true;
}

// Reads exactly n bytes at the offset; a stream that ends first gives E_ID3_SHORT.
HRESULT ReadAt(ISeekableStream* stream, uint64_t offset, void* dst, uint32_t n) {
  // Seeks to an absolute offset first, so callers need not care where the stream stood before.
  // Only the end-of-file result is translated; other failures pass through unchanged.
  if (HRESULT hr = stream->Seek(offset); Failed(hr)) return hr;
  const HRESULT hr = ReadFully(stream, dst, n);
  return hr == E_END_OF_FILE ? E_ID3_SHORT : hr;
}

std::string Utf16ToUtf8(std::string_view data, bool big_endian) {
  std::u16string wide;
  wide.reserve(data.size() / 2);
  // Stops at the first zero unit, and the test on i + 1 leaves out an odd last byte. The bytes are
  // made unsigned before shifting so that values from 0x80 up are not sign-extended into the other
  // half: 41 00 read little-endian gives 0x0041.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const uint8_t a = static_cast<uint8_t>(data[i]), b = static_cast<uint8_t>(data[i + 1]);
    const char16_t unit = big_endian ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
    if (unit == 0) break;
    wide.push_back(unit);
  }
  return WideToUtf8(wide);
}

}  // namespace

// ---- Genres ----------------------------------------------------------------------------------

std::string_view GenreName(int index) { return index < 0 || index >= kId3GenreCount ? "" : kGenres[index]; }

// A linear search from 0, so the lowest index wins. The -1 for an unknown name is a value
// GenreName answers with an empty string.
int GenreIndex(std::string_view name) {
  for (int i = 0; i < kId3GenreCount; ++i) {
    if (EqualsNoCase(kGenres[i], name)) return i;
  }
  return -1;
}

// ---- Frame table -------------------------------------------------------------------------------

const Id3FrameRow* FindId3Frame(std::string_view id) {
  // The row returned is in static storage, so the pointer stays valid for the whole run and needs
  // no release.
  for (const Id3FrameRow& row : kFrameTable) {
    if (id == row.id) return &row;
  }
  return nullptr;
}

std::string_view MapId3v22Id(std::string_view id) {
  for (const Id3FrameRow& row : kFrameTable) {
    // Rows without a v2.2 id hold "" there; without the first test an empty id would match the
    // first such row. "TT2" gives "TIT2", and an unknown id falls through to "TXXX", so the result
    // has four characters in either case.
    if (row.id_v22[0] != 0 && id == row.id_v22) return row.id;
  }
  return "TXXX";
}

// ---- ID3v2 -------------------------------------------------------------------------------------

HRESULT ReadId3v2Header(ISeekableStream* stream, Id3v2Header* header, uint64_t* tag_size) {
  uint8_t b[10];
  // Only the three marker bytes are read first, so that a file of 3 to 9 bytes without the marker
  // is reported as having no tag and not as too short.
  if (HRESULT hr = ReadAt(stream, 0, b, 3); Failed(hr)) return hr;
  if (std::memcmp(b, "ID3", 3) != 0) return E_ID3V2_MISSING;
  if (HRESULT hr = ReadFully(stream, b + 3, 7); Failed(hr)) return hr == E_END_OF_FILE ? E_ID3_SHORT : hr;
  Id3v2Header h;
  h.major = b[3];
  h.revision = b[4];
  h.flags = b[5];
  // A top bit set in a size byte means this is no valid header, and neither *header nor *tag_size
  // has been written by then.
  if (!Syncsafe32(b + 6, &h.size)) return E_ID3V2_MISSING;
  *header = h;
  *tag_size = h.total_size();
  // The outputs are filled before the version is judged, so a caller that cannot read the frames
  // of a newer tag can still step over it by its size.
  return h.major >= 5 ? E_ID3V2_VERSION : S_OK;
}

namespace {

// Tags up to this size are read whole, in one read; larger ones piece by piece, so that a
// picture of megabytes is read only when a visitor asks for it.
constexpr uint64_t kWholeTagBytes = 64 * 1024;

// The bytes [0, end) of a tag: all in memory, or read from the stream through a window.
class TagBytes {
 public:
  // Nothing is read here; the first call of At fills the window. The stream is borrowed and has to
  // outlive this object.
  TagBytes(ISeekableStream* stream, uint64_t end) : stream_(stream), end_(end) {}
  // end_ is declared before whole_, and members are initialised in declaration order, so
  // whole.size() is taken before the string is moved away. Swapping the two declarations would
  // read the size of a moved-from string.
  explicit TagBytes(std::string whole) : end_(whole.size()), whole_(std::move(whole)), in_memory_(true) {}

  uint64_t end() const { return end_; }

  // The bytes [at, at + n) cut at the end; empty when they cannot be read. The view lasts
  // until the next call.
  std::string_view At(uint64_t at, size_t n) {
    // Must come before the subtraction below, which would wrap round for an offset past the end.
    if (at >= end_) return {};
    n = static_cast<size_t>(std::min<uint64_t>(n, end_ - at));
    if (in_memory_) return std::string_view(whole_).substr(static_cast<size_t>(at), n);
    // Served from the window only when the whole range lies in it; a range that sticks out causes
    // a fresh read starting at its own offset.
    if (at >= window_at_ && at + n <= window_at_ + window_.size()) {
      return std::string_view(window_).substr(static_cast<size_t>(at - window_at_), n);
    }
    // Reads ahead at least kWindow bytes, as far as the tag goes, so that the many small requests
    // for frame headers and single bytes share one read. A longer request sets its own length.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(n, kWindow), end_ - at));
    // This overwrites or reallocates the buffer behind earlier views, which is why callers copy
    // what they need before the next call.
    window_.resize(length);
    window_at_ = at;
    if (Failed(ReadAt(stream_, at, window_.data(), static_cast<uint32_t>(length)))) {
      // Without this, a later call could take the leftover bytes of a failed read for a valid
      // window.
      window_.clear();
      return {};
    }
    return std::string_view(window_).substr(0, n);
  }

 private:
  static constexpr size_t kWindow = 16 * 1024;
  ISeekableStream* stream_ = nullptr;
  uint64_t end_ = 0;
  std::string whole_;
  // When set, stream_ stays null, so At has to answer from whole_ before it reaches the stream.
  bool in_memory_ = false;
  std::string window_;
  // The tag offset of window_[0], meaningful only while window_ is not empty.
  uint64_t window_at_ = 0;
};

}  // namespace

// Works in stages: header, choice of in-memory or windowed access, extended header, then a loop
// with one frame per turn. pos is the tag offset of the next unread header and moves on only after
// a frame was handed over, so wherever the loop stops, pos marks the end of the good frames.
HRESULT ScanId3v2Frames(ISeekableStream* stream, Id3FrameVisitor* visitor, Id3v2Scan* scan) {
  *scan = Id3v2Scan();
  Id3v2Header header;
  uint64_t tag_size = 0;
  const HRESULT hr = ReadId3v2Header(stream, &header, &tag_size);
  // A too new version is let through for the moment, because its header and size are still
  // reported in *scan before the failure is returned.
  if (Failed(hr) && hr != E_ID3V2_VERSION) return hr;
  uint64_t file_size = 0;
  if (HRESULT size_hr = stream->GetSize(&file_size); Failed(size_hr)) return size_hr;
  scan->header = header;
  scan->found = true;
  scan->tag_size = tag_size;
  scan->within_file = tag_size <= file_size;
  if (Failed(hr)) return hr;

  if (!visitor) return S_OK;

  // The frames' part of the tag, as far as the file holds it.
  const uint64_t body_end = std::min<uint64_t>(10 + uint64_t{header.size}, file_size);
  // Up to version 3 the flag covers the whole body, frame headers included, so it has to be undone
  // before any frame size can be followed. Version 4 applies it to frame bodies, which
  // Id3FrameContent handles.
  const bool unsync_whole = header.major <= 3 && (header.flags & kId3TagUnsync);
  TagBytes bytes(stream, body_end);
  bool in_file = true;
  // An unsynchronised tag is loaded whole whatever its size, since removing bytes shifts
  // everything after them and a window over the file could not follow that.
  if (unsync_whole || body_end <= kWholeTagBytes) {
    std::string tag(static_cast<size_t>(body_end), '\0');
    // The header's place is kept in the buffer so that its offsets equal those of the tag. Only
    // the marker is filled in; the scan starts at 10 and does not look at the rest.
    std::memcpy(tag.data(), "ID3", 3);
    if (body_end > 10) {
      if (HRESULT read_hr = ReadAt(stream, 10, tag.data() + 10, static_cast<uint32_t>(body_end - 10));
          Failed(read_hr)) {
        return read_hr;
      }
    }
    if (unsync_whole) {
      std::string body = RemoveUnsync(std::string_view(tag).substr(10));
      // Equal lengths mean that no byte was removed, so offsets in the buffer are still offsets in
      // the file. Otherwise frames are marked as moved and frames_end stays 0.
      in_file = body.size() == tag.size() - 10;
      tag.resize(10);
      tag += body;
    }
    bytes = TagBytes(std::move(tag));
  }
  const uint64_t end = bytes.end();
  // One byte, 0 past the end or when unreadable.
  const auto byte_at = [&](uint64_t at) -> uint8_t {
    const std::string_view b = bytes.At(at, 1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
  };
  uint64_t pos = 10;

  if (header.flags & kId3TagExtended) {
    if (header.major == 2) return S_OK;  // version 2 used this bit for a compression never defined
    if (pos + 4 > end) return S_OK;
    const std::string_view ext = bytes.At(pos, 4);
    if (ext.size() < 4) return S_OK;
    const auto* e = reinterpret_cast<const uint8_t*>(ext.data());
    uint32_t extended = 0;
    // The two versions count differently. Version 3 stores a plain number that leaves out its own
    // four bytes, version 4 a syncsafe one that includes them: a stored 6 moves pos from 10 to 20
    // in version 3, but to 16 in version 4.
    if (header.major == 3) {
      extended = 4 + Be32(e);
    } else if (!Syncsafe32(e, &extended)) {
      return S_OK;
    }
    pos += extended;
  }

  // Version 2 headers are a 3-byte id and a 3-byte size; later ones are a 4-byte id, a 4-byte size
  // and two flag bytes.
  const uint32_t header_length = header.major == 2 ? 6 : 10;
  // Versions 0 and 1 leave here with S_OK, no frames and frames_end 0; 5 and above were already
  // turned away.
  if (header.major < 2 || header.major > 4) return S_OK;
  while (pos + header_length <= end) {
    const std::string_view head = bytes.At(pos, header_length);
    // No frame id starts with a zero byte, so one here is the start of the padding.
    if (head.size() < header_length || head[0] == 0) break;
    uint8_t h[10] = {};
    std::memcpy(h, head.data(), header_length);  // `head` does not outlive the next At
    Id3v2Frame frame;
    frame.major = header.major;
    frame.tag_flags = header.flags;
    frame.position_in_file = in_file;
    uint32_t size;
    if (header.major == 2) {
      std::memcpy(frame.raw_id, h, 3);
      const std::string_view mapped = MapId3v22Id(std::string_view(frame.raw_id, 3));
      std::memcpy(frame.id, mapped.data(), 4);
      // A plain 24-bit number, not a syncsafe one: 00 01 02 is 258. The flag fields keep their
      // zero defaults, as this version has none.
      size = uint32_t{h[3]} << 16 | uint32_t{h[4]} << 8 | h[5];
    } else {
      std::memcpy(frame.raw_id, h, 4);
      std::memcpy(frame.id, h, 4);
      if (header.major == 4) {
        // Some taggers wrote version 4 sizes as plain numbers. Where the syncsafe reading
        // does not end on a frame boundary (the next frame's id, padding or the end of the
        // tag) and the plain one does, the plain one is meant.
        const auto lands = [&](uint64_t length) {
          // Calculated in 64 bits, so a plain size near 4 GB cannot wrap round and seem to land
          // inside the tag.
          const uint64_t next = pos + header_length + length;
          if (next > end) return false;
          // byte_at also gives 0 for an unreadable byte, so such a place counts as padding.
          if (next == end || byte_at(next) == 0) return true;
          if (next + 4 > end) return false;
          const std::string_view id = bytes.At(next, 4);
          if (id.size() < 4) return false;
          for (char c : id) {
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
          }
          return true;
        };
        // Below 128 both readings agree. The bytes 00 00 01 00 are 128 as syncsafe and 256 as
        // plain, and the landing place decides. 00 00 00 C8 has a top bit set, so only the plain
        // 200 is possible, and the scan ends if that does not land.
        uint32_t syncsafe = 0;
        const bool syncsafe_ok = Syncsafe32(h + 4, &syncsafe);
        const uint32_t plain = Be32(h + 4);
        if (syncsafe_ok && lands(syncsafe)) {
          size = syncsafe;
        } else if (lands(plain)) {
          size = plain;
        } else if (syncsafe_ok) {
          // Neither reading lands, but the syncsafe form is the standard one and is kept; the
          // range check below still applies to it.
          size = syncsafe;
        } else {
          break;
        }
      } else {
        size = Be32(h + 4);
      }
      frame.status_flags = h[8];
      frame.format_flags = h[9];
    }
    const uint64_t data = pos + header_length;
    // pos still stands at this frame's header, so frames_end will point to the frame that was
    // refused and not behind it.
    if (size == 0 || data + size > end) break;
    frame.size = size;
    frame.data_position = data;
    // The frame must be filled in by now, since the visitor decides from it how much it wants. A
    // limit of 0 is allowed and gives OnFrame an empty body.
    const uint32_t wanted = std::min(size, visitor->BodyLimit(frame));
    const std::string_view body = bytes.At(data, wanted);
    if (body.size() < wanted) break;  // unreadable
    // The view points into the buffer of `bytes` and is good only during this call; a visitor that
    // keeps the body has to copy it.
    visitor->OnFrame(frame, body);
    // Steps over the whole stored body, however little of it the visitor asked for.
    pos = data + size;
  }
  // The frames read and the zero padding after them.
  while (pos < end && byte_at(pos) == 0) ++pos;
  // An extended header's size can carry pos past the end, hence the minimum.
  scan->frames_end = in_file ? std::min(pos, end) : 0;
  return S_OK;
}

// Expects the stored body as OnFrame receives it. Version 2 frames have no flags and are copied as
// they are. For version 3 nothing is unsynchronised here, because the scan has already undone that
// for the whole tag; doing it again would remove genuine zero bytes.
bool Id3FrameContent(const Id3v2Frame& frame, std::string_view body, std::string* content) {
  size_t skip = 0;
  bool unsync = false;
  if (frame.major == 3) {
    if (frame.format_flags & 0xC0) return false;  // compressed, encrypted
    if (frame.format_flags & 0x20) skip += 1;     // group id
  } else if (frame.major == 4) {
    if (frame.format_flags & 0x0C) return false;  // compressed, encrypted
    if (frame.format_flags & 0x40) skip += 1;     // group id
    // The prefixes add up: version 4 flags 0x41 mean a group byte and a length of four bytes, so 5
    // bytes are dropped.
    if (frame.format_flags & 0x01) skip += 4;     // data length indicator
    unsync = (frame.format_flags & 0x02) || (frame.tag_flags & kId3TagUnsync);
  }
  // A body cut short by BodyLimit can be smaller than its prefixes, and remove_prefix past the end
  // is undefined.
  if (skip > body.size()) return false;
  body.remove_prefix(skip);
  *content = unsync ? RemoveUnsync(body) : std::string(body);
  return true;
}

std::string RemoveUnsync(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back(data[i]);
    // Skips one zero directly after 0xFF and no more: FF 00 00 becomes FF 00. A 0xFF in last place
    // is kept.
    if (static_cast<uint8_t>(data[i]) == 0xFF && i + 1 < data.size() && data[i + 1] == 0) ++i;
  }
  return out;
}

// Switches on the encoding byte; for an unknown one *utf8 is left unchanged. Encoding 3 is passed
// on as stored, without a check that it is well-formed.
bool DecodeId3Text(uint8_t encoding, std::string_view data, std::string* utf8) {
  switch (encoding) {
    case 0:
    case 3: {
      const size_t zero = data.find('\0');
      if (zero != std::string_view::npos) data = data.substr(0, zero);
      *utf8 = encoding == 0 ? Latin1ToUtf8(data) : std::string(data);
      return true;
    }
    case 1:
    case 2: {
      // Only the starting assumption: a byte-order mark overrides it, for encoding 2 as well, and
      // is removed so that it does not become part of the text.
      bool big_endian = encoding == 2;
      if (data.size() >= 2) {
        const uint8_t a = static_cast<uint8_t>(data[0]), b = static_cast<uint8_t>(data[1]);
        if (a == 0xFF && b == 0xFE) {
          big_endian = false;
          data.remove_prefix(2);
        } else if (a == 0xFE && b == 0xFF) {
          big_endian = true;
          data.remove_prefix(2);
        }
      }
      *utf8 = Utf16ToUtf8(data, big_endian);
      return true;
    }
    default: return false;
  }
}

// Tells a caller where the field after a terminated text begins. Steps of two keep the search on
// unit boundaries: in 41 00 00 42 the zeros in the middle belong to two different units. For 41 00
// 00 00 42 00 the result is 4.
size_t Id3TextExtent(uint8_t encoding, std::string_view data) {
  if (encoding == 1 || encoding == 2) {
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i] == 0 && data[i + 1] == 0) return i + 2;
    }
    return data.size();
  }
  const size_t zero = data.find('\0');
  return zero == std::string_view::npos ? data.size() : zero + 1;
}

// ---- ID3v1 and Lyrics3 -----------------------------------------------------------------------

std::string Id3v1FieldText(std::string_view field) {
  // The cut at the zero comes before the trimming, so spaces in front of the zero are removed too
  // and anything behind it is ignored.
  const size_t zero = field.find('\0');
  if (zero != std::string_view::npos) field = field.substr(0, zero);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  return LegacyTextToUtf8(field);
}

HRESULT ReadId3v1Tag(ISeekableStream* stream, Id3TagMap* map, uint64_t* trailer) {
  uint64_t size = 0;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  // Also keeps size - 128 below from wrapping round.
  if (size < 128) return E_ID3_SHORT;
  char tag[128];
  if (HRESULT hr = ReadAt(stream, size - 128, tag, sizeof tag); Failed(hr)) return hr;
  if (std::memcmp(tag, "TAG", 3) != 0) return E_ID3V1_MISSING;
  *trailer = 128;
  // With a null map the call only detects the tag, *trailer being set already.
  if (!map) return S_OK;
  const std::string_view t(tag, sizeof tag);
  // Offsets follow from the fixed layout: 3 + 30 = 33, then 63, 93, 97 and 127, where the genre
  // byte sits.
  const struct {
    const char* key;
    size_t at, length;
  } kFields[] = {{"1TIT", 3, 30}, {"1ART", 33, 30}, {"1ALB", 63, 30}, {"1YER", 93, 4}, {"1COM", 97, 30}};
  for (const auto& f : kFields) {
    std::string text = Id3v1FieldText(t.substr(f.at, f.length));
    // Empty fields are left out so that they do not occupy a key, as AddId3Tag keeps the first
    // value it is given.
    if (!text.empty()) AddId3Tag(map, f.key, std::move(text));
  }
  // ID3v1.1 puts a track number in the last comment byte, marked by a zero before it. That zero
  // also ends the comment text, so the number does not leak into it. The cast makes byte 0xC8 read
  // "200" and not a negative number.
  if (tag[125] == 0 && tag[126] != 0) AddId3Tag(map, "1TNR", std::to_string(static_cast<uint8_t>(tag[126])));
  // Genre bytes 0..148 name a genre (the writer stores every one of them); 255 is none.
  const std::string_view genre = GenreName(static_cast<uint8_t>(tag[127]));
  if (!genre.empty()) AddId3Tag(map, "1CON", std::string(genre));
  return S_OK;
}

// Call it after ReadId3v1Tag, with *trailer at 0 if that found nothing, since the search ends
// where *trailer begins. Any failure or mismatch leaves *trailer as it was.
void FindLyrics3Block(ISeekableStream* stream, uint64_t* trailer) {
  uint64_t size = 0;
  if (Failed(stream->GetSize(&size)) || size < *trailer || size - *trailer < 15) return;
  char end[15];
  if (Failed(ReadAt(stream, size - *trailer - 15, end, sizeof end))) return;
  if (std::memcmp(end + 6, "LYRICS", 6) != 0) return;
  uint64_t c = 0;
  // The footer starts with six decimal digits giving the length of the block without the footer.
  for (int i = 0; i < 6; ++i) {
    if (end[i] < '0' || end[i] > '9') return;
    c = c * 10 + static_cast<uint64_t>(end[i] - '0');
  }
  // Ensures that the block starts after offset 0, so the subtraction below cannot wrap. With a
  // size of 10000, a trailer of 128 and "000100", the block starts at 10000 - 128 - 100 - 15 =
  // 9757 and *trailer becomes 243.
  if (*trailer + c + 15 >= size) return;
  char begin[11];
  if (Failed(ReadAt(stream, size - *trailer - c - 15, begin, sizeof begin))) return;
  // The block runs from "LYRICSBEGIN" to the end of its 15-byte footer (size and "LYRICS200").
  if (std::memcmp(begin, "LYRICSBEGIN", 11) == 0) *trailer += c + 15;
}

// ---- Tag map ---------------------------------------------------------------------------------

void AddId3Tag(Id3TagMap* map, std::string_view key, std::string text) {
  if (key == "TCON") {
    // "(17)" and "(17)Rock" name an ID3v1 genre by number.
    if (text.size() >= 2 && text[0] == '(') {
      size_t i = 1;
      const bool negative = i < text.size() && text[i] == '-';
      if (negative || (i < text.size() && text[i] == '+')) ++i;
      const size_t digits = i;
      long value = 0;
      // The limit stops long digit runs before they overflow; a value that reaches it is outside
      // the table anyway and gives an empty name.
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < 1000) {
        value = value * 10 + (text[i] - '0');
        ++i;
      }
      // The name replaces the whole text, so "(9)Doom" becomes "Metal". "(200)" becomes empty and
      // is not added, which leaves the key free for a later value. Without digits, as in "(abc)",
      // the text stays as it is.
      if (i > digits) text = std::string(GenreName(negative ? -static_cast<int>(value) : static_cast<int>(value)));
    }
    if (text.empty()) return;
  } else if (key == "1YER") {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    long value = 0;
    const size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < 100000) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    // The number only decides whether the text is added. What is stored is the text itself, with
    // leading spaces and anything after the digits.
    if (i == digits || value < 1) return;
  }
  // emplace does nothing when the key exists, so the order in which a reader adds its tags sets
  // their priority.
  map->emplace(std::string(key), std::move(text));
}

// ---- StreamWindow ------------------------------------------------------------------------------

HRESULT StreamWindow::Read(void* dst, uint32_t length, uint32_t* count) {
  *count = 0;
  // The inner stream is positioned anew on every call, because its other users may have moved it
  // in between.
  if (HRESULT hr = inner_->Seek(base_ + position_); Failed(hr)) return hr;
  // Cannot wrap, as Seek and the transfers keep position_ at or below length_.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, length_ - position_));
  if (n == 0) return S_FALSE;
  uint32_t got = 0;
  const HRESULT hr = inner_->Read(dst, n, &got);
  if (Failed(hr)) return hr;
  // Keeps position_ inside the window even if the inner stream reports more than was asked.
  got = std::min(got, n);
  position_ += got;
  *count = got;
  // Compared with the requested length, not with n: at position 90 of a 100-byte window a read of
  // 20 gives 10 bytes and S_FALSE.
  return got < length ? S_FALSE : S_OK;
}

HRESULT StreamWindow::Write(const void* src, uint32_t length, uint32_t* count) {
  *count = 0;
  if (HRESULT hr = inner_->Seek(base_ + position_); Failed(hr)) return hr;
  // The window does not grow: what lies beyond its end is not written. The result is the inner
  // stream's, so a cut shows only in *count.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, length_ - position_));
  uint32_t put = 0;
  const HRESULT hr = inner_->Write(src, n, &put);
  if (Failed(hr)) return hr;
  put = std::min(put, n);
  position_ += put;
  *count = put;
  return hr;
}

HRESULT StreamWindow::Tell(uint64_t* position) {
  *position = position_;
  return S_OK;
}

HRESULT StreamWindow::Seek(uint64_t position) {
  position = std::min(position, length_);
  // position_ changes only after the inner seek succeeded, so a failure leaves the window where it
  // was.
  if (HRESULT hr = inner_->Seek(base_ + position); Failed(hr)) return hr;
  position_ = position;
  return S_OK;
}

HRESULT StreamWindow::SeekBy(int64_t distance) {
  uint64_t target;
  if (distance < 0) {
    // Negating the lowest int64_t directly would overflow. Adding 1 before and after avoids that:
    // -5 gives 4 + 1 = 5.
    const uint64_t back = static_cast<uint64_t>(-(distance + 1)) + 1;
    target = back > position_ ? 0 : position_ - back;
  } else {
    // The distance is cut to length_ before the addition, which holds the sum to at most twice the
    // length.
    target = std::min(length_, position_ + std::min(static_cast<uint64_t>(distance), length_));
  }
  return Seek(target);
}

HRESULT StreamWindow::GetSize(uint64_t* size) {
  *size = length_;
  return S_OK;
}

}  // namespace ostak

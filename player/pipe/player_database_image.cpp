// PlayerDatabaseImage: records to and from attribute sets, the full build of the image (category
// chains, track and list records, file-id table), reading records back from a player's image
// with every position checked, and the reader with its cursors.
#include "player/pipe/player_database_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/attribute_bag.h"
#include "core/char_class.h"
#include "core/codec_table.h"
#include "core/collation.h"
#include "core/text.h"

namespace ostak {
namespace {

// The first six categories carry the same numbers as track fields 0 to 5. Each name becomes the
// text of its category's first heading node, and Enumerate reads the last two back as the type of
// a list record, so changing them changes that type.
const char* const kCategoryNames[kImageCategoryCount] = {"title", "source", "artist",   "genre",
                                                         "year",  "date",   "playlist", "pako"};

// Track fields: 0 title, 1 source, 2 artist, 3 genre, 4 year, 5 ctime hours, 6 track number,
// 7 comment, 8 length >> 20, 9 length & 0xFFFFF, 10 duration s, 11 bit rate, 12 channels,
// 13 tune type, 14 fid_generation, 15 rid.
constexpr int32_t kFieldTypes[kImageTrackFieldCount] = {
    kImageString, kImageString, kImageString, kImageString, kImageNumber, kImageNumber, kImageNumber, kImageString,
    kImageNumber, kImageNumber, kImageNumber, kImageNumber, kImageNumber, kImageNumber, kImageNumber, kImageBytes16};

// Sort chains of categories 0 to 5 (track fields).
const std::vector<int> kSortChains[6] = {{0, 2, 1, 6}, {1, 6}, {2, 1, 6}, {3, 0, 2, 1, 6}, {4, 0, 2, 1, 6}, {5, 1, 6}};

// Bit 23, the top bit of a 24-bit word. It shares track field 11 with the bit rate, which keeps
// the lower 23 bits.
constexpr uint32_t kVariableBitRate = 0x800000;

// Compares byte by byte once the lengths agree. The casts matter because std::tolower is undefined
// for negative char values.
bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns -1 for a character that is no hex digit, which AddOne uses to reject a rid.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives a negative, zero or positive order for one field: folded text for strings, unsigned order
// for numbers. No sort chain names the rid field.
int32_t CompareTrackField(const PlayerDatabaseImage::Track& a, const PlayerDatabaseImage::Track& b, int field) {
  if (kFieldTypes[field] == kImageString)
    return CompareFolded(a.strings[field].c_str(), b.strings[field].c_str(), nullptr);
  if (a.numbers[field] == b.numbers[field]) return 0;
  return a.numbers[field] < b.numbers[field] ? -1 : 1;
}

// The image under construction.
class Words {
 public:
  explicit Words(size_t reserve) { w_.reserve(reserve); }
  uint32_t size() const { return static_cast<uint32_t>(w_.size()); }
  // Values are cut to 24 bits because Build writes three bytes for each word.
  void Push(uint32_t v) { w_.push_back(v & 0xFFFFFF); }
  // Fills in a link or header word that was pushed earlier as a placeholder. The position must
  // already exist.
  void Set(uint32_t at, uint32_t v) { w_[at] = v & 0xFFFFFF; }
  // NUL-terminated, zero-padded to whole words.
  void PushText(const std::string& s) { PushBytes(s.c_str(), std::strlen(s.c_str()) + 1, 0); }
  // Packs three bytes to a word, lowest byte first, and tops up the last word with the fill byte.
  // "abc" with its NUL is 4 bytes and takes 2 words; a 16-byte rid takes 6 words, the last holding
  // two fill bytes.
  void PushBytes(const char* p, size_t n, uint8_t fill) {
    for (size_t i = 0; i < n; i += 3) {
      uint32_t v = 0;
      for (size_t k = 0; k < 3; ++k) {
        uint8_t b = i + k < n ? static_cast<uint8_t>(p[i + k]) : fill;
        v |= uint32_t{b} << (8 * k);
      }
      w_.push_back(v);
    }
  }
  std::vector<uint32_t>& raw() { return w_; }

 private:
  std::vector<uint32_t> w_;
};

}  // namespace

// ---- tune types and headings ----

int32_t TuneTypeFromStrings(const std::string& type, const std::string& codec, const std::string& drm) {
  // The drm string counts for wma alone. A tune with an unlisted codec and an unlisted type both
  // give 10.
  if (EqualNoCase(type, "tune")) {
    if (EqualNoCase(codec, "mp3")) return 0;
    if (EqualNoCase(codec, "wma")) return drm.empty() ? 1 : 2;
    if (EqualNoCase(codec, "aac")) return 3;
    if (EqualNoCase(codec, "aclp")) return 4;
    return 10;
  }
  if (EqualNoCase(type, "i2c")) return 5;
  if (EqualNoCase(type, "binary")) return 6;
  if (EqualNoCase(type, "playlist")) return 7;
  if (EqualNoCase(type, "pako")) return 8;
  return 10;
}

// The table index is the code, so its order must match TuneTypeFromStrings. Code 10 lies outside
// it and yields three empty strings, and a wma tune with any drm string comes back with "msasf".
void TuneTypeToStrings(int32_t code, std::string* type, std::string* codec, std::string* drm) {
  static const char* const kTable[][3] = {
      {"tune", "mp3", ""}, {"tune", "wma", ""}, {"tune", "wma", "msasf"}, {"tune", "aac", ""}, {"tune", "aclp", ""},
      {"i2c", "", ""},     {"binary", "", ""},  {"playlist", "", ""},     {"pako", "", ""},    {"preferences", "", ""}};
  if (code >= 0 && code < 10) {
    *type = kTable[code][0];
    *codec = kTable[code][1];
    *drm = kTable[code][2];
  } else {
    type->clear();
    codec->clear();
    drm->clear();
  }
}

// Names the heading a value is browsed under, from the text or, for years, from the number. An
// empty result means no heading of its own: Build then leaves the value under the current heading,
// as for genre and date.
std::string BrowseHeadingLabel(int category, const std::string& text, uint32_t number) {
  switch (category) {
    case 0:
    case 1:
    case 2:
    case 6:
    case 7: {
      // The first letter or digit by its Unicode class, folded as the sort folds it (so that
      // "élan" stays under the heading of "Eagle" and a heading's values stay together), then
      // upper-cased with the full mapping.
      const char* p = text.c_str();
      const char* end = p + std::strlen(p);
      while (p < end) {
        const int32_t cp = DecodeUtf8Char(&p, end);
        // Characters that are neither letters nor digits are passed over, so leading punctuation
        // or spaces do not decide the heading.
        if (cp <= 0 || !IsLetterOrDigit(static_cast<uint32_t>(cp))) continue;
        uint32_t letter = static_cast<uint32_t>(cp);
        // FoldCodeUnit takes a 16-bit unit, so code points above 0xFFFF go to the upper-casing
        // unfolded.
        if (letter <= 0xFFFF) {
          const uint32_t folded = FoldCodeUnit(static_cast<uint16_t>(letter));
          if (folded != 0) letter = folded;  // modifier letters, which the sort skips, stay
        }
        std::string label;
        AppendUpperCase(&label, letter);
        return label;
      }
      // Reached when the text is empty or holds no letter or digit at all.
      return "?";
    }
    case 4: {
      // Dividing by ten and appending "0s" gives the decade: 1987 becomes 198 and then "1980s",
      // and year 0 becomes "0000s". The limit keeps the label at four digits.
      if (number > 9998) return std::string();
      char buf[16];
      std::snprintf(buf, sizeof buf, "%03u0s", number / 10);
      return buf;
    }
    default: return std::string();
  }
}

// ---- reader ----

int32_t PlayerDatabaseReader::Attach(const uint8_t* image, size_t bytes) {
  // The pointer is kept and the bytes are not copied, so the buffer must stay alive and in place
  // for as long as the reader is used.
  image_ = image;
  words_ = static_cast<uint32_t>(std::min<size_t>(bytes / 3, UINT32_MAX));
  // words_ has to be set before this line, since Word checks its position against it. One or two
  // bytes left over after the last whole word are ignored.
  valid_ = image_ && words_ >= 2 && Word(0) == kImageMagic && Word(1) == kImageVersion;
  return valid_ ? kImageOk : kImageInvalid;
}

// Bytes are stored lowest first, so 01 02 03 reads as 0x030201. A position outside the image gives
// kImageNone instead of a read, and the 64-bit parameter lets callers add offsets taken from the
// image without wrapping.
uint32_t PlayerDatabaseReader::Word(uint64_t position) const {
  if (!image_ || position >= words_) return kImageNone;
  const uint8_t* p = image_ + position * 3;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

// The search for the NUL stops at the end of the image, so an unterminated text runs to that end.
// A position outside the image gives an empty string.
std::string PlayerDatabaseReader::Text(uint32_t position, uint32_t* taken) const {
  std::string out;
  if (image_ && position < words_) {
    const char* start = reinterpret_cast<const char*>(image_) + size_t{position} * 3;
    size_t limit = (size_t{words_} - position) * 3;
    const void* nul = std::memchr(start, 0, limit);
    out.assign(start, nul ? static_cast<const char*>(nul) - start : limit);
  }
  // Counts the words PushText used, NUL included: 2 characters take 1 word, 3 characters take 2.
  // GetField steps over a text by this number.
  if (taken) *taken = static_cast<uint32_t>((out.size() + 1 + 2) / 3);
  return out;
}

int32_t PlayerDatabaseReader::FieldType(int32_t field) {
  return field >= 0 && field < kImageTrackFieldCount ? kFieldTypes[field] : -1;
}

// Categories 0 to 5 are sorted by the track field of the same number; 6 and 7 hold list names,
// which are strings.
int32_t PlayerDatabaseReader::CategoryType(int32_t category) {
  if (category < 0 || category >= kImageCategoryCount) return -1;
  if (category >= 6) return kImageString;
  return kFieldTypes[category];
}

// The file-id table is a count followed by one position for each multiple of 16. Fid 0x30 is slot
// 3, so its position is the word at table + 1 + 3.
int32_t PlayerDatabaseReader::FindRecord(uint32_t fid, uint32_t* position, bool* list) const {
  if (!valid_) return kImageInvalid;
  const uint32_t table = Word(2);
  const uint32_t count = Word(table);
  if (table == kImageNone || count == kImageNone) return kImageAbsent;
  // A table that claims more slots than the image holds is not used.
  if (uint64_t{table} + 1 + count > words_) return kImageAbsent;
  const uint32_t slot = fid / 16;
  if (fid % 16 != 0 || slot >= count) return kImageAbsent;
  const uint32_t p = Word(uint64_t{table} + 1 + slot);
  // An empty slot marks an id with no record, so gaps between file ids are normal.
  if (p == kImageNone) return kImageAbsent;
  *list = (p & kImageListFlag) != 0;
  *position = p & ~kImageListFlag;
  return kImageOk;
}

// A value node is next link, previous link, record count n, n file ids, then the value. With n = 2
// a node at 100 has its value at 105.
int32_t PlayerDatabaseReader::ReadNodeValue(uint32_t node, int32_t type, ImageValue* out) const {
  *out = ImageValue{};
  if (node == kImageNone || node >= words_) return kImageAbsent;
  const uint32_t n = Word(uint64_t{node} + 2);
  const uint64_t at = uint64_t{node} + 3 + n;
  // A count that was read from outside the image, or one that pushes the value past its end,
  // leaves the output empty.
  if (n == kImageNone || at >= words_) return kImageAbsent;
  if (type == kImageNumber) {
    out->number = Word(at);
  } else {
    out->text = Text(static_cast<uint32_t>(at));
  }
  return kImageOk;
}

// Reads one field of a track or list record. Fields 0 to 5 of a track, and the name of a list, are
// not in the record itself but in the value node it points to.
int32_t PlayerDatabaseReader::GetField(uint32_t fid, int32_t field, ImageValue* out) const {
  if (!valid_) return kImageInvalid;
  if (field < 0 || field >= kImageTrackFieldCount) return kImageBadArgument;
  uint32_t pos = 0;
  bool list = false;
  int32_t found = FindRecord(fid, &pos, &list);
  if (found != kImageOk) return found;
  *out = ImageValue{};
  if (list) {
    // A list record holds value node, heading node, kind, high length and low length. Fields 1 to
    // 3 are therefore at pos + 2 to pos + 4, hence field + 1.
    if (field == 0) return ReadNodeValue(Word(pos), kImageString, out);
    if (field > 3) return kImageBadArgument;
    out->number = Word(uint64_t{pos} + field + 1);
    return kImageOk;
  }
  // The record begins with a value node and a heading node for each of six categories, so the
  // value node of field f is at pos + 2 * f and the inline fields start at pos + 12.
  if (field < 6) return ReadNodeValue(Word(uint64_t{pos} + 2 * field), kFieldTypes[field], out);
  uint64_t p = uint64_t{pos} + 12;
  // The comment (field 7) has a variable length, so later fields are found by walking over the
  // earlier ones. With the comment "hi", which takes one word, field 8 is at pos + 14.
  for (int f = 6; f <= field; ++f) {
    const int32_t type = kFieldTypes[f];
    if (f == field) {
      if (type == kImageNumber) {
        out->number = Word(p);
      } else if (type == kImageString) {
        out->text = p < words_ ? Text(static_cast<uint32_t>(p)) : std::string();
      } else {
        // Undoes PushBytes: byte b is in word b / 3. The two fill bytes of the sixth word are not
        // read.
        out->text.assign(16, '\0');
        for (size_t b = 0; b < 16; ++b) {
          uint32_t w = Word(p + b / 3);
          out->text[b] = static_cast<char>(w >> (8 * (b % 3)));
        }
      }
      return kImageOk;
    }
    if (type == kImageNumber) {
      p += 1;
    } else if (type == kImageString) {
      uint32_t taken = 1;
      if (p < words_) Text(static_cast<uint32_t>(p), &taken);
      p += taken;
    } else {
      p += 6;
    }
  }
  return kImageOk;
}

// Places a cursor on a category's chain. Mode 0 walks value nodes, mode 1 walks the records inside
// them, and mode 2 walks headings. An empty category gives kImageAbsent.
int32_t PlayerDatabaseReader::Start(ImageCursor* cursor, int32_t mode, int32_t category) const {
  if (!valid_) return kImageInvalid;
  if (mode < 0 || mode > 2 || category < 0 || category >= kImageCategoryCount) return kImageBadArgument;
  cursor->mode = mode;
  cursor->category = category;
  cursor->index = 0;
  cursor->node = Word(mode == 2 ? 5 + 2 * category : 4 + 2 * category);
  if (mode == 1) {
    // Skip value nodes that carry no record.
    uint32_t steps = 0;
    // The step count ends the skip even if damaged links form a loop.
    while (cursor->node != kImageNone && Word(uint64_t{cursor->node} + 2) == 0 && steps++ < words_) {
      cursor->node = Word(cursor->node);
    }
  }
  return cursor->node == kImageNone || cursor->node >= words_ ? kImageAbsent : kImageOk;
}

// Moves to the next node, or in mode 1 first through the file ids of the current node. A walk
// along a looped chain would not end by itself, so Enumerate also limits its steps to the number
// of words.
int32_t PlayerDatabaseReader::Next(ImageCursor* cursor) const {
  if (!valid_) return kImageInvalid;
  if (cursor->node == kImageNone || cursor->node >= words_) return kImageAbsent;
  if (cursor->mode == 1) {
    const uint32_t n = Word(uint64_t{cursor->node} + 2);
    if (n != kImageNone && cursor->index + 1 < n) {
      ++cursor->index;
      return kImageOk;
    }
    // The index counts within one node and must restart before the cursor moves on.
    cursor->index = 0;
    uint32_t steps = 0;
    do {
      cursor->node = Word(cursor->node);
    } while (cursor->node != kImageNone && Word(uint64_t{cursor->node} + 2) == 0 && steps++ < words_);
  } else {
    cursor->node = Word(cursor->node);
  }
  return cursor->node == kImageNone || cursor->node >= words_ ? kImageAbsent : kImageOk;
}

int32_t PlayerDatabaseReader::GetValue(const ImageCursor& cursor, ImageValue* out) const {
  if (!valid_) return kImageInvalid;
  if (cursor.node == kImageNone || cursor.node >= words_) return kImageAbsent;
  if (cursor.mode == 2) {
    *out = ImageValue{};
    // A heading node is next link, previous link, text. If the text would start past the end,
    // passing words_ makes Text return an empty string.
    out->text = Text(cursor.node + 2 < words_ ? cursor.node + 2 : words_);
    return kImageOk;
  }
  return ReadNodeValue(cursor.node, CategoryType(cursor.category), out);
}

// Only a mode 1 cursor keeps an index into a node's file ids, so the other modes are refused.
int32_t PlayerDatabaseReader::GetRecord(const ImageCursor& cursor, uint32_t* fid) const {
  if (!valid_) return kImageInvalid;
  if (cursor.mode != 1) return kImageWrongMode;
  if (cursor.node == kImageNone || cursor.node >= words_) return kImageAbsent;
  const uint32_t n = Word(uint64_t{cursor.node} + 2);
  if (n == kImageNone || cursor.index >= n) return kImageAbsent;
  *fid = Word(uint64_t{cursor.node} + 3 + cursor.index);
  return *fid == kImageNone ? kImageAbsent : kImageOk;
}

// ---- records ----

PlayerDatabaseImage::PlayerDatabaseImage() { Rebuild(); }

// A file id lives in at most one of the three maps; AddOne keeps this true by erasing it from all
// of them before storing.
bool PlayerDatabaseImage::Has(uint32_t fid) const {
  return tracks_.count(fid) || playlists_.count(fid) || pakos_.count(fid);
}

HRESULT PlayerDatabaseImage::AddOne(IAttributeSet* r, bool replace) {
  const int64_t fid64 = r->GetInt64("fid");
  // File ids are multiples of 16 that a word and the file-id table can hold.
  if (fid64 < 0 || fid64 % 16 != 0 || fid64 >= 0x1000000) return E_FAIL;
  const uint32_t fid = static_cast<uint32_t>(fid64);
  // Adding refuses an id that is already present, and updating refuses one that is not.
  if (replace != Has(fid)) return E_FAIL;
  // An update may turn a track into a list or the reverse, so the old record is removed from
  // whichever map holds it.
  tracks_.erase(fid);
  playlists_.erase(fid);
  pakos_.erase(fid);
  const std::string type = r->GetString("type");
  const int64_t length = r->GetInt64("length");
  if (type == "tune") {
    Track t;
    t.strings[0] = r->GetString("title");
    t.strings[1] = r->GetString("source");
    t.strings[2] = r->GetString("artist");
    t.strings[3] = r->GetString("genre");
    t.strings[7] = r->GetString("comment");
    t.numbers[4] = static_cast<uint32_t>(r->GetInt("year")) & 0xFFFFFF;
    // Hours fit the 24-bit word where seconds would not, at the cost of the remainder: 1000000000
    // s becomes 277777 h, which Enumerate returns as 999997200 s.
    t.numbers[5] = static_cast<uint32_t>(r->GetInt64("ctime") / 3600) & 0xFFFFFF;
    t.numbers[6] = static_cast<uint32_t>(r->GetInt("tracknr")) & 0xFFFFFF;
    // The length is split at bit 20 over two words: 5000000 is stored as 4 and 805696, since 4 *
    // 1048576 + 805696 = 5000000.
    t.numbers[8] = static_cast<uint32_t>(static_cast<uint64_t>(length) >> 20) & 0xFFFFFF;
    t.numbers[9] = static_cast<uint32_t>(length) & 0xFFFFF;
    t.numbers[10] = static_cast<uint32_t>(r->GetInt64("duration") / 1000) & 0xFFFFFF;
    AudioFormatCode code(r->GetString("bitrate"));
    uint32_t bits = 0;
    bool variable = false;
    int32_t channels = 0;
    // A part that cannot be read from the bit rate code is stored as zero or not variable; the
    // record is still accepted.
    if (code.GetBitRate(&bits) < 0) bits = 0;
    if (code.IsVariable(&variable) < 0) variable = false;
    if (code.GetChannels(&channels) < 0) channels = 0;
    // A variable rate of 192000 (0x2EE00) is stored as 0x82EE00.
    t.numbers[11] = (bits & (kVariableBitRate - 1)) | (variable ? kVariableBitRate : 0);
    t.numbers[12] = static_cast<uint32_t>(channels) & 0xFFFFFF;
    t.numbers[13] = static_cast<uint32_t>(TuneTypeFromStrings(type, r->GetString("codec"), r->GetString("drm")));
    t.numbers[14] = static_cast<uint32_t>(r->GetInt64("fid_generation")) & 0xFFFFFF;
    const std::string rid = r->GetString("rid");
    // A rid that is not exactly 32 hex digits is ignored without failing the record. The digits go
    // through a local buffer so that a half-parsed rid is not stored.
    if (rid.size() == 32) {
      uint8_t bytes[16];
      bool ok = true;
      for (size_t i = 0; i < 16 && ok; ++i) {
        int hi = HexDigit(rid[2 * i]), lo = HexDigit(rid[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      if (ok) std::memcpy(t.rid, bytes, 16);
    }
    tracks_[fid] = std::move(t);
  } else {
    // Every type other than exactly "tune" is kept as a list record: "playlist" as kind 6, the
    // rest as kind 7. Kind 7 records are later enumerated under the name of category 7.
    ListRecord l;
    l.kind = type == "playlist" ? 6 : 7;
    l.name = r->GetString("title");
    l.length_high = static_cast<uint32_t>(static_cast<uint64_t>(length) >> 20) & 0xFFFFFF;
    l.length_low = static_cast<uint32_t>(length) & 0xFFFFF;
    (l.kind == 6 ? playlists_ : pakos_)[fid] = std::move(l);
  }
  return S_OK;
}

// Stops at the first refused record. Those accepted before it stay in the maps, but the image is
// not rebuilt by that call.
HRESULT PlayerDatabaseImage::AddRecords(IAttributeSet* records) {
  for (; !records->IsAtEnd(); records->MoveNext()) {
    if (AddOne(records, false) != S_OK) return E_FAIL;
  }
  return Rebuild();
}

HRESULT PlayerDatabaseImage::UpdateRecords(IAttributeSet* records) {
  for (; !records->IsAtEnd(); records->MoveNext()) {
    if (AddOne(records, true) != S_OK) return E_FAIL;
  }
  return Rebuild();
}

// Each id must be present, so an id given twice fails at its second turn.
HRESULT PlayerDatabaseImage::RemoveRecords(const uint32_t* fids, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!tracks_.erase(fids[i]) && !playlists_.erase(fids[i]) && !pakos_.erase(fids[i])) return E_FAIL;
  }
  return Rebuild();
}

// Build replaces the buffer of image_, so the reader has to be attached again to the new bytes.
// When Build fails, the old image and the reader on it stay as they were.
HRESULT PlayerDatabaseImage::Rebuild() {
  if (Build() != S_OK) return E_FAIL;
  return reader_.Attach(image_.data(), image_.size()) == kImageOk ? S_OK : E_FAIL;
}

// Null or empty input resets to an empty database. Otherwise the records are read into local maps
// and swapped in once all of them were accepted, so a refused image changes nothing. The image is
// then built anew from the records, not kept as received.
HRESULT PlayerDatabaseImage::Load(const uint8_t* image, size_t bytes) {
  if (!image || bytes == 0) {
    tracks_.clear();
    playlists_.clear();
    pakos_.clear();
    return Rebuild();
  }
  PlayerDatabaseReader reader;
  if (reader.Attach(image, bytes) != kImageOk) return E_CORRUPT_DATA;
  std::map<uint32_t, Track> tracks;
  std::map<uint32_t, ListRecord> playlists, pakos;
  HRESULT hr = ReadRecords(reader, &tracks, &playlists, &pakos);
  if (hr != S_OK) return hr;
  tracks_.swap(tracks);
  playlists_.swap(playlists);
  pakos_.swap(pakos);
  return Rebuild();
}

HRESULT PlayerDatabaseImage::ReadRecords(const PlayerDatabaseReader& reader, std::map<uint32_t, Track>* tracks,
                                         std::map<uint32_t, ListRecord>* playlists,
                                         std::map<uint32_t, ListRecord>* pakos) {
  // An image ends with its file-id table, after its header and its records. One whose table
  // does not end it was cut short (an interrupted read leaves it so, perhaps padded with
  // zeros to whole blocks): it is refused, never taken for an empty database, and so is a table
  // that points into the header or past the records.
  if (reader.words() < kImageHeaderWords) return E_CORRUPT_DATA;
  const uint32_t table = reader.Word(2);
  const uint32_t first_record = reader.Word(3);
  if (table >= reader.words() || first_record < kImageHeaderWords || first_record > table) return E_CORRUPT_DATA;
  const uint32_t count = reader.Word(table);
  // 0x100000 slots cover every multiple of 16 below 2^24, so a larger count cannot be real.
  if (uint64_t{table} + 1 + count != reader.words() || count > 0x100000) return E_CORRUPT_DATA;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t fid = k * 16;
    uint32_t pos = 0;
    bool list = false;
    if (reader.FindRecord(fid, &pos, &list) != kImageOk) continue;
    // Records lie between the category nodes and the file-id table.
    if (pos < first_record || pos >= table) return E_CORRUPT_DATA;
    ImageValue v;
    if (list) {
      ListRecord l;
      reader.GetField(fid, 0, &v);
      l.name = v.text;
      l.kind = reader.Word(uint64_t{pos} + 2) == 6 ? 6 : 7;
      l.length_high = reader.Word(uint64_t{pos} + 3);
      l.length_low = reader.Word(uint64_t{pos} + 4) & 0xFFFFF;
      (l.kind == 6 ? *playlists : *pakos)[fid] = std::move(l);
      continue;
    }
    Track t;
    for (int f = 0; f < kImageTrackFieldCount; ++f) {
      // GetField clears v before reading, so a field whose node is missing comes out empty instead
      // of repeating the previous field.
      reader.GetField(fid, f, &v);
      if (kFieldTypes[f] == kImageString) {
        t.strings[f] = v.text;
      } else if (kFieldTypes[f] == kImageNumber) {
        t.numbers[f] = v.number;
      } else if (v.text.size() == 16) {
        std::memcpy(t.rid, v.text.data(), 16);
      }
    }
    (*tracks)[fid] = std::move(t);
  }
  return S_OK;
}

// ---- build ----

HRESULT PlayerDatabaseImage::Build() {
  // Writes the header, the category chains, the records and the file-id table, in that order.
  // Records store positions of chain nodes and the table stores positions of records, so each part
  // must be complete before the next; header words and forward links are patched with Set.
  try {
    Words w(64 + tracks_.size() * 64);
    // Four words for magic, version, table and first record, then two for each of the eight
    // categories: 4 + 2 * 8 = 20. A category without records keeps kImageNone as its first value
    // node.
    for (int i = 0; i < 20; ++i) w.Push(kImageNone);
    // Per record: value node and heading node of each of its categories.
    struct Nodes {
      // Tracks use one slot for each category from 0 to 5; list records use slot 0 alone.
      uint32_t value[6] = {kImageNone, kImageNone, kImageNone, kImageNone, kImageNone, kImageNone};
      uint32_t heading[6] = {kImageNone, kImageNone, kImageNone, kImageNone, kImageNone, kImageNone};
    };
    std::map<uint32_t, Nodes> nodes;

    for (int c = 0; c < kImageCategoryCount; ++c) {
      uint32_t heading = w.size();
      // Every category gets this first heading node with its own name, even when it has no
      // records.
      w.Set(5 + 2 * c, heading);
      w.Push(kImageNone);
      w.Push(kImageNone);
      w.PushText(kCategoryNames[c]);
      std::string heading_label = kCategoryNames[c];
      uint32_t previous_value = kImageNone;

      // The records of the category in file-id order, then sorted by its chain.
      struct Entry {
        // The pointers refer to records in the maps, which must not change while the entries are
        // in use. Lists sort by name alone and have no track.
        uint32_t fid;
        const std::string* text;
        uint32_t number;
        const Track* track;
      };
      std::vector<Entry> entries;
      if (c < 6) {
        for (const auto& [fid, t] : tracks_) {
          entries.push_back({fid, &t.strings[c], t.numbers[c], &t});
        }
        const std::vector<int>& chain = kSortChains[c];
        // Records equal in the whole chain keep their file-id order because the sort is stable.
        // Artists, for example, are ordered by artist, then source, then track number.
        std::stable_sort(entries.begin(), entries.end(), [&chain](const Entry& a, const Entry& b) {
          for (int f : chain) {
            int32_t order = CompareTrackField(*a.track, *b.track, f);
            if (order != 0) return order < 0;
          }
          return false;
        });
      } else {
        for (const auto& [fid, l] : (c == 6 ? playlists_ : pakos_)) entries.push_back({fid, &l.name, 0, nullptr});
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
          return CompareFolded(a.text->c_str(), b.text->c_str(), nullptr) < 0;
        });
      }
      const bool is_number = PlayerDatabaseReader::CategoryType(c) == kImageNumber;
      // Each run of equal values becomes one node: three tracks by one artist give a node with a
      // count of 3. Equal values are adjacent because each chain starts with the category's own
      // field.
      for (size_t k = 0; k < entries.size();) {
        size_t end = k + 1;
        while (end < entries.size() &&
               (is_number ? entries[end].number == entries[k].number
                          : CompareFolded(entries[end].text->c_str(), entries[k].text->c_str(), nullptr) == 0)) {
          ++end;
        }
        const std::string label = BrowseHeadingLabel(c, *entries[k].text, entries[k].number);
        // A heading is opened when the label changes, and the previous heading is linked forward
        // to it. An empty label keeps the value under the current one.
        if (!label.empty() && label != heading_label) {
          uint32_t next_heading = w.size();
          w.Set(heading, next_heading);
          w.Push(kImageNone);
          w.Push(heading);
          w.PushText(label);
          heading = next_heading;
          heading_label = label;
        }
        uint32_t value = w.size();
        // The first value node hangs on the header; later ones are linked from the node before
        // them.
        if (previous_value == kImageNone) {
          w.Set(4 + 2 * c, value);
        } else {
          w.Set(previous_value, value);
        }
        w.Push(kImageNone);
        w.Push(previous_value);
        w.Push(static_cast<uint32_t>(end - k));
        for (size_t e = k; e < end; ++e) {
          w.Push(entries[e].fid);
          Nodes& n = nodes[entries[e].fid];
          // List categories share slot 0. This does not clash with titles, since an id belongs to
          // a single map.
          n.value[c < 6 ? c : 0] = value;
          n.heading[c < 6 ? c : 0] = heading;
        }
        if (is_number) {
          w.Push(entries[k].number);
        } else {
          // Spellings that compare equal when folded share the text of the first record in the
          // run, so that spelling is what reading back gives for all of them.
          w.PushText(*entries[k].text);
        }
        previous_value = value;
        k = end;
        if (w.size() >= kImageMaxWords) return E_OUTOFMEMORY;
      }
    }

    std::map<uint32_t, uint32_t> positions;  // fid -> position, with the list flag
    w.Set(3, w.size());
    for (const auto& [fid, t] : tracks_) {
      positions[fid] = w.size();
      const Nodes& n = nodes[fid];
      // These twelve words and the inline fields after them must keep the layout that GetField
      // walks.
      for (int c = 0; c < 6; ++c) {
        w.Push(n.value[c]);
        w.Push(n.heading[c]);
      }
      for (int f = 6; f < kImageTrackFieldCount; ++f) {
        if (kFieldTypes[f] == kImageNumber) {
          w.Push(t.numbers[f]);
        } else if (kFieldTypes[f] == kImageString) {
          w.PushText(t.strings[f]);
        } else {
          w.PushBytes(reinterpret_cast<const char*>(t.rid), 16, 0xFF);
        }
      }
      if (w.size() >= kImageMaxWords) return E_OUTOFMEMORY;
    }
    for (const auto* lists : {&playlists_, &pakos_}) {
      // A count precedes each group of lists. The positions are taken after it, so they point at
      // the records themselves.
      w.Push(static_cast<uint32_t>(lists->size()));
      for (const auto& [fid, l] : *lists) {
        positions[fid] = w.size() | kImageListFlag;
        const Nodes& n = nodes[fid];
        w.Push(n.value[0]);
        w.Push(n.heading[0]);
        w.Push(l.kind);
        w.Push(l.length_high);
        w.Push(l.length_low);
      }
    }
    w.Set(2, w.size());
    // The ordered map ends with the highest id: 0x40 needs slots 0 to 4, so the count is 5.
    // Without records the table is a single zero count.
    const uint32_t count = positions.empty() ? 0 : positions.rbegin()->first / 16 + 1;
    // Tested before the table is written, because one high file id alone can make it large.
    if (uint64_t{w.size()} + 1 + count >= kImageMaxWords) return E_OUTOFMEMORY;
    w.Push(count);
    const uint32_t table = w.size();
    for (uint32_t k = 0; k < count; ++k) w.Push(kImageNone);
    for (const auto& [fid, p] : positions) w.Set(table + fid / 16, p);
    w.Set(1, kImageVersion);
    w.Set(0, kImageMagic);

    std::vector<uint8_t> bytes(size_t{w.size()} * 3);
    for (size_t i = 0; i < w.raw().size(); ++i) {
      bytes[3 * i] = static_cast<uint8_t>(w.raw()[i]);
      bytes[3 * i + 1] = static_cast<uint8_t>(w.raw()[i] >> 8);
      bytes[3 * i + 2] = static_cast<uint8_t>(w.raw()[i] >> 16);
    }
    // The old image is replaced only here, so an earlier return or a failed allocation leaves it
    // intact.
    image_.swap(bytes);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- enumeration ----

HRESULT PlayerDatabaseImage::Enumerate(const std::function<HRESULT(IAttributeSet*)>& callback) {
  // Hands the callback tracks in title order, then playlists, then the last category. A negative
  // result from the callback stops the walk and is returned.
  const PlayerDatabaseReader& r = reader_;
  if (!r.valid()) return E_FAIL;
  ImageCursor cursor;
  uint32_t steps = 0;
  // Category 0 alone is enough for the tracks, as Build enters each of them there once.
  for (int32_t at = r.Start(&cursor, 1, 0); at == kImageOk && steps++ < r.words(); at = r.Next(&cursor)) {
    uint32_t fid = 0;
    if (r.GetRecord(cursor, &fid) != kImageOk) continue;
    ImageValue f[kImageTrackFieldCount];
    for (int i = 0; i < kImageTrackFieldCount; ++i) r.GetField(fid, i, &f[i]);
    RefPtr<IAttributeSet> bag;
    if (AttributeBag::Create(&bag) < 0) return E_OUTOFMEMORY;
    bag->SetInt64("fid", fid);
    bag->SetInt64("year", f[4].number);
    bag->SetInt64("tracknr", f[6].number);
    bag->SetInt64("ctime", int64_t{f[5].number} * 3600);
    bag->SetInt64("duration", int64_t{f[10].number} * 1000);
    bag->SetInt64("length", int64_t{f[8].number} * 0x100000 + f[9].number);
    bag->SetString("title", f[0].text);
    bag->SetString("artist", f[2].text);
    bag->SetString("genre", f[3].text);
    bag->SetString("source", f[1].text);
    bag->SetString("comment", f[7].text);
    AudioFormatCode code;
    code.SetVariable((f[11].number & kVariableBitRate) != 0);
    code.SetChannels(static_cast<int32_t>(f[12].number));
    code.SetBitRate(f[11].number & (kVariableBitRate - 1));
    bag->SetString("bitrate", code.text());
    std::string type, codec, drm;
    TuneTypeToStrings(static_cast<int32_t>(f[13].number), &type, &codec, &drm);
    bag->SetString("type", type);
    bag->SetString("codec", codec);
    bag->SetString("drm", drm);
    bag->SetInt64("fid_generation", f[14].number);
    static const char kHex[] = "0123456789abcdef";
    std::string rid;
    for (unsigned char b : f[15].text) {
      rid.push_back(kHex[b >> 4]);
      rid.push_back(kHex[b & 15]);
    }
    bag->SetString("rid", rid);
    HRESULT hr = callback(bag.get());
    if (hr < 0) return hr;
  }
  for (int32_t c = 6; c < 8; ++c) {
    ImageCursor heading;
    ImageValue label;
    std::string type = "unknown";
    // The first heading of a list category holds the category's name, which serves as the type of
    // all its records.
    if (r.Start(&heading, 2, c) == kImageOk && r.GetValue(heading, &label) == kImageOk) type = label.text;
    steps = 0;
    for (int32_t at = r.Start(&cursor, 1, c); at == kImageOk && steps++ < r.words(); at = r.Next(&cursor)) {
      uint32_t fid = 0;
      if (r.GetRecord(cursor, &fid) != kImageOk) continue;
      ImageValue name, high, low;
      r.GetField(fid, 0, &name);
      // For a list record, fields 2 and 3 are the high and low parts of the length.
      r.GetField(fid, 2, &high);
      r.GetField(fid, 3, &low);
      RefPtr<IAttributeSet> bag;
      if (AttributeBag::Create(&bag) < 0) return E_OUTOFMEMORY;
      bag->SetInt64("fid", fid);
      bag->SetString("title", name.text);
      bag->SetString("name", name.text);
      bag->SetString("type", type);
      bag->SetInt64("length", int64_t{high.number} * 0x100000 + low.number);
      HRESULT hr = callback(bag.get());
      if (hr < 0) return hr;
    }
  }
  return S_OK;
}

}  // namespace ostak

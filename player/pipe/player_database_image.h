// PlayerDatabaseImage: the music database of the older disk players, one binary image of 3-byte
// little-endian words that lets the player browse eight categories without sorting. The records
// are held in memory, the whole image is rebuilt after every change, and a reader over the image
// gives records by file id, the browse categories' heading and value lists and cursors over them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/attribute_set.h"
#include "core/object.h"

namespace ostak {

constexpr uint32_t kImageMagic = 0x819A55;
constexpr uint32_t kImageVersion = 3;
constexpr uint32_t kImageNone = 0xFFFFFF;
// Added to the file-id table's position of a playlist or pako record.
constexpr uint32_t kImageListFlag = 0x800000;
// Positions must stay below the list flag, so that no position reads as a marker.
constexpr uint32_t kImageMaxWords = kImageListFlag;
// Words 0 to 19: magic, version, the two positions and the category heads.
constexpr uint32_t kImageHeaderWords = 20;
constexpr int kImageCategoryCount = 8;
constexpr int kImageTrackFieldCount = 16;

// Reader answers.
enum ImageAnswer : int32_t {
  kImageOk = 0,
  kImageBadArgument = 1,
  kImageWrongMode = 2,
  kImageAbsent = 4,
  kImageInvalid = 6,
};

enum ImageValueType : int32_t { kImageString = 0, kImageNumber = 1, kImageBytes16 = 2 };

// Tune type codes.
int32_t TuneTypeFromStrings(const std::string& type, const std::string& codec, const std::string& drm);
// The reverse: "type", "codec" and "drm" of a code (empty texts for code 10 and unknown codes).
void TuneTypeToStrings(int32_t code, std::string* type, std::string* codec, std::string* drm);

// The browse heading a value belongs under ("" for none).
std::string BrowseHeadingLabel(int category, const std::string& text, uint32_t number);

struct ImageValue {
  uint32_t number = 0;
  std::string text;  // strings; the 16 bytes of "rid"
};

struct ImageCursor {
  int32_t mode = 0;  // 0 value nodes, 1 records, 2 heading nodes
  int32_t category = 0;
  uint32_t node = kImageNone;
  uint32_t index = 0;  // mode 1: the file id's place in the value node
};

// The reader over one image. Each image object has its own.
class PlayerDatabaseReader {
 public:
  // The image becomes the current one either way; kImageInvalid unless word 0 is the magic and
  // word 1 the version.
  int32_t Attach(const uint8_t* image, size_t bytes);
  bool valid() const { return valid_; }

  static int32_t FieldType(int32_t field);
  static int32_t CategoryType(int32_t category);
  int32_t GetField(uint32_t fid, int32_t field, ImageValue* out) const;
  int32_t Start(ImageCursor* cursor, int32_t mode, int32_t category) const;
  int32_t Next(ImageCursor* cursor) const;
  int32_t GetValue(const ImageCursor& cursor, ImageValue* out) const;
  int32_t GetRecord(const ImageCursor& cursor, uint32_t* fid) const;

  // Word at a position; kImageNone past the end.
  uint32_t Word(uint64_t position) const;
  uint32_t words() const { return words_; }
  // The text stored from a position (NUL-terminated, cut at the image's end) and the words it
  // takes.
  std::string Text(uint32_t position, uint32_t* taken = nullptr) const;
  // The record position of a file id: kImageAbsent when there is none. *list tells playlist and
  // pako records.
  int32_t FindRecord(uint32_t fid, uint32_t* position, bool* list) const;

 private:
  int32_t ReadNodeValue(uint32_t node, int32_t type, ImageValue* out) const;

  const uint8_t* image_ = nullptr;
  uint32_t words_ = 0;
  bool valid_ = false;
};

class PlayerDatabaseImage {
 public:
  struct Track {
    std::string strings[kImageTrackFieldCount];
    uint32_t numbers[kImageTrackFieldCount] = {};
    uint8_t rid[16] = {};
  };
  struct ListRecord {
    std::string name;
    uint32_t kind = 6;  // 6 playlist, 7 pako
    uint32_t length_high = 0;
    uint32_t length_low = 0;
  };

  PlayerDatabaseImage();
  PlayerDatabaseImage(const PlayerDatabaseImage&) = delete;
  PlayerDatabaseImage& operator=(const PlayerDatabaseImage&) = delete;

  // Null (or 0 bytes): the player has no database yet, every record is dropped. Otherwise the
  // image's magic and version are checked before anything is read, and an image that its
  // file-id table does not end, or whose table points outside the records (one cut short), is
  // refused (E_CORRUPT_DATA, nothing changed); then its records replace the held ones. Then
  // Build and Attach (E_FAIL).
  HRESULT Load(const uint8_t* image, size_t bytes);
  // Every record of the set from its current position; "fid" must be new (a multiple of 16
  // that the image can index). E_FAIL at the first record refused, before any Build.
  HRESULT AddRecords(IAttributeSet* records);
  // Every record replaces the one with its "fid", which must exist.
  HRESULT UpdateRecords(IAttributeSet* records);
  HRESULT RemoveRecords(const uint32_t* fids, size_t count);
  // One attribute set per track in title order, then per playlist and pako record. A negative
  // answer of the callback stops the walk and is answered.
  HRESULT Enumerate(const std::function<HRESULT(IAttributeSet*)>& callback);
  const std::vector<uint8_t>& GetImage() const { return image_; }
  const PlayerDatabaseReader& reader() const { return reader_; }

  // Rebuilds the image from the records; on failure (E_OUTOFMEMORY when the image would not
  // fit its 24-bit positions) the previous image stays.
  HRESULT Build();

  size_t track_count() const { return tracks_.size(); }
  size_t list_count() const { return playlists_.size() + pakos_.size(); }

 private:
  HRESULT AddOne(IAttributeSet* record, bool replace);
  bool Has(uint32_t fid) const;
  HRESULT ReadRecords(const PlayerDatabaseReader& reader, std::map<uint32_t, Track>* tracks,
                      std::map<uint32_t, ListRecord>* playlists, std::map<uint32_t, ListRecord>* pakos);
  HRESULT Rebuild();

  std::map<uint32_t, Track> tracks_;
  std::map<uint32_t, ListRecord> playlists_;
  std::map<uint32_t, ListRecord> pakos_;
  std::vector<uint8_t> image_;
  PlayerDatabaseReader reader_;
};

}  // namespace ostak

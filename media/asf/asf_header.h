// The ASF (Windows Media) header: its object GUIDs, a walk over the objects of the Header
// object, and AsfHeaderEditor, which loads the Header object, changes the descriptive
// attributes (Content Description, Extended Content Description, and the same names in the
// Metadata and Metadata Library objects of the Header Extension) and writes it back. All
// numbers are little-endian, all strings UTF-16LE. Every length read is bounded by its object,
// and every object by the Header object and the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/stream.h"

namespace ostak {

// Not an ASF file, or a damaged header.
constexpr HRESULT E_ASF_FORMAT = MakeResult(0x80048002);

using AsfGuid = std::array<uint8_t, 16>;  // as stored (the first three fields little-endian)

namespace asf {
extern const AsfGuid kHeader;
extern const AsfGuid kData;
extern const AsfGuid kFileProperties;
extern const AsfGuid kStreamProperties;
extern const AsfGuid kContentDescription;
extern const AsfGuid kExtendedContentDescription;
extern const AsfGuid kContentEncryption;
extern const AsfGuid kExtendedContentEncryption;
extern const AsfGuid kHeaderExtension;
extern const AsfGuid kMetadata;
extern const AsfGuid kMetadataLibrary;
extern const AsfGuid kPadding;
extern const AsfGuid kAudioMedia;
}  // namespace asf

// Size of an object's header (GUID and 64-bit size).
constexpr uint64_t kAsfObjectHeader = 24;
// Objects (and Header objects) larger than this are not loaded.
constexpr uint64_t kAsfMaxObject = 0x400000;

// Receives the objects of a header walk. `data` holds the object's bytes after its 24-byte
// header (at most kAsfMaxObject; larger objects answer E_OUTOFMEMORY before this is called).
class AsfObjectVisitor {
 public:
  virtual ~AsfObjectVisitor() = default;
  virtual HRESULT OnObject(const AsfGuid& guid, std::string_view data) = 0;
};

// Walks the objects the Header object holds (the visitor optional: without one nothing is
// read but the object headers). *data_start = where the object after them (the Data object)
// begins. E_ASF_FORMAT for a file that is not ASF, an object smaller than its header or one
// that runs past the Header object or the file.
HRESULT WalkAsfHeader(ISeekableStream* stream, AsfObjectVisitor* visitor, uint64_t* data_start);

// UTF-16LE bytes up to the first 16-bit zero (or the end) as UTF-8.
std::string AsfStringToUtf8(std::string_view bytes);

// The descriptive attributes of an ASF file, edited in memory and written back.
class AsfHeaderEditor {
 public:
  // Loads the Header object. E_ASF_FORMAT when the file is not ASF or its header is damaged.
  HRESULT Load(ISeekableStream* stream);

  // Content Encryption or Extended Content Encryption objects are present.
  bool IsProtected() const;

  // Sets (or, for an empty value, clears) a Content Description field: "Title", "Author",
  // "Copyright", "Description" or "Rating". E_INVALIDARG for a text too long for the object.
  HRESULT SetContentField(std::string_view field, std::string_view utf8);
  // Sets a named descriptor of the Extended Content Description as a string, replacing every
  // descriptor of that name (ASCII case ignored); an empty value removes them.
  HRESULT SetDescriptorString(std::string_view name, std::string_view utf8);
  HRESULT SetDescriptorDword(std::string_view name, uint32_t value);
  HRESULT RemoveDescriptor(std::string_view name);

  // The new Header object: its contained objects (unknown ones byte for byte) followed by a
  // Padding object of `padding` bytes (0: none; else at least 24). The count and size fields
  // are right; File Properties' file size is set to `file_size`.
  std::string Build(uint64_t padding, uint64_t file_size) const;
  // Bytes of the new header without padding.
  uint64_t BuiltSize() const;
  // The loaded Header object's size (with its padding).
  uint64_t old_size() const { return old_size_; }

 private:
  struct Object {
    AsfGuid guid;
    std::string data;  // after the 24-byte header
  };
  Object* Find(const AsfGuid& guid);
  const Object* Find(const AsfGuid& guid) const;
  Object* FindOrAdd(const AsfGuid& guid, std::string initial);
  HRESULT SetDescriptor(std::string_view name, uint16_t type, std::string value);
  // Removes records of the name (stream 0) from the Metadata and Metadata Library objects.
  void RemoveMetadataRecords(std::string_view name);

  std::vector<Object> objects_;
  uint8_t reserved_[2] = {1, 2};
  uint64_t old_size_ = 0;
};

}  // namespace ostak

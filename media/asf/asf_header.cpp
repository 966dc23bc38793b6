// ASF header walking and editing.
#include "media/asf/asf_header.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace ostak {
namespace {

// Reads ASF headers from a seekable stream and edits their metadata in memory. WalkAsfHeader hands
// the top-level objects one at a time to a visitor, while AsfHeaderEditor::Load copies them into
// objects_, which the setters change and Build turns back into bytes. Load has to succeed before
// Build, which relies on its File Properties check and the reserved bytes it keeps. Setting a
// content field or descriptor also drops file-wide records of the same name from the header
// extension, so no second value is left there.
constexpr uint8_t HexValue(char c) {
  return static_cast<uint8_t>(c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c - 'a' + 10);
}

// "75B22630-668E-11CF-A6D9-00AA0062CE6C" in the stored order: the first three fields
// little-endian, the last two as written.
constexpr AsfGuid GuidFromText(const char (&t)[37]) {
  AsfGuid g{};
  auto byte = [&](int at) { return static_cast<uint8_t>(HexValue(t[at]) << 4 | HexValue(t[at + 1])); };
  // Walks the first field's digit pairs backwards: "75B22630" is stored as 30 26 B2 75.
  for (int i = 0; i < 4; ++i) g[i] = byte(6 - 2 * i);
  g[4] = byte(11);
  g[5] = byte(9);
  g[6] = byte(16);
  g[7] = byte(14);
  g[8] = byte(19);
  g[9] = byte(21);
  for (int i = 0; i < 6; ++i) g[10 + i] = byte(24 + 2 * i);
  return g;
}

// The caller must have checked that both bytes exist. The casts to uint8_t keep a byte of 0x80 or
// more from being sign-extended into the high half; 34 12 reads as 0x1234.
uint16_t U16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
uint32_t U32(std::string_view d, size_t at) { return uint32_t{U16(d, at)} | uint32_t{U16(d, at + 2)} << 16; }
uint64_t U64(std::string_view d, size_t at) { return uint64_t{U32(d, at)} | uint64_t{U32(d, at + 4)} << 32; }

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
void Set64(std::string* data, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*data)[at + i] = static_cast<char>(v >> (8 * i));
}

// A short read becomes a format error, so a truncated file never passes as success with a partly
// filled buffer.
HRESULT ReadExact(ISeekableStream* stream, void* dst, uint32_t length) {
  uint32_t count = 0;
  const HRESULT hr = stream->Read(dst, length, &count);
  if (Failed(hr)) return hr;
  return count == length ? S_OK : E_ASF_FORMAT;
}

// UTF-16LE bytes of a text with its terminating zero (empty for an empty text).
std::string WideBytes(std::string_view utf8) {
  if (utf8.empty()) return {};
  std::string out;
  for (char16_t c : Utf8ToWide(utf8)) Put16(&out, static_cast<uint16_t>(c));
  Put16(&out, 0);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

// The stored size counts the object's own header (16 bytes of GUID and 8 of size) as well as the
// data, so 10 bytes of data give 34.
std::string ObjectBytes(const AsfGuid& guid, std::string_view data) {
  std::string out(reinterpret_cast<const char*>(guid.data()), 16);
  Put64(&out, kAsfObjectHeader + data.size());
  out.append(data);
  return out;
}

// The objects laid end to end in `data`; false when they do not tile it exactly.
bool SplitObjects(std::string_view data, std::vector<std::pair<AsfGuid, std::string_view>>* out) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < kAsfObjectHeader) return false;
    const uint64_t size = U64(data, pos + 16);
    // A size below the header would wrap the subtraction below, and zero would never advance pos.
    // Comparing with the bytes left, rather than adding size to pos, avoids overflow on a huge
    // value.
    if (size < kAsfObjectHeader || size > data.size() - pos) return false;
    AsfGuid guid;
    std::memcpy(guid.data(), data.data() + pos, 16);
    // The views point into the caller's buffer, which must outlive the list and stay unchanged
    // while it is used.
    out->emplace_back(guid, data.substr(pos + kAsfObjectHeader, size - kAsfObjectHeader));
    pos += size;
  }
  return true;
}

// Metadata and Metadata Library records without those of `name` for the whole file (stream
// 0). The two objects share the record layout but for their first field. The data unchanged
// when it does not parse.
std::string WithoutRecords(std::string_view data, std::string_view name) {
  if (data.size() < 2) return std::string(data);
  const uint16_t count = U16(data, 0);
  std::string kept;
  uint16_t kept_count = 0;
  size_t pos = 2;
  for (uint16_t i = 0; i < count; ++i) {
    if (data.size() - pos < 12) return std::string(data);
    const uint16_t stream = U16(data, pos + 2);
    const uint16_t name_length = U16(data, pos + 4);
    const uint32_t data_length = U32(data, pos + 8);
    // Twelve fixed bytes, then name and value: a 10-byte name with a 4-byte value makes 26. The
    // sum is 64-bit so that a data_length near the 32-bit maximum cannot wrap and pass the check
    // below.
    const uint64_t total = 12 + uint64_t{name_length} + data_length;
    if (total > data.size() - pos) return std::string(data);
    const std::string record_name = AsfStringToUtf8(data.substr(pos + 12, name_length));
    // A record of the same name that belongs to a particular stream is kept; only those for stream
    // 0 go.
    if (!(stream == 0 && SameName(record_name, name))) {
      kept.append(data.substr(pos, total));
      ++kept_count;
    }
    pos += total;
  }
  std::string out;
  Put16(&out, kept_count);
  out += kept;
  out.append(data.substr(pos));  // bytes after the records stay as they were
  return out;
}

}  // namespace

namespace asf {
// These hold the stored byte order, so they compare directly with the 16 bytes read from a file.
const AsfGuid kHeader = GuidFromText("75B22630-668E-11CF-A6D9-00AA0062CE6C");
const AsfGuid kData = GuidFromText("75B22636-668E-11CF-A6D9-00AA0062CE6C");
const AsfGuid kFileProperties = GuidFromText("8CABDCA1-A947-11CF-8EE4-00C00C205365");
const AsfGuid kStreamProperties = GuidFromText("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
const AsfGuid kContentDescription = GuidFromText("75B22633-668E-11CF-A6D9-00AA0062CE6C");
const AsfGuid kExtendedContentDescription = GuidFromText("D2D0A440-E307-11D2-97F0-00A0C95EA850");
const AsfGuid kContentEncryption = GuidFromText("1EFB1A30-0B62-11D0-A39B-00A0C90348F6");
const AsfGuid kExtendedContentEncryption = GuidFromText("298AE614-2622-4C17-B935-DAE07EE9289C");
const AsfGuid kHeaderExtension = GuidFromText("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
const AsfGuid kMetadata = GuidFromText("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
const AsfGuid kMetadataLibrary = GuidFromText("44231C94-9498-49D1-A141-1D134E457054");
const AsfGuid kPadding = GuidFromText("1806D474-CADF-4509-A4BA-9AABCB96AAE8");
const AsfGuid kAudioMedia = GuidFromText("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
}  // namespace asf

std::string AsfStringToUtf8(std::string_view bytes) {
  std::u16string wide;
  // Stops at the first zero unit or at the end, so the terminator is optional; an odd last byte is
  // ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(U16(bytes, i));
    if (c == 0) break;
    wide.push_back(c);
  }
  return WideToUtf8(wide);
}

// ---- Walk ----------------------------------------------------------------------------------

HRESULT WalkAsfHeader(ISeekableStream* stream, AsfObjectVisitor* visitor, uint64_t* data_start) {
  *data_start = 0;
  // The result is set only after the last object, so *data_start stays 0 on every failure.
  uint64_t file_size = 0;
  if (HRESULT hr = stream->GetSize(&file_size); Failed(hr)) return hr;
  if (HRESULT hr = stream->Seek(0); Failed(hr)) return hr;
  char head[30];
  if (HRESULT hr = ReadExact(stream, head, sizeof head); Failed(hr)) return hr;
  const std::string_view h(head, sizeof head);
  // The fixed part is 30 bytes: the GUID at 0, the header size at 16, the object count at 24 and
  // two reserved bytes at 28 and 29, which must be 1 and 2.
  if (std::memcmp(head, asf::kHeader.data(), 16) != 0 || head[28] != 1 || head[29] != 2) return E_ASF_FORMAT;
  const uint64_t header_size = U64(h, 16);
  const uint32_t count = U32(h, 24);
  if (header_size < 30 || header_size > file_size) return E_ASF_FORMAT;

  // Position starts after the fixed part and never passes header_size, so the subtractions in the
  // loop cannot wrap.
  uint64_t position = 30;
  std::string buffer;
  for (uint32_t i = 0; i < count; ++i) {
    if (header_size - position < kAsfObjectHeader) return E_ASF_FORMAT;
    // Each object is found by absolute position, since without a visitor the data of the one
    // before was not read.
    if (HRESULT hr = stream->Seek(position); Failed(hr)) return hr;
    char object[kAsfObjectHeader];
    if (HRESULT hr = ReadExact(stream, object, sizeof object); Failed(hr)) return hr;
    const uint64_t size = U64(std::string_view(object, sizeof object), 16);
    if (size < kAsfObjectHeader || size > header_size - position) return E_ASF_FORMAT;
    if (visitor) {
      // Checked before the resize, so a damaged size cannot demand a huge allocation. Without a
      // visitor nothing is buffered and this limit does not apply.
      if (size - kAsfObjectHeader > kAsfMaxObject) return E_OUTOFMEMORY;
      buffer.resize(size - kAsfObjectHeader);
      if (HRESULT hr = ReadExact(stream, buffer.data(), static_cast<uint32_t>(buffer.size())); Failed(hr)) return hr;
      AsfGuid guid;
      std::memcpy(guid.data(), object, 16);
      // The buffer is reused for the next object. A failure from the visitor ends the walk and is
      // returned as it is.
      if (HRESULT hr = visitor->OnObject(guid, buffer); Failed(hr)) return hr;
    }
    position += size;
  }
  *data_start = position;
  return S_OK;
}

// ---- Editor --------------------------------------------------------------------------------

HRESULT AsfHeaderEditor::Load(ISeekableStream* stream) {
  // Cleared first, so a failed load does not leave the previous file's objects behind.
  objects_.clear();
  uint64_t file_size = 0;
  if (HRESULT hr = stream->GetSize(&file_size); Failed(hr)) return hr;
  if (HRESULT hr = stream->Seek(0); Failed(hr)) return hr;
  char head[30];
  if (HRESULT hr = ReadExact(stream, head, sizeof head); Failed(hr)) return hr;
  const std::string_view h(head, sizeof head);
  if (std::memcmp(head, asf::kHeader.data(), 16) != 0 || head[28] != 1 || head[29] != 2) return E_ASF_FORMAT;
  const uint64_t header_size = U64(h, 16);
  const uint32_t count = U32(h, 24);
  if (header_size < 30 || header_size > file_size) return E_ASF_FORMAT;
  if (header_size - 30 > kAsfMaxObject) return E_OUTOFMEMORY;
  std::string body(header_size - 30, '\0');
  if (HRESULT hr = ReadExact(stream, body.data(), static_cast<uint32_t>(body.size())); Failed(hr)) return hr;
  std::vector<std::pair<AsfGuid, std::string_view>> parts;
  // Stricter than WalkAsfHeader, which stops after the counted objects: here they must fill the
  // header exactly and match the count, because Build writes only what was split out.
  if (!SplitObjects(body, &parts) || parts.size() != count) return E_ASF_FORMAT;
  for (const auto& [guid, data] : parts) {
    // Because padding is never stored, BuiltSize leaves it out and Build adds it from its
    // argument.
    if (guid == asf::kPadding) continue;  // rebuilt as needed
    // Build stamps the file size into every File Properties object, so each must hold its fields.
    if (guid == asf::kFileProperties && data.size() < 80) return E_ASF_FORMAT;
    // Copied, since the views in parts point into the local body.
    objects_.push_back({guid, std::string(data)});
  }
  if (!Find(asf::kFileProperties)) return E_ASF_FORMAT;
  reserved_[0] = static_cast<uint8_t>(head[28]);
  reserved_[1] = static_cast<uint8_t>(head[29]);
  // The size as loaded, including the padding that was left out of objects_.
  old_size_ = header_size;
  return S_OK;
}

bool AsfHeaderEditor::IsProtected() const {
  return Find(asf::kContentEncryption) || Find(asf::kExtendedContentEncryption);
}

// Gives the first match. The pointer goes into the objects_ vector, so adding an object or loading
// again can invalidate it.
AsfHeaderEditor::Object* AsfHeaderEditor::Find(const AsfGuid& guid) {
  for (Object& o : objects_) {
    if (o.guid == guid) return &o;
  }
  return nullptr;
}

const AsfHeaderEditor::Object* AsfHeaderEditor::Find(const AsfGuid& guid) const {
  for (const Object& o : objects_) {
    if (o.guid == guid) return &o;
  }
  return nullptr;
}

// The initial data is used only when the object is absent; an existing one is returned untouched.
AsfHeaderEditor::Object* AsfHeaderEditor::FindOrAdd(const AsfGuid& guid, std::string initial) {
  if (Object* o = Find(guid)) return o;
  objects_.push_back({guid, std::move(initial)});
  return &objects_.back();
}

HRESULT AsfHeaderEditor::SetContentField(std::string_view field, std::string_view utf8) {
  // The order is that of the strings in the object, so the index found here is also the slot to
  // replace.
  static constexpr std::string_view kFields[] = {"Title", "Author", "Copyright", "Description", "Rating"};
  const auto at = std::find(std::begin(kFields), std::end(kFields), field);
  if (at == std::end(kFields)) return E_INVALIDARG;
  const std::string value = WideBytes(utf8);
  // Lengths are stored in 16 bits and include the terminator: 32766 UTF-16 units take 65534 bytes
  // and fit, 32767 take 65536 and do not. Checking before FindOrAdd leaves the header unchanged on
  // refusal.
  if (value.size() > 0xFFFF) return E_INVALIDARG;
  // Ten zero bytes are five zero lengths, an object with every string empty.
  Object* cd = FindOrAdd(asf::kContentDescription, std::string(10, '\0'));
  // The five strings as they stand; a damaged object is replaced by an empty one.
  std::string strings[5];
  const std::string_view d = cd->data;
  if (d.size() >= 10) {
    size_t pos = 10;
    for (int i = 0; i < 5; ++i) {
      const uint16_t length = U16(d, 2 * i);
      // A length past the end stops the reading: strings already taken are kept and the later ones
      // stay empty.
      if (length > d.size() - pos) break;
      strings[i] = std::string(d.substr(pos, length));
      pos += length;
    }
  }
  strings[at - std::begin(kFields)] = value;
  std::string out;
  // All five lengths come before the first string. Each fits 16 bits, as the old ones were read
  // from such fields and the new one was checked above.
  for (const std::string& s : strings) Put16(&out, static_cast<uint16_t>(s.size()));
  for (const std::string& s : strings) out += s;
  cd->data = std::move(out);
  RemoveMetadataRecords(field);
  return S_OK;
}

HRESULT AsfHeaderEditor::SetDescriptor(std::string_view name, uint16_t type, std::string value) {
  if (value.size() > 0xFFFF) return E_INVALIDARG;
  const std::string name_bytes = WideBytes(name);
  if (name_bytes.empty() || name_bytes.size() > 0xFFFF) return E_INVALIDARG;
  // The two zero bytes are a record count of 0.
  Object* ecd = FindOrAdd(asf::kExtendedContentDescription, std::string(2, '\0'));
  const std::string_view d = ecd->data;
  std::string kept;
  uint32_t kept_count = 0;
  if (d.size() >= 2) {
    const uint16_t count = U16(d, 0);
    size_t pos = 2;
    for (uint16_t i = 0; i < count; ++i) {
      if (d.size() - pos < 2) break;
      const uint16_t name_length = U16(d, pos);
      // A record is name length, name, type, value length and value, so three 16-bit fields make
      // the 6. With a 12-byte name and a 4-byte value, the value length sits at pos + 16 and the
      // total is 22.
      if (d.size() - pos < 6u + name_length) break;
      const uint16_t value_length = U16(d, pos + 4 + name_length);
      const size_t total = 6u + name_length + value_length;
      if (d.size() - pos < total) break;
      // Every record of this name is left out, duplicates included, so the new one appended below
      // is the only one.
      if (!SameName(AsfStringToUtf8(d.substr(pos + 2, name_length)), name)) {
        kept.append(d.substr(pos, total));
        ++kept_count;
      }
      pos += total;
    }
  }
  // Type 0xFFFF is the marker RemoveDescriptor passes: the old records go and nothing is added.
  if (type != 0xFFFF) {
    Put16(&kept, static_cast<uint16_t>(name_bytes.size()));
    kept += name_bytes;
    Put16(&kept, type);
    Put16(&kept, static_cast<uint16_t>(value.size()));
    kept += value;
    ++kept_count;
  }
  // Counted in 32 bits because 65535 kept records plus the new one would wrap a 16-bit count to 0.
  // The object has not been changed yet at this point.
  if (kept_count > 0xFFFF) return E_INVALIDARG;
  std::string out;
  Put16(&out, static_cast<uint16_t>(kept_count));
  out += kept;
  ecd->data = std::move(out);
  RemoveMetadataRecords(name);
  return S_OK;
}

HRESULT AsfHeaderEditor::SetDescriptorString(std::string_view name, std::string_view utf8) {
  // An empty text removes the descriptor instead of storing an empty value.
  if (utf8.empty()) return RemoveDescriptor(name);
  return SetDescriptor(name, 0, WideBytes(utf8));
}

HRESULT AsfHeaderEditor::SetDescriptorDword(std::string_view name, uint32_t value) {
  std::string bytes;
  Put32(&bytes, value);
  return SetDescriptor(name, 3, bytes);
}

// Removing a name that is not there succeeds, and still adds an empty descriptor object when the
// header had none.
HRESULT AsfHeaderEditor::RemoveDescriptor(std::string_view name) { return SetDescriptor(name, 0xFFFF, {}); }

void AsfHeaderEditor::RemoveMetadataRecords(std::string_view name) {
  Object* extension = Find(asf::kHeaderExtension);
  // The extension's data begins with 18 fixed bytes and a 4-byte size of the objects inside, 22 in
  // all. When it is shorter, or the size or the inner objects do not add up, it is left as it is.
  if (!extension || extension->data.size() < 22) return;
  const std::string_view d = extension->data;
  const uint32_t inner_size = U32(d, 18);
  if (inner_size != d.size() - 22) return;
  std::vector<std::pair<AsfGuid, std::string_view>> inner;
  if (!SplitObjects(d.substr(22), &inner)) return;
  std::string rebuilt;
  for (const auto& [guid, data] : inner) {
    if (guid == asf::kMetadata || guid == asf::kMetadataLibrary) {
      // The object is written back even when no records remain in it.
      rebuilt += ObjectBytes(guid, WithoutRecords(data, name));
    } else {
      rebuilt += ObjectBytes(guid, data);
    }
  }
  // The fixed bytes are carried over and only the size is renewed. The new data is assembled apart
  // and assigned last, since d and the inner views point into the old data.
  std::string out(d.substr(0, 18));
  Put32(&out, static_cast<uint32_t>(rebuilt.size()));
  out += rebuilt;
  extension->data = std::move(out);
}

// Equals the length of Build's result with no padding; a caller can subtract it from a wanted
// header size to get the padding.
uint64_t AsfHeaderEditor::BuiltSize() const {
  uint64_t size = 30;
  for (const Object& o : objects_) size += kAsfObjectHeader + o.data.size();
  return size;
}

std::string AsfHeaderEditor::Build(uint64_t padding, uint64_t file_size) const {
  std::string body;
  uint32_t count = 0;
  for (const Object& o : objects_) {
    if (o.guid == asf::kFileProperties) {
      std::string data = o.data;
      // Only the copy is stamped, so the editor stays unchanged and can build again with another
      // size. Load's check for 80 bytes keeps these eight, at 16 to 23, inside the data.
      Set64(&data, 16, file_size);
      body += ObjectBytes(o.guid, data);
    } else {
      body += ObjectBytes(o.guid, o.data);
    }
    ++count;
  }
  // The padding amount includes the object's own header: 100 gives 76 zero bytes, and 24 an object
  // without data. A smaller amount cannot form an object and adds nothing, so for an exact header
  // size the caller must ask for 0 or at least 24.
  if (padding >= kAsfObjectHeader) {
    body += ObjectBytes(asf::kPadding, std::string(padding - kAsfObjectHeader, '\0'));
    ++count;
  }
  std::string out(reinterpret_cast<const char*>(asf::kHeader.data()), 16);
  // The header's size covers its 30 fixed bytes too, and the count includes the padding object, as
  // Load expects when it reads the result.
  Put64(&out, 30 + body.size());
  Put32(&out, count);
  out.push_back(static_cast<char>(reserved_[0]));
  out.push_back(static_cast<char>(reserved_[1]));
  out += body;
  return out;
}

}  // namespace ostak

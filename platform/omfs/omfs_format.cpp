// The OMFS on-disk codecs: big-endian fields, the CRC-16 table, anchor, headers, super block,
// entry blocks, extent tables and the bitmap's size.
#include "platform/omfs/omfs_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ostak::platform::omfs {

// Converts between structs and raw bytes in buffers the caller owns, and does no I/O. A metadata
// block is written body first and header last, because BuildHeader takes a CRC over the finished
// body and then a check byte over the header itself. EncodeSuper does both steps, while InitEntry
// and InitContinuation leave the header to the caller, with a length from EntryCrcLength or
// ExtentTable::CrcLength. On reading, CheckHeader belongs before the decoders and
// ExtentTable::Valid, which do not verify the header. The anchor has only its magic, with no CRC.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  // Widening each byte first keeps a top byte of 0x80 or more from being shifted into the sign bit
  // of a promoted int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}

namespace {

// CRC-16/XMODEM, eight bytes a step: table k holds the CRC of a byte followed by k zero bytes,
// so the CRCs of eight message bytes at their distances from the end combine by XOR.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 8;
    // Bits pushed above bit 15 stay in c but never affect the 0x8000 test, and the cast below
    // drops them. For i = 1, seven shifts reach 0x8000 and the eighth gives 0x1021.
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    t[0][i] = static_cast<uint16_t>(c);
  }
  for (size_t k = 1; k < t.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      // Feeds one more zero byte into the previous table's CRC, so t[0] must be complete first.
      // For i = 1, 0x1021 becomes 0x2100 ^ t[0][0x10] = 0x3331.
      t[k][i] = static_cast<uint16_t>(static_cast<uint16_t>(prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}
constexpr CrcTables kCrcTables = MakeCrcTables();

// Without a NUL in the first max bytes the name is exactly max bytes long, so a full field is
// never read past its end.
std::string ReadName(const uint8_t* p, size_t max) {
  const void* end = std::memchr(p, 0, max);
  return std::string(reinterpret_cast<const char*>(p),
                     end ? static_cast<const uint8_t*>(end) - p : static_cast<ptrdiff_t>(max));
}

// Clears the whole field so no old bytes remain after a shorter name, and cuts the name at field -
// 1 so a NUL always follows it.
void WriteName(uint8_t* p, size_t field, std::string_view name) {
  std::memset(p, 0, field);
  std::memcpy(p, name.data(), std::min(name.size(), field - 1));
}

}  // namespace

uint16_t Crc16(const uint8_t* data, size_t length) {
  const auto& t = kCrcTables;
  uint16_t crc = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint8_t* p = data + i;
    // The 16-bit running CRC overlaps only the first two bytes of the step: its high byte folds
    // into p[0] and its low byte into p[1].
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; i < length; ++i) crc = static_cast<uint16_t>(crc << 8) ^ t[0][static_cast<uint8_t>(crc >> 8) ^ data[i]];
  return crc;
}

// Both minimums together make 1024 the smallest block size accepted. The check that meta_size is
// at least 512 also precedes the last modulo, so it never divides by zero. A block size of 1536
// with a meta size of 1024 is refused, as 512 remains.
bool SizesValid(uint32_t block_size, uint32_t meta_size) {
  return block_size >= kMinBlockSize && block_size % kSector == 0 && meta_size >= kMinMetaSize &&
         meta_size % kSector == 0 && meta_size <= block_size && block_size % meta_size == 0;
}

void EncodeAnchor(const Anchor& a, uint8_t* out) {
  std::memset(out, 0, kAnchorSize);
  WriteName(out + 192, 64, a.name);
  PutU64(out + 256, a.super_location);
  PutU64(out + 264, a.blocks);
  PutU32(out + 272, kAnchorMagic);
  PutU32(out + 276, a.block_size);
  PutU32(out + 280, a.mirrors);
  PutU32(out + 284, a.meta_size);
}

PResult DecodeAnchor(const uint8_t* in, size_t length, Anchor* a) {
  // The length test comes first, so a short buffer is never read; on this return *a is untouched.
  if (length < kAnchorSize || GetU32(in + 272) != kAnchorMagic) return kFsNotMine;
  a->name = ReadName(in + 192, 63);
  a->super_location = GetU64(in + 256);
  a->blocks = GetU64(in + 264);
  a->block_size = GetU32(in + 276);
  a->mirrors = GetU32(in + 280);
  a->meta_size = GetU32(in + 284);
  // Must run before SizesValid, which would refuse a meta size of 0.
  if (a->meta_size == 0) a->meta_size = a->block_size;
  if (!SizesValid(a->block_size, a->meta_size) || a->mirrors < 1 || a->mirrors > kMaxMirrors) return kFsBadParameter;
  return kOk;
}

void BuildHeader(uint8_t* block, uint64_t location, uint32_t crc_length, uint8_t type) {
  PutU64(block, location);
  PutU32(block + 8, crc_length);
  // The CRC reads the body as it stands, so any later change to the covered bytes needs the header
  // built again.
  PutU16(block + 12, Crc16(block + kHeaderSize, crc_length));
  block[14] = block[15] = 0;
  block[16] = kVersion;
  block[17] = type;
  block[18] = kHeaderMagic;
  block[19] = 0;
  std::memset(block + 20, 0, 4);
  uint8_t x = 0;
  for (size_t i = 0; i < kHeaderSize; ++i) x ^= block[i];
  // Byte 19 was zero while x was summed, so storing x makes the XOR of all 24 header bytes zero,
  // which is what CheckHeader tests.
  block[19] = x;
}

uint32_t HeaderCrcLength(const uint8_t* block) { return GetU32(block + 8); }

HeaderFault CheckHeader(const uint8_t* block, uint32_t meta_size, uint64_t location, uint8_t type) {
  if (block[18] != kHeaderMagic) return HeaderFault::kMagic;
  if (block[16] != kVersion) return HeaderFault::kVersion;
  if (GetU64(block) != location) return HeaderFault::kLocation;
  uint8_t x = 0;
  for (size_t i = 0; i < kHeaderSize; ++i) x ^= block[i];
  if (x != 0) return HeaderFault::kCheckByte;
  uint32_t crc_length = GetU32(block + 8);
  // Bounds the stored length before Crc16 reads that many bytes; the first test keeps the
  // subtraction from wrapping. A meta size of 512 allows at most 488.
  if (meta_size < kHeaderSize || crc_length > meta_size - kHeaderSize) return HeaderFault::kCrcLength;
  if (Crc16(block + kHeaderSize, crc_length) != GetU16(block + 12)) return HeaderFault::kCrc;
  if (block[17] != type) return HeaderFault::kType;
  return HeaderFault::kNone;
}

void EncodeSuper(const SuperBlock& s, uint64_t location, uint8_t* block) {
  PutU64(block + 24, 0);
  PutU64(block + 32, s.blocks);
  PutU64(block + 40, s.root);
  PutU64(block + 48, s.bitmap);
  PutU32(block + 56, s.block_size);
  PutU32(block + 60, s.cluster_blocks);
  PutU32(block + 64, 0);
  PutU32(block + 68, s.mirrors);
  WriteName(block + 72, 256, s.name);
  PutU32(block + 328, s.meta_size);
  PutU32(block + 332, 0);
  // Comes last because the CRC covers every field above: 24 + 312 = 336, the end of the field at
  // 332.
  BuildHeader(block, location, kSuperCrcLength, kTypeSuper);
}

PResult DecodeSuper(const uint8_t* block, SuperBlock* s) {
  s->blocks = GetU64(block + 32);
  s->root = GetU64(block + 40);
  s->bitmap = GetU64(block + 48);
  s->block_size = GetU32(block + 56);
  s->cluster_blocks = GetU32(block + 60);
  s->mirrors = GetU32(block + 68);
  s->name = ReadName(block + 72, 255);
  s->meta_size = GetU32(block + 328);
  return s->cluster_blocks == 0 ? kFsNotMine : kOk;
}

// Needs a meta size of at least 440, or the subtraction wraps; 512 gives (512 - 440) / 8 = 9
// chains.
uint32_t ChainCount(uint32_t meta_size) { return (meta_size - kChainsOffset) / 8; }
uint32_t EntryExtentCapacity(uint32_t meta_size) {
  return static_cast<uint32_t>((meta_size - kEntryExtentsOffset) / kExtentSize);
}
uint32_t ContExtentCapacity(uint32_t meta_size) {
  return static_cast<uint32_t>((meta_size - kContExtentsOffset) / kExtentSize);
}

// Folds only ASCII capitals, so names differing just in their case share a chain. Bytes from 0x80
// up are sign-extended and set the high bits too, which changes the result. For "Ab" with 9
// chains, 97 ^ (98 << 1) = 165, and 165 % 9 = 3. chains must not be 0.
uint32_t NameHash(std::string_view name, uint32_t chains) {
  uint32_t h = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    int32_t c = static_cast<int8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h ^= static_cast<uint32_t>(c) << (i % 24);
  }
  return h % chains;
}

void InitEntry(uint8_t* block, uint32_t meta_size, const EntryFields& f) {
  PutU64(block + kParentOffset, f.parent);
  PutU64(block + kNextOffset, f.next);
  PutU64(block + kTimeOffset, f.time_ms);
  PutU32(block + kKindOffset, f.kind);
  PutU32(block + 84, 1);
  SetEntryName(block, f.name);
  if (f.kind == kKindDirectory) {
    // An empty chain is kNone, not the zero the block was cleared to, since 0 would read as a
    // block number.
    for (uint32_t i = 0; i < ChainCount(meta_size); ++i) PutU64(block + kChainsOffset + 8 * i, kNone);
  } else {
    PutU64(block + kSizeOffset, 0);
    PutU64(block + 416, kNone);
    PutU64(block + 424, kNone);
    ExtentTable t(block, meta_size, false);
    t.set_next(kNone);
    t.set_count(1);
    // Stored because ExtentTable::Valid compares it with the capacity computed from the meta size.
    PutU32(block + kEntryTableOffset + 12, t.capacity());
    t.set(0, Extent{kNone, kNone});
  }
}

EntryFields DecodeEntry(const uint8_t* block) {
  EntryFields f;
  f.parent = GetU64(block + kParentOffset);
  f.next = GetU64(block + kNextOffset);
  f.time_ms = GetU64(block + kTimeOffset);
  f.kind = GetU32(block + kKindOffset);
  f.name = ReadName(block + kNameOffset, kMaxName);
  return f;
}

// The name lies inside the CRC-covered body, so the header must be rebuilt after a rename.
void SetEntryName(uint8_t* block, std::string_view name) { WriteName(block + kNameOffset, 256, name); }

uint32_t EntryCrcLength(const uint8_t* block, uint32_t meta_size) {
  if (GetU32(block + kKindOffset) == kKindDirectory) return meta_size - static_cast<uint32_t>(kHeaderSize);
  // The count must be set before this call. 456 is the table's first extent at 480 less the
  // 24-byte header; one extent gives 472.
  return 456 + 16 * GetU32(block + kEntryTableOffset + 8);
}

// Keeps pointers into the caller's block, which must outlive the view. Capacity is computed from
// the meta size, not read from the block.
ExtentTable::ExtentTable(uint8_t* block, uint32_t meta_size, bool continuation)
    : block_(block),
      base_(block + (continuation ? kContTableOffset : kEntryTableOffset)),
      capacity_(continuation ? ContExtentCapacity(meta_size) : EntryExtentCapacity(meta_size)),
      continuation_(continuation) {}

// i must be below capacity(); neither this nor set checks it.
Extent ExtentTable::at(uint32_t i) const {
  const uint8_t* p = base_ + 16 + kExtentSize * i;
  return Extent{GetU64(p), GetU64(p + 8)};
}

void ExtentTable::set(uint32_t i, Extent e) {
  uint8_t* p = base_ + 16 + kExtentSize * i;
  PutU64(p, e.start);
  PutU64(p + 8, e.count);
}

// Works in 64 bits so a huge count cannot wrap past the limits. In a 512-byte entry block whose
// header covers 472 bytes, one extent ends at 496 = 24 + 472 and passes, while a count of 2 ends
// at 512 and fails.
bool ExtentTable::Valid() const {
  uint64_t n = count();
  uint64_t covered = kHeaderSize + uint64_t{HeaderCrcLength(block_)};
  uint64_t end = static_cast<uint64_t>(base_ - block_) + 16 + kExtentSize * n;
  return GetU32(base_ + 12) == capacity_ && n <= capacity_ && end <= covered;
}

// Agrees with EntryCrcLength for file entries; an empty continuation block gives 64 + 16 - 24 =
// 56.
uint32_t ExtentTable::CrcLength() const {
  return static_cast<uint32_t>(base_ - block_ + 16 - kHeaderSize + kExtentSize * count());
}

void InitContinuation(uint8_t* block, uint32_t meta_size, uint64_t owner) {
  PutU64(block + 24, owner);
  ExtentTable t(block, meta_size, true);
  t.set_next(kNone);
  t.set_count(0);
  PutU32(block + kContTableOffset + 12, t.capacity());
}

// Rounds bits up to bytes without adding 7 to blocks, which could overflow. 4088 blocks need 511
// bytes and get 512; 4096 need 512 and get 1024.
uint64_t BitmapAreaBytes(uint64_t blocks) { return ((blocks / 8 + (blocks % 8 != 0)) / kSector + 1) * kSector; }

// block_size must be at least 512, or per_block is 0 and the division fails. For 8192 blocks of
// 1024 bytes the area is 1536 bytes, so 2 blocks.
uint64_t BitmapBlocks(uint64_t blocks, uint32_t block_size) {
  uint64_t per_block = uint64_t{kSector} * (block_size / kSector);
  uint64_t area = BitmapAreaBytes(blocks);
  return area / per_block + (area % per_block != 0);
}

}  // namespace ostak::platform::omfs

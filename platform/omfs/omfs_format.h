// The OMFS on-disk format: the anchor in block 0, the 24-byte header of every metadata block with
// its CRC-16 and check byte, the super block, directory and file entry blocks, extent tables in
// entry and continuation blocks, the allocation bitmap's size and the name hash. Every multi-byte
// integer is big-endian. These are byte-level codecs over caller-owned buffers; the driver, the
// cache and the allocator build on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ostak::platform::omfs {

constexpr uint64_t kNone = ~uint64_t{0};
constexpr uint32_t kAnchorMagic = 0xC2993D87;
constexpr uint8_t kHeaderMagic = 0xD2;
constexpr uint8_t kVersion = 1;
constexpr uint32_t kMaxMirrors = 8;
constexpr uint32_t kSector = 512;

constexpr uint8_t kTypeSuper = 's';
constexpr uint8_t kTypeEntry = 'e';
constexpr uint8_t kTypeContinuation = 'c';
constexpr uint32_t kKindDirectory = 'D';
constexpr uint32_t kKindFile = 'F';

// Structure sizes and offsets.
constexpr size_t kHeaderSize = 24;
constexpr size_t kAnchorSize = 288;
constexpr uint32_t kSuperCrcLength = 312;
constexpr size_t kChainsOffset = 440;
constexpr size_t kEntryTableOffset = 464;  // next continuation, count, capacity, entries
constexpr size_t kEntryExtentsOffset = 480;
constexpr size_t kContTableOffset = 64;
constexpr size_t kContExtentsOffset = 80;
constexpr size_t kExtentSize = 16;
constexpr size_t kNameOffset = 152;
constexpr size_t kMaxName = 255;
// The largest fixed structure: a file entry block with room for one extent.
constexpr uint32_t kMinMetaSize = 512;
constexpr uint32_t kMinBlockSize = 544;

// Big-endian field access.
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);
void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
uint16_t Crc16(const uint8_t* data, size_t length);

// Block and meta sizes the volume may have: both multiples of 512, the block size at least 544,
// the meta size at least the largest fixed structure, not above the block size and dividing it.
bool SizesValid(uint32_t block_size, uint32_t meta_size);

struct Anchor {
  std::string name;  // at most 63 bytes are stored
  uint64_t super_location = 1;
  uint64_t blocks = 0;
  uint32_t block_size = 0;
  uint32_t mirrors = 1;
  uint32_t meta_size = 0;  // 0 on disk means: the block size
};
// Writes the anchor's 288 bytes (the caller zeroes the rest of the block).
void EncodeAnchor(const Anchor& anchor, uint8_t* out);
// Reads an anchor: kFsNotMine without the magic, kFsBadParameter for sizes SizesValid refuses or
// a mirror count outside 1..8; the meta size 0 comes back as the block size.
PResult DecodeAnchor(const uint8_t* in, size_t length, Anchor* anchor);

// Metadata headers.
enum class HeaderFault { kNone, kMagic, kVersion, kLocation, kCheckByte, kCrcLength, kCrc, kType };
// Sets version, magic, location, CRC length and the CRC over the body, clears the zero fields and
// sets the check byte. crc_length must not exceed meta_size - 24.
void BuildHeader(uint8_t* block, uint64_t location, uint32_t crc_length, uint8_t type);
// The checks in their order: magic, version, location, check byte, CRC length (against the meta
// size), CRC, type.
HeaderFault CheckHeader(const uint8_t* block, uint32_t meta_size, uint64_t location, uint8_t type);
uint32_t HeaderCrcLength(const uint8_t* block);

struct SuperBlock {
  uint64_t blocks = 0;
  uint64_t root = 0;
  uint64_t bitmap = kNone;
  uint32_t block_size = 0;
  uint32_t cluster_blocks = 1;
  uint32_t mirrors = 1;
  uint32_t meta_size = 0;
  std::string name;  // at most 255 bytes are stored
};
// Fills the body of a zeroed meta-size block and builds its header.
void EncodeSuper(const SuperBlock& super, uint64_t location, uint8_t* block);
// Reads the body (the header is checked separately): kFsNotMine for a cluster size of 0.
PResult DecodeSuper(const uint8_t* block, SuperBlock* super);

// Entry blocks.
uint32_t ChainCount(uint32_t meta_size);  // (meta size - 440) / 8
uint32_t EntryExtentCapacity(uint32_t meta_size);
uint32_t ContExtentCapacity(uint32_t meta_size);
uint32_t NameHash(std::string_view name, uint32_t chains);

struct EntryFields {
  uint64_t parent = kNone;
  uint64_t next = kNone;
  uint64_t time_ms = 0;
  uint32_t kind = 0;
  std::string name;
};
// Fills a zeroed meta-size block as a fresh directory (all chains empty) or file (size 0, one
// extent {none, none}, no continuation); the header is left to the caller.
void InitEntry(uint8_t* block, uint32_t meta_size, const EntryFields& fields);
// Reads the common fields; the name stops at its NUL or at 255 bytes.
EntryFields DecodeEntry(const uint8_t* block);
void SetEntryName(uint8_t* block, std::string_view name);
// The CRC length the entry's header must carry: meta size - 24 for a directory, 456 + 16 x count
// for a file.
uint32_t EntryCrcLength(const uint8_t* block, uint32_t meta_size);

constexpr size_t kParentOffset = 24;
constexpr size_t kNextOffset = 32;
constexpr size_t kTimeOffset = 40;
constexpr size_t kKindOffset = 80;
constexpr size_t kSizeOffset = 408;

// An extent table inside an entry or continuation block.
struct Extent {
  uint64_t start = kNone;  // kNone: a hole
  uint64_t count = 0;
  bool operator==(const Extent&) const = default;
};
class ExtentTable {
 public:
  // A view of the table of an entry block (continuation == false) or a continuation block.
  ExtentTable(uint8_t* block, uint32_t meta_size, bool continuation);
  uint64_t next() const { return GetU64(base_); }
  void set_next(uint64_t v) { PutU64(base_, v); }
  uint32_t count() const { return GetU32(base_ + 8); }
  void set_count(uint32_t n) { PutU32(base_ + 8, n); }
  uint32_t capacity() const { return capacity_; }
  Extent at(uint32_t i) const;
  void set(uint32_t i, Extent e);
  // Whether the count on disk fits both the block and the CRC-covered bytes of its header, and
  // the stored capacity is the block's.
  bool Valid() const;
  // The CRC length that covers exactly the used entries.
  uint32_t CrcLength() const;

 private:
  uint8_t* block_;
  uint8_t* base_;
  uint32_t capacity_;
  bool continuation_;
};
// Fills a zeroed meta-size block as an empty continuation block of the given owner.
void InitContinuation(uint8_t* block, uint32_t meta_size, uint64_t owner);

// The allocation bitmap: its byte area (one more 512-byte piece than the bits need when they
// fill a whole number of pieces) and the blocks that hold it.
uint64_t BitmapAreaBytes(uint64_t blocks);
uint64_t BitmapBlocks(uint64_t blocks, uint32_t block_size);

}  // namespace ostak::platform::omfs

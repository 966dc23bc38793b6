// Partition tables in sector 0 of a block device: type 1 (signature 0x55 0xAA, 4 entries from
// byte 446) and type 2 (0x56 0xAB, 16 entries from byte 254), 16-byte little-endian entries.
// Reads, entry rewrites and whole-table writes run as exclusive operations.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/fs/file_system.h"

namespace ostak::platform {

namespace {

// Layout of one table format, found by signature when a sector is read and by type number when a
// whole table is written. Both entry arrays end exactly where the signature starts, since 446 + 4
// * 16 and 254 + 16 * 16 are both 510; a new row must not reach past that byte.
struct TableKind {
  uint32_t type;
  uint8_t sig0, sig1;
  uint32_t entries;
  uint32_t first;
};
constexpr TableKind kKinds[] = {{1, 0x55, 0xAA, 4, 446}, {2, 0x56, 0xAB, 16, 254}};

// Null means the sector carries neither signature, which the callers turn into kFsNoPartition.
const TableKind* KindOf(const uint8_t* sector) {
  for (const auto& k : kKinds)
    if (sector[510] == k.sig0 && sector[511] == k.sig1) return &k;
  return nullptr;
}

const TableKind* KindByType(uint32_t type) {
  for (const auto& k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

// The top byte is widened before its shift because a byte of 0x80 or more, moved up by 24, would
// not fit a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Sixteen zero bytes give a default PartitionInfo, whose type -1 marks an empty slot. A type byte
// of 0 with any other byte set still decodes as a used entry.
PartitionInfo DecodePartitionEntry(const uint8_t* e) {
  PartitionInfo p;
  bool empty = true;
  for (int i = 0; i < 16; ++i) empty = empty && e[i] == 0;
  if (empty) return p;
  p.type = e[4] & 0x7F;
  p.flags = e[4] >> 7;
  // Widening comes before the multiplication: from sector 8388608 on, the byte offset no longer
  // fits 32 bits.
  p.start = uint64_t{Le32(e + 8)} * 512;
  p.length = uint64_t{Le32(e + 12)} * 512;
  return p;
}

void EncodePartitionEntry(const PartitionInfo& p, uint8_t* e) {
  std::memset(e, 0, 16);
  if (p.type == -1) return;
  // Byte 4 packs the flag above a 7-bit type: type 0x4D with flag 1 is stored as 0xCD, and type
  // 0x83 keeps only 3.
  e[4] = static_cast<uint8_t>((p.type & 0x7F) | ((p.flags & 1) ? 0x80 : 0));
  Put32(e + 8, static_cast<uint32_t>(p.start / 512));
  Put32(e + 12, static_cast<uint32_t>(p.length / 512));
}

PResult IRFileSystem::CheckPartitionEntry(const PartitionInfo& p, uint64_t device_size) {
  if (p.type == -1) return kOk;
  const char* fault = nullptr;
  // 2^41 bytes are 2^32 sectors of 512, so a start or length below the limit fits the 32-bit
  // fields of an entry. The wrap test has to come before the later comparisons, where a wrapped
  // sum would look small and pass.
  constexpr uint64_t kLimit = uint64_t{1} << 41;
  if (p.start % 512 || p.length % 512)
    fault = " not sector-aligned\n";
  else if (p.start < 512)
    fault = " overlaps partition table\n";
  else if (p.start + p.length < p.start)
    fault = " wraps beyond 64 bits\n";
  else if (p.start >= kLimit || p.start + p.length >= kLimit)
    fault = " exceeds FAT partition limits\n";
  else if (p.start + p.length > device_size) {
    std::printf(" exceeds device size %" PRId64 "\n", static_cast<int64_t>(device_size));
    return kFsBadParameter;
  }
  if (!fault) return kOk;
  std::fputs(fault, stdout);
  return kFsBadParameter;
}

PResult IRFileSystem::ReadSector0(FsOperation* op, RBlockDevice* dev, uint8_t* sector) {
  return scheduler_.DeviceRead(op, dev, 0, sector, 512, 0);
}

PResult IRFileSystem::ReadPart(PartitionInfo* out, const char* device_name, int32_t index) {
  if (!out) return kFsBadParameter;
  *out = PartitionInfo();
  if (index < 0) return kFsNoPartition;  // -1 and anything below it
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  RBlockDevice* dev = nullptr;
  PResult r = devices_->Open(&dev, device_name);
  if (r != kOk) return r;
  uint8_t sector[512];
  r = ReadSector0(&op, dev, sector);
  // Closing comes before the result is looked at, so a failed read closes the device too.
  devices_->Close(dev);
  if (r != kOk) return r;
  const TableKind* k = KindOf(sector);
  if (!k || static_cast<uint32_t>(index) >= k->entries) return kFsNoPartition;
  *out = DecodePartitionEntry(sector + k->first + 16 * index);
  return kOk;
}

PResult IRFileSystem::WritePartEntry(const PartitionInfo* entry, const char* device_name, int32_t index) {
  if (!entry) return kFsBadParameter;
  if (index < 0) return kFsNoPartition;
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  RBlockDevice* dev = nullptr;
  PResult r = devices_->Open(&dev, device_name);
  if (r != kOk) return r;
  const uint64_t size = devices_->GetSize(dev);
  PartitionInfo p = *entry;
  uint8_t sector[512];
  const TableKind* k = nullptr;
  if (size == 0) {
    r = kFsNoDevice;
  } else {
    // Length 0 asks for the rest of the device: start 65536 on a 1048576-byte device gives 983040.
    // The size comparison keeps the subtraction from wrapping, and the check comes afterwards so
    // that it also covers the derived length.
    if (p.type != -1 && p.length == 0 && size > p.start) p.length = size - p.start;
    r = CheckPartitionEntry(p, size);
  }
  if (r == kOk) r = ReadSector0(&op, dev, sector);
  if (r == kOk) {
    k = KindOf(sector);
    if (!k || static_cast<uint32_t>(index) >= k->entries) r = kFsNoPartition;
  }
  if (r == kOk) {
    EncodePartitionEntry(p, sector + k->first + 16 * index);
    r = scheduler_.DeviceWrite(&op, dev, 0, sector, 512, 2);
  }
  devices_->Close(dev);
  return r;
}

PResult IRFileSystem::WritePartTable(PartitionTableRecord* table, const char* device_name, uint32_t type) {
  if (!table) return kFsBadParameter;
  const TableKind* k = KindByType(type);
  if (!k || table->count > k->entries) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  RBlockDevice* dev = nullptr;
  PResult r = devices_->Open(&dev, device_name);
  if (r != kOk) return r;
  const uint64_t size = devices_->GetSize(dev);
  if (size == 0) r = kFsNoDevice;
  for (uint32_t i = 0; r == kOk && i < table->count; ++i) {
    // A reference, so derived lengths show up in the caller's table, even when a later entry fails
    // its check.
    PartitionInfo& p = table->entries[i];
    if (p.type != -1 && p.length == 0 && size > p.start) p.length = size - p.start;
    r = CheckPartitionEntry(p, size);
  }
  if (r == kOk) {
    uint8_t sector[512] = {};
    sector[510] = k->sig0;
    sector[511] = k->sig1;
    // Reached only once every entry has passed, so one bad entry leaves the device unwritten.
    // Slots past count stay zero and decode as empty.
    for (uint32_t i = 0; i < table->count; ++i) EncodePartitionEntry(table->entries[i], sector + k->first + 16 * i);
    r = scheduler_.DeviceWrite(&op, dev, 0, sector, 512, 2);
  }
  devices_->Close(dev);
  return r;
}

}  // namespace ostak::platform

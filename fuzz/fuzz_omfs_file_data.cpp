// Fuzz target: OMFS file data over an arbitrary image. Every file of the root directory (up to
// a few) is read to its end or to a bound, its held blocks are counted, and it is written,
// popped and truncated. Whatever the extent tables, continuation chains, sizes and bitmap say,
// nothing may crash or hang, and no request may reach the device outside the volume's range.
// Before anything is written: a file read with success reads the same bytes a second time, and no
// two file positions that map with success map to one device block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/omfs/file_data.h"
#include "platform/time_service.h"

using namespace ostak::platform;
using namespace ostak::platform::omfs;

namespace {

constexpr uint64_t kGuard = 4096;  // device bytes before and after the volume

// The image between two guard areas that no request may touch.
class GuardedDevice : public RBlockDevice {
 public:
  GuardedDevice(const uint8_t* data, size_t size, uint64_t volume_length)
      : RBlockDevice("FUZZDATA", 0), bytes(size + 2 * kGuard), end_(kGuard + volume_length) {
    std::memcpy(bytes.data() + kGuard, data, size);
  }
  uint64_t GetSize() override { return bytes.size(); }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t pos, void* buf, uint32_t len, uint32_t) override {
    Check(pos, len);
    std::memcpy(buf, bytes.data() + pos, len);
    return kStatusDone;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t) override {
    Check(pos, len);
    std::memcpy(bytes.data() + pos, buf, len);
    return kStatusDone;
  }
  uint32_t Query(uint32_t, void*, uint32_t) override { return kStatusQueryUnsupported; }
  uint64_t EstimateRead(uint64_t, uint32_t len, uint32_t) override { return len; }
  uint64_t EstimateWrite(uint64_t, uint32_t len, uint32_t) override { return len; }
  std::vector<uint8_t> bytes;

 private:
  void Check(uint64_t pos, uint32_t len) const {
    if (pos < kGuard || pos > end_ || len > end_ - pos) __builtin_trap();
  }
  uint64_t end_;
};

// Reads the file from its start, at most 256 KiB: the bytes, and whether every read succeeded
// (to the end of the file or the bound).
bool ReadAll(FsOperation* op, FsHandle* h, std::vector<uint8_t>* out) {
  out->clear();
  h->position = 0;
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 64; ++i) {
    uint32_t done = 0;
    const PResult r = ReadFile(op, h, buf.data(), static_cast<uint32_t>(buf.size()), &done);
    out->insert(out->end(), buf.begin(), buf.begin() + done);
    if (r == kFsEndOfFile) return true;  // the end of the file, or of a list shorter than its size
    if (r != kOk) return false;
    if (done == 0) return true;
  }
  return true;
}

// Every file block up to a bound that maps with success to a device block: no device block may
// serve two file blocks.
void CheckMapping(FsOperation* op, FsNode* fs, uint32_t block_size) {
  std::set<uint64_t> seen;
  const uint64_t blocks = std::min<uint64_t>((fs->size + block_size - 1) / block_size, 512);
  for (uint64_t b = 0; b < blocks; ++b) {
    uint64_t address = 0, left = 0;
    if (MapFilePosition(op, fs, b * block_size, true, &address, &left) != kOk || address == 0) continue;
    if (!seen.insert(address / block_size).second) __builtin_trap();
  }
}

void Exercise(FsOperation* op, FsMount* mount, OmfsVolume* vol, uint64_t location) {
  OmfsNode node;
  node.location = location;
  node.kind = kKindFile;
  node.channel = NextWaitChannel();
  if (ReadMeta(op, vol, location, kTypeEntry, location, &node.entry) != kOk) return;
  FsNode fs;
  fs.volume = mount;
  fs.type = kNodeFile;
  fs.size = GetU64(node.entry->data + kSizeOffset);
  fs.driver_data = &node;
  FsHandle h;
  h.node = &fs;
  h.mode = kModeRead | kModeWrite;
  std::vector<uint8_t> first, second;
  if (ReadAll(op, &h, &first)) {
    if (!ReadAll(op, &h, &second) || first != second) __builtin_trap();
  }
  CheckMapping(op, &fs, vol->block_size);
  std::vector<uint8_t> buf(4096);
  uint64_t blocks = 0;
  FileBlocksHeld(op, &fs, &blocks);
  h.position = fs.size % 50000;
  uint32_t done = 0;
  WriteFile(op, &h, buf.data(), 3000, &done);
  PopFile(op, &h, (fs.size / 3) % 70000, 9000, kNone, false);
  h.position = 1 << 20;
  WriteFile(op, &h, buf.data(), 10, &done);
  TruncateFile(op, &fs);
  vol->cache->Release(node.entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TimeService time;
  static IRBlockDevice devices;
  static FsScheduler scheduler(&time, &devices);
  if (size < kAnchorSize || size > 256 * 1024) return 0;
  Anchor a;
  if (DecodeAnchor(data, size, &a) != kOk || a.blocks == 0 || a.blocks > size / a.block_size) return 0;
  const uint64_t length = a.blocks * a.block_size;
  if (a.super_location >= a.blocks || a.mirrors > a.blocks - a.super_location) return 0;
  const uint8_t* s = data + a.super_location * a.block_size;
  SuperBlock super;
  if (CheckHeader(s, a.meta_size, a.super_location, kTypeSuper) != HeaderFault::kNone ||
      DecodeSuper(s, &super) != kOk || super.bitmap >= a.blocks ||
      BitmapBlocks(a.blocks, a.block_size) > a.blocks - super.bitmap || super.cluster_blocks > a.blocks)
    return 0;
  GuardedDevice device(data, size, length);
  OmfsVolume vol{&device, kGuard, length, a.blocks, a.block_size, a.meta_size, a.mirrors, super.cluster_blocks};
  std::unique_ptr<OmfsBlockCache> cache;
  std::unique_ptr<OmfsBitmap> bitmap;
  if (OmfsBlockCache::Create(a.meta_size, 8, kGuard, length, &cache) != kOk) return 0;
  cache->set_user(&vol);
  vol.cache = cache.get();
  FsOperation op(&scheduler, kOpData, nullptr, 0);
  op.Queue(nullptr);
  if (OmfsBitmap::Create(a.blocks, super.cluster_blocks, &bitmap) != kOk ||
      bitmap->Load(&op, &device, kGuard + super.bitmap * a.block_size) != kOk)
    return 0;
  vol.bitmap = bitmap.get();
  FsMount mount;
  mount.driver_data = &vol;

  CacheEntry* root = nullptr;
  if (ReadMeta(&op, &vol, super.root, kTypeEntry, super.root, &root) != kOk) return 0;
  std::vector<uint64_t> files;
  if (GetU32(root->data + kKindOffset) == kKindDirectory) {
    for (uint32_t ch = 0; ch < ChainCount(a.meta_size) && files.size() < 4; ++ch) {
      uint64_t e = GetU64(root->data + kChainsOffset + 8 * ch);
      for (int steps = 0; e != kNone && steps < 8 && files.size() < 4; ++steps) {
        CacheEntry* x = nullptr;
        if (ReadMeta(&op, &vol, e, kTypeEntry, e, &x) != kOk) break;
        if (GetU32(x->data + kKindOffset) == kKindFile) files.push_back(e);
        const uint64_t next = GetU64(x->data + kNextOffset);
        cache->Release(x);
        e = next;
      }
    }
  }
  cache->Release(root);
  for (uint64_t f : files) Exercise(&op, &mount, &vol, f);
  cache->Flush(&op);
  bitmap->Flush(&op);
  return 0;
}

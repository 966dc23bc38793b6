// Fuzz target: the OMFS driver mounting an arbitrary image (the input bytes as a disk) through the
// file-system front end, then walking the whole tree and reading every file; nothing may crash,
// hang or leave a node open, and the volume must unmount afterwards. A file read with success
// reads the same bytes a second time; and when the check's walk (without repair of the bitmap)
// finds the tree sound, a second walk reads every file and directory without an error.
//
// Seeds in fuzz/corpus/fuzz_omfs_mount/ were made by the independent image builder:
//   python3 tools/omfs_image.py build fuzz/corpus/fuzz_omfs_mount/one_mirror 1024 24 1 1024 1 seed \
//     d:a f:a/x:hello h:a/h:2:tail f:B:text d:a/c
//   python3 tools/omfs_image.py build fuzz/corpus/fuzz_omfs_mount/two_mirrors 1024 32 2 512 2 seed \
//     d:d f:d/f:data d:d/e f:top:x
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/omfs/volume_check.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"

using namespace ostak::platform;

namespace {

constexpr int kMaxEntries = 512;
constexpr uint32_t kMaxRead = 1 << 16;

struct World {
  TimeService time;
  IRBlockDevice devices;
  memfs::MemBlockDevice disk{"FUZZOMFS", 0, 0};
  omfs::OmfsDriver omfs;
  IRFileSystem fs{&time, &devices};
  World() { fs.AddMod(&omfs); }
};

// Reads the open file from its start, at most 4 x kMaxRead bytes: whether every read succeeded
// (to the end of the file or the bound).
bool ReadAll(IRFileSystem& fs, FsHandle* h, std::vector<uint8_t>* out) {
  out->clear();
  uint64_t position = 0;
  if (fs.Seek(h, 0, 0, &position) != kOk) return false;
  std::vector<uint8_t> buffer(kMaxRead);
  while (out->size() < 4 * kMaxRead) {
    uint32_t done = 0;
    const PResult r = fs.ReadFile(h, buffer.data(), kMaxRead, &done);
    out->insert(out->end(), buffer.begin(), buffer.begin() + done);
    // The end of the file, or of its extent list where a damaged size claims more: the check
    // walks lists, not sizes.
    if (r == kFsEndOfFile) return true;
    if (r != kOk) return false;
    if (done == 0) return true;
  }
  return true;
}

// A name the walk can open as a path component.
bool Openable(const char* name) {
  const std::string n(name);
  return !n.empty() && n != "." && n != ".." && n != "..." && n.find('/') == std::string::npos;
}

// Walks the tree and reads every file twice. With `sound` (the check found the tree sound),
// every listing, open and read must succeed.
void Walk(IRFileSystem& fs, FsHandle* root, bool sound) {
  std::vector<FsHandle*> todo{root};
  std::vector<uint8_t> first, second;
  int entries = 0;
  while (!todo.empty()) {
    FsHandle* d = todo.back();
    todo.pop_back();
    char name[256];
    PResult listed;
    while (entries < kMaxEntries && (listed = fs.ReadDir(d, name, sizeof name)) == kOk) {
      ++entries;
      FsHandle* c = nullptr;
      if (fs.Open(&c, name, d, kModeRead | kModeExactCase) != kOk) {
        if (sound && Openable(name)) __builtin_trap();
        continue;
      }
      if (c->node->type == kNodeDirectory && c->node->volume == d->node->volume) {
        todo.push_back(c);
        continue;
      }
      if (c->node->type == kNodeFile) {
        const bool read = ReadAll(fs, c, &first);
        if (sound && !read) __builtin_trap();
        if (read && (!ReadAll(fs, c, &second) || first != second)) __builtin_trap();
      }
      fs.Close(c);
    }
    if (sound && entries < kMaxEntries && listed != kFsEnd) __builtin_trap();
    fs.Close(d);
  }
  for (FsHandle* h : todo) fs.Close(h);
}

// The check's walk over the mounted volume without repairing its bitmap: whether the tree is
// sound.
bool TreeSound(IRFileSystem& fs, FsMount* mount) {
  auto* vol = static_cast<omfs::OmfsVolume*>(mount->driver_data);
  if (!vol || !vol->super) return false;
  FsOperation op(fs.scheduler(), kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  omfs::SuperBlock super;
  if (omfs::DecodeSuper(vol->super->data, &super) != kOk) return false;
  std::unique_ptr<omfs::OmfsBitmap> rebuilt;
  return omfs::RebuildBitmap(&op, vol, vol->super_location, super, nullptr, false, &rebuilt) == kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 512) return 0;
  w.disk.bytes.assign(data, data + size);
  if (w.fs.Mount("FUZZOMFS:0", 0, size, 0, nullptr, 0) != kOk) return 0;
  // The volume by its device name (its own name may be anything).
  char mount_name[80];
  IRFileSystem::FormatMountName(mount_name, sizeof mount_name, "FUZZOMFS:0", 0, size);
  const std::string path = "/dev/" + std::string(mount_name);
  FsHandle* root = nullptr;
  if (w.fs.Open(&root, path.c_str(), nullptr, kModeRead) == kOk && root->node->volume->driver == &w.omfs) {
    FsMount* mount = root->node->volume;
    Walk(w.fs, root, false);
    if (TreeSound(w.fs, mount) && w.fs.Open(&root, path.c_str(), nullptr, kModeRead) == kOk) Walk(w.fs, root, true);
  } else if (root) {
    w.fs.Close(root);
  }
  if (w.fs.Unmount("FUZZOMFS:0", 0, 0) != kOk) __builtin_trap();  // a node left open
  return 0;
}

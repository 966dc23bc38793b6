// Fuzz target: the OMFS driver mounting an arbitrary image (the input bytes as a disk) through the
// file-system front end, then walking the whole tree and reading every file; nothing may crash,
// hang or leave a node open, and the volume must unmount afterwards.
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

void Walk(IRFileSystem& fs, FsHandle* root) {
  std::vector<FsHandle*> todo{root};
  std::vector<uint8_t> buffer(kMaxRead);
  int entries = 0;
  while (!todo.empty()) {
    FsHandle* d = todo.back();
    todo.pop_back();
    char name[256];
    while (entries < kMaxEntries && fs.ReadDir(d, name, sizeof name) == kOk) {
      ++entries;
      FsHandle* c = nullptr;
      if (fs.Open(&c, name, d, kModeRead | kModeExactCase) != kOk) continue;
      if (c->node->type == kNodeDirectory && c->node->volume == d->node->volume) {
        todo.push_back(c);
        continue;
      }
      uint32_t done = 0;
      for (uint64_t total = 0; total < 4 * kMaxRead; total += done) {
        if (fs.ReadFile(c, buffer.data(), kMaxRead, &done) != kOk || done == 0) break;
      }
      fs.Close(c);
    }
    fs.Close(d);
  }
  for (FsHandle* h : todo) fs.Close(h);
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
  FsHandle* root = nullptr;
  if (w.fs.Open(&root, ("/dev/" + std::string(mount_name)).c_str(), nullptr, kModeRead) == kOk &&
      root->node->volume->driver == &w.omfs) {
    Walk(w.fs, root);
  } else if (root) {
    w.fs.Close(root);
  }
  if (w.fs.Unmount("FUZZOMFS:0", 0, 0) != kOk) __builtin_trap();  // a node left open
  return 0;
}

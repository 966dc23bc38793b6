// Fuzz target: the file-system front end's path resolution over arbitrary paths, absolute and
// relative to a directory handle, through the sysnode root and two in-memory volumes: a walk
// never leaves a handle open behind it, and what it opens lies on a known volume.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/fs/sysnode.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"

using namespace ostak::platform;

namespace {

struct World {
  TimeService time;
  IRBlockDevice devices;
  memfs::MemBlockDevice a{"MEMPATH", 0, 4096}, b{"MEMPATH", 1, 4096};
  memfs::MemFsDriver mem;
  IRFileSystem fs{&time, &devices};
  FsHandle* base = nullptr;
  World() {
    fs.AddMod(&mem);
    fs.Mount("MEMPATH:0", 0, 4096, 0, "one", 3);
    fs.Mount("MEMPATH:1", 0, 4096, 0, "two", 3);
    FsHandle* h = nullptr;
    fs.CreateDir(&h, "/root/one/dir", nullptr, kModeRead);
    fs.CreateDir(&base, "sub", h, kModeRead);
    fs.Close(h);
    fs.CreateFile(&h, "/root/one/dir/sub/file", nullptr, kModeWrite);
    fs.Close(h);
    for (const char* root : {"/root/one", "/root/two"}) {
      fs.Open(&h, root, nullptr, kModeRead);
      mounts.push_back(h->node->volume);
      fs.Close(h);
    }
  }
  // Open nodes on the sysnode volume and both mounts.
  size_t OpenNodes() {
    size_t n = fs.sysnode_mount()->OpenNodeCount();
    for (FsMount* m : mounts) n += m->OpenNodeCount();
    return n;
  }
  std::vector<FsMount*> mounts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  const bool relative = data[0] & 1;
  std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (path.find('\0') != std::string::npos) path.resize(path.find('\0'));
  const size_t before = w.OpenNodes();
  FsHandle* h = nullptr;
  const PResult r = w.fs.Open(&h, path.c_str(), relative ? w.base : nullptr, kModeRead);
  if (r == kOk) {
    if (!h) __builtin_trap();
    FsMount* v = h->node->volume;
    if (v != w.fs.sysnode_mount() && v->driver != &w.mem) __builtin_trap();
    char buf[512];
    if (h->node->type == kNodeDirectory) w.fs.GetPath(h, buf, sizeof buf);
    w.fs.Close(h);
  } else if (h) {
    __builtin_trap();
  }
  // A walk closes every handle it opened for itself, on success and on failure.
  if (w.OpenNodes() != before) __builtin_trap();
  return 0;
}

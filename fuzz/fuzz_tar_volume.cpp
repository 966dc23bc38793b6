// Fuzz target: the tar volume over arbitrary bytes. Every directory is walked and every file read
// to its end (its bytes must come to the size it reports), and the tree is copied onto an
// in-memory volume, whose files must then hold the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/streams.h"
#include "player/omfs/tar_volume.h"
#include "testing/player/memory_volume.h"

namespace {

using namespace ostak;

// The file's bytes; traps when they disagree with its size.
std::string ReadMember(IVolume* volume, const std::string& path) {
  RefPtr<IVolumeFile> file;
  if (Failed(volume->OpenFile(path, kVolumeRead, &file))) __builtin_trap();
  VolumeEntryInfo info;
  if (Failed(file->GetInfo(&info))) __builtin_trap();
  std::string bytes;
  char buffer[700];
  uint32_t done = 0;
  while (file->Read(buffer, sizeof buffer, &done) == S_OK && done) bytes.append(buffer, done);
  if (bytes.size() != info.size) __builtin_trap();
  return bytes;
}

void Walk(IVolume* volume, const std::string& path, int depth) {
  if (depth > 64) __builtin_trap();  // a path grows with every level; a loop would not end
  RefPtr<IVolumeDirectory> dir;
  if (Failed(volume->OpenDirectory(path, kVolumeRead, &dir))) return;
  std::string name;
  while (Succeeded(dir->ReadDir(&name))) {
    const std::string child = JoinVolumePath(path, name);
    RefPtr<IVolumeEntry> entry;
    if (Failed(volume->OpenEntry(child, &entry))) continue;
    VolumeEntryInfo info;
    if (Failed(entry->GetInfo(&info))) __builtin_trap();
    if (info.kind == kVolumeEntryDirectory) {
      Walk(volume, child, depth + 1);
    } else {
      ReadMember(volume, child);
    }
  }
}

void CheckCopy(IVolume* volume, const MemoryVolume& copy) {
  for (const std::string& path : copy.Paths()) {
    if (path.back() == '/') continue;
    std::string bytes;
    if (Failed(copy.ReadFile(path, &bytes)) || bytes != ReadMember(volume, path)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryDataSource stream(data, size);
  IsTarArchive(&stream);
  std::unique_ptr<IVolume> volume;
  if (Failed(CreateTarVolume(data, size, &volume))) return 0;
  Walk(volume.get(), "", 0);
  MemoryVolume copy;
  if (Succeeded(CopyTree(volume.get(), "/", &copy, "/", nullptr))) CheckCopy(volume.get(), copy);
  return 0;
}

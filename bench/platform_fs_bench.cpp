// Reading 10,000 small files through the platform's file-system front end and host-folder
// driver (open by path, read, close), side by side with direct POSIX reads of the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/fs/file_system.h"
#include "platform/fs/host_folder_fs.h"
#include "platform/time_service.h"
#include "testing/temp_dir.h"

namespace {

using namespace ostak::platform;

// Times opening, reading and closing the same small files in two ways: with POSIX calls on their
// host paths, and through the platform file system with that folder mounted. Both rows take the
// files from TheFiles(), which creates them on first use, and build their path lists before the
// timed loop. The bytes read are summed to keep the reads alive.
constexpr int kFiles = 10000;
// Also the size of both read buffers, so one read can take a whole file.
constexpr size_t kFileSize = 512;

struct Files {
  ostak::test_support::TempDir dir{"fsbench"};
  // dir is initialised before this body runs, which Name() relies on.
  Files() {
    const std::string body(kFileSize, 'b');
    for (int i = 0; i < kFiles; ++i) ostak::test_support::WriteFileBytes(Name(i), body);
  }
  // Number 42 gives "/f00042.bin" below the folder. BM_PlatformFs_ReadSmallFiles spells the same
  // pattern under /root/winfs, so the two must change together.
  std::string Name(int i) const {
    char n[32];
    std::snprintf(n, sizeof n, "/f%05d.bin", i);
    return dir.path().string() + n;
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

void BM_Posix_ReadSmallFiles(benchmark::State& state) {
  Files& files = TheFiles();
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back(files.Name(i));
  char buf[kFileSize];
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& n : names) {
      const int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t got = ::read(fd, buf, sizeof buf);
      ::close(fd);
      // A failed read returns -1 and is counted as zero bytes; cast directly, it would become a
      // huge size.
      total += got > 0 ? static_cast<size_t>(got) : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Posix_ReadSmallFiles)->Unit(benchmark::kMillisecond);

void BM_PlatformFs_ReadSmallFiles(benchmark::State& state) {
  Files& files = TheFiles();
  TimeService time;
  time.Start(false);
  IRBlockDevice devices;
  HostFolderDevice winfs;
  HostFolderDriver driver(files.dir.path().string());
  // Declared after the clock, the device list and the driver, so it is destroyed before the
  // objects it points to.
  IRFileSystem fs(&time, &devices);
  fs.AddMod(&driver);
  if (fs.Mount("WINFS:0", 0, 0, 0, nullptr, 0) != kOk) {
    state.SkipWithError("mount failed");
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    char n[40];
    std::snprintf(n, sizeof n, "/root/winfs/f%05d.bin", i);
    names.emplace_back(n);
  }
  char buf[kFileSize];
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& n : names) {
      FsHandle* h = nullptr;
      if (fs.Open(&h, n.c_str(), nullptr, kModeRead) != kOk) continue;
      uint32_t got = 0;
      fs.ReadFile(h, buf, sizeof buf, &got);
      fs.Close(h);
      total += got;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  // Takes the volume off after the timed loop, while the driver still exists.
  fs.Unmount("WINFS:0", 0, 0);
}
BENCHMARK(BM_PlatformFs_ReadSmallFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

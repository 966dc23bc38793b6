// OMFS through the platform's file-system front end on a volume in an image file: writing and
// reading a 64 MiB file in 1 MiB requests side by side with pwrite and pread of the same bytes on
// the image file itself, and creating 10,000 small files side by side with the same on the
// host's file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/omfs/volume_admin.h"
#include "platform/time_service.h"
#include "testing/temp_dir.h"

namespace {

using namespace ostak::platform;

// Times sequential 64 MiB transfers and the creation of many small files, on an OMFS volume and
// directly on the host. Volume prepares the image file, and each row that uses it makes its own.
// The OMFS rows go through fs() with paths under /root/bench, while the raw rows open the image by
// path and bypass the file system. Clean-up between rounds happens with the timer paused.
constexpr uint64_t kFileBytes = 64ull << 20;
// kFileBytes must stay a multiple of this: the loops run 64 full requests and have no case for a
// shorter last one.
constexpr uint32_t kChunk = 1u << 20;
constexpr int kSmallFiles = 10000;
constexpr size_t kSmallBytes = 256;

// A sparse image file of `bytes`, formatted as one OMFS volume named "bench" and mounted.
class Volume {
 public:
  // The steps depend on each other, so ok_ carries the first failure forward and the later steps
  // are skipped. The image must have its full length before the device opens it, and the driver
  // must be added before Format and Mount can use it. Callers have to check ok() before they use
  // fs().
  Volume(uint64_t bytes, uint64_t cluster_bytes) : length_(bytes) {
    path_ = dir_.File("omfs.img");
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0) ::close(fd);
    time_.Start(false);
    ok_ = ok_ && device_.Open(path_, true) && fs_.AddMod(&driver_) == kOk;
    // The disk players' geometry: blocks of 8192 bytes, two mirrors, metadata of 2048 bytes.
    const omfs::FormatRecord record{cluster_bytes, 2, 2048};
    FsFormatParams params;
    params.block_size = 8192;
    params.name = "bench";
    // Format gets only a pointer to record, so record has to live until that call returns.
    params.record = &record;
    params.record_length = sizeof record;
    ok_ = ok_ && fs_.Format("OMFSBENCH:0", "OMFS", 0, bytes, params) == kOk &&
          fs_.Mount("OMFSBENCH:0", 0, bytes, 0, nullptr, 0) == kOk;
  }
  // Unmounts only what was mounted, with the same start and length. The body runs before any
  // member is destroyed, so driver, device and image are all still there.
  ~Volume() {
    if (ok_) fs_.Unmount("OMFSBENCH:0", 0, length_);
  }
  bool ok() const { return ok_; }
  IRFileSystem& fs() { return fs_; }
  const std::string& path() const { return path_; }

 private:
  // The member order matters, because destruction runs in reverse: fs_ goes first, as it holds
  // pointers to time_, devices_ and driver_, and the folder with the image goes last.
  ostak::test_support::TempDir dir_{"omfsbench"};
  std::string path_;
  uint64_t length_;
  bool ok_ = false;
  TimeService time_;
  IRBlockDevice devices_;
  FileBlockDevice device_{"OMFSBENCH", 0, 512};
  omfs::OmfsDriver driver_;
  IRFileSystem fs_{&time_, &devices_};
};

// Built once, on the first call. 251 is prime, so the bytes run through 251 different values
// before they repeat: 0, 131, 11 and so on.
const std::vector<char>& Chunk() {
  static const std::vector<char> chunk = [] {
    std::vector<char> c(kChunk);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 131 % 251);
    return c;
  }();
  return chunk;
}

// Writes a whole file of kFileBytes and answers whether every step worked. A failed or short write
// ends the loop.
bool WriteOmfsFile(IRFileSystem& fs, const char* path) {
  FsHandle* h = nullptr;
  if (fs.CreateFile(&h, path, nullptr, kModeRead | kModeWrite) != kOk) return false;
  bool ok = true;
  for (uint64_t done = 0; ok && done < kFileBytes; done += kChunk) {
    uint32_t n = 0;
    ok = fs.WriteFile(h, Chunk().data(), kChunk, &n) == kOk && n == kChunk;
  }
  // Flush and Close stand to the left of the &&, so they run even after a failed write and the
  // handle is not left open.
  ok = fs.Flush(h) == kOk && ok;
  return fs.Close(h) == kOk && ok;
}

// The peer's image file, opened the way the block device opens it.
int OpenImage(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

void BM_Pwrite_64MiB(benchmark::State& state) {
  // Here the volume serves only to supply an image like that of the OMFS row. The writes cover 16
  // MiB to 80 MiB of its 96 MiB, so the file does not grow and its first 16 MiB are left alone.
  Volume vol(96ull << 20, 65536);
  const int fd = OpenImage(vol.path());
  for (auto _ : state) {
    for (uint64_t off = 0; off < kFileBytes; off += kChunk)
      if (::pwrite(fd, Chunk().data(), kChunk, static_cast<off_t>(off + (16ull << 20))) != kChunk)
        state.SkipWithError("pwrite failed");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Pwrite_64MiB)->Unit(benchmark::kMillisecond);

void BM_OmfsWrite_64MiB(benchmark::State& state) {
  Volume vol(96ull << 20, 65536);
  if (!vol.ok()) {
    state.SkipWithError("no volume");
    return;
  }
  for (auto _ : state) {
    // The time includes creating, flushing and closing the file, not just the writes.
    if (!WriteOmfsFile(vol.fs(), "/root/bench/big.bin")) state.SkipWithError("write failed");
    state.PauseTiming();
    // A 96 MiB volume cannot hold two files of 64 MiB, so the file has to go before the next
    // round.
    vol.fs().Remove("/root/bench/big.bin", nullptr);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OmfsWrite_64MiB)->Unit(benchmark::kMillisecond);

void BM_Pread_64MiB(benchmark::State& state) {
  Volume vol(96ull << 20, 65536);
  const int fd = OpenImage(vol.path());
  std::vector<char> buf(kChunk);
  // Filled before the timed loop, so that the reads meet stored data and not holes in a sparse
  // file.
  for (uint64_t off = 0; off < kFileBytes; off += kChunk)
    if (::pwrite(fd, Chunk().data(), kChunk, static_cast<off_t>(off + (16ull << 20))) != kChunk)
      state.SkipWithError("pwrite failed");
  for (auto _ : state) {
    for (uint64_t off = 0; off < kFileBytes; off += kChunk)
      if (::pread(fd, buf.data(), kChunk, static_cast<off_t>(off + (16ull << 20))) != kChunk)
        state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Pread_64MiB)->Unit(benchmark::kMillisecond);

void BM_OmfsRead_64MiB(benchmark::State& state) {
  Volume vol(96ull << 20, 65536);
  // The file is written once, before the timing starts; each round then opens, reads and closes
  // it.
  if (!vol.ok() || !WriteOmfsFile(vol.fs(), "/root/bench/big.bin")) {
    state.SkipWithError("no file");
    return;
  }
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    FsHandle* h = nullptr;
    if (vol.fs().Open(&h, "/root/bench/big.bin", nullptr, kModeRead) != kOk) {
      state.SkipWithError("open failed");
      // Without a handle there is nothing to read or close, so the loop is left.
      break;
    }
    for (uint64_t done = 0; done < kFileBytes; done += kChunk) {
      uint32_t n = 0;
      if (vol.fs().ReadFile(h, buf.data(), kChunk, &n) != kOk || n != kChunk) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buf.data());
    vol.fs().Close(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OmfsRead_64MiB)->Unit(benchmark::kMillisecond);

void BM_Host_Create10000SmallFiles(benchmark::State& state) {
  const std::vector<char> body(kSmallBytes, 's');
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round needs an empty folder, since O_EXCL refuses a name that exists. The pointer
    // allows the folder to be destroyed by reset() below while the timer is paused, instead of at
    // the end of the timed scope.
    auto dir = std::make_unique<ostak::test_support::TempDir>("omfsbench-host");
    state.ResumeTiming();
    for (int i = 0; i < kSmallFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%05d.bin", i);
      const int fd = ::open((dir->path().string() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        state.SkipWithError("create failed");
      if (fd >= 0) ::close(fd);
    }
    state.PauseTiming();
    dir.reset();
    ++round;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}
BENCHMARK(BM_Host_Create10000SmallFiles)->Unit(benchmark::kMillisecond);

// At three blocks of 8192 bytes per file, 10,000 files take about 234 MiB, which fits the 320 MiB
// volume with room for metadata.
void BM_Omfs_Create10000SmallFiles(benchmark::State& state) {
  // Clusters of one block: every small file holds its entry's two copies and one data block.
  Volume vol(320ull << 20, 8192);
  if (!vol.ok()) {
    state.SkipWithError("no volume");
    return;
  }
  const std::vector<char> body(kSmallBytes, 's');
  // The paths are formatted in advance, so the timed loop holds only file-system calls.
  std::vector<std::string> names;
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "/root/bench/d/f%05d.bin", i);
    names.emplace_back(name);
  }
  for (auto _ : state) {
    state.PauseTiming();
    FsHandle* d = nullptr;
    if (vol.fs().CreateDir(&d, "/root/bench/d", nullptr, kModeRead) != kOk) {
      state.SkipWithError("mkdir failed");
      // Every path lies in this directory, so without it no file could be created.
      break;
    }
    vol.fs().Close(d);
    state.ResumeTiming();
    for (const std::string& n : names) {
      FsHandle* h = nullptr;
      uint32_t done = 0;
      // The write is tried only if the create succeeded. h starts as null, so the Close below is
      // skipped when no handle was given.
      if (vol.fs().CreateFile(&h, n.c_str(), nullptr, kModeRead | kModeWrite) != kOk ||
          vol.fs().WriteFile(h, body.data(), static_cast<uint32_t>(body.size()), &done) != kOk) {
        state.SkipWithError("create failed");
      }
      if (h) vol.fs().Close(h);
    }
    state.PauseTiming();
    // The files go before their directory, and both must be gone for the next round's CreateDir
    // and CreateFile to start afresh.
    for (const std::string& n : names) vol.fs().Remove(n.c_str(), nullptr);
    vol.fs().Remove("/root/bench/d", nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}
BENCHMARK(BM_Omfs_Create10000SmallFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

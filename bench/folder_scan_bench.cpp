// Folder scanning of a generated tree of 20,000 small tagged MP3 files (100 folders of 200):
// the first scan into an empty music database and an unchanged rescan, beside a bare walk that
// stats every file (nftw) and beside TagLib reading the same files' tags and audio properties.
// The scan runs as a player's content database does (playlist files read, no rid), since TagLib
// computes no digest. Each row reports the process's peak resident memory so far (the rows run
// in the order listed, so a row's figure is the peak up to and including it). The tree lives in
// a temporary folder made once per process and removed at exit.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/resource.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/trace.h"
#include "host/drive_map.h"
#include "host/trace_sink.h"
#include "media/file_scan.h"
#include "media/file_source.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr uint32_t kScanOptions =
    ostak::kFsoPlaylistFiles | ostak::kFsoWav | ostak::kFsoTemporary | ostak::kFsoNoRid;  // 0x5A

class Tree {
 public:
  static Tree& Get() {
    static Tree tree;
    return tree;
  }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  Tree() {
    if (temp_.path().empty()) return;
    dir_ = temp_.path().string();
    const std::string sample = std::string(OSTAK_BENCH_DATA_DIR) + "/mp3/v23_full.mp3";
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = dir_ + "/Music/Album " + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string target = folder + "/Track " + std::to_string(i) + ".mp3";
        fs::copy_file(sample, target, fs::copy_options::overwrite_existing);
        files_.push_back(target);
      }
    }
    ostak::host::SetTraceToStderr(false);
    ostak::host::DriveEntry drive;
    drive.letter = 'S';
    drive.root = dir_;
    ostak::host::DriveMap::Instance().SetDrive(drive);
  }
  ostak::test_support::TempDir temp_{"scan-bench"};
  std::string dir_;
  std::vector<std::string> files_;
};

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["files"] = static_cast<double>(Tree::Get().files().size());
}

long g_walked = 0;
int CountEntry(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) g_walked += st->st_size > 0;
  return 0;
}

void BM_Nftw_StatWalk(benchmark::State& state) {
  const std::string dir = Tree::Get().dir();
  for (auto _ : state) {
    g_walked = 0;
    nftw(dir.c_str(), CountEntry, 32, FTW_PHYS);
    benchmark::DoNotOptimize(g_walked);
  }
  ReportPeakMemory(state);
}

void BM_TagLib_ReadTags(benchmark::State& state) {
  const auto& files = Tree::Get().files();
  for (auto _ : state) {
    size_t sum = 0;
    for (const std::string& path : files) {
      TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
      if (ref.isNull()) continue;
      sum += ref.tag()->title().size() + ref.tag()->artist().size() + ref.tag()->album().size();
      if (ref.audioProperties()) sum += static_cast<size_t>(ref.audioProperties()->lengthInMilliseconds());
    }
    benchmark::DoNotOptimize(sum);
  }
  ReportPeakMemory(state);
}

void BM_FileSource_FirstScan(benchmark::State& state) {
  Tree::Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_unique<ostak::FileSource>("S:\\", kScanOptions, "");
    if (ostak::Failed(source->Open())) state.SkipWithError("open failed");
    state.ResumeTiming();
    if (ostak::Failed(source->Rescan(nullptr, 0, 0))) state.SkipWithError("scan failed");
    state.PauseTiming();
    source.reset();
    state.ResumeTiming();
  }
  ReportPeakMemory(state);
}

void BM_FileSource_UnchangedRescan(benchmark::State& state) {
  Tree::Get();
  auto source = std::make_unique<ostak::FileSource>("S:\\", kScanOptions, "");
  if (ostak::Failed(source->Open()) || ostak::Failed(source->Rescan(nullptr, 0, 0))) {
    state.SkipWithError("first scan failed");
    return;
  }
  for (auto _ : state) {
    if (ostak::Failed(source->Rescan(nullptr, 0, 0))) state.SkipWithError("rescan failed");
  }
  ReportPeakMemory(state);
}

BENCHMARK(BM_Nftw_StatWalk)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TagLib_ReadTags)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FileSource_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FileSource_UnchangedRescan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

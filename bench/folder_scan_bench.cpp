// Folder scanning into a music database kept in a file, over generated trees of small MP3
// files with distinct tags in nested artist and album folders (20,000 and 100,000 files; the
// 100,000-file rows take a few minutes, select them with --benchmark_filter). Each row has its
// peer beside it:
// - the first scan into an empty database beside TagLib reading the same files' tags and
//   audio properties (the scan runs as a player's content database does: playlist files read,
//   no rid, since TagLib computes no digest);
// - an unchanged rescan beside a bare walk that stats every file (nftw);
// - a rescan adding 2,000 files to the 20,000-file library beside a first scan of those 2,000
//   files alone into an empty database. These two are short and the machine's load drifts:
//   compare them with their repetitions interleaved (--benchmark_filter='Added|Adding'
//   --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//   --benchmark_report_aggregates_only=true) and take the medians.
// The scan lists folders and reads tags one step ahead on threads of its own (FolderReadAhead:
// a lister, up to six listing helpers and up to three tag readers) while its own thread stores
// the records; the rows' CPU column counts that thread only, the wall time everything. The
// first scan's peak memory is measured in a fresh process that does nothing else
// (peak_rss_MiB). The trees live in a temporary folder made once per process and removed at
// exit. This program is a benchmark, not a test: ctest does not run it.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/wait.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/trace.h"
#include "host/trace_sink.h"
#include "media/file_scan.h"
#include "media/file_source.h"
#include "testing/process_memory.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFilesPerAlbum = 10;
constexpr int kAlbumsPerArtist = 10;
constexpr int kAdded = 2000;
constexpr uint32_t kScanOptions = ostak::kFsoPlaylistFiles | ostak::kFsoWav | ostak::kFsoNoRid;  // 0x4A

// An ID3v2.3 text frame (ISO-8859-1).
void AppendFrame(std::string* tag, const char* id, const std::string& text) {
  const uint32_t size = static_cast<uint32_t>(text.size() + 1);
  tag->append(id, 4);
  for (int shift = 24; shift >= 0; shift -= 8) tag->push_back(static_cast<char>((size >> shift) & 0xFF));
  tag->append(2, '\0');
  tag->push_back('\0');
  *tag += text;
}

// The sample's audio frames after a tag of its own for track n.
std::string TrackBytes(const std::string& audio, int n, int artist, int album) {
  std::string frames;
  AppendFrame(&frames, "TIT2", "Title " + std::to_string(n));
  AppendFrame(&frames, "TPE1", "Artist " + std::to_string(artist));
  AppendFrame(&frames, "TALB", "Album " + std::to_string(artist) + "-" + std::to_string(album));
  AppendFrame(&frames, "TRCK", std::to_string(n % kFilesPerAlbum + 1));
  AppendFrame(&frames, "TYER", std::to_string(1960 + n % 60));
  std::string out = "ID3";
  out += '\x03';
  out += '\0';
  out += '\0';
  const uint32_t size = static_cast<uint32_t>(frames.size());
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<char>((size >> shift) & 0x7F));
  return out + frames + audio;
}

std::string SampleAudio() {
  std::ifstream in(std::string(OSTAK_BENCH_DATA_DIR) + "/mp3/v23_full.mp3", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0) return bytes;
  const size_t tag =
      10 + ((size_t{static_cast<uint8_t>(bytes[6])} & 0x7F) << 21 |
            (size_t{static_cast<uint8_t>(bytes[7])} & 0x7F) << 14 |
            (size_t{static_cast<uint8_t>(bytes[8])} & 0x7F) << 7 | (static_cast<uint8_t>(bytes[9]) & 0x7F));
  return bytes.substr(tag);
}

// Writes `count` tracks numbered from `first` under folder/Artist a/Album b.
std::vector<std::string> MakeTracks(const std::string& folder, int first, int count) {
  static const std::string audio = SampleAudio();
  std::vector<std::string> files;
  for (int n = first; n < first + count; ++n) {
    const int album_index = n / kFilesPerAlbum;
    const int artist = album_index / kAlbumsPerArtist;
    const int album = album_index % kAlbumsPerArtist;
    const std::string dir = folder + "/Artist " + std::to_string(artist) + "/Album " + std::to_string(album);
    fs::create_directories(dir);
    const std::string path = dir + "/Track " + std::to_string(n) + ".mp3";
    std::ofstream(path, std::ios::binary) << TrackBytes(audio, n, artist, album);
    files.push_back(path);
  }
  return files;
}

// The trees, made on first use: one library per size, and the 2,000 further files kept beside
// the 20,000-file library (moved into it by the adding rows).
class Trees {
 public:
  static Trees& Get() {
    static Trees trees;
    return trees;
  }
  const std::string& Library(int files) {
    auto it = libraries_.find(files);
    if (it == libraries_.end()) {
      const std::string dir = temp_.path().string() + "/lib" + std::to_string(files);
      files_[files] = MakeTracks(dir, 0, files);
      it = libraries_.emplace(files, dir).first;
    }
    return it->second;
  }
  const std::vector<std::string>& Files(int files) {
    Library(files);
    return files_[files];
  }
  // Folder of the further files while they are outside the library.
  const std::string& Added() {
    if (added_.empty()) {
      added_ = temp_.path().string() + "/added";
      MakeTracks(added_ + "/Later", 1000000, kAdded);
    }
    return added_;
  }

 private:
  Trees() { ostak::host::SetTraceToStderr(false); }
  ostak::test_support::TempDir temp_{"scan-bench"};
  std::map<int, std::string> libraries_;
  std::map<int, std::vector<std::string>> files_;
  std::string added_;
};

void RemoveDatabase(const std::string& root) { fs::remove(root + "/.source.db"); }

void ReportFiles(benchmark::State& state, double files) { state.counters["files"] = files; }

long g_walked = 0;
int CountEntry(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) g_walked += st->st_size > 0;
  return 0;
}

void BM_Nftw_StatWalk(benchmark::State& state) {
  const std::string dir = Trees::Get().Library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    g_walked = 0;
    nftw(dir.c_str(), CountEntry, 32, FTW_PHYS);
    benchmark::DoNotOptimize(g_walked);
  }
  ReportFiles(state, static_cast<double>(state.range(0)));
}

void BM_TagLib_ReadTags(benchmark::State& state) {
  const auto& files = Trees::Get().Files(static_cast<int>(state.range(0)));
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
  ReportFiles(state, static_cast<double>(files.size()));
}

// A first scan of the folder into a new database file, timed from the open to the closed file.
bool FirstScan(const std::string& root) {
  RemoveDatabase(root);
  ostak::FileSource source(root, kScanOptions, "");
  return ostak::Succeeded(source.Open()) && ostak::Succeeded(source.Rescan(nullptr, 0, 0)) &&
         ostak::Succeeded(source.simple_db().Close());
}

void BM_FileSource_FirstScan(benchmark::State& state) {
  const std::string root = Trees::Get().Library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!FirstScan(root)) state.SkipWithError("scan failed");
  }
  ReportFiles(state, static_cast<double>(state.range(0)));
}

// The first scan in a fresh process (this program started again, which does nothing but the
// scan): its peak resident memory. The child reports its own high-water mark (VmHWM) through a
// pipe: the rusage of a forked child would count the pages of this process it had before its
// exec, which grow with every row run before this one.
constexpr char kScanOnlyVariable[] = "OSTAK_FOLDER_SCAN_ONLY";

void BM_FileSource_FirstScanPeakMemory(benchmark::State& state) {
  const std::string root = Trees::Get().Library(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    int report[2];
    if (pipe(report) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      dup2(report[1], STDOUT_FILENO);
      setenv(kScanOnlyVariable, root.c_str(), 1);
      execl("/proc/self/exe", "folder_scan_bench", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(report[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        text.empty()) {
      state.SkipWithError("scan failed");
      break;
    }
    peak = std::atof(text.c_str()) / 1024.0;
  }
  state.counters["peak_rss_MiB"] = peak;
  ReportFiles(state, static_cast<double>(state.range(0)));
}

void BM_FileSource_UnchangedRescan(benchmark::State& state) {
  const std::string root = Trees::Get().Library(static_cast<int>(state.range(0)));
  if (!FirstScan(root)) {
    state.SkipWithError("first scan failed");
    return;
  }
  ostak::FileSource source(root, kScanOptions, "");
  if (ostak::Failed(source.Open())) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (ostak::Failed(source.Rescan(nullptr, 0, 0))) state.SkipWithError("rescan failed");
  }
  ReportFiles(state, static_cast<double>(state.range(0)));
}

// 2,000 files moved into a scanned 20,000-file library, then a rescan of it (timed with the
// open, until the file is closed); the files are moved out and the library scanned again
// between iterations.
void BM_FileSource_RescanAddingFiles(benchmark::State& state) {
  const std::string root = Trees::Get().Library(20000);
  const std::string outside = Trees::Get().Added() + "/Later";
  const std::string inside = root + "/Later";
  if (!FirstScan(root)) {
    state.SkipWithError("first scan failed");
    return;
  }
  for (auto _ : state) {
    fs::rename(outside, inside);
    {
      ostak::FileSource source(root, kScanOptions, "");
      if (ostak::Failed(source.Open()) || ostak::Failed(source.Rescan(nullptr, 0, 0)) ||
          ostak::Failed(source.simple_db().Close()))
        state.SkipWithError("rescan failed");
    }
    state.PauseTiming();
    fs::rename(inside, outside);
    {
      ostak::FileSource source(root, kScanOptions, "");
      if (ostak::Failed(source.Open()) || ostak::Failed(source.Rescan(nullptr, 0, 0)))
        state.SkipWithError("cleanup scan failed");
    }
    state.ResumeTiming();
  }
  ReportFiles(state, kAdded);
}

// The peer: the same 2,000 files as a library of their own, scanned into an empty database.
void BM_FileSource_FirstScanOfAddedFiles(benchmark::State& state) {
  const std::string root = Trees::Get().Added();
  for (auto _ : state) {
    if (!FirstScan(root)) state.SkipWithError("scan failed");
  }
  RemoveDatabase(root);
  ReportFiles(state, kAdded);
}

BENCHMARK(BM_Nftw_StatWalk)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileSource_UnchangedRescan)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TagLib_ReadTags)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FileSource_FirstScan)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FileSource_FirstScanPeakMemory)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FileSource_FirstScanOfAddedFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileSource_RescanAddingFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (const char* root = std::getenv(kScanOnlyVariable)) {
    ostak::host::SetTraceToStderr(false);
    if (!FirstScan(root)) return 1;
    std::printf("%ld\n", ostak::test_support::ProcessMemoryKiB("VmHWM"));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

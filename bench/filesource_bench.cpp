// The music file database at 2,000, 20,000 and 200,000 records: opening an existing
// ".source.db" (closed cleanly before), the first fid allocation after an open, 101 allocations
// after 100 deletes spread over the records (each answers a gap), and 1,000 allocations after
// a low fid was deleted (the gap, then the cache). There is no peer: SQLite has no fid rule.
// Each size's database is built once per process in a scratch folder, which goes at exit (also
// when the run is interrupted); a benchmark that deletes records puts them back untimed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_set.h"
#include "core/text.h"
#include "host/drive_map.h"
#include "media/file_source.h"

namespace {

namespace fs = std::filesystem;
using ostak::FileSource;
using ostak::IAttributeSet;
using ostak::RefPtr;

char g_scratch[256];

// The scratch folder, mapped as M:, with one music folder per size.
const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ostak-filesource-bench-XXXXXX";
    if (!::mkdtemp(templ.data()) || templ.size() >= sizeof g_scratch) std::abort();
    std::snprintf(g_scratch, sizeof g_scratch, "%s", templ.c_str());
    const auto on_signal = [](int) {
      std::error_code ec;
      fs::remove_all(g_scratch, ec);
      _exit(1);
    };
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    ostak::host::DriveEntry e;
    e.letter = 'M';
    e.root = templ;
    ostak::host::DriveMap::Instance().SetDrive(e);
    const char* words[] = {"Playlists", "All tracks", "Various Artists", "bytes", "KB", "MB", "GB"};
    ostak::SetLibraryStrings(words);
    return templ;
  }();
  return dir;
}
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    if (g_scratch[0]) fs::remove_all(g_scratch, ec);
  }
} g_cleanup;

std::string RootOf(int n) { return "M:\\music" + std::to_string(n); }

uint32_t FidOf(int i) { return static_cast<uint32_t>(288 + 16 * i); }

ostak::HRESULT AddTrack(FileSource* source, int i) {
  RefPtr<IAttributeSet> r;
  source->GetDatabase()->CreateRecord(&r);
  r->Clear();
  r->SetInt(std::string("fid"), static_cast<int32_t>(FidOf(i)));
  r->SetString(std::string("type"), "tune");
  r->SetString(std::string("path"),
               ostak::FormatString("M:\\music\\Artist %d\\Album %d\\%02d Track %d.mp3", i / 36, i / 12, i % 12 + 1, i));
  r->SetString(std::string("title"), ostak::FormatString("Track %d", i));
  r->SetString(std::string("artist"), ostak::FormatString("The Artist %d", i / 36));
  r->SetString(std::string("source"), ostak::FormatString("Album %d", i / 12));
  r->SetString(std::string("genre"), ostak::FormatString("Genre %d", i % 17));
  r->SetString(std::string("year"), ostak::FormatString("%d", 1960 + i % 60));
  r->SetInt(std::string("tracknr"), i % 12 + 1);
  r->SetInt(std::string("duration"), 180000 + i);
  r->SetString(std::string("rid"), ostak::FormatString("%032x", i));
  r->SetInt(std::string("fid_generation"), 1);
  source->Lock();
  const ostak::HRESULT hr = r->Commit();
  source->Unlock();
  return hr;
}

// The database of n tracks (fids 288, 304, ...), built once and closed.
bool Database(int n) {
  static std::map<int, bool> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  fs::create_directories(ScratchDir() + "/music" + std::to_string(n));
  bool ok = true;
  {
    FileSource source(RootOf(n), 0, "");
    ok = ostak::Succeeded(source.Open());
    for (int i = 0; ok && i < n; ++i) ok = ostak::Succeeded(AddTrack(&source, i));
  }
  return built[n] = ok;
}

std::unique_ptr<FileSource> Open(int n) {
  auto source = std::make_unique<FileSource>(RootOf(n), 0, "");
  bool created = true;
  if (ostak::Failed(source->Open(&created)) || created) return nullptr;
  return source;
}

bool DeleteFid(FileSource* source, uint32_t fid) {
  RefPtr<IAttributeSet> r;
  if (ostak::Failed(source->GetDatabase()->OpenRecord(static_cast<int32_t>(fid), &r))) return false;
  source->Lock();
  const ostak::HRESULT hr = r->Delete(0);
  source->Unlock();
  return ostak::Succeeded(hr);
}

void BM_FileSource_OpenExisting(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!Database(n)) return state.SkipWithError("could not build the database");
  for (auto _ : state) {
    auto source = Open(n);
    if (!source) return state.SkipWithError("open failed");
    state.PauseTiming();
    source.reset();
    state.ResumeTiming();
  }
}

// Open plus the first allocation of the new source (the stored fids are read from the fid
// index's keys; no record is loaded).
void BM_FileSource_OpenAndFirstAllocate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!Database(n)) return state.SkipWithError("could not build the database");
  for (auto _ : state) {
    auto source = Open(n);
    if (!source) return state.SkipWithError("open failed");
    uint32_t fid = 0;
    source->GetDatabase()->AllocateFid(&fid);
    if (fid != FidOf(n)) return state.SkipWithError("wrong fid");
    state.PauseTiming();
    source.reset();
    state.ResumeTiming();
  }
}

// 100 records deleted at spread places of a freshly opened source, then 101 allocations: the
// 100 gaps in order, then the end. The deleted records are put back afterwards, untimed.
void BM_FileSource_Allocate101AfterSpreadDeletes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!Database(n)) return state.SkipWithError("could not build the database");
  for (auto _ : state) {
    state.PauseTiming();
    auto source = Open(n);
    if (!source) return state.SkipWithError("open failed");
    source->SetFlag(false);
    std::vector<int> deleted;
    for (int k = 0; k < 100; ++k) {
      deleted.push_back(k * (n / 100) + 7);
      if (!DeleteFid(source.get(), FidOf(deleted.back()))) return state.SkipWithError("delete failed");
    }
    source->Sync();
    state.ResumeTiming();
    uint32_t fid = 0;
    for (int k = 0; k <= 100; ++k) {
      source->GetDatabase()->AllocateFid(&fid);
      if (fid != (k < 100 ? FidOf(deleted[static_cast<size_t>(k)]) : FidOf(n))) return state.SkipWithError("wrong fid");
    }
    state.PauseTiming();
    for (int i : deleted) AddTrack(source.get(), i);
    source->Sync();
    source.reset();
    state.ResumeTiming();
  }
}

// 1,000 allocations after the low fid 304 was deleted, none committed: the first answers the
// gap and reserves it, the second reaches the end and fills the cache, the rest come from it.
void BM_FileSource_Allocate1000AfterLowDelete(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!Database(n)) return state.SkipWithError("could not build the database");
  for (auto _ : state) {
    state.PauseTiming();
    auto source = Open(n);
    if (!source || !DeleteFid(source.get(), 304)) return state.SkipWithError("delete failed");
    state.ResumeTiming();
    uint32_t fid = 0;
    for (int i = 0; i < 1000; ++i) source->GetDatabase()->AllocateFid(&fid);
    benchmark::DoNotOptimize(fid);
    state.PauseTiming();
    AddTrack(source.get(), 1);
    source.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FileSource_OpenExisting)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSource_OpenAndFirstAllocate)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSource_Allocate101AfterSpreadDeletes)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSource_Allocate1000AfterLowDelete)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

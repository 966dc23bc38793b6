// The music file database at 20,000 records: opening an existing ".source.db", one fid
// allocation that has to walk every record (the scan runs while the next-fid cache is empty),
// the allocation that answers a gap left by a deleted low fid, and 1,000 allocations after such
// a delete (the gap, one full scan, then the cache).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/attribute_set.h"
#include "core/text.h"
#include "host/drive_map.h"
#include "media/file_source.h"

namespace {

namespace fs = std::filesystem;
using ostak::FileSource;
using ostak::IAttributeSet;
using ostak::RefPtr;

constexpr int kRecords = 20000;

// A folder mapped as M: holding a database of kRecords tracks (fids 288, 304, ...), built once
// per process; each benchmark works on a copy.
class BenchDatabase {
 public:
  static BenchDatabase& Get() {
    static BenchDatabase db;
    return db;
  }
  bool ok() const { return ok_; }
  // Restores the pristine file and opens a source over it.
  std::unique_ptr<FileSource> OpenCopy() {
    fs::copy_file(pristine_, dir_ + "/music/.source.db", fs::copy_options::overwrite_existing);
    auto source = std::make_unique<FileSource>("M:\\music", 0, "");
    if (ostak::Failed(source->Open())) return nullptr;
    return source;
  }
  ~BenchDatabase() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  BenchDatabase() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ostak-filesource-bench-XXXXXX";
    if (!::mkdtemp(templ.data())) return;
    dir_ = templ;
    fs::create_directories(dir_ + "/music");
    ostak::host::DriveEntry e;
    e.letter = 'M';
    e.root = dir_;
    ostak::host::DriveMap::Instance().SetDrive(e);
    const char* words[] = {"Playlists", "All tracks", "Various Artists", "bytes", "KB", "MB", "GB"};
    ostak::SetLibraryStrings(words);
    {
      FileSource source("M:\\music", 0, "");
      if (ostak::Failed(source.Open())) return;
      source.Lock();
      for (int i = 0; i < kRecords; ++i) {
        RefPtr<IAttributeSet> r;
        source.GetDatabase()->CreateRecord(&r);
        r->Clear();
        r->SetInt(std::string("fid"), 288 + 16 * i);
        r->SetString(std::string("type"), "tune");
        r->SetString(std::string("path"), ostak::FormatString("M:\\music\\Artist %d\\Album %d\\%02d Track.mp3", i / 200,
                                                              i / 12, i % 12 + 1));
        r->SetString(std::string("title"), ostak::FormatString("Track %d", i));
        r->SetString(std::string("artist"), ostak::FormatString("The Artist %d", i / 200));
        r->SetString(std::string("source"), ostak::FormatString("Album %d", i / 12));
        r->SetString(std::string("genre"), ostak::FormatString("Genre %d", i % 17));
        r->SetString(std::string("year"), ostak::FormatString("%d", 1960 + i % 60));
        r->SetInt(std::string("tracknr"), i % 12 + 1);
        r->SetInt(std::string("duration"), 180000 + i);
        r->SetString(std::string("rid"), ostak::FormatString("%032x", i));
        r->SetInt(std::string("fid_generation"), 1);
        if (ostak::Failed(r->Commit())) return;
      }
      source.Unlock();
    }
    pristine_ = dir_ + "/pristine.db";
    fs::copy_file(dir_ + "/music/.source.db", pristine_);
    ok_ = true;
  }

  std::string dir_;
  std::string pristine_;
  bool ok_ = false;
};

void DeleteFid(FileSource* source, uint32_t fid) {
  RefPtr<IAttributeSet> r;
  if (ostak::Succeeded(source->GetDatabase()->OpenRecord(static_cast<int32_t>(fid), &r))) {
    source->Lock();
    r->Delete(0);
    source->Unlock();
  }
}

void BM_FileSourceOpenExisting(benchmark::State& state) {
  BenchDatabase& db = BenchDatabase::Get();
  if (!db.ok()) return state.SkipWithError("could not build the database");
  db.OpenCopy();
  for (auto _ : state) {
    FileSource source("M:\\music", 0, "");
    bool created = true;
    if (ostak::Failed(source.Open(&created)) || created) return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(source.GetDatabase());
  }
}
BENCHMARK(BM_FileSourceOpenExisting)->Unit(benchmark::kMillisecond);

// Opens the database file again outside the timed part, so each round starts from a fresh
// FileSource with an empty fid cache.
void ReopenUntimed(benchmark::State& state, std::unique_ptr<FileSource>* source) {
  state.PauseTiming();
  source->reset();
  *source = std::make_unique<FileSource>("M:\\music", 0, "");
  (*source)->Open();
  state.ResumeTiming();
}

// The first allocation of a freshly opened source: walks all 20,000 records to their end.
void BM_AllocateFidFullScan(benchmark::State& state) {
  BenchDatabase& db = BenchDatabase::Get();
  if (!db.ok()) return state.SkipWithError("could not build the database");
  auto source = db.OpenCopy();
  for (auto _ : state) {
    ReopenUntimed(state, &source);
    uint32_t fid = 0;
    source->GetDatabase()->AllocateFid(&fid);
    benchmark::DoNotOptimize(fid);
  }
}
BENCHMARK(BM_AllocateFidFullScan)->Unit(benchmark::kMillisecond);

// After the low fid 304 was deleted: the allocation stops at the gap (the cache stays empty).
void BM_AllocateFidLowGap(benchmark::State& state) {
  BenchDatabase& db = BenchDatabase::Get();
  if (!db.ok()) return state.SkipWithError("could not build the database");
  auto source = db.OpenCopy();
  DeleteFid(source.get(), 304);
  for (auto _ : state) {
    ReopenUntimed(state, &source);
    uint32_t fid = 0;
    source->GetDatabase()->AllocateFid(&fid);
    if (fid != 304) return state.SkipWithError("the gap was not found");
  }
}
BENCHMARK(BM_AllocateFidLowGap)->Unit(benchmark::kMicrosecond);

// 1,000 allocations after the low fid 304 was deleted, none committed: the first answers the
// gap and reserves it, the second scans every record and fills the cache, the rest come from it.
void BM_AllocateFid1000AfterLowDelete(benchmark::State& state) {
  BenchDatabase& db = BenchDatabase::Get();
  if (!db.ok()) return state.SkipWithError("could not build the database");
  auto source = db.OpenCopy();
  DeleteFid(source.get(), 304);
  for (auto _ : state) {
    ReopenUntimed(state, &source);
    uint32_t fid = 0;
    for (int i = 0; i < 1000; ++i) source->GetDatabase()->AllocateFid(&fid);
    benchmark::DoNotOptimize(fid);
  }
}
BENCHMARK(BM_AllocateFid1000AfterLowDelete)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// SimpleDB next to SQLite on the music database's shape: 40 columns and 33 indexes, at 2,000,
// 20,000 and 200,000 records. Each side builds a new file (schema and indexes, then the
// records), opens it again and answers a range query (the tracks of one artist in title order)
// right after the open (the open is timed) and warm, and a count over artist.
//
// Durability is the same on both sides: the file is synced (fsync) after every batch of about
// 31,800 records, so a crash loses at most one batch, and each side keeps a rollback journal
// that reaches the disk before the first page of a batch is overwritten. SimpleDB writes and
// syncs its gathered commits at that size by itself (kSimpleDBBatchIds index ids, 33 per
// record); SQLite (journal_mode=DELETE, synchronous=NORMAL) commits a transaction of the same
// number of records, its schema and indexes created inside the first one. The page caches are
// the same size too: SQLite's cache_size is set to SimpleDB's (kSimpleDBCacheBytes for a new
// file, kSimpleDBReadCacheBytes for one that holds records), as each SQLite row's label says. Each build
// runs in a child process, whose peak resident memory is reported. The scratch folder goes at
// exit, also when the run is interrupted. At the end the ratio SimpleDB / SQLite of each pair
// is printed.
//
// The warm range query at 200,000 records waits mostly on memory (its 36 records lie in 36
// leaves of a 140 MB file), so it moves with whatever else the machine runs: compare the pair
// with their repetitions interleaved, with the options --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/collation.h"
#include "core/text.h"
#include "db/simple_db.h"
#include "db/simple_rs.h"
#include "media/filesource_schema.h"
#include "testing/process_memory.h"

namespace {

using namespace ostak;

// The music file database's 40 columns and 33 indexes, in definition order (the same tables
// FileSource defines them from).
constexpr auto& kColumns = kFileSourceColumns;
constexpr size_t kColumnCount = kFileSourceColumnCount;

// Records per synced batch on both sides.
constexpr int kBatchRecords = static_cast<int>(kSimpleDBBatchIds / 33);

// A column's number, found at compile time.
consteval size_t Col(std::string_view name) {
  for (size_t c = 0; c < kColumnCount; ++c)
    if (kColumns[c].name == name) return c;
  throw "no such column";
}

std::vector<std::string> IndexColumns(const FileSourceIndexDef& index) {
  std::vector<std::string> names;
  for (size_t k = 0; k < index.size(); ++k) names.emplace_back(index.columns[k]);
  return names;
}

// Key normalisers of the same cost as the music database's: articles skipped then folded,
// plain folding, and paths with '/' as separator kept in their case.
class ArticleFold : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override {
    std::string_view rest = text;
    for (const char* article : TitleArticles) {
      if (StartsWithNoCase(rest, article)) {
        rest.remove_prefix(std::char_traits<char>::length(article));
        break;
      }
    }
    return emitter->EmitFolded(std::string(rest));
  }
};
class Fold : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override {
    return text.empty() ? S_OK : emitter->EmitFolded(text);
  }
};
class PathKey : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override {
    std::string p = text;
    for (char& c : p)
      if (c == '\\') c = '/';
    return emitter->EmitRaw(p);
  }
};

// The artist name of the i-th generated artist ("The " before every fifth).
std::string ArtistName(int artist) { return (artist % 5 == 0 ? "The Artist " : "Artist ") + std::to_string(artist); }

// Artists of a file of n records (about 12 tracks per album, 3 albums per artist).
int ArtistCount(int n) { return n / 36 + 1; }

// One generated track, made again for each record (a build never holds all of them).
struct Track {
  int32_t ints[kColumnCount] = {};
  std::string texts[kColumnCount];
};

void MakeTrack(int i, Track* t) {
  static const char* kGenres[] = {"Rock",  "Pop",    "Jazz",    "Blues", "Classical",  "Folk",    "Soul", "Punk",
                                  "Metal", "Reggae", "Country", "Latin", "Electronic", "Ambient", "Funk", "Disco"};
  char buf[256];
  int album = i / 12, artist = album / 3;
  t->ints[Col("fid")] = 256 + 16 * (i + 2);
  t->ints[Col("tracknr")] = i % 12 + 1;
  t->ints[Col("length")] = 3000000 + (i * 7919) % 5000000;
  t->ints[Col("offset")] = 417;
  t->ints[Col("duration")] = 180000 + (i * 104729) % 200000;
  t->ints[Col("mtime")] = 1100000000 + i;
  t->ints[Col("ctime")] = 1100000000 + i;
  t->ints[Col("samplerate")] = 44100;
  t->ints[Col("fid_generation")] = 11000000 + i;
  t->texts[Col("type")] = "tune";
  std::snprintf(buf, sizeof buf, "D:\\Music\\Artist %d\\Album %d\\%02d Track number %d.mp3", artist, album, i % 12 + 1,
                i);
  t->texts[Col("path")] = buf;
  std::snprintf(buf, sizeof buf, "Track number %d of album %d", i, album);
  t->texts[Col("title")] = buf;
  t->texts[Col("artist")] = ArtistName(artist);
  t->texts[Col("year")] = std::to_string(1960 + album % 60);
  t->texts[Col("genre")] = kGenres[artist % 16];
  std::snprintf(buf, sizeof buf, "Album %d", album);
  t->texts[Col("source")] = buf;
  t->texts[Col("bitrate")] = "192";
  t->texts[Col("codec")] = "mp3";
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, i ^ 0x5bd1e995u, i * 40503u, i + 7u);
  t->texts[Col("rid")] = buf;
}

// The scratch folder, removed when the process ends normally or by SIGINT or SIGTERM.
const std::string& ScratchDir() {
  static char path[256];
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ostak-sdb-bench-XXXXXX";
    if (!::mkdtemp(templ.data()) || templ.size() >= sizeof path) std::abort();
    std::snprintf(path, sizeof path, "%s", templ.c_str());
    const auto on_signal = [](int) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      _exit(1);
    };
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    return templ;
  }();
  return dir;
}
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};
ScratchCleanup g_cleanup;  // constructed before main, destroyed after it

std::string ScratchFile(const std::string& name) {
  if (g_cleanup.dir.empty()) g_cleanup.dir = ScratchDir();
  return ScratchDir() + "/" + name;
}

// ---- SimpleDB ----

ArticleFold g_article_fold;
Fold g_fold;
PathKey g_path_key;

void AttachKeys(SimpleDB* db) {
  db->SetColumnKeyFunction("artist", &g_article_fold);
  db->SetColumnKeyFunction("path", &g_path_key);
  for (std::string_view c : kFileSourceFoldKeyColumns) db->SetColumnKeyFunction(std::string(c), &g_fold);
}

HRESULT BuildSimpleDB(const std::string& path, int n) {
  std::filesystem::remove(path);
  SimpleDB db;
  HRESULT hr = db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate);
  if (Failed(hr)) return hr;
  for (const FileSourceColumnDef& c : kColumns) db.DefineColumn(std::string(c.name), c.type);
  AttachKeys(&db);
  for (const FileSourceIndexDef& index : kFileSourceIndexes) db.DefineIndex(IndexColumns(index));
  db.SetSchemaVersion(kFileSourceSchemaVersion);
  RefPtr<IAttributeSet> rs;
  hr = db.CreateRecord(&rs);
  if (Failed(hr)) return hr;
  Track t;
  for (int i = 0; i < n; ++i) {
    MakeTrack(i, &t);
    rs->Clear();
    for (size_t c = 0; c < kColumnCount; ++c) {
      if (kColumns[c].type == 0)
        rs->SetInt(static_cast<int32_t>(c), t.ints[c]);
      else if (kColumns[c].type == 1)
        rs->SetString(static_cast<int32_t>(c), t.texts[c]);
    }
    hr = rs->Commit();
    if (Failed(hr)) return hr;
  }
  rs = nullptr;
  return db.Close();
}

// Runs build in a child process; answers its wall time in seconds (negative on failure) and
// the peak resident memory the build added to what the child had from this process, in MiB
// (the child's own figures count the pages it shares with this process from the start).
template <typename Build>
double RunInChild(const Build& build, double* peak_mib) {
  int report[2];
  if (pipe(report) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(report[0]);
    const long before = test_support::ProcessMemoryKiB("VmRSS");
    const bool built = build();
    const long grown = test_support::ProcessMemoryKiB("VmHWM") - before;
    const ssize_t written = write(report[1], &grown, sizeof grown);
    _exit(built && written == static_cast<ssize_t>(sizeof grown) ? 0 : 1);
  }
  close(report[1]);
  long grown = 0;
  const bool reported = read(report[0], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
  close(report[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *peak_mib = reported ? static_cast<double>(grown) / 1024.0 : 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_SimpleDB_Commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = ScratchFile("commit.db");
  double peak = 0;
  for (auto _ : state) {
    const double seconds = RunInChild([&] { return Succeeded(BuildSimpleDB(path, n)); }, &peak);
    if (seconds < 0) return state.SkipWithError("commit failed");
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  state.counters["peak_MiB"] = peak;
  state.SetItemsProcessed(state.iterations() * n);
}

// The query files of each size, built once; SimpleDB's is opened (and closed again) by the
// benchmarks, with the normalisers a holder attaches on every open.
std::string QueryDbPath(int n) {
  static std::map<int, std::string> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  const std::string path = ScratchFile("query" + std::to_string(n) + ".db");
  double peak = 0;
  if (RunInChild([&] { return Succeeded(BuildSimpleDB(path, n)); }, &peak) < 0) std::abort();
  return built[n] = path;
}

HRESULT OpenQueryDb(SimpleDB* db, int n) {
  HRESULT hr = db->Open(QueryDbPath(n).c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite);
  AttachKeys(db);
  return hr;
}

// The tracks of one artist in title order, reading fid, title and path of each; the row count.
int64_t SimpleDBRangeQuery(benchmark::State& state, SimpleDB* db, int artist) {
  RefPtr<IQuery> q;
  db->CreateQuery(&q);
  q->AddStringTerm("type", kOpEqual, "tune");
  q->AddStringTerm("artist", kOpEqual, ArtistName(artist));
  q->AddOrderColumn("title");
  RefPtr<IAttributeSet> rs;
  if (Failed(q->Execute(&rs))) {
    state.SkipWithError("query failed");
    return 0;
  }
  int64_t rows = 0;
  for (; !rs->IsAtEnd(); rs->MoveNext(), ++rows) {
    benchmark::DoNotOptimize(rs->GetInt(static_cast<int32_t>(Col("fid"))));
    benchmark::DoNotOptimize(rs->GetString(static_cast<int32_t>(Col("title"))));
    benchmark::DoNotOptimize(rs->GetString(static_cast<int32_t>(Col("path"))));
  }
  return rows;
}

void BM_SimpleDB_RangeQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SimpleDB db;
  if (Failed(OpenQueryDb(&db, n))) return state.SkipWithError("open failed");
  int artist = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    rows += SimpleDBRangeQuery(state, &db, artist);
    artist = (artist + 37) % ArtistCount(n);
  }
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// Open plus the first query: the file was closed (cleanly) before; the operating system's file
// cache stays warm for both sides.
void BM_SimpleDB_OpenAndFirstQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QueryDbPath(n);
  int artist = 0;
  for (auto _ : state) {
    SimpleDB db;
    if (Failed(OpenQueryDb(&db, n))) return state.SkipWithError("open failed");
    SimpleDBRangeQuery(state, &db, artist);
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
    artist = (artist + 37) % ArtistCount(n);
  }
}

void BM_SimpleDB_CountByArtist(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SimpleDB db;
  if (Failed(OpenQueryDb(&db, n))) return state.SkipWithError("open failed");
  int64_t groups = 0;
  for (auto _ : state) {
    RefPtr<IQuery> q;
    db.CreateQuery(&q);
    q->AddGroupColumn("artist");
    RefPtr<IAttributeSet> rs;
    if (Failed(q->Execute(&rs))) return state.SkipWithError("query failed");
    for (; !rs->IsAtEnd(); rs->MoveNext(), ++groups) benchmark::DoNotOptimize(rs->GetInt(1));
  }
  state.counters["groups"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
}

// ---- SQLite with the same rows and indexes ----

bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite's page cache in KiB, as large as SimpleDB's for the same use.
constexpr int kSqliteBuildCacheKiB = static_cast<int>(kSimpleDBCacheBytes / 1024);
constexpr int kSqliteReadCacheKiB = static_cast<int>(kSimpleDBReadCacheBytes / 1024);

std::string CacheLabel(int kib) { return "cache_size=-" + std::to_string(kib) + " (SimpleDB's cache)"; }

bool OpenSqlite(const std::string& path, sqlite3** db, int cache_kib = kSqliteReadCacheKiB) {
  if (sqlite3_open(path.c_str(), db) != SQLITE_OK) return false;
  return Exec(*db, "PRAGMA journal_mode=DELETE") && Exec(*db, "PRAGMA synchronous=NORMAL") &&
         Exec(*db, "PRAGMA cache_size=-" + std::to_string(cache_kib));
}

bool BuildSqlite(const std::string& path, int n) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  sqlite3* db = nullptr;
  if (!OpenSqlite(path, &db, kSqliteBuildCacheKiB)) return false;
  std::string create = "CREATE TABLE music (";
  std::string insert = "INSERT INTO music VALUES (";
  for (size_t c = 0; c < kColumnCount; ++c) {
    create += std::string(c ? ", " : "") + std::string(kColumns[c].name) +
              (kColumns[c].type == 0   ? " INTEGER"
               : kColumns[c].type == 1 ? " TEXT"
                                       : " BLOB");
    insert += c ? ", ?" : "?";
  }
  bool ok = Exec(db, "BEGIN") && Exec(db, create + ")");
  int i = 0;
  for (const FileSourceIndexDef& index : kFileSourceIndexes) {
    std::string sql = "CREATE INDEX i" + std::to_string(i++) + " ON music (";
    for (size_t k = 0; k < index.size(); ++k) sql += (k ? ", " : "") + std::string(index.columns[k]);
    ok = ok && Exec(db, sql + ")");
  }
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &stmt, nullptr) == SQLITE_OK;
  Track t;
  for (int r = 0; ok && r < n; ++r) {
    MakeTrack(r, &t);
    for (size_t c = 0; c < kColumnCount; ++c) {
      int p = static_cast<int>(c) + 1;
      if (kColumns[c].type == 0)
        sqlite3_bind_int(stmt, p, t.ints[c]);
      else if (kColumns[c].type == 1)
        sqlite3_bind_text(stmt, p, t.texts[c].c_str(), static_cast<int>(t.texts[c].size()), SQLITE_STATIC);
      else
        sqlite3_bind_zeroblob(stmt, p, 0);
    }
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    if (ok && (r + 1) % kBatchRecords == 0) ok = Exec(db, "COMMIT") && Exec(db, "BEGIN");
  }
  sqlite3_finalize(stmt);
  ok = ok && Exec(db, "COMMIT");
  return sqlite3_close(db) == SQLITE_OK && ok;
}

void BM_SQLite_Commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = ScratchFile("commit.sqlite");
  double peak = 0;
  for (auto _ : state) {
    const double seconds = RunInChild([&] { return BuildSqlite(path, n); }, &peak);
    if (seconds < 0) return state.SkipWithError("insert failed");
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(path);
  state.counters["peak_MiB"] = peak;
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(CacheLabel(kSqliteBuildCacheKiB));
}

std::string QuerySqlitePath(int n) {
  static std::map<int, std::string> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  const std::string path = ScratchFile("query" + std::to_string(n) + ".sqlite");
  double peak = 0;
  if (RunInChild([&] { return BuildSqlite(path, n); }, &peak) < 0) std::abort();
  return built[n] = path;
}

constexpr const char* kSqliteRangeQuery =
    "SELECT fid, title, path FROM music WHERE type = ? AND artist = ? ORDER BY title";

// The same query through a prepared statement, which is reset for the next run; the row count.
int64_t SqliteRangeQuery(sqlite3_stmt* stmt, int artist) {
  const std::string name = ArtistName(artist);
  sqlite3_bind_text(stmt, 1, "tune", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  int64_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))));
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))));
    ++rows;
  }
  sqlite3_reset(stmt);
  return rows;
}

void BM_SQLite_RangeQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  sqlite3* db = nullptr;
  if (!OpenSqlite(QuerySqlitePath(n), &db)) return state.SkipWithError("open failed");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSqliteRangeQuery, -1, &stmt, nullptr);
  int artist = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    rows += SqliteRangeQuery(stmt, artist);
    artist = (artist + 37) % ArtistCount(n);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.SetLabel(CacheLabel(kSqliteReadCacheKiB));
}

void BM_SQLite_OpenAndFirstQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = QuerySqlitePath(n);
  int artist = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (!OpenSqlite(path, &db)) return state.SkipWithError("open failed");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSqliteRangeQuery, -1, &stmt, nullptr);
    SqliteRangeQuery(stmt, artist);
    sqlite3_finalize(stmt);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
    artist = (artist + 37) % ArtistCount(n);
  }
  state.SetLabel(CacheLabel(kSqliteReadCacheKiB));
}

void BM_SQLite_CountByArtist(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  sqlite3* db = nullptr;
  if (!OpenSqlite(QuerySqlitePath(n), &db)) return state.SkipWithError("open failed");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT artist, COUNT(*) FROM music GROUP BY artist", -1, &stmt, nullptr);
  int64_t groups = 0;
  for (auto _ : state) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(stmt, 1));
      ++groups;
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["groups"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
  state.SetLabel(CacheLabel(kSqliteReadCacheKiB));
}

// Builds run first, while this process is small (a child's peak counts the pages it shares).
BENCHMARK(BM_SimpleDB_Commit)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite_Commit)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleDB_OpenAndFirstQuery)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite_OpenAndFirstQuery)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimpleDB_RangeQuery)->Arg(2000)->Arg(20000)->Arg(200000)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite_RangeQuery)->Arg(2000)->Arg(20000)->Arg(200000)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimpleDB_CountByArtist)->Arg(2000)->Arg(20000)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite_CountByArtist)->Arg(2000)->Arg(20000)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Prints the runs as usual, then the ratio SimpleDB / SQLite of every pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      times_[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);  // seconds
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSimpleDB / SQLite (wall time):\n");
    for (const auto& [name, t] : times_) {
      if (name.rfind("BM_SimpleDB_", 0) != 0) continue;
      if (name.size() > 7 && (name.ends_with("_stddev") || name.ends_with("_cv"))) continue;
      std::string other = "BM_SQLite_" + name.substr(12);
      auto it = times_.find(other);
      if (it == times_.end() || it->second <= 0) continue;
      std::printf("  %-44s %12.3f ms vs %12.3f ms  ratio %.2f\n", name.substr(12).c_str(), t * 1e3, it->second * 1e3,
                  t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

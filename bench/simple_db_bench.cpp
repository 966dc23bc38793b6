// SimpleDB next to SQLite on the music database's shape: 40 columns and 33 indexes. Commits of
// 1,000, 10,000 and 20,000 records into a new file (SQLite: one transaction, as SimpleDB gathers
// its index writes until Sync), then on a 20,000-record file a range query (the tracks of one
// artist in title order) and a count over artist. At the end the ratio SimpleDB / SQLite of
// each pair is printed; the goal is within 2x at 20,000 records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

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

namespace {

using namespace ostak;

// The music file database's 40 columns and 33 indexes, in definition order (the same tables
// FileSource defines them from).
constexpr auto& kColumns = kFileSourceColumns;
constexpr size_t kColumnCount = kFileSourceColumnCount;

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

// One generated track: about 12 tracks per album, 3 albums per artist.
struct Track {
  int32_t ints[kColumnCount] = {};
  std::string texts[kColumnCount];
};

std::vector<Track> MakeTracks(int n) {
  static const char* kGenres[] = {"Rock",  "Pop",    "Jazz",    "Blues", "Classical",  "Folk",    "Soul", "Punk",
                                  "Metal", "Reggae", "Country", "Latin", "Electronic", "Ambient", "Funk", "Disco"};
  std::vector<Track> out(static_cast<size_t>(n));
  char buf[256];
  for (int i = 0; i < n; ++i) {
    Track& t = out[static_cast<size_t>(i)];
    int album = i / 12, artist = album / 3;
    t.ints[Col("fid")] = 256 + 16 * (i + 2);
    t.ints[Col("tracknr")] = i % 12 + 1;
    t.ints[Col("length")] = 3000000 + (i * 7919) % 5000000;
    t.ints[Col("offset")] = 417;
    t.ints[Col("duration")] = 180000 + (i * 104729) % 200000;
    t.ints[Col("mtime")] = 1100000000 + i;
    t.ints[Col("ctime")] = 1100000000 + i;
    t.ints[Col("samplerate")] = 44100;
    t.ints[Col("fid_generation")] = 11000000 + i;
    t.texts[Col("type")] = "tune";
    std::snprintf(buf, sizeof buf, "D:\\Music\\Artist %d\\Album %d\\%02d Track number %d.mp3", artist, album,
                  i % 12 + 1, i);
    t.texts[Col("path")] = buf;
    std::snprintf(buf, sizeof buf, "Track number %d of album %d", i, album);
    t.texts[Col("title")] = buf;
    t.texts[Col("artist")] = ArtistName(artist);
    t.texts[Col("year")] = std::to_string(1960 + album % 60);
    t.texts[Col("genre")] = kGenres[artist % 16];
    std::snprintf(buf, sizeof buf, "Album %d", album);
    t.texts[Col("source")] = buf;
    t.texts[Col("bitrate")] = "192";
    t.texts[Col("codec")] = "mp3";
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, i ^ 0x5bd1e995u, i * 40503u, i + 7u);
    t.texts[Col("rid")] = buf;
  }
  return out;
}

const std::vector<Track>& Tracks(int n) {
  static std::map<int, std::vector<Track>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, MakeTracks(n)).first;
  return it->second;
}

std::string TempDir() {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ostak-sdb-bench-XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(TempDir()); });
    return templ;
  }();
  return dir;
}

// ---- SimpleDB ----

ArticleFold g_article_fold;
Fold g_fold;
PathKey g_path_key;

HRESULT BuildSimpleDB(SimpleDB* db, const std::string& path, int n) {
  std::filesystem::remove(path);
  HRESULT hr = db->Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate);
  if (Failed(hr)) return hr;
  for (const FileSourceColumnDef& c : kColumns) db->DefineColumn(std::string(c.name), c.type);
  db->SetColumnKeyFunction("artist", &g_article_fold);
  db->SetColumnKeyFunction("path", &g_path_key);
  for (std::string_view c : kFileSourceFoldKeyColumns) db->SetColumnKeyFunction(std::string(c), &g_fold);
  for (const FileSourceIndexDef& index : kFileSourceIndexes) db->DefineIndex(IndexColumns(index));
  db->SetSchemaVersion(kFileSourceSchemaVersion);
  RefPtr<IAttributeSet> rs;
  hr = db->CreateRecord(&rs);
  if (Failed(hr)) return hr;
  for (const Track& t : Tracks(n)) {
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
  return db->Sync();
}

void BM_SimpleDB_Commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Tracks(n);
  const std::string path = TempDir() + "/commit.db";
  for (auto _ : state) {
    SimpleDB db;
    HRESULT hr = BuildSimpleDB(&db, path, n);
    if (Failed(hr)) state.SkipWithError("commit failed");
    db.Close();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Opens the query file again, with the normalisers a holder attaches on every open.
void ReopenQueryDb(SimpleDB* db) {
  db->Close();
  db->Open((TempDir() + "/query.db").c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite);
  db->SetColumnKeyFunction("artist", &g_article_fold);
  db->SetColumnKeyFunction("path", &g_path_key);
}

SimpleDB* QueryDb() {
  static SimpleDB* db = [] {
    auto* d = new SimpleDB;
    if (Failed(BuildSimpleDB(d, TempDir() + "/query.db", 20000))) std::abort();
    ReopenQueryDb(d);
    return d;
  }();
  return db;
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
  SimpleDB* db = QueryDb();
  int artist = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    rows += SimpleDBRangeQuery(state, db, artist);
    artist = (artist + 37) % 555;
  }
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// The same query right after the file was opened: neither store has read a page yet (the
// operating system's file cache stays warm for both).
void BM_SimpleDB_RangeQueryCold(benchmark::State& state) {
  SimpleDB* db = QueryDb();
  int artist = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ReopenQueryDb(db);
    state.ResumeTiming();
    SimpleDBRangeQuery(state, db, artist);
    artist = (artist + 37) % 555;
  }
}

void BM_SimpleDB_CountByArtist(benchmark::State& state) {
  SimpleDB* db = QueryDb();
  int64_t groups = 0;
  for (auto _ : state) {
    RefPtr<IQuery> q;
    db->CreateQuery(&q);
    q->AddGroupColumn("artist");
    RefPtr<IAttributeSet> rs;
    if (Failed(q->Execute(&rs))) state.SkipWithError("query failed");
    for (; !rs->IsAtEnd(); rs->MoveNext(), ++groups) benchmark::DoNotOptimize(rs->GetInt(1));
  }
  state.counters["groups"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
}

// ---- SQLite with the same rows and indexes ----

bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool BuildSqlite(sqlite3** out, const std::string& path, int n) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  if (sqlite3_open(path.c_str(), out) != SQLITE_OK) return false;
  sqlite3* db = *out;
  std::string create = "CREATE TABLE music (";
  std::string insert = "INSERT INTO music VALUES (";
  for (size_t c = 0; c < kColumnCount; ++c) {
    create += std::string(c ? ", " : "") + std::string(kColumns[c].name) +
              (kColumns[c].type == 0   ? " INTEGER"
               : kColumns[c].type == 1 ? " TEXT"
                                       : " BLOB");
    insert += c ? ", ?" : "?";
  }
  if (!Exec(db, create + ")")) return false;
  int i = 0;
  for (const FileSourceIndexDef& index : kFileSourceIndexes) {
    std::string sql = "CREATE INDEX i" + std::to_string(i++) + " ON music (";
    for (size_t k = 0; k < index.size(); ++k) sql += (k ? ", " : "") + std::string(index.columns[k]);
    if (!Exec(db, sql + ")")) return false;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  Exec(db, "BEGIN");
  for (const Track& t : Tracks(n)) {
    for (size_t c = 0; c < kColumnCount; ++c) {
      int p = static_cast<int>(c) + 1;
      if (kColumns[c].type == 0)
        sqlite3_bind_int(stmt, p, t.ints[c]);
      else if (kColumns[c].type == 1)
        sqlite3_bind_text(stmt, p, t.texts[c].c_str(), static_cast<int>(t.texts[c].size()), SQLITE_STATIC);
      else
        sqlite3_bind_zeroblob(stmt, p, 0);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) return false;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return Exec(db, "COMMIT");
}

void BM_SQLite_Commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Tracks(n);
  const std::string path = TempDir() + "/commit.sqlite";
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (!BuildSqlite(&db, path, n)) state.SkipWithError("insert failed");
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

sqlite3*& QuerySqlite() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (!BuildSqlite(&d, TempDir() + "/query.sqlite", 20000)) std::abort();
    sqlite3_close(d);
    sqlite3_open((TempDir() + "/query.sqlite").c_str(), &d);
    return d;
  }();
  return db;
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
  sqlite3* db = QuerySqlite();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSqliteRangeQuery, -1, &stmt, nullptr);
  int artist = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    rows += SqliteRangeQuery(stmt, artist);
    artist = (artist + 37) % 555;
  }
  sqlite3_finalize(stmt);
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_SQLite_RangeQueryCold(benchmark::State& state) {
  sqlite3*& db = QuerySqlite();
  int artist = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_close(db);
    sqlite3_open((TempDir() + "/query.sqlite").c_str(), &db);
    state.ResumeTiming();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSqliteRangeQuery, -1, &stmt, nullptr);
    SqliteRangeQuery(stmt, artist);
    sqlite3_finalize(stmt);
    artist = (artist + 37) % 555;
  }
}

void BM_SQLite_CountByArtist(benchmark::State& state) {
  sqlite3* db = QuerySqlite();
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
  state.counters["groups"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SimpleDB_Commit)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SQLite_Commit)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SimpleDB_RangeQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite_RangeQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimpleDB_RangeQueryCold)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_SQLite_RangeQueryCold)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_SimpleDB_CountByArtist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLite_CountByArtist)->Unit(benchmark::kMillisecond);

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
      std::printf("  %-28s %10.3f ms vs %10.3f ms  ratio %.2f\n", name.substr(12).c_str(), t * 1e3, it->second * 1e3,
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

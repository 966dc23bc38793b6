// ColumnTable next to SQLite in memory on a 20,000-row table of tracks (fid, title, artist,
// genre, year): a filtered ordered walk (one genre, folded equality, in year order), a grouped
// count (tracks per artist) and a compaction after 1,000 changed and 500 deleted rows (SQLite:
// the same changes, then VACUUM, which rebuilds the table and its indexes). SQLite gets the
// indexes the column table has: fid and year (sorted row indexes) and artist (the sorted heap).
// At the end the ratio ColumnTable / SQLite of each pair is printed; the goal is at most 1.0x.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "db/column_table.h"
#include "db/column_table_rs.h"

namespace {

using namespace ostak;

// The fids run from 256 to 256 + 16 * 19999 = 320240. The compaction benchmarks index rows up to
// 1499 * 13 = 19487, so this count must stay above that.
constexpr int kRows = 20000;

struct Track {
  int32_t fid;
  std::string title, artist, genre;
  int32_t year;
};

// Both sides are filled from this one vector. It is built on first use and lives until exit, which
// the SQLITE_STATIC bindings in OpenSqlite rely on.
const std::vector<Track>& Tracks() {
  static const std::vector<Track> tracks = [] {
    static const char* genres[] = {"Rock", "Pop", "Jazz", "Blues", "Folk", "Metal", "Soul", "Funk", "Punk", "Reggae"};
    std::vector<Track> t;
    for (int i = 0; i < kRows; ++i) {
      // The product wraps at 32 bits and scatters the values the same way in every run. Row 1 has
      // h = 2654435761, which gives fid 272, "Title 56132", "Artist 30", "Reggae" (index 9) and
      // the year 1950 + 65 = 2015. Years stay within 1950 to 2019, and there are at most 997
      // artists.
      uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
      t.push_back({256 + 16 * i, "Title " + std::to_string(h % 100003), "Artist " + std::to_string(h % 997),
                   genres[(h >> 8) % 10], 1950 + static_cast<int32_t>((h >> 4) % 70)});
    }
    return t;
  }();
  return tracks;
}

// The compacted column table, saved once and loaded for each run.
const std::string& TableFile() {
  static const std::string file = [] {
    ColumnTable t(8, 3);
    // The order of these calls matters: the code below addresses the columns by number, from 0 for
    // fid to 4 for year, and the walk reads the title as column 1.
    t.AddColumn("fid", kColumnInt32, kColumnSorted);
    t.AddColumn("title", kColumnString, 0);
    t.AddColumn("artist", kColumnString, 0);
    t.AddColumn("genre", kColumnString, 0);
    t.AddColumn("year", kColumnInt32, kColumnSorted);
    RefPtr<IAttributeSet> rec;
    t.CreateRecord(&rec);
    for (const Track& k : Tracks()) {
      // One record object serves all rows, so it is cleared before the next row's values go in.
      rec->Clear();
      rec->SetInt(0, k.fid);
      rec->SetString(1, k.title);
      rec->SetString(2, k.artist);
      rec->SetString(3, k.genre);
      rec->SetInt(4, k.year);
      rec->Commit();
    }
    // Gives up the record before the table is compacted, as BM_ColumnTable_Compact does too.
    rec = nullptr;
    t.Compact(nullptr);
    return t.SaveToString();
  }();
  return file;
}

// Fills a table from the saved image, which stays in memory until exit. A failed load aborts,
// since timings of an empty table would mean nothing.
void LoadTable(ColumnTable* t) {
  const std::string& f = TableFile();
  if (t->LoadFromBuffer(reinterpret_cast<const uint8_t*>(f.data()), f.size(), false) != S_OK) std::abort();
}

// Builds a new in-memory database holding the same rows; the caller closes it. NOCASE on artist
// and genre makes comparison, grouping and the artist index ignore ASCII case, so 'rock' finds
// "Rock".
sqlite3* OpenSqlite() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE t(fid INTEGER, title TEXT, artist TEXT COLLATE NOCASE, genre TEXT COLLATE NOCASE, "
               "year INTEGER); BEGIN",
               nullptr, nullptr, nullptr);
  // The inserts run inside the transaction begun above, which saves a commit per row.
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &ins, nullptr);
  for (const Track& k : Tracks()) {
    sqlite3_bind_int(ins, 1, k.fid);
    // SQLITE_STATIC tells SQLite not to copy the text; the strings in Tracks() outlive the
    // statement.
    sqlite3_bind_text(ins, 2, k.title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, k.artist.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, k.genre.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(ins, 5, k.year);
    sqlite3_step(ins);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // The indexes are built once over the finished rows instead of being updated by every insert.
  // ANALYZE then gathers the statistics the query planner uses.
  sqlite3_exec(db,
               "COMMIT; CREATE INDEX i_fid ON t(fid); CREATE INDEX i_year ON t(year); "
               "CREATE INDEX i_artist ON t(artist); ANALYZE",
               nullptr, nullptr, nullptr);
  return db;
}

void BM_ColumnTable_FilteredOrderedWalk(benchmark::State& state) {
  ColumnTable t(8, 3);
  LoadTable(&t);
  size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    // The query is created anew in every iteration, matching the prepare and finalize on the
    // SQLite side.
    RefPtr<IQuery> q;
    t.CreateQuery(&q);
    q->AddStringTerm("genre", kOpEqual, "rock");
    q->AddOrderColumn("year");
    RefPtr<IAttributeSet> set;
    q->Execute(&set);
    for (; !set->IsAtEnd(); set->MoveNext()) {
      // Reading the title makes the walk fetch a string per row, as the SELECT does.
      bytes += set->GetString(1).size();
      ++rows;
    }
  }
  benchmark::DoNotOptimize(bytes);
  // The total over all iterations divided by their number. The SQLite row reports the same
  // counter, so differing values would show that the two queries do not match.
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_SQLite_FilteredOrderedWalk(benchmark::State& state) {
  sqlite3* db = OpenSqlite();
  size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT title FROM t WHERE genre = 'rock' ORDER BY year", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  // The statements are finalized by now; sqlite3_close refuses to close a database that still has
  // open ones.
  sqlite3_close(db);
}

void BM_ColumnTable_CountByArtist(benchmark::State& state) {
  ColumnTable t(8, 3);
  LoadTable(&t);
  size_t groups = 0;
  for (auto _ : state) {
    RefPtr<IQuery> q;
    t.CreateQuery(&q);
    q->AddGroupColumn("artist");
    RefPtr<IAttributeSet> set;
    q->Execute(&set);
    for (; !set->IsAtEnd(); set->MoveNext()) {
      // Column 1 is read as the count, like count(*) in the SQLite query.
      benchmark::DoNotOptimize(set->GetInt(1));
      ++groups;
    }
  }
  state.counters["groups"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
}

void BM_SQLite_CountByArtist(benchmark::State& state) {
  sqlite3* db = OpenSqlite();
  size_t groups = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT artist, count(*) FROM t GROUP BY artist", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
      ++groups;
    }
    sqlite3_finalize(st);
  }
  state.counters["groups"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
  sqlite3_close(db);
}

void BM_ColumnTable_Compact(benchmark::State& state) {
  for (auto _ : state) {
    // Loading and changing the table are left out of the time. Every iteration starts from a fresh
    // table, because a compaction uses up the pending changes.
    state.PauseTiming();
    ColumnTable t(8, 3);
    LoadTable(&t);
    RefPtr<IAttributeSet> rec;
    // Steps of 13 spread the work over the table: rows 0 to 12987 get a new title, rows 13000 to
    // 19487 are deleted. For i = 1 this is row 13, fid 464.
    for (int i = 0; i < 1500; ++i) {
      t.OpenRecord(Tracks()[i * 13].fid, &rec);
      if (i < 1000) {
        rec->SetString(1, "Changed " + std::to_string(i));
        rec->Commit();
      } else {
        rec->Delete(0);
      }
    }
    rec = nullptr;
    state.ResumeTiming();
    if (t.Compact(nullptr) != S_OK) std::abort();
  }
}

void BM_SQLite_Compact(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = OpenSqlite();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* up = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, "UPDATE t SET title = ? WHERE fid = ?", -1, &up, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM t WHERE fid = ?", -1, &del, nullptr);
    for (int i = 0; i < 1500; ++i) {
      int32_t fid = Tracks()[i * 13].fid;
      if (i < 1000) {
        std::string title = "Changed " + std::to_string(i);
        // The title is a local string that dies before the next bind, so SQLite has to take its
        // own copy.
        sqlite3_bind_text(up, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(up, 2, fid);
        sqlite3_step(up);
        sqlite3_reset(up);
      } else {
        sqlite3_bind_int(del, 1, fid);
        sqlite3_step(del);
        sqlite3_reset(del);
      }
    }
    // VACUUM fails inside an open transaction or while statements are running, so the statements
    // are finalized and the changes committed first.
    sqlite3_finalize(up);
    sqlite3_finalize(del);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    if (sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    // Closing is not timed, but the timer must run again before the iteration ends.
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ColumnTable_FilteredOrderedWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite_FilteredOrderedWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColumnTable_CountByArtist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite_CountByArtist)->Unit(benchmark::kMicrosecond);
// The library sizes a run by its timed part only, so a fixed count keeps the long untimed set-up
// bounded.
BENCHMARK(BM_ColumnTable_Compact)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SQLite_Compact)->Unit(benchmark::kMillisecond)->Iterations(20);

// Prints the runs as usual, then the ratio ColumnTable / SQLite of every pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The adjusted time is per iteration in the row's own unit; the division turns it into
      // seconds, so 2500 us becomes 0.0025. A later run of the same name replaces the earlier one.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nColumnTable / SQLite (wall time):\n");
    const std::string prefix = "BM_ColumnTable_";
    for (const auto& [name, t] : times_) {
      // rfind with position 0 can match only at the start, so this keeps just the names that begin
      // with the prefix.
      if (name.rfind(prefix, 0) != 0) continue;
      // The rest of the name, including any suffix the library adds, must be equal on both sides:
      // "BM_ColumnTable_CountByArtist" looks for "BM_SQLite_CountByArtist".
      auto it = times_.find("BM_SQLite_" + name.substr(prefix.size()));
      // A filter on the command line can leave a row without its partner; such a row gets no
      // ratio.
      if (it == times_.end() || it->second <= 0) continue;
      std::printf("  %-28s %10.3f ms vs %10.3f ms  ratio %.2f\n", name.substr(prefix.size()).c_str(), t * 1e3,
                  it->second * 1e3, t / it->second);
    }
  }

 private:
  // Seconds per iteration by benchmark name; the map's order makes the ratios print
  // alphabetically.
  std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the ratio reporter can be passed to the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Tests of SimpleDB queries and record sets: the query cases over one fixture database (index
// choice, order, ranges over negative values, grouping, filters), walks that delete under their
// cursor, Delete of a whole set, and the column-order scan.
#include "db/simple_rs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ostak {
namespace {

// The tests run over one small database: SetUp defines the columns and indexes and stores kRows,
// Run builds and executes a query, and Walk turns the resulting set into texts that can be
// compared. A set comes back from Execute standing on its first record, so it can go straight to
// Walk, which leaves it at its end. Record sets keep a plain pointer to the database, so they live
// as locals of a test and are released before the fixture's db_.
constexpr uint32_t kRW = BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate;

// One record to store. The fid is unique and names the row in the expected lists; tracknr holds
// negatives, zero and positives to exercise key order; the artists repeat in different case to
// exercise folding.
struct Row {
  int32_t fid;
  int32_t tracknr;
  const char* type;
  const char* artist;
  const char* title;
};

// fid 272 sorts between 16 and 32 by little-endian bytes but last by value.
const Row kRows[] = {
    {16, 1, "tune", "ABBA", "Waterloo"},   {32, 2, "tune", "ABBA", "Fernando"},       {48, 5, "tune", "abba", "SOS"},
    {64, 4, "tune", "Queen", "Bohemian"},  {80, 7, "tune", "Queen", "Another"},       {96, -3, "tune", "Queen", "Zed"},
    {112, 0, "playlist", "Queen", "List"}, {272, -1, "tune", "Bj\xC3\xB6rk", "Army"},
};

class SimpleDBQueryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps gtest from running the test body, so the tests can rely on all
  // eight rows being stored.
  void SetUp() override {
    ASSERT_EQ(db_.Open(nullptr, kRW), S_OK);
    // The order of definition sets the column numbers: fid 0, tracknr 1, type 2, artist 3, title
    // 4, path 5, blob 6. The tests that pass column numbers, {2, 3, 4} and 1, depend on it.
    for (const char* c : {"fid", "tracknr"}) db_.DefineColumn(c, kDbColumnInt);
    for (const char* c : {"type", "artist", "title", "path"}) db_.DefineColumn(c, kDbColumnString);
    db_.DefineColumn("blob", kDbColumnBinary);
    // The query cases depend on this set of indexes. No index has path, which lets one case ask
    // for an order that nothing serves.
    db_.DefineIndex({"fid"});
    db_.DefineIndex({"artist"});
    db_.DefineIndex({"tracknr"});
    db_.DefineIndex({"type", "title"});
    db_.DefineIndex({"type", "artist", "title"});
    db_.DefineIndex({"artist", "tracknr"});
    for (const Row& r : kRows) {
      RefPtr<IAttributeSet> rs;
      ASSERT_EQ(db_.CreateRecord(&rs), S_OK);
      rs->Clear();
      rs->SetInt("fid", r.fid);
      rs->SetInt("tracknr", r.tracknr);
      rs->SetString("type", r.type);
      rs->SetString("artist", r.artist);
      rs->SetString("title", r.title);
      ASSERT_EQ(rs->Commit(), S_OK);
    }
  }

  // Returns Execute's result unchecked, so a case can expect a failure. The query reference ends
  // with this call; the record set holds its own, which keeps the terms alive for the filter.
  HRESULT Run(const std::function<void(IQuery*)>& build, RefPtr<IAttributeSet>* out) {
    RefPtr<IQuery> q;
    EXPECT_EQ(db_.CreateQuery(&q), S_OK);
    build(q.get());
    return q->Execute(out);
  }

  // The fids of a record set, or "group:count" texts of a count set.
  static std::vector<std::string> Walk(IAttributeSet* rs) {
    std::vector<std::string> out;
    // The guard ends the loop if a faulty MoveNext never reaches the end; with eight rows, 100
    // steps are ample.
    for (int guard = 0; !rs->IsAtEnd() && guard < 100; ++guard) {
      // A count set has no fid field, so its rows are told by the first group column and the
      // count, as in "ABBA:3".
      if (dynamic_cast<SimpleDBCountSet*>(rs))
        out.push_back(rs->GetString(0) + ":" + rs->GetString("count"));
      else
        out.push_back(rs->GetString("fid"));
      EXPECT_EQ(rs->MoveNext(), S_OK);
    }
    return out;
  }

  SimpleDB db_;
};

enum class Kind { kNone, kTable, kRange, kCount };

// Tells which walk Execute chose. A null pointer and a column-order scan both give kNone.
Kind KindOf(IAttributeSet* rs) {
  if (!rs) return Kind::kNone;
  if (dynamic_cast<SimpleDBCountSet*>(rs)) return Kind::kCount;
  if (dynamic_cast<SimpleDBIndexRangeScan*>(rs)) return Kind::kRange;
  if (dynamic_cast<SimpleDBTableScan*>(rs)) return Kind::kTable;
  return Kind::kNone;
}

TEST_F(SimpleDBQueryTest, QueryCases) {
  // One query and what it must yield. When result is not S_OK, kind and rows are not compared.
  struct Case {
    const char* name;
    std::function<void(IQuery*)> build;
    HRESULT result;
    Kind kind;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"type and artist equal, ordered by title: both terms in the key",
       [](IQuery* q) {
         q->AddStringTerm("type", kOpEqual, "tune");
         q->AddStringTerm("artist", kOpEqual, "QUEEN");
         q->AddOrderColumn("title");
       },
       S_OK,
       Kind::kRange,
       {"80", "64", "96"}},
      {"the same with tracknr > 3: the range term stays in the filter",
       [](IQuery* q) {
         q->AddStringTerm("type", kOpEqual, "tune");
         q->AddStringTerm("artist", kOpEqual, "queen");
         // Of the three Queen tunes, tracknr 7 and 4 pass and -3 fails, so row 96 drops out while
         // the title order stays.
         q->AddIntTerm("tracknr", kOpGreater, 3);
         q->AddOrderColumn("title");
       },
       S_OK,
       Kind::kRange,
       {"80", "64"}},
      {"order by fid: ascending values (big-endian keys)",
       [](IQuery* q) { q->AddOrderColumn("fid"); },
       S_OK,
       Kind::kRange,
       {"16", "32", "48", "64", "80", "96", "112", "272"}},
      {"no terms, no order: every record by id",
       [](IQuery*) {},
       S_OK,
       Kind::kTable,
       {"16", "32", "48", "64", "80", "96", "112", "272"}},
      {"order with no index", [](IQuery* q) { q->AddOrderColumn("path"); }, E_NOTIMPL, Kind::kNone, {}},
      {"order and group together",
       [](IQuery* q) {
         q->AddOrderColumn("title");
         q->AddGroupColumn("artist");
       },
       E_NOTIMPL,
       Kind::kNone,
       {}},
      {"order dropped when an equality term fixes it",
       [](IQuery* q) {
         q->AddStringTerm("path", kOpEqual, "");
         q->AddOrderColumn("path");
       },
       S_OK,
       Kind::kTable,
       {"16", "32", "48", "64", "80", "96", "112", "272"}},
      {"group by artist: one row per folded key",
       [](IQuery* q) { q->AddGroupColumn("artist"); },
       S_OK,
       Kind::kCount,
       {"ABBA:3", "Bj\xC3\xB6rk:1", "Queen:4"}},
      {"group with a filter: groups whose records all fail are left out",
       [](IQuery* q) {
         // Only row 112 is a playlist. The Queen group therefore counts 1 instead of 4, and the
         // other two artists give no row.
         q->AddStringTerm("type", kOpEqual, "playlist");
         q->AddGroupColumn("artist");
       },
       S_OK,
       Kind::kCount,
       {"Queen:1"}},
      {"tracknr > -2: a range starting below zero also walks the non-negative keys",
       [](IQuery* q) { q->AddIntTerm("tracknr", kOpGreater, -2); },
       S_OK,
       Kind::kRange,
       {"112", "16", "32", "64", "48", "80", "272"}},
      {"tracknr >= -3",
       [](IQuery* q) { q->AddIntTerm("tracknr", kOpGreaterEqual, -3); },
       S_OK,
       Kind::kRange,
       {"112", "16", "32", "64", "48", "80", "96", "272"}},
      {"tracknr >= 4 starts at the key of 4",
       [](IQuery* q) { q->AddIntTerm("tracknr", kOpGreaterEqual, 4); },
       S_OK,
       Kind::kRange,
       {"64", "48", "80"}},
      {"tracknr > INT32_MAX",
       [](IQuery* q) { q->AddIntTerm("tracknr", kOpGreater, INT32_MAX); },
       S_OK,
       Kind::kRange,
       {}},
      {"tracknr < 2: negative keys sort last",
       [](IQuery* q) { q->AddIntTerm("tracknr", kOpLess, 2); },
       S_OK,
       Kind::kRange,
       {"112", "16", "96", "272"}},
      {"a term after the first attempt's stop is not taken into the key",
       [](IQuery* q) {
         q->AddStringTerm("artist", kOpEqual, "Queen");
         // Row 96 has tracknr -3 and title Zed, so it passes both this term and the next; the
         // other Queen rows fail on the title.
         q->AddIntTerm("tracknr", kOpLess, 5);
         q->AddStringTerm("title", kOpEqual, "zed");
       },
       S_OK,
       Kind::kRange,
       {"96"}},
      {"wildcard on artist",
       [](IQuery* q) { q->AddStringTerm("artist", kOpMatch, "q*N"); },
       S_OK,
       Kind::kRange,
       {"64", "80", "96", "112"}},
      {"artist not equal",
       [](IQuery* q) { q->AddStringTerm("artist", kOpNotEqual, "abba"); },
       S_OK,
       Kind::kRange,
       {"272", "64", "80", "96", "112"}},
      {"folded equality with accents",
       [](IQuery* q) { q->AddStringTerm("artist", kOpEqual, "BJORK"); },
       S_OK,
       Kind::kRange,
       {"272"}},
      {"integer operators 3, 5, 6: the first term's column index is walked, the filter decides",
       [](IQuery* q) {
         // The fid terms leave 16, 48 and 64, whose track numbers are 1, 5 and 4; the last term
         // then keeps only 64.
         q->AddIntTerm("fid", kOpLessEqual, 64);
         q->AddIntTerm("fid", kOpNotEqual, 32);
         q->AddIntTerm("tracknr", kOpMatch, 4);
       },
       S_OK,
       Kind::kRange,
       {"64"}},
      {"a text term on an integer column is left to the filter",
       [](IQuery* q) { q->AddStringTerm("fid", kOpEqual, "48"); },
       S_OK,
       Kind::kRange,
       {"48"}},
      {"a term on an unknown column reads an empty text",
       [](IQuery* q) { q->AddStringTerm("nope", kOpEqual, ""); },
       S_OK,
       Kind::kTable,
       {"16", "32", "48", "64", "80", "96", "112", "272"}},
  };
  // The cases only read, so they can share one database and run in any order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<IAttributeSet> rs;
    EXPECT_EQ(Run(c.build, &rs), c.result);
    if (c.result != S_OK) {
      // A failed Execute must leave the caller's pointer null, and there is then nothing to walk.
      EXPECT_FALSE(rs);
      continue;
    }
    ASSERT_TRUE(rs);
    EXPECT_EQ(KindOf(rs.get()), c.kind);
    EXPECT_EQ(Walk(rs.get()), c.rows);
    EXPECT_EQ(rs->MoveFirst(), S_OK);  // a set can be walked again
    // The second walk must give the same rows, which shows that MoveFirst resets the whole
    // position, not just the cursor.
    EXPECT_EQ(Walk(rs.get()), c.rows);
  }
  EXPECT_FALSE(db_.IsInconsistent());
}

// Looks at the choice itself, not only at the rows: a term wrongly marked covered would be skipped
// by the filter and let wrong records through.
TEST_F(SimpleDBQueryTest, IndexChoiceCoversOnlyKeyTerms) {
  RefPtr<IQuery> q;
  db_.CreateQuery(&q);
  // The cast reaches terms() and ChooseIndex, which belong to SimpleDBQuery.
  auto* query = static_cast<SimpleDBQuery*>(q.get());
  q->AddStringTerm("type", kOpEqual, "tune");
  q->AddStringTerm("artist", kOpEqual, "Queen");
  q->AddOrderColumn("title");
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(q->Execute(&rs), S_OK);
  EXPECT_TRUE(query->terms()[0].covered);
  EXPECT_TRUE(query->terms()[1].covered);
  SimpleDBIndexChoice choice;
  ASSERT_EQ(query->ChooseIndex(&choice), S_OK);
  EXPECT_FALSE(choice.needs_filter);
  // The length is given because the text holds zero bytes: "tune" and its terminator take 5, the
  // folded "queen" and its terminator 6, together 11. Title only orders the walk, so it adds
  // nothing to the key.
  std::string expected = SimpleDB::IndexKeyHeader({2, 3, 4}) + std::string("tune\0queen\0", 11);
  EXPECT_EQ(choice.search_key, expected);
  // Every entry must share the whole search key; only the title behind it may vary.
  EXPECT_EQ(choice.prefix_length, expected.size());

  // Without Reset the new terms would follow the old ones, and the numbers used below would point
  // at the wrong terms.
  q->Reset();
  q->AddStringTerm("artist", kOpEqual, "Queen");
  q->AddIntTerm("tracknr", kOpLess, 5);
  q->AddStringTerm("title", kOpEqual, "Zed");
  RefPtr<IAttributeSet> rs2;
  ASSERT_EQ(q->Execute(&rs2), S_OK);
  EXPECT_TRUE(query->terms()[0].covered);
  // Both later terms must stay with the filter, since the key fixes only the artist.
  EXPECT_FALSE(query->terms()[1].covered);
  EXPECT_FALSE(query->terms()[2].covered);

  EXPECT_EQ(q->AddStringTerm("artist", kOpLess, "x"), E_NOTIMPL);
  // 7 and -1 lie just outside the accepted range of 0 to 6.
  EXPECT_EQ(q->AddIntTerm("fid", 7, 1), E_NOTIMPL);
  EXPECT_EQ(q->AddIntTerm("fid", -1, 1), E_NOTIMPL);
  EXPECT_EQ(query->terms().size(), 3u);
}

TEST_F(SimpleDBQueryTest, CountSetFields) {
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(Run([](IQuery* q) { q->AddGroupColumn("artist"); }, &rs), S_OK);
  EXPECT_EQ(rs->FindField("artist"), 0);
  EXPECT_EQ(rs->FindField("count"), 1);
  // The group columns come first and "count" last, so with one group column the valid fields are 0
  // and 1.
  EXPECT_EQ(rs->FindField("ARTIST"), -1);  // bytewise
  EXPECT_EQ(rs->GetFieldName(1), "count");
  int32_t type = 0;
  EXPECT_EQ(rs->GetFieldType(1, &type), S_OK);
  EXPECT_EQ(type, kFieldInt32);
  EXPECT_EQ(rs->GetFieldType(2, &type), E_OUT_OF_RANGE);
  // Execute stands on the first group, whose folded key joins two "ABBA" rows and one "abba" row.
  EXPECT_EQ(rs->GetInt("count"), 3);
  EXPECT_EQ(rs->SetInt(0, 1), E_NOTIMPL);
  EXPECT_EQ(rs->Clear(), E_NOTIMPL);
  EXPECT_EQ(rs->Commit(), E_NOTIMPL);
  EXPECT_EQ(rs->Delete(0), E_NOTIMPL);
  EXPECT_EQ(rs->GetKeyText(), "");
}

// Deleting the record under the cursor, step after step, visits and removes every record.
TEST_F(SimpleDBQueryTest, WalksThatDeleteUnderTheirCursor) {
  db_.SetFlushOnCommit(false);  // the index entries stay gathered in memory between steps
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(Run(
                [](IQuery* q) {
                  q->AddStringTerm("type", kOpEqual, "tune");
                  q->AddOrderColumn("title");
                },
                &rs),
            S_OK);
  std::vector<std::string> seen;
  while (!rs->IsAtEnd()) {
    seen.push_back(rs->GetString("title"));
    ASSERT_EQ(rs->Delete(0), S_OK);
    // Delete does not advance, so the step is still needed, and it must find the next entry
    // although the current one has just been removed. The title is read before the record goes.
    ASSERT_EQ(rs->MoveNext(), S_OK);
  }
  // All seven tunes must appear once each, in title order; a step that skipped an entry after a
  // delete would leave gaps here.
  EXPECT_EQ(seen, (std::vector<std::string>{"Another", "Army", "Bohemian", "Fernando", "SOS", "Waterloo", "Zed"}));
  RefPtr<IAttributeSet> left;
  ASSERT_EQ(Run([](IQuery* q) { q->AddGroupColumn("artist"); }, &left), S_OK);
  EXPECT_EQ(Walk(left.get()), (std::vector<std::string>{"Queen:1"}));
  // A table scan deleting as it goes.
  RefPtr<IAttributeSet> all;
  ASSERT_EQ(db_.CreateRecord(&all), S_OK);
  // A set from CreateRecord starts at its end, so without MoveFirst the loop would not run at all.
  // It has no query and so visits whatever is left, here the one playlist record.
  ASSERT_EQ(all->MoveFirst(), S_OK);
  int n = 0;
  while (!all->IsAtEnd()) {
    ASSERT_EQ(all->Delete(0), S_OK);
    ASSERT_EQ(all->MoveNext(), S_OK);
    ++n;
  }
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(db_.IsInconsistent());
}

TEST_F(SimpleDBQueryTest, DeleteWholeSet) {
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(Run([](IQuery* q) { q->AddStringTerm("artist", kOpEqual, "abba"); }, &rs), S_OK);
  ASSERT_EQ(Walk(rs.get()).size(), 3u);
  // Walk has left the set at its end, so this also shows that deleting a whole set does not depend
  // on where it stands.
  ASSERT_EQ(rs->Delete(1), S_OK);  // starts with MoveFirst
  EXPECT_TRUE(rs->IsAtEnd());
  RefPtr<IAttributeSet> again;
  ASSERT_EQ(Run([](IQuery* q) { q->AddStringTerm("artist", kOpEqual, "abba"); }, &again), S_OK);
  EXPECT_TRUE(again->IsAtEnd());
  RefPtr<IAttributeSet> table;
  ASSERT_EQ(Run([](IQuery*) {}, &table), S_OK);
  // The index no longer finds the artist, and the table scan confirms that the records themselves
  // are gone: 8 less 3 leaves 5.
  EXPECT_EQ(Walk(table.get()).size(), 5u);
  EXPECT_FALSE(db_.IsInconsistent());
}

TEST_F(SimpleDBQueryTest, ColumnOrderScanWalksOneIndex) {
  RefPtr<IQuery> q;
  db_.CreateQuery(&q);
  q->AddIntTerm("tracknr", kOpNotEqual, 4);
  auto* query = static_cast<SimpleDBQuery*>(q.get());
  RefPtr<IAttributeSet> probe;
  ASSERT_EQ(q->Execute(&probe), S_OK);  // resolves the term's column
  // The scan is built directly on column 1, tracknr, and shares the executed query for its filter.
  // It starts at its end until MoveFirst.
  RefPtr<IAttributeSet> rs(new SimpleDBColumnOrderScan(&db_, query, 1));
  ASSERT_EQ(rs->MoveFirst(), S_OK);
  // The track numbers run 0, 1, 2, 5, 7, -3, -1: negative keys sort after the others, and row 64
  // with tracknr 4 is filtered out.
  EXPECT_EQ(Walk(rs.get()), (std::vector<std::string>{"112", "16", "32", "48", "80", "96", "272"}));
}

}  // namespace
}  // namespace ostak

// Tests of the column table's queries and record sets: the walk over stored rows and pending
// records, the filter's operators, the ordered walk, the grouped count, changes through the
// setters and deletion.
#include "db/column_table_rs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostak {
namespace {

// fid (int32, sorted), title (string), n (int32), art (blob), r (u8), d (int16).
class ColumnTableSets : public ::testing::Test {
 protected:
  // Column numbers follow the order of these calls, and tests rely on them: 3 is art, 4 is r, and
  // 6 is the first index past the end. fid comes first and is sorted because OpenRecord looks
  // stored rows up through the index on column 0.
  ColumnTableSets() {
    table.AddColumn("fid", kColumnInt32, kColumnSorted);
    table.AddColumn("title", kColumnString, 0);
    table.AddColumn("n", kColumnInt32, 0);
    table.AddColumn("art", kColumnBlob, 0);
    table.AddColumn("r", kColumnUInt8, 0);
    table.AddColumn("d", kColumnInt16, 0);
  }

  // Leaves the record pending until the table is compacted; art, r and d stay unset. A failed
  // ASSERT returns from this helper, not from the test that called it.
  void Add(int32_t fid, const std::string& title, int32_t n = 0) {
    RefPtr<IAttributeSet> rec;
    table.CreateRecord(&rec);
    // Clear starts a new record; without it the setters would edit the record the walk stands on.
    ASSERT_EQ(rec->Clear(), S_OK);
    rec->SetInt("fid", fid);
    rec->SetString("title", title);
    rec->SetInt("n", n);
    ASSERT_EQ(rec->Commit(), S_OK);
  }
  // Rows are numbered in the order of the list, not by fid, so the first pair becomes row 0.
  void Stored(std::initializer_list<std::pair<int32_t, const char*>> rows) {
    for (auto& [fid, title] : rows) Add(fid, title);
    ASSERT_EQ(table.Compact(nullptr), S_OK);
  }
  RefPtr<IAttributeSet> Run(RefPtr<IQuery> q) {
    RefPtr<IAttributeSet> set;
    EXPECT_EQ(q->Execute(&set), S_OK);
    return set;
  }
  RefPtr<IQuery> Query() {
    RefPtr<IQuery> q;
    table.CreateQuery(&q);
    return q;
  }
  static std::vector<std::string> Titles(RefPtr<IAttributeSet> set) {
    std::vector<std::string> out;
    for (; !set->IsAtEnd(); set->MoveNext()) out.push_back(set->GetString("title"));
    return out;
  }
  std::vector<std::string> WalkTitles() {
    RefPtr<IAttributeSet> set;
    table.CreateRecord(&set);
    return Titles(set);
  }
  static std::vector<std::string> Groups(RefPtr<IAttributeSet> set) {
    std::vector<std::string> out;
    for (; !set->IsAtEnd(); set->MoveNext())
      out.push_back(set->GetString(0) + "=" + std::to_string(set->GetInt("count")));
    return out;
  }
  // The commit changes the row in place when the title is already in the column's heap; a text new
  // to the heap makes a pending record and marks the row deleted.
  void ChangeTitle(int32_t fid, const std::string& title) {
    RefPtr<IAttributeSet> rec;
    ASSERT_EQ(table.OpenRecord(fid, &rec), S_OK);
    ASSERT_EQ(rec->SetString("title", title), S_OK);
    ASSERT_EQ(rec->Commit(), S_OK);
  }

  ColumnTable table{8, 3};
};

TEST_F(ColumnTableSets, WalkSkipsADeletedRowWithoutPendingRecord) {
  Stored({{16, "a"}, {32, "b"}, {48, "c"}});
  // Row 0 is marked directly, without a commit, so there is no pending record under key 0 to show
  // in its place. The walk has to pass over it while positioning itself.
  table.MarkRowDeleted(0);
  RefPtr<IAttributeSet> set;
  table.CreateRecord(&set);
  EXPECT_EQ(set->GetString("title"), "b");
  EXPECT_EQ(Titles(set), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ColumnTableSets, AChangedRowKeepsItsPlaceInEverySet) {
  Stored({{16, "Alpha"}, {32, "Beta"}, {48, "Gamma"}});
  ChangeTitle(32, "Zeta");  // a new text: pending, row 1 deleted
  EXPECT_EQ(WalkTitles(), (std::vector<std::string>{"Alpha", "Zeta", "Gamma"}));
  // The ordered walk places it by its old text, the count set counts it under the old group.
  auto q = Query();
  q->AddOrderColumn("title");
  EXPECT_EQ(Titles(Run(q)), (std::vector<std::string>{"Alpha", "Zeta", "Gamma"}));
  q = Query();
  q->AddGroupColumn("title");
  // The term tests the record as it now reads, so "zeta" passes the pending "Zeta" by folded
  // comparison, while the group takes its text from the stored row. Hence Beta=1.
  q->AddStringTerm("title", kOpEqual, "zeta");
  EXPECT_EQ(Groups(Run(q)), (std::vector<std::string>{"Beta=1"}));
}

TEST_F(ColumnTableSets, NewRecordsAreWalkedAtOnceButOrderedAndCountedAfterCompaction) {
  Stored({{32, "b"}, {16, "a"}});
  Add(8, "c");
  EXPECT_EQ(WalkTitles(), (std::vector<std::string>{"b", "a", "c"}));
  auto ordered = Query();
  ordered->AddOrderColumn("fid");
  EXPECT_EQ(Titles(Run(ordered)), (std::vector<std::string>{"a", "b"}));
  auto grouped = Query();
  grouped->AddGroupColumn("title");
  EXPECT_EQ(Groups(Run(grouped)), (std::vector<std::string>{"a=1", "b=1"}));
  ASSERT_EQ(table.Compact(nullptr), S_OK);
  // The same query objects see the compacted table because Execute builds a new set. By fid the
  // order is now 8, 16, 32, which gives c, a, b.
  EXPECT_EQ(Titles(Run(ordered)), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(Groups(Run(grouped)), (std::vector<std::string>{"a=1", "b=1", "c=1"}));
}

TEST_F(ColumnTableSets, WalkOfATableWithoutStoredRowsShowsItsPendingRecords) {
  Add(16, "first");
  Add(32, "second");
  EXPECT_EQ(table.row_count(), 0u);
  EXPECT_EQ(WalkTitles(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ColumnTableSets, ClearWithoutCommitLeavesNoRecordBehind) {
  RefPtr<IAttributeSet> rec;
  table.CreateRecord(&rec);
  ASSERT_EQ(rec->Clear(), S_OK);
  rec->SetString("title", "dropped");
  // The second Clear discards the record begun by the first, and releasing the set afterwards does
  // not commit the new one.
  ASSERT_EQ(rec->Clear(), S_OK);
  rec = nullptr;
  EXPECT_TRUE(table.pending().empty());
  EXPECT_TRUE(WalkTitles().empty());
}

TEST_F(ColumnTableSets, FilterOperators) {
  Add(16, "ABC", 5);
  Add(32, "abd", -3);
  Add(48, "abc", 6);
  // No compare function is set for title, so "ABC" and "abc" stay two texts; the folding in the
  // string cases comes from the filter.
  ASSERT_EQ(table.Compact(nullptr), S_OK);
  // is_int picks a term on n or on title, and the member the case does not need is filler.
  // Expected titles are in row order. n compares as signed: "less than 5" gives abd, whose n is
  // -3.
  struct Case {
    bool is_int;
    int32_t op;
    int32_t value;
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {true, kOpLessEqual, 5, "", {"ABC", "abd"}},
      {true, kOpLess, 5, "", {"abd"}},
      {true, kOpGreater, 5, "", {"abc"}},
      {true, kOpGreaterEqual, 5, "", {"ABC", "abc"}},
      {true, kOpEqual, 6, "", {"abc"}},
      {true, kOpNotEqual, 6, "", {"ABC", "abd"}},
      {true, kOpMatch, 6, "", {"ABC", "abd", "abc"}},  // no restriction
      {true, 42, 6, "", {"ABC", "abd", "abc"}},
      {false, kOpEqual, 0, "abc", {"ABC", "abc"}},  // folded comparison
      {false, kOpLess, 0, "abd", {"ABC", "abc"}},
      {false, kOpNotEqual, 0, "ABC", {"abd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << c.value << " " << c.text);
    auto q = Query();
    if (c.is_int) {
      ASSERT_EQ(q->AddIntTerm("n", c.op, c.value), S_OK);
    } else {
      ASSERT_EQ(q->AddStringTerm("title", c.op, c.text), S_OK);
    }
    q->AddIntTerm("no such column", kOpEqual, 1);  // ignored
    EXPECT_EQ(Titles(Run(q)), c.expected);
    EXPECT_EQ(Titles(Run(q)), c.expected);  // executed again
  }
  // Reset forgets the terms.
  auto q = Query();
  q->AddIntTerm("n", kOpGreater, INT32_MIN + 1);
  q->Reset();
  EXPECT_EQ(Titles(Run(q)).size(), 3u);
}

TEST_F(ColumnTableSets, DeleteFromHereDeletesTheRestAndKeepsTheFirst) {
  Stored({{16, "a"}, {32, "b"}, {48, "c"}});
  Add(64, "d");
  RefPtr<IAttributeSet> set;
  table.CreateRecord(&set);
  set->MoveNext();
  // The set stands on b, so scope 1 removes b, c and the pending d and leaves a, which lies before
  // it. With nothing left under the set, the next Delete answers E_END_OF_FILE.
  ASSERT_EQ(set->Delete(1), S_OK);
  EXPECT_TRUE(set->IsAtEnd());
  EXPECT_EQ(set->Delete(0), E_END_OF_FILE);
  EXPECT_EQ(WalkTitles(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(table.pending().empty());
  ASSERT_EQ(table.Compact(nullptr), S_OK);
  EXPECT_EQ(table.row_count(), 1u);
}

TEST_F(ColumnTableSets, CountGroupsFoldedTextsInHeapOrder) {
  Stored({{16, "Queen"}, {32, "abba"}, {48, "ABBA"}});
  auto q = Query();
  q->AddGroupColumn("title");
  auto set = Run(q);
  EXPECT_EQ(set->FindField("count"), 1);
  EXPECT_EQ(set->FindField("title"), 0);
  EXPECT_EQ(set->FindField("fid"), -1);
  EXPECT_EQ(set->GetFieldName(1), "count");
  int32_t type = 0;
  EXPECT_EQ(set->GetFieldType(0, &type), S_OK);
  EXPECT_EQ(type, kFieldString);
  // The type is given for the group column alone, although index 1 has a name and a value.
  EXPECT_EQ(set->GetFieldType(1, &type), E_OUT_OF_RANGE);
  // "ABBA" lies before "abba" in the heap, so the shared group takes that spelling although its
  // row came last.
  EXPECT_EQ(set->GetString(0), "ABBA");
  EXPECT_EQ(set->GetInt(1), 2);
  EXPECT_EQ(set->SetInt(1, 3), E_NOTIMPL);
  EXPECT_EQ(set->Clear(), E_NOTIMPL);
  EXPECT_EQ(set->Delete(0), E_NOTIMPL);
  EXPECT_EQ(Groups(set), (std::vector<std::string>{"ABBA=2", "Queen=1"}));
  // A filter that passes one spelling only.
  q->AddIntTerm("fid", kOpNotEqual, 48);
  // Row 48 held "ABBA"; with it filtered out, the group is named by the first row that passes,
  // "abba", and counts 1.
  EXPECT_EQ(Groups(Run(q)), (std::vector<std::string>{"abba=1", "Queen=1"}));
}

TEST_F(ColumnTableSets, OrderedWalkByStringFollowsTheHeap) {
  Stored({{16, "b"}, {32, "a"}, {48, "b"}, {64, "A"}});
  auto q = Query();
  q->AddOrderColumn("title");
  auto set = Run(q);
  std::vector<int32_t> fids;
  for (; !set->IsAtEnd(); set->MoveNext()) fids.push_back(set->GetInt("fid"));
  // Heap order is A, a, b, which puts fid 64 before 32. The two rows with "b" share one text and
  // follow in row order: 16, then 48.
  EXPECT_EQ(fids, (std::vector<int32_t>{64, 32, 16, 48}));
  // A change made through the ordered set is committed like any other.
  set->MoveFirst();
  // The set stands on fid 64, the fourth row. "b" is already in the heap, so the commit changes
  // the row in place and the walk shows b last.
  ASSERT_EQ(set->SetString("title", "b"), S_OK);
  ASSERT_EQ(set->Commit(), S_OK);
  EXPECT_EQ(WalkTitles(), (std::vector<std::string>{"b", "a", "b", "b"}));
  EXPECT_TRUE(table.pending().empty());
}

TEST_F(ColumnTableSets, FieldReadingsAndSetterTypes) {
  RefPtr<IAttributeSet> rec;
  table.CreateRecord(&rec);
  ASSERT_EQ(rec->Clear(), S_OK);
  // A text set on an integer column is parsed, 0x prefix included: "0x30" is 48. An integer set on
  // a string column is kept as its decimal text.
  EXPECT_EQ(rec->SetString("fid", "0x30"), S_OK);
  EXPECT_EQ(rec->SetInt("title", 42), S_OK);
  EXPECT_EQ(rec->SetInt("art", 1), E_INCOMPATIBLE_TYPES);
  EXPECT_EQ(rec->SetBinary("n", "x", 1), E_INCOMPATIBLE_TYPES);
  EXPECT_EQ(rec->SetInt(99, 1), E_NOT_FOUND);
  EXPECT_EQ(rec->SetInt("nothing", 1), E_NOT_FOUND);
  EXPECT_EQ(rec->SetInt64(0, 1), E_NOTIMPL);
  EXPECT_EQ(rec->SetInt("r", 300), S_OK);  // truncated to 8 bits when stored
  // Too wide for 16 bits: the low half reads back as -70000 + 65536 = -4464. In the same way 300
  // becomes 300 - 256 = 44 in r.
  EXPECT_EQ(rec->SetInt("d", -70000), S_OK);
  EXPECT_EQ(rec->GetInt("fid"), 48);
  ASSERT_EQ(rec->Commit(), S_OK);
  ASSERT_EQ(table.Compact(nullptr), S_OK);
  ASSERT_EQ(table.OpenRecord(48, &rec), S_OK);
  EXPECT_EQ(rec->GetString("title"), "42");
  EXPECT_EQ(rec->GetInt("title"), 42);
  EXPECT_EQ(rec->GetString("n"), "");  // a stored 0 reads as an empty text
  EXPECT_EQ(rec->GetInt("n"), 0);
  EXPECT_EQ(rec->GetString("r"), "44");
  EXPECT_EQ(rec->GetInt("d"), static_cast<int16_t>(-70000));
  EXPECT_EQ(rec->GetInt64("d"), static_cast<int16_t>(-70000));
  int32_t type = 0;
  EXPECT_EQ(rec->GetFieldType(3, &type), S_OK);
  EXPECT_EQ(type, kFieldBinary);
  EXPECT_EQ(rec->GetFieldType(4, &type), S_OK);
  EXPECT_EQ(type, kFieldInt32);
  EXPECT_EQ(rec->GetFieldType(6, &type), E_OUT_OF_RANGE);
  EXPECT_EQ(rec->GetFieldType("nothing", &type), E_NOT_FOUND);
  EXPECT_EQ(rec->GetFieldName(1), "title");
  EXPECT_EQ(rec->GetKeyText(), "");
  // The single-record set: no new records, one step to the end.
  EXPECT_EQ(rec->Clear(), E_NOTIMPL);
  rec->MoveNext();
  EXPECT_TRUE(rec->IsAtEnd());
  EXPECT_EQ(rec->GetString("title"), "");
  rec->MoveFirst();
  EXPECT_EQ(rec->GetString("title"), "42");
}

TEST_F(ColumnTableSets, MovingWithoutCommitDropsAChange) {
  Stored({{16, "a"}, {32, "b"}});
  Add(48, "c");
  RefPtr<IAttributeSet> set;
  table.CreateRecord(&set);
  // Set on the stored row a and not committed; the following MoveNext drops it, so the row still
  // reads a at the end.
  set->SetString("title", "changed");
  set->MoveNext();
  set->MoveNext();
  set->SetString("title", "changed too");  // a pending record: changed on a copy
  set->MoveFirst();
  EXPECT_EQ(Titles(set), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ostak

// Tests of the column table: the table file (round trip, layout, every malformed part refused,
// an independent reader and writer), commits in place and as pending records, compaction, record
// lookup and the allocator table.
#include "db/column_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/collation.h"
#include "core/streams.h"
#include "db/column_table_rs.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

// The stamp is written at both ends of a file. A fixed one lets two saves be compared byte for
// byte and shows up in the file as 04 03 02 01.
uint32_t FixedClock() { return 0x01020304; }

// A table with the five column types: fid (int32, sorted), title, art, rating (u8), delta
// (int16).
std::unique_ptr<ColumnTable> FiveColumns() {
  auto t = std::make_unique<ColumnTable>(8, 3);
  t->SetClockForTesting(&FixedClock);
  EXPECT_EQ(t->AddColumn("fid", kColumnInt32, kColumnSorted), S_OK);
  EXPECT_EQ(t->AddColumn("title", kColumnString, 0), S_OK);
  EXPECT_EQ(t->AddColumn("art", kColumnBlob, 0), S_OK);
  EXPECT_EQ(t->AddColumn("rating", kColumnUInt8, 0), S_OK);
  EXPECT_EQ(t->AddColumn("delta", kColumnInt16, 0), S_OK);
  return t;
}

// The record stays pending until a compaction. art goes in with its length, so bytes after a NUL
// are kept and an empty art is a blob of length 0.
void AddRow(ColumnTable* t, int32_t fid, const std::string& title, const std::string& art = "", int32_t rating = 0,
            int32_t delta = 0) {
  RefPtr<IAttributeSet> rec;
  ASSERT_EQ(t->CreateRecord(&rec), S_OK);
  ASSERT_EQ(rec->Clear(), S_OK);
  ASSERT_EQ(rec->SetInt("fid", fid), S_OK);
  ASSERT_EQ(rec->SetString("title", title), S_OK);
  ASSERT_EQ(rec->SetBinary("art", art.data(), static_cast<int32_t>(art.size())), S_OK);
  ASSERT_EQ(rec->SetInt("rating", rating), S_OK);
  ASSERT_EQ(rec->SetInt("delta", delta), S_OK);
  ASSERT_EQ(rec->Commit(), S_OK);
}

// Every record a walk gives, as "fid:title" texts.
std::vector<std::string> Walk(RefPtr<IAttributeSet> set) {
  std::vector<std::string> out;
  for (; !set->IsAtEnd(); set->MoveNext()) out.push_back(set->GetString("fid") + ":" + set->GetString("title"));
  return out;
}

std::vector<std::string> WalkTable(ColumnTable* t) {
  RefPtr<IAttributeSet> set;
  t->CreateRecord(&set);
  return Walk(set);
}

// Has the Python reader print the file, which checks the layout apart from Load. A test that calls
// this needs python3; a non-zero exit fails it and shows the tool's output.
std::string Dump(const std::string& file) {
  test_support::TempDir dir("column-table");
  EXPECT_TRUE(test_support::WriteFileBytes(dir.File("t.ctf"), file));
  std::string output;
  const std::string tool = std::string(OSTAK_TEST_DATA_DIR) + "/column_table/column_table_file.py";
  EXPECT_EQ(test_support::RunCapturingOutput("python3 '" + tool + "' dump '" + dir.File("t.ctf") + "'", &output), 0)
      << output;
  return output;
}

TEST(ColumnTableFile, SaveThenLoadKeepsRowsTextsBytesAndPendingRecords) {
  auto t = FiveColumns();
  AddRow(t.get(), 272, "Beta", std::string("\x01\0\x02", 3), 5, -2);
  AddRow(t.get(), 256, "alpha", "", 200, 300);
  ASSERT_EQ(t->Compact(nullptr), S_OK);
  AddRow(t.get(), 288, "Gamma", "xyz", 255, -32768);  // stays pending
  StringStream out;
  ASSERT_EQ(t->Save(&out), S_OK);

  // Built with 99 as the second parameter. Load with false does not hold that against the file's 3
  // but takes the 3 over; with true a difference is refused.
  ColumnTable back(8, 99);
  StringStream in(out.content());
  ASSERT_EQ(back.Load(&in, false), S_OK);
  EXPECT_EQ(back.parameter2(), 3u);
  ASSERT_EQ(back.row_count(), 2u);
  ASSERT_EQ(back.pending().size(), 1u);
  EXPECT_EQ(WalkTable(&back), (std::vector<std::string>{"272:Beta", "256:alpha", "288:Gamma"}));
  RefPtr<IAttributeSet> rec;
  ASSERT_EQ(back.OpenRecord(272, &rec), S_OK);
  int32_t n = 0;
  const uint8_t* art = rec->GetBinary("art", &n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(art), n), std::string("\x01\0\x02", 3));
  EXPECT_EQ(rec->GetString("rating"), "5");
  EXPECT_EQ(rec->GetInt("delta"), -2);
  ASSERT_EQ(back.OpenRecord(288, &rec), S_OK);
  EXPECT_EQ(rec->GetInt("rating"), 255);
  EXPECT_EQ(rec->GetInt("delta"), -32768);
  EXPECT_EQ(rec->GetString("art"), "xyz");
  // The same file again, byte for byte.
  back.SetClockForTesting(&FixedClock);
  EXPECT_EQ(back.SaveToString(), out.content());

  EXPECT_EQ(Dump(out.content()),
            "params 8 3\ncolumn fid 0 1\ncolumn title 1 0\ncolumn art 2 0\ncolumn rating 3 0\ncolumn delta 4 0\n"
            "pending 2 288|Gamma|78797a|255|-32768\nnext 3 rows 2\nrow 0 272|Beta|010002|5|-2\n"
            "row 1 256|alpha||200|300\ndeleted \n");
}

TEST(ColumnTableFile, LoadsWhatAnIndependentWriterMade) {
  const std::string file = test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/column_table/sample.ctf");
  ASSERT_FALSE(file.empty());
  ColumnTable t(8, 3);
  StringStream in(file);
  ASSERT_EQ(t.Load(&in, true), S_OK);
  // Row 1 is deleted; the pending record comes after the stored rows.
  EXPECT_EQ(WalkTable(&t), (std::vector<std::string>{"272:Beta", "288:Beta", "304:Gamma"}));
  RefPtr<IAttributeSet> rec;
  EXPECT_EQ(t.OpenRecord(256, &rec), E_NOT_FOUND);
  ASSERT_EQ(t.OpenRecord(304, &rec), S_OK);
  EXPECT_EQ(rec->GetString("art"), "xyz");
  EXPECT_EQ(rec->GetInt("delta"), 7);
  ASSERT_EQ(t.Compact(nullptr), S_OK);
  // Two live stored rows and the pending record make 3. The next key is 4, so it cannot be derived
  // from the row count.
  EXPECT_EQ(t.row_count(), 3u);
  EXPECT_EQ(t.next_row_key(), 4u);
}

TEST(ColumnTableFile, EmptyTableLayout) {
  ColumnTable t(8, 3);
  t.SetClockForTesting(&FixedClock);
  ASSERT_EQ(t.AddColumn("a", kColumnInt32, 0), S_OK);
  const std::string f = t.SaveToString();
  // version, stamp, p1, p2, C, {type, flags}, L, "a ", P, next key, R, N, stamp.
  ASSERT_EQ(f.size(), 4u * 5 + 8 + 4 + 2 + 4 * 5);
  // The last 16 bytes begin after P: next key, R and N are zero, then comes the stamp, low byte
  // first.
  const std::string tail = f.substr(f.size() - 16);
  EXPECT_EQ(tail, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\x04\x03\x02\x01", 16));
}

// The valid file the malformed ones are made from, and a patch helper.
std::string SampleFile() {
  return test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/column_table/sample.ctf");
}
// Works on a copy, low byte first, so the good file can serve the next case. The four bytes from
// `at` must lie inside the file.
std::string Patched(std::string f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
  return f;
}

TEST(ColumnTableFile, MalformedFilesAreRefusedAndLeaveTheTableEmpty) {
  const std::string good = SampleFile();
  ASSERT_GT(good.size(), 100u);
  // Offsets in sample.ctf: columns from 20 (C at 16), names length at 60, names at 64 (27 bytes),
  // pending count at 91, then key, length (22) and the record; column data at 125.
  const size_t data = 125;
  // 125 is 91, plus 12 for the pending count, key and length, plus the 22-byte record. From there
  // 8 skips the next key and the row count and 12 skips three int32 fids, so the heap size is at
  // 145.
  const size_t heap_size_at = data + 8 + 12;
  // The heap size is followed by three text offsets (12 bytes) and an 11-byte heap: "alpha" and
  // "Beta" with their NULs. The blob offsets therefore start at 172.
  const size_t blob_offsets_at = heap_size_at + 4 + 12 + 11;
  // Before the bitmap come four blob offsets (one more than the rows), 3 blob bytes, 3 ratings, 3
  // deltas of 2 bytes and the bitmap's own length, which puts it at 204.
  const size_t bitmap_at = blob_offsets_at + 16 + 3 + 3 + 6 + 4;
  // These two checks tie the computed offsets to the sample: if the sample changes, the test stops
  // here instead of patching the wrong bytes.
  ASSERT_EQ(good.substr(heap_size_at + 16, 6), std::string("alpha\0", 6));
  ASSERT_EQ(static_cast<uint8_t>(good[bitmap_at]), 2);  // row 1
  // A file without columns: version, stamp, p1, p2, C, L, P, next key, R, N, stamp.
  std::string no_columns(44, '\0');
  for (auto [at, v] : {std::pair<size_t, uint32_t>{0, 2}, {4, 7}, {8, 8}, {12, 3}, {40, 7}})
    no_columns = Patched(no_columns, at, v);
  // A count or length asking for more bytes than remain gives E_END_OF_FILE, a value wrong in
  // itself E_CORRUPT_DATA; the bitmap's length counts as such a value. Sizes need more than 32
  // bits: 0x40000000 columns of 8 bytes would wrap to 0. Text offset 11 is one past the 11-byte
  // heap. Rows without columns have no data that could run out, so the row count itself must be
  // refused.
  struct Case {
    const char* what;
    std::string file;
    HRESULT expected;
  } cases[] = {
      {"version", Patched(good, 0, 3), E_CORRUPT_DATA},
      {"parameter 1", Patched(good, 8, 9), E_CORRUPT_DATA},
      {"parameter 2 checked", Patched(good, 12, 4), E_CORRUPT_DATA},
      {"column type", Patched(good, 20, 5), E_CORRUPT_DATA},
      {"column count beyond the file", Patched(good, 16, 0x40000000), E_END_OF_FILE},
      {"names beyond the file", Patched(good, 60, 0xFFFFFFF0), E_END_OF_FILE},
      {"pending count beyond the file", Patched(good, 91, 0x10000000), E_END_OF_FILE},
      {"pending length beyond the file", Patched(good, 99, 0x7FFFFFFF), E_END_OF_FILE},
      {"row count beyond the file", Patched(good, data + 4, 0x3FFFFFFF), E_END_OF_FILE},
      {"text offset outside the heap", Patched(good, heap_size_at + 4, 11), E_CORRUPT_DATA},
      {"heap size beyond the file", Patched(good, heap_size_at, 0x7FFFFFFF), E_END_OF_FILE},
      {"blob offsets going back", Patched(good, blob_offsets_at + 4, 5), E_CORRUPT_DATA},
      {"blob data beyond the file", Patched(good, blob_offsets_at + 12, 0x7FFFFFFF), E_END_OF_FILE},
      {"bitmap too large", Patched(good, bitmap_at - 4, 100001), E_CORRUPT_DATA},
      {"bitmap of the wrong size", Patched(good, bitmap_at - 4, 2), E_CORRUPT_DATA},
      {"trailer", Patched(good, good.size() - 4, 1), E_CORRUPT_DATA},
      {"rows without columns", Patched(no_columns, 32, 0x04000000), E_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnTable t(8, 3);
    StringStream in(c.file);
    EXPECT_EQ(t.Load(&in, true), c.expected);
    EXPECT_TRUE(t.columns().empty());
    EXPECT_EQ(t.row_count(), 0u);
    EXPECT_TRUE(t.pending().empty());
  }
  // The file without columns is taken while it claims no rows.
  {
    ColumnTable t(8, 3);
    StringStream in(no_columns);
    EXPECT_EQ(t.Load(&in, true), S_OK);
  }
  // A heap whose last text does not end.
  std::string open_heap = good;
  // 4 + 12 leads to the heap, and 10 is its last byte, the NUL that ends "Beta".
  open_heap[heap_size_at + 4 + 12 + 10] = 'x';
  ColumnTable t(8, 3);
  StringStream in(open_heap);
  EXPECT_EQ(t.Load(&in, true), E_CORRUPT_DATA);
  // Every cut of the file ends early.
  for (size_t n = 0; n < good.size(); ++n) {
    // n goes from an empty file to one byte short of the whole. A cut inside the last stamp also
    // counts as a short file, not as a wrong trailer.
    ColumnTable cut(8, 3);
    StringStream s(good.substr(0, n));
    EXPECT_EQ(cut.Load(&s, true), E_END_OF_FILE) << n;
  }
}

// A sink that takes the first bytes, then fails.
class FailingSink : public IDataStream {
 public:
  HRESULT Read(void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Write(const void*, uint32_t, uint32_t* count) override {
    *count = 0;
    return E_ACCESSDENIED;
  }
};

// The sink takes no bytes, so the first write already fails, and Save must hand on the sink's own
// E_ACCESSDENIED.
TEST(ColumnTableFile, SaveAnswersAFailingWrite) {
  auto t = FiveColumns();
  FailingSink sink;
  EXPECT_EQ(t->Save(&sink), E_ACCESSDENIED);
}

TEST(ColumnTableCommit, KnownTextChangesInPlaceNewTextGoesPending) {
  auto t = FiveColumns();
  AddRow(t.get(), 16, "Alpha");
  AddRow(t.get(), 32, "Beta");
  AddRow(t.get(), 48, "Gamma");
  ASSERT_EQ(t->Compact(nullptr), S_OK);

  RefPtr<IAttributeSet> rec;
  ASSERT_EQ(t->OpenRecord(16, &rec), S_OK);
  // "Gamma" is already in the heap, so the row only has to refer to another text and nothing goes
  // pending. RowText below takes the column first, then the row.
  ASSERT_EQ(rec->SetString("title", "Gamma"), S_OK);
  ASSERT_EQ(rec->Commit(), S_OK);
  EXPECT_TRUE(t->pending().empty());
  EXPECT_FALSE(t->IsRowDeleted(0));
  EXPECT_STREQ(t->RowText(1, 0), "Gamma");

  // A new text: the changed record waits as a pending record in the row's place.
  ASSERT_EQ(t->OpenRecord(32, &rec), S_OK);
  ASSERT_EQ(rec->SetString("title", "Delta"), S_OK);
  ASSERT_EQ(rec->Commit(), S_OK);
  ASSERT_EQ(t->pending().size(), 1u);
  // The pending record has the row number as its key. That gives it the row's place in the walk,
  // and OpenRecord finds fid 32 through it although row 1 is marked deleted.
  EXPECT_EQ(t->pending().begin()->first, 1);
  EXPECT_TRUE(t->IsRowDeleted(1));
  EXPECT_EQ(WalkTable(t.get()), (std::vector<std::string>{"16:Gamma", "32:Delta", "48:Gamma"}));
  ASSERT_EQ(t->OpenRecord(32, &rec), S_OK);
  EXPECT_EQ(rec->GetString("title"), "Delta");

  // A blob of another length cannot be changed in place either.
  ASSERT_EQ(t->OpenRecord(48, &rec), S_OK);
  // art was empty until now. Blobs are delimited by offsets into shared data, so a new length does
  // not fit the old place and the row goes pending like row 1.
  ASSERT_EQ(rec->SetBinary("art", "ab", 2), S_OK);
  ASSERT_EQ(rec->Commit(), S_OK);
  EXPECT_EQ(t->pending().size(), 2u);

  ASSERT_EQ(t->Compact(nullptr), S_OK);
  EXPECT_TRUE(t->pending().empty());
  EXPECT_EQ(WalkTable(t.get()), (std::vector<std::string>{"16:Gamma", "32:Delta", "48:Gamma"}));
  EXPECT_EQ(t->RowInt(0, 2), 48);  // changed rows after the unchanged one, in key order
  EXPECT_EQ(t->RowInt(0, 1), 32);
}

TEST(ColumnTableCommit, InPlaceChangeKeepsTheSortedIndexRight) {
  auto t = FiveColumns();
  for (int32_t fid : {16, 32, 48, 64}) AddRow(t.get(), fid, "x");
  ASSERT_EQ(t->Compact(nullptr), S_OK);
  RefPtr<IAttributeSet> rec;
  ASSERT_EQ(t->OpenRecord(16, &rec), S_OK);
  // An integer takes the same space whatever its value, so this is changed in place. The index
  // must then move row 0 from first to last: left as it was, the ordered walk would start with 80.
  ASSERT_EQ(rec->SetInt("fid", 80), S_OK);
  ASSERT_EQ(rec->Commit(), S_OK);
  EXPECT_TRUE(t->pending().empty());
  EXPECT_EQ(t->OpenRecord(16, &rec), E_NOT_FOUND);
  ASSERT_EQ(t->OpenRecord(80, &rec), S_OK);
  EXPECT_EQ(t->OpenRecord(64, &rec), S_OK);
  RefPtr<IQuery> q;
  t->CreateQuery(&q);
  q->AddOrderColumn("fid");
  RefPtr<IAttributeSet> ordered;
  q->Execute(&ordered);
  EXPECT_EQ(Walk(ordered), (std::vector<std::string>{"32:x", "48:x", "64:x", "80:x"}));
}

TEST(ColumnTableCompact, EqualComparingTextsShareTheFirstSpelling) {
  ColumnTable t(8, 3);
  ASSERT_EQ(t.AddColumn("fid", kColumnInt32, kColumnSorted), S_OK);
  ASSERT_EQ(t.AddColumn("title", kColumnString, 0), S_OK);
  // Has to be set before the compaction, which sorts and merges the texts by it.
  t.SetColumnCompare(1, [](const char* a, const char* b) { return CompareFolded(a, b, nullptr); });
  RefPtr<IAttributeSet> rec;
  t.CreateRecord(&rec);
  for (const char* title : {"Queen", "abba", "ABBA"}) {
    rec->Clear();
    rec->SetString("title", title);
    rec->Commit();
  }
  // A progress sink sees every column and the end.
  struct Sink : IProgressSink {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    HRESULT Progress(uint32_t d, uint32_t n) override {
      calls.emplace_back(d, n);
      return 1;
    }
  } sink;
  ASSERT_EQ(t.Compact(&sink), S_OK);
  // The total is the two columns plus one. Columns 0 and 1 report 0 of 3 and 1 of 3, and the end
  // reports 3 of 3, so there is no call with 2. An answer of 1 from the sink lets the work go on.
  EXPECT_EQ(sink.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {1, 3}, {3, 3}}));
  EXPECT_STREQ(t.RowText(1, 1), "abba");
  EXPECT_STREQ(t.RowText(1, 2), "abba");
  EXPECT_EQ(t.HeapSize(1), 11u);  // "abba\0Queen\0"
}

TEST(ColumnTableSize, DataSizeCountsColumnsAndPendingRecords) {
  ColumnTable t(8, 3);
  ASSERT_EQ(t.AddColumn("n", kColumnInt32, 0), S_OK);
  ASSERT_EQ(t.AddColumn("s", kColumnString, 0), S_OK);
  RefPtr<IAttributeSet> rec;
  t.CreateRecord(&rec);
  // Ten rows over three texts of 9 + 10 + 11 bytes with their NULs: a 30-byte heap.
  const char* texts[] = {"12345678", "123456789", "1234567890"};
  for (int i = 0; i < 10; ++i) {
    rec->Clear();
    rec->SetInt("n", i);
    rec->SetString("s", texts[i % 3]);
    rec->Commit();
  }
  ASSERT_EQ(t.Compact(nullptr), S_OK);
  // Each text is stored once however many rows use it. A copy per row would take 4 * 9 + 3 * 10 +
  // 3 * 11 = 99 bytes.
  EXPECT_EQ(t.HeapSize(1), 30u);
  EXPECT_EQ(t.GetDataSize(), 80u);
  rec->Clear();
  rec->SetString("s", "ab");
  rec->Commit();
  EXPECT_EQ(t.GetDataSize(), 80u + 4 + 3);
}

TEST(ColumnTableLookup, OpenRecordFindsPendingAndStoredRowsButNotDeletedOnes) {
  auto t = FiveColumns();
  AddRow(t.get(), 16, "a");
  AddRow(t.get(), 32, "b");
  ASSERT_EQ(t->Compact(nullptr), S_OK);
  AddRow(t.get(), 48, "c");
  RefPtr<IAttributeSet> rec;
  ASSERT_EQ(t->OpenRecord(48, &rec), S_OK);
  EXPECT_EQ(rec->GetString("title"), "c");
  ASSERT_EQ(t->OpenRecord(32, &rec), S_OK);
  ASSERT_EQ(rec->Delete(0), S_OK);
  EXPECT_TRUE(rec->IsAtEnd());
  EXPECT_EQ(rec->Delete(0), E_END_OF_FILE);
  EXPECT_EQ(t->OpenRecord(32, &rec), E_NOT_FOUND);
  EXPECT_EQ(t->OpenRecord(99, &rec), E_NOT_FOUND);
  // Without an index on column 0 stored rows are not searched; pending ones still are.
  ColumnTable plain(8, 3);
  plain.AddColumn("id", kColumnInt32, 0);
  plain.CreateRecord(&rec);
  rec->Clear();
  rec->SetInt(0, 7);
  rec->Commit();
  EXPECT_EQ(plain.OpenRecord(7, &rec), S_OK);
  // The same record becomes a stored row here, so the lookup that has just succeeded now fails.
  plain.Compact(nullptr);
  EXPECT_EQ(plain.OpenRecord(7, &rec), E_NOT_FOUND);
}

TEST(ColumnTableLookup, FindInStringBlock) {
  const char heap[] = "Alpha\0Beta\0beta\0Gamma\0";
  // Leaves out the NUL the compiler adds after the written one, which makes 22 bytes. Results are
  // byte offsets: "Alpha" with its NUL takes 6, so "Beta" is found at 6. Spelling counts, as
  // "Beta" and "beta" have different offsets.
  const uint32_t size = sizeof heap - 1;
  EXPECT_EQ(FindInStringBlock(heap, size, "Alpha"), 0);
  EXPECT_EQ(FindInStringBlock(heap, size, "Beta"), 6);
  EXPECT_EQ(FindInStringBlock(heap, size, "beta"), 11);
  EXPECT_EQ(FindInStringBlock(heap, size, "Gamma"), 16);
  EXPECT_EQ(FindInStringBlock(heap, size, "gamma"), -1);
  EXPECT_EQ(FindInStringBlock(heap, size, "Zulu"), -1);
  EXPECT_EQ(FindInStringBlock(heap, size, ""), -1);
  EXPECT_EQ(FindInStringBlock(heap, 0, "Alpha"), -1);
}

// Counts what the table obtains and returns; fails allocations once armed.
int g_live = 0;
// Plain allocations still allowed: -1 sets no limit, while 3 lets three pass and fails from the
// fourth on. Zeroed and resized blocks are not affected.
int g_fail_after = -1;
void* CountingAllocate(size_t n) {
  if (g_fail_after == 0) return nullptr;
  if (g_fail_after > 0) --g_fail_after;
  ++g_live;
  // malloc(0) may return null, which would look like a failure; asking for one byte keeps null for
  // real ones.
  return std::malloc(n ? n : 1);
}
void CountingFree(void* p) {
  --g_live;
  std::free(p);
}
void* CountingZeroed(size_t c, size_t n) {
  ++g_live;
  return std::calloc(c ? c : 1, n ? n : 1);
}
void* CountingRealloc(void* p, size_t n) { return std::realloc(p, n); }
const ColumnTableAllocator kCounting = {CountingAllocate, CountingFree, CountingZeroed, CountingRealloc};

TEST(ColumnTableAllocation, EveryArrayGoesThroughTheAllocatorAndAFailedCompactionChangesNothing) {
  g_live = 0;
  {
    // The inner scope destroys the set and the table before the last check, so g_live must be back
    // at 0 there, including what the failed compaction had obtained.
    ColumnTable t(8, 3, &kCounting);
    t.AddColumn("fid", kColumnInt32, kColumnSorted);
    t.AddColumn("title", kColumnString, 0);
    t.AddColumn("art", kColumnBlob, 0);
    RefPtr<IAttributeSet> rec;
    t.CreateRecord(&rec);
    for (int i = 0; i < 3; ++i) {
      rec->Clear();
      rec->SetInt(0, 16 * i);
      rec->SetString(1, "t" + std::to_string(i));
      rec->SetBinary(2, "zz", 2);
      rec->Commit();
    }
    rec = nullptr;
    ASSERT_EQ(t.Compact(nullptr), S_OK);
    EXPECT_GT(g_live, 0);
    t.CreateRecord(&rec);
    rec->Clear();
    rec->SetInt(0, 99);
    rec->Commit();
    rec = nullptr;
    g_fail_after = 3;
    EXPECT_EQ(t.Compact(nullptr), E_OUTOFMEMORY);
    // Disarmed before the table is read again. The three stored rows and the pending record must
    // have survived the failure, so the walk gives 4.
    g_fail_after = -1;
    EXPECT_EQ(t.row_count(), 3u);
    EXPECT_EQ(t.pending().size(), 1u);
    EXPECT_EQ(WalkTable(&t).size(), 4u);
  }
  EXPECT_EQ(g_live, 0);
}

TEST(ColumnTableColumns, AddColumnRefusesWhatTheFileCannotHold) {
  ColumnTable t(8, 3);
  // The file writes a space after each name, so a name that contains one could not be read back as
  // one name. Type 5 is one past the last, kColumnInt16, which is 4.
  EXPECT_EQ(t.AddColumn("two words", kColumnString, 0), E_INVALIDARG);
  EXPECT_EQ(t.AddColumn("", kColumnString, 0), E_INVALIDARG);
  EXPECT_EQ(t.AddColumn("x", 5, 0), E_INVALIDARG);
  ASSERT_EQ(t.AddColumn("x", kColumnInt32, 0), S_OK);
  EXPECT_EQ(t.FindColumn("x"), 0);
  EXPECT_EQ(t.FindColumn("X"), -1);
  RefPtr<IAttributeSet> rec;
  t.CreateRecord(&rec);
  rec->Clear();
  // Even a record with no field set fixes the columns: once it is committed, AddColumn answers
  // E_FAIL.
  rec->Commit();
  EXPECT_EQ(t.AddColumn("y", kColumnInt32, 0), E_FAIL);
}

}  // namespace
}  // namespace ostak

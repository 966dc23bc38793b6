// Tests of SimpleDB: the byte layouts of packed records, index keys and the schema, version and
// locale, record ids, index maintenance through commit and delete, hooks, and damaged files
// (every kind of damage gives a result code and the inconsistency flag, never a crash).
#include "db/simple_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/btree_check.h"
#include "db/simple_rs.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string Le(uint32_t v) {
  std::string s;
  AppendU32Le(&s, v);
  return s;
}

std::string Packed(const std::vector<uint32_t>& types, const std::vector<SimpleDBField>& fields) {
  std::vector<uint8_t> out;
  EXPECT_EQ(PackSimpleDBRecord(types, fields, &out), S_OK);
  return std::string(out.begin(), out.end());
}

SimpleDBField Int(int32_t v) { return SimpleDBField{v, {}}; }
SimpleDBField Text(std::string s) { return SimpleDBField{0, std::move(s)}; }

TEST(SimpleDBLayoutTest, PackedRecords) {
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    std::vector<SimpleDBField> fields;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"int, ab, 3-byte binary, int",
       {0, 1, 2, 0},
       {Int(0x11223344), Text("ab"), Text("\x01\x02\x03"), Int(7)},
       Bytes({0x44, 0x33, 0x22, 0x11, 'a', 'b', 0, 0xEF, 3, 0, 0, 0, 1, 2, 3, 0xEF, 7, 0, 0, 0})},
      {"unset string is a lone NUL", {1}, {Text("")}, Bytes({0, 0xEF, 0xEF, 0xEF})},
      {"empty binary", {2}, {Text("")}, Bytes({0, 0, 0, 0})},
      {"string then int aligns",
       {1, 0},
       {Text("abcde"), Int(-1)},
       Bytes({'a', 'b', 'c', 'd', 'e', 0, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"text ends at its first NUL", {1}, {Text(std::string("ab\0cd", 5))}, Bytes({'a', 'b', 0, 0xEF})},
      {"no columns", {}, {}, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = Packed(c.types, c.fields);
    EXPECT_EQ(packed, c.bytes);
    std::vector<SimpleDBField> back;
    EXPECT_TRUE(UnpackSimpleDBRecord(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), c.types, &back));
    ASSERT_EQ(back.size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      if (c.types[i] == 0) {
        EXPECT_EQ(back[i].number, c.fields[i].number);
      } else {
        const std::string& in = c.fields[i].bytes;
        EXPECT_EQ(back[i].bytes, c.types[i] == 2 ? in : std::string(in.c_str()));
      }
    }
  }
}

TEST(SimpleDBLayoutTest, SizeLimitsAgreeBetweenWriteAndRead) {
  std::vector<uint8_t> out;
  std::vector<SimpleDBField> fields = {Text(std::string(kSimpleDBMaxBinary, 'x'))};
  EXPECT_EQ(PackSimpleDBRecord({2}, fields, &out), S_OK);
  std::vector<SimpleDBField> back;
  EXPECT_TRUE(UnpackSimpleDBRecord(out.data(), out.size(), {2}, &back));
  EXPECT_EQ(back[0].bytes.size(), kSimpleDBMaxBinary);
  fields[0].bytes.push_back('x');  // would read back empty: refused
  EXPECT_EQ(PackSimpleDBRecord({2}, fields, &out), E_OUTOFMEMORY);
  std::vector<SimpleDBField> big(25, Text(std::string(kSimpleDBMaxBinary, 'y')));
  EXPECT_EQ(PackSimpleDBRecord(std::vector<uint32_t>(25, 2), big, &out), E_OUTOFMEMORY);  // 4 MiB
}

TEST(SimpleDBLayoutTest, UnpackIsBoundsChecked) {
  const std::vector<uint32_t> types = {0, 1, 2};
  struct Case {
    const char* name;
    std::string bytes;
    bool consistent;
  };
  const std::vector<Case> cases = {
      {"good", Bytes({1, 0, 0, 0, 'a', 0, 0xEF, 0xEF, 1, 0, 0, 0, 9, 0xEF, 0xEF, 0xEF}), true},
      {"short integer", Bytes({1, 0}), false},
      {"text without NUL", Bytes({1, 0, 0, 0, 'a', 'b'}), false},
      {"binary length past the record", Bytes({1, 0, 0, 0, 'a', 0, 0xEF, 0xEF, 0xFF, 0xFF, 0, 0, 9}), false},
      {"binary length field cut", Bytes({1, 0, 0, 0, 'a', 0, 0xEF, 0xEF, 1, 0}), false},
      {"trailing bytes", Bytes({1, 0, 0, 0, 'a', 0, 0xEF, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"length not a multiple of 4", Bytes({1, 0, 0, 0, 'a', 0, 0xEF, 0xEF, 1, 0, 0, 0, 9, 0xEF}), false},
      {"tail cut after the last field", Bytes({1, 0, 0, 0, 'a', 0, 0xEF, 0xEF, 1, 0, 0, 0, 9}), false},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SimpleDBField> f;
    EXPECT_EQ(UnpackSimpleDBRecord(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), types, &f),
              c.consistent);
    ASSERT_EQ(f.size(), 3u);
  }
  // A binary field above the read limit reads empty but the walk still advances past it.
  std::string big = Le(kSimpleDBMaxBinary + 4) + std::string(kSimpleDBMaxBinary + 4, 'z') + Le(5);
  std::vector<SimpleDBField> f;
  EXPECT_TRUE(UnpackSimpleDBRecord(reinterpret_cast<const uint8_t*>(big.data()), big.size(), {2, 0}, &f));
  EXPECT_TRUE(f[0].bytes.empty());
  EXPECT_EQ(f[1].number, 5);
  // An unknown column type stops the walk.
  EXPECT_FALSE(UnpackSimpleDBRecord(reinterpret_cast<const uint8_t*>(big.data()), big.size(), {7}, &f));
}

TEST(SimpleDBLayoutTest, FoldText) {
  EXPECT_EQ(SimpleDBFoldText("Song"), "song");
  EXPECT_EQ(SimpleDBFoldText("The B-52's!"), "theb52s");
  EXPECT_EQ(SimpleDBFoldText("\xC3\x89"
                             "clair"),
            "eclair");  // É
  EXPECT_EQ(SimpleDBFoldText(std::string("ab\0cd", 5)), "ab");
}

// ---- Databases on files ----

class SimpleDBFileTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  // Reads one raw entry of a closed database file.
  std::string RawEntry(const std::string& key, HRESULT* hr = nullptr) {
    BerkeleyDb bdb;
    EXPECT_EQ(bdb.Open(path_.c_str(), BerkeleyDb::kRead), S_OK);
    const uint8_t* v = nullptr;
    size_t n = 0;
    HRESULT r = bdb.Get(key.data(), key.size(), &v, &n);
    if (hr) *hr = r;
    std::string out = Succeeded(r) ? std::string(reinterpret_cast<const char*>(v), n) : std::string();
    bdb.Close();
    return out;
  }
  void PutRaw(const std::string& key, const std::string& value) {
    BerkeleyDb bdb;
    ASSERT_EQ(bdb.Open(path_.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite), S_OK);
    ASSERT_EQ(bdb.Put(key.data(), key.size(), value.data(), value.size()), S_OK);
    ASSERT_EQ(bdb.Close(), S_OK);
  }
  void DeleteRaw(const std::string& key) {
    BerkeleyDb bdb;
    ASSERT_EQ(bdb.Open(path_.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite), S_OK);
    ASSERT_EQ(bdb.Delete(key.data(), key.size()), S_OK);
    ASSERT_EQ(bdb.Close(), S_OK);
  }

  static HRESULT AddRecord(SimpleDB& db, const std::function<void(IAttributeSet*)>& fill, int32_t* id = nullptr) {
    RefPtr<IAttributeSet> rs;
    HRESULT hr = db.CreateRecord(&rs);
    if (Failed(hr)) return hr;
    rs->Clear();
    fill(rs.get());
    hr = rs->Commit();
    if (id) *id = static_cast<SimpleDBRecordSet*>(rs.get())->record_id();
    return hr;
  }

  test_support::TempDir temp_{"sdb"};
  fs::path dir_ = temp_.path();
  std::string path_ = temp_.File("test.db");
};

constexpr uint32_t kRW = BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate;

TEST_F(SimpleDBFileTest, StoredEntriesAreByteExact) {
  {
    SimpleDB db;
    ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    EXPECT_TRUE(db.IsNewDatabase());
    ASSERT_EQ(db.DefineColumn("fid", 0), S_OK);
    ASSERT_EQ(db.DefineColumn("path", 1), S_OK);
    EXPECT_EQ(db.DefineColumn("PATH", 1), E_ALREADY_EXISTS);
    ASSERT_EQ(db.DefineColumn("type", 1), S_OK);
    ASSERT_EQ(db.DefineColumn("tracknr", 0), S_OK);
    ASSERT_EQ(db.DefineIndex({"type", "tracknr"}), S_OK);
    ASSERT_EQ(db.DefineIndex({"fid"}), S_OK);
    EXPECT_EQ(db.DefineIndex({"nope"}), E_NOT_FOUND);
    ASSERT_EQ(db.SetSchemaVersion(37), S_OK);
    int32_t id = 0;
    ASSERT_EQ(AddRecord(
                  db,
                  [](IAttributeSet* r) {
                    r->SetInt("fid", 288);
                    r->SetString("type", "Song");
                    r->SetInt("tracknr", 7);
                  },
                  &id),
              S_OK);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(db.Close(), S_OK);
  }
  struct Entry {
    const char* name;
    std::string key;
    std::string value;
  };
  const std::vector<Entry> entries = {
      {"schema", Le(0xABCDEFAB),
       Le(4) + Le(0) + Le(1) + Le(1) + Le(0) + std::string("fid\0path\0type\0tracknr\0", 22) + Bytes({0xEF, 0xEF})},
      {"index definitions", Le(0xB0FB0FB0), Le(2) + Le(3) + Le(0xFFFFFFFF) + Le(0) + Le(0xFFFFFFFF)},
      {"version", Le(0xFEF1F0FA), Le(37) + Bytes({'C', 0, 0, 0})},
      {"id counter", Le(0x12345678), Le(2)},
      {"record", Le(0x12345678) + Le(2),
       Le(288) + Bytes({0}) /* path never set */ + Bytes({'S', 'o', 'n', 'g', 0, 0xEF, 0xEF}) + Le(7)},
      // type (string) + tracknr (integer): header, "song" folded with its NUL, 0x00 padding
      // to 4, then the value big-endian.
      {"index key (type, tracknr)",
       Le(0x87654321) + Le(2) + Le(2) + Le(3) + Bytes({'s', 'o', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 7}), Le(2)},
      {"index key (fid)", Le(0x87654321) + Le(1) + Le(0) + Bytes({0, 0, 1, 0x20}), Le(2)},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    HRESULT hr;
    EXPECT_EQ(RawEntry(e.key, &hr), e.value);
    EXPECT_EQ(hr, S_OK);
  }
  // The two-column schema of the layout description: 24 bytes with 0xEF padding.
  fs::remove(path_);
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  db.DefineColumn("fid", 0);
  db.DefineColumn("path", 1);
  db.Close();
  EXPECT_EQ(RawEntry(Le(0xABCDEFAB)),
            Le(2) + Le(0) + Le(1) + std::string("fid\0path\0", 9) + Bytes({0xEF, 0xEF, 0xEF}));
}

TEST_F(SimpleDBFileTest, IdsVersionAndLocale) {
  {
    SimpleDB db;
    ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    uint32_t v = 0;
    EXPECT_EQ(db.GetSchemaVersion(&v), E_NOT_FOUND);
    db.DefineColumn("fid", 0);
    EXPECT_EQ(db.SetSchemaVersion(37), S_OK);
    EXPECT_EQ(db.GetSchemaVersion(&v), S_OK);
    EXPECT_EQ(v, 37u);
    EXPECT_EQ(db.NextRecordId(), 2);
    EXPECT_EQ(db.NextRecordId(), 3);
    db.Close();
  }
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  EXPECT_FALSE(db.IsNewDatabase());
  EXPECT_EQ(db.columns().size(), 1u);
  EXPECT_EQ(db.NextRecordId(), 4);  // continues from the stored counter
  uint32_t v = 0;
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(db.GetSchemaVersion(&v), E_NOT_FOUND);  // written under "C"
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(db.GetSchemaVersion(&v), S_OK);
  EXPECT_EQ(db.SetColumnKeyFunction("nope", nullptr), E_NOT_FOUND);
  EXPECT_EQ(db.FindColumn("FID"), 0);
  EXPECT_EQ(db.FindColumn("fi"), -1);
}

TEST_F(SimpleDBFileTest, OpenFailureAndClosedDatabase) {
  SimpleDB db;
  EXPECT_EQ(db.Open((dir_ / "missing.db").string().c_str(), BerkeleyDb::kRead), HResultFromErrno(ENOENT));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.Sync(), E_NOT_FOUND);
  EXPECT_EQ(db.Close(), S_OK);
  RefPtr<IQuery> q;
  ASSERT_EQ(db.CreateQuery(&q), S_OK);
  RefPtr<IAttributeSet> rs;
  EXPECT_EQ(q->Execute(&rs), E_NOT_FOUND);
  EXPECT_EQ(db.OpenRecord(2, &rs), E_NOTIMPL);
  // A temporary database works without a file.
  ASSERT_EQ(db.Open(nullptr, kRW), S_OK);
  db.DefineColumn("fid", 0);
  EXPECT_EQ(AddRecord(db, [](IAttributeSet* r) { r->SetInt("fid", 1); }), S_OK);
}

// A record set that outlives a Close of its database (the holder closes and reopens the file)
// steps on the reopened file from the record it stood on, and on a closed one it ends.
TEST_F(SimpleDBFileTest, WalkOutlivesCloseAndReopen) {
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  db.DefineColumn("fid", 0);
  db.DefineIndex({"fid"});
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(AddRecord(db, [i](IAttributeSet* r) { r->SetInt("fid", i); }), S_OK);
  auto ordered = [&db](RefPtr<IAttributeSet>* rs) {
    RefPtr<IQuery> q;
    ASSERT_EQ(db.CreateQuery(&q), S_OK);
    q->AddOrderColumn("fid");
    ASSERT_EQ(q->Execute(rs), S_OK);
    ASSERT_FALSE((*rs)->IsAtEnd());
    ASSERT_EQ((*rs)->MoveNext(), S_OK);
    ASSERT_EQ((*rs)->GetInt("fid"), 2);
  };
  RefPtr<IAttributeSet> rs;
  ordered(&rs);
  ASSERT_EQ(db.Close(), S_OK);
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  ASSERT_EQ(rs->MoveNext(), S_OK);
  ASSERT_FALSE(rs->IsAtEnd());
  EXPECT_EQ(rs->GetInt("fid"), 3);

  RefPtr<IAttributeSet> closed;
  ordered(&closed);
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_EQ(closed->MoveNext(), S_OK);  // ids of the current entry are used up: the cursor steps
  EXPECT_TRUE(closed->IsAtEnd());
  EXPECT_EQ(closed->MoveFirst(), S_OK);
  EXPECT_TRUE(closed->IsAtEnd());
}

// ForEachRecord hands over what a table walk reads: every record, committed ones not yet
// written included, in key order with the same fields; a negative answer stops it.
TEST_F(SimpleDBFileTest, ForEachRecordSeesWhatATableWalkReads) {
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  db.DefineColumn("fid", 0);
  db.DefineColumn("path", 1);
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(AddRecord(db,
                        [i](IAttributeSet* r) {
                          r->SetInt("fid", 256 + 16 * i);
                          if (i % 7) r->SetString("path", "E:\\t" + std::to_string(i));
                        }),
              S_OK);
  }
  std::vector<std::pair<int32_t, std::string>> walked;
  RefPtr<IQuery> q;
  RefPtr<IAttributeSet> all;
  ASSERT_EQ(db.CreateQuery(&q), S_OK);
  ASSERT_EQ(q->Execute(&all), S_OK);
  for (; !all->IsAtEnd(); all->MoveNext()) walked.emplace_back(all->GetInt("fid"), all->GetString("path"));
  ASSERT_EQ(walked.size(), 300u);

  struct Seen {
    std::vector<std::pair<int32_t, std::string>> records;
    size_t stop_after = SIZE_MAX;
  };
  const auto visit = [](void* context, int32_t, const uint8_t* data, size_t, const std::vector<SimpleDBSpan>& spans) {
    Seen& seen = *static_cast<Seen*>(context);
    if (seen.records.size() == seen.stop_after) return E_CANCELLED;
    SimpleDBField fid, path;
    ReadSimpleDBField(data, kDbColumnInt, spans[0], &fid);
    ReadSimpleDBField(data, kDbColumnString, spans[1], &path);
    seen.records.emplace_back(fid.number, std::string(path.bytes.c_str()));
    return S_OK;
  };
  Seen seen;
  ASSERT_EQ(db.ForEachRecord(visit, &seen), S_OK);
  EXPECT_EQ(seen.records, walked);
  Seen stopped{{}, 10};
  EXPECT_EQ(db.ForEachRecord(visit, &stopped), E_CANCELLED);
  EXPECT_EQ(stopped.records.size(), 10u);
}

// ---- Index maintenance ----

class CountingFold : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override {
    ++calls;
    if (text.empty()) return S_OK;  // no key: the record stays out of the index
    HRESULT hr = emitter->EmitFolded(text);
    if (Failed(hr) || !twice) return hr;
    return emitter->EmitRaw("ALT" + text);
  }
  int calls = 0;
  bool twice = false;
};

TEST_F(SimpleDBFileTest, IndexEntriesFollowCommitsAndDeletes) {
  CountingFold fold;
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  db.DefineColumn("fid", 0);
  db.DefineColumn("artist", 1);
  db.DefineColumn("comment", 1);
  db.DefineIndex({"artist"});
  ASSERT_EQ(db.SetColumnKeyFunction("artist", &fold), S_OK);
  const std::string header = Le(0x87654321) + Le(1) + Le(1);
  const std::string abba_key = header + std::string("abba\0", 5);
  RefPtr<IAttributeSet> a, b, c;
  for (auto* rs : {&a, &b, &c}) {
    ASSERT_EQ(db.CreateRecord(rs), S_OK);
    (*rs)->Clear();
    (*rs)->SetString("artist", "ABBA");
    ASSERT_EQ((*rs)->Commit(), S_OK);
  }
  // ids 2, 3, 4 under one key; removing 2 moves the last id into its place.
  ASSERT_EQ(db.Sync(), S_OK);
  ASSERT_EQ(a->Delete(0), S_OK);
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_EQ(RawEntry(abba_key), Le(4) + Le(3));
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  ASSERT_EQ(db.SetColumnKeyFunction("artist", &fold), S_OK);

  // A change in a column no index uses leaves every index alone (the normaliser is not asked).
  RefPtr<IQuery> q;
  db.CreateQuery(&q);
  q->AddIntTerm("fid", kOpEqual, 0);
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(q->Execute(&rs), S_OK);  // table scan (no fid index), every record has fid 0
  ASSERT_FALSE(rs->IsAtEnd());
  int before = fold.calls;
  rs->SetString("comment", "changed");
  ASSERT_EQ(rs->Commit(), S_OK);
  EXPECT_EQ(fold.calls, before);
  // A change of the indexed column moves the id; a second Commit does not add it twice.
  const int32_t moved = static_cast<SimpleDBRecordSet*>(rs.get())->record_id();
  rs->SetString("artist", "Queen");
  ASSERT_EQ(rs->Commit(), S_OK);
  ASSERT_EQ(rs->Commit(), S_OK);
  // Two emitted parts put a record under two keys; an empty text gives no key at all.
  fold.twice = true;
  int32_t both = 0;
  ASSERT_EQ(AddRecord(
                db, [](IAttributeSet* r) { r->SetString("artist", "Mix"); }, &both),
            S_OK);
  ASSERT_EQ(AddRecord(db, [](IAttributeSet* r) { r->SetString("comment", "no artist"); }), S_OK);
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_EQ(RawEntry(header + std::string("queen\0", 6)), Le(static_cast<uint32_t>(moved)));
  EXPECT_EQ(RawEntry(abba_key).size(), 4u);
  EXPECT_EQ(RawEntry(header + std::string("mix\0", 4)), Le(static_cast<uint32_t>(both)));
  EXPECT_EQ(RawEntry(header + std::string("ALTMix\0", 7)), Le(static_cast<uint32_t>(both)));
  HRESULT hr;
  RawEntry(header + std::string("\0", 1), &hr);
  EXPECT_EQ(hr, E_NOT_FOUND);
}

// A delete after a setter changed an indexed field removes the keys of the stored values.
TEST_F(SimpleDBFileTest, DeleteAfterChangeRemovesStoredKeys) {
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  db.DefineColumn("artist", 1);
  db.DefineIndex({"artist"});
  ASSERT_EQ(AddRecord(db, [](IAttributeSet* r) { r->SetString("artist", "Old"); }), S_OK);
  RefPtr<IQuery> q;
  db.CreateQuery(&q);
  q->AddStringTerm("artist", kOpEqual, "old");
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(q->Execute(&rs), S_OK);
  ASSERT_FALSE(rs->IsAtEnd());
  rs->SetString("artist", "New");
  ASSERT_EQ(rs->Delete(0), S_OK);
  EXPECT_EQ(static_cast<SimpleDBRecordSet*>(rs.get())->record_id(), -1);
  EXPECT_EQ(rs->Commit(), E_FAIL);  // not written back under a ghost id
  ASSERT_EQ(db.Close(), S_OK);
  HRESULT hr;
  RawEntry(Le(0x87654321) + Le(1) + Le(0) + std::string("old\0", 4), &hr);
  EXPECT_EQ(hr, E_NOT_FOUND);
}

class Hook : public IRecordHook {
 public:
  HRESULT OnCommit(IAttributeSet* record) override {
    ++commits;
    if (fail) return E_ACCESSDENIED;
    return record->SetString("comment", "from hook");
  }
  HRESULT OnDelete(IAttributeSet* record) override {
    deleted.push_back(record->GetString("artist"));
    return fail ? E_ACCESSDENIED : S_OK;
  }
  int commits = 0;
  bool fail = false;
  std::vector<std::string> deleted;
};

TEST_F(SimpleDBFileTest, HooksSeeAndStopChanges) {
  Hook hook;
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  db.DefineColumn("artist", 1);
  db.DefineColumn("comment", 1);
  db.AddRecordHook(&hook);
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(db.CreateRecord(&rs), S_OK);
  EXPECT_EQ(rs->SetString("artist", "x"), E_FAIL);  // at its end until Clear
  EXPECT_EQ(rs->Commit(), E_FAIL);
  rs->Clear();
  rs->SetString("artist", "A");
  hook.fail = true;
  EXPECT_EQ(rs->Commit(), E_ACCESSDENIED);
  EXPECT_EQ(db.NextRecordId(), 2);  // nothing was written, no id taken by the failed commit
  hook.fail = false;
  ASSERT_EQ(rs->Commit(), S_OK);
  EXPECT_EQ(hook.commits, 2);
  RefPtr<IAttributeSet> walk;
  ASSERT_EQ(db.CreateRecord(&walk), S_OK);
  ASSERT_EQ(walk->MoveFirst(), S_OK);
  ASSERT_FALSE(walk->IsAtEnd());
  EXPECT_EQ(walk->GetString("comment"), "from hook");
  hook.fail = true;
  EXPECT_EQ(walk->Delete(0), E_ACCESSDENIED);
  hook.fail = false;
  EXPECT_EQ(walk->Delete(0), S_OK);
  EXPECT_EQ(walk->Delete(0), E_NOT_FOUND);
  EXPECT_EQ(hook.deleted, (std::vector<std::string>{"A", "A"}));
}

TEST_F(SimpleDBFileTest, RecordSetFieldRules) {
  SimpleDB db;
  ASSERT_EQ(db.Open(nullptr, kRW), S_OK);
  db.DefineColumn("fid", 0);
  db.DefineColumn("path", 1);
  db.DefineColumn("blob", 2);
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(db.CreateRecord(&rs), S_OK);
  rs->Clear();
  EXPECT_EQ(rs->GetString("fid"), "");  // 0 reads as an empty text
  EXPECT_EQ(rs->GetInt("fid"), 0);
  EXPECT_EQ(rs->SetString("fid", "0x120"), S_OK);
  EXPECT_EQ(rs->GetInt(0), 288);
  EXPECT_EQ(rs->SetString("path", "a"), S_OK);
  EXPECT_EQ(rs->SetBinary("blob", "\x01\x02", 2), S_OK);
  EXPECT_EQ(rs->SetInt("path", 1), E_NOT_FOUND);
  EXPECT_EQ(rs->SetString("blob", "x"), E_NOT_FOUND);
  EXPECT_EQ(rs->SetBinary("fid", "x", 1), E_NOT_FOUND);
  EXPECT_EQ(rs->SetInt("nope", 1), E_NOT_FOUND);
  EXPECT_EQ(rs->SetInt(9, 1), E_NOT_FOUND);
  EXPECT_EQ(rs->SetInt64("fid", 0x100000120LL), S_OK);
  EXPECT_EQ(rs->GetInt64("fid"), 288);
  int32_t type = 0;
  EXPECT_EQ(rs->GetFieldType(2, &type), S_OK);
  EXPECT_EQ(type, kFieldBinary);
  EXPECT_EQ(rs->GetFieldType(3, &type), E_OUT_OF_RANGE);
  EXPECT_EQ(rs->GetFieldType("nope", &type), E_NOT_FOUND);
  EXPECT_EQ(rs->FindField("PATH"), 1);
  EXPECT_EQ(rs->GetFieldName(1), "path");
  EXPECT_EQ(rs->GetFieldName(5), "");
  EXPECT_EQ(rs->GetString("blob"), "\x01\x02");
  EXPECT_EQ(rs->GetKeyText(), Bytes({0, 3, '2', '8', '8', 1, 1, 'a', 0xFF}));
  int32_t len = -1;
  EXPECT_EQ(rs->GetBinary("nope", &len), nullptr);
  EXPECT_EQ(len, 0);
  ASSERT_NE(rs->GetBinary("blob", &len), nullptr);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(rs->SetBinary("blob", nullptr, 4), E_BAD_PARAMETER);
  std::string big(kSimpleDBMaxBinary + 1, 'b');
  EXPECT_EQ(rs->SetBinary("blob", big.data(), static_cast<int32_t>(big.size())), S_OK);
  EXPECT_EQ(rs->Commit(), E_OUTOFMEMORY);  // would read back empty: nothing written
  RefPtr<IAttributeSet> walk;
  db.CreateRecord(&walk);
  walk->MoveFirst();
  EXPECT_TRUE(walk->IsAtEnd());
}

// Gathering writes in memory changes when the file is written, never what it holds: the same
// changes made with a flush after every commit and in one batch give the same entries, which
// the library's dump tool reads.
TEST_F(SimpleDBFileTest, GatheredWritesGiveTheSameFile) {
  CountingFold fold;
  fold.twice = true;
  auto entries = [](const std::string& path) {
    std::map<std::string, std::string> out;
    BerkeleyDb bdb;
    EXPECT_EQ(bdb.Open(path.c_str(), BerkeleyDb::kRead), S_OK);
    BerkeleyDbCursor c(&bdb);
    for (c.Seek("", 0, false); !c.AtEnd(); c.Next())
      out[std::string(reinterpret_cast<const char*>(c.key()), c.key_length())] =
          std::string(reinterpret_cast<const char*>(c.value()), c.value_length());
    return out;
  };
  // batch_ids: the batch limit of a new database (0: the default); with small batches the
  // later ones add ids to keys that earlier ones wrote. gather: a reopened database whose
  // commits are gathered as a rescan's are, so that each flush merges new keys with stored ones.
  auto run = [&](const std::string& path, bool flush_each, size_t batch_ids = 0, bool gather = false) {
    SimpleDB db;
    ASSERT_EQ(db.Open(path.c_str(), kRW), S_OK);
    if (batch_ids) db.SetBatchLimit(batch_ids);
    db.DefineColumn("fid", 0);
    db.DefineColumn("artist", 1);
    db.DefineColumn("title", 1);
    db.DefineIndex({"artist"});
    db.DefineIndex({"artist", "title"});
    db.DefineIndex({"fid"});
    if (flush_each) {  // reopened, the database is no longer new: every commit ends with Sync
      db.Close();
      ASSERT_EQ(db.Open(path.c_str(), kRW), S_OK);
      ASSERT_FALSE(db.IsNewDatabase());
      if (gather) db.SetFlushOnCommit(false);
    }
    db.SetColumnKeyFunction("artist", &fold);
    for (int i = 0; i < 60; ++i) {
      ASSERT_EQ(AddRecord(db,
                          [i](IAttributeSet* r) {
                            r->SetInt("fid", 16 * i);
                            r->SetString("artist", "Artist " + std::to_string(i % 7));
                            r->SetString("title", "Title " + std::to_string(i));
                          }),
                S_OK);
      if (i % 10 == 9) {  // a query in between reads (and so writes out) one index
        RefPtr<IQuery> q;
        db.CreateQuery(&q);
        q->AddStringTerm("artist", kOpEqual, "artist 3");
        RefPtr<IAttributeSet> rs;
        ASSERT_EQ(q->Execute(&rs), S_OK);
        ASSERT_FALSE(rs->IsAtEnd());
        rs->SetString("artist", "Moved " + std::to_string(i));
        ASSERT_EQ(rs->Commit(), S_OK);
      }
    }
    RefPtr<IQuery> q;
    db.CreateQuery(&q);
    q->AddStringTerm("artist", kOpEqual, "artist 5");
    RefPtr<IAttributeSet> rs;
    ASSERT_EQ(q->Execute(&rs), S_OK);
    ASSERT_EQ(rs->Delete(1), S_OK);
    ASSERT_EQ(db.Close(), S_OK);
    EXPECT_FALSE(db.IsInconsistent());
  };
  const std::string each = (dir_ / "each.db").string();
  const std::string batches = (dir_ / "batches.db").string();
  run(each, true);
  run(path_, false);
  run(batches, false, 20);
  const std::string gathered = (dir_ / "gathered.db").string();
  run(gathered, true, 0, true);
  auto a = entries(each);
  auto b = entries(path_);
  EXPECT_GT(a.size(), 100u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(entries(batches), b);
  EXPECT_EQ(entries(gathered), b);

  // The library's own dump tool reads the batch-written file: every entry, in key order, as a
  // line of hex bytes for the key and one for the value.
  const char* tool = "/usr/bin/db_dump185";
  if (access(tool, X_OK) != 0) GTEST_SKIP() << "db_dump185 is not installed";
  std::string output;
  ASSERT_EQ(test_support::RunCapturingOutput(std::string(tool) + " " + path_, &output), 0) << output;
  const size_t body = output.find("HEADER=END\n");
  ASSERT_NE(body, std::string::npos) << output;
  auto hex = [](const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
      std::snprintf(two, sizeof two, "%02x", c);
      out += two;
    }
    return out + "\n";
  };
  std::string expected;
  for (const auto& [key, value] : b) expected += hex(key) + hex(value);
  EXPECT_EQ(output.substr(body + 11), expected);
}

// ---- Damaged files ----

// Texts longer than the store keeps in an index key (a title of 3,000 bytes, some agreeing in
// their first 2,500) are cut in their keys: the library never gets a key it mishandles (on
// overflow pages, its searches lose the keys stored beside it), every record is still found by
// its own title and none by another's, and a record that changes or goes takes only its own id
// out of a key it shares.
TEST_F(SimpleDBFileTest, LongTextsKeepTheIndexesSound) {
  const auto title_of = [](int n) {
    if (n % 500 != 7) return "Title " + std::to_string(n);
    return std::string(2500, static_cast<char>('a' + n / 500 % 2)) + std::to_string(n) + std::string(500, 'z');
  };
  constexpr int kRecords = 3000;
  {
    SimpleDB db;
    ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    db.DefineColumn("fid", 0);
    db.DefineColumn("title", 1);
    db.DefineIndex({"title"});
    db.DefineIndex({"title", "fid"});
    for (int n = 0; n < kRecords; ++n) {
      ASSERT_EQ(AddRecord(db,
                          [&](IAttributeSet* r) {
                            r->SetInt("fid", n);
                            r->SetString("title", title_of(n));
                          }),
                S_OK);
    }
    ASSERT_EQ(db.Close(), S_OK);
  }
  ASSERT_EQ(CheckBtreeFile(path_.c_str()), S_OK);
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  const auto fids_titled = [&](const std::string& title) {
    std::vector<int32_t> fids;
    RefPtr<IQuery> q;
    EXPECT_EQ(db.CreateQuery(&q), S_OK);
    q->AddStringTerm("title", kOpEqual, title);
    RefPtr<IAttributeSet> rs;
    EXPECT_EQ(q->Execute(&rs), S_OK);
    for (; rs && !rs->IsAtEnd(); rs->MoveNext()) fids.push_back(rs->GetInt("fid"));
    return fids;
  };
  for (int n = 0; n < kRecords; ++n) ASSERT_EQ(fids_titled(title_of(n)), std::vector<int32_t>{n}) << n;
  EXPECT_TRUE(fids_titled(std::string(2500, 'a') + "7").empty());

  // Records 7 and 1007 share their key in both indexes: one is renamed, the other deleted.
  RefPtr<IQuery> q;
  ASSERT_EQ(db.CreateQuery(&q), S_OK);
  q->AddIntTerm("fid", kOpEqual, 7);
  RefPtr<IAttributeSet> rs;
  ASSERT_EQ(q->Execute(&rs), S_OK);
  ASSERT_FALSE(rs->IsAtEnd());
  ASSERT_EQ(rs->SetString("title", "Short now"), S_OK);
  ASSERT_EQ(rs->Commit(), S_OK);
  ASSERT_EQ(db.CreateQuery(&q), S_OK);
  q->AddIntTerm("fid", kOpEqual, 1007);
  ASSERT_EQ(q->Execute(&rs), S_OK);
  ASSERT_FALSE(rs->IsAtEnd());
  ASSERT_EQ(rs->Delete(0), S_OK);
  EXPECT_EQ(fids_titled("Short now"), std::vector<int32_t>{7});
  EXPECT_TRUE(fids_titled(title_of(7)).empty());
  EXPECT_TRUE(fids_titled(title_of(1007)).empty());
  EXPECT_EQ(fids_titled(title_of(2007)), std::vector<int32_t>{2007});
  EXPECT_FALSE(db.IsInconsistent());
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_EQ(CheckBtreeFile(path_.c_str()), S_OK);

  // The store itself refuses a key it cannot keep sound.
  BerkeleyDb store;
  ASSERT_EQ(store.Open(path_.c_str(), kRW), S_OK);
  EXPECT_EQ(store.largest_key(), 1019u);
  const std::string longest(store.largest_key(), 'k'), longer(store.largest_key() + 1, 'k');
  EXPECT_EQ(store.Put(longest.data(), longest.size(), "v", 1), S_OK);
  EXPECT_EQ(store.Put(longer.data(), longer.size(), "v", 1), E_INVALIDARG);
}

class SimpleDBDamageTest : public SimpleDBFileTest {
 protected:
  // A saved database with two indexes and three records (ids 2, 3, 4), or more: then every
  // 50th record carries a binary of 5000 bytes, kept on overflow pages.
  void BuildSaved(int records = 3) {
    SimpleDB db;
    ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    db.DefineColumn("fid", 0);
    db.DefineColumn("artist", 1);
    db.DefineColumn("blob", 2);
    db.DefineIndex({"artist"});
    db.DefineIndex({"fid"});
    db.SetSchemaVersion(37);
    const std::string big(5000, 'b');
    for (int i = 0; i < records; ++i) {
      ASSERT_EQ(AddRecord(db,
                          [&](IAttributeSet* r) {
                            r->SetInt("fid", 16 * (i + 1));
                            r->SetString("artist", i == 2 ? "Queen" : i < 3 ? "ABBA" : "Artist " + std::to_string(i));
                            if (i % 50 == 49)
                              r->SetBinary("blob", big.data(), static_cast<int32_t>(big.size()));
                            else
                              r->SetBinary("blob", "xyz", 3);
                          }),
                S_OK);
    }
    ASSERT_EQ(db.Close(), S_OK);
  }

  // Every operation a holder performs; none may crash. Answers whether all succeeded.
  static bool Exercise(SimpleDB& db) {
    bool ok = true;
    uint32_t v = 0;
    ok &= Succeeded(db.GetSchemaVersion(&v));
    auto run = [&](const std::function<void(IQuery*)>& build) {
      RefPtr<IQuery> q;
      if (Failed(db.CreateQuery(&q))) return false;
      build(q.get());
      RefPtr<IAttributeSet> rs;
      HRESULT hr = q->Execute(&rs);
      for (int guard = 0; rs && Succeeded(hr) && !rs->IsAtEnd() && guard < 100; ++guard) {
        rs->GetString(1);
        rs->GetKeyText();
        int32_t len;
        rs->GetBinary(2, &len);
        hr = rs->MoveNext();
      }
      return Succeeded(hr);
    };
    ok &= run([](IQuery*) {});
    ok &= run([](IQuery* q) { q->AddStringTerm("artist", kOpEqual, "abba"); });
    ok &= run([](IQuery* q) { q->AddOrderColumn("fid"); });
    ok &= run([](IQuery* q) { q->AddGroupColumn("artist"); });
    ok &= Succeeded(AddRecord(db, [](IAttributeSet* r) {
      r->SetInt("fid", 99);
      r->SetString("artist", "New");
    }));
    RefPtr<IQuery> q;
    db.CreateQuery(&q);
    q->AddStringTerm("artist", kOpEqual, "abba");
    RefPtr<IAttributeSet> rs;
    if (Succeeded(q->Execute(&rs))) ok &= Succeeded(rs->Delete(1));
    return ok;
  }
};

TEST_F(SimpleDBDamageTest, SoundFileIsConsistent) {
  BuildSaved();
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
  EXPECT_TRUE(Exercise(db));
  EXPECT_FALSE(db.IsInconsistent());
}

TEST_F(SimpleDBDamageTest, DamagedEntries) {
  const std::string rec2 = Le(0x12345678) + Le(2);
  const std::string abba = Le(0x87654321) + Le(1) + Le(1) + std::string("abba\0", 5);
  struct Case {
    const char* name;
    std::function<void(SimpleDBDamageTest*)> damage;
    bool open_fails;  // with 0xC0040013; otherwise the flag shows the damage
  };
  const std::vector<Case> cases = {
      {"record truncated", [&](SimpleDBDamageTest* t) { t->PutRaw(rec2, Le(16).substr(0, 3)); }, false},
      {"record text without NUL", [&](SimpleDBDamageTest* t) { t->PutRaw(rec2, Le(16) + "abcd"); }, false},
      {"record binary length past the end",
       [&](SimpleDBDamageTest* t) { t->PutRaw(rec2, Le(16) + std::string("a\0\xEF\xEF", 4) + Le(0x7FFFFFFF)); }, false},
      {"record empty", [&](SimpleDBDamageTest* t) { t->PutRaw(rec2, std::string()); }, false},
      {"index names a missing record", [&](SimpleDBDamageTest* t) { t->PutRaw(abba, Le(2) + Le(77)); }, false},
      {"index id array of 5 bytes", [&](SimpleDBDamageTest* t) { t->PutRaw(abba, Le(2) + "x"); }, false},
      {"index id array empty", [&](SimpleDBDamageTest* t) { t->PutRaw(abba, std::string()); }, false},
      {"id counter of 2 bytes", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0x12345678), "ab"); }, false},
      {"id counter missing", [&](SimpleDBDamageTest* t) { t->DeleteRaw(Le(0x12345678)); }, false},
      {"odd key among records", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0x12345678) + "xy", "junk"); }, false},
      {"version without NUL", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xFEF1F0FA), Le(37) + "C"); }, false},
      {"schema truncated", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xABCDEFAB), Le(3) + Le(0)); }, true},
      {"schema count huge", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xABCDEFAB), Le(0xFFFFFFFF)); }, true},
      {"schema type unknown",
       [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xABCDEFAB), Le(1) + Le(9) + std::string("fid\0", 4)); }, true},
      {"schema name without NUL", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xABCDEFAB), Le(1) + Le(0) + "fid"); },
       true},
      {"index column past the schema",
       [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xB0FB0FB0), Le(99) + Le(0xFFFFFFFF)); }, true},
      {"index definitions cut", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xB0FB0FB0), Le(1) + "ab"); }, true},
      {"index definition unterminated", [&](SimpleDBDamageTest* t) { t->PutRaw(Le(0xB0FB0FB0), Le(1)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    BuildSaved();
    c.damage(this);
    SimpleDB db;
    HRESULT hr = db.Open(path_.c_str(), kRW);
    if (c.open_fails) {
      EXPECT_EQ(hr, E_CORRUPT_DATA);
      EXPECT_TRUE(db.IsInconsistent());
      EXPECT_FALSE(db.IsOpen());
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    bool ok = Exercise(db);
    if (std::string(c.name) == "version without NUL") {
      EXPECT_FALSE(ok);  // reads as no version: the holder rebuilds
      continue;
    }
    EXPECT_TRUE(db.IsInconsistent());
  }
}

// Damage to the file itself (cut short, pages destroyed, bytes flipped): Open answers a code or
// the database works on what it can read; nothing crashes.
TEST_F(SimpleDBDamageTest, DamagedFileBytes) {
  BuildSaved(400);
  const std::string original = test_support::ReadFileBytes(path_);
  ASSERT_GT(original.size(), 3 * 4096u);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> mutate;
    bool refused;  // Open must answer 0xC0040013
  };
  const std::vector<Case> cases = {
      {"empty file", [](std::string) { return std::string(); }, false},
      {"first 100 bytes", [](std::string s) { return s.substr(0, 100); }, true},
      {"first page only", [](std::string s) { return s.substr(0, 4096); }, true},
      {"last byte cut", [](std::string s) { return s.substr(0, s.size() - 1); }, true},
      {"every 97th byte flipped",
       [](std::string s) {
         char* d = s.data();
         for (size_t i = 4096; i + 1 < s.size(); i += 97) d[i] = static_cast<char>(d[i] ^ 0x5A);
         return s;
       },
       true},
      {"second page zeroed",
       [](std::string s) {
         char* d = s.data();
         for (size_t i = 4096; i < 8192; ++i) d[i] = 0;
         return s;
       },
       true},
      {"last page random",
       [](std::string s) {
         uint32_t x = 12345;
         for (size_t i = s.size() - 4096; i < s.size(); ++i) {
           x = x * 1103515245u + 12345u;
           s[i] = static_cast<char>(x >> 16);
         }
         return s;
       },
       true},
      {"root points to itself",
       [](std::string s) {
         // The root (page 1) is an internal page: its first entry's child becomes page 1.
         const auto* root = reinterpret_cast<const uint8_t*>(s.data()) + 4096;
         const size_t entry = 4096 + root[20] + 256 * root[21];
         s[entry + 4] = 1, s[entry + 5] = 0, s[entry + 6] = 0, s[entry + 7] = 0;
         return s;
       },
       true},
      {"header flipped",
       [](std::string s) {
         for (size_t i = 0; i < 64; ++i) s[i] = static_cast<char>(~s[i]);
         return s;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test_support::WriteFileBytes(path_, c.mutate(original)));
    SimpleDB db;
    HRESULT hr = db.Open(path_.c_str(), kRW);
    if (c.refused) {
      EXPECT_EQ(hr, E_CORRUPT_DATA);
      EXPECT_TRUE(db.IsInconsistent());
    }
    if (Succeeded(hr)) Exercise(db);
    db.Close();
  }
  // Random damage: a few bytes anywhere, or a run of them inside one page.
  uint32_t x = 2024;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  int refused = 0;
  for (int round = 0; round < 120; ++round) {
    std::string bytes = original;
    if (round % 2) {
      for (int k = 0; k < 4; ++k) bytes[next() % bytes.size()] = static_cast<char>(next() >> 24);
    } else {
      const size_t at = next() % (bytes.size() - 64);
      for (size_t k = 0; k < 64; ++k) bytes[at + k] = static_cast<char>(next() >> 24);
    }
    ASSERT_TRUE(test_support::WriteFileBytes(path_, bytes));
    SimpleDB db;
    HRESULT hr = db.Open(path_.c_str(), kRW);
    if (Failed(hr)) {  // 0xC0040013 from the page check, or the library's own refusal
      ++refused;
      continue;
    }
    Exercise(db);
    db.Close();
  }
  EXPECT_GT(refused, 0);
}

// A file the btree library itself refuses (too short, a destroyed meta page) is damage like
// any other: the holder sees the flag and rebuilds it.
TEST_F(SimpleDBDamageTest, FilesTheLibraryRefusesSetTheFlag) {
  BuildSaved();
  const std::string original = test_support::ReadFileBytes(path_);
  std::string flipped = original;
  for (size_t i = 0; i < 64; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  for (const std::string& bytes : {std::string("abc"), flipped}) {
    ASSERT_TRUE(test_support::WriteFileBytes(path_, bytes));
    SimpleDB db;
    EXPECT_EQ(db.Open(path_.c_str(), kRW), HResultFromErrno(EINVAL));
    EXPECT_TRUE(db.IsInconsistent());
  }
}

// Overwrites bytes of the file in place and gives it back its modification time, as damage
// behind the store's back would: the closed-cleanly stamp still matches.
void PatchKeepingStamp(const std::string& path, size_t offset, const void* bytes, size_t length) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Walks every record, through the table or in the order of an index (loading each record by
// id, as FileSource's queries do); the first failing answer and the rows seen before it.
std::pair<HRESULT, size_t> WalkAll(SimpleDB& db, const char* order) {
  RefPtr<IQuery> q;
  HRESULT hr = db.CreateQuery(&q);
  if (Failed(hr)) return {hr, 0};
  if (order) q->AddOrderColumn(order);
  RefPtr<IAttributeSet> rs;
  hr = q->Execute(&rs);
  size_t seen = 0;
  for (; Succeeded(hr) && !rs->IsAtEnd() && seen < 100000; hr = rs->MoveNext()) ++seen;
  return {hr, seen};
}

// Pages damaged in place behind a closed-cleanly stamp that still matches (the open reads only
// the meta and root pages of such a file): every page is checked as the library reads it in,
// so a damaged page gives an error answer and the inconsistency flag, never a crash inside
// the library, and never a short walk answered as complete. The file of unknown state (a new
// time stamp) is refused at open by the whole-file check.
TEST_F(SimpleDBDamageTest, PagesDamagedBehindAMatchingStampAnswerErrors) {
  constexpr size_t kRecords = 2001;
  BuildSaved(static_cast<int>(kRecords));
  ASSERT_TRUE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
  const std::string original = test_support::ReadFileBytes(path_);
  // A leaf of records (keys {0x12345678, id}) with leaves of records before and after it.
  size_t victim = 0;
  uint32_t before = 0;
  const auto u32 = [&](size_t at) { return ReadU32Le(reinterpret_cast<const uint8_t*>(original.data()) + at); };
  const auto holds_records = [&](uint32_t pg) {
    const size_t page = size_t{pg} * 4096;
    if ((u32(page + 12) & 0x1F) != 2) return false;
    const size_t entry =
        page + (static_cast<uint8_t>(original[page + 20]) | static_cast<uint8_t>(original[page + 21]) << 8);
    return u32(entry) == 8 && u32(entry + 9) == 0x12345678;
  };
  for (uint32_t pg = 2; pg < original.size() / 4096 && victim == 0; ++pg) {
    const size_t page = size_t{pg} * 4096;
    const uint32_t prev = u32(page + 4), next = u32(page + 8);
    if (holds_records(pg) && prev != 0 && next != 0 && holds_records(prev) && holds_records(next)) {
      victim = page;
      before = prev;
    }
  }
  ASSERT_NE(victim, 0u);
  const uint32_t victim_pg = static_cast<uint32_t>(victim / 4096);
  // A page of a big item's bytes (the blob of every 50th record), and where the root's first
  // child link lies.
  uint32_t overflow_pg = 0;
  for (uint32_t pg = 2; pg < original.size() / 4096 && overflow_pg == 0; ++pg)
    if ((u32(size_t{pg} * 4096 + 12) & 0x1F) == 4) overflow_pg = pg;
  ASSERT_NE(overflow_pg, 0u);
  ASSERT_EQ(u32(4096 + 12) & 0x1F, 1u);  // the root is an internal page
  const size_t root_child =
      4096 + (static_cast<uint8_t>(original[4096 + 20]) | static_cast<uint8_t>(original[4096 + 21]) << 8) + 4;

  struct Case {
    const char* name;
    std::function<void()> damage;
    bool stamp_matches = true;  // false: the stamp's digest of the free list sees the change
  };
  const std::string zeros(4096, '\0');
  const auto cut = [&](size_t length) {
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(length)), 0);
    ASSERT_TRUE(BerkeleyDb::StampClosedCleanly(path_.c_str()));  // a stamp made to match
  };
  const std::vector<Case> cases = {
      {"next link to the leaf before", [&] { PatchKeepingStamp(path_, victim + 8, Le(before).data(), 4); }},
      {"next link to itself", [&] { PatchKeepingStamp(path_, victim + 8, Le(victim_pg).data(), 4); }},
      {"next link to an internal page", [&] { PatchKeepingStamp(path_, victim + 8, Le(1).data(), 4); }},
      // The library would read the bytes of a big item as a page of entries.
      {"next link to a big item's page", [&] { PatchKeepingStamp(path_, victim + 8, Le(overflow_pg).data(), 4); }},
      {"root's child a big item's page", [&] { PatchKeepingStamp(path_, root_child, Le(overflow_pg).data(), 4); }},
      {"leaf zeroed", [&] { PatchKeepingStamp(path_, victim, zeros.data(), zeros.size()); }},
      {"entry offset past the page", [&] { PatchKeepingStamp(path_, victim + 20, "\xF0\x0F", 2); }},
      // A writer would take the live leaf as its next new page: the stamp covers the free list.
      {"free list naming a leaf", [&] { PatchKeepingStamp(path_, 12, Le(victim_pg).data(), 4); }, false},
      {"last page cut in half", [&] { cut(original.size() - 2048); }},
      {"last page cut off", [&] { cut(original.size() - 4096); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test_support::WriteFileBytes(path_, original));
    ASSERT_TRUE(BerkeleyDb::StampClosedCleanly(path_.c_str()));
    c.damage();
    ASSERT_EQ(BerkeleyDb::IsClosedCleanly(path_.c_str()), c.stamp_matches);
    for (uint32_t flags : {BerkeleyDb::kRead, kRW}) {
      SimpleDB db;
      const HRESULT open = db.Open(path_.c_str(), flags);
      if (Failed(open)) {  // refused at open: only as damage
        EXPECT_EQ(open, E_CORRUPT_DATA);
        EXPECT_TRUE(db.IsInconsistent());
        continue;
      }
      // Every walk either reads every record or answers an error; the last table walk, after
      // the lookups of the others, reads the file's map.
      for (const char* order :
           {static_cast<const char*>(nullptr), "fid", "artist", static_cast<const char*>(nullptr)}) {
        const auto [hr, seen] = WalkAll(db, order);
        if (Succeeded(hr)) {
          EXPECT_EQ(seen, kRecords) << (order ? order : "table");
        }
      }
      EXPECT_TRUE(db.IsInconsistent());
      if (flags == kRW) {
        // What FileSource does with a new file: a new id, a record committed; an error, no crash.
        AddRecord(db, [](IAttributeSet* r) {
          r->SetInt("fid", 99999);
          r->SetString("artist", "New");
        });
        EXPECT_TRUE(db.IsInconsistent());
      }
      db.Close();
    }
    // The same bytes under a new time stamp: state unknown, every page is checked at open.
    if (BerkeleyDb::JournalHoldsBatch(path_.c_str())) continue;
    ASSERT_TRUE(test_support::WriteFileBytes(path_, test_support::ReadFileBytes(path_)));
    ASSERT_FALSE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
    SimpleDB db;
    EXPECT_EQ(db.Open(path_.c_str(), kRW), E_CORRUPT_DATA);
    EXPECT_TRUE(db.IsInconsistent());
  }
}

// Closed cleanly is known from a stamp beside the file's bytes: set by a Close that succeeded,
// gone while the file is open for writing, stale once the file changes, absent after a crash.
TEST_F(SimpleDBFileTest, ClosedCleanlyIsKnownFromTheStamp) {
  const std::string before = [&] {
    SimpleDB db;
    EXPECT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    db.DefineColumn("fid", 0);
    db.DefineIndex({"fid"});
    EXPECT_FALSE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
    EXPECT_EQ(db.Close(), S_OK);
    return test_support::ReadFileBytes(path_);
  }();
  EXPECT_TRUE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
  {
    SimpleDB reader;  // read-only: the stamp stays
    ASSERT_EQ(reader.Open(path_.c_str(), BerkeleyDb::kRead), S_OK);
    EXPECT_TRUE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
  }
  {
    SimpleDB writer;  // opened for writing, nothing written: the same bytes, stamped again
    ASSERT_EQ(writer.Open(path_.c_str(), kRW), S_OK);
    EXPECT_EQ(writer.Close(), S_OK);
  }
  EXPECT_EQ(test_support::ReadFileBytes(path_), before);
  EXPECT_TRUE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SimpleDB db;
    if (Failed(db.Open(path_.c_str(), kRW))) _exit(1);
    AddRecord(db, [](IAttributeSet* r) { r->SetInt("fid", 288); });
    db.Sync();
    _exit(0);  // no Close: as a crash leaves it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
  {
    SimpleDB db;
    ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    EXPECT_EQ(db.Close(), S_OK);
  }
  EXPECT_TRUE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
  std::ofstream(path_, std::ios::app) << 'x';
  EXPECT_FALSE(BerkeleyDb::IsClosedCleanly(path_.c_str()));
}

// ---- Writers and readers of one file, and crashes ----

// The ids the table holds, and those of every index (each id once per key that carries it).
std::multiset<int32_t> TableIds(SimpleDB& db) {
  std::multiset<int32_t> ids;
  db.ForEachRecord(
      [](void* context, int32_t id, const uint8_t*, size_t, const std::vector<SimpleDBSpan>&) {
        static_cast<std::multiset<int32_t>*>(context)->insert(id);
        return S_OK;
      },
      &ids);
  return ids;
}

std::multiset<int32_t> IndexIds(SimpleDB& db, size_t index) {
  const std::string header = SimpleDB::IndexKeyHeader(db.indexes()[index]);
  std::multiset<int32_t> ids;
  std::vector<int32_t> entry;
  BerkeleyDbCursor cursor(db.store());
  for (cursor.Seek(header.data(), header.size(), false); !cursor.AtEnd(); cursor.Next()) {
    if (cursor.key_length() < header.size() || std::memcmp(cursor.key(), header.data(), header.size()) != 0) break;
    db.ParseIdArray(cursor.value(), cursor.value_length(), &entry);
    ids.insert(entry.begin(), entry.end());
  }
  return ids;
}

// A writer with an open batch (its small page cache has spilled pages of the batch into the
// file, saved in the journal) in another process: a reader and a second writer, in this
// process, learn from the file's lock that it is alive and answer "in use" after a bounded
// wait, having written nothing; recovery refuses too. The writer's Close then keeps every change.
TEST_F(SimpleDBFileTest, ASecondOpenLeavesALiveWritersBatchAlone) {
  {
    SimpleDB db;
    ASSERT_EQ(db.Open(path_.c_str(), kRW), S_OK);
    ASSERT_EQ(db.DefineColumn("fid", 0), S_OK);
    ASSERT_EQ(db.DefineColumn("path", 1), S_OK);
    ASSERT_EQ(db.DefineIndex({"fid"}), S_OK);
    ASSERT_EQ(db.SetSchemaVersion(1), S_OK);
    // Within one process as well: the lock belongs to an open, not to a process.
    SimpleDB second;
    EXPECT_EQ(second.Open(path_.c_str(), kRW), E_BUSY);
    EXPECT_EQ(second.Open(path_.c_str(), BerkeleyDb::kRead), E_BUSY);
    EXPECT_FALSE(second.IsInconsistent());
    ASSERT_EQ(db.Close(), S_OK);
  }
  constexpr size_t kChanges = 8000;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SimpleDB db;
    db.SetCacheSize(1u << 20);
    if (Failed(db.Open(path_.c_str(), kRW))) _exit(1);
    db.SetFlushOnCommit(false);  // one open batch
    for (size_t i = 0; i < kChanges; ++i)
      if (Failed(AddRecord(db, [&](IAttributeSet* r) {
            r->SetInt("fid", static_cast<int32_t>(i + 1));
            r->SetString("path", std::string(200, 'p') + std::to_string(i));
          })))
        _exit(2);
    // A walk writes the gathered records into the store's pages, spilling them into the file.
    if (WalkAll(db, nullptr).second != kChanges) _exit(3);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(4);
    _exit(Succeeded(db.Close()) ? 0 : 5);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string during = test_support::ReadFileBytes(path_);
  EXPECT_TRUE(BerkeleyDb::JournalHoldsBatch(path_.c_str()));
  {
    SimpleDB reader;
    EXPECT_EQ(reader.Open(path_.c_str(), BerkeleyDb::kRead), E_BUSY);
    EXPECT_FALSE(reader.IsInconsistent());
    SimpleDB writer;
    EXPECT_EQ(writer.Open(path_.c_str(), kRW), E_BUSY);
    EXPECT_FALSE(writer.IsInconsistent());
  }
  EXPECT_EQ(BerkeleyDb::RecoverJournal(path_.c_str()), E_BUSY);
  EXPECT_EQ(test_support::ReadFileBytes(path_), during);
  EXPECT_TRUE(BerkeleyDb::JournalHoldsBatch(path_.c_str()));
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_FALSE(BerkeleyDb::JournalHoldsBatch(path_.c_str()));
  SimpleDB db;
  ASSERT_EQ(db.Open(path_.c_str(), BerkeleyDb::kRead), S_OK);
  EXPECT_EQ(TableIds(db).size(), kChanges);
  EXPECT_EQ(IndexIds(db, 0), TableIds(db));
  EXPECT_FALSE(db.IsInconsistent());
}

// A first build of records with long texts (1.5 KB, so that batches end on the bytes of
// records) killed with SIGKILL at random points: after the next writer's open the table and
// every index hold the same ids (or the file is flagged), and new ids follow the stored ones.
TEST_F(SimpleDBFileTest, KilledBuildLeavesTableAndIndexesAgreeing) {
  uint32_t x = 77;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  size_t checked = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string path = temp_.File("kill" + std::to_string(round) + ".db");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SimpleDB db;
      if (Failed(db.Open(path.c_str(), kRW))) _exit(1);
      db.DefineColumn("fid", 0);
      db.DefineColumn("artist", 1);
      db.DefineColumn("comment", 1);
      db.DefineIndex({"fid"});
      db.DefineIndex({"artist"});
      db.DefineIndex({"artist", "fid"});
      db.SetSchemaVersion(1);
      db.SetBatchLimit(kSimpleDBBatchIds, 96u << 10);  // a batch every 64 records
      const std::string comment(1500, 'c');
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) _exit(2);
      for (int i = 0; i < 100000; ++i)
        if (Failed(AddRecord(db, [&](IAttributeSet* r) {
              r->SetInt("fid", 256 + i);
              r->SetString("artist", "Artist " + std::to_string(i % 37));
              r->SetString("comment", comment + std::to_string(i));
            })))
          _exit(3);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::usleep(20000 + next() % 150000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    SimpleDB db;
    const HRESULT open = db.Open(path.c_str(), kRW);
    if (Failed(open) || db.IsInconsistent() || db.indexes().size() != 3)
      continue;  // flagged, or killed before the schema
    const std::multiset<int32_t> table = TableIds(db);
    for (size_t i = 0; i < db.indexes().size(); ++i) EXPECT_EQ(IndexIds(db, i), table) << "index " << i;
    EXPECT_FALSE(db.IsInconsistent());
    const int32_t fresh = db.NextRecordId();
    if (!table.empty()) {
      EXPECT_GT(fresh, *table.rbegin());
    }
    checked += table.empty() ? 0 : 1;
    db.Close();
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace ostak

// Tests of the Berkeley DB store over the real db 1.85 btree library: the declared constants
// against the library's behaviour, the store's operations and result codes, the cursor walk
// (also while deleting under it) and a file read back by the library's own dump tool.
#include "db/berkeley_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/btree_check.h"
#include "db/db185.h"
#include "host/trace_sink.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

class BerkeleyDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string PathOf(std::string_view name) const { return dir_.File(name); }

  static HRESULT Put(BerkeleyDb& db, std::string_view key, std::string_view value) {
    return db.Put(key.data(), key.size(), value.data(), value.size());
  }
  static std::string GetOr(BerkeleyDb& db, std::string_view key, HRESULT* result) {
    const uint8_t* value = nullptr;
    size_t length = 0;
    *result = db.Get(key.data(), key.size(), &value, &length);
    return value ? std::string(reinterpret_cast<const char*>(value), length) : std::string();
  }
  static std::string KeyOf(const BerkeleyDbCursor& c) {
    return std::string(reinterpret_cast<const char*>(c.key()), c.key_length());
  }
  static std::string ValueOf(const BerkeleyDbCursor& c) {
    return std::string(reinterpret_cast<const char*>(c.value()), c.value_length());
  }

  test_support::TempDir dir_{"bdb"};
};

// ---- The declared library interface -------------------------------------------------------

uint32_t U32At(const uint8_t* p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

std::string Str(const db185::DBT& d) { return std::string(static_cast<const char*>(d.data), d.size); }

TEST_F(BerkeleyDbTest, DeclaredConstantsMatchTheLibrary) {
  const std::string path = PathOf("raw.db");
  db185::BTREEINFO info{};
  info.psize = 4096;
  db185::DB* db = db185::dbopen(path.c_str(), O_RDWR | O_CREAT, 0664, db185::DB_BTREE, &info);
  ASSERT_NE(db, nullptr) << errno;
  EXPECT_EQ(db->type, db185::DB_BTREE);
  EXPECT_GE(db->fd(db), 0);

  auto put = [&](const std::string& k, const std::string& v, unsigned flags) {
    db185::DBT key{const_cast<char*>(k.data()), k.size()};
    db185::DBT value{const_cast<char*>(v.data()), v.size()};
    return db->put(db, &key, &value, flags);
  };
  // Keys compare bytewise and unsigned with the default comparison: "\x80" after "b".
  for (const char* k : {"b", "a", "ab", "\x80", "c"}) ASSERT_EQ(put(k, std::string("v") + k, 0), 0);
  EXPECT_EQ(put("a", "again", db185::R_NOOVERWRITE), 1);

  db185::DBT key{}, value{};
  ASSERT_EQ(db->seq(db, &key, &value, db185::R_FIRST), 0);
  EXPECT_EQ(Str(key), "a");
  EXPECT_EQ(Str(value), "va");  // R_NOOVERWRITE kept the old value
  std::vector<std::string> order{Str(key)};
  while (db->seq(db, &key, &value, db185::R_NEXT) == 0) order.push_back(Str(key));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b", "c", "\x80"}));

  ASSERT_EQ(db->seq(db, &key, &value, db185::R_LAST), 0);
  EXPECT_EQ(Str(key), "\x80");
  ASSERT_EQ(db->seq(db, &key, &value, db185::R_PREV), 0);
  EXPECT_EQ(Str(key), "c");

  std::string probe = "aa";  // between "a" and "ab"
  key = db185::DBT{probe.data(), probe.size()};
  ASSERT_EQ(db->seq(db, &key, &value, db185::R_CURSOR), 0);
  EXPECT_EQ(Str(key), "ab");
  probe = "d";  // beyond "c" but below "\x80"
  key = db185::DBT{probe.data(), probe.size()};
  ASSERT_EQ(db->seq(db, &key, &value, db185::R_CURSOR), 0);
  EXPECT_EQ(Str(key), "\x80");
  probe = "\x90";  // beyond every key
  key = db185::DBT{probe.data(), probe.size()};
  EXPECT_EQ(db->seq(db, &key, &value, db185::R_CURSOR), 1);

  key = db185::DBT{probe.data(), 0};  // the library refuses an empty key here
  EXPECT_EQ(db->seq(db, &key, &value, db185::R_CURSOR), -1);

  probe = "zz";
  key = db185::DBT{probe.data(), probe.size()};
  EXPECT_EQ(db->get(db, &key, &value, 0), 1);
  EXPECT_EQ(db->del(db, &key, 0), 1);
  EXPECT_EQ(db->sync(db, 0), 0);
  EXPECT_EQ(db->close(db), 0);

  // The file is a btree: its meta page starts with the btree magic 0x053162, version 3 and the
  // page size (host byte order); the root, page 1, is a leaf holding the five keys.
  const std::string file = test_support::ReadFileBytes(path);
  ASSERT_EQ(file.size(), 2 * 4096u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_EQ(db185::kBtreeMagic, 0x053162u);
  EXPECT_EQ(U32At(bytes, db185::kMetaMagicOffset), db185::kBtreeMagic);
  EXPECT_EQ(U32At(bytes, db185::kMetaVersionOffset), db185::kBtreeVersion);
  EXPECT_EQ(U32At(bytes, db185::kMetaPageSizeOffset), 4096u);
  EXPECT_EQ(U32At(bytes, db185::kMetaFreeOffset), 0u);
  const uint8_t* root = bytes + 4096 * db185::kRootPage;
  EXPECT_EQ(U32At(root, db185::kPageNumberOffset), db185::kRootPage);
  EXPECT_EQ(U32At(root, db185::kPageFlagsOffset) & db185::kPageTypeMask, db185::kPageLeaf);
  uint16_t lower = 0;
  std::memcpy(&lower, root + db185::kPageLowerOffset, 2);
  EXPECT_EQ(lower, db185::kPageHeaderSize + 2 * 5);  // five entry offsets

  // DB_HASH selects the hash access method (a different file format).
  const std::string hash_path = PathOf("hash.db");
  db = db185::dbopen(hash_path.c_str(), O_RDWR | O_CREAT, 0664, db185::DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->type, db185::DB_HASH);
  EXPECT_EQ(db->close(db), 0);
}

// What a btree file holds, page by page, without the bytes the library leaves as they were in
// memory (the room between the entry offsets and the entries, and the padding that aligns each
// entry): the meta page's fields, each page's header and entry offsets, each entry's bytes.
std::vector<std::string> BtreeContent(const std::string& file) {
  constexpr size_t kPage = 4096;
  std::vector<std::string> pages;
  for (size_t at = 0; at + kPage <= file.size(); at += kPage) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + at);
    if (at == 0) {
      pages.emplace_back(file.data(), 24);
      continue;
    }
    uint16_t lower, upper;
    std::memcpy(&lower, p + db185::kPageLowerOffset, 2);
    std::memcpy(&upper, p + db185::kPageUpperOffset, 2);
    std::string content(reinterpret_cast<const char*>(p), std::min<size_t>(lower, kPage));
    const uint32_t type = U32At(p, db185::kPageFlagsOffset) & db185::kPageTypeMask;
    for (size_t i = db185::kPageHeaderSize; i + 2 <= lower && i + 2 <= kPage; i += 2) {
      uint16_t off;
      std::memcpy(&off, p + i, 2);
      if (off + db185::kEntryHeaderSize > kPage) break;
      size_t length = db185::kEntryHeaderSize + U32At(p, off);
      if (type == db185::kPageLeaf) length += U32At(p, off + 4);
      content.append(reinterpret_cast<const char*>(p + off), std::min(length, kPage - off));
    }
    pages.push_back(content);
  }
  return pages;
}

// The store hands the library comparison and prefix functions of its own: the same puts and
// deletes through the store and through the library with its defaults leave the same pages,
// over keys that share long beginnings, end inside one another, differ in a high byte, are
// empty or long (deep enough for internal pages of several levels).
TEST_F(BerkeleyDbTest, KeyOrderAndInternalPagesAreTheLibrarysOwn) {
  std::vector<std::string> keys;
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const std::string stem = "\\home\\me\\Music\\";
  for (int i = 0; i < 6000; ++i) {
    std::string key = stem + "Artist " + std::to_string(next() % 40) + "\\Album " + std::to_string(next() % 7);
    switch (next() % 6) {
      case 0: break;  // a folder's own key: the beginning of its files' keys
      case 1: key += "\\\x80\xff" + std::to_string(next() % 100); break;
      case 2: key.resize(next() % (key.size() + 1)); break;
      case 3: key += std::string(500 + next() % 450, static_cast<char>('a' + next() % 3)); break;
      default: key += "\\Track " + std::to_string(next() % 100000) + ".mp3"; break;
    }
    keys.push_back(key);
  }
  const auto value_of = [](size_t i) { return std::to_string(i * 7); };
  const std::string ours = PathOf("ours.db"), theirs = PathOf("theirs.db");
  {
    BerkeleyDb db;
    ASSERT_EQ(db.Open(ours.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(Put(db, keys[i], value_of(i)), S_OK);
    for (size_t i = 0; i < keys.size(); i += 5) ASSERT_EQ(db.Delete(keys[i].data(), keys[i].size()), S_OK);
    ASSERT_EQ(db.Close(), S_OK);
  }
  db185::BTREEINFO info{};
  info.psize = 4096;
  info.minkeypage = 3;  // as the store opens its files
  db185::DB* db = db185::dbopen(theirs.c_str(), O_RDWR | O_CREAT, 0664, db185::DB_BTREE, &info);
  ASSERT_NE(db, nullptr);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string value = value_of(i);
    db185::DBT key{keys[i].data(), keys[i].size()}, data{const_cast<char*>(value.data()), value.size()};
    ASSERT_EQ(db->put(db, &key, &data, 0), 0);
  }
  for (size_t i = 0; i < keys.size(); i += 5) {
    db185::DBT key{keys[i].data(), keys[i].size()};
    ASSERT_GE(db->del(db, &key, 0), 0);
  }
  ASSERT_EQ(db->close(db), 0);
  const std::vector<std::string> a = BtreeContent(test_support::ReadFileBytes(ours));
  const std::vector<std::string> b = BtreeContent(test_support::ReadFileBytes(theirs));
  ASSERT_GT(a.size(), 200u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t pg = 0; pg < a.size(); ++pg) ASSERT_TRUE(a[pg] == b[pg]) << "page " << pg;
}

// Items of between a third and a half of a page (key and datum: a record with a long comment)
// go to overflow pages: with the library's default of two entries per page, its page splits
// lose such entries or write past the page (this sequence crashed the process inside them).
// Puts, replacements and deletes of them all read back, and the file checks sound.
TEST_F(BerkeleyDbTest, ItemsOfAThirdToAHalfPageAreKept) {
  const std::string path = PathOf("large-items.db");
  BerkeleyDb db;
  ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
  std::map<std::string, std::string> model;
  uint32_t seed = 125;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(next() % 5000);
    if (next() % 5 == 0) {
      ASSERT_EQ(db.Delete(key.data(), key.size()), S_OK);
      model.erase(key);
      continue;
    }
    size_t length = next() % 3 == 0 ? 1300 + next() % 800 : 4 * (1 + next() % 200);
    if (next() % 4 == 0) length = 2024 - key.size() - 4 * (next() % 4) - 4;  // just under half a page
    const std::string value(length, static_cast<char>('a' + next() % 26));
    ASSERT_EQ(Put(db, key, value), S_OK) << i;
    model[key] = value;
  }
  for (const auto& [key, value] : model) {
    HRESULT r = S_OK;
    ASSERT_EQ(GetOr(db, key, &r), value) << key;
  }
  EXPECT_FALSE(db.damage_seen());
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_EQ(CheckBtreeFile(path.c_str()), S_OK);
}

// ---- BerkeleyDb ---------------------------------------------------------------------------

TEST_F(BerkeleyDbTest, PutGetDeleteSyncAndReopen) {
  const std::string path = PathOf("store.db");
  {
    BerkeleyDb db;
    ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(Put(db, "alpha", "1"), S_OK);
    EXPECT_EQ(Put(db, "beta", std::string("\0two\0", 5)), S_OK);
    EXPECT_EQ(Put(db, "alpha", "one"), S_OK);  // replaces
    EXPECT_EQ(Put(db, "", "empty key"), S_OK);
    const std::string big(20000, 'x');  // overflow pages
    EXPECT_EQ(Put(db, "big", big), S_OK);

    HRESULT r = 0;
    EXPECT_EQ(GetOr(db, "alpha", &r), "one");
    EXPECT_EQ(r, S_OK);
    EXPECT_EQ(GetOr(db, "beta", &r), std::string("\0two\0", 5));
    EXPECT_EQ(GetOr(db, "big", &r), big);
    EXPECT_EQ(GetOr(db, "", &r), "empty key");
    EXPECT_EQ(GetOr(db, "gamma", &r), "");
    EXPECT_EQ(r, E_NOT_FOUND);

    EXPECT_EQ(db.Delete("beta", 4), S_OK);
    EXPECT_EQ(db.Delete("beta", 4), S_OK);  // absent: still 0
    EXPECT_EQ(db.Delete("never", 5), S_OK);
    GetOr(db, "beta", &r);
    EXPECT_EQ(r, E_NOT_FOUND);
    EXPECT_EQ(db.Sync(), S_OK);
    EXPECT_EQ(db.Close(), S_OK);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.Close(), S_OK);  // closing a closed database
  }
  BerkeleyDb db;
  ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead), S_OK);
  HRESULT r = 0;
  EXPECT_EQ(GetOr(db, "alpha", &r), "one");
  EXPECT_EQ(GetOr(db, "big", &r).size(), 20000u);
  GetOr(db, "beta", &r);
  EXPECT_EQ(r, E_NOT_FOUND);
  // Read-only: writes fail with the library's error, nothing changes.
  EXPECT_EQ(Put(db, "alpha", "changed"), HResultFromErrno(EPERM));
  EXPECT_EQ(GetOr(db, "alpha", &r), "one");
}  // the destructor closes

TEST_F(BerkeleyDbTest, OpenFailuresAndClosedDatabase) {
  host::SetTraceToStderr(false);
  std::string traced;
  host::SetTraceSink([&](std::string_view text) { traced += text; });

  BerkeleyDb db;
  const std::string missing = PathOf("missing.db");
  EXPECT_EQ(db.Open(missing.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite), MakeResult(0x80041002));
  EXPECT_NE(traced.find("Can't open database, errno=2\n"), std::string::npos) << traced;
  EXPECT_FALSE(fs::exists(missing));
  // Write-only is refused by the btree library.
  EXPECT_EQ(db.Open(missing.c_str(), BerkeleyDb::kWrite | BerkeleyDb::kCreate), HResultFromErrno(EINVAL));
  // Exclusive creation of an existing file.
  const std::string path = PathOf("exists.db");
  const uint32_t create = BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate;
  ASSERT_EQ(db.Open(path.c_str(), create | BerkeleyDb::kExclusive), S_OK);
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_EQ(db.Open(path.c_str(), create | BerkeleyDb::kExclusive), HResultFromErrno(EEXIST));
  // A file that is not a btree.
  const std::string junk = PathOf("junk.db");
  FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string garbage(8192, 'g');
  std::fwrite(garbage.data(), 1, garbage.size(), f);
  std::fclose(f);
  EXPECT_TRUE(Failed(db.Open(junk.c_str(), BerkeleyDb::kRead)));
  EXPECT_FALSE(db.IsOpen());

  host::SetTraceSink({});
  host::SetTraceToStderr(true);

  // Every operation of a closed database answers E_NOT_FOUND (Close answers 0).
  HRESULT r = 0;
  EXPECT_EQ(Put(db, "k", "v"), E_NOT_FOUND);
  EXPECT_EQ(GetOr(db, "k", &r), "");
  EXPECT_EQ(r, E_NOT_FOUND);
  EXPECT_EQ(db.Delete("k", 1), E_NOT_FOUND);
  EXPECT_EQ(db.Sync(), E_NOT_FOUND);
  EXPECT_EQ(db.Close(), S_OK);
  BerkeleyDbCursor cursor(&db);
  cursor.Seek("k", 1, false);
  EXPECT_TRUE(cursor.AtEnd());
  cursor.Next();
  EXPECT_TRUE(cursor.AtEnd());
}

TEST_F(BerkeleyDbTest, AnonymousDatabase) {
  BerkeleyDb db;
  ASSERT_EQ(db.Open(nullptr, BerkeleyDb::kRead | BerkeleyDb::kWrite), S_OK);
  EXPECT_EQ(Put(db, "k", "v"), S_OK);
  HRESULT r = 0;
  EXPECT_EQ(GetOr(db, "k", &r), "v");
  EXPECT_EQ(db.Close(), S_OK);
}

// ---- BerkeleyDbCursor ---------------------------------------------------------------------

// Keys over several pages: big-endian numbers so that their byte order is their numeric order.
std::string NumberKey(uint32_t n) {
  const char bytes[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
  return std::string(bytes, 4);
}

uint32_t NumberOf(std::string_view key) {
  uint32_t n = 0;
  for (unsigned char c : key) n = n << 8 | c;
  return n;
}

TEST_F(BerkeleyDbTest, CursorSeekAndWalk) {
  BerkeleyDb db;
  ASSERT_EQ(db.Open(PathOf("walk.db").c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
  std::map<std::string, std::string> expected;
  for (uint32_t n = 10; n < 30000; n += 10) {
    const std::string value = "value of " + std::to_string(n) + std::string(n % 97, '.');
    ASSERT_EQ(Put(db, NumberKey(n), value), S_OK);
    expected[NumberKey(n)] = value;
  }
  ASSERT_EQ(Put(db, "\xFF\xFF\xFF\xFF\x01", "last"), S_OK);  // longer than the others
  expected["\xFF\xFF\xFF\xFF\x01"] = "last";
  ASSERT_EQ(Put(db, "", "empty key"), S_OK);  // a walk must get past it
  expected[""] = "empty key";

  BerkeleyDbCursor end;
  EXPECT_TRUE(end == BerkeleyDbCursor::End());
  BerkeleyDbCursor cursor(&db);
  EXPECT_TRUE(cursor == BerkeleyDbCursor::End());  // a fresh cursor is at its end

  // Inexact: a key between two stored keys stands on the larger one; exact: at the end.
  const std::string between = NumberKey(1234);
  cursor.Seek(between.data(), between.size(), false);
  ASSERT_FALSE(cursor.AtEnd());
  EXPECT_FALSE(cursor == BerkeleyDbCursor::End());
  EXPECT_EQ(KeyOf(cursor), NumberKey(1240));
  EXPECT_EQ(ValueOf(cursor), expected[NumberKey(1240)]);
  cursor.Seek(between.data(), between.size(), true);
  EXPECT_TRUE(cursor == BerkeleyDbCursor::End());
  const std::string stored = NumberKey(1240);
  cursor.Seek(stored.data(), stored.size(), true);
  ASSERT_FALSE(cursor.AtEnd());
  EXPECT_EQ(KeyOf(cursor), stored);
  // Exact also needs the length to agree: a stored key longer than the sought one.
  cursor.Seek("\xFF\xFF\xFF\xFF", 4, true);
  EXPECT_TRUE(cursor.AtEnd());
  cursor.Seek("\xFF\xFF\xFF\xFF\x02", 5, false);  // beyond every key
  EXPECT_TRUE(cursor.AtEnd());

  // Next across the whole file from the first key.
  cursor.Seek("", 0, false);
  std::vector<std::string> seen;
  for (; !(cursor == BerkeleyDbCursor::End()); cursor.Next()) {
    seen.push_back(KeyOf(cursor));
    ASSERT_EQ(ValueOf(cursor), expected[KeyOf(cursor)]);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : expected) keys.push_back(k);
  EXPECT_EQ(seen, keys);
  cursor.Next();  // does nothing at the end
  EXPECT_TRUE(cursor.AtEnd());

  // A copy walks on its own.
  cursor.Seek(stored.data(), stored.size(), false);
  BerkeleyDbCursor copy = cursor;
  copy.Next();
  EXPECT_EQ(KeyOf(copy), NumberKey(1250));
  EXPECT_EQ(KeyOf(cursor), stored);
}

TEST_F(BerkeleyDbTest, WalkSurvivesDeletesAndPutsBetweenSteps) {
  BerkeleyDb db;
  ASSERT_EQ(db.Open(nullptr, BerkeleyDb::kRead | BerkeleyDb::kWrite), S_OK);
  std::set<std::string> stored;
  for (uint32_t n = 0; n < 5000; ++n) {
    ASSERT_EQ(Put(db, NumberKey(n * 4), std::string(40, 'v')), S_OK);
    stored.insert(NumberKey(n * 4));
  }

  // Delete the record under the cursor after each step: every key is visited exactly once.
  BerkeleyDbCursor cursor(&db);
  std::vector<std::string> visited;
  for (cursor.Seek("", 0, false); !cursor.AtEnd(); cursor.Next()) {
    const std::string key = KeyOf(cursor);
    visited.push_back(key);
    ASSERT_EQ(db.Delete(key.data(), key.size()), S_OK);
    // Every 100th step also deletes the successor and adds keys ahead of and behind the
    // cursor: the walk meets the one ahead and never the one behind.
    const uint32_t n = NumberOf(key);
    if (n % 400 == 0) {
      const std::string successor = NumberKey(n + 4);
      ASSERT_EQ(db.Delete(successor.data(), successor.size()), S_OK);
      stored.erase(successor);
      ASSERT_EQ(Put(db, NumberKey(n + 6), "ahead"), S_OK);
      stored.insert(NumberKey(n + 6));
      if (n > 0) {
        ASSERT_EQ(Put(db, NumberKey(n - 1), "behind"), S_OK);
      }
    }
  }
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), stored);
  EXPECT_EQ(visited.size(), stored.size());  // none twice
  // What is left are exactly the keys put behind the cursor.
  cursor.Seek("", 0, false);
  size_t left = 0;
  for (; !cursor.AtEnd(); cursor.Next()) {
    EXPECT_EQ(ValueOf(cursor), "behind");
    ++left;
  }
  EXPECT_EQ(left, 5000u / 100 - 1);
}

// Walks mixed with every other kind of call, against a model: each Next must land on the first
// stored key after the one the cursor stood on. Steps with nothing written in between go
// through the library's cursor directly (one library call); steps after a put, a delete, a sync
// or another cursor's step seek the saved key again. Both must give the same walk.
TEST_F(BerkeleyDbTest, WalkMatchesTheModelWhateverHappensBetweenSteps) {
  BerkeleyDb db;
  ASSERT_EQ(db.Open(PathOf("model.db").c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
  std::map<std::string, std::string> model;
  uint32_t x = 77;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  auto value_of = [](uint32_t n, uint32_t salt) { return std::to_string(n) + std::string((n + salt) % 300, 'v'); };
  for (uint32_t n = 0; n < 4000; ++n) {
    const std::string key = NumberKey(n * 8);
    model[key] = value_of(n, 0);
    ASSERT_EQ(Put(db, key, model[key]), S_OK);
  }
  BerkeleyDbCursor cursor(&db);
  BerkeleyDbCursor other(&db);
  other.Seek("", 0, false);
  size_t steps = 0, direct_steps = 0;
  for (int round = 0; round < 3; ++round) {
    cursor.Seek("", 0, false);
    ASSERT_FALSE(cursor.AtEnd());
    ASSERT_EQ(KeyOf(cursor), model.begin()->first);
    while (!cursor.AtEnd()) {
      const std::string at = KeyOf(cursor);
      const uint32_t n = NumberOf(at);
      bool touched = false;
      switch (next() % 16) {
        case 0:  // delete the key under the cursor
          ASSERT_EQ(db.Delete(at.data(), at.size()), S_OK);
          model.erase(at);
          touched = true;
          break;
        case 1: {  // put a key just ahead or just behind
          const std::string key = NumberKey(next() % 2 ? n + 1 : n - 1);
          model[key] = value_of(n, 1);
          ASSERT_EQ(Put(db, key, model[key]), S_OK);
          touched = true;
          break;
        }
        case 2: {  // delete the successor
          auto it = model.upper_bound(at);
          if (it != model.end()) {
            ASSERT_EQ(db.Delete(it->first.data(), it->first.size()), S_OK);
            model.erase(it);
          }
          touched = true;
          break;
        }
        case 3:  // replace the current value
          model[at] = value_of(n, 2);
          ASSERT_EQ(Put(db, at, model[at]), S_OK);
          touched = true;
          break;
        case 4:
          ASSERT_EQ(db.Sync(), S_OK);
          touched = true;
          break;
        case 5:  // another cursor steps
          if (other.AtEnd()) other.Seek("", 0, false);
          other.Next();
          touched = true;
          break;
        default: {  // reads only: present and absent keys anywhere in the file
          HRESULT r = 0;
          const std::string key = NumberKey(next() % 32000);
          const std::string got = GetOr(db, key, &r);
          auto it = model.find(key);
          ASSERT_EQ(r, it == model.end() ? E_NOT_FOUND : S_OK);
          if (it != model.end()) {
            ASSERT_EQ(got, it->second);
          }
          break;
        }
      }
      const uint64_t before = db.generation();
      cursor.Next();
      ++steps;
      if (!touched && db.generation() == before + 1) ++direct_steps;
      auto expected = model.upper_bound(at);
      if (expected == model.end()) {
        ASSERT_TRUE(cursor.AtEnd()) << "after " << NumberOf(at);
      } else {
        ASSERT_FALSE(cursor.AtEnd()) << "after " << NumberOf(at);
        ASSERT_EQ(KeyOf(cursor), expected->first);
        ASSERT_EQ(ValueOf(cursor), expected->second);
      }
    }
  }
  EXPECT_GT(steps, 5000u);
  EXPECT_GT(direct_steps, steps / 2);  // reads between steps keep the direct path
}

// ---- The file format ---------------------------------------------------------------------

// The page check reads files of either byte order, as the library does: a file written with
// the other order is walked too, so a damaged page of it is refused before the library reads it.
TEST_F(BerkeleyDbTest, PageCheckReadsEitherByteOrder) {
  for (int lorder : {1234, 4321}) {
    SCOPED_TRACE(lorder);
    const std::string path = PathOf("order" + std::to_string(lorder) + ".db");
    db185::BTREEINFO info{};
    info.psize = 4096;
    info.lorder = lorder;
    db185::DB* db = db185::dbopen(path.c_str(), O_RDWR | O_CREAT, 0664, db185::DB_BTREE, &info);
    ASSERT_NE(db, nullptr) << errno;
    for (uint32_t n = 0; n < 3000; ++n) {
      std::string k = NumberKey(n);
      std::string v = n % 500 == 0 ? std::string(9000, 'o') : std::string(30, 'v');  // some on overflow pages
      db185::DBT key{k.data(), k.size()};
      db185::DBT value{v.data(), v.size()};
      ASSERT_EQ(db->put(db, &key, &value, 0), 0);
    }
    ASSERT_EQ(db->close(db), 0);

    const std::string sound = test_support::ReadFileBytes(path);
    const uint32_t magic = U32At(reinterpret_cast<const uint8_t*>(sound.data()), db185::kMetaMagicOffset);
    EXPECT_EQ(magic, lorder == 1234 ? db185::kBtreeMagic : __builtin_bswap32(db185::kBtreeMagic));
    EXPECT_EQ(CheckBtreeFile(path.c_str()), S_OK);
    BerkeleyDb store;  // the library reads it
    ASSERT_EQ(store.Open(path.c_str(), BerkeleyDb::kRead), S_OK);
    BerkeleyDbCursor cursor(&store);
    size_t keys = 0;
    for (cursor.Seek("", 0, false); !cursor.AtEnd(); cursor.Next()) ++keys;
    EXPECT_EQ(keys, 3000u);
    store.Close();

    std::string damaged = sound;
    std::memset(damaged.data() + 2 * 4096, 0, 4096);  // a page reached from the root
    ASSERT_TRUE(test_support::WriteFileBytes(path, damaged));
    EXPECT_EQ(CheckBtreeFile(path.c_str()), E_CORRUPT_DATA);
  }
}

// The link check at page-in (a child or sibling link must not name a big item's page) sees
// pages freed and taken again for the other use in a sound file: leaves emptied and freed, then
// taken for big values, and big values' pages freed and taken for leaves, through a pool far
// smaller than the file so that pages leave it and come back, across syncs and reopens. None of
// it is damage, and every value reads back.
TEST_F(BerkeleyDbTest, PagesTakenAgainForTheOtherUseAreNotDamage) {
  const std::string path = PathOf("reuse.db");
  std::map<std::string, std::string> model;
  uint32_t x = 5;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    BerkeleyDb db;
    ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
    for (int round = 0; round < 4; ++round) {
      const bool big = (session + round) % 2 == 0;
      // Delete most of what is there, a range at a time (emptying whole leaves), then fill.
      for (auto it = model.begin(); it != model.end();) {
        if (next() % 8 != 0) {
          ASSERT_EQ(db.Delete(it->first.data(), it->first.size()), S_OK);
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      for (uint32_t n = 0; n < (big ? 400u : 6000u); ++n) {
        const std::string key = NumberKey(next() % 100000);
        model[key] = big ? std::string(5000 + next() % 7000, static_cast<char>('a' + n % 26))
                         : std::to_string(n) + std::string(next() % 40, 'v');
        ASSERT_EQ(Put(db, key, model[key]), S_OK);
      }
      if (round % 2) {
        ASSERT_EQ(db.Sync(), S_OK);
      }
      ASSERT_FALSE(db.damage_seen());
    }
    BerkeleyDbCursor cursor(&db);
    auto expected = model.begin();
    for (cursor.Seek("", 0, false); !cursor.AtEnd(); cursor.Next(), ++expected) {
      ASSERT_NE(expected, model.end());
      ASSERT_EQ(KeyOf(cursor), expected->first);
      ASSERT_EQ(ValueOf(cursor), expected->second);
    }
    EXPECT_EQ(expected, model.end());
    EXPECT_FALSE(db.damage_seen());
    ASSERT_EQ(db.Close(), S_OK);
  }
  EXPECT_EQ(CheckBtreeFile(path.c_str()), S_OK);
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Get answers what the library answers: from the file's map while the file holds everything
// written (a file of this host's byte order, once some lookups were made), through the library
// otherwise: present and absent
// keys around every page boundary, values on overflow pages, changes not yet synced and a file
// that grew at its sync.
TEST_F(BerkeleyDbTest, GetAnswersFromTheFileMapAsTheLibraryDoes) {
  for (int lorder : {1234, 4321}) {
    SCOPED_TRACE(lorder);
    const std::string path = PathOf("get" + std::to_string(lorder) + ".db");
    std::map<std::string, std::string> model;
    {
      db185::BTREEINFO info{};
      info.psize = 4096;
      info.lorder = lorder;
      db185::DB* db = db185::dbopen(path.c_str(), O_RDWR | O_CREAT, 0664, db185::DB_BTREE, &info);
      ASSERT_NE(db, nullptr) << errno;
      for (uint32_t n = 0; n < 6000; n += 2) {
        // Keys of several lengths sharing long prefixes, so internal pages hold cut separators.
        std::string k = NumberKey(n / 7) + std::string(n % 5 * 9, 'k') + NumberKey(n);
        std::string v = n % 600 == 0 ? std::string(9000, 'o') : "v" + std::to_string(n);
        db185::DBT key{k.data(), k.size()};
        db185::DBT value{v.data(), v.size()};
        ASSERT_EQ(db->put(db, &key, &value, 0), 0);
        model[k] = v;
      }
      ASSERT_EQ(db->close(db), 0);
    }
    BerkeleyDb store;
    ASSERT_EQ(store.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite), S_OK);
    const auto check = [&](bool mapped) {
      HRESULT r;
      for (const auto& [key, value] : model) {
        ASSERT_EQ(GetOr(store, key, &r), value);
        ASSERT_EQ(r, S_OK);
        // Just before and just after every stored key: absent.
        std::string below = key.substr(0, key.size() - 1);
        GetOr(store, below, &r);
        ASSERT_EQ(r, model.count(below) ? S_OK : E_NOT_FOUND) << Hex(below);
        GetOr(store, key + '\0', &r);
        ASSERT_EQ(r, E_NOT_FOUND);
      }
      GetOr(store, "", &r);
      EXPECT_EQ(r, E_NOT_FOUND);
      GetOr(store, "\xFF\xFF\xFF\xFF\xFF", &r);
      EXPECT_EQ(r, E_NOT_FOUND);
      // Walks read the map too once lookups do: the whole walk (over big values, which the
      // library answers, and from leaf to leaf), and seeks to, just below and just above
      // every key, exact or not.
      BerkeleyDbCursor walk(&store);
      walk.Seek("", 0, false);
      for (const auto& [key, value] : model) {
        ASSERT_FALSE(walk.AtEnd());
        ASSERT_EQ(KeyOf(walk), key);
        ASSERT_EQ(ValueOf(walk), value);
        walk.Next();
      }
      EXPECT_TRUE(walk.AtEnd());
      BerkeleyDbCursor seek(&store);
      for (auto it = model.begin(); it != model.end(); ++it) {
        const std::string& key = it->first;
        seek.Seek(key.data(), key.size(), true);
        ASSERT_FALSE(seek.AtEnd());
        ASSERT_EQ(KeyOf(seek), key);
        const std::string below = key.substr(0, key.size() - 1);
        seek.Seek(below.data(), below.size(), false);
        ASSERT_EQ(KeyOf(seek), model.lower_bound(below)->first);
        const std::string above = key + '\0';
        seek.Seek(above.data(), above.size(), true);
        ASSERT_TRUE(seek.AtEnd());
        seek.Seek(above.data(), above.size(), false);
        if (std::next(it) == model.end()) {
          ASSERT_TRUE(seek.AtEnd());
        } else {
          ASSERT_EQ(KeyOf(seek), std::next(it)->first);
        }
      }
      EXPECT_FALSE(store.damage_seen());
      EXPECT_EQ(store.ReadsFromMap(), mapped);
    };
    // The map is made after the library's first lookups: a second pass reads every key from it.
    check(lorder == 1234);
    check(lorder == 1234);
    if (lorder != 1234) continue;

    // A put between two steps of a walk over the map: the walk goes on through the library
    // from the key it stands on, and meets the new key.
    {
      ASSERT_TRUE(store.ReadsFromMap());
      auto it = model.begin();
      std::advance(it, 700);
      BerkeleyDbCursor walk(&store);
      walk.Seek(it->first.data(), it->first.size(), true);
      ASSERT_EQ(KeyOf(walk), it->first);
      walk.Next();
      ASSERT_EQ(KeyOf(walk), std::next(it)->first);
      const std::string added = std::next(it)->first + "+";
      ASSERT_EQ(Put(store, added, "added"), S_OK);
      model[added] = "added";
      walk.Next();
      ASSERT_EQ(KeyOf(walk), added);
      walk.Next();
      ASSERT_EQ(KeyOf(walk), model.upper_bound(added)->first);
    }

    // Changed and new keys are answered by the library until the sync, then from the map again.
    for (uint32_t n = 1; n < 3000; n += 10) {
      const std::string k = NumberKey(n) + "new";
      ASSERT_EQ(Put(store, k, std::string(n % 3 * 400, 'n')), S_OK);
      model[k] = std::string(n % 3 * 400, 'n');
    }
    ASSERT_EQ(Put(store, model.begin()->first, "changed"), S_OK);
    model.begin()->second = "changed";
    ASSERT_EQ(store.Delete(std::prev(model.end())->first.data(), std::prev(model.end())->first.size()), S_OK);
    model.erase(std::prev(model.end()));
    check(false);
    ASSERT_EQ(store.Sync(), S_OK);
    check(lorder == 1234);
  }
}

TEST_F(BerkeleyDbTest, LibraryDumpToolReadsOurFile) {
  const char* tool = "/usr/bin/db_dump185";
  if (access(tool, X_OK) != 0) GTEST_SKIP() << "db_dump185 is not installed";
  const std::string path = PathOf("dump.db");
  std::map<std::string, std::string> records = {
      {"fid", std::string("\x00\x01\x02\x03", 4)}, {"path", "D:\\Music\\a.mp3"}, {"\x87\x65", "index"}};
  {
    BerkeleyDb db;
    ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
    for (const auto& [k, v] : records) ASSERT_EQ(Put(db, k, v), S_OK);
    ASSERT_EQ(db.Close(), S_OK);
  }
  std::string output;
  ASSERT_EQ(test_support::RunCapturingOutput(std::string(tool) + " " + path, &output), 0) << output;
  EXPECT_NE(output.find("type=btree"), std::string::npos) << output;
  // Records follow the header as lines of hex bytes, key line then value line,
  // in key order.
  std::vector<std::string> lines;
  const size_t body = output.find("HEADER=END\n");
  ASSERT_NE(body, std::string::npos) << output;
  size_t pos = body + 11;
  while (pos < output.size()) {
    const size_t eol = output.find('\n', pos);
    lines.push_back(output.substr(pos, eol - pos));
    pos = eol == std::string::npos ? output.size() : eol + 1;
  }
  std::vector<std::string> expected_lines;
  for (const auto& [k, v] : records) {
    expected_lines.push_back(Hex(k));
    expected_lines.push_back(Hex(v));
  }
  EXPECT_EQ(lines, expected_lines) << output;
}

// ---- Crash safety ------------------------------------------------------------------------

// A process that dies after a Sync, while the library is writing pages of later changes (its
// page cache overflows), leaves the pages it overwrote in the journal: recovery gives the file
// exactly as that Sync left it, and the library reads it whole.
TEST_F(BerkeleyDbTest, JournalReturnsTheFileToItsLastSync) {
  const std::string path = PathOf("journal.db");
  const std::string journal = path + "-journal";
  std::map<std::string, std::string> synced;
  for (uint32_t n = 0; n < 3000; ++n) synced[NumberKey(n * 2)] = std::string(100, static_cast<char>('a' + n % 26));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BerkeleyDb db;  // the smallest page cache: later writes overflow it
    if (Failed(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate))) _exit(1);
    if (!db.journaled()) _exit(2);
    for (const auto& [k, v] : synced)
      if (Failed(Put(db, k, v))) _exit(3);
    if (Failed(db.Sync())) _exit(4);
    for (uint32_t n = 0; n < 6000; ++n) {
      if (n % 3 == 0) {
        std::string k = NumberKey(n);
        db.Delete(k.data(), k.size());
      } else if (Failed(Put(db, NumberKey(n * 3 + 1), std::string(300, 'z')))) {
        _exit(5);
      }
    }
    _exit(0);  // no Close, no Sync
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(BerkeleyDb::JournalHoldsBatch(path.c_str()));
  EXPECT_FALSE(BerkeleyDb::IsClosedCleanly(path.c_str()));

  // The same journal as earlier builds wrote it (magic "OSTAKJNL", each record checked by
  // 32-bit FNV-1a) is put back the same way.
  const auto fnv = [](const std::string& bytes, size_t at, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = at; i < at + length; ++i) h = (h ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
    return std::string(reinterpret_cast<const char*>(&h), 4);
  };
  std::string old_journal = test_support::ReadFileBytes(journal);
  ASSERT_GT(old_journal.size(), 32u);
  old_journal.replace(0, 8, "OSTAKJNL");
  old_journal.replace(24, 4, fnv(old_journal, 0, 24));
  const size_t page = U32At(reinterpret_cast<const uint8_t*>(old_journal.data()), 8);
  for (size_t at = 32; at + page + 8 <= old_journal.size(); at += page + 8)
    old_journal.replace(at + 4 + page, 4, fnv(old_journal, at, page + 4));
  const std::string old_path = PathOf("old-journal.db");
  ASSERT_TRUE(test_support::WriteFileBytes(old_path, test_support::ReadFileBytes(path)));
  ASSERT_TRUE(test_support::WriteFileBytes(old_path + "-journal", old_journal));

  for (const std::string& db_path : {path, old_path}) {
    SCOPED_TRACE(db_path);
    ASSERT_EQ(BerkeleyDb::RecoverJournal(db_path.c_str()), S_OK);
    EXPECT_FALSE(fs::exists(db_path + "-journal"));
    EXPECT_EQ(CheckBtreeFile(db_path.c_str()), S_OK);
    BerkeleyDb db;
    ASSERT_EQ(db.Open(db_path.c_str(), BerkeleyDb::kRead), S_OK);
    std::map<std::string, std::string> found;
    BerkeleyDbCursor cursor(&db);
    for (cursor.Seek("", 0, false); !cursor.AtEnd(); cursor.Next()) found[KeyOf(cursor)] = ValueOf(cursor);
    EXPECT_FALSE(db.damage_seen());
    EXPECT_EQ(found, synced);
  }
}

// The journal's file serves batch after batch: a Sync zeroes its header, and the next batch
// writes its records over those of the last. A writer killed inside a short batch that
// followed a long one gets back the file of its last Sync: the long batch's records beyond the
// short one's (a salt of their own) are not put back.
TEST_F(BerkeleyDbTest, TheJournalFileServesManyBatchesAndOnlyTheOpenOneIsPutBack) {
  const std::string path = PathOf("batches.db");
  constexpr uint32_t kKeys = 9000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BerkeleyDb db;  // the smallest page cache: each batch's pages spill before its Sync
    if (Failed(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate))) _exit(1);
    for (const char fill : {'a', 'b'}) {
      for (uint32_t n = 0; n < kKeys; ++n)
        if (Failed(Put(db, NumberKey(n), std::string(300, fill)))) _exit(2);
      if (Failed(db.Sync()) || BerkeleyDb::JournalHoldsBatch(path.c_str())) _exit(3);
    }
    for (uint32_t n = 0; n < kKeys / 2; ++n)
      if (Failed(Put(db, NumberKey(n), std::string(300, 'c')))) _exit(4);
    _exit(BerkeleyDb::JournalHoldsBatch(path.c_str()) ? 0 : 5);  // no Sync, no Close
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(BerkeleyDb::RecoverJournal(path.c_str()), S_OK);
  EXPECT_FALSE(BerkeleyDb::JournalHoldsBatch(path.c_str()));
  BerkeleyDb db;
  ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead), S_OK);
  size_t found = 0;
  BerkeleyDbCursor cursor(&db);
  for (cursor.Seek("", 0, false); !cursor.AtEnd(); cursor.Next(), ++found)
    ASSERT_EQ(ValueOf(cursor), std::string(300, 'b')) << KeyOf(cursor);
  EXPECT_EQ(found, kKeys);
  EXPECT_FALSE(db.damage_seen());
}

// A clean session leaves no journal; a torn journal (cut inside its first record) is dropped
// without touching the file, since its page was not yet written over.
TEST_F(BerkeleyDbTest, JournalIsGoneAfterSyncAndCloseAndATornOneIsHarmless) {
  const std::string path = PathOf("clean.db");
  {
    BerkeleyDb db;
    ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
    for (uint32_t n = 0; n < 2000; ++n) ASSERT_EQ(Put(db, NumberKey(n), std::string(50, 'v')), S_OK);
    ASSERT_EQ(db.Sync(), S_OK);
    for (uint32_t n = 0; n < 2000; ++n) ASSERT_EQ(Put(db, NumberKey(n), std::string(60, 'w')), S_OK);
    ASSERT_EQ(db.Sync(), S_OK);
    EXPECT_FALSE(BerkeleyDb::JournalHoldsBatch(path.c_str()));
    ASSERT_EQ(db.Close(), S_OK);
  }
  EXPECT_FALSE(BerkeleyDb::JournalHoldsBatch(path.c_str()));
  EXPECT_TRUE(BerkeleyDb::IsClosedCleanly(path.c_str()));
  const std::string bytes = test_support::ReadFileBytes(path);
  ASSERT_TRUE(test_support::WriteFileBytes(path + "-journal", std::string("OSTAKJNL\x00\x10", 10)));
  ASSERT_EQ(BerkeleyDb::RecoverJournal(path.c_str()), S_OK);
  EXPECT_FALSE(fs::exists(path + "-journal"));
  EXPECT_EQ(test_support::ReadFileBytes(path), bytes);
}

// The journal reaches the disk before the first page of a flush is written over, with one
// fdatasync for the whole flush: the first write saves every dirty page of the pool at once.
// While the writer is open, another open of the file (here, in the same process) and
// recovery answer "in use" and leave the journal of its batch alone.
TEST_F(BerkeleyDbTest, JournalIsSyncedOnceBeforeAFlushWritesAndBelongsToItsWriter) {
  const std::string path = PathOf("synced.db");
  BerkeleyDb db;
  ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
  ASSERT_TRUE(db.journaled());
  for (uint32_t n = 0; n < 3000; ++n) ASSERT_EQ(Put(db, NumberKey(n), std::string(100, 'a')), S_OK);
  ASSERT_EQ(db.Sync(), S_OK);
  EXPECT_EQ(db.journal_syncs(), 1u);  // the header of a journal for new pages only
  for (int round = 0; round < 3; ++round) {
    for (uint32_t n = 0; n < 3000; n += 2) ASSERT_EQ(Put(db, NumberKey(n), std::string(100, 'b' + round)), S_OK);
    ASSERT_EQ(db.Sync(), S_OK);
    EXPECT_EQ(db.journal_syncs(), 2u + round);
  }
  // A batch whose pages went out before its Sync (a small cache spills them).
  for (uint32_t n = 0; n < 40000; ++n) ASSERT_EQ(Put(db, NumberKey(n * 7), std::string(120, 'z')), S_OK);
  ASSERT_TRUE(BerkeleyDb::JournalHoldsBatch(path.c_str()));
  const std::string during = test_support::ReadFileBytes(path);
  BerkeleyDb other;
  EXPECT_EQ(other.Open(path.c_str(), BerkeleyDb::kRead), E_BUSY);
  EXPECT_EQ(other.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite), E_BUSY);
  EXPECT_EQ(BerkeleyDb::RecoverJournal(path.c_str()), E_BUSY);
  EXPECT_EQ(test_support::ReadFileBytes(path), during);
  ASSERT_EQ(db.Close(), S_OK);
  EXPECT_FALSE(BerkeleyDb::JournalHoldsBatch(path.c_str()));
  ASSERT_EQ(other.Open(path.c_str(), BerkeleyDb::kRead), S_OK);
  const uint8_t* v = nullptr;
  size_t n = 0;
  const std::string last = NumberKey(39999 * 7);
  EXPECT_EQ(other.Get(last.data(), last.size(), &v, &n), S_OK);
  // Readers share the file.
  BerkeleyDb third;
  EXPECT_EQ(third.Open(path.c_str(), BerkeleyDb::kRead), S_OK);
}

// A batch that changes one key and then reads a large file through the library (a walk while
// changes are unsynced) journals what it writes, not all it read.
TEST_F(BerkeleyDbTest, ReadingMuchOfAFileInABatchKeepsItsJournalSmall) {
  const std::string path = PathOf("walked.db");
  BerkeleyDb db;
  ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
  const std::string value(400, 'v');
  for (uint32_t n = 0; n < 60000; ++n) ASSERT_EQ(Put(db, NumberKey(n), value), S_OK);
  ASSERT_EQ(db.Sync(), S_OK);
  ASSERT_GT(fs::file_size(path), 24u << 20);
  ASSERT_EQ(Put(db, NumberKey(7), std::string(400, 'w')), S_OK);
  size_t seen = 0;
  BerkeleyDbCursor cursor(&db);
  for (cursor.Seek("", 0, false); !cursor.AtEnd(); cursor.Next()) ++seen;
  EXPECT_EQ(seen, 60000u);
  ASSERT_EQ(db.Sync(), S_OK);
  EXPECT_LT(fs::file_size(path + "-journal"), 17u << 20);
}

// What a power cut would leave of the journal, checked at every page write: a page the last
// Sync left in the file is written over only once the journal as of its last fdatasync holds
// the page, as the file held it, under a header naming the file's length then. The writer
// reads pages in and writes them over every way it does: a flush at Sync, pages a small cache
// spills in the middle of a batch, look-ups between changes.
struct PowerCutWitness {
  static inline std::string durable;  // the journal's bytes as of its last fdatasync
  static inline uint32_t salt = 0;
  static inline std::set<uint32_t> written;  // pages written over in this batch
  static inline int checked = 0;
  static inline int missing = 0;
  static inline int stale = 0;

  static void Synced(const std::string& journal, uint64_t length) {
    durable = test_support::ReadFileBytes(journal).substr(0, static_cast<size_t>(length));
    uint32_t now = 0;
    if (durable.size() >= 32) std::memcpy(&now, durable.data() + 12, 4);
    if (now != salt) written.clear();  // a new batch
    salt = now;
  }
  static void Writing(const std::string& path, uint32_t pgno, uint64_t base_length) {
    constexpr uint32_t kPage = 4096;
    if (uint64_t{pgno} * kPage >= base_length) return;  // a page the last Sync did not have
    ++checked;
    uint64_t named_length = 0;
    if (durable.size() >= 32) std::memcpy(&named_length, durable.data() + 16, 8);
    if (durable.compare(0, 8, "OSTAKJN2") != 0 || named_length != base_length) {
      ++missing;
      return;
    }
    for (size_t at = 32; at + kPage + 8 <= durable.size(); at += kPage + 8) {
      uint32_t recorded = 0;
      std::memcpy(&recorded, durable.data() + at, 4);
      if (recorded != pgno) continue;
      if (written.insert(pgno).second) {
        // Its first write in the batch: the file still holds the page as the record does.
        std::string file(kPage, '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && ::pread(fd, file.data(), kPage, off_t{pgno} * kPage) == kPage;
        if (fd >= 0) ::close(fd);
        if (!read || file != durable.substr(at + 4, kPage)) ++stale;
      }
      return;
    }
    ++missing;
  }
};

TEST_F(BerkeleyDbTest, NoPageIsWrittenOverBeforeItsRecordIsOnTheDisk) {
  const std::string path = PathOf("powercut.db");
  const BerkeleyDb::JournalHooks hooks{&PowerCutWitness::Synced, &PowerCutWitness::Writing};
  BerkeleyDb::SetJournalHooksForTesting(&hooks);
  {
    BerkeleyDb db;
    db.SetCacheSize(0);  // the library's smallest: batches spill
    ASSERT_EQ(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate), S_OK);
    for (uint32_t n = 0; n < 20000; ++n) ASSERT_EQ(Put(db, NumberKey(n * 3), std::string(60, 'a')), S_OK);
    ASSERT_EQ(db.Sync(), S_OK);
    for (int round = 0; round < 3; ++round) {
      HRESULT r = S_OK;
      for (uint32_t n = 0; n < 20000; n += 7) {
        (void)GetOr(db, NumberKey((n * 13 + static_cast<uint32_t>(round)) % 60000), &r);
        ASSERT_EQ(Put(db, NumberKey(n * 3), std::string(40 + round * 30, 'b')), S_OK);
        if (n % 5 == 0) {
          ASSERT_EQ(Put(db, NumberKey(n * 3 + 1), std::string(90, 'c')), S_OK);
        }
        if (n % 11 == 0) {
          const std::string gone = NumberKey((n + 1) * 3);
          ASSERT_EQ(db.Delete(gone.data(), gone.size()), S_OK);
        }
      }
      ASSERT_EQ(db.Sync(), S_OK);
    }
    ASSERT_EQ(db.Close(), S_OK);
  }
  BerkeleyDb::SetJournalHooksForTesting(nullptr);
  EXPECT_GT(PowerCutWitness::checked, 500);
  EXPECT_EQ(PowerCutWitness::missing, 0);
  EXPECT_EQ(PowerCutWitness::stale, 0);
}

}  // namespace
}  // namespace ostak

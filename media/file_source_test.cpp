// Tests of the music file database: building, reopening, rebuilding and placing ".source.db",
// fid allocation, playlist records, listeners, write-back through writer seams, deletion to the
// trash, the lookup view and the player's content database.
#include "media/file_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/attribute_set.h"
#include "core/paths.h"
#include "core/text.h"
#include "host/drive_map.h"
#include "media/handler_factory.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// What the fake writers were given.
struct WriterLog {
  // The pairs keep the order in which SetTag received them. They pile up across writer objects,
  // because the log is shared and the fakes clear nothing.
  std::vector<std::pair<std::string, std::string>> tags;
  std::string tag_path;
  int tag_writes = 0;
  std::vector<std::string> playlist_entries;
  std::string playlist_path;
  int playlist_writes = 0;
  // When set, the fake tag writer fulfils this promise on Write. A promise can be fulfilled once,
  // so a test that sets it must allow a single tag write before clearing the pointer again.
  std::promise<void>* tag_written = nullptr;
};
// Shared by the fakes and the tests: the factory functions take no context argument, so a global
// is how a writer created inside a commit reports back. SetUp replaces it with a fresh log before
// each test.
WriterLog g_log;

// Records the calls and leaves the media file untouched, so a length stored after a write-back is
// the size of the file the test itself wrote.
class FakeTagWriter : public ITagWriter {
 public:
  HRESULT SetTag(const std::string& name, const std::string& value) override {
    g_log.tags.emplace_back(name, value);
    return S_OK;
  }
  HRESULT Write() override {
    ++g_log.tag_writes;
    // Signalled after the count is raised, so a thread that waits on the future wakes when the
    // write has already been logged.
    if (g_log.tag_written) g_log.tag_written->set_value();
    return S_OK;
  }
};

class FakePlaylistWriter : public IPlaylistWriter {
 public:
  HRESULT AddEntry(const std::string& path, const std::string& title, const std::string&, int32_t) override {
    // The path and title are joined by a bar into one string so that a test can compare whole
    // entries; the last two arguments are ignored.
    g_log.playlist_entries.push_back(path + "|" + title);
    return S_OK;
  }
  HRESULT Write() override {
    ++g_log.playlist_writes;
    // Unlike the tag writer, this fake makes a real file. The logged path is in drive form, so it
    // is turned into a host path for the stream. The text is 7 characters and a newline, 8 bytes,
    // which is the length the playlist write-back test expects in the record.
    std::string host;
    HostPathOf(g_log.playlist_path, &host);
    std::ofstream(host) << "#EXTM3U\n";
    return S_OK;
  }
  uint32_t GetOutputSize() override { return 0; }
};

HRESULT MakeFakeTagWriter(const std::string& path, std::unique_ptr<ITagWriter>* out) {
  g_log.tag_path = path;
  *out = std::make_unique<FakeTagWriter>();
  return S_OK;
}
HRESULT MakeFakePlaylistWriter(const std::string& path, std::unique_ptr<IPlaylistWriter>* out) {
  g_log.playlist_path = path;
  *out = std::make_unique<FakePlaylistWriter>();
  return S_OK;
}
// Given to the source by address, so it has static storage and outlives the sources that the tests
// create.
const MediaWriterFactory kFakeWriters{&MakeFakeTagWriter, &MakeFakePlaylistWriter};

// Turns each notification into text and appends it to one list, so a test checks the order of
// calls and the fids together.
class RecordingListener : public IMediaSourceListener {
 public:
  void OnRecordChanged(uint32_t fid) override { calls.push_back("changed " + std::to_string(fid)); }
  void OnRecordDeleted(uint32_t fid) override { calls.push_back("deleted " + std::to_string(fid)); }
  void OnRecordAdded(uint32_t fid) override { calls.push_back("added " + std::to_string(fid)); }
  void OnPlaylistChanged(uint32_t fid) override { calls.push_back("playlist " + std::to_string(fid)); }
  std::vector<std::string> calls;
};

// A temporary folder mapped as E: holding the music folder E:\music; HOME points into it.
class FileSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The drive map is one object for the whole process; resetting it here and in TearDown keeps
    // drives mapped by one test out of the next.
    host::DriveMap::Instance().ResetForTesting();
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "media_fs_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ + "/e/music");
    fs::create_directories(base_ + "/home");
    host::DriveEntry e;
    e.letter = 'E';
    e.root = base_ + "/e";
    host::DriveMap::Instance().SetDrive(e);
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    const char* old_home = getenv("HOME");
    had_home_ = old_home != nullptr;
    if (old_home) old_home_ = old_home;
    setenv("HOME", (base_ + "/home").c_str(), 1);
    // With this variable unset, the trash folder is looked up under HOME as .local/share/Trash,
    // which lies inside the temporary folder; otherwise deleted test files could land in the
    // user's own trash.
    unsetenv("XDG_DATA_HOME");
    // The first word becomes the title of the root playlist, which the schema test reads back as
    // "Playlists".
    const char* words[] = {"Playlists", "All tracks", "Various Artists", "bytes", "KB", "MB", "GB"};
    SetLibraryStrings(words);
    g_log = WriterLog();
  }
  // Sources held by a test body are destroyed before this runs, so their files are closed when the
  // folder is removed. A HOME that was not set before is unset again, not left as an empty string.
  void TearDown() override {
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    host::DriveMap::Instance().ResetForTesting();
    fs::remove_all(base_);
  }

  // Uses EXPECT because the ASSERT macros need a function that returns void. A failed open is
  // therefore reported, but the source is still returned to the caller.
  std::unique_ptr<FileSource> OpenSource(bool* created = nullptr, uint32_t options = 0) {
    auto source = std::make_unique<FileSource>("E:\\music", options, "");
    EXPECT_EQ(source->Open(created), S_OK);
    return source;
  }

  // Adds a record with the write-back off.
  static void AddRecord(FileSource* source, uint32_t fid, const std::string& type, const std::string& path = "",
                        const std::string& title = "") {
    // An ASSERT that fails in here ends this helper, not the test that called it.
    RefPtr<IAttributeSet> r;
    ASSERT_EQ(source->GetDatabase()->CreateRecord(&r), S_OK);
    r->Clear();
    r->SetInt(std::string("fid"), static_cast<int32_t>(fid));
    r->SetString(std::string("type"), type);
    r->SetString(std::string("path"), path);
    r->SetString(std::string("title"), title);
    // The generation is the fid plus one, for example 289 for 288, so a test can tell a generation
    // copied from the record apart from the fid itself.
    r->SetInt(std::string("fid_generation"), static_cast<int32_t>(fid) + 1);
    // A commit made by the thread that holds Lock just stores the record. That is why tests can
    // add paths with no file behind them and types with no writer.
    source->Lock();
    ASSERT_EQ(r->Commit(), S_OK);
    source->Unlock();
  }

  // Reads the stored fids through a query sorted by fid, so the result can be compared with a
  // literal list whatever the order of insertion.
  static std::vector<uint32_t> Fids(FileSource* source) {
    RefPtr<IQuery> q;
    source->GetDatabase()->CreateQuery(&q);
    q->AddOrderColumn("fid");
    RefPtr<IAttributeSet> set;
    EXPECT_EQ(q->Execute(&set), S_OK);
    std::vector<uint32_t> fids;
    // The set is tested for null as well, because a failed Execute is only noted by the EXPECT
    // above and the loop is still reached.
    for (; set && !set->IsAtEnd(); set->MoveNext())
      fids.push_back(static_cast<uint32_t>(set->GetInt(std::string("fid"))));
    return fids;
  }

  // Returns an empty list both for a playlist without entries and for a fid that cannot be opened;
  // a test that must tell them apart has to open the record itself.
  static std::vector<PlaylistEntry> Entries(FileSource* source, uint32_t fid) {
    RefPtr<IAttributeSet> r;
    std::vector<PlaylistEntry> entries;
    if (Succeeded(source->GetDatabase()->OpenRecord(static_cast<int32_t>(fid), &r)))
      DecodePlaylistEntries(r.get(), &entries);
    return entries;
  }

  // Takes a host path, not a drive path. The temporary stream is closed at the end of the
  // statement, so the file has its full size on return, and binary mode keeps the byte count equal
  // to the text length.
  void WriteFile(const std::string& host, const std::string& text) { std::ofstream(host, std::ios::binary) << text; }

  std::string base_;
  std::string old_home_;
  bool had_home_ = false;
};

TEST_F(FileSourceTest, FirstOpenBuildsTheSchemaAndRootReopenKeepsRecords) {
  bool created = false;
  {
    auto source = OpenSource(&created);
    EXPECT_TRUE(created);
    EXPECT_EQ(source->database_path(), base_ + "/e/music/.source.db");
    EXPECT_TRUE(fs::exists(base_ + "/e/music/.source.db"));
    SimpleDB& db = source->simple_db();
    uint32_t version = 0;
    EXPECT_EQ(db.GetSchemaVersion(&version), S_OK);
    EXPECT_EQ(version, 37u);
    ASSERT_EQ(db.columns().size(), 40u);
    // Positions are checked as well as the count: with 40 columns numbered from 0, "image_path" at
    // 39 is the last one.
    EXPECT_EQ(db.columns()[15].name, "playlist");
    EXPECT_EQ(db.columns()[39].name, "image_path");
    EXPECT_EQ(db.indexes().size(), 33u);
    EXPECT_EQ(Fids(source.get()), std::vector<uint32_t>{256});
    RefPtr<IAttributeSet> root;
    ASSERT_EQ(source->GetDatabase()->OpenRecord(256, &root), S_OK);
    EXPECT_EQ(root->GetString(std::string("type")), "playlist");
    EXPECT_EQ(root->GetString(std::string("title")), "Playlists");
    EXPECT_EQ(root->GetString(std::string("path")), "E:\\music");
    AddRecord(source.get(), 288, "tune", "E:\\music\\a.mp3", "A");
  }
  // Changing the first word before the reopen shows that the root's title follows the current
  // strings even when the stored records are kept.
  const char* words[] = {"Listes", "", "", "", "", "", ""};
  SetLibraryStrings(words);
  auto again = OpenSource(&created);
  EXPECT_FALSE(created);
  EXPECT_EQ(Fids(again.get()), (std::vector<uint32_t>{256, 288}));
  RefPtr<IAttributeSet> root;
  ASSERT_EQ(again->GetDatabase()->OpenRecord(256, &root), S_OK);
  EXPECT_EQ(root->GetString(std::string("title")), "Listes");
  // The key normalisers are attached again: the artist index folds the article away.
  RefPtr<IAttributeSet> r;
  ASSERT_EQ(again->GetDatabase()->OpenRecord(288, &r), S_OK);
  r->SetString(std::string("artist"), "The Beatles");
  again->Lock();
  ASSERT_EQ(r->Commit(), S_OK);
  again->Unlock();
  RefPtr<IQuery> q;
  again->GetDatabase()->CreateQuery(&q);
  // The stored artist is "The Beatles", so this lower-case term without the article matches only
  // if both the article and the case are folded in the index key.
  q->AddStringTerm("artist", kOpEqual, "beatles");
  RefPtr<IAttributeSet> found;
  ASSERT_EQ(q->Execute(&found), S_OK);
  ASSERT_FALSE(found->IsAtEnd());
  EXPECT_EQ(found->GetInt(std::string("fid")), 288);
  // Closed first, so that the time read below already includes whatever this source wrote while
  // closing. The open and close that follow must then leave that time as it is.
  again.reset();
  // Opened again in the same language: nothing is written to the file.
  const std::string db_path = base_ + "/e/music/.source.db";
  const auto written = fs::last_write_time(db_path);
  OpenSource(&created).reset();
  EXPECT_EQ(fs::last_write_time(db_path), written);
}

TEST_F(FileSourceTest, AnOlderVersionIsRebuiltEmpty) {
  const std::string path = base_ + "/e/music/.source.db";
  {
    SimpleDB old;
    ASSERT_EQ(old.Open(path.c_str(), 7), S_OK);
    old.DefineColumn("fid", 0);
    // One below the current version 37, and the file holds a single column. The record with fid
    // 999 must not survive the rebuild, which leaves just the root 256.
    old.SetSchemaVersion(36);
    RefPtr<IAttributeSet> r;
    old.CreateRecord(&r);
    r->Clear();
    r->SetInt(std::string("fid"), 999);
    ASSERT_EQ(r->Commit(), S_OK);
    old.Close();
  }
  bool created = false;
  auto source = OpenSource(&created);
  EXPECT_TRUE(created);
  EXPECT_EQ(source->simple_db().columns().size(), 40u);
  EXPECT_EQ(Fids(source.get()), std::vector<uint32_t>{256});
}

TEST_F(FileSourceTest, AChangeOfLocaleRebuildsTheDatabase) {
  // A null argument asks for the current locale without changing it. The answer is copied into a
  // string because a later setlocale call may overwrite the buffer it points to.
  const std::string before = setlocale(LC_ALL, nullptr);
  {
    auto source = OpenSource();
    AddRecord(source.get(), 288, "tune");
  }
  // Picks a locale that differs from the current one; where the system does not have it the test
  // is skipped, since no change could be made.
  const std::string other = before == "C" ? "C.UTF-8" : "C";
  if (!setlocale(LC_ALL, other.c_str())) GTEST_SKIP() << "no locale " << other;
  bool created = false;
  auto source = OpenSource(&created);
  // The locale belongs to the whole process, so it is put back as soon as the second open is done
  // and before the results are judged.
  setlocale(LC_ALL, before.c_str());
  EXPECT_TRUE(created);
  EXPECT_EQ(Fids(source.get()), std::vector<uint32_t>{256});
}

TEST_F(FileSourceTest, AFolderThatCannotHoldTheFileFallsBackUnderHome) {
  // E:\missing\music does not exist: the open fails with ENOENT and the file goes to HOME.
  FileSource source("E:\\missing\\music", 0, "");
  bool created = false;
  ASSERT_EQ(source.Open(&created), S_OK);
  EXPECT_TRUE(created);
  // The fallback name is the host path of the root with slashes turned into dashes and the first
  // dash dropped. With a base of /tmp/x, /tmp/x/e/missing/music becomes .tmp-x-e-missing-music.db
  // in the home folder.
  std::string name = base_ + "/e/missing/music";
  std::replace(name.begin(), name.end(), '/', '-');
  const std::string expected = base_ + "/home/." + name.substr(1) + ".db";
  EXPECT_EQ(source.database_path(), expected);
  EXPECT_TRUE(fs::exists(expected));

  // Without HOME there is no second place to try, so the error of the first attempt, ENOENT, comes
  // back from Open.
  unsetenv("HOME");
  FileSource no_home("E:\\missing\\music", 0, "");
  EXPECT_EQ(no_home.Open(), HResultFromErrno(ENOENT));
}

TEST_F(FileSourceTest, TemporaryDatabaseAndInconsistencyRebuild) {
  FileSource temp("E:\\music", kFsoTemporary, "");
  bool created = false;
  ASSERT_EQ(temp.Open(&created), S_OK);
  EXPECT_TRUE(created);
  // A temporary database reports no path and leaves no file in the music folder, although Open
  // still says that it was created.
  EXPECT_TRUE(temp.database_path().empty());
  EXPECT_FALSE(fs::exists(base_ + "/e/music/.source.db"));
  {
    auto source = OpenSource();
    // The mark acts when the source is destroyed at the end of this block: the database file is
    // removed with it, so a later open has to build a new one.
    source->simple_db().MarkInconsistent();
  }
  EXPECT_FALSE(fs::exists(base_ + "/e/music/.source.db"));
}

TEST_F(FileSourceTest, AllocateFidFillsGapsAndCachesAtTheEnd) {
  // In the first case the scan finds no fid past the root, answers 288 and caches 304; the next
  // two answers come from the cache, which ends at 336. With 288 and 320 stored, 304 fills a gap
  // and nothing is cached.
  struct Case {
    std::vector<uint32_t> stored;  // besides the root
    std::vector<uint32_t> answers;
    // Zero means that no next fid is cached, so the following call has to look for a gap again.
    // This is the state after an answer that filled a gap.
    uint32_t cache_after;
  } cases[] = {
      {{}, {288, 304, 320}, 336},
      {{288, 320}, {304}, 0},
      {{304}, {288}, 0},
      {{288, 304}, {320, 336}, 352},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    // The source of the previous round is already destroyed here, so its file can be removed and
    // each case starts with the root record alone.
    fs::remove(base_ + "/e/music/.source.db");
    auto source = OpenSource();
    for (uint32_t f : c.stored) AddRecord(source.get(), f, "tune");
    for (uint32_t want : c.answers) {
      uint32_t fid = 0;
      ASSERT_EQ(source->GetDatabase()->AllocateFid(&fid), S_OK);
      EXPECT_EQ(fid, want);
      AddRecord(source.get(), fid, "tune");
    }
    EXPECT_EQ(source->GetDatabase()->next_fid_cache(), c.cache_after);
  }
  // Records {256, 288, 320}: 304 first; once 304 exists the next call scans again, answers 336
  // and caches 352.
  fs::remove(base_ + "/e/music/.source.db");
  auto source = OpenSource();
  AddRecord(source.get(), 288, "tune");
  AddRecord(source.get(), 320, "tune");
  uint32_t fid = 0;
  source->GetDatabase()->AllocateFid(&fid);
  EXPECT_EQ(fid, 304u);
  EXPECT_EQ(source->GetDatabase()->next_fid_cache(), 0u);
  // Not committed yet: a second allocation must not answer 304 again.
  uint32_t second = 0;
  source->GetDatabase()->AllocateFid(&second);
  EXPECT_EQ(second, 336u);
  EXPECT_EQ(source->GetDatabase()->next_fid_cache(), 352u);
  AddRecord(source.get(), 304, "tune");
  AddRecord(source.get(), 336, "tune");
}

// Allocates a fid from inside a commit, after the source's own hook and before the record is
// stored: the moment another thread may allocate while this commit is under way.
class AllocatingHook : public IRecordHook {
 public:
  // The database is borrowed and must outlive the hook, while the hook must outlive the source it
  // is registered with.
  explicit AllocatingHook(FileSourceDatabase* db) : db_(db) {}
  HRESULT OnCommit(IAttributeSet*) override { return db_->AllocateFid(&answer); }
  FileSourceDatabase* db_;
  uint32_t answer = 0;
};

TEST_F(FileSourceTest, AFidBeingCommittedIsNotHandedOutAgain) {
  auto source = OpenSource();
  FileSourceDatabase* db = source->GetDatabase();
  AddRecord(source.get(), 288, "tune");
  AddRecord(source.get(), 320, "tune");
  // Fid 368 keeps the later answers 336 and 352 inside gaps. Without it, 336 would be the end of
  // the fids, 352 would be cached, and the last allocation would not scan the records at all.
  AddRecord(source.get(), 368, "tune");
  uint32_t fid = 0;
  ASSERT_EQ(db->AllocateFid(&fid), S_OK);
  ASSERT_EQ(fid, 304u);
  AllocatingHook hook(db);
  ASSERT_EQ(source->simple_db().AddRecordHook(&hook), S_OK);
  AddRecord(source.get(), 304, "tune");  // 304 is not stored yet while the hooks run
  // At this moment 288, 320 and 368 are stored and 304 is merely reserved, so the next free fid is
  // 336.
  EXPECT_EQ(hook.answer, 336u);
  // The next scan finds 304 stored and drops its reservation; 336 keeps its own.
  ASSERT_EQ(db->AllocateFid(&fid), S_OK);
  EXPECT_EQ(fid, 352u);
  // The two reservations left are 336 and 352: both were handed out and neither has been stored.
  EXPECT_EQ(db->reserved_fid_count(), 2u);
  source.reset();  // before the hook goes
}

// The allocation rule over stored fids, as a walk of the sorted fids from 288 would apply it.
uint32_t RuleAnswer(const std::multiset<uint32_t>& stored, bool* gap) {
  uint32_t candidate = 288;
  for (uint32_t fid : stored) {
    if (candidate < fid) {
      *gap = true;
      return candidate;
    }
    // The maximum keeps the candidate from moving back: 256 + 16 is 272, below the starting value
    // 288. Equal fids in the set leave it unchanged the second time.
    candidate = std::max(candidate, fid + 16);
  }
  *gap = false;
  return candidate;
}

// Allocations, stored records (some at fids off the 16-grid), deletions and reopenings in a
// random order: every allocation answers what the rule gives for the records stored at that
// moment (or the cache, once the rule reached the end), without walking the records again.
TEST_F(FileSourceTest, AllocateFidFollowsTheRuleThroughChanges) {
  auto source = OpenSource();
  source->simple_db().SetFlushOnCommit(false);  // no sync per commit: the test stays fast
  // A multiset, because the random insertions may store the same fid in more than one record.
  std::multiset<uint32_t> stored = {256};
  uint32_t cache = 0;
  // A fixed seed makes each run repeat the same sequence, so a failure at a given step can be
  // reproduced. The unsigned arithmetic wraps by definition.
  uint32_t x = 99;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // The high bits are used because the low bits of this kind of generator repeat after short
    // periods. Values 0 to 4 allocate, 5 to 7 delete, 8 adds a record and 9 reopens. A delete
    // drawn while just the root is left falls through to the reopen branch.
    const uint32_t op = (next() >> 16) % 10;
    if (op < 5) {
      uint32_t fid = 0;
      ASSERT_EQ(source->GetDatabase()->AllocateFid(&fid), S_OK);
      // With a cache the answer is the cached fid and the cache moves on by 16, without regard to
      // records deleted meanwhile. Without one the rule decides, and a cache starts only when no
      // gap was found.
      uint32_t expected = cache;
      if (cache != 0) {
        cache += 16;
      } else {
        bool gap = false;
        expected = RuleAnswer(stored, &gap);
        if (!gap) cache = expected + 16;
      }
      ASSERT_EQ(fid, expected);
      // The fid is stored at once, so no reservation is outstanding at the next step and the model
      // does not need to track any.
      AddRecord(source.get(), fid, "tune");
      stored.insert(fid);
    } else if (op < 8 && stored.size() > 1) {
      // Delete a record other than the root.
      auto it = std::next(stored.begin(), 1 + static_cast<ptrdiff_t>((next() >> 8) % (stored.size() - 1)));
      RefPtr<IAttributeSet> r;
      RefPtr<IQuery> q;
      source->GetDatabase()->CreateQuery(&q);
      q->AddIntTerm("fid", kOpEqual, static_cast<int32_t>(*it));
      ASSERT_EQ(q->Execute(&r), S_OK);
      ASSERT_FALSE(r->IsAtEnd());
      source->Lock();
      ASSERT_EQ(r->Delete(0), S_OK);
      source->Unlock();
      // Erases through the iterator, not by value: one record was deleted, so one copy of the fid
      // may leave the model even when others share it.
      stored.erase(it);
    } else if (op == 8) {
      // Gives multiples of 8 from 288 to 1880. An odd multiplier such as 1 gives 296, which shifts
      // the fids that the rule proposes after it.
      const uint32_t fid = 288 + 8 * ((next() >> 8) % 200);  // half of them off the grid
      AddRecord(source.get(), fid, "tune");
      stored.insert(fid);
    } else {
      // The old source is closed before the new one is built; a plain assignment would open the
      // same file while the old source still had it open.
      source.reset();
      source = OpenSource();
      source->simple_db().SetFlushOnCommit(false);
      cache = 0;  // the cache lives with the source object
    }
  }
}

// A clean close notes the stored fids beside the file; the next source allocates from the note.
// A note that no longer matches the file (another writer changed it) is not used.
TEST_F(FileSourceTest, StoredFidsNotedAtCloseAreUsedOnlyWhileTheFileIsUnchanged) {
  const std::string path = base_ + "/e/music/.source.db";
  {
    auto source = OpenSource();
    AddRecord(source.get(), 288, "tune");
    AddRecord(source.get(), 320, "tune");
  }
  std::string note;
  ASSERT_TRUE(BerkeleyDb::LoadNote(path.c_str(), "fids", &note));
  {
    auto source = OpenSource();
    uint32_t fid = 0;
    ASSERT_EQ(source->GetDatabase()->AllocateFid(&fid), S_OK);
    // The fid is handed out but never stored, so when this source closes the gap at 304 is still
    // there for the next block to fill.
    EXPECT_EQ(fid, 304u);
  }
  {
    // Another writer fills the gap at 304 behind the source's back.
    SimpleDB other;
    // Opened as a bare SimpleDB, without a FileSource on top, so the record is added with no one
    // updating the noted fids.
    ASSERT_EQ(other.Open(path.c_str(), 7), S_OK);
    RefPtr<IAttributeSet> r;
    ASSERT_EQ(other.CreateRecord(&r), S_OK);
    r->Clear();
    r->SetInt(std::string("fid"), 304);
    ASSERT_EQ(r->Commit(), S_OK);
    ASSERT_EQ(other.Close(), S_OK);
  }
  EXPECT_FALSE(BerkeleyDb::LoadNote(path.c_str(), "fids", &note));
  auto source = OpenSource();
  uint32_t fid = 0;
  ASSERT_EQ(source->GetDatabase()->AllocateFid(&fid), S_OK);
  // The file now holds 256, 288, 304 and 320, so the first free fid is 336. An answer of 304 would
  // mean that the outdated note had been used and would duplicate a stored fid.
  EXPECT_EQ(fid, 336u);
}

// A root given as a host path keeps ".source.db" inside the folder, joined by '/'.
TEST_F(FileSourceTest, HostRootKeepsTheDatabaseInsideTheFolder) {
  fs::create_directories(base_ + "/host/music");
  // The two spellings must lead to one path, so the second round opens the file that the first one
  // made.
  for (const std::string& root : {base_ + "/host/music", base_ + "/host/music/"}) {
    FileSource source(root, 0, "");
    ASSERT_EQ(source.Open(), S_OK);
    EXPECT_EQ(source.database_path(), base_ + "/host/music/.source.db");
  }
  EXPECT_TRUE(fs::exists(base_ + "/host/music/.source.db"));
  // On the host a backslash is an ordinary character in a file name, so joining with it would
  // create an oddly named file beside the folder instead of one inside it.
  EXPECT_FALSE(fs::exists(base_ + "/host/music\\.source.db"));
}

// A file the btree library refuses sets the inconsistency flag: the source is dropped, the
// file removed with it, and the next open builds a new database.
TEST_F(FileSourceTest, AFileTheLibraryRefusesIsRebuilt) {
  const std::string path = base_ + "/e/music/.source.db";
  WriteFile(path, "abc");
  {
    // Built directly because OpenSource expects success. The refused file is not replaced within
    // the same Open; removal waits for the destructor.
    FileSource source("E:\\music", 0, "");
    EXPECT_EQ(source.Open(), HResultFromErrno(EINVAL));
    EXPECT_TRUE(source.simple_db().IsInconsistent());
  }
  EXPECT_FALSE(fs::exists(path));
  bool created = false;
  auto again = OpenSource(&created);
  EXPECT_TRUE(created);
  EXPECT_EQ(Fids(again.get()), std::vector<uint32_t>{256});
}

TEST_F(FileSourceTest, OpenRecordRefusesMalformedFids) {
  auto source = OpenSource();
  RefPtr<IAttributeSet> r;
  // 240 lies below the root, 257 is not a multiple of 16, 272 falls between the root and the first
  // allocated fid, and 288 is well formed but has no record yet.
  for (int32_t fid : {0, 240, 257, 272, 288}) {
    EXPECT_EQ(source->GetDatabase()->OpenRecord(fid, &r), E_NOT_FOUND) << fid;
  }
  EXPECT_EQ(source->GetDatabase()->OpenRecord(256, &r), S_OK);
}

TEST_F(FileSourceTest, PlaylistsGetUniqueTitlesEntriesAndTheirParent) {
  auto source = OpenSource();
  FileSourceDatabase* db = source->GetDatabase();
  AddRecord(source.get(), 288, "tune", "E:\\music\\a.mp3", "A");
  AddRecord(source.get(), 304, "tune", "E:\\music\\b.mp3", "B");
  source->Lock();  // write-back off: no playlist writer is needed
  uint32_t mix = 0, mix2 = 0, mix3 = 0;
  // 9999 * 16 is 159984, a multiple of 16 with no record behind it, placed in the middle to show
  // that the members around it keep their order.
  const std::vector<uint32_t> members = {288, 9999 * 16, 304};
  ASSERT_EQ(db->CreatePlaylist("Mix", 256, &mix, 5, &members, nullptr), S_OK);
  ASSERT_EQ(db->CreatePlaylist("Mix", 256, &mix2, 5, nullptr, nullptr), S_OK);
  // The limit of 5 characters leaves room for "Mix 2". With 4 the number still has to fit, so the
  // base title is cut to "Mi" and the result is "Mi 2".
  ASSERT_EQ(db->CreatePlaylist("Mix", 256, &mix3, 4, nullptr, nullptr), S_OK);
  source->Unlock();
  EXPECT_EQ(mix, 320u);
  EXPECT_EQ(mix2, 336u);
  // A missing record gives "?", so the comparison fails with a readable message instead of using a
  // null pointer.
  auto title = [&](uint32_t fid) {
    RefPtr<IAttributeSet> r;
    db->OpenRecord(static_cast<int32_t>(fid), &r);
    return r ? r->GetString(std::string("title")) : std::string("?");
  };
  EXPECT_EQ(title(mix), "Mix");
  EXPECT_EQ(title(mix2), "Mix 2");
  EXPECT_EQ(title(mix3), "Mi 2");
  // The missing member was dropped; generations come from the members' records.
  EXPECT_EQ(Entries(source.get(), mix), (std::vector<PlaylistEntry>{{288, 289}, {304, 305}}));
  const std::vector<PlaylistEntry> root = Entries(source.get(), 256);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].fid, mix);
  EXPECT_EQ(root[2].fid, mix3);

  // With the limit at 1, the two entries given below are cut to the first, 304. The call still
  // reports success.
  db->SetPlaylistLengthLimit(1);
  source->Lock();
  EXPECT_EQ(db->SetPlaylistEntries({304, 288}, mix), S_OK);
  EXPECT_EQ(db->SetPlaylistEntries({288}, 288 + 4096), E_NOT_FOUND);
  source->Unlock();
  EXPECT_EQ(Entries(source.get(), mix), (std::vector<PlaylistEntry>{{304, 305}}));
}

TEST_F(FileSourceTest, ListenersHearCommitsAndDeletes) {
  auto source = OpenSource();
  RecordingListener a, b;
  source->AddListener(&a);
  source->AddListener(&b);
  // Registered a second time on purpose: one listener is then told twice of each change, which
  // gives the six calls expected below.
  source->AddListener(&a);
  AddRecord(source.get(), 288, "tune");
  AddRecord(source.get(), 304, "playlist");
  // Every listener hears of the change before any hears of the playlist.
  EXPECT_EQ(a.calls, (std::vector<std::string>{"changed 288", "changed 288", "changed 304", "changed 304",
                                               "playlist 304", "playlist 304"}));
  source->RemoveListener(&a);
  RefPtr<IAttributeSet> r;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(288, &r), S_OK);
  source->Lock();
  EXPECT_EQ(r->Delete(0), S_OK);
  source->Unlock();
  // Still six, so one RemoveListener call dropped both registrations of this listener before the
  // delete.
  EXPECT_EQ(a.calls.size(), 6u);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"changed 288", "changed 304", "playlist 304", "deleted 288"}));
}

TEST_F(FileSourceTest, TagWriteBackOutsideLockOnlyAndNeverInternalColumns) {
  auto source = OpenSource();
  WriteFile(base_ + "/e/music/a.aac", "0123456789");
  AddRecord(source.get(), 288, "tune", "E:\\music\\a.aac", "Old");
  RefPtr<IAttributeSet> r;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(288, &r), S_OK);
  r->SetString(std::string("title"), "New");
  r->SetString(std::string("state"), "changed");
  r->SetString(std::string("image_path"), "E:\\music\\a.jpg");
  r->SetBinary(std::string("cd_toc"), "\x01\x02", 2);

  // No handler serves ".aac": the commit is refused and the record stays as it was.
  EXPECT_EQ(r->Commit(), E_NO_MEDIA_HANDLER);
  RefPtr<IAttributeSet> stored;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(288, &stored), S_OK);
  EXPECT_EQ(stored->GetString(std::string("title")), "Old");

  source->SetWriterFactory(&kFakeWriters);
  // The same attribute set is committed again: the refused commit kept its pending changes, so the
  // title need not be set a second time.
  ASSERT_EQ(r->Commit(), S_OK);
  EXPECT_EQ(g_log.tag_writes, 1);
  EXPECT_EQ(g_log.tag_path, "E:\\music\\a.aac");
  bool saw_title = false;
  for (const auto& [name, value] : g_log.tags) {
    EXPECT_NE(name, "state");
    EXPECT_NE(name, "fid_generation");
    EXPECT_NE(name, "image_path");
    EXPECT_NE(name, "cd_toc");
    // Stores the result of the comparison, so a title handed over with the old text leaves the
    // flag false.
    if (name == "title") saw_title = value == "New";
  }
  EXPECT_TRUE(saw_title);
  ASSERT_EQ(source->GetDatabase()->OpenRecord(288, &stored), S_OK);
  EXPECT_EQ(stored->GetString(std::string("title")), "New");
  // The length is the size in bytes of the file written at the start, ten digits.
  EXPECT_EQ(stored->GetInt(std::string("length")), 10);

  // Inside Lock the same commit only stores the record.
  r->SetString(std::string("title"), "Newer");
  source->Lock();
  ASSERT_EQ(r->Commit(), S_OK);
  source->Unlock();
  EXPECT_EQ(g_log.tag_writes, 1);

  // A path outside the roots is refused.
  r->SetString(std::string("path"), "E:\\elsewhere\\a.mp3");
  EXPECT_EQ(r->Commit(), E_ACCESSDENIED);
  // The text begins with the root, but resolving the two dots gives E:\a.mp3, which lies outside
  // it. A plain comparison of prefixes would let this path through.
  r->SetString(std::string("path"), "E:\\music\\..\\a.mp3");
  EXPECT_EQ(r->Commit(), E_ACCESSDENIED);
  EXPECT_EQ(g_log.tag_writes, 1);
}

TEST_F(FileSourceTest, ARenamedTrackTakesItsCoverImageAlong) {
  FileSource source("E:\\music", kFsoCoverImages, "");
  ASSERT_EQ(source.Open(), S_OK);
  source.SetWriterFactory(&kFakeWriters);
  // The track already has its new name while the image still has the old one, as after a rename;
  // the commit brings the image into line.
  WriteFile(base_ + "/e/music/new.mp3", "audio");
  WriteFile(base_ + "/e/music/old.jpg", "image");
  AddRecord(&source, 288, "tune", "E:\\music\\new.mp3");
  RefPtr<IAttributeSet> r;
  ASSERT_EQ(source.GetDatabase()->OpenRecord(288, &r), S_OK);
  r->SetInt(std::string("options"), 2 << 12);
  r->SetString(std::string("image_path"), "E:\\music\\old.jpg");
  ASSERT_EQ(r->Commit(), S_OK);
  // The image takes the track's path with its own extension, and the set that was committed shows
  // the new value without being opened again.
  EXPECT_EQ(r->GetString(std::string("image_path")), "E:\\music\\new.jpg");
  EXPECT_TRUE(fs::exists(base_ + "/e/music/new.jpg"));
  // A missing image: the record forgets it.
  r->SetString(std::string("image_path"), "E:\\music\\gone.jpg");
  ASSERT_EQ(r->Commit(), S_OK);
  EXPECT_EQ(r->GetString(std::string("image_path")), "");
  EXPECT_EQ(r->GetInt(std::string("options")), 0);
}

TEST_F(FileSourceTest, AnotherThreadsCommitIsWrittenBackWhileLockIsHeld) {
  auto source = OpenSource();
  source->SetWriterFactory(&kFakeWriters);
  WriteFile(base_ + "/e/music/a.mp3", "x");
  AddRecord(source.get(), 288, "tune", "E:\\music\\a.mp3", "Old");
  std::promise<void> written;
  g_log.tag_written = &written;
  RefPtr<IAttributeSet> r;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(288, &r), S_OK);
  r->SetString(std::string("title"), "Theirs");
  source->Lock();
  // Lock turns the write-back off for the thread that holds it. This commit comes from another
  // thread, so its tags must still be written.
  std::thread other([&] { EXPECT_EQ(r->Commit(), S_OK); });
  // The hook runs before the database lock is taken, so the write happens while we hold it.
  // (Bounded only so that a regression fails instead of hanging.)
  EXPECT_EQ(written.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Released before the join: the other thread needs the database lock to store its record, so
  // joining first would leave both threads waiting.
  source->Unlock();
  other.join();
  EXPECT_EQ(g_log.tag_writes, 1);
  // The promise is a local variable, so the global pointer to it is cleared before it goes out of
  // scope.
  g_log.tag_written = nullptr;
}

TEST_F(FileSourceTest, PlaylistWriteBackNamesNewFilesAndSkipsTheRoot) {
  auto source = OpenSource();
  source->SetWriterFactory(&kFakeWriters);
  AddRecord(source.get(), 288, "tune", "E:\\music\\a.mp3", "A");
  RefPtr<IAttributeSet> root;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(256, &root), S_OK);
  root->SetString(std::string("title"), "Root");
  ASSERT_EQ(root->Commit(), S_OK);
  // The root was committed outside Lock with a writer at hand, so the zero shows that the root
  // itself is left out of the write-back.
  EXPECT_EQ(g_log.playlist_writes, 0);

  RefPtr<IAttributeSet> r;
  ASSERT_EQ(source->GetDatabase()->CreateRecord(&r), S_OK);
  r->Clear();
  r->SetInt(std::string("fid"), 304);
  r->SetString(std::string("type"), "playlist");
  r->SetString(std::string("title"), "Road / Trip");
  // Fid 4096 has no record and is left out of the written file. The generation 1 differs from the
  // 289 stored with record 288, yet that entry is still written.
  StorePlaylistAttribute(r.get(), {{288, 1}, {4096, 0}});
  ASSERT_EQ(r->Commit(), S_OK);
  EXPECT_EQ(g_log.playlist_writes, 1);
  // The slash cannot be part of a file name and is dropped while the spaces on both sides stay,
  // hence the two spaces in the middle.
  EXPECT_EQ(g_log.playlist_path, "E:\\music\\Road  Trip.m3u");
  EXPECT_EQ(g_log.playlist_entries, std::vector<std::string>{"E:\\music\\a.mp3|A"});
  RefPtr<IAttributeSet> stored;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(304, &stored), S_OK);
  EXPECT_EQ(stored->GetString(std::string("path")), "E:\\music\\Road  Trip.m3u");
  EXPECT_EQ(stored->GetInt(std::string("length")), 8);
}

TEST_F(FileSourceTest, DeletingMovesTheFileToTheTrashOutsideLockOnly) {
  auto source = OpenSource();
  WriteFile(base_ + "/e/music/a.mp3", "a");
  WriteFile(base_ + "/e/music/b.mp3", "b");
  WriteFile(base_ + "/e/outside.mp3", "o");
  AddRecord(source.get(), 288, "tune", "E:\\music\\a.mp3");
  AddRecord(source.get(), 304, "tune", "E:\\music\\b.mp3");
  AddRecord(source.get(), 320, "tune", "E:\\outside.mp3");
  AddRecord(source.get(), 336, "tune", "E:\\music\\gone.mp3");
  // The lambda deletes one record with or without Lock and returns the result of Delete; if the
  // record could not be opened it returns E_FAIL instead of using a null pointer.
  auto remove = [&](uint32_t fid, bool locked) {
    RefPtr<IAttributeSet> r;
    EXPECT_EQ(source->GetDatabase()->OpenRecord(static_cast<int32_t>(fid), &r), S_OK);
    if (locked) source->Lock();
    const HRESULT hr = r ? r->Delete(0) : E_FAIL;
    if (locked) source->Unlock();
    return hr;
  };
  EXPECT_EQ(remove(288, false), S_OK);
  EXPECT_FALSE(fs::exists(base_ + "/e/music/a.mp3"));
  EXPECT_TRUE(fs::exists(base_ + "/home/.local/share/Trash/files/a.mp3"));
  EXPECT_EQ(remove(304, true), S_OK);
  // Under Lock the record is removed and its file stays where it was.
  EXPECT_TRUE(fs::exists(base_ + "/e/music/b.mp3"));
  EXPECT_EQ(remove(320, false), E_ACCESSDENIED);
  EXPECT_TRUE(fs::exists(base_ + "/e/outside.mp3"));
  EXPECT_EQ(remove(336, false), S_OK);  // the file is gone already: only the record goes
  // The root record names the music folder itself, which is never trashed.
  EXPECT_EQ(remove(256, false), E_ACCESSDENIED);
  EXPECT_TRUE(fs::exists(base_ + "/e/music"));
  // The two refused deletions kept their records: the root 256 and 320, whose file lies outside
  // the music folder.
  EXPECT_EQ(Fids(source.get()), (std::vector<uint32_t>{256, 320}));
}

TEST_F(FileSourceTest, LookupOpensTheRecordsFileAndNameRoom) {
  auto source = OpenSource();
  WriteFile(base_ + "/e/music/a.mp3", "payload");
  AddRecord(source.get(), 288, "tune", "E:\\music\\a.mp3");
  std::unique_ptr<ISeekableStream> stream;
  ASSERT_EQ(source->GetLookup()->OpenFile(288, &stream), S_OK);
  char buf[16] = {};
  uint32_t n = 0;
  stream->Read(buf, sizeof buf, &n);
  // The string is built from the byte count, as the stream is not expected to end the 7 bytes of
  // text with a zero.
  EXPECT_EQ(std::string(buf, n), "payload");
  EXPECT_EQ(source->GetLookup()->OpenFile(304, &stream), E_FAIL);
  // 266 - len("E:\music\0123456789.m3u")
  EXPECT_EQ(source->GetPlaylistNameRoom(), 266 - 23);
  EXPECT_FALSE(source->TestOptionBits());
  EXPECT_TRUE(FileSource("E:\\", kFsoFolderRecords, "").TestOptionBits());
  // Asking for folder records switches on the nested option too, so the options read back differ
  // from those passed in.
  EXPECT_EQ(FileSource("E:\\", kFsoFolderRecords, "").options(), uint32_t{kFsoFolderRecords | kFsoNested});
}

TEST_F(FileSourceTest, PlayerContentDatabaseOverTheDrives) {
  fs::create_directories(base_ + "/f");
  host::DriveEntry f;
  f.letter = 'F';
  f.root = base_ + "/f";
  host::DriveMap::Instance().SetDrive(f);

  std::unique_ptr<FileSource> source;
  // An empty cache path gives a database with no file, so nothing is created on the drives.
  ASSERT_EQ(OpenPlayerContentDatabase({"E:\\", "F:\\"}, "", &source), S_OK);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->options(), 0x5Au);
  EXPECT_EQ(source->roots(), (std::vector<std::string>{"E:\\", "F:\\"}));
  EXPECT_TRUE(source->database_path().empty());
  EXPECT_FALSE(fs::exists(base_ + "/e/.source.db"));

  const std::string cache = base_ + "/home/player.db";
  // The pointer still holds the first source; the call replaces it with the new one.
  ASSERT_EQ(OpenPlayerContentDatabase({"E:\\"}, cache, &source), S_OK);
  EXPECT_EQ(source->options(), 0x0Au);
  EXPECT_TRUE(fs::exists(cache));

  // The folder does not exist, and an explicit cache path does not fall back to HOME even though
  // HOME is set here. The failure also empties the pointer, so the earlier source is not left in
  // it.
  EXPECT_NE(OpenPlayerContentDatabase({"E:\\"}, base_ + "/none/player.db", &source), S_OK);
  EXPECT_FALSE(source);
}

}  // namespace
}  // namespace ostak

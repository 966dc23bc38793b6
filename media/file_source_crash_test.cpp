// Crash test of the music file database: a child process builds or extends a database and is
// killed with SIGKILL at a random point; the file must reopen consistent, with its root record,
// holding every commit but those of the batch that was being gathered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/btree_check.h"
#include "media/file_source.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// Index ids of one batch in the child (small, so that a few hundred records span many batches).
constexpr size_t kBatchIds = 1500;
// Every record has a key in each of the 33 indexes: a batch holds at most this many records.
constexpr uint32_t kRecordsPerBatch = kBatchIds / 33 + 1;

uint32_t FidOf(uint32_t n) { return 288 + 16 * n; }

class FileSourceCrashTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "media_crash_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl + "/music";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(fs::path(root_).parent_path()); }

  std::string DatabasePath() const { return root_ + "/.source.db"; }

  // In the child: opens the source and commits records first, first + 1, ... (with the
  // write-back off), reporting the count of finished commits through the pipe after each one.
  [[noreturn]] void Build(uint32_t first, uint32_t count, int report) {
    FileSource source(root_, 0, "");
    // With the smallest page cache the library also writes pages between two Syncs: those
    // rounds go through the journal's recovery.
    if (small_cache_) source.simple_db().SetCacheSize(0);
    if (Failed(source.Open())) _exit(1);
    source.simple_db().SetBatchLimit(kBatchIds);
    for (uint32_t n = first; n < first + count; ++n) {
      RefPtr<IAttributeSet> r;
      if (Failed(source.GetDatabase()->CreateRecord(&r))) _exit(2);
      r->Clear();
      r->SetInt(std::string("fid"), static_cast<int32_t>(FidOf(n)));
      r->SetString(std::string("type"), "tune");
      r->SetString(std::string("path"), root_ + "/track " + std::to_string(n) + ".mp3");
      r->SetString(std::string("title"), "Title " + std::to_string(n));
      r->SetString(std::string("artist"), "Artist " + std::to_string(n % 37));
      r->SetString(std::string("source"), "Album " + std::to_string(n % 101));
      r->SetInt(std::string("tracknr"), static_cast<int32_t>(n % 12 + 1));
      r->SetString(std::string("comment"), std::string(3000, static_cast<char>('a' + n % 26)));
      source.Lock();
      const HRESULT hr = r->Commit();
      source.Unlock();
      if (Failed(hr)) _exit(3);
      const uint32_t done = n + 1;
      if (write(report, &done, sizeof done) != sizeof done) _exit(4);
    }
    _exit(Succeeded(source.simple_db().Close()) ? 0 : 5);
  }

  // Runs Build in a child and kills it once it has reported `after` commits (0: at once),
  // after a further random delay (`after` beyond the last commit: no kill). Answers the last
  // count the child reported.
  uint32_t BuildAndKill(uint32_t first, uint32_t count, uint32_t after, uint32_t delay_us) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      Build(first, count, fds[1]);
    }
    close(fds[1]);
    uint32_t reported = first;
    uint32_t value = 0;
    while (reported < after && read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    if (after <= first + count) {  // otherwise the child runs to its end and closes the file
      usleep(delay_us);
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    close(fds[0]);
    return reported;
  }

  // Reopens the database: it must open as it stands (no rebuild) with the root record, pass the
  // page check, read without damage, and hold records 0 .. m-1 exactly. Answers m.
  uint32_t Reopen() {
    FileSource source(root_, 0, "");
    bool created = false;
    EXPECT_EQ(source.Open(&created), S_OK);
    EXPECT_FALSE(source.simple_db().IsInconsistent());
    RefPtr<IAttributeSet> root;
    EXPECT_EQ(source.GetDatabase()->OpenRecord(256, &root), S_OK);
    RefPtr<IQuery> q;
    source.GetDatabase()->CreateQuery(&q);
    q->AddOrderColumn("fid");
    RefPtr<IAttributeSet> set;
    EXPECT_EQ(q->Execute(&set), S_OK);
    std::vector<uint32_t> fids;
    for (; set && !set->IsAtEnd(); set->MoveNext())
      fids.push_back(static_cast<uint32_t>(set->GetInt(std::string("fid"))));
    size_t scanned = 0;  // every record also by a walk over the record keys
    RefPtr<IQuery> all;
    source.GetDatabase()->CreateQuery(&all);
    RefPtr<IAttributeSet> rs;
    EXPECT_EQ(all->Execute(&rs), S_OK);
    for (; rs && !rs->IsAtEnd(); rs->MoveNext()) ++scanned;
    EXPECT_FALSE(source.simple_db().IsInconsistent());
    EXPECT_EQ(scanned, fids.size());
    EXPECT_FALSE(fids.empty());
    if (fids.empty()) return 0;
    EXPECT_EQ(fids.front(), 256u);
    for (size_t i = 1; i < fids.size(); ++i) EXPECT_EQ(fids[i], FidOf(static_cast<uint32_t>(i - 1)));
    source.simple_db().Close();
    EXPECT_EQ(CheckBtreeFile(DatabasePath().c_str()), S_OK);
    return static_cast<uint32_t>(fids.size() - 1);
  }

  std::string root_;
  bool small_cache_ = false;
};

// The first session of a new database gathers its commits and writes them in batches: a kill
// anywhere (also while the schema is being built) loses at most the batch being gathered.
TEST_F(FileSourceCrashTest, NewDatabaseKilledAtRandomPoints) {
  std::mt19937 rng(1711);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove(DatabasePath());
    small_cache_ = round % 2 == 1;
    const uint32_t after = round == 0 ? 0 : std::uniform_int_distribution<uint32_t>(20, 380)(rng);
    const uint32_t delay = std::uniform_int_distribution<uint32_t>(0, 3000)(rng);
    const uint32_t reported = BuildAndKill(0, 400, after, delay);
    const uint32_t kept = Reopen();
    EXPECT_LE(kept, reported + 1);  // the commit under way may have reached the file
    EXPECT_LE(reported, kept + kRecordsPerBatch) << "kept " << kept << " of " << reported;
  }
}

// A database that already has records syncs every commit: a kill loses at most the commit
// under way.
TEST_F(FileSourceCrashTest, ExistingDatabaseKilledAtRandomPoints) {
  BuildAndKill(0, 100, 101, 0);  // runs to its end: 100 records, a clean close
  ASSERT_EQ(Reopen(), 100u);
  std::mt19937 rng(2203);
  uint32_t have = 100;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    small_cache_ = round % 2 == 0;
    const uint32_t after = have + std::uniform_int_distribution<uint32_t>(1, 40)(rng);
    const uint32_t delay = std::uniform_int_distribution<uint32_t>(0, 2000)(rng);
    const uint32_t reported = BuildAndKill(have, 60, after, delay);
    const uint32_t kept = Reopen();
    EXPECT_GE(kept, reported);
    EXPECT_LE(kept, reported + 1);
    have = kept;
  }
}

}  // namespace
}  // namespace ostak

// Rescans into an existing music database on disk: the files added are committed in batches
// (the syncs are counted by this program's own fsync and fdatasync, which the store and its
// library call), and a rescan killed with SIGKILL at a random point leaves a consistent file
// that holds every record of the finished batches, each with its index keys, and nothing of
// the batch being gathered but what a batch end wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/attribute_set.h"
#include "core/paths.h"
#include "db/btree_check.h"
#include "db/database.h"
#include "media/file_scan.h"
#include "media/file_source.h"
#include "testing/temp_dir.h"

namespace {
std::atomic<int> g_syncs{0};
}  // namespace

// Every sync of this process, whoever asks for it (the store's library included).
extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1);
  return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  g_syncs.fetch_add(1);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace ostak {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOptions = kFsoPlaylistFiles | kFsoNoRid;
// Index ids of one batch in the crash child: every track has keys in the 33 indexes (one
// per index here), so a batch holds about this many records.
constexpr size_t kBatchIds = 330;
constexpr uint32_t kRecordsPerBatch = kBatchIds / 33 + 1;

// Reports each record the rescan adds, by count, through a pipe.
class AddedReporter : public IMediaSourceListener {
 public:
  explicit AddedReporter(int fd) : fd_(fd) {}
  void OnRecordChanged(uint32_t) override {}
  void OnRecordDeleted(uint32_t) override {}
  void OnPlaylistChanged(uint32_t) override {}
  void OnRecordAdded(uint32_t) override {
    ++added_;
    if (write(fd_, &added_, sizeof added_) != sizeof added_) _exit(4);
  }

 private:
  int fd_;
  uint32_t added_ = 0;
};

class FileScanCrashTest : public testing::Test {
 protected:
  std::string Music() const { return (dir_.path() / "Music").string(); }
  // Track i lies in folder i / 10; the walk visits them in the order of i.
  std::string Relative(int i) const {
    char name[64];
    std::snprintf(name, sizeof name, "Artist %03d/Track %04d.mp3", i / 10, i);
    return name;
  }
  std::string Library(int i) const {
    std::string path = LibraryPathOf(Music() + "/" + Relative(i));
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
  }
  void AddTracks(int from, int to) {
    for (int i = from; i < to; ++i) {
      const fs::path target = fs::path(Music()) / Relative(i);
      fs::create_directories(target.parent_path());
      fs::copy_file(std::string(OSTAK_TEST_DATA_DIR) + "/mp3/v23_full.mp3", target);
    }
  }

  // The tracks of the database, by path; checks on the way that the file opens as it stands,
  // passes the page check, and that every record is found through its path and fid keys.
  std::map<std::string, int32_t> CheckedTracks() {
    std::map<std::string, int32_t> tracks;
    {
      FileSource source(Music(), kOptions, "");
      bool created = true;
      EXPECT_EQ(source.Open(&created), S_OK);
      EXPECT_FALSE(created);
      RefPtr<IQuery> all;
      RefPtr<IAttributeSet> set;
      EXPECT_EQ(source.GetDatabase()->CreateQuery(&all), S_OK);
      EXPECT_EQ(all->Execute(&set), S_OK);
      bool root = false;
      for (; set && !set->IsAtEnd(); set->MoveNext()) {
        const int32_t fid = set->GetInt("fid");
        const std::string path = set->GetString("path");
        root = root || fid == 256;
        RefPtr<IAttributeSet> by_fid;
        EXPECT_EQ(source.GetDatabase()->OpenRecord(fid, &by_fid), S_OK) << path;
        RefPtr<IQuery> q;
        RefPtr<IAttributeSet> by_path;
        EXPECT_EQ(source.GetDatabase()->CreateQuery(&q), S_OK);
        EXPECT_EQ(q->AddStringTerm("path", kOpEqual, path), S_OK);
        EXPECT_EQ(q->Execute(&by_path), S_OK);
        EXPECT_TRUE(by_path && !by_path->IsAtEnd() && by_path->GetInt("fid") == fid) << path;
        if (set->GetString("type") == "tune") tracks[path] = fid;
      }
      EXPECT_TRUE(root);
      EXPECT_FALSE(source.simple_db().IsInconsistent());
    }
    EXPECT_EQ(CheckBtreeFile((Music() + "/.source.db").c_str()), S_OK);
    return tracks;
  }

  // The tracks are exactly 0 .. n-1 (the walk's first n files); answers n.
  int PrefixLength(const std::map<std::string, int32_t>& tracks, int limit) {
    int n = 0;
    while (n < limit && tracks.count(Library(n))) ++n;
    EXPECT_EQ(static_cast<size_t>(n), tracks.size()) << "the records kept are not the walk's first files";
    return n;
  }

  test_support::TempDir dir_{"file_scan_crash"};
};

// A rescan adding 200 files to a database of 20 writes them in one batch: a handful of syncs at
// its end, not one per file; an unchanged rescan syncs nothing.
TEST_F(FileScanCrashTest, ARescanIntoAnExistingDatabaseSyncsPerBatch) {
  AddTracks(0, 20);
  {
    FileSource source(Music(), kOptions, "");
    ASSERT_EQ(source.Open(), S_OK);
    ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  }
  AddTracks(20, 220);
  FileSource source(Music(), kOptions, "");
  ASSERT_EQ(source.Open(), S_OK);
  const int before = g_syncs.load();
  ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  const int syncs = g_syncs.load() - before;
  EXPECT_GE(syncs, 1);  // the end of the rescan reaches the disk
  EXPECT_LE(syncs, 8) << "a sync per file";

  const int unchanged = g_syncs.load();
  ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  EXPECT_EQ(g_syncs.load(), unchanged);

  // A commit by another caller keeps its own sync.
  RefPtr<IAttributeSet> record;
  ASSERT_EQ(source.GetDatabase()->OpenRecord(256, &record), S_OK);
  ASSERT_EQ(record->SetString("comment", "changed"), S_OK);
  const int one = g_syncs.load();
  ASSERT_EQ(record->Commit(), S_OK);
  EXPECT_GE(g_syncs.load(), one + 1);
  source.simple_db().Close();
  EXPECT_EQ(CheckedTracks().size(), 220u);
}

// Rounds of a child rescanning the folder into the database and being killed after a random
// number of added records plus a random delay. Each reopening finds the file consistent, every
// record with its keys, the tracks a prefix of the walk that lacks at most one batch of what
// the child had committed; the next round goes on from there.
TEST_F(FileScanCrashTest, ARescanKilledAtRandomPointsLosesAtMostTheBatchBeingGathered) {
  constexpr int kFiles = 400;
  AddTracks(0, 20);
  {
    FileSource source(Music(), kOptions, "");
    ASSERT_EQ(source.Open(), S_OK);
    ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  }
  AddTracks(20, kFiles);
  std::mt19937 rng(2511);
  int have = 20;
  for (int round = 0; round < 5 && have < kFiles; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      FileSource source(Music(), kOptions, "");
      if (Failed(source.Open())) _exit(1);
      source.simple_db().SetBatchLimit(kBatchIds);
      AddedReporter reporter(fds[1]);
      source.AddListener(&reporter);
      _exit(Succeeded(source.Rescan(nullptr, 0, 0)) ? 0 : 2);
    }
    close(fds[1]);
    const uint32_t after = std::uniform_int_distribution<uint32_t>(1, 90)(rng);
    uint32_t reported = 0, value = 0;
    while (reported < after && read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    usleep(std::uniform_int_distribution<uint32_t>(0, 3000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], &value, sizeof value) == sizeof value) reported = value;
    close(fds[0]);

    const int kept = PrefixLength(CheckedTracks(), kFiles) - have;
    EXPECT_LE(kept, static_cast<int>(reported) + 1);  // the commit under way may have reached the file
    EXPECT_LE(static_cast<int>(reported), kept + static_cast<int>(kRecordsPerBatch))
        << "kept " << kept << " of " << reported;
    have += kept;
  }
  // A rescan after the last kill records the rest.
  {
    FileSource source(Music(), kOptions, "");
    ASSERT_EQ(source.Open(), S_OK);
    ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  }
  EXPECT_EQ(PrefixLength(CheckedTracks(), kFiles), kFiles);
}

}  // namespace
}  // namespace ostak

// Folder scanning: the walk order and its end on link loops, and rescans of a small tree of
// tagged MP3 files through a FileSource: records made, kept, refreshed and deleted, the root
// playlist, playlists kept inside the roots, unreadable folders and bad files.
#include "media/file_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/attribute_bag.h"
#include "core/attribute_set.h"
#include "core/paths.h"
#include "core/text.h"
#include "db/database.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "media/file_source.h"
#include "media/handler_factory.h"
#include "media/playlist_blob.h"
#include "testing/audio_tags.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string Mp3Sample() { return std::string(OSTAK_TEST_DATA_DIR) + "/mp3/v23_full.mp3"; }

class Recorder : public IScanCallback {
 public:
  HRESULT OnFile(const std::string& path, const std::string&) override {
    calls.push_back("file " + path);
    return S_OK;
  }
  HRESULT OnEnterDirectory(const std::string& path, const std::string&) override {
    calls.push_back("enter " + path);
    return S_OK;
  }
  HRESULT OnDirectory(const std::string& path, const std::string&) override {
    calls.push_back("leave " + path);
    return S_OK;
  }
  std::vector<std::string> calls;
};

// Counts the commits the scan makes and answers progress as told.
class Listener : public IMediaSourceListener {
 public:
  void OnRecordChanged(uint32_t fid) override { ++changed[fid]; }
  void OnRecordDeleted(uint32_t fid) override { deleted.push_back(fid); }
  void OnRecordAdded(uint32_t) override {}
  void OnPlaylistChanged(uint32_t) override {}
  std::map<uint32_t, int> changed;
  std::vector<uint32_t> deleted;
};

class Sink : public IRescanSink {
 public:
  HRESULT OnProgress(const std::string&, uint32_t, uint32_t) override { return progress_answer; }
  HRESULT OnFileError(const std::string& path, HRESULT) override {
    errors.push_back(path);
    return S_OK;
  }
  HRESULT OnRecord(IAttributeSet* record) override {
    records.push_back(record->GetString("path"));
    return S_OK;
  }
  HRESULT progress_answer = S_OK;
  std::vector<std::string> errors;
  std::vector<std::string> records;
};

// The shared mapped drive E:, left empty: the tests make the tree the scan walks.
class FileScanTest : public test_support::MusicDriveTest {
 protected:
  FileScanTest() : MusicDriveTest("file_scan", "") {}
  void TearDown() override {
    SetScanListFaultForTesting(nullptr);
    MusicDriveTest::TearDown();
  }

  // The host path of "E:\<name>".
  fs::path Host(const std::string& name) { return dir_.path() / "e" / name; }
  void Track(const std::string& name) {
    fs::create_directories(Host(name).parent_path());
    fs::copy_file(Mp3Sample(), Host(name), fs::copy_options::overwrite_existing);
  }
  std::unique_ptr<FileSource> Open(uint32_t options) {
    auto source = std::make_unique<FileSource>("E:\\", options | kFsoTemporary | kFsoNoRid, "");
    EXPECT_EQ(source->Open(), S_OK);
    source->AddListener(&listener_);
    return source;
  }
  // path -> fid of every record.
  std::map<std::string, int32_t> Records(FileSource* source) {
    std::map<std::string, int32_t> out;
    RefPtr<IQuery> q;
    RefPtr<IAttributeSet> all;
    EXPECT_EQ(source->GetDatabase()->CreateQuery(&q), S_OK);
    EXPECT_EQ(q->Execute(&all), S_OK);
    while (all && !all->IsAtEnd()) {
      out[all->GetString("path")] = all->GetInt("fid");
      all->MoveNext();
    }
    return out;
  }

  Listener listener_;
};

TEST_F(FileScanTest, WalkVisitsFoldersFirstThenFilesByPathIgnoringCaseAndEndsOnLinkLoops) {
  Track("b.mp3");
  Track("A.mp3");
  Track("z/c.mp3");
  fs::create_directory_symlink(Host("z"), Host("z/loop"));
  fs::create_directory_symlink(dir_.path() / "e", Host("z/up"));
  Recorder r;
  ASSERT_EQ(ScanDirectoryTree(&r, "E:\\", kScanReportFolder | kScanSkipHidden), S_OK);
  EXPECT_THAT(r.calls, ElementsAre("enter E:\\", "enter E:\\z", "file E:\\z\\c.mp3", "leave E:\\z", "file E:\\A.mp3",
                                   "file E:\\b.mp3", "leave E:\\"));
}

TEST_F(FileScanTest, RescanRecordsKeepsRefreshesAndDeletes) {
  Track("Music/a.mp3");
  Track("Music/b.mp3");
  fs::copy_file(test_support::AudioData("tagged.wav"), Host("Music/Song.WAV"));
  Track("Music/x.mp4");
  auto source = Open(kFsoPlaylistFiles);
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  auto first = Records(source.get());
  EXPECT_EQ(first.size(), 3u);  // a, b and the root playlist; no wav, no mp4
  ASSERT_TRUE(first.count("E:\\Music\\a.mp3"));
  const int32_t fid_a = first["E:\\Music\\a.mp3"];

  // Unchanged: no record is committed again, none deleted.
  listener_.changed.clear();
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  EXPECT_TRUE(listener_.changed.empty());
  EXPECT_TRUE(listener_.deleted.empty());

  // One file touched: only its record is rewritten and it keeps its fid.
  fs::last_write_time(Host("Music/a.mp3"), fs::last_write_time(Host("Music/a.mp3")) + std::chrono::hours(1));
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  EXPECT_EQ(listener_.changed.size(), 1u);
  EXPECT_EQ(listener_.changed.count(static_cast<uint32_t>(fid_a)), 1u);
  EXPECT_EQ(Records(source.get())["E:\\Music\\a.mp3"], fid_a);

  // A vanished file loses its record; the root stays.
  fs::remove(Host("Music/b.mp3"));
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  const auto after = Records(source.get());
  EXPECT_EQ(after.count("E:\\Music\\b.mp3"), 0u);
  EXPECT_EQ(after.count("E:\\Music\\a.mp3"), 1u);
  EXPECT_EQ(after.count("E:\\"), 1u);

  // With the wav option the wav file is recorded too.
  auto with_wav = Open(kFsoPlaylistFiles | kFsoWav);
  ASSERT_EQ(with_wav->Rescan(nullptr, 0, 0), S_OK);
  EXPECT_EQ(Records(with_wav.get()).count("E:\\Music\\Song.WAV"), 1u);
}

// The records a rescan compares the files against are read on several threads once there are
// a few thousand: what they find is what a query over the table finds, record for record,
// whether the bytes lie in the file's map or come through the library (a record on overflow
// pages, the first ones of a walk), and a path two records share is left to the database.
TEST_F(FileScanTest, StoredRecordsReadOnSeveralThreadsAreTheTableItself) {
  constexpr int kRecords = 5000;
  const std::string shared = "E:\\Shared\\twice.mp3";
  {
    FileSource source("E:\\", kFsoNoRid, "");
    ASSERT_EQ(source.Open(), S_OK);
    for (int i = 0; i < kRecords; ++i) {
      RefPtr<IAttributeSet> record;
      ASSERT_EQ(source.GetDatabase()->CreateRecord(&record), S_OK);
      record->Clear();
      record->SetInt("fid", kFirstAllocatedFid + 16 * i);
      record->SetString("type", "file");
      const bool twice = i == 7 || i == kRecords - 7;
      record->SetString("path",
                        twice ? shared : "E:\\Artist " + std::to_string(i % 97) + "\\" + std::to_string(i) + ".mp3");
      record->SetInt("mtime", 1000 + i);
      record->SetInt("fid_generation", i % 5);
      if (i % 500 == 3) record->SetString("comment", std::string(9000, 'c'));  // on overflow pages
      ASSERT_EQ(record->Commit(), S_OK);
    }
    ASSERT_EQ(source.simple_db().Close(), S_OK);
  }
  FileSource source("E:\\", kFsoNoRid, "");
  ASSERT_EQ(source.Open(), S_OK);
  StoredRecords stored;
  ASSERT_EQ(stored.Load(&source), S_OK);
  RefPtr<IQuery> q;
  RefPtr<IAttributeSet> all;
  ASSERT_EQ(source.GetDatabase()->CreateQuery(&q), S_OK);
  ASSERT_EQ(q->Execute(&all), S_OK);
  size_t rows = 0;
  for (; all && !all->IsAtEnd(); all->MoveNext(), ++rows) {
    const std::string path = all->GetString("path");
    const StoredRecords::Record* record = stored.Find(path);
    if (path == shared) {
      EXPECT_EQ(record, nullptr);
      EXPECT_FALSE(stored.KnownAbsent(path));
      continue;
    }
    ASSERT_NE(record, nullptr) << path;
    EXPECT_EQ(record->fid, all->GetInt("fid"));
    EXPECT_EQ(record->mtime, all->GetInt("mtime"));
    EXPECT_EQ(record->generation, static_cast<uint32_t>(all->GetInt("fid_generation")));
    EXPECT_EQ(stored.path(*record), path);
  }
  EXPECT_EQ(rows, static_cast<size_t>(kRecords) + 1);  // and the root playlist
  EXPECT_EQ(stored.records().size(), rows);
  EXPECT_TRUE(stored.KnownAbsent("E:\\Artist 1\\none.mp3"));
  EXPECT_FALSE(source.simple_db().IsInconsistent());
}

// The files a rescan opens, seen from outside through inotify: an unchanged rescan opens none
// (its read-ahead reads the tags only of files the walk records again), and after one file is
// touched that file is the only one opened.
TEST_F(FileScanTest, ARescanOpensOnlyTheFilesItRecordsAgain) {
  for (int i = 0; i < 40; ++i) Track("Music/t" + std::to_string(i) + ".mp3");
  auto source = Open(kFsoPlaylistFiles);
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  const auto opened_by_rescan = [&] {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, Host("Music").c_str(), IN_OPEN), 0);
    EXPECT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
    std::set<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      for (const char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (!(event->mask & IN_ISDIR) && event->len > 0) names.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    ::close(fd);
    return names;
  };
  EXPECT_THAT(opened_by_rescan(), ::testing::IsEmpty());
  fs::last_write_time(Host("Music/t7.mp3"), fs::last_write_time(Host("Music/t7.mp3")) + std::chrono::hours(1));
  EXPECT_THAT(opened_by_rescan(), ::testing::ElementsAre("t7.mp3"));
}

// A folder that cannot be listed (here through the listing seam), or a root whose folder is
// gone (a disk unplugged), keeps every record under it, the folder's own record and the root
// playlist's entries; the rescan records the rest and then answers the listing's failure.
TEST_F(FileScanTest, UnreadableFolderKeepsItsRecordsAndABadFileNeverEndsTheScan) {
  Track("Keep/k.mp3");
  Track("Other/o.mp3");
  auto source = Open(kFsoPlaylistFiles | kFsoFolderRecords);
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  const auto before = Records(source.get());
  ASSERT_EQ(before.count("E:\\Keep\\k.mp3"), 1u);
  RefPtr<IAttributeSet> folder, root;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(before.at("E:\\Keep"), &folder), S_OK);
  ASSERT_EQ(source->GetDatabase()->OpenRecord(256, &root), S_OK);
  const auto entries = [](IAttributeSet* set) {
    std::vector<PlaylistEntry> out;
    DecodePlaylistEntries(set, &out);
    return out;
  };
  const auto folder_entries = entries(folder.get());
  ASSERT_EQ(folder_entries.size(), 1u);

  SetScanListFaultForTesting([](const std::string& path) { return path == "E:\\Keep"; });
  Track("Other/new.mp3");
  Sink sink;
  EXPECT_EQ(source->Rescan(&sink, 0, 0), HResultFromErrno(EIO));
  EXPECT_THAT(sink.errors, ElementsAre("E:\\Keep"));
  auto records = Records(source.get());
  EXPECT_EQ(records.count("E:\\Other\\new.mp3"), 1u);  // the rest was recorded
  records.erase("E:\\Other\\new.mp3");
  EXPECT_EQ(records, before);
  ASSERT_EQ(source->GetDatabase()->OpenRecord(before.at("E:\\Keep"), &folder), S_OK);
  EXPECT_EQ(entries(folder.get()), folder_entries);
  SetScanListFaultForTesting(nullptr);

  // The drive's folder is gone: every record stays, and the root playlist's entries, and the
  // rescan answers that the path is not found.
  records = Records(source.get());
  ASSERT_EQ(source->GetDatabase()->OpenRecord(256, &root), S_OK);
  const auto all_root_entries = entries(root.get());
  ASSERT_EQ(all_root_entries.size(), 2u);  // the two folders
  fs::rename(dir_.path() / "e", dir_.path() / "away");
  testing::internal::CaptureStderr();
  EXPECT_EQ(source->Rescan(nullptr, 0, 0), HResultFromWin32(host::ERROR_PATH_NOT_FOUND));
  testing::internal::GetCapturedStderr();
  fs::rename(dir_.path() / "away", dir_.path() / "e");
  EXPECT_EQ(Records(source.get()), records);
  ASSERT_EQ(source->GetDatabase()->OpenRecord(256, &root), S_OK);
  EXPECT_EQ(entries(root.get()), all_root_entries);
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  EXPECT_EQ(Records(source.get()), records);

  // An Ogg file that is not one: reported, skipped, the scan goes on.
  ASSERT_TRUE(test_support::WriteFileBytes(Host("Other/bad.ogg"), "not an ogg stream at all"));
  Track("Other/p.mp3");
  Sink bad_file_sink;
  ASSERT_EQ(source->Rescan(&bad_file_sink, 0, 0), S_OK);
  EXPECT_THAT(bad_file_sink.errors, ElementsAre("E:\\Other\\bad.ogg"));
  records = Records(source.get());
  EXPECT_EQ(records.count("E:\\Other\\p.mp3"), 1u);
  EXPECT_EQ(records.count("E:\\Other\\bad.ogg"), 0u);

  // No out-parameter left unset for a file that is not there.
  uint32_t fid = 77, generation = 77;
  EXPECT_EQ(source->UpdateFileRecord("E:\\Other\\gone.mp3", &fid, &generation, nullptr), S_OK);
  EXPECT_EQ(fid, 0u);
  EXPECT_EQ(generation, 0u);
}

TEST_F(FileScanTest, PlaylistsAreFollowedOnlyInsideTheRootsAndGetRecordsInTheRootPlaylist) {
  Track("Music/a.mp3");
  Track("Music/b.mp3");
  Track("Music/zz.mp3");  // reached through the playlist before the walk comes to it
  const fs::path outside = dir_.path() / "outside.mp3";
  fs::copy_file(Mp3Sample(), outside);
  // Its own folder, tracks, a walk above the drive's root and a host path.
  ASSERT_TRUE(test_support::WriteFileBytes(
      Host("Music/list.m3u"), "..\\Music\nb.mp3\nzz.mp3\n..\\..\\..\\..\\outside.mp3\n" + outside.string() + "\n"));
  auto source = Open(kFsoPlaylistFiles);
  Sink sink;
  ASSERT_EQ(source->Rescan(&sink, 0, 0), S_OK);
  const auto records = Records(source.get());
  ASSERT_EQ(records.count("E:\\Music\\list.m3u"), 1u);
  for (const auto& [path, fid] : records) EXPECT_EQ(path.find("outside"), std::string::npos) << path;

  RefPtr<IAttributeSet> list;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(records.at("E:\\Music\\list.m3u"), &list), S_OK);
  EXPECT_EQ(list->GetString("type"), "playlist");
  EXPECT_EQ(list->GetString("title"), "list");
  std::vector<PlaylistEntry> entries;
  DecodePlaylistEntries(list.get(), &entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].fid, static_cast<uint32_t>(records.at("E:\\Music\\b.mp3")));
  EXPECT_EQ(entries[1].fid, static_cast<uint32_t>(records.at("E:\\Music\\zz.mp3")));
  // One record per path: the walk finds the one the playlist made.
  RefPtr<IQuery> q;
  RefPtr<IAttributeSet> all;
  ASSERT_EQ(source->GetDatabase()->CreateQuery(&q), S_OK);
  ASSERT_EQ(q->Execute(&all), S_OK);
  size_t rows = 0;
  for (; all && !all->IsAtEnd(); all->MoveNext()) ++rows;
  EXPECT_EQ(rows, records.size());

  RefPtr<IAttributeSet> root;
  ASSERT_EQ(source->GetDatabase()->OpenRecord(256, &root), S_OK);
  DecodePlaylistEntries(root.get(), &entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fid, static_cast<uint32_t>(records.at("E:\\Music\\list.m3u")));
}

TEST_F(FileScanTest, AStoppedRescanDeletesNothing) {
  Track("Music/a.mp3");
  Track("Music/b.mp3");
  auto source = Open(kFsoPlaylistFiles);
  ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
  fs::remove(Host("Music/b.mp3"));
  Sink sink;
  sink.progress_answer = -1;
  EXPECT_EQ(source->Rescan(&sink, 0, 0), -1);
  EXPECT_EQ(Records(source.get()).count("E:\\Music\\b.mp3"), 1u);
  EXPECT_TRUE(listener_.deleted.empty());
}

// What another thread does to z's record when the walk lists z's folder (under Lock, so the
// file itself stays).
struct ChangeDuringWalk {
  FileSource* source = nullptr;
  int32_t fid = 0;
  bool move = false;  // else delete
};
ChangeDuringWalk g_change;

bool ChangeRecordWhenListing(const std::string& path) {
  if (path != "E:\\Z") return false;
  std::thread([] {
    g_change.source->Lock();
    RefPtr<IAttributeSet> z;
    if (Succeeded(g_change.source->GetDatabase()->OpenRecord(g_change.fid, &z))) {
      if (g_change.move) {
        z->SetString("path", "E:\\Z\\gone.mp3");
        z->Commit();
      } else {
        z->Delete(0);
      }
    }
    g_change.source->Unlock();
  }).join();
  return false;
}

// A rescan compares the files against what the database held when it began; a record that
// another thread deletes or moves meanwhile is looked up again, so the file keeps a record and
// the moved record (its new path names no file) goes.
TEST_F(FileScanTest, ARecordChangedByAnotherThreadDuringTheRescanIsLookedUpAgain) {
  struct Case {
    const char* name;
    bool move;
    bool with_sink;
  };
  for (const Case& c : {Case{"deleted", false, false}, Case{"moved", true, false}, Case{"deleted, sink", false, true},
                        Case{"moved, sink", true, true}}) {
    SCOPED_TRACE(c.name);
    Track("A/a.mp3");
    Track("Z/z.mp3");
    auto source = Open(kFsoPlaylistFiles);
    ASSERT_EQ(source->Rescan(nullptr, 0, 0), S_OK);
    g_change = {source.get(), Records(source.get()).at("E:\\Z\\z.mp3"), c.move};
    SetScanListFaultForTesting(&ChangeRecordWhenListing);
    Sink sink;
    ASSERT_EQ(source->Rescan(c.with_sink ? &sink : nullptr, 0, 0), S_OK);
    SetScanListFaultForTesting(nullptr);
    if (c.with_sink) {
      EXPECT_THAT(sink.records, ElementsAre("E:\\A\\a.mp3", "E:\\Z\\z.mp3"));
    }
    const auto records = Records(source.get());
    EXPECT_EQ(records.count("E:\\Z\\z.mp3"), 1u);
    EXPECT_EQ(records.size(), 3u);  // a, z and the root
    EXPECT_TRUE(fs::exists(Host("Z/z.mp3")));
    fs::remove_all(Host("A"));
    fs::remove_all(Host("Z"));
  }
}

TEST_F(FileScanTest, RescansStartedTogetherWaitForEachOtherAndRecordEachFileOnce) {
  for (int i = 0; i < 8; ++i) Track("Music/t" + std::to_string(i) + ".mp3");
  auto source = Open(kFsoPlaylistFiles);
  HRESULT results[4] = {E_FAIL, E_FAIL, E_FAIL, E_FAIL};
  std::vector<std::thread> threads;
  for (HRESULT& r : results) threads.emplace_back([&source, &r] { r = source->Rescan(nullptr, 0, 0); });
  for (std::thread& t : threads) t.join();
  for (HRESULT r : results) EXPECT_EQ(r, S_OK);
  // Eight tracks and the root, each once, each with its own fid.
  RefPtr<IQuery> q;
  RefPtr<IAttributeSet> all;
  ASSERT_EQ(source->GetDatabase()->CreateQuery(&q), S_OK);
  ASSERT_EQ(q->Execute(&all), S_OK);
  std::set<std::string> paths;
  std::set<int32_t> fids;
  size_t rows = 0;
  for (; all && !all->IsAtEnd(); all->MoveNext(), ++rows) {
    paths.insert(all->GetString("path"));
    fids.insert(all->GetInt("fid"));
  }
  EXPECT_EQ(rows, 9u);
  EXPECT_EQ(paths.size(), rows);
  EXPECT_EQ(fids.size(), rows);
}

// A root given relative to the current folder is the folder it names when the source is made:
// every file gets its record, under the folder's absolute path, and a rescan made from another
// current folder keeps them.
TEST_F(FileScanTest, ARelativeHostRootIsTheFolderItNamedWhenTheSourceWasMade) {
  const fs::path music = dir_.path() / "host" / "Music";
  fs::create_directories(music / "Sub");
  fs::copy_file(Mp3Sample(), music / "a.mp3");
  fs::copy_file(Mp3Sample(), music / "Sub" / "b.mp3");
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path() / "host");
  FileSource source("./Music", kFsoPlaylistFiles | kFsoNoRid, "");
  fs::current_path(before);
  ASSERT_EQ(source.Open(), S_OK);
  EXPECT_EQ(source.database_path(), (music / ".source.db").string());
  ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  const auto records = Records(&source);
  const std::string library = LibraryPathOf(music.string());
  EXPECT_EQ(records.size(), 3u);  // a, b and the root
  EXPECT_TRUE(records.count(library + "\\a.mp3") && records.count(library + "\\Sub\\b.mp3"));
  ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  EXPECT_EQ(Records(&source), records);
}

// A root given as a host path scans, rescans and writes back as a drive root does: its
// records keep their fids across rescans and a fresh source over the same folder, and
// committed tracks and playlists are written to the files.
TEST_F(FileScanTest, AHostRootScansRescansAndWritesBackLikeADriveRoot) {
  const fs::path music = dir_.path() / "host" / "Music";
  fs::create_directories(music / "Sub");
  fs::copy_file(Mp3Sample(), music / "a.mp3");
  fs::copy_file(Mp3Sample(), music / "Sub" / "b.mp3");
  ASSERT_TRUE(test_support::WriteFileBytes(music / "list.m3u", "Sub\\b.mp3\n"));
  const std::string library = LibraryPathOf(music.string());  // "C:\...\host\Music"
  ASSERT_EQ(library.rfind("C:\\", 0), 0u) << library;
  const std::string a = library + "\\a.mp3";
  const std::string b = library + "\\Sub\\b.mp3";
  const std::string list = library + "\\list.m3u";

  std::map<std::string, int32_t> first;
  {
    FileSource source(music.string(), kFsoPlaylistFiles | kFsoNoRid, "");
    ASSERT_EQ(source.Open(), S_OK);
    EXPECT_EQ(source.database_path(), (music / ".source.db").string());
    ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
    first = Records(&source);
    EXPECT_EQ(first.size(), 4u);  // a, b, the playlist and the root
    ASSERT_TRUE(first.count(a) && first.count(b) && first.count(list));
    RefPtr<IAttributeSet> playlist;
    ASSERT_EQ(source.GetDatabase()->OpenRecord(first.at(list), &playlist), S_OK);
    std::vector<PlaylistEntry> entries;
    DecodePlaylistEntries(playlist.get(), &entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fid, static_cast<uint32_t>(first.at(b)));

    source.AddListener(&listener_);
    ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
    EXPECT_TRUE(listener_.changed.empty());
    EXPECT_TRUE(listener_.deleted.empty());
    source.RemoveListener(&listener_);
  }
  // A new source over the folder (the trailing '/' makes no difference) keeps every record.
  FileSource source(music.string() + "/", kFsoPlaylistFiles | kFsoNoRid, "");
  ASSERT_EQ(source.Open(), S_OK);
  ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  EXPECT_EQ(Records(&source), first);
  uint32_t fid = 0, generation = 0;
  ASSERT_EQ(source.UpdateFileRecord((music / "a.mp3").string(), &fid, &generation, nullptr), S_OK);
  EXPECT_EQ(fid, static_cast<uint32_t>(first.at(a)));

  // Write-back: a track's new title reaches its file, a new playlist its ".m3u" file.
  RefPtr<IAttributeSet> track;
  ASSERT_EQ(source.GetDatabase()->OpenRecord(first.at(a), &track), S_OK);
  ASSERT_EQ(track->SetString("title", "Written Back"), S_OK);
  ASSERT_EQ(track->Commit(), S_OK);
  std::unique_ptr<ITagReader> reader;
  ASSERT_EQ(CreateTagReader(a, {}, &reader), S_OK);
  RefPtr<IAttributeSet> tags;
  ASSERT_EQ(AttributeBag::Create(&tags), S_OK);
  struct Tags : ITagSink {
    explicit Tags(IAttributeSet* bag) : bag(bag) {}
    void SetInt(const std::string& name, int32_t value) override { bag->SetInt(name, value); }
    void SetString(const std::string& name, const std::string& utf8) override { bag->SetString(name, utf8); }
    IAttributeSet* bag;
  } sink(tags.get());
  ASSERT_EQ(reader->ReadTags(a, &sink), S_OK);
  EXPECT_EQ(tags->GetString("title"), "Written Back");
  uint32_t mix = 0;
  const std::vector<uint32_t> members = {static_cast<uint32_t>(first.at(a))};
  ASSERT_EQ(source.GetDatabase()->CreatePlaylist("Mix", 256, &mix, 0, &members, nullptr), S_OK);
  EXPECT_NE(test_support::ReadFileBytes(music / "Mix.m3u").find("a.mp3"), std::string::npos);

  // The next rescan reads the changed track and the new playlist under the same fids.
  ASSERT_EQ(source.Rescan(nullptr, 0, 0), S_OK);
  auto after = Records(&source);
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(after[library + "\\Mix.m3u"], static_cast<int32_t>(mix));
  after.erase(library + "\\Mix.m3u");
  EXPECT_EQ(after, first);
}

}  // namespace
}  // namespace ostak

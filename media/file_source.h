// FileSource, the music file database: one record per media file, playlist and (optionally)
// folder under one or more root folders, kept in a SimpleDB file (".source.db" in the first
// root, or ~/.<root>.db when that cannot be created) and offered through IMediaSource. Changes
// are written back: committing a changed track rewrites its tags, a changed playlist its
// playlist file; deleting a record moves its file to the trash. Also FileSourceDatabase, the
// IDatabase view with fid allocation and the playlist operations, and FileSourceLookup.
//
// Paths (roots, "path" fields) are the library's Windows-form paths ("D:\Music\a.mp3"); the
// database path may also be a host path. Write-back and deletion touch only files strictly
// inside one of the roots; others are refused with E_ACCESSDENIED.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "core/trace.h"
#include "db/simple_db.h"
#include "media/filesource_schema.h"
#include "media/key_normalizers.h"
#include "media/media_source.h"
#include "media/playlist_blob.h"

namespace ostak {

class FileSource;
class IRescanSink;
class StoredRecords;
struct StoredRecord;
class ITagWriter;
class IPlaylistWriter;

// Option bits of FileSource.
enum FileSourceOption : uint32_t {
  kFsoFolderRecords = 0x01,  // folders get records listing their entries (turns on kFsoNested)
  kFsoPlaylistFiles = 0x02,  // playlist files are read and get records
  kFsoNested = 0x04,         // folder and playlist records are listed in their parent's entries
  kFsoWav = 0x08,            // "wav" files are recorded
  kFsoTemporary = 0x10,      // the database has no file
  kFsoFolderTypeDir = 0x20,  // folder records get type "dir" instead of "playlist"
  kFsoNoRid = 0x40,          // tag readers do not compute "rid"
  kFsoCoverImages = 0x80,    // cover images are looked up and kept next to renamed tracks
  kFsoPathsAsGiven = 0x100,  // paths are not canonicalised
};

// Stored fids with the number of records carrying each: those on the 16-grid from 256 (every
// fid this library hands out) in a dense array, others in a map.
class StoredFids {
 public:
  void Clear();
  void Add(uint32_t fid, uint32_t count = 1);
  // True when the last record of that fid went.
  bool Remove(uint32_t fid);
  bool Contains(uint32_t fid) const;
  // The largest stored fid f with f <= point < f + 16, if any.
  bool Covering(uint32_t point, uint32_t* start) const;
  bool AnyAbove(uint32_t point) const;
  // A compact form (grid length, the grid slots whose count is not 1, the other fids), and
  // back; false when the bytes do not hold one.
  std::string Encode() const;
  bool Decode(const std::string& bytes);

 private:
  bool Slot(uint32_t fid, size_t* slot) const;
  std::vector<uint32_t> grid_;  // count per fid 256 + 16 * slot; no trailing zero
  std::map<uint32_t, uint32_t> other_;
};

// The IDatabase view of a FileSource: queries and new records go to its SimpleDB; records are
// opened by fid; fids are handed out and playlists built here.
class FileSourceDatabase : public IDatabase, private IIndexObserver {
 public:
  explicit FileSourceDatabase(SimpleDB* db) : db_(db) {}
  ~FileSourceDatabase() override;

  // Follows the stored fids through the fid index from now on (called after each open of the
  // database); the first allocation reads them from that index once.
  void TrackFids();
  // The stored fids in StoredFids' compact form (read first when not yet known); empty when
  // they cannot be read. ImportFids takes them as the stored fids of the database just opened.
  std::string ExportFids();
  void ImportFids(const std::string& bytes);

  HRESULT CreateQuery(RefPtr<IQuery>* out) override { return db_->CreateQuery(out); }
  HRESULT CreateRecord(RefPtr<IAttributeSet>* out) override { return db_->CreateRecord(out); }
  // A set standing on the record with this fid; E_NOT_FOUND for none, for a fid below 256 and
  // for one that is not a multiple of 16.
  HRESULT OpenRecord(int32_t fid, RefPtr<IAttributeSet>* out) override;

  // A new fid: from the cache once an allocation found no stored fid beyond its answer, else
  // the first gap from 288 on among the stored records (the first point from 288 on that no
  // stored fid f covers with [f, f + 16)). The stored fids are kept in memory, so a call neither
  // walks the records nor starts again from 288. A fid handed out is reserved until a record
  // with it is stored or deleted, so two allocations never answer the same fid.
  HRESULT AllocateFid(uint32_t* fid);
  // Ends a reservation (called by the change hook when a record is deleted).
  void ReleaseFid(uint32_t fid);

  // Replaces the entries of the playlist record with the members of `fids` that exist.
  HRESULT SetPlaylistEntries(const std::vector<uint32_t>& fids, uint32_t playlist_fid);
  // Creates a playlist record under a title unique among the parent's members (cut to
  // title_limit characters when not 0), with the entries of `fids` and the path when given,
  // and appends it to the parent playlist. *fid receives the new fid.
  HRESULT CreatePlaylist(const std::string& wanted_title, uint32_t parent_fid, uint32_t* fid, uint32_t title_limit,
                         const std::vector<uint32_t>* fids, const std::string* path);
  // The wanted title, or "title n", unique among the titles of the parent's members.
  HRESULT MakeUniquePlaylistTitle(uint32_t parent_fid, const std::string& title, uint32_t limit, std::string* out);
  // Resolves each fid's "fid_generation" (fids without a record are dropped), cuts the list to
  // the playlist length limit and stores it in the record.
  HRESULT EncodePlaylistEntries(IAttributeSet* record, const std::vector<uint32_t>& fids);

  // 0: no limit.
  void SetPlaylistLengthLimit(uint32_t limit) { playlist_limit_ = limit; }
  uint32_t playlist_length_limit() const { return playlist_limit_; }
  // The cached next fid (0 until a scan reached the end of the records).
  uint32_t next_fid_cache() const { return next_fid_; }
  size_t reserved_fid_count();
  SimpleDB* simple_db() const { return db_; }

 private:
  void OnIndexKeyChanged(std::string_view key, int32_t id, bool added) override;
  HRESULT LoadFids();
  // A fid that no longer covers its 16 values: every point below it is still covered.
  void Uncover(uint32_t fid);

  SimpleDB* db_;
  uint32_t next_fid_ = 0;
  uint32_t playlist_limit_ = 0;
  NamedLock lock_{"Anonymous"};
  std::set<uint32_t> reserved_;
  // The stored fids with their record counts, once read from the fid index (-1: no such
  // index; each allocation then walks the records).
  int32_t fid_index_ = -1;
  bool fids_loaded_ = false;
  StoredFids stored_;
  // Every point in [288, frontier_) is covered by a stored or reserved fid.
  uint32_t frontier_ = 0;
};

// Opens the file of a record by fid.
class FileSourceLookup : public IObject {
 public:
  explicit FileSourceLookup(FileSourceDatabase* db) : db_(db) {}
  // The record's file open for reading; E_FAIL when no record has the fid, else the open's
  // result.
  virtual HRESULT OpenFile(uint32_t fid, std::unique_ptr<ISeekableStream>* out);
  virtual HRESULT Reserved() { return E_NOTIMPL; }

 private:
  FileSourceDatabase* db_;
};

// Called around every commit and delete of the FileSource's database: tells the listeners and
// writes the change back to the files.
class FileSourceChangeHook : public IRecordHook {
 public:
  FileSourceChangeHook(FileSource* source, bool cover_copy) : source_(source), cover_copy_(cover_copy) {}
  HRESULT OnCommit(IAttributeSet* record) override;
  HRESULT OnDelete(IAttributeSet* record) override;

  NamedLock& tag_lock() { return tag_lock_; }

 private:
  FileSource* source_;
  bool cover_copy_;
  NamedLock tag_lock_{"Anonymous"};
};

// Creates tag and playlist writers for write-back (the handler factories by default).
struct MediaWriterFactory {
  HRESULT (*create_tag_writer)(const std::string& path, std::unique_ptr<ITagWriter>* out);
  HRESULT (*create_playlist_writer)(const std::string& path, std::unique_ptr<IPlaylistWriter>* out);
};
const MediaWriterFactory& DefaultMediaWriterFactory();

// The base of media sources: the roots, the name, the options and the listeners. Lock, Unlock,
// Sync and SetFlag do nothing here.
class MediaSource : public IMediaSource {
 public:
  MediaSource(const std::string& first_root, uint32_t options);

  std::string GetName() override { return name_; }
  bool TestOptionBits() override { return (options_ & (kFsoFolderRecords | kFsoPlaylistFiles | kFsoNested)) != 0; }
  int32_t GetPlaylistNameRoom() override;
  void AddListener(IMediaSourceListener* listener) override;
  void RemoveListener(IMediaSourceListener* listener) override;
  void Lock() override {}
  void Unlock() override {}
  HRESULT Sync() override { return S_OK; }
  void SetFlag(bool) override {}

  // Further roots are appended before FileSource::Open. A root given as a host path
  // ("/home/me/Music") is kept in its library form on the host drive ("C:\home\me\Music",
  // LibraryPathOf), so it scans, canonicalises and writes back as a drive root does.
  void AddRoot(const std::string& root);
  const std::vector<std::string>& roots() const { return roots_; }
  uint32_t options() const { return options_; }
  // A copy of the listener list, for calling them without holding its lock.
  std::vector<IMediaSourceListener*> Listeners();
  // Whether the path lies strictly inside one of the roots (after canonicalisation, ASCII case
  // ignored, as on the players' FAT volumes).
  bool IsUnderRoots(const std::string& path) const;

 protected:
  std::vector<std::string> roots_;
  uint32_t options_;
  std::string name_;
  std::mutex listeners_lock_;
  std::vector<IMediaSourceListener*> listeners_;
};

class FileSource : public MediaSource {
 public:
  // database_path empty: the default place (".source.db" in the first root).
  FileSource(const std::string& first_root, uint32_t options, const std::string& database_path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Opens or creates the database; *created (optional) is set when a new one was built.
  HRESULT Open(bool* created = nullptr);

  FileSourceDatabase* GetDatabase() override { return &database_; }
  FileSourceLookup* GetLookup() override { return &lookup_; }
  void Lock() override;
  void Unlock() override;
  HRESULT Sync() override { return db_.Sync(); }
  void SetFlag(bool flush_on_commit) override { db_.SetFlushOnCommit(flush_on_commit); }

  // Whether the calling thread's commits and deletes are written back to the files (it does not
  // hold Lock).
  bool WriteBackEnabled() const;

  // Write-back of one record (called by the change hook).
  HRESULT WriteTags(IAttributeSet* record);
  HRESULT CopyCoverImage(IAttributeSet* record);
  HRESULT WritePlaylistFile(IAttributeSet* record);
  HRESULT DeleteRecordFile(IAttributeSet* record);

  // Tests and the later handler tables: where write-back gets its writers.
  void SetWriterFactory(const MediaWriterFactory* factory) { writers_ = factory; }

  // The database file in use (host path; empty for a temporary database).
  const std::string& database_path() const { return database_path_; }
  SimpleDB& simple_db() { return db_; }
  bool IsOpen() const { return db_.IsOpen(); }

  // Records one audio file (also called for a file just copied onto a player): the stored record
  // when its "mtime" still matches, else the tags read into a new or refreshed record. *fid and
  // *generation are 0 unless a record holds the file. A file whose tags cannot be read keeps
  // its old record and goes to the sink's OnFileError (without a sink: a trace, answer 0).
  HRESULT UpdateFileRecord(const std::string& path, uint32_t* fid, uint32_t* generation, IRescanSink* sink);
  // Reads a file's tags (working path) into a new bag, as a scan stores them. It reads only the
  // source's options, so the walk's read-ahead thread may call it while the scan runs.
  HRESULT ReadFileTags(const std::string& working, RefPtr<IAttributeSet>* tags) const;
  // The same as UpdateFileRecord for a path already in working form (canonical unless
  // kFsoPathsAsGiven); `path` is the form reported to the sink. With `stored` (what the database
  // held when the rescan began, still current) a file whose stored "mtime" matches is answered
  // from it without asking the database (with `looked_up`, `known` is what `stored` answered for
  // the path already); every other file is looked up in the database, unless `known_new` tells
  // that no record holds it.
  HRESULT UpdateFileRecordAt(const std::string& path, const std::string& working, const StoredRecords* stored,
                             uint32_t* fid, uint32_t* generation, IRescanSink* sink, bool known_new = false,
                             bool looked_up = false, const StoredRecord* known = nullptr);
  // Scans the roots equal to `folder` (all roots when it is empty): a counting pass unless
  // skip_counting, the recording pass, the root playlist, then the deletion of records whose
  // files were not seen. A scan started while another runs waits for it.
  HRESULT RescanRoot(IRescanSink* sink, const std::string& folder, bool skip_counting);
  // Stores the byte total (0: progress by file count) and rescans every root.
  HRESULT Rescan(IRescanSink* sink, uint32_t byte_total_low, uint32_t byte_total_high);

  // Commits or deletes a record for the running rescan, under Lock (no write-back). On the
  // rescan's thread the change counts as the rescan's own (unless the commit's hooks made
  // further changes), so foreign_changes stays where it was, and it is not synced on its own:
  // the database writes it with its batch, and the rescan syncs at its end. Other threads'
  // commits keep the flush-on-commit setting (SetFlag) they would have had.
  HRESULT CommitForScan(IAttributeSet* record);
  HRESULT DeleteForScan(IAttributeSet* record);
  // Called by the change hook before each commit and delete: counts the hook calls on the
  // rescan's thread.
  void NoteChange();
  // The changes of the database not made by the running rescan itself; it reads this on its
  // own thread to know whether what it read of the database at its start still holds.
  uint64_t foreign_changes() const { return db_.change_count() - own_changes_; }

  // State kept for the folder scan.
  uint32_t expected_file_count = 0;
  uint64_t scan_byte_total = 0;
  std::string current_cover_image;
  int32_t newest_file_time = 0;

 private:
  // RescanRoot with the scan lock already held; RescanPass is its work before the final sync.
  HRESULT RescanRootLocked(IRescanSink* sink, const std::string& folder, bool skip_counting);
  HRESULT RescanPass(IRescanSink* sink, const std::string& folder, bool skip_counting);
  HRESULT ChangeForScan(HRESULT (*change)(IAttributeSet*), IAttributeSet* record);

  HRESULT OpenFile(const std::string& path);
  void AttachKeysAndHook();
  HRESULT BuildSchema();
  // The stored fids noted beside the file at its last clean close (empty: none valid).
  std::string fid_note_;
  HRESULT CreateRootRecord();
  HRESULT RefreshRoot();

  std::string database_path_;
  bool default_path_;
  bool hook_added_ = false;
  SimpleDB db_;
  FileSourceDatabase database_{&db_};
  FileSourceLookup lookup_{&database_};
  ArticleFoldKey artist_key_;
  FoldKey fold_key_;
  PathSeparatorKey path_key_;
  FileSourceChangeHook hook_;
  const MediaWriterFactory* writers_;
  std::mutex scan_lock_;  // one rescan at a time
  // The thread of the running rescan, the hook calls on it, and the database changes the
  // rescan made itself (the last two used only on that thread).
  std::atomic<std::thread::id> scan_thread_{};
  uint64_t hook_calls_ = 0;
  uint64_t own_changes_ = 0;
  // Commits and deletions of the running rescan not yet synced (used only on its thread).
  uint64_t scan_writes_ = 0;
  // The thread inside Lock and how deeply; its commits are not written back.
  std::atomic<std::thread::id> lock_owner_{};
  int32_t lock_depth_ = 0;
};

// The host path of a library path: the drive form ("E:\\...") through the host drive map, anything
// else as given. False when the drive is not mapped.
bool LibraryPathToHost(const std::string& path, std::string* host);

// Opens the content database of a mass-storage player over its drive roots ("E:\", "F:\", ...,
// the main drive first). With a cache database path the source keeps its records there
// (options 0x0A); without one it is a temporary database that computes no rid (options 0x5A).
// On failure nothing is handed out and the cache file, when given, is removed, so a retry
// starts from an empty database.
HRESULT OpenPlayerContentDatabase(const std::vector<std::string>& roots, const std::string& cache_database_path,
                                  std::unique_ptr<FileSource>* out);

}  // namespace ostak

// Folder scanning for the music file database: the recursive walk ScanDirectoryTree, the sink
// through which a rescan reports records, progress and errors (IRescanSink), and the scan
// context that turns what the walk finds into FileSource records (files, playlists, folders,
// the root playlist) and deletes the records of files that are gone.
//
// Paths are the library's Windows-form paths ("E:\Music\a.mp3"), reached on the host through
// the drive map. The walk follows symbolic links to folders but never enters a folder twice in
// one walk (device and inode are remembered), so link loops end. Entries whose names begin with
// '.' count as hidden.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/attribute_set.h"
#include "core/object.h"
#include "core/result.h"
#include "db/simple_db.h"
#include "media/folder_listing.h"
#include "media/playlist_blob.h"

namespace ostak {

class FileSource;

// The callbacks of ScanDirectoryTree. A negative answer of any slot stops the walk and becomes
// its result.
class IScanCallback {
 public:
  virtual HRESULT OnFile(const std::string& path, const std::string& name) = 0;
  virtual HRESULT OnEnterDirectory(const std::string& /*path*/, const std::string& /*name*/) { return S_OK; }
  virtual HRESULT OnDirectory(const std::string& /*path*/, const std::string& /*name*/) { return S_OK; }
  // A path whose attributes cannot be read, or a folder that cannot be listed.
  virtual HRESULT OnError(const std::string& /*path*/, const std::string& /*name*/, HRESULT code) { return code; }
  virtual ~IScanCallback() = default;
};

// ScanDirectoryTree flags.
enum ScanFlags : uint32_t {
  kScanReportFolder = 0x1,      // OnEnterDirectory before and OnDirectory after the folder's entries
  kScanSkipHidden = 0x2,        // skip hidden and system entries
  kScanNoDescend = 0x4,         // do not walk into subfolders
  kScanReportSubfolders = 0x8,  // with kScanNoDescend: OnEnterDirectory for each subfolder
};

// Walks the path: a file goes to OnFile; a folder's entries are visited folders first, then by
// their full paths compared without regard to ASCII case. A folder that cannot be listed goes
// to OnError (its records must be kept: it is unreadable, not gone). The folders under the path
// are listed one step ahead on a thread of the walk's (FolderReadAhead), and with a policy the
// tags it asks for are read there too; the callbacks run on the caller's thread, in walk order.
HRESULT ScanDirectoryTree(IScanCallback* callback, const std::string& path, uint32_t flags,
                          const IReadAheadPolicy* policy = nullptr);

// Tests: folders for which the predicate answers true cannot be listed (EIO), as a failing
// volume would answer; the predicate may be called on the walk's read-ahead thread. Null
// restores normal listing.
void SetScanListFaultForTesting(bool (*fails)(const std::string& library_path));

// Supplied by the caller of a rescan; every slot answers a result, negative to stop.
class IRescanSink : public IObject {
 public:
  virtual HRESULT OnCountDirectory(const std::string& /*path*/) { return S_OK; }
  // After each audio file's record was found unchanged or stored.
  virtual HRESULT OnRecord(IAttributeSet* /*record*/) { return S_OK; }
  virtual HRESULT OnProgress(const std::string& /*path*/, uint32_t /*done*/, uint32_t /*total*/) { return S_OK; }
  virtual HRESULT OnByteProgress(const std::string& /*path*/, uint64_t /*done*/, uint64_t /*total*/) { return S_OK; }
  // The answer replaces the code (0 or more continues). The base goes on past a file that
  // cannot be read and stops at a database failure.
  virtual HRESULT OnFileError(const std::string& /*path*/, HRESULT /*code*/) { return S_OK; }
  virtual HRESULT OnDatabaseError(const std::string& /*path*/, HRESULT code) { return code; }
};

// The extensions of audio files that get records ("mp2", "mp3", "asf", "wma", "wav", "ogg",
// "fla", "flac"; compared exactly).
bool IsSupportedExtension(const std::string& extension);

// What the database held when a rescan began: fid, generation, "mtime" and "path" of every
// record, found by the path's index key as a query by "path" finds it. The recording pass looks
// files up here instead of asking the database once per file, and the deletion pass walks it
// instead of reading every record again. It stays current while no other caller commits or
// deletes a record (FileSource::foreign_changes); a file it does not know is asked of the
// database, so a record made meanwhile is found.
struct StoredRecord {
  int32_t fid = 0;
  uint32_t generation = 0;
  int32_t mtime = 0;
  uint32_t path_offset = 0;  // of the stored "path" (UTF-8) in the text arena
  uint32_t path_length = 0;
};

class StoredRecords {
 public:
  using Record = StoredRecord;

  // What Load found under one path: the record (null when there is none, several, or the key
  // cannot be made) and whether there was none at all.
  struct Probe {
    const Record* record = nullptr;
    bool absent = false;
  };

  // Reads every record once.
  HRESULT Load(FileSource* source);
  // Find and KnownAbsent in one look-up.
  Probe Look(const std::string& utf8_path) const;
  // The place of one of records().
  size_t IndexOf(const Record& record) const { return static_cast<size_t>(&record - records_.data()); }
  // A look-up's answer as a non-zero number, and back.
  uint64_t Memo(const Probe& probe) const;
  Probe FromMemo(uint64_t memo) const;
  // Whether nothing but the rescan itself changed the database since Load.
  bool Current() const;
  // The record stored under the path (UTF-8); null when there is none or more than one, or the
  // key cannot be made.
  const Record* Find(const std::string& utf8_path) const;
  // Whether no record had the path when Load read them (false when the key cannot be made).
  bool KnownAbsent(const std::string& utf8_path) const;
  const std::vector<Record>& records() const { return records_; }
  std::string_view path(const Record& record) const {
    return std::string_view(text_).substr(record.path_offset, record.path_length);
  }

 private:
  HRESULT KeyOf(const std::string& utf8_path, std::string* key) const;
  struct Slot;
  // A stored record's bytes as the table walk found them; a block of them and what reading it
  // made; the walk's hand-over of blocks to the threads that read them.
  struct Bytes;
  struct Run;
  class Reading;
  // Reads a run's records (Load's work, on any thread).
  void ReadRun(const int32_t* columns, const std::vector<uint32_t>& types, Run* run) const;
  // The slot of the path's key, null when none; *keyed is false when the key cannot be made.
  const Slot* Lookup(const std::string& utf8_path, bool* keyed) const;

  FileSource* source_ = nullptr;
  uint64_t changes_at_load_ = 0;
  int32_t path_column_ = -1;
  SimpleDBColumn path_def_;  // a copy: the lookups may run on the walk's read-ahead thread
  std::vector<Record> records_;
  // The paths and their keys, one after the other (a few allocations for the whole database),
  // and the records by key in an open-addressing table (a power of two of slots, at most half
  // full, probed linearly): one slot array instead of a node per record.
  struct Slot {
    uint64_t hash = 0;
    uint32_t key_offset = 0;
    uint32_t key_length = 0;
    int32_t record = kEmpty;  // index into records_; kShared for a key several records share
  };
  static constexpr int32_t kEmpty = -1;
  static constexpr int32_t kShared = -2;
  std::string_view Text(uint32_t offset, uint32_t length) const {
    return std::string_view(text_).substr(offset, length);
  }
  std::string text_;
  std::vector<Slot> slots_;
};

// One pass of a rescan over some roots of a source (counting only, or recording).
class FileScanContext : public IScanCallback, public IReadAheadPolicy {
 public:
  FileScanContext(FileSource* source, const std::vector<std::string>& roots, IRescanSink* sink, bool counting);

  HRESULT OnFile(const std::string& path, const std::string& name) override;
  HRESULT OnEnterDirectory(const std::string& path, const std::string& name) override;
  HRESULT OnDirectory(const std::string& path, const std::string& name) override;
  HRESULT OnError(const std::string& path, const std::string& name, HRESULT code) override;
  // On the walk's read-ahead thread: the files whose tags the recording pass will read (audio
  // files without a record as the rescan began, or with an older one), read as it reads them;
  // the stored record's look-up is left in the entry's memo.
  bool Plan(FolderEntry* file) const override;
  // Once the stored records are read (at the walk's first step).
  bool Ready() const override;
  HRESULT ReadTags(const std::string& path, RefPtr<IAttributeSet>* tags) const override;

  // A playlist file: its entries are collected like a folder's and it gets a record.
  HRESULT ProcessPlaylist(const std::string& path, const std::string& name);
  // One playlist entry: followed only when it lies under the source's roots.
  HRESULT AddPlaylistEntry(const std::string& entry);

  // The stored records are read at the walk's first step, when its read-ahead has begun to
  // list the first folders (planning no file until they are read), so that the two overlap.
  // FinishStoredLoad reads them if the walk never stepped; stored() is then the records, or
  // null when they could not be read.
  void LoadStoredAtFirstStep(StoredRecords* records);
  void FinishStoredLoad() { LoadStored(); }
  const StoredRecords* stored() const { return stored_; }

  uint32_t file_count() const { return file_count_; }
  // Whether the walk met (or recorded) the file with this fid; asked once the walk is over.
  bool Seen(int32_t fid) const;
  const std::vector<PlaylistEntry>& root_entries() const { return root_entries_; }
  // Paths that could not be read during the walk: records under them are kept.
  const std::vector<std::string>& unreadable() const { return unreadable_; }
  // The code of the first folder (or root) the walk could not list; S_OK when there was none.
  HRESULT listing_failure() const { return listing_failure_; }

 private:
  struct Level {
    std::string folder;
    std::vector<PlaylistEntry> entries;
    bool playlist = false;
    bool unreadable = false;  // its listing failed: its record keeps the entries it has
  };
  HRESULT WorkingPath(const std::string& path, std::string* out) const;
  // Whether files of this extension (lower case) get audio records: the supported ones, WAV
  // only with kFsoWav.
  bool RecordsAudio(const std::string& extension) const;
  void LoadStored() {
    if (to_load_ != nullptr) LoadPendingStored();
  }
  void LoadPendingStored();
  void AddToLists(uint32_t fid, uint32_t generation, bool nested_only);
  void NoteSeen(uint32_t fid) {
    if (fid < kSeenBitsFids) {
      const size_t word = fid / 64;
      if (word >= seen_bits_.size()) seen_bits_.resize(word + 1);
      seen_bits_[word] |= uint64_t{1} << (fid % 64);
      return;
    }
    seen_.push_back(static_cast<int32_t>(fid));
    seen_sorted_ = false;
  }

  FileSource* source_;
  std::vector<std::string> roots_;
  IRescanSink* sink_;
  const StoredRecords* stored_ = nullptr;
  StoredRecords* to_load_ = nullptr;  // read at the walk's first step
  // Whether Plan may use stored_ (false while they are yet to be read).
  std::atomic<bool> planning_{true};
  std::vector<Level> stack_;
  Level current_;
  // The fids met: a bit per fid for the fids a library hands out (they grow by a few per
  // record), and any larger one in a list sorted when first asked about.
  static constexpr uint32_t kSeenBitsFids = uint32_t{1} << 24;
  std::vector<uint64_t> seen_bits_;
  mutable std::vector<int32_t> seen_;
  mutable bool seen_sorted_ = false;
  // Audio files already handled in this pass, by working path: fid and generation (0 when the
  // file got no record, and in the counting pass).
  std::unordered_map<std::string, PlaylistEntry> visited_;
  // The same for files with a stored record, by its place in stored_->records() (fid
  // kNotVisited: not met yet), and how many were met.
  static constexpr uint32_t kNotVisited = UINT32_MAX;
  std::vector<PlaylistEntry> visited_stored_;
  size_t stored_visits_ = 0;
  bool counting_;
  uint32_t file_count_ = 0;
  uint64_t bytes_done_ = 0;
  std::vector<PlaylistEntry> root_entries_;
  std::vector<std::string> unreadable_;
  HRESULT listing_failure_ = S_OK;
  // Files reached as playlist entries in this pass (working paths).
  std::unordered_set<std::string> named_by_playlists_;
  std::string playlist_title_;
};

}  // namespace ostak

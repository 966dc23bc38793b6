// Folder scanning for the music file database (see file_scan.h): the directory walk, the scan
// context's callbacks, FileSource::UpdateFileRecord and the rescan with its root playlist and
// deletion pass.
#include "media/file_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/attribute_bag.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"
#include "db/database.h"
#include "host/last_error.h"
#include "media/file_source.h"
#include "media/folder_listing.h"
#include "media/handler_factory.h"

namespace ostak {
namespace {

const std::string kFid = "fid";
const std::string kGeneration = "fid_generation";
const std::string kPath = "path";
const std::string kType = "type";
const std::string kTitle = "title";
const std::string kState = "state";
const std::string kMtime = "mtime";
const std::string kOptions = "options";

// The status of the file the walk is visiting, taken when its folder was listed: the scan of
// that file uses it instead of mapping and stating the path again.
struct WalkHint {
  const std::string* path = nullptr;
  const struct stat* st = nullptr;
  const FolderEntry* entry = nullptr;
  FolderReadAhead* ahead = nullptr;  // the walk's read-ahead (entry->tags_planned: it reads the tags)
};
thread_local WalkHint t_hint;

bool HostStat(const std::string& path, struct stat* st) {
  if (t_hint.path != nullptr && *t_hint.path == path) {
    *st = *t_hint.st;
    return true;
  }
  std::string host;
  return LibraryPathToHost(path, &host) && stat(host.c_str(), st) == 0;
}

// ASCII case only, whatever the C locale: the walk's order and the path comparisons are those
// of the players' FAT volumes.
int LowerByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(static_cast<unsigned char>(a[i])) != LowerByte(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The path with its trailing separators removed (a root "E:\" keeps its own).
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

std::string LowerExtension(const std::string& name) {
  std::string ext = GetExtension(name);
  for (char& c : ext) c = static_cast<char>(LowerByte(static_cast<unsigned char>(c)));
  return ext;
}

HRESULT LastErrnoResult() { return HResultFromErrno(errno ? errno : ENOENT); }

// `listed`: the folder as its parent's listing found it, with the parent's host path (see
// ReachFolderEntry). `ahead`: the read-ahead of this walk, null when it lists for itself.
HRESULT Walk(IScanCallback* callback, const std::string& path, uint32_t flags, FolderIds& visited,
             FolderReadAhead* ahead, const IReadAheadPolicy* policy, const std::string* parent_host = nullptr,
             const FolderEntry* listed = nullptr) {
  const std::string name = GetFileName(WithoutTrailingSeparator(path));
  std::string host;
  struct stat st;
  if (listed != nullptr && parent_host != nullptr) {
    HRESULT error = S_OK;
    if (!ReachFolderEntry(*listed, *parent_host, &host, &st, &error)) return callback->OnError(path, name, error);
  } else {
    if (!LibraryPathToHost(path, &host))
      return callback->OnError(path, name, HResultFromWin32(host::ERROR_PATH_NOT_FOUND));
    if (stat(host.c_str(), &st) != 0) return callback->OnError(path, name, LastErrnoResult());
  }
  if (!S_ISDIR(st.st_mode)) return callback->OnFile(path, name);
  // A folder reached again (through a link) is not walked twice: link loops end here.
  if (!visited.insert({st.st_dev, st.st_ino}).second) return S_OK;

  // The walk's top folder starts the read-ahead for everything under it.
  std::optional<FolderReadAhead> started;
  if (ahead == nullptr && parent_host == nullptr && !(flags & kScanNoDescend)) {
    ahead = &started.emplace(path, host, st, flags, policy);
  }

  if (flags & kScanReportFolder) {
    const HRESULT r = callback->OnEnterDirectory(path, name);
    if (Failed(r)) return r;
  }

  FolderListing listing;
  if (ahead == nullptr || !ahead->TakeListing(path, &listing)) ListFolder(path, host, flags, &listing);
  if (listing.error != 0) {
    // Unreadable is not gone: the context keeps the records under this folder.
    const HRESULT r = callback->OnError(path, name, HResultFromErrno(listing.error));
    if (Failed(r)) return r;
  }

  for (const FolderEntry& e : listing.entries) {
    HRESULT r = S_OK;
    if (!e.folder) {
      const WalkHint saved = t_hint;
      t_hint = e.stated ? WalkHint{&e.path, &e.st, &e, ahead} : WalkHint{};
      r = callback->OnFile(e.path, e.name);
      t_hint = saved;
    } else if (!(flags & kScanNoDescend)) {
      r = Walk(callback, e.path, flags | kScanReportFolder, visited, ahead, policy, &host, &e);
    } else if (flags & kScanReportSubfolders) {
      r = callback->OnEnterDirectory(e.path, e.name);
    }
    if (Failed(r)) return r;
  }
  if (ahead != nullptr) ahead->Discard(std::move(listing));
  if (flags & kScanReportFolder) return callback->OnDirectory(path, name);
  return S_OK;
}

// Receives a tag reader's findings into an attribute bag.
class BagTagSink : public ITagSink {
 public:
  explicit BagTagSink(IAttributeSet* bag) : bag_(bag) {}
  void SetInt(const std::string& name, int32_t value) override { bag_->SetInt(name, value); }
  void SetString(const std::string& name, const std::string& utf8) override { bag_->SetString(name, utf8); }

 private:
  IAttributeSet* bag_;
};

// Receives a playlist's entries for the scan.
class ScanPlaylistSink : public IPlaylistSink {
 public:
  ScanPlaylistSink(FileScanContext* context, std::string* title) : context_(context), title_(title) {}
  void SetTitle(const std::string& title) override { *title_ = title; }
  HRESULT AddEntry(const std::string& absolute_path) override { return context_->AddPlaylistEntry(absolute_path); }

 private:
  FileScanContext* context_;
  std::string* title_;
};

bool SameEntries(IAttributeSet* record, const std::vector<PlaylistEntry>& entries) {
  std::vector<PlaylistEntry> stored;
  DecodePlaylistEntries(record, &stored);
  return stored == entries;
}

}  // namespace

HRESULT ScanDirectoryTree(IScanCallback* callback, const std::string& path, uint32_t flags,
                          const IReadAheadPolicy* policy) {
  if (callback == nullptr) return E_INVALIDARG;
  FolderIds visited;
  return Walk(callback, path, flags, visited, nullptr, policy);
}

bool IsSupportedExtension(const std::string& extension) {
  static const char* const kExtensions[] = {"mp2", "mp3", "asf", "wma", "wav", "ogg", "fla", "flac"};
  for (const char* e : kExtensions) {
    if (extension == e) return true;
  }
  return false;
}

// ---- StoredRecords: reading them ------------------------------------------------------------
//
// The table walk only finds each record's bytes; scanning them, keying the paths and hashing
// the keys is most of the work, and is shared out: the walk hands over blocks of records as it
// goes, threads (started once a few blocks wait) read them into runs of their own while it
// walks on, and Load joins the runs in the walk's order at the end.

namespace {

constexpr size_t kBlockRecords = 1024;
constexpr unsigned kMostLoadThreads = 3;
// Threads start when this many blocks were handed over: a small library is read on the walk's
// own thread.
constexpr size_t kBlocksBeforeThreads = 2;
constexpr size_t kInMap = SIZE_MAX;

}  // namespace

struct StoredRecords::Bytes {
  const uint8_t* data;
  size_t length;
  size_t copy;  // offset in the run's copies, or kInMap
};

// A block of records, and what reading it made: records with text offsets and places of the
// run's own.
struct StoredRecords::Run {
  std::vector<Bytes> bytes;
  std::string copies;  // of records whose bytes do not last (read through the library)
  std::vector<Record> records;
  std::string text;
  std::vector<Slot> keyed;
  bool consistent = true;
  HRESULT result = S_OK;
};

class StoredRecords::Reading {
 public:
  Reading(const StoredRecords* self, const int32_t* columns, const std::vector<uint32_t>& types)
      : self_(self), columns_(columns), types_(types) {}
  ~Reading() { Finish(); }

  // The walk's thread: one more record.
  void Add(const uint8_t* data, size_t length, bool lasting) {
    if (filling_ == nullptr || filling_->bytes.size() == kBlockRecords) Next();
    if (lasting) {
      filling_->bytes.push_back({data, length, kInMap});
    } else {
      filling_->bytes.push_back({nullptr, length, filling_->copies.size()});
      filling_->copies.append(reinterpret_cast<const char*>(data), length);
    }
  }
  // Reads what is left (on this thread too) and ends the threads; the runs are then complete.
  std::deque<Run>& Finish() {
    if (filling_ != nullptr) HandOver();
    filling_ = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    ReadHanded();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return runs_;
  }

 private:
  void Next() {
    if (filling_ != nullptr) HandOver();
    if (handed_ == kBlocksBeforeThreads && threads_.empty()) Start();
    std::lock_guard<std::mutex> hold(mutex_);  // a reader may be finding an earlier run
    filling_ = &runs_.emplace_back();
    filling_->bytes.reserve(kBlockRecords);
  }
  void HandOver() {
    for (Bytes& b : filling_->bytes) {
      if (b.copy != kInMap) b.data = reinterpret_cast<const uint8_t*>(filling_->copies.data()) + b.copy;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++handed_;
    }
    ready_.notify_one();
  }
  void Start() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned readers = std::min(cores > 1 ? cores - 1 : 1u, kMostLoadThreads);
    try {
      for (unsigned i = 0; i < readers; ++i) threads_.emplace_back([this] { ReadHanded(); });
    } catch (const std::system_error&) {
      // Those that started read what they can; Finish reads the rest.
    }
  }
  // Reads runs as they are handed over, until the walk is done and none is left.
  void ReadHanded() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      if (taken_ < handed_) {
        Run* run = &runs_[taken_++];
        hold.unlock();
        self_->ReadRun(columns_, types_, run);
        hold.lock();
        continue;
      }
      if (done_) return;
      ready_.wait(hold);
    }
  }

  const StoredRecords* const self_;
  const int32_t* const columns_;
  const std::vector<uint32_t>& types_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Run> runs_;    // in the walk's order; a deque keeps each where it is
  Run* filling_ = nullptr;  // the walk's, not yet handed over
  size_t handed_ = 0;
  size_t taken_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

void StoredRecords::ReadRun(const int32_t* columns, const std::vector<uint32_t>& types, Run* run) const {
  run->records.reserve(run->bytes.size());
  run->keyed.reserve(run->bytes.size());
  std::vector<SimpleDBSpan> spans;
  std::string key;
  std::string path;
  for (const Bytes& b : run->bytes) {
    const uint8_t* data = b.data;
    // Fields as a record set reads them: an absent one is 0 or empty, a text ends at its NUL
    // (a record that does not scan marks the database, as a table walk does).
    if (!ScanSimpleDBRecord(data, b.length, types, &spans)) run->consistent = false;
    const auto number = [&](int32_t column) {
      const SimpleDBSpan& span = spans[static_cast<size_t>(column)];
      return span.present ? static_cast<int32_t>(ReadU32Le(data + span.offset)) : 0;
    };
    Record record;
    record.fid = number(columns[0]);
    record.generation = static_cast<uint32_t>(number(columns[1]));
    record.mtime = number(columns[2]);
    const SimpleDBSpan& span = spans[static_cast<size_t>(path_column_)];
    path.clear();
    if (span.present) {
      const std::string_view text(reinterpret_cast<const char*>(data + span.offset), span.length);
      path.assign(text.substr(0, text.find('\0')));
    }
    if (run->text.size() + 2 * path.size() + 64 > UINT32_MAX) {
      run->result = E_OUTOFMEMORY;
      return;
    }
    record.path_offset = static_cast<uint32_t>(run->text.size());
    record.path_length = static_cast<uint32_t>(path.size());
    run->text += path;
    if (Succeeded(KeyOf(path, &key))) {
      run->keyed.push_back({std::hash<std::string_view>()(key), static_cast<uint32_t>(run->text.size()),
                            static_cast<uint32_t>(key.size()), static_cast<int32_t>(run->records.size())});
      run->text += key;
    }
    run->records.push_back(record);
  }
  run->bytes = std::vector<Bytes>();
  run->copies = std::string();
}

HRESULT StoredRecords::Load(FileSource* source) {
  source_ = source;
  records_.clear();
  text_.clear();
  slots_.clear();
  SimpleDB& db = source->simple_db();
  path_column_ = db.FindColumn(kPath);
  if (path_column_ < 0) return E_NOT_FOUND;
  const int32_t columns[] = {db.FindColumn(kFid), db.FindColumn(kGeneration), db.FindColumn(kMtime)};
  for (int32_t c : columns) {
    if (c < 0 || db.column_types()[static_cast<size_t>(c)] != kDbColumnInt) return E_NOT_FOUND;
  }
  if (db.column_types()[static_cast<size_t>(path_column_)] != kDbColumnString) return E_NOT_FOUND;
  path_def_ = db.columns()[static_cast<size_t>(path_column_)];
  // Under the database lock no change falls between the count taken and the records read, and
  // the records' bytes stay where the walk found them until they are read.
  ScopedLock hold(db.lock());
  changes_at_load_ = source->foreign_changes();
  Reading reading(this, columns, db.column_types());
  const auto visit = [](void* context, int32_t, const uint8_t* data, size_t length, bool lasting) {
    static_cast<Reading*>(context)->Add(data, length, lasting);
    return S_OK;
  };
  const HRESULT walked = db.ForEachRecordBytes(visit, &reading);
  std::deque<Run>& runs = reading.Finish();
  if (Failed(walked)) return walked;

  size_t records = 0;
  size_t text = 0;
  size_t keyed = 0;
  for (const Run& run : runs) {
    if (Failed(run.result)) return run.result;
    if (!run.consistent) db.MarkInconsistent();
    records += run.records.size();
    text += run.text.size();
    keyed += run.keyed.size();
  }
  if (text > UINT32_MAX) return E_OUTOFMEMORY;
  records_.reserve(records);
  text_.reserve(text);
  size_t size = 16;
  while (size < 2 * keyed) size *= 2;
  slots_.assign(size, Slot());
  for (Run& run : runs) {
    const uint32_t text_base = static_cast<uint32_t>(text_.size());
    const int32_t record_base = static_cast<int32_t>(records_.size());
    for (Record& record : run.records) {
      record.path_offset += text_base;
      records_.push_back(record);
    }
    text_ += run.text;
    for (Slot entry : run.keyed) {
      entry.key_offset += text_base;
      entry.record += record_base;
      const std::string_view entry_key = Text(entry.key_offset, entry.key_length);
      for (size_t i = entry.hash & (size - 1);; i = (i + 1) & (size - 1)) {
        Slot& slot = slots_[i];
        if (slot.record == kEmpty) {
          slot = entry;
          break;
        }
        if (slot.hash == entry.hash && Text(slot.key_offset, slot.key_length) == entry_key) {
          slot.record = kShared;  // several records: the database decides which
          break;
        }
      }
    }
    run = Run();
  }
  return S_OK;
}

// ---- StoredRecords: looking them up ---------------------------------------------------------

bool StoredRecords::Current() const { return source_ != nullptr && source_->foreign_changes() == changes_at_load_; }

HRESULT StoredRecords::KeyOf(const std::string& utf8_path, std::string* key) const {
  key->clear();
  return SimpleDB::AppendColumnKeyPart(path_def_, key, 0, utf8_path);
}

const StoredRecords::Slot* StoredRecords::Lookup(const std::string& utf8_path, bool* keyed) const {
  std::string key;
  *keyed = source_ != nullptr && !slots_.empty() && Succeeded(KeyOf(utf8_path, &key));
  if (!*keyed) return nullptr;
  const uint64_t hash = std::hash<std::string_view>()(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.record == kEmpty) return nullptr;
    if (slot.hash == hash && Text(slot.key_offset, slot.key_length) == key) return &slot;
  }
}

StoredRecords::Probe StoredRecords::Look(const std::string& utf8_path) const {
  bool keyed = false;
  const Slot* slot = Lookup(utf8_path, &keyed);
  Probe probe;
  probe.absent = slot == nullptr && keyed;
  if (slot != nullptr && slot->record != kShared) probe.record = &records_[static_cast<size_t>(slot->record)];
  return probe;
}

uint64_t StoredRecords::Memo(const Probe& probe) const {
  if (probe.record != nullptr) return 3 + static_cast<uint64_t>(probe.record - records_.data());
  return probe.absent ? 1 : 2;
}

StoredRecords::Probe StoredRecords::FromMemo(uint64_t memo) const {
  Probe probe;
  probe.absent = memo == 1;
  if (memo >= 3 && memo - 3 < records_.size()) probe.record = &records_[static_cast<size_t>(memo - 3)];
  return probe;
}

const StoredRecords::Record* StoredRecords::Find(const std::string& utf8_path) const {
  bool keyed = false;
  const Slot* slot = Lookup(utf8_path, &keyed);
  return slot == nullptr || slot->record == kShared ? nullptr : &records_[static_cast<size_t>(slot->record)];
}

bool StoredRecords::KnownAbsent(const std::string& utf8_path) const {
  bool keyed = false;
  return Lookup(utf8_path, &keyed) == nullptr && keyed;
}

// ---- FileScanContext ------------------------------------------------------------------------

FileScanContext::FileScanContext(FileSource* source, const std::vector<std::string>& roots, IRescanSink* sink,
                                 bool counting)
    : source_(source), roots_(roots), sink_(sink), counting_(counting) {}

void FileScanContext::LoadStoredAtFirstStep(StoredRecords* records) {
  to_load_ = records;
  stored_ = nullptr;
  planning_.store(false, std::memory_order_release);
}

void FileScanContext::LoadPendingStored() {
  StoredRecords* records = to_load_;
  to_load_ = nullptr;
  stored_ = Succeeded(records->Load(source_)) ? records : nullptr;
  // Every stored file is met once: the bits of the fids seen cover the stored ones at once.
  if (stored_ != nullptr) {
    uint32_t largest = 0;
    for (const StoredRecords::Record& record : stored_->records()) {
      const uint32_t fid = static_cast<uint32_t>(record.fid);
      if (fid < kSeenBitsFids) largest = std::max(largest, fid);
    }
    seen_bits_.resize(std::max<size_t>(seen_bits_.size(), largest / 64 + 1));
  }
  planning_.store(true, std::memory_order_release);
}

bool FileScanContext::Seen(int32_t fid) const {
  const uint32_t bit = static_cast<uint32_t>(fid);
  if (bit < kSeenBitsFids) {
    const size_t word = bit / 64;
    return word < seen_bits_.size() && (seen_bits_[word] >> (bit % 64) & 1) != 0;
  }
  if (!seen_sorted_) {
    std::sort(seen_.begin(), seen_.end());
    seen_sorted_ = true;
  }
  return std::binary_search(seen_.begin(), seen_.end(), fid);
}

bool FileScanContext::RecordsAudio(const std::string& extension) const {
  return IsSupportedExtension(extension) && (extension != "wav" || (source_->options() & kFsoWav));
}

HRESULT FileScanContext::WorkingPath(const std::string& path, std::string* out) const {
  if (source_->options() & kFsoPathsAsGiven) {
    *out = path;
    return S_OK;
  }
  return CanonicalizePath(path, out);
}

void FileScanContext::AddToLists(uint32_t fid, uint32_t generation, bool nested_only) {
  (void)nested_only;
  const PlaylistEntry entry{fid, generation};
  if (stack_.size() > 1) {
    current_.entries.push_back(entry);
  } else if (source_->options() & kFsoNested) {
    root_entries_.push_back(entry);
  }
}

HRESULT FileScanContext::OnError(const std::string& path, const std::string& name, HRESULT code) {
  (void)name;
  LoadStored();
  std::string working;
  unreadable_.push_back(Succeeded(WorkingPath(path, &working)) ? working : path);
  if (path == current_.folder) current_.unreadable = true;
  if (Succeeded(listing_failure_)) listing_failure_ = Failed(code) ? code : E_FAIL;
  if (sink_ == nullptr) {
    OSTAK_TRACE("scan: %s cannot be read (0x%08X); its records are kept\n", path.c_str(), static_cast<uint32_t>(code));
    return S_OK;
  }
  return sink_->OnFileError(path, code);
}

HRESULT FileScanContext::OnFile(const std::string& path, const std::string& name) {
  LoadStored();
  // The walk's own entry (not a playlist's member) may come with its working path known.
  const FolderEntry* entry = t_hint.entry != nullptr && t_hint.path == &path ? t_hint.entry : nullptr;
  const bool as_given = entry != nullptr && entry->path_is_working;
  std::string canonical;
  if (!as_given) {
    if (HRESULT r = WorkingPath(path, &canonical); Failed(r)) return sink_ ? sink_->OnFileError(path, r) : S_OK;
  }
  const std::string& working = as_given ? path : canonical;
  // A file met again in a pass (a member of a playlist, or of several) is counted, recorded and
  // reported once; the list being collected still gets its entry. A file with a stored record
  // is remembered by the record's place in `stored_` (the read-ahead noted it, or it is looked up
  // once such a file was met), any other by its path.
  StoredRecords::Probe probe;
  bool looked = false;
  if (stored_ != nullptr) {
    // The note stands for the entry's own path: kept when that is the working path.
    if (entry != nullptr && entry->memo != 0 && (as_given || path == working)) {
      probe = stored_->FromMemo(entry->memo);
      looked = true;
    } else if (stored_visits_ != 0) {
      probe = stored_->Look(AnsiToUtf8(working));
      looked = true;
    }
  }
  const PlaylistEntry* again = nullptr;
  if (probe.record != nullptr) {
    const size_t i = stored_->IndexOf(*probe.record);
    if (i < visited_stored_.size() && visited_stored_[i].fid != kNotVisited) again = &visited_stored_[i];
  } else if (const auto it = visited_.find(working); it != visited_.end()) {
    again = &it->second;
  }
  if (again != nullptr) {
    if (again->fid != 0) AddToLists(again->fid, again->generation, false);
    return S_OK;
  }
  if (source_->scan_byte_total != 0 && !counting_) {
    struct stat st;
    if (HostStat(working, &st)) {
      bytes_done_ += static_cast<uint64_t>(st.st_size);
      if (sink_) {
        const HRESULT r = sink_->OnByteProgress(path, bytes_done_, source_->scan_byte_total);
        if (Failed(r)) return r;
      }
    }
  }
  std::string ext = LowerExtension(name);
  if ((source_->options() & kFsoPlaylistFiles) && !IsSupportedExtension(ext)) {
    std::unique_ptr<IPlaylistReader> probe;
    if (Succeeded(CreatePlaylistReader(working, &probe))) return ProcessPlaylist(working, name);
  }
  if (!IsSupportedExtension(ext)) ext = GetExtension(working);
  if (!RecordsAudio(ext)) return S_OK;
  ++file_count_;
  if (counting_) {
    visited_.emplace(working, PlaylistEntry{0, 0});
    return S_OK;
  }

  uint32_t fid = 0;
  uint32_t generation = 0;
  // A file the walk reaches had no record when the rescan began, and has none now, unless a
  // playlist of this rescan named it first; a playlist's entry may be a file the walk recorded.
  const bool from_playlist =
      current_.playlist || std::any_of(stack_.begin(), stack_.end(), [](const Level& l) { return l.playlist; });
  const bool use_stored = stored_ != nullptr && stored_->Current();
  if (stored_ != nullptr && !looked) probe = stored_->Look(AnsiToUtf8(working));
  const bool known_new = !from_playlist && use_stored && probe.absent && !named_by_playlists_.count(working);
  HRESULT r = source_->UpdateFileRecordAt(path, working, stored_, &fid, &generation, sink_, known_new, use_stored,
                                          probe.record);
  if (Failed(r)) return r;
  if (probe.record != nullptr) {
    if (visited_stored_.empty()) visited_stored_.assign(stored_->records().size(), PlaylistEntry{kNotVisited, 0});
    visited_stored_[stored_->IndexOf(*probe.record)] = PlaylistEntry{fid, generation};
    ++stored_visits_;
  } else {
    visited_.emplace(working, PlaylistEntry{fid, generation});
  }
  if (from_playlist) named_by_playlists_.insert(working);
  if (sink_ && source_->scan_byte_total == 0) {
    const uint32_t expected = source_->expected_file_count;
    const uint32_t total = file_count_ < expected ? expected : file_count_ + 1;
    r = sink_->OnProgress(path, file_count_, total);
    if (Failed(r)) return r;
  }
  if (fid != 0) {
    NoteSeen(fid);
    AddToLists(fid, generation, false);
  }
  return S_OK;
}

bool FileScanContext::Plan(FolderEntry* file) const {
  // The audio files OnFile records whose records are missing or older than the file; playlist
  // files and the rest are left to the walk.
  if (counting_) return true;
  if (!Ready()) return false;
  std::string working;
  if (Failed(WorkingPath(file->path, &working))) return true;
  if (!RecordsAudio(LowerExtension(file->name))) return true;
  file->path_is_working = working == file->path;
  if (stored_ == nullptr) {
    file->tags_planned = true;
    return true;
  }
  const StoredRecords::Probe probe = stored_->Look(AnsiToUtf8(working));
  file->memo = stored_->Memo(probe);
  file->tags_planned = probe.record == nullptr || probe.record->mtime != static_cast<int32_t>(file->st.st_mtime);
  return true;
}

bool FileScanContext::Ready() const { return planning_.load(std::memory_order_acquire); }

HRESULT FileScanContext::ReadTags(const std::string& path, RefPtr<IAttributeSet>* tags) const {
  std::string working;
  const HRESULT r = WorkingPath(path, &working);
  return Failed(r) ? r : source_->ReadFileTags(working, tags);
}

HRESULT FileScanContext::OnEnterDirectory(const std::string& path, const std::string& name) {
  (void)name;
  LoadStored();
  if (counting_ && sink_) {
    const HRESULT r = sink_->OnCountDirectory(path);
    if (Failed(r)) return r;
  }
  stack_.push_back(std::move(current_));
  current_ = Level{path, {}, false};
  source_->current_cover_image.clear();
  if (source_->options() & kFsoCoverImages) {
    std::string working;
    if (Succeeded(WorkingPath(path, &working))) FindAlbumArt(working, 1, &source_->current_cover_image);
  }
  return S_OK;
}

HRESULT FileScanContext::OnDirectory(const std::string& path, const std::string& name) {
  LoadStored();
  const bool playlist = current_.playlist;
  const uint32_t options = source_->options();
  const bool wanted = playlist ? (options & kFsoPlaylistFiles) != 0 : (options & kFsoFolderRecords) != 0;
  uint32_t fid = 0;
  uint32_t generation = 0;
  bool is_new = false;
  RefPtr<IAttributeSet> record;

  std::string working;
  struct stat st;
  const bool canonical = Succeeded(WorkingPath(path, &working));
  // A folder that gets no record of its own here and had none when the rescan began has none
  // now (the rescan makes none for it): neither the database nor a stat is needed.
  const bool none =
      canonical && !wanted && stored_ != nullptr && stored_->Current() && stored_->KnownAbsent(AnsiToUtf8(working));
  const bool usable = canonical && !none && HostStat(working, &st);
  if (usable) {
    RefPtr<IQuery> query;
    HRESULT r = source_->GetDatabase()->CreateQuery(&query);
    if (Succeeded(r)) r = query->AddStringTerm(kPath, kOpEqual, AnsiToUtf8(working));
    if (Succeeded(r)) r = query->Execute(&record);
    if (Succeeded(r) && record) r = record->MoveFirst();
    if (Failed(r)) return r;
    if (record && !record->IsAtEnd()) {
      fid = static_cast<uint32_t>(record->GetInt(kFid));
      generation = static_cast<uint32_t>(record->GetInt(kGeneration));
      NoteSeen(fid);
    } else if (wanted && !counting_ && !current_.unreadable && (playlist || !current_.entries.empty()) &&
               stack_.size() > 1) {
      r = source_->GetDatabase()->AllocateFid(&fid);
      if (Succeeded(r)) r = source_->GetDatabase()->CreateRecord(&record);
      if (Failed(r)) return r;
      record->Clear();
      generation = static_cast<uint32_t>(st.st_ctime);
      record->SetInt(kFid, static_cast<int32_t>(fid));
      record->SetInt(kGeneration, static_cast<int32_t>(generation));
      record->SetString(kPath, AnsiToUtf8(working));
      NoteSeen(fid);
      is_new = true;
    }
  }

  if (fid != 0 && stack_.size() > 1 && !counting_ && !current_.unreadable) {
    const std::string type = (!playlist && (options & kFsoFolderTypeDir)) ? "dir" : "playlist";
    if (!SameEntries(record.get(), current_.entries) || record->GetString(kType) != type) {
      StorePlaylistAttribute(record.get(), current_.entries);
      record->SetString(kTitle, AnsiToUtf8(name));
      record->SetString(kType, type);
      record->SetString(kState, "");
      const HRESULT r = source_->CommitForScan(record.get());
      if (Failed(r)) return r;
      if (is_new) {
        for (IMediaSourceListener* l : source_->Listeners()) l->OnRecordAdded(fid);
      }
    }
  }

  current_ = std::move(stack_.back());
  stack_.pop_back();

  if (fid != 0) {
    const PlaylistEntry entry{fid, generation};
    if (options & kFsoNested) {
      if (stack_.size() == 1) {
        root_entries_.push_back(entry);
      } else {
        current_.entries.push_back(entry);
      }
    } else if (wanted) {
      root_entries_.push_back(entry);
    }
  }
  return S_OK;
}

HRESULT FileScanContext::ProcessPlaylist(const std::string& path, const std::string& name) {
  std::unique_ptr<IPlaylistReader> reader;
  HRESULT r = CreatePlaylistReader(path, &reader);
  if (Failed(r)) return r;
  r = OnEnterDirectory(path, name);
  if (Failed(r)) return r;
  current_.playlist = true;
  std::string title;
  ScanPlaylistSink sink(this, &title);
  r = reader->Read(&sink);
  reader.reset();
  if (Failed(r)) {
    // A playlist that cannot be read keeps its record; the scan goes on.
    const HRESULT answer = sink_ ? sink_->OnFileError(path, r) : S_OK;
    if (!sink_) OSTAK_TRACE("scan: playlist %s not read (0x%08X)\n", path.c_str(), static_cast<uint32_t>(r));
    unreadable_.push_back(path);
    current_ = std::move(stack_.back());
    stack_.pop_back();
    return answer;
  }
  title = Utf8ToAnsi(title);
  if (title.empty()) title = name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
  return OnDirectory(path, title);
}

HRESULT FileScanContext::AddPlaylistEntry(const std::string& entry) {
  std::string working;
  struct stat st;
  if (Failed(CanonicalizePath(entry, &working)) || !HostStat(working, &st)) return S_OK;
  // Entries are followed only under the source's roots: a playlist must not walk the host.
  bool is_root = false;
  for (const std::string& root : roots_) {
    std::string r;
    if (Succeeded(CanonicalizePath(root, &r)) &&
        EqualNoCase(WithoutTrailingSeparator(r), WithoutTrailingSeparator(working))) {
      is_root = true;
    }
  }
  if (is_root) return S_OK;
  if (!source_->IsUnderRoots(working)) {
    OSTAK_TRACE("scan: playlist entry %s lies outside the source's folders; skipped\n", working.c_str());
    return S_OK;
  }
  const auto on_stack = [&](const std::string& folder) {
    std::string f;
    return Succeeded(CanonicalizePath(folder, &f)) &&
           EqualNoCase(WithoutTrailingSeparator(f), WithoutTrailingSeparator(working));
  };
  if (on_stack(current_.folder)) return S_OK;
  for (const Level& level : stack_) {
    if (on_stack(level.folder)) return S_OK;
  }
  if (S_ISDIR(st.st_mode)) return ScanDirectoryTree(this, working, kScanReportFolder | kScanSkipHidden);
  return OnFile(working, GetFileName(working));
}

// ---- FileSource ---------------------------------------------------------------------------

HRESULT FileSource::ReadFileTags(const std::string& working, RefPtr<IAttributeSet>* tags) const {
  RefPtr<IAttributeSet> bag;
  HRESULT r = AttributeBag::Create(&bag);
  if (Failed(r)) return r;
  std::unique_ptr<ITagReader> reader;
  r = CreateTagReader(working, {}, &reader);
  if (Failed(r)) return r;
  if (options_ & kFsoNoRid) reader->SetComputeRid(false);
  BagTagSink sink(bag.get());
  r = reader->ReadTags(working, &sink);
  if (Failed(r)) return r;
  *tags = std::move(bag);
  return S_OK;
}

HRESULT FileSource::UpdateFileRecord(const std::string& path, uint32_t* fid, uint32_t* generation, IRescanSink* sink) {
  std::string working;
  if (options_ & kFsoPathsAsGiven) {
    working = path;
  } else if (HRESULT r = CanonicalizePath(LibraryPathOf(path), &working); Failed(r)) {
    if (fid) *fid = 0;
    if (generation) *generation = 0;
    return sink ? sink->OnFileError(path, r) : S_OK;
  }
  return UpdateFileRecordAt(path, working, nullptr, fid, generation, sink);
}

HRESULT FileSource::UpdateFileRecordAt(const std::string& path, const std::string& working, const StoredRecords* stored,
                                       uint32_t* fid, uint32_t* generation, IRescanSink* sink, bool known_new,
                                       bool looked_up, const StoredRecord* known_record) {
  uint32_t fid_local = 0;
  uint32_t generation_local = 0;
  if (fid == nullptr) fid = &fid_local;
  if (generation == nullptr) generation = &generation_local;
  *fid = 0;
  *generation = 0;
  // The path as the database holds it, made when first needed (a file the walk's look-up found
  // unchanged never needs it).
  std::string utf8_path;
  // Unchanged since the rescan began: answered from what it read then. A sink gets the record
  // itself, opened by fid (and checked to be the same one).
  if (stored != nullptr && stored->Current()) {
    if (const StoredRecords::Record* known = looked_up ? known_record : stored->Find(utf8_path = AnsiToUtf8(working))) {
      struct stat st;
      if (!HostStat(working, &st)) return S_OK;
      if (known->mtime == static_cast<int32_t>(st.st_mtime)) {
        RefPtr<IAttributeSet> record;
        if (sink == nullptr) {
          *fid = static_cast<uint32_t>(known->fid);
          *generation = known->generation;
          return S_OK;
        }
        if (Succeeded(GetDatabase()->OpenRecord(known->fid, &record)) &&
            record->GetString(kPath) == stored->path(*known) && record->GetInt(kMtime) == known->mtime) {
          *fid = static_cast<uint32_t>(known->fid);
          *generation = static_cast<uint32_t>(record->GetInt(kGeneration));
          return sink->OnRecord(record.get());
        }
      }
    }
  }

  if (utf8_path.empty()) utf8_path = AnsiToUtf8(working);
  RefPtr<IQuery> query;
  RefPtr<IAttributeSet> record;
  HRESULT r = S_OK;
  if (!known_new) {
    r = GetDatabase()->CreateQuery(&query);
    if (Succeeded(r)) r = query->AddStringTerm(kPath, kOpEqual, utf8_path);
    if (Succeeded(r)) r = query->Execute(&record);
  }
  if (Failed(r)) {
    if (sink == nullptr) return r;
    const HRESULT answer = sink->OnDatabaseError(path, r);
    return Failed(answer) ? answer : answer;
  }

  struct stat st;
  if (!HostStat(working, &st)) return S_OK;
  const bool exists = record && !record->IsAtEnd();
  if (exists) {
    *fid = static_cast<uint32_t>(record->GetInt(kFid));
    *generation = static_cast<uint32_t>(record->GetInt(kGeneration));
    if (record->GetInt(kMtime) == static_cast<int32_t>(st.st_mtime)) return sink ? sink->OnRecord(record.get()) : S_OK;
  }

  // Read ahead by the walk's thread when its policy planned it, else here.
  RefPtr<IAttributeSet> bag;
  if (t_hint.ahead == nullptr || !t_hint.entry->tags_planned || *t_hint.path != working ||
      !t_hint.ahead->TakeTags(working, &r, &bag)) {
    r = ReadFileTags(working, &bag);
  }
  if (Failed(r)) {
    // One bad file never ends the scan: it keeps its old record (if any) and is reported.
    if (sink) return sink->OnFileError(path, r);
    OSTAK_TRACE("scan: tags of %s not read (0x%08X); file skipped\n", working.c_str(), static_cast<uint32_t>(r));
    return S_OK;
  }

  const bool is_new = !exists;
  if (is_new) {
    r = GetDatabase()->AllocateFid(fid);
    if (Succeeded(r)) r = GetDatabase()->CreateRecord(&record);
    if (Failed(r)) {
      *fid = 0;
      return sink ? sink->OnDatabaseError(path, r) : r;
    }
    record->Clear();
    record->SetInt(kFid, static_cast<int32_t>(*fid));
  }
  for (int32_t i = 0;; ++i) {
    const std::string field = bag->GetFieldName(i);
    if (field.empty()) break;
    record->SetString(field, bag->GetString(i));
  }
  *generation = static_cast<uint32_t>(st.st_ctime);
  record->SetString(kPath, utf8_path);
  record->SetInt(kMtime, static_cast<int32_t>(st.st_mtime));
  record->SetInt("ctime", static_cast<int32_t>(st.st_ctime));
  record->SetInt(kGeneration, static_cast<int32_t>(*generation));
  record->SetInt64("length", static_cast<int64_t>(st.st_size));
  record->SetString(kType, "tune");
  if (options_ & kFsoCoverImages) {
    int32_t n = record->GetInt(kOptions);
    if ((n & 0x3000) == 0) {
      std::string image;
      if (FindCoverImage(working, 1, &image)) {
        n |= 0x2000;
      } else if (!current_cover_image.empty()) {
        image = current_cover_image;
        n |= 0x3000;
      }
      if (!image.empty()) {
        record->SetInt(kOptions, n);
        record->SetString("image_path", AnsiToUtf8(image));
      }
    }
  }
  record->SetString(kState, "");
  r = CommitForScan(record.get());
  if (Failed(r)) {
    if (is_new) {
      GetDatabase()->ReleaseFid(*fid);
      *fid = 0;
      *generation = 0;
    }
    if (sink == nullptr) return r;
    const HRESULT answer = sink->OnDatabaseError(path, r);
    if (Failed(answer)) return answer;
    return S_OK;
  }
  if (is_new) {
    for (IMediaSourceListener* l : Listeners()) l->OnRecordAdded(*fid);
  }
  newest_file_time = std::max<int32_t>(newest_file_time, static_cast<int32_t>(std::max(st.st_mtime, st.st_ctime)));
  return sink ? sink->OnRecord(record.get()) : S_OK;
}

HRESULT FileSource::Rescan(IRescanSink* sink, uint32_t byte_total_low, uint32_t byte_total_high) {
  // A second scan waits for the running one and then sees what it stored.
  std::lock_guard<std::mutex> one_scan(scan_lock_);
  scan_byte_total = (static_cast<uint64_t>(byte_total_high) << 32) | byte_total_low;
  return RescanRootLocked(sink, std::string(), true);
}

HRESULT FileSource::RescanRoot(IRescanSink* sink, const std::string& folder, bool skip_counting) {
  std::lock_guard<std::mutex> one_scan(scan_lock_);
  return RescanRootLocked(sink, folder, skip_counting);
}

HRESULT FileSource::RescanRootLocked(IRescanSink* sink, const std::string& folder, bool skip_counting) {
  // The hook calls on this thread are counted while the rescan runs (see CommitForScan).
  struct ScanThread {
    explicit ScanThread(std::atomic<std::thread::id>* id) : id_(id) { id_->store(std::this_thread::get_id()); }
    ~ScanThread() { id_->store(std::thread::id()); }
    std::atomic<std::thread::id>* id_;
  } scan_thread(&scan_thread_);
  // The rescan's commits and deletions are gathered and written in batches, each batch ending
  // with a sync, as those of a new database are (CommitForScan): a crash loses at most the
  // batch being gathered. What the rescan changed is synced once at its end, however it ends.
  scan_writes_ = 0;
  const HRESULT r = RescanPass(sink, folder, skip_counting);
  const HRESULT synced = scan_writes_ != 0 ? db_.Sync() : S_OK;
  scan_writes_ = 0;
  return Failed(r) || Succeeded(synced) ? r : synced;
}

HRESULT FileSource::RescanPass(IRescanSink* sink, const std::string& folder, bool skip_counting) {
  for (std::string& root : roots_) {
    std::string canonical;
    const HRESULT r = CanonicalizePath(root, &canonical);
    if (Failed(r)) {
      if (sink) {
        const HRESULT answer = sink->OnFileError(root, r);
        if (Failed(answer)) return answer;
      }
      continue;
    }
    root = canonical;
  }
  std::vector<std::string> chosen;
  std::string wanted_folder;
  if (!folder.empty() && Failed(CanonicalizePath(LibraryPathOf(folder), &wanted_folder))) wanted_folder = folder;
  for (const std::string& root : roots_) {
    if (folder.empty() || root == wanted_folder) chosen.push_back(root);
  }
  if (chosen.empty()) return S_OK;

  if (sink && !skip_counting) {
    FileScanContext counter(this, chosen, sink, true);
    for (const std::string& root : chosen) {
      const HRESULT r = ScanDirectoryTree(&counter, root, kScanReportFolder | kScanSkipHidden);
      if (Failed(r)) return r;
    }
    expected_file_count = counter.file_count();
  }

  // What the database holds now, read once, at the walk's first step (beside the read-ahead's
  // first listings): the walk compares each file against it, and the deletion pass walks it,
  // while nothing but this rescan changes the database.
  StoredRecords stored;
  FileScanContext context(this, chosen, sink, false);
  context.LoadStoredAtFirstStep(&stored);
  for (const std::string& root : chosen) {
    const HRESULT r = ScanDirectoryTree(&context, root, kScanReportFolder | kScanSkipHidden, &context);
    if (Failed(r)) return r;
  }
  context.FinishStoredLoad();
  const bool have_stored = context.stored() != nullptr;

  // Records whose files were not seen go; those under a path that could not be read, outside
  // the folder rescanned or on a root not scanned stay.
  const auto under = [](const std::string& path, const std::string& dir) {
    const std::string p = WithTrailingSeparator(path);
    const std::string d = WithTrailingSeparator(dir);
    return p.size() >= d.size() && EqualNoCase(std::string_view(p).substr(0, d.size()), d);
  };
  std::vector<std::pair<int32_t, std::string>> stale;
  std::unordered_set<int32_t> kept_unseen;
  const auto consider = [&](int32_t fid, const std::string& utf8_path) {
    const std::string path = Utf8ToAnsi(utf8_path);
    bool keep = !folder.empty() && !under(path, wanted_folder);
    if (!keep) {
      for (const std::string& dir : context.unreadable()) {
        if (under(path, dir)) keep = true;
      }
    }
    if (!keep) {
      // Only records on the scanned roots go; a record of another root stays.
      bool on_chosen = false;
      for (const std::string& root : chosen) on_chosen = on_chosen || under(path, root);
      if (!on_chosen && roots_.size() != chosen.size()) keep = true;
    }
    if (keep) {
      kept_unseen.insert(fid);
    } else {
      stale.emplace_back(fid, path);
    }
  };
  const auto unseen = [&](int32_t fid) { return fid != static_cast<int32_t>(kRootPlaylistFid) && !context.Seen(fid); };
  if (have_stored && stored.Current()) {
    // Every record the walk did not see was there when it began (it saw those it made).
    for (const StoredRecords::Record& record : stored.records()) {
      if (unseen(record.fid)) consider(record.fid, std::string(stored.path(record)));
    }
  } else {
    RefPtr<IQuery> query;
    RefPtr<IAttributeSet> all;
    HRESULT r = GetDatabase()->CreateQuery(&query);
    if (Succeeded(r)) r = query->Execute(&all);
    if (Failed(r)) return r;
    while (all && !all->IsAtEnd()) {
      const int32_t fid = all->GetInt(kFid);
      if (unseen(fid)) consider(fid, all->GetString(kPath));
      if (Failed(all->MoveNext())) break;
    }
  }

  // The root playlist: what the walk found, and the entries of records the walk could not
  // reach but keeps (under an unreadable folder, another root, outside the folder rescanned).
  {
    RefPtr<IAttributeSet> root;
    HRESULT r = GetDatabase()->OpenRecord(static_cast<int32_t>(kRootPlaylistFid), &root);
    bool write = false;
    if (Failed(r)) {
      r = GetDatabase()->CreateRecord(&root);
      if (Failed(r)) return r;
      root->Clear();
      root->SetInt(kFid, static_cast<int32_t>(kRootPlaylistFid));
      root->SetString(kType, (options_ & kFsoFolderTypeDir) ? "dir" : "playlist");
      root->SetString(kPath, AnsiToUtf8(roots_.front()));
      root->SetString(kTitle, GetLibraryString(kLibraryPlaylists));
      write = true;
    }
    std::vector<PlaylistEntry> entries = context.root_entries();
    if (!write && !kept_unseen.empty()) {
      std::vector<PlaylistEntry> before;
      DecodePlaylistEntries(root.get(), &before);
      for (const PlaylistEntry& e : before) {
        if (kept_unseen.count(static_cast<int32_t>(e.fid))) entries.push_back(e);
      }
    }
    if (write || !SameEntries(root.get(), entries)) {
      StorePlaylistAttribute(root.get(), entries);
      r = CommitForScan(root.get());
      if (Failed(r)) return r;
    }
  }

  uint32_t deleted = 0;
  for (const auto& [fid, path] : stale) {
    if (sink && !skip_counting) {
      const HRESULT stopped = sink->OnProgress(path, deleted, static_cast<uint32_t>(stale.size() + 1));
      if (Failed(stopped)) return stopped;
    }
    RefPtr<IAttributeSet> record;
    if (Failed(GetDatabase()->OpenRecord(fid, &record))) continue;
    if (Succeeded(DeleteForScan(record.get()))) ++deleted;
  }
  const HRESULT done = sink ? sink->OnProgress(std::string(), 100, 100) : S_OK;
  // A folder that could not be listed fails the rescan, although the rest was recorded.
  if (Failed(done) || Succeeded(context.listing_failure())) return done;
  return context.listing_failure();
}

}  // namespace ostak

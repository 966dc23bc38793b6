// The music file database: opening and building ".source.db", the database and lookup views,
// fid allocation, playlist records, and the write-back of committed and deleted records.
#include "media/file_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/attribute_set.h"
#include "core/file_stream.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_value.h"
#include "db/database.h"
#include "media/handler_factory.h"
#include "media/track_naming.h"

namespace ostak {

namespace {

constexpr uint32_t kOpenFlags = BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate;
const std::string kFid = "fid";
const std::string kType = "type";
const std::string kPath = "path";
const std::string kTitle = "title";
const std::string kPlaylist = "playlist";
const std::string kLength = "length";

bool IsDriveForm(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool StatSize(const std::string& path, int64_t* size) {
  std::string host;
  struct stat st;
  if (!LibraryPathToHost(path, &host) || stat(host.c_str(), &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

bool IsInternalColumn(const std::string& name) {
  for (std::string_view internal : kFileSourceInternalColumns) {
    if (name == internal) return true;
  }
  return false;
}

// Text up to and including the last '.' of the file name (the whole path when it has none).
std::string StemWithDot(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t sep = path.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path;
  return path.substr(0, dot + 1);
}

HRESULT DefaultTagWriter(const std::string& path, std::unique_ptr<ITagWriter>* out) {
  return CreateTagWriter(path, {}, out);
}
HRESULT DefaultPlaylistWriter(const std::string& path, std::unique_ptr<IPlaylistWriter>* out) {
  return CreatePlaylistWriter(path, out);
}
constexpr MediaWriterFactory kDefaultWriters{&DefaultTagWriter, &DefaultPlaylistWriter};

}  // namespace

bool LibraryPathToHost(const std::string& path, std::string* host) {
  if (!IsDriveForm(path)) {
    *host = path;
    return true;
  }
  return HostPathOf(path, host);
}

const MediaWriterFactory& DefaultMediaWriterFactory() { return kDefaultWriters; }

// ---- FileSourceDatabase -------------------------------------------------------------------

HRESULT FileSourceDatabase::OpenRecord(int32_t fid, RefPtr<IAttributeSet>* out) {
  const uint32_t f = static_cast<uint32_t>(fid);
  if (f < kRootPlaylistFid || f % kFidStep != 0) return E_NOT_FOUND;
  RefPtr<IQuery> query;
  if (HRESULT hr = db_->CreateQuery(&query); Failed(hr)) return hr;
  if (HRESULT hr = query->AddIntTerm(kFid, kOpEqual, fid); Failed(hr)) return hr;
  RefPtr<IAttributeSet> set;
  HRESULT hr = query->Execute(&set);
  if (Failed(hr)) return hr;
  if (!set || set->IsAtEnd()) return E_NOT_FOUND;
  *out = set;
  return S_OK;
}

// ---- StoredFids ----

namespace {
constexpr size_t kMaxFidSlots = size_t{1} << 22;  // fids up to 256 + 64 Mi on the grid
constexpr size_t kMaxFidNoteBytes = 3500;         // fits the file system's attribute room
}  // namespace

bool StoredFids::Slot(uint32_t fid, size_t* slot) const {
  if (fid < kRootPlaylistFid || (fid - kRootPlaylistFid) % kFidStep != 0) return false;
  *slot = (fid - kRootPlaylistFid) / kFidStep;
  return *slot < kMaxFidSlots;
}

void StoredFids::Clear() {
  grid_.clear();
  other_.clear();
}

void StoredFids::Add(uint32_t fid, uint32_t count) {
  if (count == 0) return;
  size_t slot;
  if (!Slot(fid, &slot)) {
    other_[fid] += count;
    return;
  }
  if (slot >= grid_.size()) grid_.resize(slot + 1, 0);
  grid_[slot] += count;
}

bool StoredFids::Remove(uint32_t fid) {
  size_t slot;
  if (!Slot(fid, &slot)) {
    auto it = other_.find(fid);
    if (it == other_.end() || --it->second != 0) return false;
    other_.erase(it);
    return true;
  }
  if (slot >= grid_.size() || grid_[slot] == 0 || --grid_[slot] != 0) return false;
  while (!grid_.empty() && grid_.back() == 0) grid_.pop_back();
  return true;
}

bool StoredFids::Contains(uint32_t fid) const {
  size_t slot;
  if (!Slot(fid, &slot)) return other_.count(fid) != 0;
  return slot < grid_.size() && grid_[slot] != 0;
}

bool StoredFids::Covering(uint32_t point, uint32_t* start) const {
  bool found = false;
  if (point >= kRootPlaylistFid) {
    const size_t slot = (point - kRootPlaylistFid) / kFidStep;  // the grid fid at or just below point
    if (slot < grid_.size() && grid_[slot] != 0) {
      *start = kRootPlaylistFid + static_cast<uint32_t>(slot) * kFidStep;
      found = true;
    }
  }
  auto it = other_.upper_bound(point);
  if (it != other_.begin() && std::prev(it)->first + kFidStep > point && (!found || std::prev(it)->first > *start)) {
    *start = std::prev(it)->first;
    found = true;
  }
  return found;
}

bool StoredFids::AnyAbove(uint32_t point) const {
  if (!grid_.empty() && kRootPlaylistFid + static_cast<uint32_t>(grid_.size() - 1) * kFidStep > point) return true;
  return other_.upper_bound(point) != other_.end();
}

namespace {
void PutU32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
bool TakeU32(const std::string& in, size_t* at, uint32_t* v) {
  if (in.size() - *at < 4 || *at > in.size()) return false;
  std::memcpy(v, in.data() + *at, 4);
  *at += 4;
  return true;
}
constexpr uint32_t kFidNoteMagic = 0x53444946;  // "FIDS"
}  // namespace

std::string StoredFids::Encode() const {
  std::string out;
  PutU32(&out, kFidNoteMagic);
  PutU32(&out, static_cast<uint32_t>(grid_.size()));
  std::string exceptions;
  uint32_t count = 0;
  for (size_t slot = 0; slot < grid_.size(); ++slot) {
    if (grid_[slot] == 1) continue;
    PutU32(&exceptions, static_cast<uint32_t>(slot));
    PutU32(&exceptions, grid_[slot]);
    ++count;
  }
  PutU32(&out, count);
  out += exceptions;
  PutU32(&out, static_cast<uint32_t>(other_.size()));
  for (const auto& [fid, n] : other_) {
    PutU32(&out, fid);
    PutU32(&out, n);
  }
  return out;
}

bool StoredFids::Decode(const std::string& bytes) {
  size_t at = 0;
  uint32_t magic, size, count;
  if (!TakeU32(bytes, &at, &magic) || magic != kFidNoteMagic || !TakeU32(bytes, &at, &size) || size > kMaxFidSlots ||
      !TakeU32(bytes, &at, &count))
    return false;
  std::vector<uint32_t> grid(size, 1);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t slot, n;
    if (!TakeU32(bytes, &at, &slot) || !TakeU32(bytes, &at, &n) || slot >= size) return false;
    grid[slot] = n;
  }
  if (!grid.empty() && grid.back() == 0) return false;
  std::map<uint32_t, uint32_t> other;
  if (!TakeU32(bytes, &at, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t fid, n;
    size_t slot;
    if (!TakeU32(bytes, &at, &fid) || !TakeU32(bytes, &at, &n) || n == 0 || Slot(fid, &slot)) return false;
    other[fid] = n;
  }
  if (at != bytes.size()) return false;
  grid_ = std::move(grid);
  other_ = std::move(other);
  return true;
}

// ---- FileSourceDatabase (fid allocation) ----

FileSourceDatabase::~FileSourceDatabase() {
  if (db_) db_->SetIndexObserver(-1, nullptr);
}

void FileSourceDatabase::TrackFids() {
  ScopedLock hold_db(db_->lock());
  ScopedLock hold(lock_);
  const int32_t fid_column = db_->FindColumn(kFid);
  fid_index_ = fid_column < 0 ? -1 : db_->FindIndex({static_cast<uint32_t>(fid_column)});
  db_->SetIndexObserver(fid_index_, fid_index_ < 0 ? nullptr : this);
  fids_loaded_ = false;
  stored_.Clear();
  frontier_ = kFirstAllocatedFid;
}

// Reads the stored fids: from the keys of the fid index (one key per fid, its value the ids of
// the records carrying it), or, without that index, from every record.
HRESULT FileSourceDatabase::LoadFids() {
  stored_.Clear();
  frontier_ = kFirstAllocatedFid;
  if (fid_index_ < 0 || static_cast<size_t>(fid_index_) >= db_->indexes().size()) {
    RefPtr<IQuery> query;
    if (HRESULT hr = db_->CreateQuery(&query); Failed(hr)) return hr;
    RefPtr<IAttributeSet> set;
    if (HRESULT hr = query->Execute(&set); Failed(hr)) return hr;
    for (; set && !set->IsAtEnd(); set->MoveNext()) stored_.Add(static_cast<uint32_t>(set->GetInt(kFid)));
    return S_OK;
  }
  const std::string header = SimpleDB::IndexKeyHeader(db_->indexes()[static_cast<size_t>(fid_index_)]);
  BerkeleyDbCursor cursor;
  HRESULT hr = db_->SeekCursor(&cursor, header, header);
  while (Succeeded(hr) && !cursor.AtEnd()) {
    if (cursor.key_length() < header.size() || std::memcmp(cursor.key(), header.data(), header.size()) != 0) break;
    if (cursor.key_length() == header.size() + 4 && cursor.value_length() >= 4) {
      const uint8_t* k = cursor.key() + header.size();
      const uint32_t fid = uint32_t{k[0]} << 24 | uint32_t{k[1]} << 16 | uint32_t{k[2]} << 8 | k[3];
      stored_.Add(fid, static_cast<uint32_t>(cursor.value_length() / 4));
    }
    hr = db_->StepCursor(&cursor, header);
  }
  if (Failed(hr)) return hr;
  fids_loaded_ = true;
  return S_OK;
}

std::string FileSourceDatabase::ExportFids() {
  ScopedLock hold_db(db_->lock());
  ScopedLock hold(lock_);
  if (fid_index_ < 0 || !db_->IsOpen()) return std::string();
  if (!fids_loaded_ && Failed(LoadFids())) return std::string();
  return stored_.Encode();
}

void FileSourceDatabase::ImportFids(const std::string& bytes) {
  ScopedLock hold(lock_);
  if (fid_index_ < 0 || !stored_.Decode(bytes)) return;
  fids_loaded_ = true;
  frontier_ = kFirstAllocatedFid;
}

void FileSourceDatabase::Uncover(uint32_t fid) { frontier_ = std::min(frontier_, std::max(fid, kFirstAllocatedFid)); }

void FileSourceDatabase::OnIndexKeyChanged(std::string_view key, int32_t id, bool added) {
  (void)id;
  if (key.size() < 4) return;
  const auto* k = reinterpret_cast<const uint8_t*>(key.data() + key.size() - 4);
  const uint32_t fid = uint32_t{k[0]} << 24 | uint32_t{k[1]} << 16 | uint32_t{k[2]} << 8 | k[3];
  ScopedLock hold(lock_);
  if (added) reserved_.erase(fid);  // the record now holds it
  if (!fids_loaded_) return;
  if (added) {
    stored_.Add(fid);
  } else if (stored_.Remove(fid) && !reserved_.count(fid)) {
    Uncover(fid);
  }
}

HRESULT FileSourceDatabase::AllocateFid(uint32_t* fid) {
  // The database lock first, then ours: index changes report to us while the database lock is
  // held, so the two are always taken in this order.
  ScopedLock hold_db(db_->lock());
  ScopedLock hold(lock_);
  if (next_fid_ != 0) {
    *fid = next_fid_;
    next_fid_ += kFidStep;
    return S_OK;
  }
  if (!fids_loaded_) {
    if (HRESULT hr = LoadFids(); Failed(hr)) return hr;
  }
  // The largest stored or reserved fid at or below a point covers it when it lies less than
  // 16 below; the candidate moves to the end of each covering fid's span.
  const auto covering = [this](uint32_t point, uint32_t* start) {
    bool found = stored_.Covering(point, start);
    auto r = reserved_.upper_bound(point);
    if (r != reserved_.begin() && *std::prev(r) + kFidStep > point && (!found || *std::prev(r) > *start)) {
      *start = *std::prev(r);
      found = true;
    }
    return found;
  };
  uint32_t candidate = std::max(frontier_, kFirstAllocatedFid);
  for (uint32_t start = 0; covering(candidate, &start);) {
    if (start > UINT32_MAX - kFidStep) return E_OUT_OF_RANGE;
    candidate = start + kFidStep;
  }
  frontier_ = candidate;
  const bool beyond = stored_.AnyAbove(candidate) || reserved_.upper_bound(candidate) != reserved_.end();
  if (!fids_loaded_) stored_.Clear();  // without a fid index nothing keeps the copy current
  *fid = candidate;
  if (beyond) {
    // A gap: handed out, reserved, and the cache stays empty so that the next call looks again.
    reserved_.insert(candidate);
    return S_OK;
  }
  next_fid_ = candidate + kFidStep;
  return S_OK;
}

void FileSourceDatabase::ReleaseFid(uint32_t fid) {
  ScopedLock hold(lock_);
  if (reserved_.erase(fid) && !stored_.Contains(fid)) Uncover(fid);
}

size_t FileSourceDatabase::reserved_fid_count() {
  ScopedLock hold(lock_);
  return reserved_.size();
}

HRESULT FileSourceDatabase::EncodePlaylistEntries(IAttributeSet* record, const std::vector<uint32_t>& fids) {
  std::vector<PlaylistEntry> entries;
  entries.reserve(fids.size());
  for (uint32_t f : fids) {
    RefPtr<IAttributeSet> member;
    if (Failed(OpenRecord(static_cast<int32_t>(f), &member))) continue;
    entries.push_back({f, static_cast<uint32_t>(member->GetInt(std::string("fid_generation")))});
  }
  if (playlist_limit_ != 0 && entries.size() > playlist_limit_) entries.resize(playlist_limit_);
  return StorePlaylistAttribute(record, entries);
}

HRESULT FileSourceDatabase::SetPlaylistEntries(const std::vector<uint32_t>& fids, uint32_t playlist_fid) {
  RefPtr<IAttributeSet> playlist;
  if (HRESULT hr = OpenRecord(static_cast<int32_t>(playlist_fid), &playlist); Failed(hr)) return hr;
  if (HRESULT hr = StorePlaylistAttribute(playlist.get(), {}); Failed(hr)) return hr;
  if (HRESULT hr = EncodePlaylistEntries(playlist.get(), fids); Failed(hr)) return hr;
  return playlist->Commit();
}

HRESULT FileSourceDatabase::MakeUniquePlaylistTitle(uint32_t parent_fid, const std::string& title, uint32_t limit,
                                                    std::string* out) {
  std::set<std::string> taken;
  RefPtr<IAttributeSet> parent;
  if (Succeeded(OpenRecord(static_cast<int32_t>(parent_fid), &parent))) {
    std::vector<PlaylistEntry> entries;
    DecodePlaylistEntries(parent.get(), &entries);
    for (const PlaylistEntry& e : entries) {
      RefPtr<IAttributeSet> member;
      if (Succeeded(OpenRecord(static_cast<int32_t>(e.fid), &member))) taken.insert(member->GetString(kTitle));
    }
  }
  return MakeUniqueTitle(taken, title, limit, out);
}

HRESULT FileSourceDatabase::CreatePlaylist(const std::string& wanted_title, uint32_t parent_fid, uint32_t* fid,
                                           uint32_t title_limit, const std::vector<uint32_t>* fids,
                                           const std::string* path) {
  uint32_t new_fid = 0;
  if (HRESULT hr = AllocateFid(&new_fid); Failed(hr)) return hr;
  *fid = new_fid;
  std::string title;
  if (HRESULT hr = MakeUniquePlaylistTitle(parent_fid, wanted_title, title_limit, &title); Failed(hr)) return hr;

  RefPtr<IAttributeSet> record;
  if (HRESULT hr = CreateRecord(&record); Failed(hr)) return hr;
  record->Clear();
  const int32_t now = GetTimeNow().seconds;
  record->SetInt(kFid, static_cast<int32_t>(new_fid));
  record->SetString(kType, "playlist");
  record->SetInt(std::string("ctime"), now);
  record->SetInt(std::string("fid_generation"), now);
  record->SetString(std::string("state"), "changed");
  record->SetString(kTitle, title);
  if (path) record->SetString(kPath, *path);
  if (fids) {
    if (HRESULT hr = EncodePlaylistEntries(record.get(), *fids); Failed(hr)) return hr;
  }
  if (HRESULT hr = record->Commit(); Failed(hr)) return hr;
  record = nullptr;

  RefPtr<IAttributeSet> parent;
  if (HRESULT hr = OpenRecord(static_cast<int32_t>(parent_fid), &parent); Failed(hr)) return hr;
  std::vector<PlaylistEntry> entries;
  DecodePlaylistEntries(parent.get(), &entries);
  entries.push_back({new_fid, static_cast<uint32_t>(now)});
  if (HRESULT hr = StorePlaylistAttribute(parent.get(), entries); Failed(hr)) return hr;
  return parent->Commit();
}

// ---- FileSourceLookup ---------------------------------------------------------------------

HRESULT FileSourceLookup::OpenFile(uint32_t fid, std::unique_ptr<ISeekableStream>* out) {
  RefPtr<IQuery> query;
  if (HRESULT hr = db_->CreateQuery(&query); Failed(hr)) return hr;
  query->AddIntTerm(kFid, kOpEqual, static_cast<int32_t>(fid));
  RefPtr<IAttributeSet> set;
  if (Failed(query->Execute(&set)) || !set || set->IsAtEnd()) return E_FAIL;
  const std::string path = Utf8ToAnsi(set->GetString(kPath));
  auto stream = std::make_unique<FileStream>();
  if (HRESULT hr = stream->Open(path, kFileRead, kDefaultFileMode); Failed(hr)) return hr;
  *out = std::move(stream);
  return S_OK;
}

// ---- FileSourceChangeHook -----------------------------------------------------------------

HRESULT FileSourceChangeHook::OnCommit(IAttributeSet* record) {
  source_->NoteChange();
  const std::string type = record->GetString(kType);
  const uint32_t fid = static_cast<uint32_t>(record->GetInt(kFid));
  const std::vector<IMediaSourceListener*> listeners = source_->Listeners();
  for (IMediaSourceListener* l : listeners) l->OnRecordChanged(fid);
  if (type == "playlist") {
    for (IMediaSourceListener* l : listeners) l->OnPlaylistChanged(fid);
  }
  HRESULT hr = S_OK;
  if (source_->WriteBackEnabled()) {
    if (type == "playlist") {
      hr = source_->WritePlaylistFile(record);
    } else if (type == "tune") {
      hr = source_->WriteTags(record);
      if (Succeeded(hr) && cover_copy_) source_->CopyCoverImage(record);
    }
  }
  // The fid stays reserved: this hook runs before the record is stored, so releasing it here
  // would let an allocation on another thread hand it out again. The next allocation scan
  // finds it stored and drops the reservation.
  return hr;
}

HRESULT FileSourceChangeHook::OnDelete(IAttributeSet* record) {
  source_->NoteChange();
  const uint32_t fid = static_cast<uint32_t>(record->GetInt(kFid));
  for (IMediaSourceListener* l : source_->Listeners()) l->OnRecordDeleted(fid);
  HRESULT hr = S_OK;
  if (source_->WriteBackEnabled()) hr = source_->DeleteRecordFile(record);
  if (Succeeded(hr)) source_->GetDatabase()->ReleaseFid(fid);
  return hr;
}

// ---- MediaSource --------------------------------------------------------------------------

namespace {

// A root given relative to the current folder ("Music", "./Music") is the folder it names when
// the source is made: it is made absolute once, so that the walk, the records' paths, the reads
// of the files and the database beside them all name that folder, whatever the current folder
// is later (a relative root used as it stands lists, then fails to open every file).
std::string RootPathOf(const std::string& root) {
  if (root.empty() || IsDriveForm(root) || root[0] == '/' || root[0] == '\\') return LibraryPathOf(root);
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(root, error);
  return LibraryPathOf(error ? root : absolute.lexically_normal().string());
}

}  // namespace

MediaSource::MediaSource(const std::string& first_root, uint32_t options)
    : roots_{RootPathOf(first_root)}, options_((options & kFsoFolderRecords) ? (options | kFsoNested) : options) {}

void MediaSource::AddRoot(const std::string& root) { roots_.push_back(RootPathOf(root)); }

int32_t MediaSource::GetPlaylistNameRoom() {
  const std::string longest = JoinPath(roots_.front(), SanitizeFileName("0123456789")) + ".m3u";
  return 266 - static_cast<int32_t>(longest.size());
}

void MediaSource::AddListener(IMediaSourceListener* listener) {
  std::lock_guard<std::mutex> hold(listeners_lock_);
  listeners_.push_back(listener);
}

void MediaSource::RemoveListener(IMediaSourceListener* listener) {
  std::lock_guard<std::mutex> hold(listeners_lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::vector<IMediaSourceListener*> MediaSource::Listeners() {
  std::lock_guard<std::mutex> hold(listeners_lock_);
  return listeners_;
}

bool MediaSource::IsUnderRoots(const std::string& path) const {
  std::string file;
  if (Failed(CanonicalizePath(LibraryPathOf(path), &file))) return false;
  const std::string lowered = ToLowerAscii(file);
  for (const std::string& root : roots_) {
    std::string dir;
    if (root.empty() || Failed(CanonicalizePath(root, &dir))) continue;
    dir = ToLowerAscii(WithTrailingSeparator(dir));
    if (lowered.size() > dir.size() && lowered.compare(0, dir.size(), dir) == 0) return true;
  }
  return false;
}

// ---- FileSource ---------------------------------------------------------------------------

FileSource::FileSource(const std::string& first_root, uint32_t options, const std::string& database_path)
    : MediaSource(first_root, options),
      database_path_(database_path),
      default_path_(database_path.empty()),
      hook_(this, (options & kFsoCoverImages) != 0),
      writers_(&kDefaultWriters) {}

FileSource::~FileSource() {
  // The stored fids are noted beside a file that closes cleanly, so that the next source over
  // it allocates without reading the fid index (a note of more than a few KiB is not kept).
  std::string fids;
  if (db_.IsOpen() && !(options_ & kFsoTemporary) && !db_.IsInconsistent()) fids = database_.ExportFids();
  if (db_.IsOpen() && Succeeded(db_.Close()) && !fids.empty() && fids.size() <= kMaxFidNoteBytes &&
      !db_.IsInconsistent())
    BerkeleyDb::StoreNote(database_path_.c_str(), "fids", fids);
  if (db_.IsInconsistent() && !(options_ & kFsoTemporary) && !database_path_.empty()) {
    OSTAK_TRACE("Inconsistency detected, forcing database rebuild\n");
    unlink(database_path_.c_str());
  }
}

void FileSource::Lock() {
  db_.Lock();
  if (lock_depth_++ == 0) lock_owner_.store(std::this_thread::get_id());
}

void FileSource::Unlock() {
  if (lock_depth_ > 0 && --lock_depth_ == 0) lock_owner_.store(std::thread::id());
  db_.Unlock();
}

void FileSource::NoteChange() {
  if (scan_thread_.load() == std::this_thread::get_id()) ++hook_calls_;
}

// Under Lock no other thread writes to the database, so the change count moves only by what
// this commit or delete did. A hook that made changes of its own (a second hook call) leaves
// all of them counted as foreign.
HRESULT FileSource::CommitForScan(IAttributeSet* record) {
  return ChangeForScan([](IAttributeSet* set) { return set->Commit(); }, record);
}

HRESULT FileSource::DeleteForScan(IAttributeSet* record) {
  return ChangeForScan([](IAttributeSet* set) { return set->Delete(0); }, record);
}

// The flush-on-commit flag is read by commits and deletes under the database lock, which Lock
// holds here: switching it off for the rescan's own change leaves every other thread's change
// with the setting it had.
HRESULT FileSource::ChangeForScan(HRESULT (*change)(IAttributeSet*), IAttributeSet* record) {
  const bool scanning = scan_thread_.load() == std::this_thread::get_id();
  Lock();
  const bool flush = db_.FlushOnCommit();
  if (scanning) db_.SetFlushOnCommit(false);
  const uint64_t changes = db_.change_count();
  const uint64_t calls = scanning ? hook_calls_ : 0;
  const HRESULT r = change(record);
  if (scanning && hook_calls_ - calls <= 1) own_changes_ += db_.change_count() - changes;
  if (scanning && db_.change_count() != changes) ++scan_writes_;
  db_.SetFlushOnCommit(flush);
  Unlock();
  return r;
}

bool FileSource::WriteBackEnabled() const { return lock_owner_.load() != std::this_thread::get_id(); }

HRESULT FileSource::OpenFile(const std::string& path) {
  // The note of stored fids counts only for a file closed cleanly and unchanged since.
  fid_note_.clear();
  if (!path.empty() && BerkeleyDb::IsClosedCleanly(path.c_str()) &&
      !BerkeleyDb::LoadNote(path.c_str(), "fids", &fid_note_))
    fid_note_.clear();
  return db_.Open(path.empty() ? nullptr : path.c_str(), kOpenFlags);
}

HRESULT FileSource::Open(bool* created) {
  if (created) *created = false;
  const bool temporary = (options_ & kFsoTemporary) != 0;
  HRESULT hr;
  if (temporary) {
    database_path_.clear();
    hr = db_.Open(nullptr, kOpenFlags);
  } else {
    std::string host;
    if (default_path_) {
      // ".source.db" inside the first root: joined by '\' to a Windows-form root (translated
      // by the drive map), by '/' to a host path.
      const std::string& root = roots_.front();
      std::string library_path;
      if (IsDriveForm(root) || root.rfind("\\\\", 0) == 0) {
        library_path = JoinPath(root, ".source.db");
      } else {
        library_path = root.empty() || root.back() == '/' ? root + ".source.db" : root + "/.source.db";
      }
      if (!LibraryPathToHost(library_path, &host)) {
        hr = HResultFromErrno(ENOENT);
      } else {
        hr = OpenFile(host);
      }
      database_path_ = host;
      if (hr == HResultFromErrno(EACCES) || hr == HResultFromErrno(ENOENT)) {
        // The folder cannot hold the file: a file named after the root in the home folder.
        const char* home = std::getenv("HOME");
        if (home && *home) {
          std::string root_host;
          if (!LibraryPathToHost(roots_.front(), &root_host)) root_host = roots_.front();
          std::replace(root_host.begin(), root_host.end(), '/', '-');
          std::replace(root_host.begin(), root_host.end(), '\\', '-');
          const size_t first = root_host.find_first_not_of('-');
          const size_t last = root_host.find_last_not_of('-');
          const std::string name =
              first == std::string::npos ? std::string() : root_host.substr(first, last - first + 1);
          db_.Close();
          database_path_ = std::string(home) + "/." + name + ".db";
          hr = OpenFile(database_path_);
        }
      }
    } else {
      if (!LibraryPathToHost(database_path_, &host)) return HResultFromErrno(ENOENT);
      database_path_ = host;
      hr = OpenFile(database_path_);
    }
  }
  if (Failed(hr)) return hr;

  if (!temporary) {
    uint32_t version = 0;
    if (Failed(db_.GetSchemaVersion(&version)) || version != kFileSourceSchemaVersion) {
      db_.Close();
      unlink(database_path_.c_str());
      if (hr = OpenFile(database_path_); Failed(hr)) return hr;
    }
  }

  if (!db_.columns().empty()) {
    database_.TrackFids();
    if (!fid_note_.empty()) database_.ImportFids(fid_note_);
    RefreshRoot();
    AttachKeysAndHook();
    return S_OK;
  }
  hr = BuildSchema();
  if (Failed(hr)) return hr;
  if (created) *created = true;
  return S_OK;
}

HRESULT FileSource::RefreshRoot() {
  RefPtr<IAttributeSet> root;
  // A file whose root record is missing (written elsewhere, or cut short before the version
  // entry learnt to wait for it) gets it again, so playlists can be made under it.
  if (Failed(database_.OpenRecord(static_cast<int32_t>(kRootPlaylistFid), &root))) return CreateRootRecord();
  // The title in the user's language: written (and synced) only when it changed.
  const std::string title = GetLibraryString(kLibraryPlaylists);
  if (root->GetString(kTitle) == title) return S_OK;
  root->SetString(kTitle, title);
  Lock();
  const HRESULT hr = root->Commit();
  Unlock();
  return hr;
}

HRESULT FileSource::CreateRootRecord() {
  RefPtr<IAttributeSet> root;
  if (HRESULT hr = db_.CreateRecord(&root); Failed(hr)) return hr;
  root->Clear();
  root->SetInt(kFid, static_cast<int32_t>(kRootPlaylistFid));
  root->SetString(kType, "playlist");
  root->SetString(kPath, AnsiToUtf8(roots_.front()));
  root->SetString(kTitle, GetLibraryString(kLibraryPlaylists));
  root->SetString(std::string("state"), "");
  Lock();
  const HRESULT hr = root->Commit();
  Unlock();
  return hr;
}

void FileSource::AttachKeysAndHook() {
  db_.SetColumnKeyFunction("artist", &artist_key_);
  db_.SetColumnKeyFunction("path", &path_key_);
  for (std::string_view column : kFileSourceFoldKeyColumns) db_.SetColumnKeyFunction(std::string(column), &fold_key_);
  // The hook list survives reopening: the hook is added once.
  if (!hook_added_) {
    db_.AddRecordHook(&hook_);
    hook_added_ = true;
  }
}

HRESULT FileSource::BuildSchema() {
  for (const FileSourceColumnDef& c : kFileSourceColumns) db_.DefineColumn(std::string(c.name), c.type);
  AttachKeysAndHook();
  for (const FileSourceIndexDef& index : kFileSourceIndexes) {
    std::vector<std::string> names;
    for (size_t i = 0; i < index.size(); ++i) names.emplace_back(index.columns[i]);
    db_.DefineIndex(names);
  }
  database_.TrackFids();
  // The root record is committed before the version entry, whose write flushes and syncs the
  // file: the version, which makes the file count as built, never reaches the disk without the
  // root record. A crash before that leaves a file without a version, which is rebuilt.
  if (HRESULT hr = CreateRootRecord(); Failed(hr)) return hr;
  return Failed(db_.SetSchemaVersion(kFileSourceSchemaVersion)) ? db_.Sync() : S_OK;
}

HRESULT FileSource::WriteTags(IAttributeSet* record) {
  const std::string path = Utf8ToAnsi(record->GetString(kPath));
  if (!IsUnderRoots(path)) return E_ACCESSDENIED;
  ScopedLock hold(hook_.tag_lock());
  std::unique_ptr<ITagWriter> writer;
  if (HRESULT hr = writers_->create_tag_writer(path, &writer); Failed(hr)) return hr;
  for (int32_t i = 0;; ++i) {
    const std::string name = record->GetFieldName(i);
    if (name.empty()) break;
    if (IsInternalColumn(name)) continue;
    writer->SetTag(name, record->GetString(i));
  }
  const HRESULT hr = writer->Write();
  writer.reset();
  if (Failed(hr)) return hr;
  int64_t size = 0;
  if (StatSize(path, &size)) record->SetInt(kLength, static_cast<int32_t>(size));
  return S_OK;
}

HRESULT FileSource::CopyCoverImage(IAttributeSet* record) {
  const std::string options_key = "options";
  const std::string image_key = "image_path";
  if (((record->GetInt(options_key) >> 12) & 3) != 2) return S_OK;
  const std::string track = Utf8ToAnsi(record->GetString(kPath));
  const std::string image = Utf8ToAnsi(record->GetString(image_key));
  const std::string track_stem = StemWithDot(track);
  const std::string image_stem = StemWithDot(image);
  if (track_stem == image_stem) return S_OK;
  const std::string target = track_stem + image.substr(image_stem.size());
  // The copy goes through a temporary file renamed over the target only when complete, so a
  // failed copy leaves no partial target and an existing file there untouched.
  if (!IsUnderRoots(target) || Failed(CopyFileWithProgress(image, target, nullptr))) {
    record->SetString(image_key, "");
    record->SetInt(options_key, 0);
  } else {
    record->SetString(image_key, AnsiToUtf8(target));
  }
  return S_OK;
}

HRESULT FileSource::WritePlaylistFile(IAttributeSet* record) {
  if (static_cast<uint32_t>(record->GetInt(kFid)) == kRootPlaylistFid) return S_OK;
  std::string path = Utf8ToAnsi(record->GetString(kPath));
  if (path.empty()) {
    path = JoinPath(roots_.front(), SanitizeFileName(Utf8ToAnsi(record->GetString(kTitle)))) + ".m3u";
    record->SetString(kPath, AnsiToUtf8(path));
  }
  if (!IsUnderRoots(path)) return E_ACCESSDENIED;
  std::unique_ptr<IPlaylistWriter> writer;
  if (HRESULT hr = writers_->create_playlist_writer(path, &writer); Failed(hr)) return hr;
  std::vector<PlaylistEntry> entries;
  DecodePlaylistEntries(record, &entries);
  for (const PlaylistEntry& e : entries) {
    RefPtr<IAttributeSet> member;
    if (Failed(database_.OpenRecord(static_cast<int32_t>(e.fid), &member))) continue;
    HRESULT hr = writer->AddEntry(Utf8ToAnsi(member->GetString(kPath)), member->GetString(kTitle),
                                  member->GetString(std::string("artist")), member->GetInt(std::string("duration")));
    if (Failed(hr)) return hr;
  }
  if (HRESULT hr = writer->Write(); Failed(hr)) return hr;
  writer.reset();
  int64_t size = 0;
  if (StatSize(path, &size)) record->SetInt(kLength, static_cast<int32_t>(size));
  return S_OK;
}

HRESULT FileSource::DeleteRecordFile(IAttributeSet* record) {
  const std::string path = Utf8ToAnsi(record->GetString(kPath));
  if (path.empty() || !FileExists(path)) return S_OK;
  if (!IsUnderRoots(path)) return E_ACCESSDENIED;
  return ShellDeleteFile(path);
}

// ---- The player's content database ----------------------------------------------------------

HRESULT OpenPlayerContentDatabase(const std::vector<std::string>& roots, const std::string& cache_database_path,
                                  std::unique_ptr<FileSource>* out) {
  out->reset();
  if (roots.empty()) return E_INVALIDARG;
  const uint32_t options = cache_database_path.empty() ? 0x5A : 0x0A;
  auto source = std::make_unique<FileSource>(roots.front(), options, cache_database_path);
  for (size_t i = 1; i < roots.size(); ++i) source->AddRoot(roots[i]);
  const HRESULT hr = source->Open();
  if (Failed(hr)) {
    const std::string file = source->database_path();
    source.reset();
    if (!cache_database_path.empty() && !file.empty()) unlink(file.c_str());
    return hr;
  }
  *out = std::move(source);
  return hr;
}

}  // namespace ostak

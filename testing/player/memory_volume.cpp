// The in-memory volume: one map from normalised path to entry under one lock, shared by the
// volume and every object it opened.
#include "testing/player/memory_volume.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace ostak {

namespace {

// An entry's content. Shared between the map and the objects opened on it, so an open file
// keeps its bytes when the path is removed or replaced.
struct Body {
  bool directory = false;
  std::string bytes;
  // Taken from State::now when the entry is made or its bytes change; SetEntryTime can set it
  // directly.
  uint64_t mtime = 0;
};

// OpenFile and OpenDirectory refuse a mode with a bit outside this mask before they look at the
// path.
constexpr uint32_t kKnownModeBits = kVolumeRead | kVolumeWrite | kVolumeCreate | kVolumeTruncate;

// "a/b" from "/a//b/" or "\a\b"; "" is the root. "." and ".." are refused.
HRESULT Normalise(const std::string& path, std::string* out) {
  std::string result;
  size_t i = 0;
  // At i == size the component is empty and is skipped, so a trailing separator adds nothing:
  // "/a//b/" splits into "", "a", "", "b", "" and gives "a/b". The step to end + 1 after the last
  // component ends the loop.
  while (i <= path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string::npos) end = path.size();
    std::string_view component(path.data() + i, end - i);
    if (component == "." || component == "..") return E_INVALIDARG;
    if (!component.empty()) {
      if (!result.empty()) result += '/';
      result += component;
    }
    i = end + 1;
  }
  *out = std::move(result);
  return S_OK;
}

// "a/b" gives "a"; "a" gives "", the root. The path must already be normalised, as only '/' is
// looked for.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The separator check keeps "ab" from counting as below "a". A path is not below itself, and any
// path but the root is below the root.
bool IsBelow(const std::string& path, const std::string& directory) {
  if (directory.empty()) return !path.empty();
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

}  // namespace

// Held by shared_ptr from the volume and from each object it opened, so open files and directories
// still work after the volume is deleted. The mutex is not recursive: code that holds it must not
// call a method that locks it again.
struct MemoryVolume::State {
  mutable std::mutex mu;
  // Keys are normalised paths, with "" for the root. Create and Rename insert only under an
  // existing directory, and Remove refuses a directory with entries, so that no entry is left
  // without its parent.
  std::map<std::string, std::shared_ptr<Body>> entries;
  VolumeStorageInfo storage;
  // A clock that moves only through SetTime, which keeps the times in a test predictable.
  uint64_t now = 0;
  // Keyed by operation and normalised path; operations on the whole volume use the path "".
  std::map<std::pair<MemoryVolumeOp, std::string>, HRESULT> faults;
  int32_t close_count = 0;
  int32_t check_count = 0;

  // The following run under mu.
  HRESULT Fault(MemoryVolumeOp op, const std::string& path) const {
    // Only the exact path matches, so a fault on a directory does not affect the entries below it.
    // The fault is not used up: it answers until it is replaced or cleared.
    auto it = faults.find({op, path});
    return it == faults.end() ? S_OK : it->second;
  }
  std::shared_ptr<Body> Find(const std::string& path) const {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : it->second;
  }
  bool HasChildren(const std::string& path) const {
    auto it = entries.upper_bound(path);
    // The root's key "" sorts first, so whatever follows it is below the root.
    if (path.empty()) return it != entries.end();
    // The first key after `path` need not be a child: with "a", "a-b" and "a/c" the search starts
    // at "a-b", because '-' sorts before '/'. The walk therefore goes on while keys share the
    // prefix, and finds "a/c".
    for (; it != entries.end() && it->first.compare(0, path.size(), path) == 0; ++it) {
      if (IsBelow(it->first, path)) return true;
    }
    return false;
  }
  // Gives direct children only, in key order: for "a", the key "a/b" yields "b", while "a/b/c" is
  // skipped since its parent is "a/b".
  std::vector<std::string> ChildNames(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& [key, body] : entries) {
      if (IsBelow(key, path) && ParentOf(key) == path) {
        names.push_back(path.empty() ? key : key.substr(path.size() + 1));
      }
    }
    return names;
  }
  // Makes a missing entry whose parent is a directory.
  HRESULT Create(const std::string& path, bool directory, std::shared_ptr<Body>* made) {
    std::shared_ptr<Body> parent = Find(ParentOf(path));
    if (!parent) return E_NOT_FOUND;
    if (!parent->directory) return E_BAD_FILE_TYPE;
    // Checked after the parent, so a missing parent is reported even when a fault is set for the
    // path.
    if (HRESULT hr = Fault(MemoryVolumeOp::kCreate, path); Failed(hr)) return hr;
    auto body = std::make_shared<Body>();
    body->directory = directory;
    body->mtime = now;
    entries[path] = body;
    *made = std::move(body);
    return S_OK;
  }
};

namespace {

using State = MemoryVolume::State;

void FillInfo(const Body& body, VolumeEntryInfo* info) {
  *info = VolumeEntryInfo();
  info->kind = body.directory ? kVolumeEntryDirectory : kVolumeEntryFile;
  if (!body.directory) {
    info->size = body.bytes.size();
    // Rounds up to whole blocks: 0 bytes take none, 1 byte takes one, and kBlockSize + 1 bytes
    // take two.
    info->allocated = (info->size + MemoryVolume::kBlockSize - 1) / MemoryVolume::kBlockSize * MemoryVolume::kBlockSize;
  }
  info->mtime = body.mtime;
}

// An open file works on its Body, not on the map, so it follows the content through a Rename.
// path_ stays as it was at opening and serves only to look up faults, which therefore still go by
// the old name.
class MemoryFile : public IVolumeFile {
 public:
  MemoryFile(std::shared_ptr<State> state, std::string path, std::shared_ptr<Body> body, uint32_t mode)
      : state_(std::move(state)),
        path_(std::move(path)),
        body_(std::move(body)),
        readable_(mode & kVolumeRead),
        writable_(mode & kVolumeWrite) {}

  HRESULT GetInfo(VolumeEntryInfo* info) override {
    std::lock_guard lock(state_->mu);
    FillInfo(*body_, info);
    return S_OK;
  }

  HRESULT Read(void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    std::lock_guard lock(state_->mu);
    if (HRESULT hr = state_->Fault(MemoryVolumeOp::kRead, path_); Failed(hr)) return hr;
    if (!readable_) return E_ACCESSDENIED;
    const std::string& bytes = body_->bytes;
    // At or past the end the answer is S_FALSE with 0 bytes. A read that only partly fits is S_OK
    // with the shorter count, so callers must look at *done.
    if (position_ >= bytes.size()) return S_FALSE;
    uint64_t n = std::min<uint64_t>(length, bytes.size() - position_);
    std::memcpy(buffer, bytes.data() + position_, n);
    position_ += n;
    *done = static_cast<uint32_t>(n);
    return S_OK;
  }

  HRESULT Write(const void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    std::lock_guard lock(state_->mu);
    if (HRESULT hr = state_->Fault(MemoryVolumeOp::kWrite, path_); Failed(hr)) return hr;
    if (!writable_) return E_ACCESSDENIED;
    std::string& bytes = body_->bytes;
    // Seek can leave the position near the top of the 64-bit range, where position_ + length would
    // wrap; subtracting from the limit avoids that sum.
    if (position_ > bytes.max_size() - length) return E_OUTOFMEMORY;
    uint64_t end = position_ + length;
    // Growth depends on the end position alone, so even a write of 0 bytes at position 10 extends
    // a 4-byte file to 10 bytes.
    if (end > bytes.size() && Failed(Grow(end))) return E_OUTOFMEMORY;
    if (length) std::memcpy(bytes.data() + position_, buffer, length);
    position_ = end;
    body_->mtime = state_->now;
    *done = length;
    return S_OK;
  }

  // The position may go past the end (a later Write fills the gap with zero bytes); it does
  // not go below 0.
  HRESULT Seek(int64_t offset, uint32_t origin) override {
    std::lock_guard lock(state_->mu);
    uint64_t base;
    switch (origin) {
      case kSeekStart: base = 0; break;
      case kSeekCurrent: base = position_; break;
      case kSeekEnd: base = body_->bytes.size(); break;
      default: return E_OUT_OF_RANGE;
    }
    if (offset < 0) {
      // Negating as unsigned also works for the lowest int64_t, whose positive value does not fit
      // the signed type. From base 10, an offset of -3 gives 7 and one of -20 gives 0.
      uint64_t back = 0 - static_cast<uint64_t>(offset);
      position_ = back > base ? 0 : base - back;
    } else {
      uint64_t forward = static_cast<uint64_t>(offset);
      // A sum that would wrap is refused, and the position stays where it was.
      if (forward > std::numeric_limits<uint64_t>::max() - base) return E_OUT_OF_RANGE;
      position_ = base + forward;
    }
    return S_OK;
  }

  HRESULT Tell(uint64_t* position) override {
    std::lock_guard lock(state_->mu);
    *position = position_;
    return S_OK;
  }

  // Write changes the shared Body at once, so nothing is waiting to be flushed.
  HRESULT Flush() override { return S_OK; }

  // The position does not move: after a shrink it may lie past the end, where Read answers
  // S_FALSE. Faults set for kWrite apply here too.
  HRESULT SetSize(uint64_t size) override {
    std::lock_guard lock(state_->mu);
    if (HRESULT hr = state_->Fault(MemoryVolumeOp::kWrite, path_); Failed(hr)) return hr;
    if (!writable_) return E_ACCESSDENIED;
    if (size > body_->bytes.size()) {
      if (Failed(Grow(size))) return E_OUTOFMEMORY;
    } else {
      body_->bytes.resize(size);
    }
    body_->mtime = state_->now;
    return S_OK;
  }

 private:
  // Turns a failed allocation into a result code, as the interface reports errors by HRESULT; the
  // bytes are unchanged then. New bytes are zero. The caller holds the lock.
  HRESULT Grow(uint64_t size) {
    if (size > body_->bytes.max_size()) return E_OUTOFMEMORY;
    try {
      body_->bytes.resize(size);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  std::shared_ptr<State> state_;
  std::string path_;
  std::shared_ptr<Body> body_;
  bool readable_;
  bool writable_;
  uint64_t position_ = 0;
};

// Lists from a snapshot of names taken at opening, so entries made or removed later do not disturb
// a running listing and show up only after Rewind.
class MemoryDirectory : public IVolumeDirectory {
 public:
  MemoryDirectory(std::shared_ptr<State> state, std::string path, std::shared_ptr<Body> body)
      : state_(std::move(state)), path_(std::move(path)), body_(std::move(body)) {
    names_ = state_->ChildNames(path_);  // the caller holds the lock
  }

  HRESULT GetInfo(VolumeEntryInfo* info) override {
    std::lock_guard lock(state_->mu);
    FillInfo(*body_, info);
    return S_OK;
  }

  HRESULT ReadDir(std::string* name) override {
    std::lock_guard lock(state_->mu);
    if (HRESULT hr = state_->Fault(MemoryVolumeOp::kReadDir, path_); Failed(hr)) return hr;
    // E_FAIL also marks the end of the listing; *name is left untouched.
    if (next_ >= names_.size()) return E_FAIL;
    *name = names_[next_++];
    return S_OK;
  }

  // Comparing bodies rather than testing for presence means that a directory removed and made
  // again under the same path counts as a different one, so this object lists nothing.
  HRESULT Rewind() override {
    std::lock_guard lock(state_->mu);
    // A directory removed meanwhile lists nothing.
    names_ = state_->Find(path_) == body_ ? state_->ChildNames(path_) : std::vector<std::string>();
    next_ = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<State> state_;
  std::string path_;
  std::shared_ptr<Body> body_;
  std::vector<std::string> names_;
  size_t next_ = 0;
};

}  // namespace

// The root entry must exist from the start: Create looks up the parent of a top-level name under
// "". No lock is needed, as nothing else holds the state yet.
MemoryVolume::MemoryVolume() : state_(std::make_shared<State>()) {
  auto root = std::make_shared<Body>();
  root->directory = true;
  state_->entries[""] = root;
}

MemoryVolume::~MemoryVolume() = default;

// Only counts the call; the volume and its open objects stay usable.
HRESULT MemoryVolume::Close() {
  std::lock_guard lock(state_->mu);
  ++state_->close_count;
  return S_OK;
}

HRESULT MemoryVolume::GetStorageInfo(VolumeStorageInfo* info) {
  std::lock_guard lock(state_->mu);
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kStorageInfo, ""); Failed(hr)) return hr;
  *info = state_->storage;
  return S_OK;
}

// The new path comes first. The checks all run before the map is touched, so a refused rename
// changes nothing.
HRESULT MemoryVolume::Rename(const std::string& new_path, const std::string& old_path) {
  std::string to, from;
  if (HRESULT hr = Normalise(new_path, &to); Failed(hr)) return hr;
  if (HRESULT hr = Normalise(old_path, &from); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kRename, from); Failed(hr)) return hr;
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kRename, to); Failed(hr)) return hr;
  // The root can be neither moved nor replaced, and moving "a" to "a/b" would put a directory
  // inside itself.
  if (from.empty() || to.empty() || IsBelow(to, from)) return E_INVALIDARG;
  // Tested before the equal-path shortcut, so renaming a missing entry to itself still fails.
  if (!state_->Find(from)) return E_NOT_FOUND;
  if (to == from) return S_OK;
  std::shared_ptr<Body> parent = state_->Find(ParentOf(to));
  if (!parent) return E_NOT_FOUND;
  if (!parent->directory) return E_BAD_FILE_TYPE;
  // The target goes in the same step, so no one sees the path missing; a directory that still
  // holds entries is not replaced.
  if (std::shared_ptr<Body> target = state_->Find(to)) {
    if (target->directory && state_->HasChildren(to)) return E_FAIL;
  }
  // Moved entries are collected first and inserted after the walk, so the loop cannot meet its own
  // new keys.
  std::vector<std::pair<std::string, std::shared_ptr<Body>>> moved;
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    if (it->first == from || IsBelow(it->first, from)) {
      // The part after `from` is kept: moving "a" to "b" turns "a" into "b" and "a/x" into "b/x".
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
      it = state_->entries.erase(it);
    } else {
      ++it;
    }
  }
  // This overwrites the target's entry, if there is one; files open on the replaced content keep
  // it through their own Body pointer.
  for (auto& [key, body] : moved) state_->entries[key] = std::move(body);
  return S_OK;
}

HRESULT MemoryVolume::OpenEntry(const std::string& path, RefPtr<IVolumeEntry>* out) {
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kOpen, key); Failed(hr)) return hr;
  std::shared_ptr<Body> body = state_->Find(key);
  if (!body) return E_NOT_FOUND;
  // Objects are built while the lock is held, because the MemoryDirectory constructor reads the
  // map.
  if (body->directory) return CreateInto<MemoryDirectory>(out, state_, key, body);
  return CreateInto<MemoryFile>(out, state_, key, body, kVolumeRead);
}

HRESULT MemoryVolume::OpenFile(const std::string& path, uint32_t mode, RefPtr<IVolumeFile>* out) {
  if (mode & ~kKnownModeBits) return E_INVALIDARG;
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kOpen, key); Failed(hr)) return hr;
  std::shared_ptr<Body> body = state_->Find(key);
  if (!body) {
    if (!(mode & kVolumeCreate)) return E_NOT_FOUND;
    // The parent must already exist, unlike with AddFile, which makes missing directories.
    if (HRESULT hr = state_->Create(key, false, &body); Failed(hr)) return hr;
  }
  if (body->directory) return E_BAD_FILE_TYPE;
  // Truncation needs write access as well and is otherwise ignored. The Body is cleared in place,
  // so other files open on it see it empty; a file that is already empty keeps its time.
  if ((mode & kVolumeTruncate) && (mode & kVolumeWrite) && !body->bytes.empty()) {
    body->bytes.clear();
    body->bytes.shrink_to_fit();
    body->mtime = state_->now;
  }
  return CreateInto<MemoryFile>(out, state_, key, body, mode);
}

HRESULT MemoryVolume::OpenDirectory(const std::string& path, uint32_t mode, RefPtr<IVolumeDirectory>* out) {
  if (mode & ~kKnownModeBits) return E_INVALIDARG;
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kOpen, key); Failed(hr)) return hr;
  std::shared_ptr<Body> body = state_->Find(key);
  if (!body) {
    if (!(mode & kVolumeCreate)) return E_NOT_FOUND;
    if (HRESULT hr = state_->Create(key, true, &body); Failed(hr)) return hr;
  }
  if (!body->directory) return E_BAD_FILE_TYPE;
  return CreateInto<MemoryDirectory>(out, state_, key, body);
}

HRESULT MemoryVolume::Remove(const std::string& path) {
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  if (HRESULT hr = state_->Fault(MemoryVolumeOp::kRemove, key); Failed(hr)) return hr;
  if (key.empty()) return E_INVALIDARG;
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return E_NOT_FOUND;
  if (it->second->directory && state_->HasChildren(key)) return E_FAIL;
  // Drops only the map's reference: a file still open keeps reading and writing its bytes.
  state_->entries.erase(it);
  return S_OK;
}

// The count goes up even when a fault is set.
HRESULT MemoryVolume::Check(IProgressSink*) {
  std::lock_guard lock(state_->mu);
  ++state_->check_count;
  return state_->Fault(MemoryVolumeOp::kCheck, "");
}

// Sets up content directly, without consulting faults or access modes.
HRESULT MemoryVolume::AddFile(const std::string& path, const std::string& bytes) {
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  if (key.empty()) return E_BAD_FILE_TYPE;
  // Must run before the lock is taken, since AddDirectory locks the same mutex.
  if (HRESULT hr = AddDirectory(ParentOf(key)); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  // A reference into the map, null for a new path, so the assignment below fills the entry itself.
  // An existing file keeps its Body, and files already open on it see the new bytes.
  std::shared_ptr<Body>& body = state_->entries[key];
  if (body && body->directory) return E_BAD_FILE_TYPE;
  if (!body) body = std::make_shared<Body>();
  body->bytes = bytes;
  body->mtime = state_->now;
  return S_OK;
}

HRESULT MemoryVolume::AddDirectory(const std::string& path) {
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  size_t end = 0;
  while (end != std::string::npos) {
    // Walks the prefixes from the top: "a/b/c" gives "a", "a/b", then the whole key when no '/' is
    // left. Starting at 1 is fine because a normalised key has no leading '/'. An empty key finds
    // the root and adds nothing.
    end = key.find('/', end + 1);
    std::string prefix = key.substr(0, end);
    std::shared_ptr<Body>& body = state_->entries[prefix];
    if (!body) {
      body = std::make_shared<Body>();
      body->directory = true;
      body->mtime = state_->now;
    } else if (!body->directory) {
      return E_BAD_FILE_TYPE;
    }
  }
  return S_OK;
}

// Reads the stored bytes without consulting faults, so a test can inspect content while faults are
// set.
HRESULT MemoryVolume::ReadFile(const std::string& path, std::string* bytes) const {
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  std::shared_ptr<Body> body = state_->Find(key);
  if (!body) return E_NOT_FOUND;
  if (body->directory) return E_BAD_FILE_TYPE;
  *bytes = body->bytes;
  return S_OK;
}

bool MemoryVolume::Exists(const std::string& path) const {
  std::string key;
  if (Failed(Normalise(path, &key))) return false;
  std::lock_guard lock(state_->mu);
  return state_->Find(key) != nullptr;
}

// In key order, without the root; directories carry a trailing "/" to tell them from files.
std::vector<std::string> MemoryVolume::Paths() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> paths;
  for (const auto& [key, body] : state_->entries) {
    if (!key.empty()) paths.push_back(body->directory ? key + "/" : key);
  }
  return paths;
}

// These figures are reported as set; writing or removing files does not change them.
void MemoryVolume::SetStorageInfo(const VolumeStorageInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->storage = info;
}

void MemoryVolume::SetTime(uint64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->now = seconds;
}

HRESULT MemoryVolume::SetEntryTime(const std::string& path, uint64_t seconds) {
  std::string key;
  if (HRESULT hr = Normalise(path, &key); Failed(hr)) return hr;
  std::lock_guard lock(state_->mu);
  std::shared_ptr<Body> body = state_->Find(key);
  if (!body) return E_NOT_FOUND;
  body->mtime = seconds;
  return S_OK;
}

// The path need not exist yet, so a fault can be set for a file still to be created. A path that
// Normalise refuses is ignored. For kStorageInfo and kCheck only a fault set on the root path
// takes effect.
void MemoryVolume::SetFault(MemoryVolumeOp op, const std::string& path, HRESULT code) {
  std::string key;
  if (Failed(Normalise(path, &key))) return;
  std::lock_guard lock(state_->mu);
  state_->faults[{op, key}] = code;
}

void MemoryVolume::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

int32_t MemoryVolume::close_count() const {
  std::lock_guard lock(state_->mu);
  return state_->close_count;
}

int32_t MemoryVolume::check_count() const {
  std::lock_guard lock(state_->mu);
  return state_->check_count;
}

}  // namespace ostak

// Berkeley DB store: one 4.4BSD db 1.85 btree file behind library result codes, and the cursor
// that walks its keys from a saved copy of the current key (or straight on from the library's
// cursor while nothing else touched the database).
#include "db/berkeley_db.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/trace.h"
#include "db/db185.h"

namespace ostak {
namespace {

db185::DBT MakeDbt(const void* data, size_t size) { return db185::DBT{const_cast<void*>(data), size}; }

// A failing library call as a result: 0x80041000 with the C error number.
HRESULT LibraryFailure() { return HResultFromErrno(errno); }

// Unsigned bytewise comparison of two keys over their common length, as <0, 0 or >0.
int CompareCommon(const void* a, size_t a_length, const void* b, size_t b_length) {
  const size_t n = a_length < b_length ? a_length : b_length;
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

// Positions the library's cursor on the first key not less than (key, length) and answers the
// library's result (0 found, 1 none, -1 failure). The library refuses an empty key for this
// positioning (EINVAL); the first key not less than the empty key is the first key.
int SeekAtOrAfter(db185::DB* db, const void* key, size_t length, db185::DBT* found, db185::DBT* value) {
  *found = MakeDbt(key, length);
  if (length == 0) return db->seq(db, found, value, db185::R_FIRST);
  return db->seq(db, found, value, db185::R_CURSOR);
}

// The head of the library's page pool (its MPOOL), as the 64-bit build lays it out: the LRU
// queue head, 128 hash queue heads, the page counts, the page size, the file descriptor, and
// the page filters it calls before writing (pgout) and after reading (pgin) each page. The
// pool is reached through the first field of the btree handle (db->internal). StartJournal
// only uses it after checking the fields it can confirm against what it asked dbopen for.
using PageFilter = void (*)(void* cookie, uint32_t pgno, void* page);
struct PoolHead {
  void* lru[2];
  void* hash[128][2];
  uint32_t curcache;
  uint32_t maxcache;
  uint32_t npages;
  unsigned long pagesize;
  int fd;
  PageFilter pgin;
  PageFilter pgout;
  void* pgcookie;
};

constexpr char kJournalMagic[8] = {'O', 'S', 'T', 'A', 'K', 'J', 'N', 'L'};
constexpr char kClosedMagic[8] = {'O', 'S', 'T', 'A', 'K', 'C', 'L', '1'};
constexpr const char* kClosedAttribute = "user.ostak.closed";

// Journal header: magic, u32 page size, u32 0, u64 length of the file at the last Sync, u32
// check of the previous 24 bytes, u32 0. Each record: u32 page number, the page as it stood,
// u32 check of number and page.
struct JournalHeader {
  char magic[8];
  uint32_t page_size;
  uint32_t zero;
  uint64_t base_length;
  uint32_t check;
  uint32_t zero2;
};

// Stamp stored in the closed-cleanly attribute.
struct ClosedStamp {
  char magic[8];
  uint64_t size;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  uint64_t inode;
};

uint32_t Fnv1a(const void* data, size_t length, uint32_t h = 2166136261u) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

std::string JournalPath(const char* path) { return std::string(path) + "-journal"; }

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAllAt(int fd, void* data, size_t length, off_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::pread(fd, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

ClosedStamp StampOf(const struct stat& st) {
  ClosedStamp stamp{};
  std::memcpy(stamp.magic, kClosedMagic, sizeof stamp.magic);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_sec = st.st_mtim.tv_sec;
  stamp.mtime_nsec = st.st_mtim.tv_nsec;
  stamp.inode = st.st_ino;
  return stamp;
}

}  // namespace

// The rollback journal of one open file: which pages that existed at the last Sync have been
// saved since, and where.
struct BerkeleyDb::Journal {
  std::string path;
  int db_fd = -1;
  int fd = -1;  // created at the first page written over
  uint32_t page_size = 0;
  uint64_t base_length = 0;
  std::vector<uint8_t> saved;  // per page of the file at the last Sync
  std::vector<uint8_t> buffer;
  bool failed = false;
  PoolHead* pool = nullptr;
  PageFilter next_pgout = nullptr;
  PageFilter next_pgin = nullptr;
  void* next_cookie = nullptr;

  // Saves page pgno as the file holds it, before the library writes over it. A page beyond
  // the file's length at the last Sync needs no saving, but the journal is started all the
  // same: its header holds that length, to which recovery cuts the file back.
  void Save(uint32_t pgno) {
    const bool existing = uint64_t{pgno} * page_size < base_length;
    if (failed || (existing && saved[pgno]) || (!existing && fd >= 0)) return;
    if (fd < 0) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
      JournalHeader header{};
      std::memcpy(header.magic, kJournalMagic, sizeof header.magic);
      header.page_size = page_size;
      header.base_length = base_length;
      header.check = Fnv1a(&header, offsetof(JournalHeader, check));
      if (fd < 0 || !WriteAll(fd, &header, sizeof header)) {
        Fail();
        return;
      }
    }
    if (!existing) return;
    buffer.resize(size_t{page_size} + 8);
    std::memcpy(buffer.data(), &pgno, 4);
    if (!ReadAllAt(db_fd, buffer.data() + 4, page_size, static_cast<off_t>(uint64_t{pgno} * page_size))) {
      Fail();
      return;
    }
    const uint32_t check = Fnv1a(buffer.data(), size_t{page_size} + 4);
    std::memcpy(buffer.data() + 4 + page_size, &check, 4);
    if (!WriteAll(fd, buffer.data(), buffer.size())) {
      Fail();
      return;
    }
    saved[pgno] = 1;
  }

  void Fail() {
    if (!failed) OSTAK_TRACE("Can't write the journal %s, errno=%d\n", path.c_str(), errno);
    failed = true;
  }

  // The file now stands as the library synced it: the journal is no longer needed.
  void Checkpoint() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
      ::unlink(path.c_str());
    }
    struct stat st;
    base_length = ::fstat(db_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    saved.assign(static_cast<size_t>(base_length / page_size) + 1, 0);
    failed = false;
  }
};

void BerkeleyDb::PageOut(void* cookie, uint32_t pgno, void* page) {
  auto* journal = static_cast<Journal*>(cookie);
  journal->Save(pgno);
  if (journal->next_pgout) journal->next_pgout(journal->next_cookie, pgno, page);
}

void BerkeleyDb::PageIn(void* cookie, uint32_t pgno, void* page) {
  auto* journal = static_cast<Journal*>(cookie);
  if (journal->next_pgin) journal->next_pgin(journal->next_cookie, pgno, page);
}

void BerkeleyDb::StartJournal(const char* path) {
  void* internal = db_->internal;
  if (internal == nullptr) return;
  auto* pool = *static_cast<PoolHead**>(internal);
  if (pool == nullptr || pool->pagesize != 4096 || pool->fd != db_->fd(db_) || pool->fd < 0 ||
      pool->maxcache != cache_bytes_ / 4096 || pool->pgcookie != (pool->pgout ? internal : pool->pgcookie)) {
    OSTAK_TRACE("Database %s is written without a journal\n", path);
    return;
  }
  auto* journal = new Journal;
  journal->path = JournalPath(path);
  journal->db_fd = pool->fd;
  journal->page_size = 4096;
  journal->pool = pool;
  journal->next_pgout = pool->pgout;
  journal->next_cookie = pool->pgcookie;
  journal->Checkpoint();
  journal->next_pgin = pool->pgin;
  // Both filters share the cookie: the library's own filters are called on with theirs.
  pool->pgout = &BerkeleyDb::PageOut;
  pool->pgin = &BerkeleyDb::PageIn;
  pool->pgcookie = journal;
  journal_ = journal;
}

void BerkeleyDb::EndJournal(bool checkpoint) {
  if (journal_ == nullptr) return;
  if (checkpoint) {
    journal_->Checkpoint();
  } else if (journal_->fd >= 0) {
    ::close(journal_->fd);  // left for RecoverJournal
  }
  delete journal_;
  journal_ = nullptr;
}

HRESULT BerkeleyDb::RecoverJournal(const char* path) {
  if (path == nullptr) return S_OK;
  const std::string journal_path = JournalPath(path);
  const int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? S_OK : HResultFromErrno(errno);
  JournalHeader header{};
  HRESULT hr = S_OK;
  if (ReadAllAt(fd, &header, sizeof header, 0) && std::memcmp(header.magic, kJournalMagic, 8) == 0 &&
      header.check == Fnv1a(&header, offsetof(JournalHeader, check)) && header.page_size >= 512 &&
      header.page_size <= 65536) {
    const int db_fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (db_fd < 0) {
      hr = errno == ENOENT ? S_OK : HResultFromErrno(errno);
    } else {
      std::vector<uint8_t> record(size_t{header.page_size} + 8);
      off_t at = sizeof header;
      // Records are written whole before the page they save is overwritten: a cut or
      // mismatching record marks where the crash fell, and its page was not yet written.
      while (ReadAllAt(fd, record.data(), record.size(), at)) {
        uint32_t pgno, check;
        std::memcpy(&pgno, record.data(), 4);
        std::memcpy(&check, record.data() + 4 + header.page_size, 4);
        if (check != Fnv1a(record.data(), size_t{header.page_size} + 4)) break;
        if (::pwrite(db_fd, record.data() + 4, header.page_size,
                     static_cast<off_t>(uint64_t{pgno} * header.page_size)) != static_cast<ssize_t>(header.page_size)) {
          hr = HResultFromErrno(errno);
          break;
        }
        at += static_cast<off_t>(record.size());
      }
      if (Succeeded(hr) && (::ftruncate(db_fd, static_cast<off_t>(header.base_length)) != 0 || ::fsync(db_fd) != 0))
        hr = HResultFromErrno(errno);
      ::close(db_fd);
    }
  }
  ::close(fd);
  if (Succeeded(hr)) ::unlink(journal_path.c_str());
  return hr;
}

bool BerkeleyDb::IsClosedCleanly(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(JournalPath(path).c_str(), F_OK) == 0) return false;
  ClosedStamp stored{};
  if (::getxattr(path, kClosedAttribute, &stored, sizeof stored) != static_cast<ssize_t>(sizeof stored)) return false;
  const ClosedStamp now = StampOf(st);
  return std::memcmp(&stored, &now, sizeof now) == 0;
}

bool BerkeleyDb::StoreNote(const char* path, const char* name, const std::string& bytes) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return false;
  const ClosedStamp stamp = StampOf(st);
  std::string value(reinterpret_cast<const char*>(&stamp), sizeof stamp);
  value += bytes;
  const std::string attribute = std::string("user.ostak.") + name;
  return ::setxattr(path, attribute.c_str(), value.data(), value.size(), 0) == 0;
}

bool BerkeleyDb::LoadNote(const char* path, const char* name, std::string* bytes) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return false;
  const std::string attribute = std::string("user.ostak.") + name;
  const ssize_t size = ::getxattr(path, attribute.c_str(), nullptr, 0);
  if (size < static_cast<ssize_t>(sizeof(ClosedStamp)) || size > 65536) return false;
  std::string value(static_cast<size_t>(size), '\0');
  if (::getxattr(path, attribute.c_str(), value.data(), value.size()) != size) return false;
  const ClosedStamp now = StampOf(st);
  if (std::memcmp(value.data(), &now, sizeof now) != 0) return false;
  bytes->assign(value, sizeof now, std::string::npos);
  return true;
}

// ---- BerkeleyDb ----------------------------------------------------------------------------

BerkeleyDb::~BerkeleyDb() { CloseQuietly(); }

HRESULT BerkeleyDb::Open(const char* path, uint32_t flags) {
  int mode;
  if (flags & kRead) {
    mode = (flags & kWrite) ? O_RDWR : O_RDONLY;
  } else {
    mode = O_WRONLY;  // the btree library refuses it (EINVAL)
  }
  if (flags & kCreate) mode |= O_CREAT;
  if (flags & kExclusive) mode |= O_EXCL;

  db185::BTREEINFO info{};
  info.flags = 0;
  info.cachesize = static_cast<unsigned>(cache_bytes_);
  info.maxkeypage = 0x40000000;
  info.minkeypage = 0;
  info.psize = 4096;
  info.compare = nullptr;  // the library's bytewise comparison and prefix function
  info.prefix = nullptr;
  info.lorder = 0;

  ++generation_;
  damage_seen_ = false;
  const bool writable = path != nullptr && (flags & kWrite) != 0;
  // A journal left by a crash is put back before anything reads or writes the file (a new
  // journal would replace it).
  if (writable && Failed(RecoverJournal(path))) OSTAK_TRACE("Can't recover the journal of %s\n", path);
  // From here on the file may change: it no longer counts as closed cleanly.
  if (writable) (void)::removexattr(path, kClosedAttribute);
  errno = 0;
  db185::DB* db = db185::dbopen(path, mode, 0664, db185::DB_BTREE, &info);
  if (db == nullptr) {
    const int err = errno;
    OSTAK_TRACE("Can't open database, errno=%d\n", err);
    return HResultFromErrno(err);
  }
  db_ = db;
  writable_ = writable;
  path_ = path ? path : "";
  unsynced_ = false;
  remap_ = true;
  library_lookups_ = 0;
  if (writable_) StartJournal(path);
  return S_OK;
}

HRESULT BerkeleyDb::Close() {
  if (db_ == nullptr) return S_OK;
  db185::DB* db = db_;
  db_ = nullptr;  // the library frees the handle even when flushing fails
  ++generation_;
  UnmapFile();
  errno = 0;
  const HRESULT hr = db->close(db) == 0 ? S_OK : LibraryFailure();
  // The journal goes once the close has flushed and synced the file; after a failed close it
  // stays for RecoverJournal. (The library's close released the pool: nothing calls the
  // filters any more.)
  const bool journal_sound = journal_ == nullptr || !journal_->failed;
  EndJournal(Succeeded(hr));
  if (writable_ && Succeeded(hr) && journal_sound) {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) {
      const ClosedStamp stamp = StampOf(st);
      (void)::setxattr(path_.c_str(), kClosedAttribute, &stamp, sizeof stamp, 0);
    }
  }
  writable_ = false;
  return hr;
}

void BerkeleyDb::CloseQuietly() { (void)Close(); }

HRESULT BerkeleyDb::Put(const void* key, size_t key_length, const void* value, size_t value_length) {
  if (db_ == nullptr) return E_NOT_FOUND;
  db185::DBT k = MakeDbt(key, key_length);
  const db185::DBT v = MakeDbt(value, value_length);
  ++generation_;
  unsynced_ = true;
  errno = 0;
  const int r = db_->put(db_, &k, &v, 0);
  if (r < 0) return LibraryFailure();
  return r == 0 ? S_OK : E_FAIL;  // 1 is only answered for R_NOOVERWRITE
}

HRESULT BerkeleyDb::Get(const void* key, size_t key_length, const uint8_t** value, size_t* value_length) {
  if (value) *value = nullptr;
  if (value_length) *value_length = 0;
  if (db_ == nullptr) return E_NOT_FOUND;
  if (!unsynced_ && (map_ != nullptr || library_lookups_ >= kLookupsBeforeMap)) {
    const uint8_t* mapped = nullptr;
    size_t mapped_length = 0;
    const int found = MappedGet(static_cast<const uint8_t*>(key), key_length, &mapped, &mapped_length);
    if (found == 1) return E_NOT_FOUND;
    if (found == 0) {
      if (value) *value = mapped;
      if (value_length) *value_length = mapped_length;
      return S_OK;
    }
  }
  if (library_lookups_ < kLookupsBeforeMap) ++library_lookups_;
  const db185::DBT k = MakeDbt(key, key_length);
  db185::DBT v{nullptr, 0};
  errno = 0;
  const int r = db_->get(db_, &k, &v, 0);
  if (r < 0) return LibraryFailure();
  if (r > 0) return E_NOT_FOUND;
  if (value) *value = static_cast<const uint8_t*>(v.data);
  if (value_length) *value_length = v.size;
  return S_OK;
}

HRESULT BerkeleyDb::Delete(const void* key, size_t key_length) {
  if (db_ == nullptr) return E_NOT_FOUND;
  const db185::DBT k = MakeDbt(key, key_length);
  ++generation_;
  unsynced_ = true;
  errno = 0;
  const int r = db_->del(db_, &k, 0);
  return r < 0 ? LibraryFailure() : S_OK;  // 1: the key was absent, which is not a failure
}

HRESULT BerkeleyDb::Sync() {
  if (db_ == nullptr) return E_NOT_FOUND;
  ++generation_;
  errno = 0;
  if (db_->sync(db_, 0) != 0) return LibraryFailure();
  if (journal_) journal_->Checkpoint();
  // Every page is in the file now; it may have grown.
  unsynced_ = false;
  remap_ = true;
  return S_OK;
}

// ---- Lookups in the file's map -------------------------------------------------------------

void BerkeleyDb::UnmapFile() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
  map_page_size_ = 0;
  remap_ = true;
}

// Maps the whole file read-only (shared, so it shows what the library writes to it) once it
// is known to be a btree file of this host's byte order; false when it cannot be used.
bool BerkeleyDb::MapFile() {
  if (!remap_) return map_ != nullptr;
  remap_ = false;
  const int fd = db_->fd ? db_->fd(db_) : -1;
  struct stat st;
  if (path_.empty() || fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    UnmapFile();
    remap_ = false;
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (map_ != nullptr && size == map_size_) return true;
  UnmapFile();
  remap_ = false;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  map_ = static_cast<const uint8_t*>(map);
  map_size_ = size;
  uint32_t magic, version, page_size;
  if (size >= 16) {
    std::memcpy(&magic, map_ + db185::kMetaMagicOffset, 4);
    std::memcpy(&version, map_ + db185::kMetaVersionOffset, 4);
    std::memcpy(&page_size, map_ + db185::kMetaPageSizeOffset, 4);
    if (magic == db185::kBtreeMagic && version == db185::kBtreeVersion && page_size >= 512 && page_size <= 65536 &&
        (page_size & (page_size - 1)) == 0 && size >= 2 * size_t{page_size}) {
      map_page_size_ = page_size;
      return true;
    }
  }
  UnmapFile();
  remap_ = false;  // not a file this lookup reads; the library answers until the next sync
  return false;
}

namespace {

uint32_t MapU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t MapU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// One entry of a mapped page: its key, and for a leaf its datum, or for an internal page its
// child. False when the entry does not lie within the page or has a key on overflow pages.
struct MappedEntry {
  const uint8_t* key;
  uint32_t key_length;
  uint32_t second;  // datum length (leaf) or child page (internal)
  uint8_t flags;
};
bool ReadEntry(const uint8_t* page, uint32_t page_size, size_t index, bool leaf, MappedEntry* e) {
  const size_t off = MapU16(page + db185::kPageHeaderSize + 2 * index);
  if (off + db185::kEntryHeaderSize > page_size) return false;
  const uint8_t* p = page + off;
  e->key_length = MapU32(p);
  e->second = MapU32(p + 4);
  e->flags = p[8];
  e->key = p + db185::kEntryHeaderSize;
  if (e->flags & db185::kEntryBigKey) return false;
  const size_t end = off + db185::kEntryHeaderSize + size_t{e->key_length} + (leaf ? size_t{e->second} : 0);
  return e->key_length <= page_size && (!leaf || e->second <= page_size) && end <= page_size;
}

// The library's order: bytewise over the common length, then the shorter first.
int CompareKeys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  const int c = CompareCommon(a, a_length, b, b_length);
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

}  // namespace

// The btree descent over the mapped pages: on an internal page the child of the last entry
// whose key is not above the key (the first entry standing for every smaller key), on the leaf
// the entry with exactly that key.
int BerkeleyDb::MappedGet(const uint8_t* key, size_t key_length, const uint8_t** value, size_t* value_length) {
  if (!MapFile()) return -1;
  const uint32_t psize = map_page_size_;
  const size_t pages = map_size_ / psize;
  uint32_t pg = db185::kRootPage;
  for (int depth = 0; depth < 32; ++depth) {
    if (pg == 0 || pg >= pages) return -1;
    const uint8_t* page = map_ + size_t{pg} * psize;
    if (MapU32(page + db185::kPageNumberOffset) != pg) return -1;
    const uint32_t type = MapU32(page + db185::kPageFlagsOffset) & db185::kPageTypeMask;
    const uint16_t lower = MapU16(page + db185::kPageLowerOffset);
    const uint16_t upper = MapU16(page + db185::kPageUpperOffset);
    if (lower < db185::kPageHeaderSize || lower > upper || upper > psize) return -1;
    const size_t entries = (lower - db185::kPageHeaderSize) / 2;
    MappedEntry e;
    if (type == db185::kPageInternal) {
      if (entries == 0) return -1;
      // The first entry in [1, entries) whose key is above the key; the child lies before it.
      size_t low = 1, high = entries;
      while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (!ReadEntry(page, psize, mid, false, &e)) return -1;
        if (CompareKeys(e.key, e.key_length, key, key_length) > 0) {
          high = mid;
        } else {
          low = mid + 1;
        }
      }
      if (!ReadEntry(page, psize, low - 1, false, &e)) return -1;
      pg = e.second;
      continue;
    }
    if (type != db185::kPageLeaf) return -1;
    size_t low = 0, high = entries;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (!ReadEntry(page, psize, mid, true, &e)) return -1;
      const int c = CompareKeys(e.key, e.key_length, key, key_length);
      if (c == 0) {
        if (e.flags & db185::kEntryBigData) return -1;
        *value = e.key + e.key_length;
        *value_length = e.second;
        return 0;
      }
      if (c < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return 1;
  }
  return -1;
}

// ---- BerkeleyDbCursor ----------------------------------------------------------------------

const BerkeleyDbCursor& BerkeleyDbCursor::End() {
  static const BerkeleyDbCursor end;
  return end;
}

void BerkeleyDbCursor::Stand(const void* key, size_t key_length, const void* value, size_t value_length) {
  const auto* k = static_cast<const uint8_t*>(key);
  key_.assign(k, k + key_length);
  value_ = static_cast<const uint8_t*>(value);
  value_length_ = value_length;
  at_end_ = false;
}

void BerkeleyDbCursor::NoteStep() { generation_ = ++db_->generation_; }

void BerkeleyDbCursor::Seek(const void* key, size_t length, bool exact) {
  at_end_ = true;
  value_ = nullptr;
  value_length_ = 0;
  db185::DB* db = db_ ? db_->handle() : nullptr;
  if (db == nullptr) return;
  db185::DBT k{nullptr, 0};
  db185::DBT v{nullptr, 0};
  const int found = SeekAtOrAfter(db, key, length, &k, &v);
  NoteStep();
  if (found != 0) return;  // none at or after the key, or failure
  if (exact && (k.size != length || CompareCommon(k.data, k.size, key, length) != 0)) return;
  Stand(k.data, k.size, v.data, v.size);
}

void BerkeleyDbCursor::Next() {
  if (at_end_) return;
  at_end_ = true;
  const uint8_t* saved = key_.data();
  const size_t saved_length = key_.size();
  db185::DB* db = db_ ? db_->handle() : nullptr;
  if (db == nullptr) return;

  db185::DBT k{nullptr, 0};
  db185::DBT v{nullptr, 0};
  if (generation_ == db_->generation_) {
    // Nothing was written and no other cursor stepped since our last step: the library's
    // cursor still stands on the saved key.
    const int r = db->seq(db, &k, &v, db185::R_NEXT);
    NoteStep();
    if (r < 0) db_->NoteDamage();
    if (r != 0) return;
  } else {
    // Position the library's cursor again from the saved key: the database may have changed
    // since the last step, and the library's own cursor is shared by every walker.
    const int r = SeekAtOrAfter(db, saved, saved_length, &k, &v);
    NoteStep();
    if (r < 0) db_->NoteDamage();
    if (r != 0) return;
    if (k.size == saved_length && CompareCommon(k.data, k.size, saved, saved_length) == 0) {
      // Still standing on the saved key: step past it.
      const int next = db->seq(db, &k, &v, db185::R_NEXT);
      NoteStep();
      if (next < 0) db_->NoteDamage();
      if (next != 0) return;
    }
  }
  // A sought key other than the saved one is already its successor (the saved key was
  // deleted). A key that does not sort above the saved one means the pages' chain is broken:
  // the walk ends and the damage is noted.
  const int order = CompareCommon(k.data, k.size, saved, saved_length);
  if (order < 0 || (order == 0 && k.size <= saved_length)) {
    db_->NoteDamage();
    return;
  }
  Stand(k.data, k.size, v.data, v.size);
}

}  // namespace ostak

// Berkeley DB store: one 4.4BSD db 1.85 btree file behind library result codes, and the cursor
// that walks its keys from a saved copy of the current key (or straight on from the library's
// cursor while nothing else touched the database).
#include "db/berkeley_db.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/trace.h"
#include "db/btree_check.h"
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

// One cached page of the pool (the library's BKT): its hash and LRU queue links, the page (kept
// right after the bucket), its number and flags. Only read, and only once a page the library
// hands to the write filter has been found at its place (see Journal::SaveDirtyPages).
struct PoolBucket {
  PoolBucket* hash_link[2];
  PoolBucket* lru_link[2];
  void* page;
  uint32_t pgno;
  uint8_t flags;
};
constexpr uint8_t kBucketDirty = 0x01;

// The writer's lock and the readers' share of it: one byte of the database file far beyond any
// page, locked through the file's own open file description (OFD lock, or flock where the file
// system has none), so it is per open and not per process: a second open in the same process
// conflicts like one in another process, and the kernel drops it when its holder dies.
constexpr off_t kLockOffset = off_t{1} << 62;
constexpr int kLockWaitMs = 500;  // how long an opener waits for a holder to close

// Internal pages kept decoded per map (a file of 200,000 music records has a few hundred).
constexpr size_t kMaxDecodedPages = 8192;

// Takes the lock on fd (exclusive for a writer, shared for a reader), waiting up to
// kLockWaitMs for a holder to let go; 0 or the C error (EBUSY once the wait is over).
int TakeFileLock(int fd, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockOffset;
  lock.l_len = 1;
  bool use_flock = false;
  for (int waited = 0;; waited += 10) {
    if (!use_flock) {
      if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
      if (errno == EINVAL) {
        use_flock = true;
        continue;
      }
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    } else {
      if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
      if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    }
    if (waited >= kLockWaitMs) return EBUSY;
    ::usleep(10000);
  }
}

// Opens path for its lock and takes it; the descriptor, or -1 with errno set (EBUSY: another
// open holds the lock). open_flags add O_CREAT / O_EXCL as the caller's open asks.
int OpenLocked(const char* path, bool writer, int open_flags) {
  const int fd = ::open(path, (writer ? O_RDWR : O_RDONLY) | open_flags | O_CLOEXEC, 0664);
  if (fd < 0) return -1;
  const int err = TakeFileLock(fd, writer);
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The journal this build writes, whose records carry RecordCheck; the one earlier builds wrote
// (records checked by Fnv1a) is still put back.
constexpr char kJournalMagic[8] = {'O', 'S', 'T', 'A', 'K', 'J', 'N', '2'};
constexpr char kFnvJournalMagic[8] = {'O', 'S', 'T', 'A', 'K', 'J', 'N', 'L'};
constexpr char kClosedMagic[8] = {'O', 'S', 'T', 'A', 'K', 'C', 'L', '1'};
constexpr const char* kClosedAttribute = "user.ostak.closed";

// Journal header: magic, u32 page size, u32 salt of this batch (0 in the byte-wise journal),
// u64 length of the file at the last Sync, u32 check (Fnv1a) of the previous 24 bytes, u32 0.
// Each record: u32 page number, the page as it stood, u32 check of number and page
// (RecordCheck with the salt). The file outlives its batches: a Sync zeroes the header, and
// the next batch writes a header with a new salt and its records over the old ones, so records
// of an earlier batch beyond the new ones fail their check and end the recovery's read.
struct JournalHeader {
  char magic[8];
  uint32_t page_size;
  uint32_t salt;
  uint64_t base_length;
  uint32_t check;
  uint32_t zero2;
};

// A journal that has grown past this is removed when its file is closed rather than kept.
constexpr off_t kKeptJournalBytes = 16 << 20;

// Set by tests only, while no file is open.
const BerkeleyDb::JournalHooks* g_journal_hooks = nullptr;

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

// The library's own key comparison and prefix function step through the keys a byte at a
// time, and index keys share long beginnings (a folder's path, a column's leading text), so a
// descent spends most of its time there. These two give the library's answers exactly, the
// order and the length of the key kept in an internal page, so the file's bytes are the same.
int CompareKeys(const db185::DBT* a, const db185::DBT* b) {
  const size_t n = std::min(a->size, b->size);
  if (n != 0) {
    const int r = std::memcmp(a->data, b->data, n);
    if (r != 0) return r;
  }
  return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
}

// The bytes of b that set it apart from a (which sorts before it): up to and including the
// first byte that differs, or one past the end of a when a is b's beginning.
size_t KeyPrefix(const db185::DBT* a, const db185::DBT* b) {
  const auto* p = static_cast<const uint8_t*>(a->data);
  const auto* q = static_cast<const uint8_t*>(b->data);
  const size_t n = std::min(a->size, b->size);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) {
      x ^= y;
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<size_t>(std::countr_zero(x)) / 8 + 1;
      return i + static_cast<size_t>(std::countl_zero(x)) / 8 + 1;
    }
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return i + 1;
  }
  return a->size < b->size ? a->size + 1 : a->size;
}

// The check of a journal record: a multiply-and-xor over 8-byte words (a torn or stale page
// changes it), finished so that every bit of the sum reaches the 32 kept. A page and its number
// are checked at the speed of memory; Fnv1a, a byte at a time, took a few milliseconds per
// thousand pages.
uint32_t RecordCheck(const void* data, size_t length, uint32_t salt) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length ^ (static_cast<uint64_t>(salt) << 32);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
  }
  for (; i < length; ++i) h = (h ^ p[i]) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool IsZero(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  return length == 0 || (p[0] == 0 && std::memcmp(p, p + 1, length - 1) == 0);
}

std::string JournalPath(const char* path) { return std::string(path) + "-journal"; }

bool WriteAllAt(int fd, const void* data, size_t length, off_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
    offset += n;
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

// A salt for a journal batch: different from the one before it in this process, and unlikely
// to be the one an earlier process left in the file.
uint32_t NewSalt() {
  static std::atomic<uint32_t> counter{0};
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t x =
      now ^ (static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 40) ^ (static_cast<uint64_t>(++counter) << 20);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  const auto salt = static_cast<uint32_t>(x);
  return salt != 0 ? salt : 1;
}

enum class JournalState { kNone, kEmpty, kBatch, kUnreadable };

// What the journal open at fd holds: nothing (no file), no batch (a header zeroed by a Sync),
// a batch (a sound header, *header), or neither (a header cut or damaged).
JournalState ReadJournalHeader(int fd, JournalHeader* header, bool* fnv_records) {
  if (fd < 0) return JournalState::kNone;
  if (!ReadAllAt(fd, header, sizeof *header, 0)) return JournalState::kUnreadable;
  if (IsZero(header, sizeof *header)) return JournalState::kEmpty;
  *fnv_records = std::memcmp(header->magic, kFnvJournalMagic, 8) == 0;
  if ((*fnv_records || std::memcmp(header->magic, kJournalMagic, 8) == 0) &&
      header->check == Fnv1a(header, offsetof(JournalHeader, check)) && header->page_size >= 512 &&
      header->page_size <= 65536)
    return JournalState::kBatch;
  return JournalState::kUnreadable;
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

// The page filters of one open file: every page the library reads in is checked first, and
// for a writer the rollback journal keeps which pages that existed at the last Sync have been
// saved since, and where.
struct BerkeleyDb::Journal {
  BerkeleyDb* owner = nullptr;
  bool journaling = false;  // a writer's file: pages are saved before they are overwritten
  bool swapped = false;     // the file is in the other byte order
  std::string path;
  int db_fd = -1;
  int fd = -1;  // opened at the first page written over, kept until the file is closed
  uint32_t page_size = 0;
  uint64_t base_length = 0;
  bool batch = false;  // the journal's header is this batch's (its records follow it)
  uint32_t salt = 0;
  off_t end = 0;  // where the batch's next record goes
  // Per page of the file at the last Sync: kNotSaved, or saved with its record written but not
  // yet synced (kSaved), or with its record on the disk (kDurable). A page may be written over
  // once its record is durable, and not before.
  static constexpr uint8_t kNotSaved = 0;
  static constexpr uint8_t kSaved = 1;
  static constexpr uint8_t kDurable = 2;
  std::vector<uint8_t> saved;
  std::vector<uint32_t> not_durable;  // the pages marked kSaved
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> run;       // pages read for the journal
  std::vector<uint32_t> to_save;  // page numbers to save
  // Records of pages saved as they were read in (see Capture), not yet written.
  std::vector<uint8_t> pending;
  static constexpr size_t kPendingPages = 64;
  size_t captured = 0;  // pages captured in this batch
  static constexpr size_t kMostCaptured = 4096;
  bool failed = false;
  bool header_durable = false;  // this batch's header is on the disk
  int bucket_layout = 0;        // 1: the pool's buckets are as PoolBucket says; -1: they are not
  uint64_t journal_syncs = 0;   // fdatasync calls of the journal (for tests)
  PoolHead* pool = nullptr;
  PageFilter next_pgout = nullptr;
  PageFilter next_pgin = nullptr;
  void* next_cookie = nullptr;

  // Per page number: what page-ins have shown of it (see LinksAreSound).
  static constexpr uint8_t kSeenAsBigItem = 1;  // read in as a page of a big item's bytes
  static constexpr uint8_t kNamedAsLink = 2;    // named as a child or sibling by a page read in
  std::vector<uint8_t> page_marks;
  std::vector<uint32_t> links;          // scratch
  std::vector<uint32_t> page_in_links;  // the links CheckBtreePage found on the page coming in
  // The library's free-chain head in its btree handle, where this build of the library keeps
  // it (found and confirmed at StartJournal); null when not found: links are then not checked.
  const uint32_t* free_head = nullptr;

  bool Existing(uint32_t pgno) const { return uint64_t{pgno} * page_size < base_length; }

  uint8_t& Mark(uint32_t pgno) {
    if (pgno >= page_marks.size()) page_marks.resize(size_t{pgno} + 1 + page_marks.size() / 2, 0);
    return page_marks[pgno];
  }

  // Whether the pool's buckets are laid out as PoolBucket says, learnt once from a page the
  // library hands to a filter (the page sits right after its bucket).
  bool BucketsKnown(uint32_t pgno, void* page) {
    if (bucket_layout == 0) {
      const auto* bucket = reinterpret_cast<const PoolBucket*>(static_cast<uint8_t*>(page) - sizeof(PoolBucket));
      bucket_layout = bucket->page == page && bucket->pgno == pgno ? 1 : -1;
    }
    return bucket_layout == 1;
  }

  // Calls f(bucket) for each page in the pool, in LRU order; bounded by the pool's page count.
  template <class F>
  void ForEachResident(F f) {
    const void* head = pool->lru;
    auto* bucket = static_cast<PoolBucket*>(pool->lru[0]);
    for (uint32_t n = 0; bucket != nullptr && bucket != head && n <= pool->curcache; ++n) {
      if (bucket->page != reinterpret_cast<uint8_t*>(bucket) + sizeof(PoolBucket)) break;  // not a bucket
      if (!f(bucket)) return;
      bucket = bucket->lru_link[0];
    }
  }

  // The bytes of page pgno as the library would find them now: as the pool holds it (in the
  // host's byte order), else as the file does (the pool writes a page back before it lets it
  // go); null when neither has it. *host_order tells which.
  const uint8_t* CurrentPage(uint32_t pgno, bool* host_order) {
    const uint8_t* held = nullptr;
    ForEachResident([&](PoolBucket* bucket) {
      if (bucket->pgno == pgno) held = static_cast<const uint8_t*>(bucket->page);
      return held == nullptr;
    });
    *host_order = held != nullptr;
    if (held != nullptr) return held;
    buffer.resize(page_size);
    if (!ReadAllAt(db_fd, buffer.data(), page_size, static_cast<off_t>(uint64_t{pgno} * page_size))) return nullptr;
    return buffer.data();
  }

  bool HoldsBigItemNow(uint32_t pgno) {
    bool host_order = false;
    const uint8_t* p = CurrentPage(pgno, &host_order);
    return p != nullptr && BtreePageType(p, host_order ? false : swapped) == db185::kPageOverflow;
  }

  // The head of the library's stack of free pages (the only free page it reads in, to take
  // it), or 0 when there is none.
  uint32_t FreeHead() const { return *free_head; }

  // Whether a page of entries in the pool, other than pgno itself, names pgno as a child or
  // sibling.
  bool ResidentPageLinksTo(uint32_t pgno) {
    bool named = false;
    ForEachResident([&](PoolBucket* bucket) {
      if (bucket->pgno == pgno || bucket->pgno == 0) return true;
      BtreePageLinks(static_cast<const uint8_t*>(bucket->page), page_size, &links);
      named = std::find(links.begin(), links.end(), pgno) != links.end();
      return !named;
    });
    return named;
  }

  // The library follows a child or sibling link to whatever page it names and reads it as a
  // page of entries; the bytes of a big item read that way make it read far outside the page.
  // Neither the page that names the link nor the page named shows the fault alone, and either
  // may come in first, possibly long after the other (a page met in the pool is not read in
  // again): so each page-in notes what it shows, a page of entries the pages it names and a
  // big item's page that it is one, and checks the other side only when the two notes meet.
  // In a sound file they meet only where a page was freed and taken again for the other use,
  // which the check finds and then forgets the note, and on free pages, which keep their old
  // entries and links. Those are left alone: the library keeps its free pages as a stack
  // linked through their next links and reads one in only to take it, as the head of that
  // stack, and then writes it afresh; and the pages a free page names lie deeper in the stack,
  // free too, which only damage makes the library read. page is a page that passed
  // CheckBtreePage, in the file's byte order, and page_in_links the links that check found on it.
  bool LinksAreSound(uint32_t pgno, void* page) {
    if (pgno == 0 || free_head == nullptr || !BucketsKnown(pgno, page) || pgno == FreeHead()) return true;
    const auto* p = static_cast<const uint8_t*>(page);
    if (BtreePageType(p, swapped) == db185::kPageOverflow) {
      uint8_t& mark = Mark(pgno);
      mark |= kSeenAsBigItem;
      if (!(mark & kNamedAsLink)) return true;
      if (ResidentPageLinksTo(pgno)) return false;
      Mark(pgno) &= static_cast<uint8_t>(~kNamedAsLink);  // named by a page since changed
      return true;
    }
    for (const uint32_t link : page_in_links) {
      uint8_t& mark = Mark(link);
      mark |= kNamedAsLink;
      if (!(mark & kSeenAsBigItem)) continue;
      if (HoldsBigItemNow(link)) return false;
      Mark(link) &= static_cast<uint8_t>(~kSeenAsBigItem);  // freed and taken for entries since
    }
    return true;
  }

  // Starts a batch in the journal: its header holds the file's length at the last Sync, to
  // which recovery cuts the file back, and the batch's salt. The journal's file is reused from
  // the last batch (overwriting a file costs far less than making one and removing it); when
  // it is made, the folder is synced so that its name survives a power cut as well as its
  // bytes.
  bool Start() {
    if (fd < 0) {
      fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return false;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
          (void)::fsync(dir);
          ::close(dir);
        }
      }
      if (fd < 0) return false;
    }
    JournalHeader header{};
    std::memcpy(header.magic, kJournalMagic, sizeof header.magic);
    header.page_size = page_size;
    header.salt = salt = NewSalt();
    header.base_length = base_length;
    header.check = Fnv1a(&header, offsetof(JournalHeader, check));
    if (!WriteAllAt(fd, &header, sizeof header, 0)) return false;
    batch = true;
    end = sizeof header;
    header_durable = false;
    return true;
  }

  // Lays out one record at r (page_size + 8 bytes): the page number, the page, their check.
  void MakeRecord(uint8_t* r, uint32_t pgno, const void* page) const {
    std::memcpy(r, &pgno, 4);
    std::memcpy(r + 4, page, page_size);
    const uint32_t check = RecordCheck(r, size_t{page_size} + 4, salt);
    std::memcpy(r + 4 + page_size, &check, 4);
  }

  // Saves the pages as the file holds them (no write since the last Sync has reached them:
  // every write passes the filter, which saves the page first), those not saved yet: runs of
  // adjacent pages are read at once and the records written in large writes.
  void Save(std::vector<uint32_t>& pgnos) {
    if (failed) return;
    pgnos.erase(std::remove_if(pgnos.begin(), pgnos.end(), [&](uint32_t pg) { return !Existing(pg) || saved[pg]; }),
                pgnos.end());
    if (pgnos.empty()) return;
    if (!batch && !Start()) {
      Fail();
      return;
    }
    std::sort(pgnos.begin(), pgnos.end());
    pgnos.erase(std::unique(pgnos.begin(), pgnos.end()), pgnos.end());
    constexpr size_t kRunPages = 64;  // pages read at once, and records written at once
    const size_t record = size_t{page_size} + 8;
    run.resize(kRunPages * size_t{page_size});
    buffer.resize(kRunPages * record);
    for (size_t i = 0; i < pgnos.size();) {
      size_t n = 1;
      while (i + n < pgnos.size() && n < kRunPages && pgnos[i + n] == pgnos[i] + n) ++n;
      if (!ReadAllAt(db_fd, run.data(), n * page_size, static_cast<off_t>(uint64_t{pgnos[i]} * page_size))) {
        Fail();
        return;
      }
      for (size_t k = 0; k < n; ++k) MakeRecord(buffer.data() + k * record, pgnos[i + k], run.data() + k * page_size);
      if (!WriteAllAt(fd, buffer.data(), n * record, end)) {
        Fail();
        return;
      }
      end += static_cast<off_t>(n * record);
      for (size_t k = 0; k < n; ++k) MarkSaved(pgnos[i + k]);
      i += n;
    }
  }

  // A page read in while the batch has changes (so that it is likely to be written over) is
  // saved from the bytes just read, and the records go to the journal in runs whose disk
  // writes start at once: by the time the batch's first page is written, the fdatasync has
  // little left to wait for and no page is read twice. Only the page-in's own bytes are taken:
  // those of a page no write of this batch has reached (it would be saved already).
  void Capture(uint32_t pgno, const void* page) {
    if (!journaling || failed || !owner->unsynced_ || !Existing(pgno) || saved[pgno]) return;
    // A batch that reads much of a large file through the library (a walk after a change)
    // would otherwise copy all of it: past this many, pages are saved when written, as read.
    if (captured >= kMostCaptured) return;
    ++captured;
    if (!batch && !Start()) {
      Fail();
      return;
    }
    const size_t record = size_t{page_size} + 8;
    const size_t at = pending.size();
    pending.resize(at + record);
    MakeRecord(pending.data() + at, pgno, page);
    MarkSaved(pgno);  // BeforeWrite writes and syncs the record before the page is written
    if (pending.size() >= kPendingPages * record) WritePending(true);
  }

  // Writes the pending records; with start_writeback, the kernel starts writing them to the
  // disk now (the fdatasync before the first page write waits for them).
  void WritePending(bool start_writeback) {
    if (pending.empty()) return;
    if (!WriteAllAt(fd, pending.data(), pending.size(), end)) {
      pending.clear();
      Fail();
      return;
    }
    if (start_writeback) (void)::sync_file_range(fd, end, static_cast<off_t>(pending.size()), SYNC_FILE_RANGE_WRITE);
    end += static_cast<off_t>(pending.size());
    pending.clear();
  }

  // Saves page pgno and every dirty page of the pool that is not saved yet, so that the one
  // fdatasync before the first page write of a flush covers all the pages the flush goes on to
  // write. The pool is walked (bounded by its page count) only once the bucket of `page` was
  // found where the library keeps it.
  void SaveDirtyPages(uint32_t pgno, void* page) {
    std::vector<uint32_t>& pgnos = to_save;
    pgnos.assign(1, pgno);
    if (BucketsKnown(pgno, page)) {
      ForEachResident([&](PoolBucket* bucket) {
        if (bucket->flags & kBucketDirty) pgnos.push_back(bucket->pgno);
        return true;
      });
    }
    Save(pgnos);
  }

  // Called before the library writes page pgno: the page's old bytes, and the header for a
  // page beyond the last Sync's length, are in the journal and on the disk first.
  void BeforeWrite(uint32_t pgno, void* page) {
    if (!journaling || failed) return;
    if (Existing(pgno) && saved[pgno] == kNotSaved) {
      SaveDirtyPages(pgno, page);
    } else if (!batch && !Start()) {
      Fail();
      return;
    }
    // The header and the page's record (a page beyond the last Sync's length has none) go to
    // the disk first, with every record written or captured until then.
    if (failed || (header_durable && (!Existing(pgno) || saved[pgno] == kDurable))) return;
    WritePending(false);
    if (failed) return;
    if (::fdatasync(fd) != 0) {
      Fail();
      return;
    }
    ++journal_syncs;
    if (g_journal_hooks != nullptr) g_journal_hooks->synced(path, static_cast<uint64_t>(end));
    header_durable = true;
    for (uint32_t pg : not_durable) saved[pg] = kDurable;
    not_durable.clear();
  }

  void MarkSaved(uint32_t pgno) {
    saved[pgno] = kSaved;
    not_durable.push_back(pgno);
  }

  void Fail() {
    if (!failed) OSTAK_TRACE("Can't write the journal %s, errno=%d\n", path.c_str(), errno);
    failed = true;
  }

  // The file now stands as the library synced it: the batch is over, and the journal's header
  // is zeroed (the journal then holds no batch; it is removed when the header cannot be).
  void Checkpoint() {
    if (batch) {
      static constexpr JournalHeader kNoBatch{};
      if (!WriteAllAt(fd, &kNoBatch, sizeof kNoBatch, 0)) {
        ::close(fd);
        fd = -1;
        ::unlink(path.c_str());
      }
      batch = false;
    }
    struct stat st;
    base_length = ::fstat(db_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    saved.assign(static_cast<size_t>(base_length / page_size) + 1, kNotSaved);
    not_durable.clear();
    pending.clear();  // pages read but never written over: nothing to put back
    captured = 0;
    failed = false;
  }
};

void BerkeleyDb::PageOut(void* cookie, uint32_t pgno, void* page) {
  auto* journal = static_cast<Journal*>(cookie);
  journal->BeforeWrite(pgno, page);
  if (g_journal_hooks != nullptr && journal->journaling && !journal->failed)
    g_journal_hooks->writing(journal->owner->path_, pgno, journal->base_length);
  if (journal->next_pgout) journal->next_pgout(journal->next_cookie, pgno, page);
}

// Every page read into the pool is checked before the library sees it (in the file's byte
// order, before the library's own filter converts it). A page that fails is noted as damage,
// which every later call answers, and replaced by an empty leaf so that the library, which
// trusts what it reads, never follows its offsets or links.
void BerkeleyDb::PageIn(void* cookie, uint32_t pgno, void* page) {
  auto* journal = static_cast<Journal*>(cookie);
  const uint32_t pages = journal->pool->npages;
  // A new file's meta page is first written at its first Sync; pages the pool let go before
  // then were written after it, so the library, coming to write the meta page, reads a hole.
  if (pgno == 0 && !journal->Existing(0) && IsZero(page, journal->page_size)) return;
  if (!CheckBtreePage(static_cast<const uint8_t*>(page), pgno, journal->page_size, pages, journal->swapped,
                      &journal->page_in_links) ||
      !journal->LinksAreSound(pgno, page)) {
    if (!journal->owner->damage_seen_)
      OSTAK_TRACE("Database %s: page %u is damaged\n", journal->owner->path_.c_str(), static_cast<unsigned>(pgno));
    journal->owner->damage_seen_ = true;
    if (pgno != 0) ClearBtreePage(static_cast<uint8_t*>(page), pgno, journal->page_size, journal->swapped);
  } else {
    journal->Capture(pgno, page);
  }
  if (journal->next_pgin) journal->next_pgin(journal->next_cookie, pgno, page);
}

// Where the library's btree handle keeps the head of its free chain: in this build of the
// library the word after the file's descriptor, at 0x204 (its page-freeing code reads and
// writes it there). Confirmed against the descriptor and the meta page's free field before use;
// null when the handle does not match.
namespace {
const uint32_t* FindFreeHead(void* handle, int fd, bool swapped) {
  constexpr size_t kFdOffset = 0x200, kFreeOffset = 0x204;
  if (::malloc_usable_size(handle) < kFreeOffset + 4) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(handle);
  int held_fd;
  uint32_t free_head, meta_free = 0;
  std::memcpy(&held_fd, bytes + kFdOffset, sizeof held_fd);
  std::memcpy(&free_head, bytes + kFreeOffset, 4);
  if (ReadAllAt(fd, &meta_free, 4, db185::kMetaFreeOffset) && swapped) meta_free = __builtin_bswap32(meta_free);
  if (held_fd != fd || free_head != meta_free) return nullptr;
  return reinterpret_cast<const uint32_t*>(bytes + kFreeOffset);
}
}  // namespace

void BerkeleyDb::StartJournal(const char* path, bool writable) {
  void* internal = db_->internal;
  if (internal == nullptr) return;
  auto* pool = *static_cast<PoolHead**>(internal);
  if (pool == nullptr || pool->pagesize != 4096 || pool->fd != db_->fd(db_) || pool->fd < 0 ||
      pool->maxcache != cache_bytes_ / 4096 || pool->pgcookie != (pool->pgout ? internal : pool->pgcookie)) {
    OSTAK_TRACE("Database %s is read without page checks and written without a journal\n", path ? path : "");
    return;
  }
  auto* journal = new Journal;
  journal->owner = this;
  journal->journaling = writable;
  // The file's byte order, from its meta page's magic (a new file is in the host's order).
  uint32_t magic = 0;
  journal->swapped = ReadAllAt(pool->fd, &magic, 4, 0) && magic == __builtin_bswap32(db185::kBtreeMagic);
  journal->path = path ? JournalPath(path) : std::string();
  journal->db_fd = pool->fd;
  journal->page_size = 4096;
  journal->pool = pool;
  journal->next_pgout = pool->pgout;
  journal->next_cookie = pool->pgcookie;
  journal->Checkpoint();
  journal->free_head = FindFreeHead(internal, pool->fd, journal->swapped);
  journal->next_pgin = pool->pgin;
  // Both filters share the cookie: the library's own filters are called on with theirs.
  pool->pgout = &BerkeleyDb::PageOut;
  pool->pgin = &BerkeleyDb::PageIn;
  pool->pgcookie = journal;
  journal_ = journal;
}

void BerkeleyDb::SetJournalHooksForTesting(const JournalHooks* hooks) { g_journal_hooks = hooks; }

bool BerkeleyDb::journaled() const { return journal_ != nullptr && journal_->journaling; }

uint64_t BerkeleyDb::journal_syncs() const { return journal_ ? journal_->journal_syncs : 0; }

void BerkeleyDb::EndJournal(bool checkpoint) {
  if (journal_ == nullptr) return;
  if (checkpoint) journal_->Checkpoint();
  if (journal_->fd >= 0) {
    // Kept for the next session's batches (left for RecoverJournal when it holds one), unless
    // a large batch made it large.
    struct stat st;
    if (checkpoint && ::fstat(journal_->fd, &st) == 0 && st.st_size > kKeptJournalBytes)
      ::unlink(journal_->path.c_str());
    ::close(journal_->fd);
  }
  delete journal_;
  journal_ = nullptr;
}

bool BerkeleyDb::JournalHoldsBatch(const char* path) {
  if (path == nullptr) return false;
  const int fd = ::open(JournalPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  JournalHeader header{};
  bool fnv_records = false;
  const JournalState state = ReadJournalHeader(fd, &header, &fnv_records);
  if (fd >= 0) ::close(fd);
  return state == JournalState::kBatch;
}

HRESULT BerkeleyDb::RecoverJournal(const char* path) {
  if (path == nullptr) return S_OK;
  if (::access(JournalPath(path).c_str(), F_OK) != 0) return S_OK;  // nothing to look at
  // Only the writer's lock tells that the journal's owner is gone: a live writer's journal
  // belongs to its open batch.
  const int lock_fd = OpenLocked(path, true, 0);
  if (lock_fd < 0) return errno == EBUSY ? E_BUSY : errno == ENOENT ? S_OK : HResultFromErrno(errno);
  const HRESULT hr = RecoverJournalLocked(path);
  ::close(lock_fd);
  return hr;
}

HRESULT BerkeleyDb::RecoverJournalLocked(const char* path) {
  const std::string journal_path = JournalPath(path);
  const int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? S_OK : HResultFromErrno(errno);
  JournalHeader header{};
  HRESULT hr = S_OK;
  bool fnv_records = false;
  const JournalState state = ReadJournalHeader(fd, &header, &fnv_records);
  if (state == JournalState::kEmpty) {
    ::close(fd);  // the last batch ended: the file stays for the next one
    return S_OK;
  }
  if (state == JournalState::kBatch) {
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
        const size_t checked = size_t{header.page_size} + 4;
        if (check != (fnv_records ? Fnv1a(record.data(), checked) : RecordCheck(record.data(), checked, header.salt)))
          break;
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

namespace {

// A digest of what a writer trusts without reading the tree: the meta page (its first free
// page among its fields) and the chain of free pages it names, which the library hands out as
// new pages. Kept in the closed-cleanly stamp, so that a free list changed behind a matching
// time stamp sends the open to the whole-file check. A file of another page size, too short
// or unreadable digests as 0 with the chain cut where it fails (the check then decides).
uint64_t FreeListDigest(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  uint8_t meta[4096];
  uint64_t digest = 0;
  if (::fstat(fd, &st) == 0 && ReadAllAt(fd, meta, sizeof meta, 0)) {
    uint32_t h = Fnv1a(meta, sizeof meta);
    const uint64_t pages = static_cast<uint64_t>(st.st_size) / sizeof meta;
    uint32_t pg;
    std::memcpy(&pg, meta + db185::kMetaFreeOffset, 4);
    for (uint64_t n = 0; pg != 0 && pg < pages && n < pages; ++n) {
      h = Fnv1a(&pg, 4, h);
      uint8_t header[db185::kPageHeaderSize];
      if (!ReadAllAt(fd, header, sizeof header, static_cast<off_t>(uint64_t{pg} * sizeof meta))) break;
      std::memcpy(&pg, header + db185::kPageNextOffset, 4);
    }
    digest = uint64_t{h} << 32 | static_cast<uint32_t>(pages);
  }
  ::close(fd);
  return digest;
}

// The closed-cleanly attribute: the stamp, then the free-list digest.
struct ClosedRecord {
  ClosedStamp stamp;
  uint64_t free_digest;
};

}  // namespace

bool BerkeleyDb::IsClosedCleanly(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (JournalHoldsBatch(path)) return false;
  ClosedRecord stored{};
  if (::getxattr(path, kClosedAttribute, &stored, sizeof stored) != static_cast<ssize_t>(sizeof stored)) return false;
  const ClosedStamp now = StampOf(st);
  return std::memcmp(&stored.stamp, &now, sizeof now) == 0 && stored.free_digest == FreeListDigest(path);
}

bool BerkeleyDb::StampClosedCleanly(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return false;
  ClosedRecord record{};
  record.stamp = StampOf(st);
  record.free_digest = FreeListDigest(path);
  return ::setxattr(path, kClosedAttribute, &record, sizeof record, 0) == 0;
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
  // At least three entries per page: an item of more than a third of a page (key and datum)
  // goes to overflow pages. With the library's default of two, items of between a third and a
  // half of a page (a record with a long comment) make its page splits lose entries or write
  // past the page. The file's format is the same (each entry says where its bytes are), and a
  // file written with the default keeps its entries as they are.
  info.minkeypage = 3;
  info.psize = 4096;
  info.compare = CompareKeys;  // the library's order and prefixes, found a word at a time
  info.prefix = KeyPrefix;
  info.lorder = 0;

  ++generation_;
  damage_seen_ = false;
  const bool writable = path != nullptr && (flags & kWrite) != 0;
  int lock_fd = -1;
  if (path != nullptr && (flags & kRead)) {
    // One writer per file, and no reader beside it: the lock comes first, and only its holder
    // may put a journal back (a journal whose writer still holds the lock is its open batch).
    lock_fd = OpenLocked(path, writable, mode & (O_CREAT | O_EXCL));
    if (lock_fd < 0) {
      const int err = errno;
      if (err == EBUSY) {
        OSTAK_TRACE("Database %s is in use\n", path);
        return E_BUSY;
      }
      OSTAK_TRACE("Can't open database, errno=%d\n", err);
      return HResultFromErrno(err);
    }
    mode &= ~O_EXCL;  // the lock's open made the file
    HRESULT hr = S_OK;
    if (writable) {
      // A journal left by a crash is put back before anything reads or writes the file (a new
      // journal would replace it).
      hr = RecoverJournalLocked(path);
      if (Failed(hr)) OSTAK_TRACE("Can't recover the journal of %s\n", path);
    } else if (JournalHoldsBatch(path)) {
      // The writer that left it died inside a batch: the file is as that batch left it until
      // a writer puts the journal back, which a reader must not do.
      OSTAK_TRACE("Database %s waits for a writer to recover it\n", path);
      hr = E_BUSY;
    }
    // The library trusts the pages it reads: a file that was not closed cleanly by this store
    // (or whose state is unknown) is checked page by page before the library sees it; a
    // cleanly closed one only in its meta and root pages (every other page is checked as the
    // library reads it in).
    if (Succeeded(hr))
      hr = CheckBtreeFile(path, IsClosedCleanly(path) ? BtreeCheck::kMetaAndRoot : BtreeCheck::kEveryPage);
    if (Failed(hr) && (hr == E_BUSY || hr == E_CORRUPT_DATA)) {
      ::close(lock_fd);
      return hr;
    }
    // From here on the file may change: it no longer counts as closed cleanly.
    if (writable) (void)::removexattr(path, kClosedAttribute);
  }
  errno = 0;
  db185::DB* db = db185::dbopen(path, mode, 0664, db185::DB_BTREE, &info);
  if (db == nullptr) {
    const int err = errno;
    if (lock_fd >= 0) ::close(lock_fd);
    OSTAK_TRACE("Can't open database, errno=%d\n", err);
    return HResultFromErrno(err);
  }
  db_ = db;
  lock_fd_ = lock_fd;
  writable_ = writable;
  path_ = path ? path : "";
  // The file's page size (a new file's is the one asked for), in its byte order.
  page_size_ = info.psize;
  uint32_t meta[4];
  if (db->fd(db) >= 0 && ReadAllAt(db->fd(db), meta, sizeof meta, 0)) {
    const bool swapped = meta[db185::kMetaMagicOffset / 4] == __builtin_bswap32(db185::kBtreeMagic);
    const uint32_t size = meta[db185::kMetaPageSizeOffset / 4];
    page_size_ = swapped ? __builtin_bswap32(size) : size;
  }
  unsynced_ = false;
  remap_ = true;
  library_lookups_ = 0;
  StartJournal(path, writable_);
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
  // The journal goes once the close has flushed and synced the file; after a failed close, or
  // once damage was seen (what the library wrote may rest on a page it could not read), it
  // stays for the next writer to put back. (The library's close released the pool: nothing
  // calls the filters any more.)
  const bool journal_sound = journal_ == nullptr || !journal_->failed;
  EndJournal(Succeeded(hr) && !damage_seen_);
  if (writable_ && Succeeded(hr) && journal_sound && !damage_seen_) (void)StampClosedCleanly(path_.c_str());
  writable_ = false;
  // Last: the lock lets the next writer or reader in.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return Failed(hr) ? hr : damage_seen_ ? E_CORRUPT_DATA : S_OK;
}

void BerkeleyDb::CloseQuietly() { (void)Close(); }

size_t BerkeleyDb::largest_key() const {
  // The library moves an item to overflow pages once key and datum together pass a third of a
  // page (Open asks for three entries per page; less the page header, an entry offset and the
  // entry's header), first the datum, leaving an 8-byte reference, and then the key. A key on
  // overflow pages breaks its searches; a key of up to a quarter page stays on its page.
  const uint32_t page = page_size_ >= 512 ? page_size_ : 4096;
  return (page - db185::kPageHeaderSize) / 4;
}

HRESULT BerkeleyDb::Put(const void* key, size_t key_length, const void* value, size_t value_length) {
  if (db_ == nullptr) return E_NOT_FOUND;
  if (damage_seen_) return E_CORRUPT_DATA;
  // A key on overflow pages sends the library's later searches down wrong paths (keys stored
  // beside it are no longer found, internal pages come out of order): longer keys are refused.
  if (key_length > largest_key()) return E_INVALIDARG;
  db185::DBT k = MakeDbt(key, key_length);
  const db185::DBT v = MakeDbt(value, value_length);
  ++generation_;
  unsynced_ = true;
  errno = 0;
  const int r = db_->put(db_, &k, &v, 0);
  if (damage_seen_) return E_CORRUPT_DATA;
  if (r < 0) return LibraryFailure();
  return r == 0 ? S_OK : E_FAIL;  // 1 is only answered for R_NOOVERWRITE
}

HRESULT BerkeleyDb::Get(const void* key, size_t key_length, const uint8_t** value, size_t* value_length) {
  if (value) *value = nullptr;
  if (value_length) *value_length = 0;
  if (db_ == nullptr) return E_NOT_FOUND;
  if (damage_seen_) return E_CORRUPT_DATA;
  if (MapUsable()) {
    const uint8_t* mapped = nullptr;
    size_t mapped_length = 0;
    const int found = MappedGet(static_cast<const uint8_t*>(key), key_length, &mapped, &mapped_length);
    if (found == 1) return E_NOT_FOUND;
    if (found == -2) return E_CORRUPT_DATA;
    if (found == 0) {
      if (value) *value = mapped;
      if (value_length) *value_length = mapped_length;
      return S_OK;
    }
  }
  NoteLibraryLookup();
  const db185::DBT k = MakeDbt(key, key_length);
  db185::DBT v{nullptr, 0};
  errno = 0;
  const int r = db_->get(db_, &k, &v, 0);
  if (damage_seen_) return E_CORRUPT_DATA;
  if (r < 0) return LibraryFailure();
  if (r > 0) return E_NOT_FOUND;
  if (value) *value = static_cast<const uint8_t*>(v.data);
  if (value_length) *value_length = v.size;
  return S_OK;
}

HRESULT BerkeleyDb::Delete(const void* key, size_t key_length) {
  if (db_ == nullptr) return E_NOT_FOUND;
  if (damage_seen_) return E_CORRUPT_DATA;
  const db185::DBT k = MakeDbt(key, key_length);
  ++generation_;
  unsynced_ = true;
  errno = 0;
  const int r = db_->del(db_, &k, 0);
  if (damage_seen_) return E_CORRUPT_DATA;
  return r < 0 ? LibraryFailure() : S_OK;  // 1: the key was absent, which is not a failure
}

HRESULT BerkeleyDb::Sync() {
  if (db_ == nullptr) return E_NOT_FOUND;
  // Nothing is made durable on top of a damaged page: the journal stays, and the next writer
  // puts the file back as the last sound Sync left it.
  if (damage_seen_) return E_CORRUPT_DATA;
  ++generation_;
  errno = 0;
  if (db_->sync(db_, 0) != 0) return LibraryFailure();
  if (damage_seen_) return E_CORRUPT_DATA;
  if (journal_ && journal_->journaling) journal_->Checkpoint();
  ForgetMapPages();  // the file's pages changed: the map's are checked again
  // Every page is in the file now; it may have grown.
  unsynced_ = false;
  remap_ = true;
  return S_OK;
}

// ---- Lookups in the file's map -------------------------------------------------------------

void BerkeleyDb::UnmapFile() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), map_size_);
  ForgetMapPages();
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

// The first 8 bytes of a key as a big-endian number, zero padded: two keys whose heads differ
// sort as their heads do; equal heads need the whole keys compared.
uint64_t KeyHead(const uint8_t* key, size_t length) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, key, length < 8 ? length : 8);
  uint64_t head;
  std::memcpy(&head, bytes, 8);
  return __builtin_bswap64(head);
}

// The library's order: bytewise over the common length, then the shorter first.
int CompareKeys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  const int c = CompareCommon(a, a_length, b, b_length);
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

}  // namespace

// Decodes an internal page (checked already) whose entries all hold their keys in the page.
bool BerkeleyDb::DecodeInternalPage(const uint8_t* page, uint32_t page_size, DecodedPage* out) {
  if ((MapU32(page + db185::kPageFlagsOffset) & db185::kPageTypeMask) != db185::kPageInternal) return false;
  const size_t entries = (MapU16(page + db185::kPageLowerOffset) - db185::kPageHeaderSize) / 2;
  if (entries == 0) return false;
  out->heads.resize(entries);
  out->children.resize(entries);
  MappedEntry e;
  for (size_t i = 0; i < entries; ++i) {
    if (!ReadEntry(page, page_size, i, false, &e)) return false;
    out->heads[i] = KeyHead(e.key, e.key_length);
    out->children[i] = e.second;
  }
  return true;
}

// The btree descent over the mapped pages: on an internal page the child of the last entry
// whose key is not above the key (the first entry standing for every smaller key), on the leaf
// the entry with exactly that key. 0 found, 1 absent, -1 for the library to answer, -2 damage.
bool BerkeleyDb::MapUsable() {
  return !unsynced_ && (map_ != nullptr || library_lookups_ >= kLookupsBeforeMap) && MapFile();
}

int BerkeleyDb::MappedPage(uint32_t pg, const uint8_t** page) {
  const size_t pages = map_size_ / map_page_size_;
  if (pg == 0 || pg >= pages) return -1;
  const uint8_t* p = map_ + size_t{pg} * map_page_size_;
  // Each mapped page is checked at its first use, as the library's reads are; an internal
  // page is decoded then too.
  if (map_checked_.size() != pages) ForgetMapPages(), map_checked_.assign(pages, 0);
  if (map_checked_[pg] == 0) {
    // The map is read only for pages of entries (big items are left to the library): a link
    // that leads here to a page of any other type (an overflow page's bytes) is damage.
    const uint32_t type = MapU32(p + db185::kPageFlagsOffset) & db185::kPageTypeMask;
    if ((type != db185::kPageInternal && type != db185::kPageLeaf) ||
        !CheckBtreePage(p, pg, map_page_size_, static_cast<uint32_t>(pages), false)) {
      if (!damage_seen_) OSTAK_TRACE("Database %s: page %u is damaged\n", path_.c_str(), static_cast<unsigned>(pg));
      damage_seen_ = true;
      return -2;
    }
    map_checked_[pg] = 1;
    DecodedPage decoded;
    if (DecodeInternalPage(p, map_page_size_, &decoded) && decoded_.size() < kMaxDecodedPages) {
      decoded_.push_back(std::move(decoded));
      map_checked_[pg] = static_cast<uint32_t>(decoded_.size() + 1);
    }
  }
  *page = p;
  return 0;
}

namespace {

// The entry count of a checked page, and whether it is a leaf.
size_t PageEntries(const uint8_t* page, bool* leaf) {
  *leaf = (MapU32(page + db185::kPageFlagsOffset) & db185::kPageTypeMask) == db185::kPageLeaf;
  return (MapU16(page + db185::kPageLowerOffset) - db185::kPageHeaderSize) / 2;
}

}  // namespace

// The btree descent over the mapped pages: on an internal page the child of the last entry
// whose key is not above the key (the first entry standing for every smaller key), on the leaf
// the first entry whose key is not below the key. *found tells whether it is the key itself;
// *index may be the leaf's entry count (every key of the leaf is smaller).
int BerkeleyDb::MappedDescend(const uint8_t* key, size_t key_length, uint32_t* leaf, uint32_t* index, bool* found) {
  if (!MapFile()) return -1;
  const uint64_t head = KeyHead(key, key_length);
  uint32_t pg = db185::kRootPage;
  for (int depth = 0; depth < 32; ++depth) {
    const uint8_t* page = nullptr;
    const int r = MappedPage(pg, &page);
    if (r != 0) return r;
    MappedEntry e;
    if (map_checked_[pg] >= 2) {
      // The first entry in [1, entries) whose key is above the key; the child lies before it.
      const DecodedPage& d = decoded_[map_checked_[pg] - 2];
      size_t low = 1, high = d.heads.size();
      while (low < high) {
        const size_t mid = low + (high - low) / 2;
        int c;
        if (d.heads[mid] != head) {
          c = d.heads[mid] < head ? -1 : 1;
        } else {
          if (!ReadEntry(page, map_page_size_, mid, false, &e)) return -1;
          c = CompareKeys(e.key, e.key_length, key, key_length);
        }
        if (c > 0) {
          high = mid;
        } else {
          low = mid + 1;
        }
      }
      pg = d.children[low - 1];
      continue;
    }
    bool is_leaf = false;
    const size_t entries = PageEntries(page, &is_leaf);
    if (!is_leaf) return -1;  // an internal page that could not be decoded
    // A leaf read again is rarely still in the processor's cache: the entries the search may
    // read are fetched together instead of one after the other.
    for (size_t i = 0; i < entries; ++i) __builtin_prefetch(page + MapU16(page + db185::kPageHeaderSize + 2 * i));
    size_t low = 0, high = entries;
    *found = false;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (!ReadEntry(page, map_page_size_, mid, true, &e)) return -1;
      const int c = CompareKeys(e.key, e.key_length, key, key_length);
      if (c == 0) {
        low = mid;
        *found = true;
        break;
      }
      if (c < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    *leaf = pg;
    *index = static_cast<uint32_t>(low);
    return 0;
  }
  return -1;
}

int BerkeleyDb::MappedGet(const uint8_t* key, size_t key_length, const uint8_t** value, size_t* value_length) {
  uint32_t pg = 0, index = 0;
  bool found = false;
  const int r = MappedDescend(key, key_length, &pg, &index, &found);
  if (r != 0) return r;
  if (!found) return 1;
  const uint8_t* k = nullptr;
  size_t k_length = 0;
  return MappedLeafEntry(pg, index, &k, &k_length, value, value_length) ? 0 : -1;
}

bool BerkeleyDb::MappedLeafEntry(uint32_t pg, uint32_t index, const uint8_t** key, size_t* key_length,
                                 const uint8_t** value, size_t* value_length) {
  const uint8_t* page = map_ + size_t{pg} * map_page_size_;
  MappedEntry e;
  if (!ReadEntry(page, map_page_size_, index, true, &e) || (e.flags & db185::kEntryBigData)) return false;
  *key = e.key;
  *key_length = e.key_length;
  *value = e.key + e.key_length;
  *value_length = e.second;
  return true;
}

int BerkeleyDb::MappedSeek(const uint8_t* key, size_t key_length, uint32_t* pg, uint32_t* index) {
  bool found = false;
  const int r = MappedDescend(key, key_length, pg, index, &found);
  if (r != 0) return r;
  const uint8_t* page = map_ + size_t{*pg} * map_page_size_;
  bool leaf = false;
  if (*index < PageEntries(page, &leaf)) return 0;
  return MappedStep(pg, index);  // past the leaf's last key: the next leaf's first
}

int BerkeleyDb::MappedStep(uint32_t* pg, uint32_t* index) {
  if (!MapFile()) return -1;
  uint32_t at = *pg;
  size_t next = size_t{*index} + 1;
  // Each page of the chain is met once at most: a loop of empty leaves ends as damage.
  const size_t pages = map_size_ / map_page_size_;
  for (size_t hops = 0; hops <= pages; ++hops) {
    const uint8_t* page = nullptr;
    int r = MappedPage(at, &page);
    if (r != 0) return r;
    bool leaf = false;
    const size_t entries = PageEntries(page, &leaf);
    if (!leaf) return -1;
    if (next < entries) {
      *pg = at;
      *index = static_cast<uint32_t>(next);
      return 0;
    }
    at = MapU32(page + db185::kPageNextOffset);
    if (at == 0) return 1;
    next = 0;
  }
  damage_seen_ = true;
  return -2;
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
  mapped_ = false;
}

void BerkeleyDbCursor::NoteStep() { generation_ = ++db_->generation_; }

bool BerkeleyDbCursor::StandMapped(uint32_t pg, uint32_t index) {
  const uint8_t* k = nullptr;
  const uint8_t* v = nullptr;
  size_t k_length = 0, v_length = 0;
  if (!db_->MappedLeafEntry(pg, index, &k, &k_length, &v, &v_length)) return false;
  Stand(k, k_length, v, v_length);
  mapped_ = true;
  map_page_ = pg;
  map_index_ = index;
  map_epoch_ = db_->map_epoch_;
  return true;
}

bool BerkeleyDbCursor::MappedSeek(const void* key, size_t length, bool exact) {
  if (!db_->MapUsable()) return false;
  uint32_t pg = 0, index = 0;
  const int r = db_->MappedSeek(static_cast<const uint8_t*>(key), length, &pg, &index);
  if (r == -1) return false;
  if (r != 0) return true;  // no key at or after it (at the end), or damage (noted)
  const uint8_t* k = nullptr;
  const uint8_t* v = nullptr;
  size_t k_length = 0, v_length = 0;
  if (!db_->MappedLeafEntry(pg, index, &k, &k_length, &v, &v_length)) return false;
  if (exact && (k_length != length || CompareCommon(k, k_length, key, length) != 0)) return true;
  return StandMapped(pg, index);
}

// The step from a mapped position, while the map it was found in is still the store's.
bool BerkeleyDbCursor::MappedNext() {
  // (Making the map due may remap the file, which starts a new epoch: the epoch is compared after.)
  if (!mapped_ || !db_->MapUsable() || map_epoch_ != db_->map_epoch_) return false;
  uint32_t pg = map_page_, index = map_index_;
  const int r = db_->MappedStep(&pg, &index);
  if (r == -1) return false;
  if (r != 0) return true;  // the last key (at the end), or damage (noted)
  const uint8_t* k = nullptr;
  const uint8_t* v = nullptr;
  size_t k_length = 0, v_length = 0;
  if (!db_->MappedLeafEntry(pg, index, &k, &k_length, &v, &v_length)) return false;
  // A key that does not sort above the current one means the leaves' chain is broken.
  const int order = CompareCommon(k, k_length, key_.data(), key_.size());
  if (order < 0 || (order == 0 && k_length <= key_.size())) {
    db_->NoteDamage();
    return true;
  }
  return StandMapped(pg, index);
}

// A walk through the library goes on over the map once the store reads from it (a long walk
// makes the map due): the cursor stands there on its current key again and steps from it.
// False when the map cannot answer (the cursor then stands as before, for the library).
bool BerkeleyDbCursor::MoveOntoMap() {
  if (!db_->MapUsable()) return false;
  const std::vector<uint8_t> from = key_;
  if (!MappedSeek(from.data(), from.size(), false)) return false;
  if (at_end_ || key_ != from) return true;  // at the end, damage noted, or the key's successor (it went)
  at_end_ = true;
  return MappedNext();
}

void BerkeleyDbCursor::Seek(const void* key, size_t length, bool exact) {
  at_end_ = true;
  failed_ = false;
  value_ = nullptr;
  value_length_ = 0;
  mapped_ = false;
  db185::DB* db = db_ ? db_->handle() : nullptr;
  if (db == nullptr) {
    failed_ = true;
    return;
  }
  if (MappedSeek(key, length, exact)) {
    failed_ = db_->damage_seen();
    return;
  }
  db185::DBT k{nullptr, 0};
  db185::DBT v{nullptr, 0};
  const int found = SeekAtOrAfter(db, key, length, &k, &v);
  NoteStep();
  failed_ = found < 0 || db_->damage_seen();
  if (found != 0) return;  // none at or after the key, or failure
  if (exact && (k.size != length || CompareCommon(k.data, k.size, key, length) != 0)) return;
  Stand(k.data, k.size, v.data, v.size);
}

void BerkeleyDbCursor::Next() {
  if (at_end_) return;
  at_end_ = true;
  db185::DB* db = db_ ? db_->handle() : nullptr;
  if (db == nullptr) return;
  if (MappedNext()) return;
  if (!mapped_ && MoveOntoMap()) return;
  const uint8_t* saved = key_.data();
  const size_t saved_length = key_.size();
  db_->NoteLibraryLookup();

  db185::DBT k{nullptr, 0};
  db185::DBT v{nullptr, 0};
  if (!mapped_ && generation_ == db_->generation_) {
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

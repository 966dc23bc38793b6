// Berkeley DB store: one 4.4BSD db 1.85 btree file behind library result codes, and the cursor
// that walks its keys from a saved copy of the current key (or straight on from the library's
// cursor while nothing else touched the database).
#include "db/berkeley_db.h"

#include <fcntl.h>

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

}  // namespace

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
  info.cachesize = 0x100000;
  info.maxkeypage = 0x40000000;
  info.minkeypage = 0;
  info.psize = 4096;
  info.compare = nullptr;  // the library's bytewise comparison and prefix function
  info.prefix = nullptr;
  info.lorder = 0;

  ++generation_;
  errno = 0;
  db185::DB* db = db185::dbopen(path, mode, 0664, db185::DB_BTREE, &info);
  if (db == nullptr) {
    const int err = errno;
    OSTAK_TRACE("Can't open database, errno=%d\n", err);
    return HResultFromErrno(err);
  }
  db_ = db;
  return S_OK;
}

HRESULT BerkeleyDb::Close() {
  if (db_ == nullptr) return S_OK;
  db185::DB* db = db_;
  db_ = nullptr;  // the library frees the handle even when flushing fails
  ++generation_;
  errno = 0;
  return db->close(db) == 0 ? S_OK : LibraryFailure();
}

void BerkeleyDb::CloseQuietly() { (void)Close(); }

HRESULT BerkeleyDb::Put(const void* key, size_t key_length, const void* value, size_t value_length) {
  if (db_ == nullptr) return E_NOT_FOUND;
  db185::DBT k = MakeDbt(key, key_length);
  const db185::DBT v = MakeDbt(value, value_length);
  ++generation_;
  errno = 0;
  const int r = db_->put(db_, &k, &v, 0);
  if (r < 0) return LibraryFailure();
  return r == 0 ? S_OK : E_FAIL;  // 1 is only answered for R_NOOVERWRITE
}

HRESULT BerkeleyDb::Get(const void* key, size_t key_length, const uint8_t** value, size_t* value_length) {
  if (value) *value = nullptr;
  if (value_length) *value_length = 0;
  if (db_ == nullptr) return E_NOT_FOUND;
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
  errno = 0;
  const int r = db_->del(db_, &k, 0);
  return r < 0 ? LibraryFailure() : S_OK;  // 1: the key was absent, which is not a failure
}

HRESULT BerkeleyDb::Sync() {
  if (db_ == nullptr) return E_NOT_FOUND;
  ++generation_;
  errno = 0;
  return db_->sync(db_, 0) == 0 ? S_OK : LibraryFailure();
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
    if (r != 0) return;
  } else {
    // Position the library's cursor again from the saved key: the database may have changed
    // since the last step, and the library's own cursor is shared by every walker.
    const int r = SeekAtOrAfter(db, saved, saved_length, &k, &v);
    NoteStep();
    if (r != 0) return;
    if (k.size == saved_length && CompareCommon(k.data, k.size, saved, saved_length) == 0) {
      // Still standing on the saved key: step past it.
      const int next = db->seq(db, &k, &v, db185::R_NEXT);
      NoteStep();
      if (next != 0) return;
    }
  }
  // A sought key other than the saved one is already its successor (the saved key was
  // deleted). A key that sorts below the saved one (a sound library never answers one) ends the
  // walk.
  if (CompareCommon(k.data, k.size, saved, saved_length) < 0) return;
  Stand(k.data, k.size, v.data, v.size);
}

}  // namespace ostak

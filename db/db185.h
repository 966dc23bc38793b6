// The few declarations of the 4.4BSD db 1.85 library (dbopen with the btree access method) that
// the Berkeley DB store calls. The library ships without a header; these follow its dbopen(3)
// and btree(3) interface, and db/berkeley_db_test.cpp checks each constant against the
// library's behaviour. Private to db/berkeley_db.cpp.
#pragma once

#include <cstddef>

namespace ostak::db185 {

// Key or data item: a byte string.
struct DBT {
  void* data;
  size_t size;
};

// Access methods.
enum DBTYPE { DB_BTREE = 0, DB_HASH = 1, DB_RECNO = 2 };

// Flags of get/put/del/seq.
constexpr unsigned R_CURSOR = 1;       // seq: first key >= the given one; del/put: at the cursor
constexpr unsigned R_FIRST = 3;        // seq: the first key
constexpr unsigned R_LAST = 6;         // seq: the last key
constexpr unsigned R_NEXT = 7;         // seq: the key after the cursor
constexpr unsigned R_NOOVERWRITE = 8;  // put: do not replace an existing key (answers 1)
constexpr unsigned R_PREV = 9;         // seq: the key before the cursor

// The handle dbopen answers. Every call answers 0 on success, 1 for "no such key" (get, del,
// seq, and put with R_NOOVERWRITE) and -1 with errno set on failure.
struct DB {
  DBTYPE type;
  int (*close)(DB* db);
  int (*del)(const DB* db, const DBT* key, unsigned flags);
  int (*get)(const DB* db, const DBT* key, DBT* data, unsigned flags);
  int (*put)(const DB* db, DBT* key, const DBT* data, unsigned flags);
  int (*seq)(const DB* db, DBT* key, DBT* data, unsigned flags);
  int (*sync)(const DB* db, unsigned flags);
  void* internal;
  int (*fd)(const DB* db);
};

// Parameters of the btree access method (zero fields take the library's defaults; a null
// compare selects the library's bytewise comparison and, with a null prefix, its prefix
// function).
struct BTREEINFO {
  unsigned long flags;  // R_DUP (0x01) allows duplicate keys
  unsigned cachesize;   // bytes of pages to cache
  int maxkeypage;       // not used by the library
  int minkeypage;       // minimum keys per page (0: default, otherwise at least 2)
  unsigned psize;       // page size
  int (*compare)(const DBT* a, const DBT* b);
  size_t (*prefix)(const DBT* a, const DBT* b);
  int lorder;  // byte order of the file, 0 for the host's
};

extern "C" DB* dbopen(const char* file, int flags, int mode, DBTYPE type, const void* openinfo);

}  // namespace ostak::db185

// The few declarations of the 4.4BSD db 1.85 library (dbopen with the btree access method) that
// the Berkeley DB store calls, and the layout of the btree file it writes. The library ships
// without a header; these follow its dbopen(3) and btree(3) interface and its file format, and
// db/berkeley_db_test.cpp checks each constant against the library's behaviour and files.
// Private to the store (db/berkeley_db.cpp) and its page check (db/btree_check.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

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

// ---- The btree file: a meta page, then pages of the file's page size ----
// All numbers in the byte order the file was written in (the creator's, unless BTREEINFO.lorder
// chose another); the library converts a file of the other order as it reads it.

// Meta page (page 0): {magic, version, page size, first free page, record count, flags} (u32).
constexpr uint32_t kBtreeMagic = 0x053162;
constexpr uint32_t kBtreeVersion = 3;
constexpr size_t kMetaMagicOffset = 0;
constexpr size_t kMetaVersionOffset = 4;
constexpr size_t kMetaPageSizeOffset = 8;
constexpr size_t kMetaFreeOffset = 12;
constexpr uint32_t kRootPage = 1;

// Every other page: {pgno, prevpg, nextpg, flags (u32); lower, upper (u16)}, then lower - 20
// bytes of u16 entry offsets; the entries lie between upper and the page's end.
constexpr size_t kPageNumberOffset = 0;
constexpr size_t kPagePrevOffset = 4;
constexpr size_t kPageNextOffset = 8;
constexpr size_t kPageFlagsOffset = 12;
constexpr size_t kPageLowerOffset = 16;
constexpr size_t kPageUpperOffset = 18;
constexpr size_t kPageHeaderSize = 20;
constexpr uint32_t kPageTypeMask = 0x1F;
constexpr uint32_t kPageInternal = 0x01;  // entries {ksize u32, child pgno u32, flags u8, key}
constexpr uint32_t kPageLeaf = 0x02;      // entries {ksize u32, dsize u32, flags u8, key, data}
constexpr uint32_t kPageOverflow = 0x04;  // the bytes of a big key or datum after the header
constexpr size_t kEntryHeaderSize = 9;    // entries are 4-byte aligned
// Entry flags: the key or datum is a reference {first overflow page u32, size u32}.
constexpr uint8_t kEntryBigData = 0x01;
constexpr uint8_t kEntryBigKey = 0x02;

extern "C" DB* dbopen(const char* file, int flags, int mode, DBTYPE type, const void* openinfo);

}  // namespace ostak::db185

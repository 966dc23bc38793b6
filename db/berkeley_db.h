// Key-value store over one Berkeley DB 1.x btree file, with library result codes, and a cursor
// that walks the keys in order and survives puts and deletes made between two steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostak {

namespace db185 {
struct DB;  // the btree library's database handle (db/db185.h)
}

// One btree database file. Not reference-counted: owned by its user, which serialises all calls
// on it and on its cursors. Keys compare bytewise (unsigned).
class BerkeleyDb {
 public:
  static constexpr uint32_t kLookupsBeforeMap = 512;

  // Open flag bits.
  static constexpr uint32_t kRead = 0x1;
  static constexpr uint32_t kWrite = 0x2;
  static constexpr uint32_t kCreate = 0x4;
  static constexpr uint32_t kExclusive = 0x8;

  BerkeleyDb() = default;
  ~BerkeleyDb();  // closes the file, ignoring the library's answer
  BerkeleyDb(const BerkeleyDb&) = delete;
  BerkeleyDb& operator=(const BerkeleyDb&) = delete;

  // Opens (with kCreate: creates) the btree file at path; a null path opens an anonymous
  // temporary database that disappears when closed. kRead alone opens read-only, kRead|kWrite
  // read-write; kWrite without kRead asks for write-only, which the btree library refuses
  // (0x80041016, EINVAL). Failure: 0x80041000 | (errno & 0xFFF), e.g. 0x80041002 for a missing
  // file without kCreate.
  //
  // One writer per file and no reader beside it, across processes and within one: a writer
  // (kWrite) holds an exclusive lock on the file from Open to Close, a reader a shared one (see
  // berkeley_db.cpp: an OFD lock on one byte far past the pages, which the kernel drops when
  // the holder closes or dies). An open that finds the lock held waits up to half a second for
  // it and then answers E_BUSY (0xC0004007) "in use", having read and written nothing. Under the
  // lock a writer first puts back a journal batch left by a dead writer; a reader that finds
  // one answers E_BUSY as well (it must not write). Then the file's pages are checked
  // (db/btree_check.h; the meta and root pages only for a file closed cleanly): damage answers
  // E_CORRUPT_DATA (0xC0040013).
  HRESULT Open(const char* path, uint32_t flags);

  // Closes the file (flushing it) and forgets the handle; 0 when already closed. A file opened
  // for writing that closed without error is marked closed cleanly (see IsClosedCleanly).
  HRESULT Close();
  // The same, ignoring the library's answer.
  void CloseQuietly();

  bool IsOpen() const { return db_ != nullptr; }
  // Whether Get reads the file's map now (a copy of what it answers saves nothing).
  bool ReadsFromMap() const { return !unsynced_ && map_ != nullptr; }

  // Stores the pair, replacing an existing value. E_NOT_FOUND (0xC0040002) when closed,
  // E_INVALIDARG for a key longer than largest_key().
  HRESULT Put(const void* key, size_t key_length, const void* value, size_t value_length);
  // The longest key Put takes: a quarter of the page less its header (1,019 bytes for 4096-byte
  // pages), which the library always keeps on the page: its searches go wrong beside a key on
  // overflow pages.
  size_t largest_key() const;

  // Finds the value of key: 0 with value/value_length set (pointing into the library's buffer
  // or the file's map, valid until the next call on this database), E_NOT_FOUND when absent or
  // closed. While the file holds everything written (nothing put or deleted since the open or
  // the last Sync) the key is looked up in a read-only map of the file instead of through the
  // library's page pool, whose fixed 128 hash chains grow long once a big file fills it. The
  // map is made once the library has answered kLookupsBeforeMap lookups and cursor steps since
  // the open (a map's first touch of each page costs more than the library's read, so a store
  // opened for a few lookups keeps to the library; a long walk moves onto the map then). Keys
  // and values on overflow pages, a file of the other byte order and anything unexpected go to
  // the library.
  HRESULT Get(const void* key, size_t key_length, const uint8_t** value, size_t* value_length);

  // Removes the pair; an absent key answers 0. E_NOT_FOUND when closed.
  HRESULT Delete(const void* key, size_t key_length);

  // Flushes cached pages to the file. E_NOT_FOUND when closed. Once the library's flush has
  // written and synced the file, the journal's batch of the pages it overwrote ends (its header
  // is zeroed): the file as it stands now is the state a crash returns to.
  HRESULT Sync();

  // Page cache of the next Open, in bytes (at least the library's 1 MiB).
  void SetCacheSize(size_t bytes) { cache_bytes_ = bytes < 0x100000 ? 0x100000 : bytes; }

  // Set when a page read in failed its check (db/btree_check.h CheckBtreePage), a walk met keys
  // out of order or the library failed while stepping: the pages hold damage that the open did
  // not see. From then on every call answers E_CORRUPT_DATA (a cursor is at its end), Sync
  // makes nothing durable and Close leaves the journal's batch, so the next writer finds the file as
  // the last sound Sync left it. Cleared by Open.
  bool damage_seen() const { return damage_seen_; }
  // Whether the bytes lie in the file's read-only map, which stays as it is until the store
  // next writes or syncs (a value the library returns lives only until its next call).
  bool InMap(const void* data, size_t length) const {
    const auto* p = static_cast<const uint8_t*>(data);
    return map_ != nullptr && p >= map_ && length <= map_size_ && static_cast<size_t>(p - map_) <= map_size_ - length;
  }
  void NoteDamage() { damage_seen_ = true; }

  // Whether pages overwritten since the last Sync are saved in the rollback journal (false for
  // a temporary or read-only database, or when the library's page pool could not be reached).
  // The journal is synced (fdatasync) before the first page of each flush is written over, its
  // folder when it is made; a flush saves every dirty page first, so one sync covers it.
  bool journaled() const;
  // The journal's fdatasync calls since the open.
  uint64_t journal_syncs() const;
  // Tests: called on the writer's thread after each fdatasync of a journal (with the length of
  // the journal it made durable) and just before the library writes a page of a journaled file
  // (with the file's length at the last Sync); null hooks end the calls.
  struct JournalHooks {
    void (*synced)(const std::string& journal_path, uint64_t durable_length);
    void (*writing)(const std::string& path, uint32_t pgno, uint64_t base_length);
  };
  static void SetJournalHooksForTesting(const JournalHooks* hooks);

  // ---- Crash safety of the file (nothing here adds to the file's format) ----
  // The rollback journal of path is path + "-journal": the pages a session overwrote, as they
  // stood at the last Sync, and the file's length then. After a crash RecoverJournal writes
  // them back and cuts the file to that length, so the file is again exactly as the last Sync
  // left it (Open for writing runs it first). It runs only under the writer's lock: E_BUSY
  // while a writer has the file open (the journal is then that writer's open batch). 0 when
  // there was nothing to do or the journal was put back; the C library's error otherwise.
  static HRESULT RecoverJournal(const char* path);
  // Whether path's journal holds a batch that a crash left open (or a live writer's open
  // batch). The journal's file outlives its batches: once a Sync ends a batch it holds none.
  static bool JournalHoldsBatch(const char* path);
  // Whether the file at path was closed cleanly by this store and not changed since: a Close
  // that succeeded stores the file's length, modification time and inode, and a digest of the
  // meta page and the chain of free pages (which a writer reuses without reading the tree), in
  // the extended attribute "user.ostak.closed" (beside the file's bytes, which readers of the
  // format see unchanged), and opening the file for writing removes it. False when the
  // attribute is missing, stale, or the file system keeps none.
  static bool IsClosedCleanly(const char* path);
  // Stamps the file at path, as it stands now, as closed cleanly (what a successful Close does).
  static bool StampClosedCleanly(const char* path);
  // A holder's note kept beside the file in the extended attribute "user.ostak.<name>",
  // stamped like the closed-cleanly attribute: LoadNote answers it only while the file is
  // unchanged since StoreNote (false otherwise, or when the file system keeps no attributes).
  static bool StoreNote(const char* path, const char* name, const std::string& bytes);
  static bool LoadNote(const char* path, const char* name, std::string* bytes);

  // The library handle, null while closed (for BerkeleyDbCursor).
  db185::DB* handle() const { return db_; }

  // Counts the calls that may change the file or move the library's own cursor, which every
  // BerkeleyDbCursor of this database shares: Open, Close, Put, Delete, Sync and each cursor
  // step. Get leaves both alone. A cursor that finds the count where its own last step left it
  // knows the library's cursor still stands on its key in an unchanged file.
  uint64_t generation() const { return generation_; }

 private:
  friend class BerkeleyDbCursor;

  struct Journal;
  // The lookup in the file's map: 0 found, 1 absent, -1 when the library must answer.
  int MappedGet(const uint8_t* key, size_t key_length, const uint8_t** value, size_t* value_length);
  // The descent to the leaf that holds key, or would: the position of the first key not below
  // it there (possibly the leaf's entry count) and whether it is the key. 0, -1 or -2.
  int MappedDescend(const uint8_t* key, size_t key_length, uint32_t* leaf, uint32_t* index, bool* found);
  // Whether lookups and walks read the file's map now (making it when due).
  bool MapUsable();
  // Mapped page pg, checked at its first use since the map was made: 0 (with *page set), -1
  // when the library must read it, -2 damage.
  int MappedPage(uint32_t pg, const uint8_t** page);
  // The leaf position of the first key not below key: 0 with *pg and *index set, 1 none, -1
  // for the library, -2 damage.
  int MappedSeek(const uint8_t* key, size_t key_length, uint32_t* pg, uint32_t* index);
  // The leaf position after (*pg, *index), along the leaves' chain: 0, 1 at the end, -1, -2.
  int MappedStep(uint32_t* pg, uint32_t* index);
  // The key and datum at a leaf position: false when the library must read them (big items).
  bool MappedLeafEntry(uint32_t pg, uint32_t index, const uint8_t** key, size_t* key_length, const uint8_t** value,
                       size_t* value_length);
  bool MapFile();
  void UnmapFile();

  static void PageOut(void* cookie, uint32_t pgno, void* page);
  static void PageIn(void* cookie, uint32_t pgno, void* page);
  void StartJournal(const char* path, bool writable);
  void EndJournal(bool checkpoint);
  static HRESULT RecoverJournalLocked(const char* path);

  db185::DB* db_ = nullptr;
  uint64_t generation_ = 0;
  size_t cache_bytes_ = 0x100000;
  bool damage_seen_ = false;
  bool writable_ = false;
  int lock_fd_ = -1;  // holds the file's lock while open
  std::string path_;
  Journal* journal_ = nullptr;
  // The read-only map of the file (see Get) and its page size; unsynced_ while the library's
  // pool may hold pages the file does not; remap_ when a Sync may have grown the file.
  const uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint32_t map_page_size_ = 0;
  uint32_t page_size_ = 4096;  // of the open file
  // Per mapped page since the map was made: 0 not checked yet, 1 checked, n >= 2 checked and
  // decoded as decoded_[n - 2] (an internal page: its keys' first bytes and children in arrays,
  // which a lookup's binary search reads without chasing each entry through the page).
  std::vector<uint32_t> map_checked_;
  struct DecodedPage {
    std::vector<uint64_t> heads;  // first 8 bytes of each key, big-endian, zero padded
    std::vector<uint32_t> children;
  };
  std::vector<DecodedPage> decoded_;
  static bool DecodeInternalPage(const uint8_t* page, uint32_t page_size, DecodedPage* out);
  void ForgetMapPages() {
    map_checked_.clear();
    decoded_.clear();
    ++map_epoch_;
  }
  // Counts the times the map's pages were forgotten (remapped, synced, closed): a cursor's
  // mapped position holds only within the epoch it was found in.
  uint64_t map_epoch_ = 0;
  bool unsynced_ = false;
  bool remap_ = true;
  uint32_t library_lookups_ = 0;  // since the open, a walk's steps included
  void NoteLibraryLookup() {
    if (library_lookups_ < kLookupsBeforeMap) ++library_lookups_;
  }
};

// A position in a BerkeleyDb's key order (value object). A fresh cursor is at its end. A step
// after anything touched the database starts again from a saved copy of the current key, so
// callers may put and delete between steps, including the record the cursor stands on: Next
// then goes to the successor of the deleted key. The current value points into the library's buffer and is valid only
// until the next call on the same database.
class BerkeleyDbCursor {
 public:
  BerkeleyDbCursor() = default;
  explicit BerkeleyDbCursor(BerkeleyDb* db) : db_(db) {}

  // A cursor at its end; `cursor == BerkeleyDbCursor::End()` tests for the end.
  static const BerkeleyDbCursor& End();

  // Positions on the first stored key not less than key. With exact, the cursor is at its end
  // unless that key has exactly the given bytes. At its end also when there is no such key, the
  // database is closed, or the library fails.
  void Seek(const void* key, size_t length, bool exact);

  // Steps to the next stored key after the saved current key; does nothing at the end. When
  // nothing touched the database since this cursor's last step (BerkeleyDb::generation), the
  // library's cursor is stepped on directly; otherwise it is positioned again from the saved key.
  void Next();

  bool AtEnd() const { return at_end_; }
  // Whether the last Seek ended at the end because the library failed or a page was damaged,
  // rather than because no key sorts at or after the one sought.
  bool Failed() const { return failed_; }

  // The current key and value (meaningless at the end).
  const uint8_t* key() const { return key_.data(); }
  size_t key_length() const { return key_.size(); }
  const uint8_t* value() const { return value_; }
  size_t value_length() const { return value_length_; }

  BerkeleyDb* database() const { return db_; }

  // Two cursors are equal only when both are at their end.
  bool operator==(const BerkeleyDbCursor& other) const { return at_end_ && other.at_end_; }

 private:
  // Stands on the pair (key, value) found by the library; saves a copy of the key.
  void Stand(const void* key, size_t key_length, const void* value, size_t value_length);
  // Called after each call that moved the library's cursor: this cursor now owns its position.
  void NoteStep();
  // Seek and Next over the file's map while the store reads from it (no library call, no page
  // pool); false when the library must answer (the cursor is then unchanged).
  bool MappedSeek(const void* key, size_t length, bool exact);
  bool MappedNext();
  bool MoveOntoMap();
  bool StandMapped(uint32_t pg, uint32_t index);

  BerkeleyDb* db_ = nullptr;
  const uint8_t* value_ = nullptr;
  size_t value_length_ = 0;
  bool at_end_ = true;
  bool failed_ = false;
  uint64_t generation_ = 0;  // the database's generation after this cursor's last step
  // A position found in the map (leaf page and entry, in map epoch map_epoch_): the library's
  // cursor does not stand on it, and the next library step seeks the saved key again.
  bool mapped_ = false;
  uint32_t map_page_ = 0;
  uint32_t map_index_ = 0;
  uint64_t map_epoch_ = 0;
  std::vector<uint8_t> key_;  // owned copy of the current key
};

}  // namespace ostak

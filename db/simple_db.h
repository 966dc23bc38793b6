// SimpleDB: a small record database in one Berkeley DB btree file. It keeps a schema of typed
// columns, records packed column after column under an integer id, secondary indexes over column
// lists (each index key maps to the array of ids that carry it), and a schema version tagged with
// the C library's locale. Queries and record sets are in db/simple_rs.h.
//
// File layout (little-endian unless noted; keys sort as byte strings):
//   schema        key u32 0xABCDEFAB        value u32 N, N x u32 type, N NUL-terminated names, 0xEF pad to 4
//   index defs    key u32 0xB0FB0FB0        value per index: column numbers as u32, then u32 0xFFFFFFFF
//   id counter    key u32 0x12345678        value u32 last id handed out
//   version       key u32 0xFEF1F0FA        value u32 version, locale name + NUL, 0x00 pad to 4
//   record        key u32 0x12345678, u32 id             value the packed record
//   index entry   key u32 0x87654321, u32 n, n x u32 columns, key parts   value u32 ids, no count
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/object.h"
#include "core/trace.h"
#include "db/berkeley_db.h"
#include "db/database.h"

namespace ostak {

class IAttributeSet;

// Receives the index key parts a normaliser makes from one column text.
class IKeyEmitter : public IObject {
 public:
  // Appends the folded text (see SimpleDBFoldText) with a terminating NUL.
  virtual HRESULT EmitFolded(const std::string& text) = 0;
  // Appends the text as it is, with a terminating NUL.
  virtual HRESULT EmitRaw(const std::string& text) = 0;
};

// Turns a column's text into zero or more index key parts, one emitter call per part. When an
// index is updated each part continues the key with the index's further columns (two parts put
// the record under two keys); a search key uses only the first part. A negative answer aborts.
class IKeyNormalizer : public IObject {
 public:
  virtual HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) = 0;
};

// Called by record sets around Commit and Delete. OnCommit runs before the database lock is
// taken and may still change the record's fields (the same commit stores them); OnDelete runs
// inside the lock. A negative answer stops the operation, nothing being written.
class IRecordHook : public IObject {
 public:
  virtual HRESULT OnCommit(IAttributeSet* record) = 0;
  virtual HRESULT OnDelete(IAttributeSet* record) {
    (void)record;
    return S_OK;
  }
};

// Told of every id that the keys of one index gain or lose, as the record sets change them
// (under the database lock). The holder keeps what it needs of an index in memory this way.
class IIndexObserver {
 public:
  virtual ~IIndexObserver() = default;
  virtual void OnIndexKeyChanged(std::string_view key, int32_t id, bool added) = 0;
};

struct SimpleDBColumn {
  std::string name;
  uint32_t type = kDbColumnInt;  // DbColumnType
  IKeyNormalizer* normalizer = nullptr;
};

// One index: its column numbers in key order.
using SimpleDBIndex = std::vector<uint32_t>;

// One field of a record: integer columns use number, string and binary columns bytes (a string
// never holds a NUL: it ends at its first one).
struct SimpleDBField {
  int32_t number = 0;
  std::string bytes;
};

// Layout constants.
constexpr uint32_t kSimpleDBSchemaKey = 0xABCDEFAB;
constexpr uint32_t kSimpleDBIndexDefsKey = 0xB0FB0FB0;
constexpr uint32_t kSimpleDBRecordKey = 0x12345678;  // also the id counter's key
constexpr uint32_t kSimpleDBVersionKey = 0xFEF1F0FA;
constexpr uint32_t kSimpleDBIndexKey = 0x87654321;
constexpr uint32_t kSimpleDBIndexEnd = 0xFFFFFFFF;
constexpr uint8_t kSimpleDBFill = 0xEF;
constexpr size_t kSimpleDBMaxRecord = 0x400000;          // a packed record must be shorter
constexpr size_t kSimpleDBMaxBinary = 204800;            // longest binary field that reads back
constexpr size_t kSimpleDBCacheBytes = 32u << 20;        // the store's page cache for a new file
constexpr size_t kSimpleDBReadCacheBytes = 16u << 20;    // and for a file that holds records
constexpr size_t kSimpleDBBatchIds = 1u << 20;           // index ids gathered in one batch of commits
constexpr size_t kSimpleDBBatchRecordBytes = 16u << 20;  // and bytes of records

// Packs fields (one per column type) into out: 0xEF fill, integers and binaries aligned to 4,
// strings with a NUL, length raised to a multiple of 4. E_OUTOFMEMORY when the record would
// reach 4 MiB or a binary field is longer than kSimpleDBMaxBinary (it would read back empty).
HRESULT PackSimpleDBRecord(const std::vector<uint32_t>& types, const std::vector<SimpleDBField>& fields,
                           std::vector<uint8_t>* out);

// Unpacks a stored record. Every read is bounds-checked; the walk stops at the first field that
// does not fit. Answers true when the walk's end, raised to a multiple of 4 as packing does,
// is exactly the stored length; false marks an inconsistent record, whose fields read so far
// are kept (the others read as empty). A binary field longer than kSimpleDBMaxBinary reads as empty.
bool UnpackSimpleDBRecord(const uint8_t* data, size_t length, const std::vector<uint32_t>& types,
                          std::vector<SimpleDBField>* fields);

// Where each column's value lies in a stored record (offset and length of its bytes; an
// integer's 4 bytes), as UnpackSimpleDBRecord walks it. A column the walk did not reach, or a
// binary above the read limit, is absent and reads as empty.
struct SimpleDBSpan {
  uint32_t offset = 0;
  uint32_t length = 0;
  bool present = false;
};

// The walk of UnpackSimpleDBRecord without copying: fills one span per column type and answers
// whether the record is consistent.
bool ScanSimpleDBRecord(const uint8_t* data, size_t length, const std::vector<uint32_t>& types,
                        std::vector<SimpleDBSpan>* spans);

// One field from a scanned record.
void ReadSimpleDBField(const uint8_t* data, uint32_t type, const SimpleDBSpan& span, SimpleDBField* field);

// Folding of index key texts: UTF-8 decoded character by character, each folded (FoldCodePoint),
// those folding to 0 dropped, the rest encoded as UTF-8 again. Stops at a NUL.
std::string SimpleDBFoldText(std::string_view text);

// Little-endian and big-endian u32 helpers of the layout.
void AppendU32Le(std::string* out, uint32_t v);
void AppendU32Be(std::string* out, uint32_t v);
uint32_t ReadU32Le(const uint8_t* p);

class SimpleDB : public IDatabase {
 public:
  SimpleDB();
  ~SimpleDB() override;
  SimpleDB(const SimpleDB&) = delete;
  SimpleDB& operator=(const SimpleDB&) = delete;

  // Opens (flags: BerkeleyDb::kRead 0x1, kWrite 0x2, kCreate 0x4, kExclusive 0x8) the file at
  // path, a null path giving an anonymous temporary database, and loads its schema and index
  // definitions. A file whose btree pages are damaged (db/btree_check.h), or a damaged schema or
  // index-definition entry, answers 0xC0040013 with the inconsistency flag set and the database
  // closed. An open database is closed first.
  HRESULT Open(const char* path, uint32_t flags);
  // Writes the records and index entries gathered in memory and closes the file; 0 when
  // already closed.
  HRESULT Close();
  // Writes the records and index entries gathered in memory and flushes the file; 0xC0040002
  // when closed.
  HRESULT Sync();

  // Appends a column (type 0 integer, 1 string, 2 binary) and rewrites the schema entry.
  // 0xC0040010 when a column of that name exists (case ignored); 0xC0004009 for another type.
  HRESULT DefineColumn(const std::string& name, uint32_t type);
  // Appends an index over the named columns in this order and rewrites the definitions entry.
  // Records already stored are not added. 0xC0040002 for a name that is not a column,
  // 0xC0004009 for an empty list.
  HRESULT DefineIndex(const std::vector<std::string>& columns);
  // Attaches a key normaliser (not owned) to a column; 0xC0040002 when there is no such column.
  HRESULT SetColumnKeyFunction(const std::string& column, IKeyNormalizer* normalizer);
  // Reports the changes of index number `index` to observer (not owned; null: none). Kept
  // across Open.
  void SetIndexObserver(int32_t index, IIndexObserver* observer) {
    observed_index_ = index;
    observer_ = observer;
  }
  // The number of the index over exactly these columns, or -1.
  int32_t FindIndex(const std::vector<uint32_t>& columns) const;
  // Appends a hook (not owned; no duplicate check, no removal). Hooks survive Open.
  HRESULT AddRecordHook(IRecordHook* hook);
  // Writes the version entry with the current C locale's name, then flushes.
  HRESULT SetSchemaVersion(uint32_t version);
  // 0 and the version when the entry exists and was written under the current C locale;
  // otherwise 0xC0040002.
  HRESULT GetSchemaVersion(uint32_t* version);
  // Hands out the next record id (the first of a new database is 2); 0 when it cannot.
  int32_t NextRecordId();
  // The column number of name (case ignored), or -1.
  int32_t FindColumn(const std::string& name) const;

  // IDatabase: a new SimpleDBQuery; a record set at its end on which Clear begins a new
  // record. OpenRecord stays E_NOTIMPL: records are reached by query.
  HRESULT CreateQuery(RefPtr<IQuery>* out) override;
  HRESULT CreateRecord(RefPtr<IAttributeSet>* out) override;

  // The "SimpleDB" lock, which guards the file and the schema; the holder may enter it to make
  // several operations atomic (it is recursive).
  NamedLock& lock() { return lock_; }
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

  bool IsOpen() const { return store_.IsOpen(); }
  // Set by Open, cleared when the file already held columns; while set, Commit does not flush.
  bool IsNewDatabase() const { return new_database_; }
  // Set when a stored record or index entry was found damaged; survives Close, cleared by a
  // successful Open. The holder rebuilds the file when it is set.
  bool IsInconsistent() const { return inconsistent_ || store_.damage_seen(); }
  void MarkInconsistent() { inconsistent_ = true; }
  // When set (the default), every Commit of a database that is not new and every Delete end
  // with Sync.
  bool FlushOnCommit() const { return flush_on_commit_; }
  void SetFlushOnCommit(bool on) { flush_on_commit_ = on; }
  // Counts the records written and deleted since the database object was made (each commit
  // that stores a record and each delete adds one), for holders that keep what they read and
  // must know when it may have changed. Readable without the lock.
  uint64_t change_count() const { return changes_.load(std::memory_order_relaxed); }

  const std::vector<SimpleDBColumn>& columns() const { return columns_; }
  const std::vector<uint32_t>& column_types() const { return column_types_; }
  const std::vector<SimpleDBIndex>& indexes() const { return indexes_; }
  const std::vector<IRecordHook*>& hooks() const { return hooks_; }

  // ---- Used by the record sets (db/simple_rs.cpp); callers hold the lock. ----
  // The store lives as long as the database (closed while the database is), so cursors of record
  // sets that outlive a Close find it closed, or reopened, instead of freed.
  BerkeleyDb* store() { return &store_; }
  // Reads record id into fields; E_NOT_FOUND (and the inconsistency flag) when it is absent.
  HRESULT LoadRecord(int32_t id, std::vector<SimpleDBField>* fields);
  // Copies the stored bytes of record id into out (E_NOT_FOUND and the inconsistency flag when
  // it is absent).
  HRESULT ReadRecordBytes(int32_t id, std::vector<uint8_t>* out);
  // Scans stored bytes, setting the inconsistency flag when they do not fit.
  void ScanRecord(const uint8_t* data, size_t length, std::vector<SimpleDBSpan>* spans);
  // Unpacks stored bytes into fields, setting the inconsistency flag when they do not fit.
  void UnpackRecord(const uint8_t* data, size_t length, std::vector<SimpleDBField>* fields);
  // Packs and stores a record, taking a new id first when *id is 0.
  HRESULT WriteRecord(int32_t* id, const std::vector<SimpleDBField>& fields);
  HRESULT DeleteRecord(int32_t id);
  // Index maintenance: with old_fields null every key of new_fields gains id; otherwise the
  // indexes whose columns differ lose id from the old keys and gain it in the new ones.
  HRESULT UpdateIndexes(int32_t id, const std::vector<SimpleDBField>* old_fields,
                        const std::vector<SimpleDBField>& new_fields);
  HRESULT RemoveFromIndexes(int32_t id, const std::vector<SimpleDBField>& fields);
  // One gathered index addition: key bytes in the group's arena, and the id.
  struct LogItem {
    uint32_t offset;
    uint32_t length;
    int32_t id;
  };
  // The key parts of the string columns of one record, made once per commit for all indexes.
  struct KeyPartCache {
    std::vector<std::vector<std::string>> parts;  // per column
    std::vector<uint8_t> made;
  };
  // Every key of one index for the fields (none when a normaliser emits nothing).
  HRESULT BuildIndexKeys(const SimpleDBIndex& index, const std::vector<SimpleDBField>& fields,
                         std::vector<std::string>* keys, KeyPartCache* cache = nullptr);
  // The search-key part of one column for a value: an integer part (aligned, big-endian), or
  // the text's first normalised part, or its folded text, each with its NUL.
  HRESULT AppendKeyPart(std::string* key, uint32_t column, int32_t number, const std::string& text);
  // The same for a column described apart from the database (a copy of one of columns()):
  // it reads nothing of the database, so another thread may call it while the database changes.
  static HRESULT AppendColumnKeyPart(const SimpleDBColumn& column, std::string* key, int32_t number,
                                     const std::string& text);
  // The index-entry header {0x87654321, n, columns}.
  static std::string IndexKeyHeader(const SimpleDBIndex& index);
  // The longest index key stored: a longer one (a text of some 1,000 bytes or more) is cut to
  // this length, since the store cannot keep longer keys sound (BerkeleyDb::largest_key).
  size_t largest_index_key() const { return store_.largest_key(); }
  // Records and index entries are gathered in memory between reads; before a cursor reads the
  // keys that begin with prefix, the pending ones it could meet are written to the file.
  HRESULT FlushPending(std::string_view prefix);
  HRESULT FlushAllPending();
  // Writes everything gathered and syncs the file: the end of one batch.
  HRESULT FlushBatch();
  // Index ids, and bytes of records, gathered before a batch ends (kSimpleDBBatchIds and
  // kSimpleDBBatchRecordBytes; smaller in tests).
  void SetBatchLimit(size_t ids, size_t record_bytes = kSimpleDBBatchRecordBytes) {
    batch_ids_ = ids;
    batch_record_bytes_ = record_bytes;
  }
  // The store's page cache from the next Open on (at least 1 MiB). Unless set, a new file gets
  // kSimpleDBCacheBytes and a file that already holds records kSimpleDBReadCacheBytes.
  void SetCacheSize(size_t bytes) { cache_bytes_ = read_cache_bytes_ = bytes; }
  // Positions cursor on the first key not below key, once the gathered entries that a walk
  // over the keys beginning with prefix could meet are written. E_CORRUPT_DATA (the cursor at
  // its end, the inconsistency flag set) when the store met damaged pages.
  HRESULT SeekCursor(BerkeleyDbCursor* cursor, std::string_view prefix, std::string_view key);
  // Steps cursor on, once the gathered entries a walk over prefix could meet are written.
  HRESULT StepCursor(BerkeleyDbCursor* cursor, std::string_view prefix);
  // Hands every stored record, in key order (ids by their little-endian bytes), to visit with
  // its bytes and the spans of its columns, as a record set walking the table reads them
  // (damage marks the inconsistency flag the same way), without copying them; a negative
  // answer stops the walk and is returned. The bytes are valid during the call only: visit must
  // not call the database. Takes the lock.
  using RecordVisitor = HRESULT (*)(void* context, int32_t id, const uint8_t* data, size_t length,
                                    const std::vector<SimpleDBSpan>& spans);
  HRESULT ForEachRecord(RecordVisitor visit, void* context);
  // The same walk, handing over only each record's bytes and whether they stay valid after the
  // call (in the file's map: until the database next changes, which the caller's hold on the
  // lock keeps off), so that the caller may scan them later or on other threads; a caller that
  // scans them marks the inconsistency flag for a record that does not scan.
  using RecordBytesVisitor = HRESULT (*)(void* context, int32_t id, const uint8_t* data, size_t length, bool lasting);
  HRESULT ForEachRecordBytes(RecordBytesVisitor visit, void* context);
  // Splits a stored id array (a length that is not a multiple of 4 marks inconsistency).
  void ParseIdArray(const uint8_t* data, size_t length, std::vector<int32_t>* ids);

 private:
  struct PendingEntry {
    std::vector<int32_t> ids;
    bool dirty = false;
  };

  HRESULT FindRecordBytes(int32_t id, const uint8_t** data, size_t* length);
  HRESULT EndChange();
  HRESULT CursorResult();
  HRESULT LoadSchema();
  HRESULT WriteSchema();
  HRESULT WriteIndexDefinitions();
  HRESULT AllocateRecordId(int32_t* id);
  HRESULT HighestStoredId(int32_t* id);
  // The gathered entries of one index. While it only gains ids (building or adding to a
  // database), the group is a plain log of (key, id) additions kept in one arena, merged with
  // the file's arrays in key order when it is flushed; the first removal turns it into a map of
  // entries. A flush writes the group in key order and empties it.
  struct PendingGroup {
    std::unordered_map<std::string, PendingEntry> entries;
    std::string arena;
    std::vector<LogItem> log;
    bool checked = false;
    bool log_mode = false;
    bool complete = false;  // the file holds no entry of this index beyond what the map has
    // While the file held no entry of this index when the group was first used, a filter of
    // every key written for it since (bits set by a few hashes of each key): a key the
    // filter lacks cannot be in the file, so its stored array is not looked up. Empty: unknown.
    std::vector<uint64_t> written_keys;
  };
  // Whether the file may hold key of the group (false only when it certainly does not).
  static bool MayBeStored(const PendingGroup& group, std::string_view key);
  // Notes that key of the group is (about to be) written to the file.
  static void NoteWritten(PendingGroup& group, std::string_view key);

  void MaterializeLog(PendingGroup& group);
  PendingEntry* Entry(PendingGroup& group, const std::string& key, HRESULT* hr);
  HRESULT AddIdToKey(PendingGroup& group, const std::string& key, int32_t id);
  HRESULT RemoveIdFromKey(PendingGroup& group, const std::string& key, int32_t id, bool* removed);
  HRESULT FlushGroup(PendingGroup& group);
  HRESULT FlushRecords();
  PendingGroup& GroupOf(size_t index);
  void DropPending();
  HRESULT StringKeyParts(uint32_t column, const std::string& text, std::vector<std::string>* parts);
  HRESULT WriteEntry(const std::string& key, const PendingEntry& entry);
  bool IndexColumnsDiffer(const SimpleDBIndex& index, const std::vector<SimpleDBField>& a,
                          const std::vector<SimpleDBField>& b) const;

  BerkeleyDb store_;
  NamedLock lock_{"SimpleDB"};
  bool new_database_ = false;
  bool flush_on_commit_ = true;
  bool inconsistent_ = false;
  std::atomic<uint64_t> changes_{0};
  int32_t observed_index_ = -1;
  IIndexObserver* observer_ = nullptr;
  std::vector<IRecordHook*> hooks_;
  std::vector<SimpleDBColumn> columns_;
  std::vector<uint32_t> column_types_;
  int32_t next_id_ = 0;
  std::vector<SimpleDBIndex> indexes_;
  std::vector<std::string> index_headers_;
  // Gathered index entries, by index header (identical index definitions share one group).
  std::unordered_map<std::string, PendingGroup> pending_;
  size_t pending_dirty_ = 0;
  size_t pending_ids_ = 0;
  size_t pending_entries_ = 0;
  size_t pending_key_bytes_ = 0;  // bytes of the logs' key arenas
  size_t batch_ids_ = kSimpleDBBatchIds;
  size_t batch_record_bytes_ = kSimpleDBBatchRecordBytes;
  size_t cache_bytes_ = kSimpleDBCacheBytes;
  size_t read_cache_bytes_ = kSimpleDBReadCacheBytes;
  // Packed records by id: those not yet written (dirty) and a bounded set of recently read
  // ones (record keys scatter consecutive ids over the file, so reads rarely share a page).
  struct CachedRecord {
    std::vector<uint8_t> bytes;
    bool dirty = false;
  };
  void CacheRecord(int32_t id, const uint8_t* data, size_t length);
  void DropCleanRecords();
  std::unordered_map<int32_t, CachedRecord> records_;
  size_t record_bytes_ = 0;
  size_t dirty_records_ = 0;
};

}  // namespace ostak

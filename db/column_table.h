// ColumnTable: one table of typed columns kept in memory column by column, loaded from and saved
// to a table file (version 2). A string column keeps one sorted heap of distinct texts; changes
// that cannot be made in place wait as pending records until the next compaction. Queries and
// record sets over the table live in db/column_table_rs.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/callbacks.h"
#include "core/object.h"
#include "core/stream.h"
#include "db/column_table_allocator.h"
#include "db/database.h"

namespace ostak {

// Column types of a table.
enum ColumnTableType : uint32_t {
  kColumnInt32 = 0,
  kColumnString = 1,
  kColumnBlob = 2,
  kColumnUInt8 = 3,
  kColumnInt16 = 4,
};

// Column flag bit 0: keep a sorted row index (integer types only).
constexpr uint32_t kColumnSorted = 1;

// The table file's version and the bounds its loader holds.
constexpr uint32_t kColumnTableFileVersion = 2;
constexpr uint32_t kColumnTableMaxBitmap = 100000;
constexpr int32_t kColumnTableMaxPackedBlob = 120000;

using ColumnCompareFn = int32_t (*)(const char*, const char*);

struct ColumnTableColumn {
  std::string name;
  uint32_t type = kColumnInt32;
  uint32_t flags = 0;
  ColumnCompareFn compare = nullptr;  // null: CompareFoldedDefault
};

inline bool IsColumnIntType(uint32_t type) {
  return type == kColumnInt32 || type == kColumnUInt8 || type == kColumnInt16;
}

class ColumnTable;

// One record held outside the column arrays: a changed stored row, or a new record.
class ColumnTableRecordValue : public RefCounted {
 public:
  struct Slot {
    int32_t number = 0;  // integer columns
    std::string bytes;   // the text (string columns) or the bytes (blob columns)
  };

  ColumnTableRecordValue(ColumnTable* table, int32_t key);

  int32_t key() const { return key_; }
  bool committed() const { return committed_; }
  std::vector<Slot>& slots() { return slots_; }
  const std::vector<Slot>& slots() const { return slots_; }
  const std::string& packed() const { return packed_; }

  // Packs the slots into the record's bytes (integers truncated to their column's width).
  void Pack();
  // Fills the slots from packed bytes; a field that does not fit, or a blob length outside
  // 0..120000, stops the unpacking and leaves that and later fields empty.
  void Unpack(const uint8_t* data, size_t length);
  void MarkCommitted() { committed_ = true; }

 private:
  ColumnTable* table_;
  int32_t key_;
  std::string packed_;
  bool committed_ = false;
  std::vector<Slot> slots_;
};

class ColumnTable : public IDatabase {
 public:
  // parameter 1 must match a loaded file's; parameter 2 is written to files and checked on load
  // only when the caller asks. A null allocator selects the C library's functions.
  ColumnTable(uint32_t parameter1, uint32_t parameter2, const ColumnTableAllocator* allocator = nullptr);
  ~ColumnTable() override;
  ColumnTable(const ColumnTable&) = delete;
  ColumnTable& operator=(const ColumnTable&) = delete;

  // Reads a table file. Every count, offset and length is checked against the file before it is
  // used: 0xC0040013 for a malformed file, 0xC004000C when it ends early; on failure the table
  // is empty.
  HRESULT Load(IDataStream* stream, bool check_parameter2);
  HRESULT LoadFromBuffer(const uint8_t* data, size_t size, bool check_parameter2);
  // Writes the table file (pending records as they are); the first failing write is answered.
  HRESULT Save(IDataStream* stream);
  // The table file's bytes.
  std::string SaveToString();
  void Clear();
  // Moves the pending records into the columns and drops the deleted rows. The sink (optional)
  // gets (i, C + 1) before column i and (C + 1, C + 1) at the end; its answer is not used. On
  // E_OUTOFMEMORY the table is as it was.
  HRESULT Compact(IProgressSink* progress);

  // Defines a column of an empty table (no rows, no pending records). E_FAIL otherwise,
  // E_INVALIDARG for an unknown type or a name that is empty or holds a space (names are
  // space-separated in the file).
  HRESULT AddColumn(const std::string& name, uint32_t type, uint32_t flags);

  int32_t FindColumn(const std::string& name) const;
  void SetColumnCompare(int32_t column, ColumnCompareFn compare);
  uint32_t GetDataSize() const;

  // IDatabase (db/column_table_rs.cpp).
  HRESULT CreateQuery(RefPtr<IQuery>* out) override;
  HRESULT CreateRecord(RefPtr<IAttributeSet>* out) override;
  HRESULT OpenRecord(int32_t id, RefPtr<IAttributeSet>* out) override;

  // Used by the record sets.
  bool IsRowDeleted(int64_t row) const;
  void MarkRowDeleted(int32_t row);
  // A stored live row: a new value filled from the row. A deleted row or a key at or above the
  // row count: its pending record, or (with create) a new empty value that is entered into the
  // pending map only when it is committed.
  RefPtr<ColumnTableRecordValue> GetRowRecord(int32_t row, bool create);
  uint32_t NextRowKey() { return next_row_key_++; }
  // Commits a changed record: in place when every text is in its heap already and every blob
  // keeps its length, else as a pending record with the stored row marked deleted.
  void CommitRecord(const RefPtr<ColumnTableRecordValue>& value);

  const std::vector<ColumnTableColumn>& columns() const { return columns_; }
  uint32_t row_count() const { return row_count_; }
  uint32_t next_row_key() const { return next_row_key_; }
  uint32_t parameter1() const { return parameter1_; }
  uint32_t parameter2() const { return parameter2_; }
  const std::map<int32_t, RefPtr<ColumnTableRecordValue>>& pending() const { return pending_; }
  ColumnCompareFn CompareOf(int32_t column) const;

  // Stored-row readers (row below the row count, column of the right type).
  int32_t RowInt(int32_t column, uint32_t row) const;
  const char* RowText(int32_t column, uint32_t row) const;
  uint32_t RowTextOffset(int32_t column, uint32_t row) const;
  const uint8_t* RowBlob(int32_t column, uint32_t row, uint32_t* length) const;
  const uint32_t* SortedIndex(int32_t column) const { return storage_[column].sorted; }
  const char* Heap(int32_t column) const { return storage_[column].heap; }
  uint32_t HeapSize(int32_t column) const { return storage_[column].heap_size; }

  // The clock that stamps saved files (the C library's time by default).
  void SetClockForTesting(uint32_t (*clock)()) { clock_ = clock; }

 private:
  struct Storage {
    uint32_t* sorted = nullptr;  // integer columns with kColumnSorted
    void* values = nullptr;      // int32 / u8 / int16 values; string or blob offsets
    char* heap = nullptr;        // string heap or blob data
    uint32_t heap_size = 0;
  };

  void FreeStorage(Storage* s);
  bool BuildSortedIndex(int32_t column, Storage* s, uint32_t rows);
  void FixSortedEntry(int32_t column, uint32_t row);
  bool TryCommitInPlace(ColumnTableRecordValue* value);

  uint32_t parameter1_;
  uint32_t parameter2_;
  std::vector<ColumnTableColumn> columns_;
  std::vector<Storage> storage_;
  uint32_t next_row_key_ = 0;
  uint32_t row_count_ = 0;
  std::vector<uint8_t> deleted_;  // empty: no bitmap
  std::map<int32_t, RefPtr<ColumnTableRecordValue>> pending_;
  const ColumnTableAllocator* allocator_;
  uint32_t (*clock_)() = nullptr;
};

// Binary search of a text in a heap of NUL-terminated texts ordered by CompareFoldedDefault: the
// byte offset of a text equal to it byte for byte, or -1.
int64_t FindInStringBlock(const char* heap, uint32_t heap_size, const char* text);

}  // namespace ostak

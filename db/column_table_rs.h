// Queries and record sets over a ColumnTable: ColumnTableQuery (terms, order and group columns)
// and the record sets it builds: the table walk, the single record, the ordered walk and the
// grouped count. Reading a set never copies the table; a change is gathered in a
// ColumnTableRecordValue and committed in place or as a pending record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/column_table.h"
#include "db/database.h"

namespace ostak {

struct ColumnTableTerm {
  std::string column;
  int32_t index = -1;
  int32_t op = kOpEqual;  // 8 once the column was not found: the filter skips the term
  int32_t value = 0;
  std::string text;
  bool is_int = false;
};

class ColumnTableRecord;

class ColumnTableQuery : public IQuery {
 public:
  explicit ColumnTableQuery(ColumnTable* table) : table_(table) {}

  // Every operator is accepted; operators outside 0 to 5 restrict nothing.
  HRESULT AddIntTerm(const std::string& column, int32_t op, int32_t value) override;
  HRESULT AddStringTerm(const std::string& column, int32_t op, const std::string& text) override;
  HRESULT Reset() override;
  HRESULT AddOrderColumn(const std::string& column) override;
  HRESULT AddGroupColumn(const std::string& column) override;
  // A count set on the first group column, else an ordered set on the first order column, else
  // a walk with the filter. May be executed again.
  HRESULT Execute(RefPtr<IAttributeSet>* out) override;

  // Whether the record the set stands on passes every term.
  bool Passes(ColumnTableRecord* record);

  ColumnTable* table() const { return table_; }

 private:
  void Resolve();

  ColumnTable* table_;
  std::vector<ColumnTableTerm> terms_;
  std::vector<std::string> group_;
  std::vector<std::string> order_;
  bool resolved_ = false;
};

// The walk, single-record and ordered sets.
class ColumnTableRecord : public DatabaseRecordSet {
 public:
  enum class Kind { kWalk, kSingle, kOrdered };

  using DatabaseRecordSet::GetBinary;
  using DatabaseRecordSet::GetFieldType;
  using DatabaseRecordSet::GetInt;
  using DatabaseRecordSet::GetInt64;
  using DatabaseRecordSet::GetString;
  using DatabaseRecordSet::SetBinary;
  using DatabaseRecordSet::SetInt;
  using DatabaseRecordSet::SetInt64;
  using DatabaseRecordSet::SetString;

  // A walk (query may be null), positioned on its first record when `position` is set.
  ColumnTableRecord(ColumnTable* table, RefPtr<ColumnTableQuery> query, bool position = true);
  // A single-record set standing on `key`.
  static RefPtr<ColumnTableRecord> Single(ColumnTable* table, int32_t key);
  // An ordered set on `column`, positioned.
  static RefPtr<ColumnTableRecord> Ordered(ColumnTable* table, RefPtr<ColumnTableQuery> query,
                                           const std::string& column);

  bool IsAtEnd() override { return at_end_; }
  HRESULT MoveNext() override;
  HRESULT MoveFirst() override;
  HRESULT Clear() override;
  int32_t FindField(const std::string& key) override { return table_->FindColumn(key); }
  std::string GetFieldName(int32_t index) override;
  HRESULT GetFieldType(int32_t index, int32_t* type) override;
  std::string GetString(int32_t index) override;
  int32_t GetInt(int32_t index) override;
  const uint8_t* GetBinary(int32_t index, int32_t* length) override;
  HRESULT SetString(int32_t index, const std::string& text) override;
  HRESULT SetInt(int32_t index, int32_t value) override;
  HRESULT SetInt64(int32_t, int64_t) override { return E_NOTIMPL; }
  HRESULT SetBinary(int32_t index, const void* data, int32_t length) override;
  HRESULT Commit() override;
  HRESULT Delete(int32_t scope) override;
  std::string GetKeyText() override { return std::string(); }

  // Stands on the record of `key` (a live stored row, or a pending record); false when there
  // is none.
  bool StandOn(int64_t key);
  int32_t key() const { return key_; }
  // The text of a field for the filter, without a copy when it can be had.
  int32_t CompareField(int32_t index, const std::string& text);

 private:
  ColumnTableRecord(ColumnTable* table, RefPtr<ColumnTableQuery> query, Kind kind);
  bool Passes() { return !query_ || query_->Passes(this); }
  void Advance(int64_t from);
  void StepOrdered();
  HRESULT Editable();
  bool InColumns(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < table_->columns().size(); }
  bool OnStoredRow() const { return !current_ && key_ >= 0 && static_cast<uint32_t>(key_) < table_->row_count(); }

  ColumnTable* table_;
  RefPtr<ColumnTableQuery> query_;
  Kind kind_;
  int32_t key_ = 0;
  RefPtr<ColumnTableRecordValue> current_;
  bool own_ = false;  // current_ is this set's private copy, to be committed
  bool at_end_ = true;
  // Ordered sets.
  int32_t order_column_ = -1;
  bool use_index_ = false;
  std::vector<uint32_t> order_;  // rows in order when the table's index is not used
  uint32_t position_ = 0;
};

// The grouped count: one row per distinct text of the group column, with its count.
class ColumnTableCountSet : public DatabaseRecordSet {
 public:
  using DatabaseRecordSet::GetBinary;
  using DatabaseRecordSet::GetFieldType;
  using DatabaseRecordSet::GetInt;
  using DatabaseRecordSet::GetInt64;
  using DatabaseRecordSet::GetString;
  using DatabaseRecordSet::SetBinary;
  using DatabaseRecordSet::SetInt;
  using DatabaseRecordSet::SetInt64;
  using DatabaseRecordSet::SetString;

  ColumnTableCountSet(ColumnTable* table, RefPtr<ColumnTableQuery> query, const std::string& column);

  bool IsAtEnd() override { return at_end_; }
  HRESULT MoveNext() override;
  HRESULT MoveFirst() override;
  HRESULT Clear() override { return E_NOTIMPL; }
  int32_t FindField(const std::string& key) override;
  std::string GetFieldName(int32_t index) override;
  HRESULT GetFieldType(int32_t index, int32_t* type) override;
  std::string GetString(int32_t index) override;
  int32_t GetInt(int32_t index) override;
  const uint8_t* GetBinary(int32_t, int32_t* length) override {
    if (length) *length = 0;
    return nullptr;
  }
  HRESULT SetString(int32_t, const std::string&) override { return E_NOTIMPL; }
  HRESULT SetInt(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT SetInt64(int32_t, int64_t) override { return E_NOTIMPL; }
  HRESULT SetBinary(int32_t, const void*, int32_t) override { return E_NOTIMPL; }
  HRESULT Commit() override { return E_NOTIMPL; }
  HRESULT Delete(int32_t) override { return E_NOTIMPL; }
  std::string GetKeyText() override { return std::string(); }

 private:
  ColumnTable* table_;
  RefPtr<ColumnTableQuery> query_;
  std::string name_;
  int32_t column_ = -1;
  std::vector<uint32_t> rows_;  // stored rows by heap offset, row order within one text
  size_t position_ = 0;
  bool at_end_ = true;
  std::string group_text_;
  int32_t count_ = 0;
  RefPtr<ColumnTableRecord> inner_;
};

}  // namespace ostak

// SimpleDB queries and record sets: SimpleDBQuery (terms, order and group columns, the choice of
// an index) and the record sets that walk the btree: every record (SimpleDBTableScan), one
// single-column index in key order (SimpleDBColumnOrderScan), the entries of an index under a
// search prefix (SimpleDBIndexRangeScan) and grouped counts (SimpleDBCountSet). Commit and Delete
// of a record set store or remove the record, keep every index in step and call the hooks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/berkeley_db.h"
#include "db/database.h"
#include "db/simple_db.h"

namespace ostak {

struct SimpleDBTerm {
  std::string column;
  int32_t op = kOpEqual;
  std::string text;   // string terms
  int32_t value = 0;  // integer terms
  bool is_int = false;
  bool covered = false;   // the index key already guarantees the term; the filter skips it
  int32_t resolved = -1;  // column number, -1 when the database has no such column
};

// What Execute's index choice found.
struct SimpleDBIndexChoice {
  bool found = false;
  std::string search_key;    // index header plus the key parts of the used terms
  size_t prefix_length = 0;  // bytes every entry of the walk must share with search_key
  bool needs_filter = false;
};

class SimpleDBQuery : public IQuery {
 public:
  explicit SimpleDBQuery(SimpleDB* db) : db_(db) {}

  // Operators 0 to 6; others E_NOTIMPL, the term not added.
  HRESULT AddIntTerm(const std::string& column, int32_t op, int32_t value) override;
  // Operators 1 (folded ==), 5 (folded !=) and 6 (wildcard, case ignored); others E_NOTIMPL.
  HRESULT AddStringTerm(const std::string& column, int32_t op, const std::string& text) override;
  HRESULT Reset() override;
  HRESULT AddOrderColumn(const std::string& column) override;
  HRESULT AddGroupColumn(const std::string& column) override;
  // Builds the set and positions it on its first record; E_NOTIMPL when the query has both
  // order and group columns, or order or group columns that no index serves. Execute consumes
  // parts of the query (order names served by equality terms, covered terms): run it once.
  HRESULT Execute(RefPtr<IAttributeSet>* out) override;

  // Whether a record passes every term not covered by the index key.
  bool Passes(const std::vector<SimpleDBField>& fields) const;

  // The index choice on the current terms and lists (Execute's step 3; marks covered terms).
  HRESULT ChooseIndex(SimpleDBIndexChoice* choice);

  const std::vector<SimpleDBTerm>& terms() const { return terms_; }
  const std::vector<std::string>& order_columns() const { return order_; }
  const std::vector<std::string>& group_columns() const { return group_; }
  SimpleDB* database() const { return db_; }

 private:
  SimpleDB* db_;
  std::vector<SimpleDBTerm> terms_;
  std::vector<std::string> order_;
  std::vector<std::string> group_;
};

// The record set family: slots 4 to 27 are shared; the kinds differ in IsAtEnd, MoveNext and
// MoveFirst.
class SimpleDBRecordSet : public DatabaseRecordSet {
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

  SimpleDBRecordSet(SimpleDB* db, SimpleDBQuery* query);

  bool IsAtEnd() override { return at_end_; }
  HRESULT Clear() override;
  int32_t FindField(const std::string& key) override { return db_->FindColumn(key); }
  std::string GetFieldName(int32_t index) override;
  HRESULT GetFieldType(int32_t index, int32_t* type) override;
  std::string GetString(int32_t index) override;
  int32_t GetInt(int32_t index) override;
  const uint8_t* GetBinary(int32_t index, int32_t* length) override;
  HRESULT SetString(int32_t index, const std::string& text) override;
  HRESULT SetInt(int32_t index, int32_t value) override;
  HRESULT SetInt64(int32_t index, int64_t value) override { return SetInt(index, static_cast<int32_t>(value)); }
  HRESULT SetBinary(int32_t index, const void* data, int32_t length) override;
  // Calls the commit hooks, then stores the record (a new one gets its id) and updates every
  // index whose columns changed.
  HRESULT Commit() override;
  // 0: the current record; any other scope: MoveFirst, then every record of the set.
  HRESULT Delete(int32_t scope) override;
  // Per integer or string column: column number byte, length byte, text; then 0xFF.
  std::string GetKeyText() override;

  // 0 for a new record, the stored id, or -1 after Delete.
  int32_t record_id() const { return id_; }

 protected:
  // Stands on a record loaded by id; on failure the set is at its end. A loaded record keeps
  // its stored bytes and fills a field of values_ when it is first read.
  HRESULT LoadById(int32_t id);
  void LoadFromBytes(int32_t id, const uint8_t* data, size_t length);
  void StandOnRaw(int32_t id);
  void Materialize(size_t column) {
    if (column < ready_.size() && !ready_[column]) {
      ReadSimpleDBField(raw_.data(), db_->column_types()[column], spans_[column], &values_[column]);
      ready_[column] = 1;
    }
  }
  void MaterializeAll();
  bool PassesFilter();
  bool ValidColumn(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < db_->columns().size(); }
  uint32_t ColumnType(int32_t index) const { return db_->columns()[static_cast<size_t>(index)].type; }
  void BeforeChange();
  HRESULT DeleteCurrent();

  SimpleDB* db_;
  RefPtr<SimpleDBQuery> query_;
  bool positioned_ = false;
  bool at_end_ = true;
  // A walk that cannot go on (the store met damage) ends with the error: callers that loop
  // until IsAtEnd stop too.
  HRESULT StopWith(HRESULT hr) {
    at_end_ = true;
    return hr;
  }
  std::vector<SimpleDBField> values_;
  std::vector<uint8_t> raw_;         // the stored bytes of a loaded record
  std::vector<SimpleDBSpan> spans_;  // where each column lies in raw_
  std::vector<uint8_t> ready_;       // per column: values_ holds it (empty: every column does)
  std::vector<SimpleDBField> old_;   // the stored values, taken at the first change
  bool has_old_ = false;
  bool changed_ = false;
  int32_t id_ = 0;
  BerkeleyDbCursor cursor_;
};

// Every record, in key order (ids by their little-endian bytes). Made by CreateRecord (no
// query, at its end) and by Execute when no index serves the query.
class SimpleDBTableScan : public SimpleDBRecordSet {
 public:
  SimpleDBTableScan(SimpleDB* db, SimpleDBQuery* query) : SimpleDBRecordSet(db, query) {}
  HRESULT MoveFirst() override;
  HRESULT MoveNext() override;

 private:
  HRESULT Walk(bool advance_first);
};

// The entries of the single-column index of one column, in key order.
class SimpleDBColumnOrderScan : public SimpleDBRecordSet {
 public:
  SimpleDBColumnOrderScan(SimpleDB* db, SimpleDBQuery* query, uint32_t column);
  HRESULT MoveFirst() override;
  HRESULT MoveNext() override;

 private:
  HRESULT FromEntry();
  std::string prefix_;
  std::vector<int32_t> ids_;
  size_t position_ = 0;
};

// The index entries that begin with the search prefix, every id of each.
class SimpleDBIndexRangeScan : public SimpleDBRecordSet {
 public:
  SimpleDBIndexRangeScan(SimpleDB* db, SimpleDBQuery* query, const SimpleDBIndexChoice& choice);
  HRESULT MoveFirst() override;
  HRESULT MoveNext() override;

 private:
  bool EntryInRange() const;
  HRESULT Settle(bool advance);
  std::string search_key_;
  size_t prefix_length_;
  bool needs_filter_;
  std::vector<int32_t> ids_;
  size_t position_ = 0;
};

// One row per index entry under the search key: the group columns' values and "count".
class SimpleDBCountSet : public DatabaseRecordSet {
 public:
  using DatabaseRecordSet::GetBinary;
  using DatabaseRecordSet::GetFieldType;
  using DatabaseRecordSet::GetInt;
  using DatabaseRecordSet::GetString;
  using DatabaseRecordSet::SetBinary;
  using DatabaseRecordSet::SetInt;
  using DatabaseRecordSet::SetInt64;
  using DatabaseRecordSet::SetString;

  SimpleDBCountSet(SimpleDB* db, SimpleDBQuery* query, const SimpleDBIndexChoice& choice);

  bool IsAtEnd() override { return at_end_; }
  HRESULT MoveNext() override;
  HRESULT MoveFirst() override;
  HRESULT Clear() override { return E_NOTIMPL; }
  int32_t FindField(const std::string& key) override;
  std::string GetFieldName(int32_t index) override;
  HRESULT GetFieldType(int32_t index, int32_t* type) override;
  std::string GetString(int32_t index) override;
  int32_t GetInt(int32_t index) override;
  const uint8_t* GetBinary(int32_t index, int32_t* length) override {
    (void)index;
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

  int32_t count() const { return count_; }

 private:
  struct Group {
    std::string name;
    int32_t column;
    uint32_t type;
    int32_t number = 0;
    std::string text;
  };
  HRESULT Settle(bool advance);
  void ComputeGroup();

  SimpleDB* db_;
  RefPtr<SimpleDBQuery> query_;
  std::string search_key_;
  bool needs_filter_;
  bool at_end_ = true;
  // A walk that cannot go on (the store met damage) ends with the error: callers that loop
  // until IsAtEnd stop too.
  HRESULT StopWith(HRESULT hr) {
    at_end_ = true;
    return hr;
  }
  std::vector<Group> groups_;
  int32_t count_ = 0;
  std::vector<SimpleDBField> inner_;
  BerkeleyDbCursor cursor_;
};

}  // namespace ostak

// ColumnTable queries and record sets: the filter, the walk over stored rows and pending records,
// the single record, the ordered walk (sorted index or heap order) and the grouped count; and the
// IDatabase slots of ColumnTable that make them.
#include "db/column_table_rs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "core/collation.h"
#include "core/number_parse.h"

namespace ostak {

// ---- ColumnTable's IDatabase slots ----

HRESULT ColumnTable::CreateQuery(RefPtr<IQuery>* out) {
  *out = RefPtr<IQuery>(new ColumnTableQuery(this));
  return S_OK;
}

HRESULT ColumnTable::CreateRecord(RefPtr<IAttributeSet>* out) {
  *out = RefPtr<IAttributeSet>(new ColumnTableRecord(this, nullptr));
  return S_OK;
}

// The id is matched against column 0, which must be an integer column. The key handed to Single is
// a row number or a pending key, not the id itself.
HRESULT ColumnTable::OpenRecord(int32_t id, RefPtr<IAttributeSet>* out) {
  if (columns_.empty() || !IsColumnIntType(columns_[0].type)) return E_NOT_FOUND;
  // Pending records are searched first, one by one, because the sorted index covers stored rows
  // alone. A value with no slots yet has no id to compare and is passed over.
  for (const auto& [key, value] : pending_) {
    if (!value->slots().empty() && value->slots()[0].number == id) {
      *out = ColumnTableRecord::Single(this, key);
      return S_OK;
    }
  }
  const uint32_t* index = storage_[0].sorted;
  // Without a sorted index on column 0 the stored rows are not scanned, so an id held just by a
  // stored row is answered with E_NOT_FOUND.
  if (row_count_ == 0 || !index) return E_NOT_FOUND;
  const uint32_t* end = index + row_count_;
  // The index holds row numbers ordered by their value, so the comparison reads each value through
  // RowInt. With values 30, 10, 20 the index is 1, 2, 0, and id 20 lands on its second entry, row
  // 2.
  const uint32_t* at = std::lower_bound(index, end, id, [this](uint32_t row, int32_t v) { return RowInt(0, row) < v; });
  // Several rows may hold the same id, and deleted rows still have index entries, so the run of
  // equal values is walked until a live row turns up.
  for (; at != end && RowInt(0, *at) == id; ++at) {
    if (!IsRowDeleted(*at)) {
      *out = ColumnTableRecord::Single(this, static_cast<int32_t>(*at));
      return S_OK;
    }
  }
  return E_NOT_FOUND;
}

// ---- ColumnTableQuery ----

HRESULT ColumnTableQuery::AddIntTerm(const std::string& column, int32_t op, int32_t value) {
  ColumnTableTerm t;
  t.column = column;
  t.op = op;
  t.value = value;
  t.is_int = true;
  terms_.push_back(std::move(t));
  // Makes the next Passes look up the new term's column; terms that already have an index keep it.
  resolved_ = false;
  return S_OK;
}

HRESULT ColumnTableQuery::AddStringTerm(const std::string& column, int32_t op, const std::string& text) {
  ColumnTableTerm t;
  t.column = column;
  t.op = op;
  t.text = text;
  terms_.push_back(std::move(t));
  resolved_ = false;
  return S_OK;
}

HRESULT ColumnTableQuery::Reset() {
  terms_.clear();
  group_.clear();
  order_.clear();
  resolved_ = false;
  return S_OK;
}

HRESULT ColumnTableQuery::AddOrderColumn(const std::string& column) {
  order_.push_back(column);
  return S_OK;
}

HRESULT ColumnTableQuery::AddGroupColumn(const std::string& column) {
  group_.push_back(column);
  return S_OK;
}

// Grouping takes precedence over ordering, and just the first column of either list is used. The
// result shares this query instead of copying its terms, so a later AddIntTerm or Reset also
// changes the filter of a set that is already open.
HRESULT ColumnTableQuery::Execute(RefPtr<IAttributeSet>* out) {
  RefPtr<ColumnTableQuery> self(this);
  if (!group_.empty()) {
    *out = RefPtr<IAttributeSet>(new ColumnTableCountSet(table_, self, group_.front()));
  } else if (!order_.empty()) {
    *out = ColumnTableRecord::Ordered(table_, self, order_.front());
  } else {
    *out = RefPtr<IAttributeSet>(new ColumnTableRecord(table_, self));
  }
  return S_OK;
}

// A term whose column does not exist gets op 8, which Passes skips, so it filters nothing out. It
// is not looked up again, even if the column is added later.
void ColumnTableQuery::Resolve() {
  for (ColumnTableTerm& t : terms_) {
    if (t.index >= 0 || t.op == 8) continue;
    t.index = table_->FindColumn(t.column);
    if (t.index < 0) t.op = 8;
  }
  resolved_ = true;
}

// The terms are joined by AND and the first failing one ends the test; with no terms a record
// passes.
bool ColumnTableQuery::Passes(ColumnTableRecord* record) {
  if (!resolved_) Resolve();
  for (const ColumnTableTerm& t : terms_) {
    // Operators outside 0..5 are ignored. This must come before the field is read, because a term
    // marked by Resolve still has a negative index.
    if (t.op < 0 || t.op > 5) continue;
    int32_t a;
    if (t.is_int) {
      a = static_cast<int32_t>(static_cast<uint32_t>(record->GetInt(t.index)) - static_cast<uint32_t>(t.value));
    } else {
      a = record->CompareField(t.index, t.text);
    }
    bool pass = true;
    // Both kinds of term are reduced to how a stands to zero. A field of 5 against the value 7
    // gives -2, which passes less, less-or-equal and not-equal.
    switch (t.op) {
      case kOpLess: pass = a < 0; break;
      case kOpEqual: pass = a == 0; break;
      case kOpGreater: pass = a > 0; break;
      case kOpLessEqual: pass = a < 1; break;
      case kOpGreaterEqual: pass = a >= 0; break;
      case kOpNotEqual: pass = a != 0; break;
      default: break;
    }
    if (!pass) return false;
  }
  return true;
}

// ---- ColumnTableRecord ----

ColumnTableRecord::ColumnTableRecord(ColumnTable* table, RefPtr<ColumnTableQuery> query, Kind kind)
    : table_(table), query_(std::move(query)), kind_(kind) {}

// With position false the set is left unplaced; ColumnTableCountSet does this because it places
// its inner set itself through StandOn.
ColumnTableRecord::ColumnTableRecord(ColumnTable* table, RefPtr<ColumnTableQuery> query, bool position)
    : ColumnTableRecord(table, std::move(query), Kind::kWalk) {
  if (position) MoveFirst();
}

RefPtr<ColumnTableRecord> ColumnTableRecord::Single(ColumnTable* table, int32_t key) {
  RefPtr<ColumnTableRecord> set(new ColumnTableRecord(table, nullptr, Kind::kSingle));
  // The key must be set before MoveFirst, which stands on whatever key_ holds.
  set->key_ = key;
  set->MoveFirst();
  return set;
}

RefPtr<ColumnTableRecord> ColumnTableRecord::Ordered(ColumnTable* table, RefPtr<ColumnTableQuery> query,
                                                     const std::string& column) {
  RefPtr<ColumnTableRecord> set(new ColumnTableRecord(table, std::move(query), Kind::kOrdered));
  // An unknown column gives a negative index, and MoveFirst then keeps the rows in row order.
  set->order_column_ = table->FindColumn(column);
  set->MoveFirst();
  return set;
}

// Places the set on one key and drops any uncommitted copy. On a live stored row current_ stays
// null and the readers go to the column arrays; otherwise the pending record under that key, if
// there is one, becomes current_. On false key_ has still moved, which lets a caller go on from
// there.
bool ColumnTableRecord::StandOn(int64_t key) {
  current_ = nullptr;
  own_ = false;
  key_ = static_cast<int32_t>(key);
  at_end_ = false;
  if (key >= 0 && key < table_->row_count() && !table_->IsRowDeleted(key)) return true;
  auto it = table_->pending().find(static_cast<int32_t>(key));
  if (it == table_->pending().end()) return false;
  current_ = it->second;
  return true;
}

// Finds the first passing record at or after a key. Row numbers are tried one by one, so a
// replaced row appears at its old place through its pending record; the pending map then supplies
// the keys from the row count up. With three rows, row 1 replaced, and a new record 5, the order
// is 0, 1, 2, 5.
void ColumnTableRecord::Advance(int64_t from) {
  const int64_t rows = table_->row_count();
  int64_t k = from < 0 ? 0 : from;
  for (;;) {
    if (k < rows) {
      if (StandOn(k) && Passes()) break;
      ++k;
      continue;
    }
    // The position is 64 bits wide so that it can go past the largest key. After key 2147483647 it
    // is 2147483648; the clamped lookup could find that last record again, and the test against
    // INT32_MAX ends the walk instead.
    auto it = table_->pending().lower_bound(static_cast<int32_t>(std::min<int64_t>(k, INT32_MAX)));
    if (it == table_->pending().end() || (k > INT32_MAX)) {
      current_ = nullptr;
      own_ = false;
      at_end_ = true;
      return;
    }
    k = it->first;
    if (StandOn(k) && Passes()) break;
    ++k;
  }
  at_end_ = false;
}

// Moves position_ forward to the next stored row that can be stood on and passes the filter. The
// caller sets or increments position_ first; the entry it points at is itself tested.
void ColumnTableRecord::StepOrdered() {
  const uint32_t rows = table_->row_count();
  for (; position_ < rows; ++position_) {
    uint32_t row;
    if (use_index_) {
      // The index is fetched anew on each step rather than kept, since the table owns the array
      // and may replace it between calls.
      const uint32_t* index = table_->SortedIndex(order_column_);
      if (!index) break;
      row = index[position_];
    } else {
      // The row count is read again on each call, while order_ was sized by the last MoveFirst, so
      // its own size must be checked too.
      if (position_ >= order_.size()) break;
      row = order_[position_];
    }
    if (StandOn(row) && Passes()) {
      at_end_ = false;
      return;
    }
  }
  current_ = nullptr;
  own_ = false;
  at_end_ = true;
}

// Restarts the set and discards a change that was not committed. An ordered set also chooses its
// row order again here, so it picks up values changed since the last start.
HRESULT ColumnTableRecord::MoveFirst() {
  current_ = nullptr;
  own_ = false;
  switch (kind_) {
    case Kind::kSingle: at_end_ = !StandOn(key_); break;
    case Kind::kWalk:
      // Pending records are visited after the stored rows, also when there are none.
      Advance(0);
      break;
    case Kind::kOrdered: {
      const uint32_t rows = table_->row_count();
      position_ = 0;
      order_.clear();
      int32_t c = order_column_;
      uint32_t type = c >= 0 ? table_->columns()[c].type : kColumnInt32;
      use_index_ = c >= 0 && IsColumnIntType(type) && table_->SortedIndex(c);
      if (!use_index_ && rows > 0) {
        order_.resize(rows);
        // Row order is the starting point and the sorts below are stable, so rows with equal
        // values stay in row order. For a blob or unknown column this order is final.
        std::iota(order_.begin(), order_.end(), 0u);
        if (c >= 0 && type == kColumnString) {
          // Heap order is offset order: the heap is kept sorted by the column's comparison.
          std::stable_sort(order_.begin(), order_.end(), [this, c](uint32_t a, uint32_t b) {
            return table_->RowTextOffset(c, a) < table_->RowTextOffset(c, b);
          });
        } else if (c >= 0 && IsColumnIntType(type)) {
          std::stable_sort(order_.begin(), order_.end(),
                           [this, c](uint32_t a, uint32_t b) { return table_->RowInt(c, a) < table_->RowInt(c, b); });
        }
      }
      StepOrdered();
      break;
    }
  }
  return S_OK;
}

HRESULT ColumnTableRecord::MoveNext() {
  if (at_end_) return S_OK;
  switch (kind_) {
    case Kind::kSingle:
      current_ = nullptr;
      own_ = false;
      at_end_ = true;
      break;
    // The walk goes on from key_, not from current_, so it still works after Delete has cleared
    // current_. The sum is made in 64 bits because key_ may be the largest int32.
    case Kind::kWalk: Advance(int64_t{key_} + 1); break;
    case Kind::kOrdered:
      ++position_;
      StepOrdered();
      break;
  }
  return S_OK;
}

// Starts a new empty record under a fresh key. The key is used up even if the record is never
// committed, and a plain walk continues after that key, not from where it stood before.
HRESULT ColumnTableRecord::Clear() {
  if (kind_ == Kind::kSingle) return E_NOTIMPL;
  uint32_t key = table_->NextRowKey();
  // Keys are handed out unsigned but stored as int32, so those beyond its range are refused.
  if (key > INT32_MAX) return E_FAIL;
  key_ = static_cast<int32_t>(key);
  // The new record enters the pending map when it is committed, not before.
  current_ = RefPtr<ColumnTableRecordValue>(new ColumnTableRecordValue(table_, key_));
  own_ = true;
  at_end_ = false;
  return S_OK;
}

std::string ColumnTableRecord::GetFieldName(int32_t index) {
  return InColumns(index) ? table_->columns()[index].name : std::string();
}

HRESULT ColumnTableRecord::GetFieldType(int32_t index, int32_t* type) {
  if (!InColumns(index)) return E_OUT_OF_RANGE;
  switch (table_->columns()[index].type) {
    case kColumnInt32:
    case kColumnUInt8:
    case kColumnInt16: *type = kFieldInt32; return S_OK;
    case kColumnString: *type = kFieldString; return S_OK;
    case kColumnBlob: *type = kFieldBinary; return S_OK;
    default: return E_FAIL;
  }
}

std::string ColumnTableRecord::GetString(int32_t index) {
  if (!InColumns(index)) return std::string();
  uint32_t type = table_->columns()[index].type;
  // The longest integer text, -2147483648, takes 11 characters and a NUL, so 16 bytes suffice.
  char buf[16];
  if (current_) {
    const auto& slots = current_->slots();
    // A value just made by Clear may have fewer slots than the table has columns until its first
    // change resizes them.
    if (static_cast<size_t>(index) >= slots.size()) return std::string();
    if (type == kColumnString || type == kColumnBlob) return slots[index].bytes;
    std::snprintf(buf, sizeof buf, "%d", slots[index].number);
    return buf;
  }
  if (at_end_ || !OnStoredRow()) return std::string();
  uint32_t row = static_cast<uint32_t>(key_);
  switch (type) {
    case kColumnInt32: return DbIntFieldText(table_->RowInt(index, row));
    case kColumnString: return table_->RowText(index, row);
    case kColumnBlob: {
      uint32_t n = 0;
      const uint8_t* p = table_->RowBlob(index, row, &n);
      return std::string(reinterpret_cast<const char*>(p), n);
    }
    case kColumnUInt8:
      std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(table_->RowInt(index, row)));
      return buf;
    case kColumnInt16: std::snprintf(buf, sizeof buf, "%d", table_->RowInt(index, row)); return buf;
    default: return std::string();
  }
}

// For a string column the text is compared where it lies, in the slot or the heap, which spares
// the filter a copy per record. Other column types are compared through their GetString text.
int32_t ColumnTableRecord::CompareField(int32_t index, const std::string& text) {
  if (InColumns(index) && table_->columns()[index].type == kColumnString) {
    if (current_) {
      if (static_cast<size_t>(index) < current_->slots().size()) {
        return CompareFolded(current_->slots()[index].bytes.c_str(), text.c_str(), nullptr);
      }
    } else if (!at_end_ && OnStoredRow()) {
      return CompareFolded(table_->RowText(index, static_cast<uint32_t>(key_)), text.c_str(), nullptr);
    }
  }
  return CompareFolded(GetString(index).c_str(), text.c_str(), nullptr);
}

int32_t ColumnTableRecord::GetInt(int32_t index) {
  if (!InColumns(index)) return 0;
  uint32_t type = table_->columns()[index].type;
  if (current_) {
    const auto& slots = current_->slots();
    if (static_cast<size_t>(index) >= slots.size() || !IsColumnIntType(type)) return 0;
    return slots[index].number;
  }
  if (at_end_ || !OnStoredRow()) return 0;
  uint32_t row = static_cast<uint32_t>(key_);
  if (IsColumnIntType(type)) return table_->RowInt(index, row);
  if (type == kColumnString) return DbTextFieldInt(table_->RowText(index, row));
  return 0;
}

// The pointer is not a copy. For a pending record it leads into the slot's bytes, so changing that
// field or releasing the record can invalidate it.
const uint8_t* ColumnTableRecord::GetBinary(int32_t index, int32_t* length) {
  if (length) *length = 0;
  if (!InColumns(index) || table_->columns()[index].type != kColumnBlob) return nullptr;
  if (current_) {
    const auto& slots = current_->slots();
    if (static_cast<size_t>(index) >= slots.size()) return nullptr;
    if (length) *length = static_cast<int32_t>(slots[index].bytes.size());
    return reinterpret_cast<const uint8_t*>(slots[index].bytes.data());
  }
  if (at_end_ || !OnStoredRow()) return nullptr;
  uint32_t n = 0;
  const uint8_t* p = table_->RowBlob(index, static_cast<uint32_t>(key_), &n);
  if (length) *length = static_cast<int32_t>(n);
  return p;
}

// Makes current_ this set's own copy of the record it stands on, the first change of a stored
// row copying the row.
HRESULT ColumnTableRecord::Editable() {
  if (at_end_) return E_FAIL;
  if (current_ && own_) return S_OK;
  RefPtr<ColumnTableRecordValue> base = current_ ? current_ : table_->GetRowRecord(key_, true);
  if (!base) return E_FAIL;
  // If the value is the very object in the pending map, it is copied first. Editing it directly
  // would show uncommitted changes to other sets on the same record.
  auto it = table_->pending().find(key_);
  if (it != table_->pending().end() && it->second == base) {
    RefPtr<ColumnTableRecordValue> copy(new ColumnTableRecordValue(table_, key_));
    copy->slots() = base->slots();
    base = copy;
  }
  // Gives each column a slot, which lets the setters index slots() without a check of their own.
  base->slots().resize(table_->columns().size());
  current_ = base;
  own_ = true;
  return S_OK;
}

HRESULT ColumnTableRecord::SetString(int32_t index, const std::string& text) {
  if (!InColumns(index)) return E_NOT_FOUND;
  HRESULT hr = Editable();
  if (hr < 0) return hr;
  // The slot is taken after Editable, which may replace current_ with a new copy.
  auto& slot = current_->slots()[index];
  switch (table_->columns()[index].type) {
    case kColumnString: slot.bytes.assign(text.c_str()); break;  // a text ends at its first NUL
    case kColumnBlob: slot.bytes = text; break;
    default: slot.number = ParseIntAuto(text); break;
  }
  return S_OK;
}

HRESULT ColumnTableRecord::SetInt(int32_t index, int32_t value) {
  if (!InColumns(index)) return E_NOT_FOUND;
  uint32_t type = table_->columns()[index].type;
  // The type is checked before Editable, so a refused call does not leave the set holding its own
  // copy.
  if (type == kColumnBlob) return E_INCOMPATIBLE_TYPES;
  HRESULT hr = Editable();
  if (hr < 0) return hr;
  auto& slot = current_->slots()[index];
  if (type == kColumnString) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    slot.bytes = buf;
  } else {
    slot.number = value;
  }
  return S_OK;
}

HRESULT ColumnTableRecord::SetBinary(int32_t index, const void* data, int32_t length) {
  if (!InColumns(index)) return E_NOT_FOUND;
  if (table_->columns()[index].type != kColumnBlob) return E_INCOMPATIBLE_TYPES;
  // A null pointer is accepted for an empty blob, that is, with length 0.
  if (length < 0 || (length > 0 && !data)) return E_INVALIDARG;
  HRESULT hr = Editable();
  if (hr < 0) return hr;
  current_->slots()[index].bytes.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  return S_OK;
}

// Without a change of its own the set has nothing to store and the call succeeds. Afterwards
// StandOn clears own_, so the next change makes a new copy instead of writing into a value the
// pending map may now hold.
HRESULT ColumnTableRecord::Commit() {
  if (!current_ || !own_) return S_OK;
  RefPtr<ColumnTableRecordValue> value = current_;
  table_->CommitRecord(value);
  // Stand on what was stored (the row changed in place, or the pending record).
  StandOn(key_);
  return S_OK;
}

// Scope 0 deletes the current record and leaves key_ and at_end_ alone, so MoveNext can go on from
// it. Another scope deletes from the current record to the end of the set, not from its start. A
// single-record set ignores the scope and is at its end afterwards.
HRESULT ColumnTableRecord::Delete(int32_t scope) {
  if (at_end_) return E_END_OF_FILE;
  if (kind_ == Kind::kSingle) {
    table_->MarkRowDeleted(key_);
    current_ = nullptr;
    own_ = false;
    at_end_ = true;
    return S_OK;
  }
  if (scope == 0) {
    table_->MarkRowDeleted(key_);
    current_ = nullptr;
    own_ = false;
    return S_OK;
  }
  while (!at_end_) {
    Delete(0);
    MoveNext();
  }
  return S_OK;
}

// ---- ColumnTableCountSet ----

ColumnTableCountSet::ColumnTableCountSet(ColumnTable* table, RefPtr<ColumnTableQuery> query, const std::string& column)
    : table_(table), query_(std::move(query)), name_(column), column_(table->FindColumn(column)) {
  inner_ = RefPtr<ColumnTableRecord>(new ColumnTableRecord(table, query_, false));
  MoveFirst();
}

HRESULT ColumnTableCountSet::MoveFirst() {
  position_ = 0;
  count_ = 0;
  group_text_.clear();
  rows_.clear();
  const uint32_t rows = table_->row_count();
  if (column_ < 0 || table_->columns()[column_].type != kColumnString || rows == 0) {
    at_end_ = true;
    return S_OK;
  }
  // The rows in the order of their text's offset in the sorted heap, rows of one text in row
  // order: one sort of (offset, row) pairs, each row's offset read once.
  std::vector<uint64_t> keys(rows);
  // The offset fills the high 32 bits and the row the low 32, so one integer sort orders by text
  // and then by row. Offset 8 with row 2 becomes 0x800000002, and the cast below gets the row
  // back.
  for (uint32_t row = 0; row < rows; ++row) keys[row] = uint64_t{table_->RowTextOffset(column_, row)} << 32 | row;
  std::sort(keys.begin(), keys.end());
  rows_.resize(rows);
  for (uint32_t i = 0; i < rows; ++i) rows_[i] = static_cast<uint32_t>(keys[i]);
  // Must be cleared before MoveNext, which returns at once when the set is at its end.
  at_end_ = false;
  return MoveNext();
}

// Builds one group from runs of rows that share a heap offset. Neighbouring offsets whose texts
// CompareFolded finds equal are merged: 2 passing rows at offset 0 and 3 at offset 6 then give one
// group of 5, named by the text at offset 0.
HRESULT ColumnTableCountSet::MoveNext() {
  if (at_end_) return S_OK;
  count_ = 0;
  group_text_.clear();
  const char* done = nullptr;
  while (position_ < rows_.size()) {
    uint32_t offset = table_->RowTextOffset(column_, rows_[position_]);
    const char* text = table_->Heap(column_) + offset;
    // A count above zero means a run has been finished, so done is set by the time it is read.
    // While the count is zero, a run with no passing rows is simply left behind and yields no
    // group.
    if (count_ > 0 && CompareFolded(done, text, nullptr) != 0) break;
    for (; position_ < rows_.size() && table_->RowTextOffset(column_, rows_[position_]) == offset; ++position_) {
      // The set stands on the row before the filter runs, because Passes reads its fields through
      // inner_. A deleted row with no pending record fails here and is not counted.
      if (!inner_->StandOn(rows_[position_])) continue;
      if (query_ && !query_->Passes(inner_.get())) continue;
      if (count_ == 0) group_text_ = text;
      ++count_;
    }
    done = text;
  }
  // The rows ran out without one that passes, so there is no further group.
  if (count_ == 0) at_end_ = true;
  return S_OK;
}

int32_t ColumnTableCountSet::FindField(const std::string& key) {
  // This name is tested first, so it means the count even when the grouped column is also called
  // count.
  if (key == "count") return 1;
  if (key == name_) return 0;
  return -1;
}

std::string ColumnTableCountSet::GetFieldName(int32_t index) {
  if (index == 0) return name_;
  if (index == 1) return "count";
  return std::string();
}

HRESULT ColumnTableCountSet::GetFieldType(int32_t index, int32_t* type) {
  if (index != 0) return E_OUT_OF_RANGE;
  if (column_ < 0) return E_FAIL;
  *type = DbColumnFieldType(table_->columns()[column_].type);
  return *type ? S_OK : E_FAIL;
}

std::string ColumnTableCountSet::GetString(int32_t index) {
  if (index != 0 || at_end_) return std::string();
  return group_text_;
}

// Field 1 is the number of rows in the group; field 0 is the group's text converted to a number.
int32_t ColumnTableCountSet::GetInt(int32_t index) {
  if (at_end_) return 0;
  if (index == 1) return count_;
  if (index == 0) return DbTextFieldInt(group_text_);
  return 0;
}

}  // namespace ostak

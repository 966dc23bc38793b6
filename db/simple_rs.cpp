// SimpleDB queries and record sets: term handling, the index choice, the filter, the walks of the
// five set kinds, and Commit / Delete with index maintenance and change hooks.
#include "db/simple_rs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/collation.h"
#include "core/number_parse.h"
#include "core/trace.h"
#include "db/wildcard.h"

namespace ostak {
namespace {

// The first four bytes of every record key (and the id counter's key).
const std::string& RecordPrefix() {
  // Built once, on first use. AppendU32Le writes the four bytes low byte first, the layout that
  // Walk reads back with ReadU32Le.
  static const std::string prefix = [] {
    std::string p;
    AppendU32Le(&p, kSimpleDBRecordKey);
    return p;
  }();
  return prefix;
}

// The length test comes first, so memcmp does not read past the end of a key shorter than the
// prefix.
bool StartsWith(const uint8_t* key, size_t length, const std::string& prefix) {
  return length >= prefix.size() && std::memcmp(key, prefix.data(), prefix.size()) == 0;
}

// The text form of one field, as filters and GetString see it. The column is checked against the
// record's fields as well as the schema, because the field vector may be shorter than the column
// list. A negative column, as an unresolved term carries, gives empty text.
std::string FieldText(const SimpleDB& db, const std::vector<SimpleDBField>& fields, int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= fields.size() || static_cast<size_t>(column) >= db.columns().size())
    return std::string();
  const SimpleDBField& f = fields[static_cast<size_t>(column)];
  switch (db.columns()[static_cast<size_t>(column)].type) {
    case kDbColumnInt: return DbIntFieldText(f.number);
    // Going through c_str() cuts a string value at its first zero byte: the bytes "ab\0cd" read as
    // "ab". The default branch returns the bytes uncut.
    case kDbColumnString: return std::string(f.bytes.c_str());
    default: return f.bytes;
  }
}

// A column out of range counts as 0, so an integer term on an unresolved column is still compared:
// "less than 5" lets the record through and "greater than 5" rejects it.
int32_t FieldInt(const SimpleDB& db, const std::vector<SimpleDBField>& fields, int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= fields.size() || static_cast<size_t>(column) >= db.columns().size())
    return 0;
  const SimpleDBField& f = fields[static_cast<size_t>(column)];
  switch (db.columns()[static_cast<size_t>(column)].type) {
    case kDbColumnInt: return f.number;
    case kDbColumnString: return DbTextFieldInt(f.bytes);
    default: return 0;
  }
}

// A term can give a key part only when its kind is the column's type (an integer term on an
// integer column, a text term on a string column); other terms are left to the filter.
bool KeyCapable(const SimpleDB& db, const SimpleDBTerm& t) {
  // A negative value must be rejected before the cast to size_t, which would turn it into a huge
  // index.
  if (t.resolved < 0 || static_cast<size_t>(t.resolved) >= db.columns().size()) return false;
  uint32_t type = db.columns()[static_cast<size_t>(t.resolved)].type;
  return t.is_int ? type == kDbColumnInt : type == kDbColumnString;
}

}  // namespace

// ---- SimpleDBQuery ----

HRESULT SimpleDBQuery::AddIntTerm(const std::string& column, int32_t op, int32_t value) {
  if (op < kOpLess || op > kOpMatch) return E_NOTIMPL;
  SimpleDBTerm t;
  t.column = column;
  t.op = op;
  t.value = value;
  t.is_int = true;
  terms_.push_back(std::move(t));
  return S_OK;
}

// Text terms take equality, inequality and wildcard match. Ordering operators are refused, so
// ChooseIndex never meets a text term that needs a range start.
HRESULT SimpleDBQuery::AddStringTerm(const std::string& column, int32_t op, const std::string& text) {
  if (op != kOpEqual && op != kOpNotEqual && op != kOpMatch) return E_NOTIMPL;
  SimpleDBTerm t;
  t.column = column;
  t.op = op;
  t.text = text;
  terms_.push_back(std::move(t));
  return S_OK;
}

// Record sets keep a pointer to their query and read its terms while filtering, so clearing them
// also changes what an already open set lets through.
HRESULT SimpleDBQuery::Reset() {
  terms_.clear();
  order_.clear();
  group_.clear();
  return S_OK;
}

HRESULT SimpleDBQuery::AddOrderColumn(const std::string& column) {
  order_.push_back(column);
  return S_OK;
}

HRESULT SimpleDBQuery::AddGroupColumn(const std::string& column) {
  group_.push_back(column);
  return S_OK;
}

// The terms are joined by AND, and a query without terms passes any record. Covered terms are
// skipped because the index prefix already decides them. The fields of the other terms must be
// decoded before the call, which PassesFilter sees to for record sets.
bool SimpleDBQuery::Passes(const std::vector<SimpleDBField>& fields) const {
  for (const SimpleDBTerm& t : terms_) {
    if (t.covered) continue;
    if (!t.is_int) {
      // FieldText converts integer columns too, so a text term on an integer column is compared
      // with the number's text form.
      std::string text = FieldText(*db_, fields, t.resolved);
      bool ok = true;
      switch (t.op) {
        case kOpEqual: ok = CompareFolded(text.c_str(), t.text.c_str(), nullptr) == 0; break;
        case kOpNotEqual: ok = CompareFolded(text.c_str(), t.text.c_str(), nullptr) != 0; break;
        case kOpMatch: ok = WildcardMatch(text, t.text, true); break;
        default: break;
      }
      if (!ok) return false;
    } else {
      int32_t v = FieldInt(*db_, fields, t.resolved);
      bool ok = true;
      switch (t.op) {
        case kOpLess: ok = v < t.value; break;
        case kOpEqual:
        // On integers a match is plain equality. ChooseIndex does not treat it as one, so such a
        // term adds nothing to the search key and stays with the filter.
        case kOpMatch: ok = v == t.value; break;
        case kOpGreater: ok = v > t.value; break;
        case kOpLessEqual: ok = v <= t.value; break;
        case kOpGreaterEqual: ok = v >= t.value; break;
        case kOpNotEqual: ok = v != t.value; break;
        default: break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

// Builds a list of column numbers and looks for an index with just those columns in the same
// order. Finding none is no error: the result is S_OK with found left false. Execute must already
// have resolved the terms and cleared their covered flags.
HRESULT SimpleDBQuery::ChooseIndex(SimpleDBIndexChoice* choice) {
  *choice = SimpleDBIndexChoice();
  const std::vector<SimpleDBIndex>& indexes = db_->indexes();
  // An index must agree in length and order, so columns {1, 2} do not match an index on {1, 2, 3}
  // or {2, 1}. A negative column matches nothing, which keeps unresolved names out of the key.
  auto matches = [&](const std::vector<int32_t>& c) {
    for (const SimpleDBIndex& index : indexes) {
      if (index.size() != c.size()) continue;
      bool same = true;
      for (size_t i = 0; i < c.size() && same; ++i) same = c[i] >= 0 && index[i] == static_cast<uint32_t>(c[i]);
      if (same) return true;
    }
    return false;
  };
  std::vector<int32_t> list;
  // Execute has refused a query with both lists filled, so at most one of them holds names here.
  for (const std::string& name : order_.empty() ? group_ : order_) list.push_back(db_->FindColumn(name));

  // First attempt: the leading equality terms (and the first other term), then the list when
  // every term is an equality. Only the terms whose columns went into C are used: a term after
  // the stop has no place in this key.
  std::vector<int32_t> c;
  std::vector<size_t> used;
  bool all_equal = true;
  for (size_t i = 0; i < terms_.size(); ++i) {
    // The column is added before the test, so the first term that is not a usable equality still
    // becomes the last key column. For a = 1, b < 5, c = 2 the list is {a, b}, and c is left to
    // the filter.
    c.push_back(terms_[i].resolved);
    used.push_back(i);
    if (terms_[i].op != kOpEqual || !KeyCapable(*db_, terms_[i])) {
      all_equal = false;
      break;
    }
  }
  if (all_equal) {
    for (int32_t col : list) {
      // A list column equal to the one just added is not repeated: with a = 1 grouped by a, b the
      // result is {a, b}, not {a, a, b}.
      if (!c.empty() && c.back() == col) continue;
      c.push_back(col);
    }
  }
  if (!matches(c)) {
    // Second attempt: insert term columns before the list while an index still matches.
    c = list;
    // The attempt starts from the list alone, so the terms noted by the first attempt no longer
    // count. Example: order by d, terms b matching a pattern and a = 1, index on {a, d}. The first
    // attempt stops at {b}; here b is passed over and a goes in before d, giving {a, d} with only
    // the term on a in use.
    used.clear();
    size_t inserted = 0;
    for (size_t i = 0; i < terms_.size(); ++i) {
      const SimpleDBTerm& t = terms_[i];
      if (t.op != kOpEqual && t.op != kOpGreater && t.op != kOpGreaterEqual) continue;
      if (!KeyCapable(*db_, t)) continue;
      // Terms go in after those already accepted and ahead of the list. Each one must give an
      // existing index by itself, since a column that gives none is taken out again before the
      // next is tried.
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(inserted), t.resolved);
      if (matches(c)) {
        used.push_back(i);
        ++inserted;
        // A range term ends the run: key parts after it are not held to one value, so a later
        // equality could not extend the common prefix.
        if (t.op != kOpEqual) break;
      } else {
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(inserted));
      }
    }
  }
  // The list may be empty, with no order or group and no term that fits; it must not go on to
  // build a key.
  if (c.empty() || !matches(c)) return S_OK;

  SimpleDBIndex index(c.begin(), c.end());
  std::string key = SimpleDB::IndexKeyHeader(index);
  // The key says where the walk starts, the prefix what its entries must share. For a = 1 and b >=
  // 5 the prefix ends after the part for a, while the key goes on with b = 5, so the walk starts
  // at 5 and runs on through the larger values of b.
  size_t prefix = key.size();
  for (size_t i : used) {
    SimpleDBTerm& t = terms_[i];
    // The first attempt may have put in a term whose kind differs from the column's. It gives no
    // key part and stays uncovered, so the filter decides it.
    if (!KeyCapable(*db_, t)) continue;
    const uint32_t col = static_cast<uint32_t>(t.resolved);
    if (t.op == kOpGreater || t.op == kOpGreaterEqual) {
      // Integer keys are big-endian u32, so negative values sort after every non-negative one.
      // A range whose start is negative therefore begins at the first key of the prefix: it
      // covers the non-negative keys and then the negative ones (the filter keeps the bound).
      int32_t start = t.op == kOpGreater ? static_cast<int32_t>(static_cast<uint32_t>(t.value) + 1u) : t.value;
      if (t.op == kOpGreater && t.value == INT32_MAX) start = INT32_MIN;  // nothing passes; walk stays short
      if (start >= 0) {
        HRESULT hr = db_->AppendKeyPart(&key, col, start, std::string());
        if (Failed(hr)) return hr;
      }
    } else if (t.op == kOpEqual) {
      // The prefix now pins this value, so the filter may skip the term. Only equalities lengthen
      // the prefix.
      t.covered = true;
      HRESULT hr = db_->AppendKeyPart(&key, col, t.value, t.text);
      if (Failed(hr)) return hr;
      prefix = key.size();
    }
  }
  // Index keys are cut at the store's longest key: a search key as long matches every text
  // that begins the same way, so the terms it holds are checked against each record.
  if (key.size() > db_->largest_index_key()) {
    key.resize(db_->largest_index_key());
    // The prefix must not reach past the shortened key, as both are compared from the same buffer.
    // With a limit of 100 bytes, a prefix of 130 becomes 100 and one of 40 stays 40.
    prefix = std::min(prefix, key.size());
    for (size_t i : used) terms_[i].covered = false;
  }
  choice->found = true;
  choice->search_key = std::move(key);
  choice->prefix_length = prefix;
  // Runs over all terms, including those that never entered the key. One uncovered term is enough
  // to turn the filter on; with no terms it stays off.
  for (const SimpleDBTerm& t : terms_) choice->needs_filter |= !t.covered;
  return S_OK;
}

// Resolves the terms, picks a walk and returns the set standing on its first match. The lock is
// held to the end and MoveFirst takes it again, so it has to allow re-entry by the same thread.
HRESULT SimpleDBQuery::Execute(RefPtr<IAttributeSet>* out) {
  ScopedLock hold(db_->lock());
  if (!db_->IsOpen()) return E_NOT_FOUND;
  for (SimpleDBTerm& t : terms_) {
    // The terms outlive a run, so flags and column numbers from an earlier Execute must be worked
    // out anew; a stale covered flag would switch off a term's filter.
    t.covered = false;
    t.resolved = db_->FindColumn(t.column);
  }
  // 1. Order names already fixed by an equality term, or grouped, need no ordering.
  std::vector<std::string> order;
  for (const std::string& name : order_) {
    bool drop = false;
    // With a = 5, all results have the same a, so ordering by a, b is the same as ordering by b,
    // and an index on {a, b} can serve it.
    for (const SimpleDBTerm& t : terms_) drop |= t.op == kOpEqual && t.column == name;
    for (const std::string& g : group_) drop |= g == name;
    if (!drop) order.push_back(name);
  }
  // The shortened list replaces the query's own, so it is also what a later Execute starts from
  // until Reset.
  order_.swap(order);
  // 2.
  if (!order_.empty() && !group_.empty()) return E_NOTIMPL;
  // 3.
  SimpleDBIndexChoice choice;
  HRESULT hr = ChooseIndex(&choice);
  if (Failed(hr)) return hr;
  // 4.
  RefPtr<IAttributeSet> set;
  if (choice.found && !group_.empty()) {
    hr = CreateInto<SimpleDBCountSet, IAttributeSet>(&set, db_, this, choice);
  } else if (choice.found) {
    hr = CreateInto<SimpleDBIndexRangeScan, IAttributeSet>(&set, db_, this, choice);
  } else if (order_.empty() && group_.empty()) {
    // At least one term is needed, and all terms must be on the same resolved column. Otherwise
    // the records themselves are walked. Order and group names are empty in this branch, so either
    // walk is acceptable.
    bool one_column = !terms_.empty() && terms_[0].resolved >= 0;
    for (const SimpleDBTerm& t : terms_) one_column &= t.resolved == terms_[0].resolved;
    bool indexed = false;
    if (one_column) {
      for (const SimpleDBIndex& index : db_->indexes())
        indexed |= index.size() == 1 && index[0] == static_cast<uint32_t>(terms_[0].resolved);
    }
    if (indexed) {
      hr = CreateInto<SimpleDBColumnOrderScan, IAttributeSet>(&set, db_, this,
                                                              static_cast<uint32_t>(terms_[0].resolved));
    } else {
      hr = CreateInto<SimpleDBTableScan, IAttributeSet>(&set, db_, this);
    }
  } else {
    return E_NOTIMPL;
  }
  if (Failed(hr)) return hr;
  // 5.
  *out = set;
  // The set is handed out before the move, so the caller holds it even when the move fails. A
  // query without matches still succeeds, with the set at its end.
  return set->MoveFirst();
}

// ---- SimpleDBRecordSet ----

SimpleDBRecordSet::SimpleDBRecordSet(SimpleDB* db, SimpleDBQuery* query)
    : db_(db), query_(query), cursor_(db->store()) {}

// Prepares a blank record. An id of 0 marks it as new, which Commit uses to write it without old
// index values; until a setter runs, Commit writes nothing.
HRESULT SimpleDBRecordSet::Clear() {
  values_.assign(db_->columns().size(), SimpleDBField());
  ready_.clear();
  old_.clear();
  has_old_ = false;
  changed_ = false;
  id_ = 0;
  at_end_ = false;
  return S_OK;
}

std::string SimpleDBRecordSet::GetFieldName(int32_t index) {
  return ValidColumn(index) ? db_->columns()[static_cast<size_t>(index)].name : std::string();
}

HRESULT SimpleDBRecordSet::GetFieldType(int32_t index, int32_t* type) {
  if (!ValidColumn(index)) return E_OUT_OF_RANGE;
  if (type) *type = DbColumnFieldType(ColumnType(index));
  return S_OK;
}

std::string SimpleDBRecordSet::GetString(int32_t index) {
  if (at_end_) return std::string();
  // Fields are decoded on first use. The sign is tested first because a negative index cast to
  // size_t would become a huge one.
  if (index >= 0) Materialize(static_cast<size_t>(index));
  return FieldText(*db_, values_, index);
}

int32_t SimpleDBRecordSet::GetInt(int32_t index) {
  if (at_end_) return 0;
  if (index >= 0) Materialize(static_cast<size_t>(index));
  return FieldInt(*db_, values_, index);
}

// The pointer leads into the set's own copy of the field, so use it before moving the set or
// changing that field. An empty value gives null with length 0, just as a wrong column does.
const uint8_t* SimpleDBRecordSet::GetBinary(int32_t index, int32_t* length) {
  if (length) *length = 0;
  if (at_end_ || !ValidColumn(index) || ColumnType(index) != kDbColumnBinary ||
      static_cast<size_t>(index) >= values_.size())
    return nullptr;
  Materialize(static_cast<size_t>(index));
  const std::string& b = values_[static_cast<size_t>(index)].bytes;
  if (b.empty()) return nullptr;
  if (length) *length = static_cast<int32_t>(b.size());
  return reinterpret_cast<const uint8_t*>(b.data());
}

void SimpleDBRecordSet::MaterializeAll() {
  for (size_t c = 0; c < ready_.size(); ++c) Materialize(c);
  // With ready_ empty, a repeated call has nothing left to loop over and cannot disturb values a
  // setter has changed since.
  ready_.clear();
}

bool SimpleDBRecordSet::PassesFilter() {
  if (!query_) return true;
  for (const SimpleDBTerm& t : query_->terms())
    if (!t.covered && t.resolved >= 0) Materialize(static_cast<size_t>(t.resolved));
  return query_->Passes(values_);
}

// Setters call this before they write. All fields are decoded first, because the snapshot must
// hold the complete stored record for index maintenance.
void SimpleDBRecordSet::BeforeChange() {
  MaterializeAll();
  if (values_.size() < db_->columns().size()) values_.resize(db_->columns().size());
  // Only the first change takes the snapshot: when a field goes from 1 to 2 to 3, old_ keeps 1,
  // the value the index entries were made from. A new record has no stored values to keep.
  if (id_ > 0 && !has_old_) {
    old_ = values_;
    has_old_ = true;
  }
  changed_ = true;
}

HRESULT SimpleDBRecordSet::SetString(int32_t index, const std::string& text) {
  if (at_end_) return E_FAIL;
  if (!ValidColumn(index) || ColumnType(index) == kDbColumnBinary) return E_NOT_FOUND;
  // Text for an integer column is parsed and goes through SetInt, so the change is recorded there.
  if (ColumnType(index) == kDbColumnInt) return SetInt(index, ParseIntAuto(text));
  BeforeChange();
  values_[static_cast<size_t>(index)].bytes.assign(text.c_str());
  return S_OK;
}

HRESULT SimpleDBRecordSet::SetInt(int32_t index, int32_t value) {
  if (at_end_) return E_FAIL;
  if (!ValidColumn(index) || ColumnType(index) != kDbColumnInt) return E_NOT_FOUND;
  BeforeChange();
  values_[static_cast<size_t>(index)].number = value;
  return S_OK;
}

HRESULT SimpleDBRecordSet::SetBinary(int32_t index, const void* data, int32_t length) {
  if (at_end_) return E_FAIL;
  if (!ValidColumn(index) || ColumnType(index) != kDbColumnBinary) return E_NOT_FOUND;
  // Null data is accepted only with length 0, which stores an empty value.
  if (length < 0 || (length > 0 && !data)) return E_BAD_PARAMETER;
  BeforeChange();
  values_[static_cast<size_t>(index)].bytes.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  return S_OK;
}

HRESULT SimpleDBRecordSet::Commit() {
  // A deleted record (id -1) is not written back under a ghost id.
  if (at_end_ || id_ < 0) return E_FAIL;
  // Hooks run before the changed test, so they are called for an unchanged set too, and a field
  // set by a hook is still written. The first failing hook stops the commit before anything is
  // stored.
  for (IRecordHook* hook : db_->hooks()) {
    HRESULT hr = hook->OnCommit(this);
    if (Failed(hr)) return hr;
  }
  if (!changed_) return S_OK;
  ScopedLock hold(db_->lock());
  MaterializeAll();
  if (values_.size() < db_->columns().size()) values_.resize(db_->columns().size());
  int32_t id = id_;
  // Must be fixed before WriteRecord, which is given the address of id and may fill in the new
  // number. id_ itself changes only once the write has succeeded.
  const bool is_new = id == 0;
  HRESULT hr = db_->WriteRecord(&id, values_);
  if (Failed(hr)) return hr;
  id_ = id;
  // The old values tell the index update which entries the record had before. A new record had
  // none, hence the null.
  hr = db_->UpdateIndexes(id, is_new ? nullptr : (has_old_ ? &old_ : &values_), values_);
  if (Failed(hr)) return hr;
  // The values are now the stored ones: a second Commit compares against them.
  old_.clear();
  has_old_ = false;
  changed_ = false;
  if (db_->FlushOnCommit() && !db_->IsNewDatabase()) return db_->Sync();
  return S_OK;
}

HRESULT SimpleDBRecordSet::DeleteCurrent() {
  ScopedLock hold(db_->lock());
  // Refuses a record not yet stored (id 0) and one already deleted (id -1).
  if (id_ <= 0 || at_end_) return E_NOT_FOUND;
  // Unlike in Commit, hooks run here with the lock held. The record still exists at this point, so
  // a hook can read its fields or stop the deletion by failing.
  for (IRecordHook* hook : db_->hooks()) {
    HRESULT hr = hook->OnDelete(this);
    if (Failed(hr)) return hr;
  }
  // The index keys to remove are those of the stored values, even when a setter has changed
  // the set's copy since the record was loaded.
  if (!has_old_) {
    MaterializeAll();
    old_ = values_;
    has_old_ = true;
  }
  HRESULT hr = db_->DeleteRecord(id_);
  if (Failed(hr)) return hr;
  hr = db_->RemoveFromIndexes(id_, old_);
  if (Failed(hr)) return hr;
  // The set stays on the deleted record and its decoded fields remain readable, but a second
  // delete or a commit now fails.
  id_ = -1;
  changed_ = false;
  if (db_->FlushOnCommit()) return db_->Sync();
  return S_OK;
}

// Scope 0 deletes the current record. Any other scope restarts from the first record, wherever the
// set stands, and deletes each one the query returns. The loop stops at the first failure, and
// nothing here restores the records already deleted.
HRESULT SimpleDBRecordSet::Delete(int32_t scope) {
  if (scope == 0) return DeleteCurrent();
  ScopedLock hold(db_->lock());
  HRESULT hr = MoveFirst();
  while (Succeeded(hr) && !at_end_) {
    hr = DeleteCurrent();
    if (Failed(hr)) break;
    hr = MoveNext();
  }
  return hr;
}

// Each integer or string column gives its number, a length byte and its text, and a byte 0xFF
// closes the key; binary columns are left out. Integer 42 in column 0 and "ab" in column 1 give 00
// 02 '4' '2' 01 02 'a' 'b' FF. At the end of the set, integers read as 0 and strings as empty.
std::string SimpleDBRecordSet::GetKeyText() {
  MaterializeAll();
  std::string out;
  const auto& cols = db_->columns();
  for (size_t c = 0; c < cols.size(); ++c) {
    std::string text;
    if (cols[c].type == kDbColumnInt) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%d", c < values_.size() && !at_end_ ? values_[c].number : 0);
      text = buf;
    } else if (cols[c].type == kDbColumnString) {
      if (c < values_.size() && !at_end_) text = values_[c].bytes.c_str();
      // The length is stored in a single byte, so longer text is cut to 255.
      if (text.size() > 255) text.resize(255);
    } else {
      continue;
    }
    out.push_back(static_cast<char>(c));
    out.push_back(static_cast<char>(text.size()));
    out += text;
  }
  out.push_back(static_cast<char>(0xFF));
  return out;
}

// raw_ must already hold the record. Only the field positions are found here; values_ may still
// carry the previous record's contents, so ready_ is set to 0 for each column to have it decoded
// before use. Uncommitted changes to the previous record are dropped.
void SimpleDBRecordSet::StandOnRaw(int32_t id) {
  db_->ScanRecord(raw_.data(), raw_.size(), &spans_);
  const size_t n = db_->columns().size();
  values_.resize(n);
  ready_.assign(n, 0);
  id_ = id;
  old_.clear();
  has_old_ = false;
  changed_ = false;
  at_end_ = false;
}

HRESULT SimpleDBRecordSet::LoadById(int32_t id) {
  HRESULT hr = db_->ReadRecordBytes(id, &raw_);
  if (Failed(hr)) {
    // Makes the getters return empty values rather than the previous record's fields.
    at_end_ = true;
    return hr;
  }
  StandOnRaw(id);
  return S_OK;
}

void SimpleDBRecordSet::LoadFromBytes(int32_t id, const uint8_t* data, size_t length) {
  // The bytes are copied, so fields can be decoded later without depending on where the cursor
  // stands.
  raw_.assign(data, data + length);
  StandOnRaw(id);
}

// ---- SimpleDBTableScan ----

HRESULT SimpleDBTableScan::MoveFirst() {
  ScopedLock hold(db_->lock());
  HRESULT hr = db_->SeekCursor(&cursor_, RecordPrefix(), RecordPrefix());
  if (Failed(hr)) return StopWith(hr);
  return Walk(false);
}

HRESULT SimpleDBTableScan::MoveNext() {
  ScopedLock hold(db_->lock());
  if (at_end_ && cursor_.AtEnd()) return S_OK;
  return Walk(true);
}

HRESULT SimpleDBTableScan::Walk(bool advance_first) {
  bool advance = advance_first;
  for (;;) {
    if (advance) {
      HRESULT hr = db_->StepCursor(&cursor_, RecordPrefix());  // after records committed since the last step
      if (Failed(hr)) return StopWith(hr);
    }
    // Set before the checks, so that a key skipped with continue is stepped over on the next pass.
    advance = true;
    // The length is tested before the first four bytes are read as the record marker.
    if (cursor_.AtEnd() || cursor_.key_length() < 4 || ReadU32Le(cursor_.key()) != kSimpleDBRecordKey) {
      at_end_ = true;
      return S_OK;
    }
    // A record key is the 4-byte marker followed by a 4-byte id. The counter's key is the marker
    // alone and is passed over quietly.
    if (cursor_.key_length() != 8) {
      if (cursor_.key_length() != 4) db_->MarkInconsistent();  // neither the counter nor a record
      continue;
    }
    LoadFromBytes(static_cast<int32_t>(ReadU32Le(cursor_.key() + 4)), cursor_.value(), cursor_.value_length());
    if (PassesFilter()) return S_OK;
  }
}

// ---- SimpleDBColumnOrderScan ----

SimpleDBColumnOrderScan::SimpleDBColumnOrderScan(SimpleDB* db, SimpleDBQuery* query, uint32_t column)
    : SimpleDBRecordSet(db, query), prefix_(SimpleDB::IndexKeyHeader(SimpleDBIndex{column})) {}

HRESULT SimpleDBColumnOrderScan::MoveFirst() {
  ScopedLock hold(db_->lock());
  HRESULT hr = db_->SeekCursor(&cursor_, prefix_, prefix_);
  if (Failed(hr)) return StopWith(hr);
  positioned_ = true;
  return FromEntry();
}

// From the cursor's entry on: the first entry whose first record passes the filter.
HRESULT SimpleDBColumnOrderScan::FromEntry() {
  for (;; cursor_.Next()) {
    if (cursor_.AtEnd() || !StartsWith(cursor_.key(), cursor_.key_length(), prefix_)) {
      at_end_ = true;
      return S_OK;
    }
    db_->ParseIdArray(cursor_.value(), cursor_.value_length(), &ids_);
    // An entry without ids has no record to stand on, so the walk goes to the next.
    if (ids_.empty()) continue;
    position_ = 0;
    HRESULT hr = LoadById(ids_[0]);
    if (Failed(hr)) return hr;
    if (PassesFilter()) return S_OK;
    HRESULT flush = db_->FlushPending(prefix_);
    if (Failed(flush)) return flush;
  }
}

HRESULT SimpleDBColumnOrderScan::MoveNext() {
  ScopedLock hold(db_->lock());
  // Both tests are needed: a failed LoadById also sets at_end_ while the cursor still stands on an
  // entry, and the walk can then go on with the next id.
  if (at_end_ && cursor_.AtEnd()) return S_OK;
  positioned_ = false;
  // The records after an entry's first share its key; they are filtered too, so that a term the
  // key does not decide (a normalised column, a range bound) holds for every record returned.
  while (++position_ < ids_.size()) {
    HRESULT hr = LoadById(ids_[position_]);
    if (Failed(hr)) return hr;
    if (PassesFilter()) return S_OK;
  }
  HRESULT hr = db_->StepCursor(&cursor_, prefix_);
  if (Failed(hr)) return StopWith(hr);
  return FromEntry();
}

// ---- SimpleDBIndexRangeScan ----

SimpleDBIndexRangeScan::SimpleDBIndexRangeScan(SimpleDB* db, SimpleDBQuery* query, const SimpleDBIndexChoice& choice)
    : SimpleDBRecordSet(db, query),
      search_key_(choice.search_key),
      prefix_length_(choice.prefix_length),
      needs_filter_(choice.needs_filter) {}

// Compares the prefix only, not the whole search key; otherwise a range such as b >= 5 would end
// after the entries for 5.
bool SimpleDBIndexRangeScan::EntryInRange() const {
  return !cursor_.AtEnd() && cursor_.key_length() >= prefix_length_ &&
         std::memcmp(cursor_.key(), search_key_.data(), prefix_length_) == 0;
}

HRESULT SimpleDBIndexRangeScan::MoveFirst() {
  ScopedLock hold(db_->lock());
  HRESULT hr = db_->SeekCursor(&cursor_, std::string_view(search_key_).substr(0, prefix_length_), search_key_);
  if (Failed(hr)) return StopWith(hr);
  positioned_ = true;
  position_ = 0;
  // Cleared before the range test, so an empty range leaves no ids from an earlier walk.
  ids_.clear();
  if (!EntryInRange()) {
    at_end_ = true;
    return S_OK;
  }
  db_->ParseIdArray(cursor_.value(), cursor_.value_length(), &ids_);
  return Settle(false);
}

HRESULT SimpleDBIndexRangeScan::MoveNext() {
  ScopedLock hold(db_->lock());
  // A set that ended through a failed record load still has its cursor in range, so it is allowed
  // to move on to the next id.
  if (at_end_ && (cursor_.AtEnd() || !EntryInRange())) return S_OK;
  positioned_ = false;
  return Settle(true);
}

// Stands on ids_[position_] (the next one when advance is set), going on through the following
// entries, until a record passes the filter or the range ends.
HRESULT SimpleDBIndexRangeScan::Settle(bool advance) {
  for (;;) {
    if (advance) ++position_;
    advance = true;
    // A loop, because an entry may hold no ids. With entries {3, 8}, {} and {11}, leaving 8 steps
    // over the empty entry and loads 11.
    while (position_ >= ids_.size()) {
      HRESULT hr = db_->StepCursor(&cursor_, std::string_view(search_key_).substr(0, prefix_length_));
      if (Failed(hr)) return StopWith(hr);
      if (!EntryInRange()) {
        at_end_ = true;
        return S_OK;
      }
      db_->ParseIdArray(cursor_.value(), cursor_.value_length(), &ids_);
      position_ = 0;
    }
    HRESULT hr = LoadById(ids_[position_]);
    if (Failed(hr)) return hr;
    // When the prefix decides all terms, the record is accepted without decoding any field.
    if (!needs_filter_ || PassesFilter()) return S_OK;
  }
}

// ---- SimpleDBCountSet ----

SimpleDBCountSet::SimpleDBCountSet(SimpleDB* db, SimpleDBQuery* query, const SimpleDBIndexChoice& choice)
    : db_(db), query_(query), search_key_(choice.search_key), needs_filter_(choice.needs_filter), cursor_(db->store()) {
  for (const std::string& name : query->group_columns()) {
    Group g;
    g.name = name;
    g.column = db->FindColumn(name);
    // An unknown group column is treated as a string, so it reads as empty text.
    g.type = g.column >= 0 ? db->columns()[static_cast<size_t>(g.column)].type : kDbColumnString;
    groups_.push_back(std::move(g));
  }
}

HRESULT SimpleDBCountSet::MoveFirst() {
  ScopedLock hold(db_->lock());
  HRESULT hr = db_->SeekCursor(&cursor_, search_key_, search_key_);
  if (Failed(hr)) return StopWith(hr);
  return Settle(false);
}

HRESULT SimpleDBCountSet::MoveNext() {
  ScopedLock hold(db_->lock());
  // Once at the end, the set stays there until MoveFirst.
  if (at_end_) return S_OK;
  HRESULT hr = db_->FlushPending(search_key_);
  if (Failed(hr)) return hr;
  return Settle(true);
}

// One index entry is one group. Entries whose count comes out as 0 are passed over, so a group
// without a passing record is not returned.
HRESULT SimpleDBCountSet::Settle(bool advance) {
  for (;;) {
    if (advance) cursor_.Next();
    advance = true;
    if (cursor_.AtEnd() || !StartsWith(cursor_.key(), cursor_.key_length(), search_key_)) {
      at_end_ = true;
      count_ = 0;
      return S_OK;
    }
    ComputeGroup();
    if (count_ > 0) {
      at_end_ = false;
      return S_OK;
    }
  }
}

// Fills the group values and the count from the cursor's entry. The records of an entry share its
// key, so the first one supplies the values for the whole group.
void SimpleDBCountSet::ComputeGroup() {
  std::vector<int32_t> ids;
  db_->ParseIdArray(cursor_.value(), cursor_.value_length(), &ids);
  count_ = 0;
  for (Group& g : groups_) {
    g.number = 0;
    g.text.clear();
  }
  if (ids.empty()) return;
  // A failed load leaves the group values at 0 and empty, but the counting below still goes ahead.
  if (Failed(db_->LoadRecord(ids[0], &inner_))) {
    OSTAK_TRACE("Can't load expected record %d\n", ids[0]);
  } else {
    for (Group& g : groups_) {
      if (g.column < 0 || static_cast<size_t>(g.column) >= inner_.size()) continue;
      const SimpleDBField& f = inner_[static_cast<size_t>(g.column)];
      if (g.type == kDbColumnInt)
        g.number = f.number;
      else if (g.type == kDbColumnString)
        g.text = f.bytes.c_str();
    }
  }
  // Without a filter the number of ids is the count, and no further record is loaded.
  if (!needs_filter_) {
    count_ = static_cast<int32_t>(ids.size());
    return;
  }
  for (int32_t id : ids) {
    // This overwrites inner_, which is harmless because the group values were copied out above. A
    // record that cannot be loaded is not counted.
    if (Failed(db_->LoadRecord(id, &inner_))) {
      OSTAK_TRACE("Can't load expected record %d\n", id);
      continue;
    }
    if (query_->Passes(inner_)) ++count_;
  }
}

// Group columns take indexes from 0 and the count comes after them: with two groups it is field 2.
// Group names are searched first, so a group column called "count" hides the total by name, though
// its index still reaches it.
int32_t SimpleDBCountSet::FindField(const std::string& key) {
  for (size_t i = 0; i < groups_.size(); ++i)
    if (groups_[i].name == key) return static_cast<int32_t>(i);
  if (key == "count") return static_cast<int32_t>(groups_.size());
  return -1;
}

std::string SimpleDBCountSet::GetFieldName(int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < groups_.size()) return groups_[static_cast<size_t>(index)].name;
  if (index >= 0 && static_cast<size_t>(index) == groups_.size()) return "count";
  return std::string();
}

HRESULT SimpleDBCountSet::GetFieldType(int32_t index, int32_t* type) {
  int32_t t;
  if (index >= 0 && static_cast<size_t>(index) < groups_.size())
    t = DbColumnFieldType(groups_[static_cast<size_t>(index)].type);
  else if (index >= 0 && static_cast<size_t>(index) == groups_.size())
    t = kFieldInt32;
  else
    return E_OUT_OF_RANGE;
  if (type) *type = t;
  return S_OK;
}

std::string SimpleDBCountSet::GetString(int32_t index) {
  // An index equal to the number of groups is valid, as it is the count; only larger ones are
  // refused.
  if (at_end_ || index < 0 || static_cast<size_t>(index) > groups_.size()) return std::string();
  if (static_cast<size_t>(index) < groups_.size() && groups_[static_cast<size_t>(index)].type == kDbColumnString)
    return groups_[static_cast<size_t>(index)].text;
  // The count and the groups that are not strings are printed through GetInt. Sixteen bytes are
  // enough for the longest value, "-2147483648", and its closing zero.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", GetInt(index));
  return buf;
}

int32_t SimpleDBCountSet::GetInt(int32_t index) {
  if (at_end_ || index < 0) return 0;
  if (static_cast<size_t>(index) == groups_.size()) return count_;
  if (static_cast<size_t>(index) < groups_.size() && groups_[static_cast<size_t>(index)].type == kDbColumnInt)
    return groups_[static_cast<size_t>(index)].number;
  return 0;
}

}  // namespace ostak

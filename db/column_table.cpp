// ColumnTable: column storage, the table file (load with every bound checked, save), compaction,
// row lookup and the commit of a changed record in place or as a pending record.
#include "db/column_table.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>

#include "core/collation.h"
#include "core/streams.h"

namespace ostak {
namespace {

// A string column keeps one 32-bit value per row, and its low 24 bits are the offset of the row's
// text in the column's heap. RowTextOffset masks off the rest, and Compact refuses to build a heap
// that 24 bits cannot address.
constexpr uint32_t kOffsetMask = 0xFFFFFF;

// Writes the low byte first whatever the host's byte order, which is the order Get32 reads:
// 0x01020304 is appended as 04 03 02 01.
void Put32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out->append(b, 4);
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bounded reader over the loaded file.
struct FileReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  // Cannot wrap, because U32 and Take move pos only after checking that the bytes are there, so
  // pos stays at or below size.
  size_t left() const { return size - pos; }
  bool U32(uint32_t* v) {
    if (left() < 4) return false;
    *v = Get32(data + pos);
    pos += 4;
    return true;
  }
  // Returns a pointer into the loaded data, not a copy, or nullptr with pos unmoved when fewer
  // than n bytes are left. The count is 64 bits wide so that callers can pass a product such as
  // rows * 4 without it wrapping to a small number that would pass the check.
  const uint8_t* Take(uint64_t n) {
    if (n > left()) return nullptr;
    const uint8_t* p = data + pos;
    pos += static_cast<size_t>(n);
    return p;
  }
};

// Brings a number to the value its column can hold, so that it compares equal to what LoadInt
// later reads back: 300 becomes 44 in a kColumnUInt8 column, and 40000 becomes -25536 in a
// kColumnInt16 column.
int32_t Truncate(uint32_t type, int32_t v) {
  switch (type) {
    case kColumnUInt8: return static_cast<uint8_t>(v);
    case kColumnInt16: return static_cast<int16_t>(v);
    default: return v;
  }
}

// Bytes per row of an integer column; 0 for strings and blobs, whose rows are held as offsets into
// a heap.
size_t IntWidth(uint32_t type) {
  switch (type) {
    case kColumnInt32: return 4;
    case kColumnUInt8: return 1;
    case kColumnInt16: return 2;
    default: return 0;
  }
}

// Narrows v to the column's width as it stores it. The row is not checked, so the array must
// already have room for it; Compact uses this to fill new arrays and TryCommitInPlace to overwrite
// a stored row.
void StoreInt(void* values, uint32_t type, uint32_t row, int32_t v) {
  switch (type) {
    case kColumnInt32: static_cast<int32_t*>(values)[row] = v; break;
    case kColumnUInt8: static_cast<uint8_t*>(values)[row] = static_cast<uint8_t>(v); break;
    case kColumnInt16: static_cast<int16_t*>(values)[row] = static_cast<int16_t>(v); break;
    default: break;
  }
}

int32_t LoadInt(const void* values, uint32_t type, uint32_t row) {
  switch (type) {
    case kColumnInt32: return static_cast<const int32_t*>(values)[row];
    case kColumnUInt8: return static_cast<const uint8_t*>(values)[row];
    case kColumnInt16: return static_cast<const int16_t*>(values)[row];
    default: return 0;
  }
}

// Relies on kColumnInt16 being the highest type value. A type added above it would be refused by
// AddColumn and by LoadFromBuffer until this test includes it.
bool KnownType(uint32_t type) { return type <= kColumnInt16; }

uint32_t DefaultClock() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

// ---- ColumnTableRecordValue ----

ColumnTableRecordValue::ColumnTableRecordValue(ColumnTable* table, int32_t key)
    : table_(table), key_(key), slots_(table->columns().size()) {}

// Rebuilds packed_ from the slots, column by column in table order and without any type marks, so
// the bytes can only be read back by Unpack against the same columns. It also normalizes the slots
// themselves: strings are cut at their first NUL and small integers narrowed, which keeps the
// record in memory equal to what a later load would give.
void ColumnTableRecordValue::Pack() {
  const auto& columns = table_->columns();
  slots_.resize(columns.size());
  packed_.clear();
  // Pads with zero bytes to a multiple of four counted from the start of the record. A
  // kColumnUInt8 followed by a kColumnInt32 takes byte 0 for the first, padding at 1 to 3 and the
  // number at 4 to 7. Unpack must round up at the same columns or the two drift apart.
  auto align4 = [this] { packed_.resize((packed_.size() + 3) & ~size_t{3}, '\0'); };
  for (size_t i = 0; i < columns.size(); ++i) {
    Slot& s = slots_[i];
    switch (columns[i].type) {
      case kColumnInt32:
        align4();
        Put32(&packed_, static_cast<uint32_t>(s.number));
        break;
      case kColumnString:
        // An embedded NUL would end the text early for Unpack and shift every column after it, so
        // the slot is cut to the part that can be stored.
        s.bytes.resize(std::strlen(s.bytes.c_str()));
        packed_.append(s.bytes);
        packed_.push_back('\0');
        break;
      case kColumnBlob:
        align4();
        Put32(&packed_, static_cast<uint32_t>(s.bytes.size()));
        packed_.append(s.bytes);
        break;
      case kColumnUInt8:
        s.number = Truncate(kColumnUInt8, s.number);
        packed_.push_back(static_cast<char>(s.number));
        break;
      case kColumnInt16:
        s.number = Truncate(kColumnInt16, s.number);
        packed_.push_back(static_cast<char>(s.number));
        packed_.push_back(static_cast<char>(s.number >> 8));
        break;
      default: break;
    }
  }
}

// Reads the layout Pack writes. Data that ends early or makes no sense stops the walk without an
// error: the columns read so far keep their values and the rest stay as default slots. The raw
// bytes are kept in packed_ either way, so a record that is loaded and not committed again is
// saved back byte for byte.
void ColumnTableRecordValue::Unpack(const uint8_t* data, size_t length) {
  const auto& columns = table_->columns();
  slots_.assign(columns.size(), Slot{});
  packed_.assign(reinterpret_cast<const char*>(data), length);
  size_t pos = 0;
  auto align4 = [&pos] { pos = (pos + 3) & ~size_t{3}; };
  for (size_t i = 0; i < columns.size(); ++i) {
    Slot& s = slots_[i];
    switch (columns[i].type) {
      case kColumnInt32:
        align4();
        // Alignment can carry pos past the end, for example from 5 to 8 in a record of 5 bytes.
        // Testing pos first keeps length - pos from wrapping to a huge value.
        if (pos > length || length - pos < 4) return;
        s.number = static_cast<int32_t>(Get32(data + pos));
        pos += 4;
        break;
      case kColumnString: {
        if (pos >= length) return;
        // The search is limited to the bytes of this record, so a text without its NUL is refused
        // rather than read on into whatever follows.
        const void* nul = std::memchr(data + pos, 0, length - pos);
        if (!nul) return;
        size_t n = static_cast<const uint8_t*>(nul) - (data + pos);
        s.bytes.assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n + 1;
        break;
      }
      case kColumnBlob: {
        align4();
        if (pos > length || length - pos < 4) return;
        int32_t n = static_cast<int32_t>(Get32(data + pos));
        pos += 4;
        // The length is read as signed, so one of 0x80000000 or more shows up as negative and is
        // refused before it is converted to size_t.
        if (n < 0 || n > kColumnTableMaxPackedBlob || static_cast<size_t>(n) > length - pos) return;
        s.bytes.assign(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        break;
      }
      case kColumnUInt8:
        if (pos >= length) return;
        s.number = data[pos++];
        break;
      case kColumnInt16:
        if (pos > length || length - pos < 2) return;
        // The two bytes are joined as an int, low byte first, and the cast restores the sign: FF
        // FF gives -1, not 65535.
        s.number = static_cast<int16_t>(data[pos] | data[pos + 1] << 8);
        pos += 2;
        break;
      default: return;
    }
  }
}

// ---- ColumnTable ----

ColumnTable::ColumnTable(uint32_t parameter1, uint32_t parameter2, const ColumnTableAllocator* allocator)
    : parameter1_(parameter1), parameter2_(parameter2), allocator_(ResolveColumnTableAllocator(allocator)) {}

ColumnTable::~ColumnTable() { Clear(); }

// Returns the arrays to the allocator they came from and resets the struct, so freeing the same
// Storage again does nothing. Null members are skipped, which lets callers use it on a column that
// was only partly built.
void ColumnTable::FreeStorage(Storage* s) {
  if (s->sorted) allocator_->Free(s->sorted);
  if (s->values) allocator_->Free(s->values);
  if (s->heap) allocator_->Free(s->heap);
  *s = Storage{};
}

// Goes back to a table with no columns and no rows. Compare functions set with SetColumnCompare go
// with the columns, so they have to be set again after a load, which starts by calling this.
void ColumnTable::Clear() {
  for (Storage& s : storage_) FreeStorage(&s);
  storage_.clear();
  columns_.clear();
  deleted_.clear();
  pending_.clear();
  row_count_ = 0;
  next_row_key_ = 0;
}

// Columns can be added only while the table holds no rows and no pending records, because existing
// storage and packed records are laid out for the current column list. A name may not contain a
// space, since the table file uses a space to end each name.
HRESULT ColumnTable::AddColumn(const std::string& name, uint32_t type, uint32_t flags) {
  if (row_count_ != 0 || !pending_.empty()) return E_FAIL;
  if (!KnownType(type) || name.empty() || name.find(' ') != std::string::npos) return E_INVALIDARG;
  columns_.push_back(ColumnTableColumn{name, type, flags, nullptr});
  storage_.push_back(Storage{});
  return S_OK;
}

// Compares names exactly and returns the first match, or -1 when there is none.
int32_t ColumnTable::FindColumn(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// Only changes which function later comparisons use; the heap already stored keeps its order. The
// next Compact notices if that order no longer fits and sorts the texts again. An index out of
// range is ignored.
void ColumnTable::SetColumnCompare(int32_t column, ColumnCompareFn compare) {
  if (column < 0 || static_cast<size_t>(column) >= columns_.size()) return;
  columns_[column].compare = compare;
}

ColumnCompareFn ColumnTable::CompareOf(int32_t column) const {
  ColumnCompareFn fn = columns_[column].compare;
  return fn ? fn : &CompareFoldedDefault;
}

// Adds up the data held by the columns and the packed pending records. It is not the size of the
// saved file, since headers, names, offset arrays and the deleted bitmap are left out. The sum is
// made in 64 bits and capped at UINT32_MAX instead of wrapping.
uint32_t ColumnTable::GetDataSize() const {
  uint64_t total = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    switch (columns_[i].type) {
      case kColumnInt32: total += uint64_t{row_count_} * 4; break;
      case kColumnString: total += uint64_t{storage_[i].heap_size} + row_count_; break;
      case kColumnBlob: total += storage_[i].heap_size; break;
      case kColumnUInt8: total += row_count_; break;
      case kColumnInt16: total += uint64_t{row_count_} * 2; break;
      default: break;
    }
  }
  for (const auto& [key, value] : pending_) total += value->packed().size();
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

int32_t ColumnTable::RowInt(int32_t column, uint32_t row) const {
  return LoadInt(storage_[column].values, columns_[column].type, row);
}

uint32_t ColumnTable::RowTextOffset(int32_t column, uint32_t row) const {
  return static_cast<const uint32_t*>(storage_[column].values)[row] & kOffsetMask;
}

const char* ColumnTable::RowText(int32_t column, uint32_t row) const {
  return storage_[column].heap + RowTextOffset(column, row);
}

// A blob column holds one offset more than it has rows, so the end of a row is the start of the
// next and the last row needs no special case. Offsets 0, 3, 3, 7 describe three rows of 3, 0 and
// 4 bytes. The offsets must not descend, or the length would wrap.
const uint8_t* ColumnTable::RowBlob(int32_t column, uint32_t row, uint32_t* length) const {
  const uint32_t* offsets = static_cast<const uint32_t*>(storage_[column].values);
  *length = offsets[row + 1] - offsets[row];
  return reinterpret_cast<const uint8_t*>(storage_[column].heap) + offsets[row];
}

// Counts a row outside the stored range as deleted, so callers need no range check of their own;
// GetRowRecord relies on this to send such keys to the pending records. An empty bitmap means that
// no stored row is deleted. Row 10 is bit 2 of byte 1.
bool ColumnTable::IsRowDeleted(int64_t row) const {
  if (row < 0 || row >= row_count_) return true;
  if (deleted_.empty()) return false;
  return (deleted_[static_cast<size_t>(row) / 8] >> (row & 7)) & 1;
}

// Deletes the row in both places it can live: the bit hides the stored values and the erase drops
// a pending record with the same key. The bitmap is created on the first deletion. A key outside
// the stored rows only loses its pending record.
void ColumnTable::MarkRowDeleted(int32_t row) {
  if (row >= 0 && static_cast<uint32_t>(row) < row_count_) {
    if (deleted_.empty()) deleted_.assign((row_count_ + 7) / 8, 0);
    deleted_[static_cast<size_t>(row) / 8] |= static_cast<uint8_t>(1u << (row & 7));
  }
  pending_.erase(row);
}

// The deleted bit is looked at first because a stored row replaced by a pending record also has it
// set. A pending record is returned itself, not as a copy, so changes to its slots are seen by
// every holder. With create, a key with no record gets a blank one that enters the table only
// through CommitRecord.
RefPtr<ColumnTableRecordValue> ColumnTable::GetRowRecord(int32_t row, bool create) {
  if (IsRowDeleted(row)) {
    auto it = pending_.find(row);
    if (it != pending_.end()) return it->second;
    if (!create) return nullptr;
    return RefPtr<ColumnTableRecordValue>(new ColumnTableRecordValue(this, row));
  }
  // A live stored row is copied out into a new record, so editing it leaves the table alone until
  // it is committed.
  RefPtr<ColumnTableRecordValue> value(new ColumnTableRecordValue(this, row));
  auto& slots = value->slots();
  uint32_t r = static_cast<uint32_t>(row);
  for (size_t i = 0; i < columns_.size(); ++i) {
    int32_t c = static_cast<int32_t>(i);
    switch (columns_[i].type) {
      case kColumnString: slots[i].bytes = RowText(c, r); break;
      case kColumnBlob: {
        uint32_t n = 0;
        const uint8_t* p = RowBlob(c, r, &n);
        slots[i].bytes.assign(reinterpret_cast<const char*>(p), n);
        break;
      }
      default: slots[i].number = RowInt(c, r); break;
    }
  }
  return value;
}

// Builds the list of row numbers in ascending order of their values. The values come from s and
// the count from the argument, not from the table's own members, because Load and Compact call
// this before the new rows have become the table's. With no rows it succeeds and leaves sorted
// null.
bool ColumnTable::BuildSortedIndex(int32_t column, Storage* s, uint32_t rows) {
  if (rows == 0) return true;
  auto* index = static_cast<uint32_t*>(allocator_->Allocate(size_t{rows} * 4));
  if (!index) return false;
  std::iota(index, index + rows, 0u);
  const void* values = s->values;
  uint32_t type = columns_[column].type;
  // Starting from 0, 1, 2 and so on, a stable sort leaves equal values in row order, the tie rule
  // FixSortedEntry and the merge in Compact also keep.
  std::stable_sort(index, index + rows,
                   [&](uint32_t a, uint32_t b) { return LoadInt(values, type, a) < LoadInt(values, type, b); });
  s->sorted = index;
  return true;
}

// Moves one row's entry of a sorted index to where its (new) value belongs; equal values stay in
// row order.
void ColumnTable::FixSortedEntry(int32_t column, uint32_t row) {
  // The new value must be stored before this runs. The entry is looked up by row number from the
  // front, since the order no longer fits the old place. With values 5, 3, 9 the index is 1, 0, 2;
  // when row 1 becomes 7, taking it out leaves 0, 2, and the search puts it between them: 0, 1, 2.
  uint32_t* index = storage_[column].sorted;
  if (!index || row_count_ == 0) return;
  uint32_t* end = index + row_count_;
  uint32_t* at = std::find(index, end, row);
  if (at == end) return;
  std::move(at + 1, end, at);
  --end;
  int32_t v = RowInt(column, row);
  // Searches the remaining entries, which are still in order, by value and then by row number. The
  // second parameter is not needed because v and row are captured.
  uint32_t* pos = std::lower_bound(index, end, row, [&](uint32_t probe, uint32_t) {
    int32_t pv = RowInt(column, probe);
    return pv < v || (pv == v && probe < row);
  });
  std::move_backward(pos, end, end + 1);
  *pos = row;
}

// Overwrites a stored row if nothing has to grow: each string must already be in its column's heap
// and each blob must keep its length. The first loop only checks and the second only writes, so a
// refusal leaves the row untouched. The key must be that of a stored row; CommitRecord makes sure
// of it.
bool ColumnTable::TryCommitInPlace(ColumnTableRecordValue* value) {
  auto& slots = value->slots();
  uint32_t row = static_cast<uint32_t>(value->key());
  if (slots.size() != columns_.size()) return false;
  std::vector<uint32_t> offsets(columns_.size(), 0);
  for (size_t i = 0; i < columns_.size(); ++i) {
    int32_t c = static_cast<int32_t>(i);
    if (columns_[i].type == kColumnString) {
      // A text that compares equal counts as found even when its bytes differ, and the row then
      // takes the text as the heap spells it.
      int64_t found = FindInStringBlock(storage_[i].heap, storage_[i].heap_size, slots[i].bytes.c_str());
      if (found < 0) return false;
      offsets[i] = static_cast<uint32_t>(found);
    } else if (columns_[i].type == kColumnBlob) {
      uint32_t n = 0;
      RowBlob(c, row, &n);
      // Another length would move the start of every later row in the heap, so the record becomes
      // pending instead.
      if (n != slots[i].bytes.size()) return false;
    }
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    int32_t c = static_cast<int32_t>(i);
    Storage& s = storage_[i];
    uint32_t type = columns_[i].type;
    if (type == kColumnString) {
      static_cast<uint32_t*>(s.values)[row] = offsets[i];
    } else if (type == kColumnBlob) {
      uint32_t n = 0;
      auto* dst = const_cast<uint8_t*>(RowBlob(c, row, &n));
      if (n) std::memcpy(dst, slots[i].bytes.data(), n);
    } else {
      int32_t v = Truncate(type, slots[i].number);
      // Compared before the write, so a number that stays the same does not cost a search through
      // the sorted index.
      bool changed = RowInt(c, row) != v;
      StoreInt(s.values, type, row, v);
      if (changed && s.sorted) FixSortedEntry(c, row);
    }
  }
  // The row may have been standing behind a pending record. Now that its stored values are current
  // again, the bit is cleared and the pending record dropped, or the row would be hidden or
  // counted twice.
  if (!deleted_.empty()) deleted_[row / 8] &= static_cast<uint8_t>(~(1u << (row & 7)));
  pending_.erase(value->key());
  return true;
}

// Tries the stored row first and otherwise enters the record as pending, packed and ready for
// saving. For a stored row the deleted bit is then set, so the old values are passed over until
// Compact merges the record in. New keys and negative keys always become pending.
void ColumnTable::CommitRecord(const RefPtr<ColumnTableRecordValue>& value) {
  int32_t key = value->key();
  bool stored = key >= 0 && static_cast<uint32_t>(key) < row_count_;
  if (stored && TryCommitInPlace(value.get())) return;
  value->Pack();
  value->MarkCommitted();
  pending_[key] = value;
  if (stored) {
    // Only the bit: the row's pending entry is the record just entered.
    if (deleted_.empty()) deleted_.assign((row_count_ + 7) / 8, 0);
    deleted_[static_cast<size_t>(key) / 8] |= static_cast<uint8_t>(1u << (key & 7));
  }
}

// ---- table file ----

HRESULT ColumnTable::Load(IDataStream* stream, bool check_parameter2) {
  std::string data;
  char buffer[0x10000];
  uint32_t stalls = 0;
  // Reads the whole stream into memory before parsing. Bytes that come with S_FALSE are still
  // appended, as the append precedes the test. Successful reads of zero bytes are tolerated up to
  // a limit in a row; after that the data so far is parsed, and LoadFromBuffer rejects it if it is
  // cut short.
  for (;;) {
    uint32_t n = 0;
    HRESULT hr = stream->Read(buffer, sizeof buffer, &n);
    if (hr < 0) {
      Clear();
      return hr;
    }
    data.append(buffer, n);
    if (hr == S_FALSE) break;
    if (n == 0 && ++stalls >= kMaxStalledCalls) break;
    if (n != 0) stalls = 0;
  }
  return LoadFromBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), check_parameter2);
}

// Parses in the exact order SaveToString writes: header, columns, names, pending records, row
// data, deleted bitmap, trailer. Counts are held against the bytes left before anything is sized
// by them. On any failure the table ends up with no columns or rows, not half loaded.
HRESULT ColumnTable::LoadFromBuffer(const uint8_t* data, size_t size, bool check_parameter2) {
  Clear();
  FileReader in{data, size};
  auto fail = [this](HRESULT hr) {
    Clear();
    return hr;
  };
  uint32_t version = 0, stamp = 0;
  if (!in.U32(&version)) return fail(E_END_OF_FILE);
  if (version != kColumnTableFileVersion) return fail(E_CORRUPT_DATA);
  if (!in.U32(&stamp)) return fail(E_END_OF_FILE);

  uint32_t p1 = 0, p2 = 0, count = 0;
  if (!in.U32(&p1) || !in.U32(&p2) || !in.U32(&count)) return fail(E_END_OF_FILE);
  if (p1 != parameter1_) return fail(E_CORRUPT_DATA);
  if (check_parameter2 && p2 != parameter2_) return fail(E_CORRUPT_DATA);
  parameter2_ = p2;
  // Each column takes eight bytes, so this bounds the loop by the size of the file and also
  // guarantees that the two reads inside it succeed, which is why their results are not tested.
  if (count > in.left() / 8) return fail(E_END_OF_FILE);
  for (uint32_t i = 0; i < count; ++i) {
    ColumnTableColumn column;
    in.U32(&column.type);
    in.U32(&column.flags);
    if (!KnownType(column.type)) return fail(E_CORRUPT_DATA);
    columns_.push_back(column);
    storage_.push_back(Storage{});
  }
  uint32_t names_length = 0;
  if (!in.U32(&names_length)) return fail(E_END_OF_FILE);
  const uint8_t* names = in.Take(names_length);
  if (!names) return fail(E_END_OF_FILE);
  {
    size_t column = 0, start = 0;
    // Each name ends at a space, so "id name " gives two names. Names beyond the column count are
    // ignored, and columns the list does not reach keep an empty name.
    for (size_t i = 0; i < names_length && column < count; ++i) {
      if (names[i] == ' ') {
        columns_[column++].name.assign(reinterpret_cast<const char*>(names + start), i - start);
        start = i + 1;
      }
    }
  }

  uint32_t pending_count = 0;
  if (!in.U32(&pending_count)) return fail(E_END_OF_FILE);
  // A record takes at least eight bytes, its key and its length, so a larger count cannot be true.
  if (pending_count > in.left() / 8) return fail(E_END_OF_FILE);
  for (uint32_t i = 0; i < pending_count; ++i) {
    uint32_t key = 0, length = 0;
    if (!in.U32(&key) || !in.U32(&length)) return fail(E_END_OF_FILE);
    const uint8_t* bytes = in.Take(length);
    if (!bytes) return fail(E_END_OF_FILE);
    RefPtr<ColumnTableRecordValue> value(new ColumnTableRecordValue(this, static_cast<int32_t>(key)));
    // Needs the columns to be in place already, since they tell Unpack how to divide the bytes.
    value->Unpack(bytes, length);
    value->MarkCommitted();
    pending_[static_cast<int32_t>(key)] = value;
  }

  uint32_t next_key = 0, rows = 0;
  if (!in.U32(&next_key) || !in.U32(&rows)) return fail(E_END_OF_FILE);
  // Rows are held by their columns; without a column nothing in the file backs the count, and a
  // few bytes could claim four billion rows for every later walk and compaction.
  if (rows > 0 && count == 0) return fail(E_CORRUPT_DATA);
  if (rows > 0) {
    for (uint32_t i = 0; i < count; ++i) {
      Storage& s = storage_[i];
      uint32_t type = columns_[i].type;
      if (IsColumnIntType(type)) {
        // The bytes are claimed from the file before memory is requested, so an allocation is
        // never larger than what the file really holds.
        const uint8_t* p = in.Take(uint64_t{rows} * IntWidth(type));
        if (!p) return fail(E_END_OF_FILE);
        s.values = allocator_->Allocate(size_t{rows} * IntWidth(type));
        if (!s.values) return fail(E_OUTOFMEMORY);
        // The file is little-endian, like this host.
        std::memcpy(s.values, p, size_t{rows} * IntWidth(type));
      } else if (type == kColumnString) {
        uint32_t heap_size = 0;
        if (!in.U32(&heap_size)) return fail(E_END_OF_FILE);
        const uint8_t* offsets = in.Take(uint64_t{rows} * 4);
        if (!offsets) return fail(E_END_OF_FILE);
        const uint8_t* heap = in.Take(heap_size);
        if (!heap) return fail(E_END_OF_FILE);
        // Every row must point at a text inside the heap, and the heap's last text must end.
        if (heap_size == 0 || heap[heap_size - 1] != 0) return fail(E_CORRUPT_DATA);
        for (uint32_t r = 0; r < rows; ++r) {
          if (Get32(offsets + size_t{r} * 4) >= heap_size) return fail(E_CORRUPT_DATA);
        }
        s.values = allocator_->Allocate(size_t{rows} * 4);
        s.heap = static_cast<char*>(allocator_->Allocate(heap_size));
        // Both pointers already belong to storage_, so when only one allocation succeeded the
        // Clear inside fail frees it.
        if (!s.values || !s.heap) return fail(E_OUTOFMEMORY);
        std::memcpy(s.values, offsets, size_t{rows} * 4);
        std::memcpy(s.heap, heap, heap_size);
        s.heap_size = heap_size;
      } else {  // blob
        const uint8_t* offsets = in.Take((uint64_t{rows} + 1) * 4);
        if (!offsets) return fail(E_END_OF_FILE);
        uint32_t previous = Get32(offsets);
        for (uint32_t r = 1; r <= rows; ++r) {
          uint32_t o = Get32(offsets + size_t{r} * 4);
          // Descending offsets would make the length computed by RowBlob wrap. As they only rise,
          // the last one is both the largest and the size of the data.
          if (o < previous) return fail(E_CORRUPT_DATA);
          previous = o;
        }
        uint32_t data_size = previous;
        const uint8_t* blob = in.Take(data_size);
        if (!blob) return fail(E_END_OF_FILE);
        s.values = allocator_->Allocate((size_t{rows} + 1) * 4);
        if (!s.values) return fail(E_OUTOFMEMORY);
        std::memcpy(s.values, offsets, (size_t{rows} + 1) * 4);
        if (data_size) {
          s.heap = static_cast<char*>(allocator_->Allocate(data_size));
          if (!s.heap) return fail(E_OUTOFMEMORY);
          std::memcpy(s.heap, blob, data_size);
        }
        s.heap_size = data_size;
      }
      if (IsColumnIntType(type) && (columns_[i].flags & kColumnSorted) &&
          !BuildSortedIndex(static_cast<int32_t>(i), &s, rows)) {
        return fail(E_OUTOFMEMORY);
      }
    }
  }
  // Set once every column has its arrays, as the row accessors trust this count without looking at
  // the arrays.
  row_count_ = rows;

  uint32_t bitmap_length = 0;
  if (!in.U32(&bitmap_length)) return fail(E_END_OF_FILE);
  if (bitmap_length > kColumnTableMaxBitmap) return fail(E_CORRUPT_DATA);
  // The bitmap is either absent or exactly one bit per row, rounded up to bytes: 10 rows need 2
  // bytes. IsRowDeleted indexes it by row with no further check, so a shorter one cannot be
  // accepted.
  if (bitmap_length != 0 && bitmap_length != (uint64_t{rows} + 7) / 8) return fail(E_CORRUPT_DATA);
  const uint8_t* bitmap = in.Take(bitmap_length);
  if (!bitmap) return fail(E_END_OF_FILE);
  deleted_.assign(bitmap, bitmap + bitmap_length);

  uint32_t trailer = 0;
  if (!in.U32(&trailer)) return fail(E_END_OF_FILE);
  // The file ends with the same stamp it began with, so a mismatch shows that the beginning and
  // end were not written together.
  if (trailer != stamp) return fail(E_CORRUPT_DATA);

  // A pending record of a stored row stands for that row, and no new key may meet an existing
  // record.
  uint64_t next = std::max(next_key, rows);
  for (const auto& [key, value] : pending_) {
    if (key >= 0 && static_cast<uint32_t>(key) < rows) {
      if (deleted_.empty()) deleted_.assign((rows + 7) / 8, 0);
      deleted_[static_cast<size_t>(key) / 8] |= static_cast<uint8_t>(1u << (key & 7));
    }
    // With 5 rows, a saved next key of 3 and a pending record under key 9, the next key becomes
    // 10. The sum is made in 64 bits and then capped, because keys are signed 32-bit numbers.
    if (key >= 0) next = std::max<uint64_t>(next, uint64_t(key) + 1);
  }
  next_row_key_ = static_cast<uint32_t>(std::min<uint64_t>(next, INT32_MAX));
  return S_OK;
}

// Writes the fields in the order LoadFromBuffer expects; a change to one needs the same change in
// the other. Pending records are written from their packed bytes, so an edit to a record's slots
// reaches the file only after CommitRecord has packed it again. Sorted indexes are not written, as
// loading rebuilds them.
std::string ColumnTable::SaveToString() {
  std::string out;
  uint32_t stamp = (clock_ ? clock_ : &DefaultClock)();
  Put32(&out, kColumnTableFileVersion);
  Put32(&out, stamp);
  Put32(&out, parameter1_);
  Put32(&out, parameter2_);
  Put32(&out, static_cast<uint32_t>(columns_.size()));
  std::string names;
  for (const auto& c : columns_) {
    Put32(&out, c.type);
    Put32(&out, c.flags);
    names += c.name;
    names += ' ';
  }
  Put32(&out, static_cast<uint32_t>(names.size()));
  out += names;
  Put32(&out, static_cast<uint32_t>(pending_.size()));
  for (const auto& [key, value] : pending_) {
    Put32(&out, static_cast<uint32_t>(key));
    Put32(&out, static_cast<uint32_t>(value->packed().size()));
    out += value->packed();
  }
  Put32(&out, next_row_key_);
  Put32(&out, row_count_);
  if (row_count_ > 0) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Storage& s = storage_[i];
      uint32_t type = columns_[i].type;
      if (IsColumnIntType(type)) {
        out.append(static_cast<const char*>(s.values), size_t{row_count_} * IntWidth(type));
      } else if (type == kColumnString) {
        Put32(&out, s.heap_size);
        out.append(static_cast<const char*>(s.values), size_t{row_count_} * 4);
        out.append(s.heap, s.heap_size);
      } else {
        out.append(static_cast<const char*>(s.values), (size_t{row_count_} + 1) * 4);
        if (s.heap_size) out.append(s.heap, s.heap_size);
      }
    }
  }
  Put32(&out, static_cast<uint32_t>(deleted_.size()));
  out.append(reinterpret_cast<const char*>(deleted_.data()), deleted_.size());
  Put32(&out, stamp);
  return out;
}

HRESULT ColumnTable::Save(IDataStream* stream) {
  std::string file = SaveToString();
  // WriteFully is given a 32-bit length, so a larger file is refused before anything is written.
  if (file.size() > UINT32_MAX) return E_FAIL;
  return WriteFully(stream, file.data(), static_cast<uint32_t>(file.size()));
}

// ---- compaction ----

HRESULT ColumnTable::Compact(IProgressSink* progress) {
  // Rewrites the table as the rows not deleted, in row order, followed by the pending records. Row
  // keys change: of 5 rows with row 1 deleted and row 3 pending, rows 0, 2, 4 become 0, 1, 2 and
  // the pending record becomes 3. Everything is built in fresh while the old storage stays in
  // place, so a failure leaves the table as it was.
  const uint32_t column_count = static_cast<uint32_t>(columns_.size());
  std::vector<uint32_t> kept;
  kept.reserve(row_count_);
  for (uint32_t r = 0; r < row_count_; ++r) {
    if (!IsRowDeleted(r)) kept.push_back(r);
  }
  std::vector<ColumnTableRecordValue*> added;
  added.reserve(pending_.size());
  // Plain pointers are enough here because pending_ keeps its references until the new storage has
  // been installed.
  for (const auto& [key, value] : pending_) added.push_back(value.get());
  uint64_t total = uint64_t{kept.size()} + added.size();
  // Positions become row keys, which are signed 32-bit numbers.
  if (total > INT32_MAX) return E_OUTOFMEMORY;
  const uint32_t rows = static_cast<uint32_t>(total);

  std::vector<Storage> fresh(column_count);
  std::vector<uint32_t> new_position;  // old row -> new position, for the sorted indexes
  auto abandon = [&] {
    for (Storage& s : fresh) FreeStorage(&s);
    return E_OUTOFMEMORY;
  };
  for (uint32_t i = 0; i < column_count; ++i) {
    if (progress) progress->Progress(i, column_count + 1);
    const int32_t c = static_cast<int32_t>(i);
    const uint32_t type = columns_[i].type;
    Storage& s = fresh[i];
    if (rows == 0) continue;
    if (IsColumnIntType(type)) {
      s.values = allocator_->Allocate(size_t{rows} * IntWidth(type));
      if (!s.values) return abandon();
      uint32_t at = 0;
      for (uint32_t r : kept) StoreInt(s.values, type, at++, RowInt(c, r));
      for (auto* v : added) StoreInt(s.values, type, at++, v->slots()[i].number);
      if (columns_[i].flags & kColumnSorted) {
        const uint32_t* old_index = storage_[i].sorted;
        if (!old_index || row_count_ == 0) {
          if (!BuildSortedIndex(c, &s, rows)) return abandon();
        } else {
          // The kept rows in their index order are sorted already: merge the pending values in.
          s.sorted = static_cast<uint32_t*>(allocator_->Allocate(size_t{rows} * 4));
          if (!s.sorted) return abandon();
          // Shared by all sorted columns and filled when the first one needs it. UINT32_MAX marks
          // a dropped row and cannot be a real position, since the total is at most INT32_MAX.
          if (new_position.empty()) {
            new_position.assign(row_count_, UINT32_MAX);
            for (uint32_t k = 0; k < kept.size(); ++k) new_position[kept[k]] = k;
          }
          std::vector<uint32_t> from_rows;
          from_rows.reserve(kept.size());
          // The old index still lists deleted rows, so they are dropped here. With values 5, 3, 9,
          // index 1, 0, 2 and row 0 deleted, the entries become positions 0 and 1, still ordered
          // by value.
          for (uint32_t e = 0; e < row_count_; ++e) {
            uint32_t p = new_position[old_index[e]];
            if (p != UINT32_MAX) from_rows.push_back(p);
          }
          std::vector<uint32_t> from_pending(added.size());
          std::iota(from_pending.begin(), from_pending.end(), static_cast<uint32_t>(kept.size()));
          const void* values = s.values;
          auto by_value = [values, type](uint32_t a, uint32_t b) {
            return LoadInt(values, type, a) < LoadInt(values, type, b);
          };
          std::stable_sort(from_pending.begin(), from_pending.end(), by_value);
          // On equal values the merge takes kept rows first, and those have the lower positions,
          // so ties stay in row order. Kept values 3, 9 and a pending 3 at position 2 give 0, 2,
          // 1.
          std::merge(from_rows.begin(), from_rows.end(), from_pending.begin(), from_pending.end(), s.sorted, by_value);
        }
      }
    } else if (type == kColumnString) {
      // Items: one distinct stored text with the kept rows that hold it, or one pending text.
      // Positions: kept rows 0 .. K - 1 in row order, then the pending records in key order.
      struct Item {
        const char* text;
        uint32_t begin, end;  // into item_rows
        int8_t same_as_next;  // 1 equal, 0 not, -1 not known
      };
      ColumnCompareFn compare = CompareOf(c);
      std::vector<uint32_t> item_rows;
      item_rows.reserve(rows);
      std::vector<Item> items;
      std::vector<Item> fresh_items;
      fresh_items.reserve(added.size());
      for (size_t j = 0; j < added.size(); ++j) {
        item_rows.push_back(static_cast<uint32_t>(kept.size() + j));
        fresh_items.push_back(
            {added[j]->slots()[i].bytes.c_str(), static_cast<uint32_t>(j), static_cast<uint32_t>(j + 1), -1});
      }
      auto less = [compare](const Item& a, const Item& b) { return compare(a.text, b.text) < 0; };
      std::stable_sort(fresh_items.begin(), fresh_items.end(), less);
      // The kept rows grouped by heap offset. When the heap's texts are in the column's order
      // (always, unless the compare function changed since), only the pending texts need
      // sorting: each is placed after the stored texts that do not compare above it.
      // A counting sort over the heap's offsets keeps row order within one text.
      std::vector<std::pair<uint32_t, uint32_t>> by_offset(kept.size());
      {
        // Counting at offset + 1 and then summing makes start[offset] the number of rows with a
        // lower offset, which is the first free place for that text. Rows with offsets 4, 0, 4
        // come out as (0, 1), (4, 0), (4, 2).
        std::vector<uint32_t> start(size_t{storage_[i].heap_size} + 1, 0);
        for (uint32_t r : kept) ++start[RowTextOffset(c, r) + 1];
        for (size_t o = 1; o < start.size(); ++o) start[o] += start[o - 1];
        for (uint32_t k = 0; k < kept.size(); ++k) {
          uint32_t offset = RowTextOffset(c, kept[k]);
          by_offset[start[offset]++] = {offset, k};
        }
      }
      std::vector<Item> old_items;
      bool heap_sorted = true;
      for (size_t k = 0; k < by_offset.size();) {
        const uint32_t begin = static_cast<uint32_t>(item_rows.size());
        const uint32_t offset = by_offset[k].first;
        for (; k < by_offset.size() && by_offset[k].first == offset; ++k) item_rows.push_back(by_offset[k].second);
        Item item{storage_[i].heap + offset, begin, static_cast<uint32_t>(item_rows.size()), -1};
        if (!old_items.empty()) {
          // The result is remembered in same_as_next, so the grouping below need not compare these
          // two texts again while they stay neighbors.
          int32_t order = compare(old_items.back().text, item.text);
          if (order > 0) heap_sorted = false;
          old_items.back().same_as_next = order == 0 ? 1 : 0;
        }
        old_items.push_back(item);
      }
      if (heap_sorted) {
        items.reserve(old_items.size() + fresh_items.size());
        size_t p = 0;
        for (const Item& f : fresh_items) {
          // The pending texts are in ascending order, so each search can start where the last one
          // ended. The stored texts that are passed over are copied as a block.
          size_t q = std::upper_bound(old_items.begin() + static_cast<ptrdiff_t>(p), old_items.end(), f, less) -
                     old_items.begin();
          items.insert(items.end(), old_items.begin() + static_cast<ptrdiff_t>(p),
                       old_items.begin() + static_cast<ptrdiff_t>(q));
          // The item just before now has a new neighbor, so what was known about its old one no
          // longer applies.
          if (!items.empty()) items.back().same_as_next = -1;
          items.push_back(f);
          p = q;
        }
        items.insert(items.end(), old_items.begin() + static_cast<ptrdiff_t>(p), old_items.end());
      } else {
        // Sorting will change the neighbors of every item, so the remembered results are discarded
        // first.
        for (Item item : old_items) {
          item.same_as_next = -1;
          items.push_back(item);
        }
        items.insert(items.end(), fresh_items.begin(), fresh_items.end());
        std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
          int32_t order = compare(a.text, b.text);
          return order < 0 || (order == 0 && item_rows[a.begin] < item_rows[b.begin]);
        });
      }
      // Groups of equal-comparing texts; each keeps the text met first (the lowest position).
      std::vector<size_t> group_start;
      std::vector<const char*> group_text;
      uint64_t heap_size = 0;
      for (size_t k = 0; k < items.size(); ++k) {
        bool same = false;
        if (k > 0) {
          const Item& prev = items[k - 1];
          same = prev.same_as_next >= 0 ? prev.same_as_next == 1 : compare(prev.text, items[k].text) == 0;
        }
        if (!same) {
          // The size of a group is added when the next one begins, as its text may still change
          // until then; the last group is added after the loop.
          if (!group_text.empty()) heap_size += std::strlen(group_text.back()) + 1;
          group_start.push_back(k);
          group_text.push_back(items[k].text);
        } else if (item_rows[items[k].begin] < item_rows[items[group_start.back()].begin]) {
          group_text.back() = items[k].text;
        }
      }
      if (!group_text.empty()) heap_size += std::strlen(group_text.back()) + 1;
      // Offsets hold 24 bits.
      if (heap_size > kOffsetMask + 1) {
        for (Storage& f : fresh) FreeStorage(&f);
        return E_FAIL;
      }
      s.values = allocator_->Allocate(size_t{rows} * 4);
      s.heap = static_cast<char*>(allocator_->Allocate(static_cast<size_t>(heap_size)));
      if (!s.values || !s.heap) return abandon();
      auto* offsets = static_cast<uint32_t*>(s.values);
      uint32_t fill = 0;
      for (size_t g = 0; g < group_start.size(); ++g) {
        const size_t end_k = g + 1 < group_start.size() ? group_start[g + 1] : items.size();
        const size_t n = std::strlen(group_text[g]) + 1;
        std::memcpy(s.heap + fill, group_text[g], n);
        for (size_t k = group_start[g]; k < end_k; ++k) {
          // All rows of a group share one copy of the text: groups "abc" and "de" are stored at
          // offsets 0 and 4, and each of their rows gets one of these two values.
          for (uint32_t r = items[k].begin; r < items[k].end; ++r) offsets[item_rows[r]] = fill;
        }
        fill += static_cast<uint32_t>(n);
      }
      s.heap_size = fill;
    } else {  // blob
      uint64_t data_size = 0;
      std::vector<uint32_t> lengths;
      lengths.reserve(rows);
      for (uint32_t r : kept) {
        uint32_t n = 0;
        RowBlob(c, r, &n);
        lengths.push_back(n);
        data_size += n;
      }
      for (auto* v : added) {
        lengths.push_back(static_cast<uint32_t>(v->slots()[i].bytes.size()));
        data_size += v->slots()[i].bytes.size();
      }
      // Blob offsets use all 32 bits, so the limit here is UINT32_MAX and not the 24 bits of
      // string columns.
      if (data_size > UINT32_MAX) {
        for (Storage& f : fresh) FreeStorage(&f);
        return E_FAIL;
      }
      s.values = allocator_->Allocate((size_t{rows} + 1) * 4);
      if (!s.values) return abandon();
      if (data_size) {
        s.heap = static_cast<char*>(allocator_->Allocate(static_cast<size_t>(data_size)));
        if (!s.heap) return abandon();
      }
      auto* offsets = static_cast<uint32_t*>(s.values);
      uint32_t fill = 0, at = 0;
      for (uint32_t r : kept) {
        uint32_t n = 0;
        const uint8_t* p = RowBlob(c, r, &n);
        offsets[at++] = fill;
        if (n) std::memcpy(s.heap + fill, p, n);
        fill += n;
      }
      for (auto* v : added) {
        const std::string& b = v->slots()[i].bytes;
        offsets[at++] = fill;
        if (!b.empty()) std::memcpy(s.heap + fill, b.data(), b.size());
        fill += static_cast<uint32_t>(b.size());
      }
      // The closing offset gives the last row its end and equals the size of the data, the layout
      // RowBlob and LoadFromBuffer depend on.
      offsets[rows] = fill;
      s.heap_size = fill;
    }
  }
  // Reached only when every column has been built, and nothing after this point can fail part way
  // through the exchange.
  for (Storage& s : storage_) FreeStorage(&s);
  storage_ = std::move(fresh);
  pending_.clear();
  deleted_.clear();
  row_count_ = rows;
  // Keys below rows now name stored rows, so the next new key has to lie above them. It is never
  // lowered.
  if (next_row_key_ < rows) next_row_key_ = rows;
  if (progress) progress->Progress(column_count + 1, column_count + 1);
  return S_OK;
}

// ---- heap search ----

int64_t FindInStringBlock(const char* heap, uint32_t heap_size, const char* text) {
  // Binary search over NUL-terminated texts packed end to end, which must be in the order of
  // CompareFoldedDefault; in another order a text that is present may be missed. The final byte
  // must be NUL, or the scans could run off the heap. Returns the offset of the text, or -1.
  if (!heap || heap_size == 0 || heap[heap_size - 1] != 0) return -1;
  uint32_t lo = 0, hi = heap_size;
  while (lo < hi) {
    // The middle byte usually falls inside a text, so the search backs up to its start. In "a",
    // "bc", "d" (7 bytes with their NULs), looking for "d" probes byte 3, backs up to 2, finds
    // "bc" too low and moves lo to 5; the next probe, 6, backs up to 5 and matches.
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t start = mid;
    while (start > lo && heap[start - 1] != 0) --start;
    int32_t c = CompareFoldedDefault(heap + start, text);
    if (c == 0) return start;
    if (c > 0) {
      hi = start;
    } else {
      // Both bounds stay on the start of a text or the end of the heap, so each step drops at
      // least one whole text and the loop ends.
      lo = start + static_cast<uint32_t>(std::strlen(heap + start)) + 1;
    }
  }
  if (lo < heap_size && std::strcmp(heap + lo, text) == 0) return lo;
  return -1;
}

}  // namespace ostak

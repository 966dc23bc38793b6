// SimpleDB: the file layout, schema and version entries, record packing and unpacking, record
// ids, and index maintenance with the in-memory gathering of index entries between reads.
#include "db/simple_db.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>

#include "core/collation.h"
#include "core/text.h"
#include "db/simple_rs.h"

namespace ostak {
namespace {

size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

std::string U32Key(uint32_t v) {
  std::string k;
  AppendU32Le(&k, v);
  return k;
}

// The key of a record: {0x12345678, id}.
std::string RecordKey(int32_t id) {
  std::string k = U32Key(kSimpleDBRecordKey);
  AppendU32Le(&k, static_cast<uint32_t>(id));
  return k;
}

void EncodeUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : cp < 0x200000 ? 3 : cp < 0x4000000 ? 4 : 5;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out->push_back(static_cast<char>(kLead[extra] | (cp >> (6 * extra))));
  for (int i = extra - 1; i >= 0; --i) out->push_back(static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F)));
}

// Collects the parts a normaliser emits.
class PartCollector : public IKeyEmitter {
 public:
  HRESULT EmitFolded(const std::string& text) override {
    parts.push_back(SimpleDBFoldText(text));
    parts.back().push_back('\0');
    return S_OK;
  }
  HRESULT EmitRaw(const std::string& text) override {
    parts.emplace_back(text.c_str());
    parts.back().push_back('\0');
    return S_OK;
  }
  std::vector<std::string> parts;
};

// Appends only the first part a normaliser emits to a key (what a search key uses), without
// gathering the others.
class FirstPartAppender : public IKeyEmitter {
 public:
  explicit FirstPartAppender(std::string* key) : key_(key) {}
  HRESULT EmitFolded(const std::string& text) override {
    if (!done_) {
      *key_ += SimpleDBFoldText(text);
      key_->push_back('\0');
      done_ = true;
    }
    return S_OK;
  }
  HRESULT EmitRaw(const std::string& text) override {
    if (!done_) {
      key_->append(text.c_str());
      key_->push_back('\0');
      done_ = true;
    }
    return S_OK;
  }

 private:
  std::string* key_;
  bool done_ = false;
};

}  // namespace

void AppendU32Le(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out->append(b, 4);
}

void AppendU32Be(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

uint32_t ReadU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string SimpleDBFoldText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  while (cursor < end) {
    int32_t cp = DecodeUtf8Char(&cursor, end);
    if (cp == 0) break;
    uint32_t folded = FoldCodePoint(cp);
    if (folded != 0) EncodeUtf8(folded, &out);
  }
  return out;
}

// ---- Packed records ----

HRESULT PackSimpleDBRecord(const std::vector<uint32_t>& types, const std::vector<SimpleDBField>& fields,
                           std::vector<uint8_t>* out) {
  static const SimpleDBField kEmpty;
  size_t length = 0;
  for (size_t c = 0; c < types.size(); ++c) {
    const SimpleDBField& f = c < fields.size() ? fields[c] : kEmpty;
    switch (types[c]) {
      case kDbColumnInt: length = Align4(length) + 4; break;
      case kDbColumnString: length += std::strlen(f.bytes.c_str()) + 1; break;
      case kDbColumnBinary:
        if (f.bytes.size() > kSimpleDBMaxBinary) return E_OUTOFMEMORY;
        length = Align4(length) + 4 + f.bytes.size();
        break;
      default: break;
    }
    if (length >= kSimpleDBMaxRecord) return E_OUTOFMEMORY;
  }
  length = Align4(length);
  if (length >= kSimpleDBMaxRecord) return E_OUTOFMEMORY;
  out->assign(length, kSimpleDBFill);
  uint8_t* p = out->data();
  size_t off = 0;
  for (size_t c = 0; c < types.size(); ++c) {
    const SimpleDBField& f = c < fields.size() ? fields[c] : kEmpty;
    switch (types[c]) {
      case kDbColumnInt: {
        off = Align4(off);
        uint32_t v = static_cast<uint32_t>(f.number);
        p[off] = static_cast<uint8_t>(v), p[off + 1] = static_cast<uint8_t>(v >> 8);
        p[off + 2] = static_cast<uint8_t>(v >> 16), p[off + 3] = static_cast<uint8_t>(v >> 24);
        off += 4;
        break;
      }
      case kDbColumnString: {
        size_t n = std::strlen(f.bytes.c_str());
        std::memcpy(p + off, f.bytes.data(), n);
        p[off + n] = 0;
        off += n + 1;
        break;
      }
      case kDbColumnBinary: {
        off = Align4(off);
        uint32_t n = static_cast<uint32_t>(f.bytes.size());
        p[off] = static_cast<uint8_t>(n), p[off + 1] = static_cast<uint8_t>(n >> 8);
        p[off + 2] = static_cast<uint8_t>(n >> 16), p[off + 3] = static_cast<uint8_t>(n >> 24);
        if (n) std::memcpy(p + off + 4, f.bytes.data(), n);
        off += 4 + n;
        break;
      }
      default: break;
    }
  }
  return S_OK;
}

bool ScanSimpleDBRecord(const uint8_t* data, size_t length, const std::vector<uint32_t>& types,
                        std::vector<SimpleDBSpan>* spans) {
  spans->assign(types.size(), SimpleDBSpan());
  if (!data) length = 0;
  size_t off = 0;
  for (size_t c = 0; c < types.size(); ++c) {
    SimpleDBSpan& s = (*spans)[c];
    switch (types[c]) {
      case kDbColumnInt:
        off = Align4(off);
        if (off > length || length - off < 4) return false;
        s = {static_cast<uint32_t>(off), 4, true};
        off += 4;
        break;
      case kDbColumnString: {
        if (off >= length) return false;
        // Most texts are short or empty (a lone NUL): the first bytes are looked at in place,
        // a longer text's end is found by memchr.
        const uint8_t* start = data + off;
        const uint8_t* end = data + length;
        const uint8_t* nul = start;
        while (nul < end && *nul != 0 && nul - start < 16) ++nul;
        if (nul < end && *nul != 0)
          nul = static_cast<const uint8_t*>(std::memchr(nul, 0, static_cast<size_t>(end - nul)));
        if (!nul || nul >= end) return false;
        size_t n = static_cast<size_t>(nul - start);
        s = {static_cast<uint32_t>(off), static_cast<uint32_t>(n), true};
        off += n + 1;
        break;
      }
      case kDbColumnBinary: {
        off = Align4(off);
        if (off > length || length - off < 4) return false;
        uint32_t n = ReadU32Le(data + off);
        off += 4;
        if (n > length - off) return false;
        if (n <= kSimpleDBMaxBinary) s = {static_cast<uint32_t>(off), n, true};
        off += n;
        break;
      }
      default: return false;
    }
  }
  return Align4(off) == length;  // every packed record's length is a multiple of 4
}

void ReadSimpleDBField(const uint8_t* data, uint32_t type, const SimpleDBSpan& span, SimpleDBField* field) {
  if (!span.present) {
    field->number = 0;
    field->bytes.clear();
  } else if (type == kDbColumnInt) {
    field->number = static_cast<int32_t>(ReadU32Le(data + span.offset));
    field->bytes.clear();
  } else {
    field->number = 0;
    field->bytes.assign(reinterpret_cast<const char*>(data + span.offset), span.length);
  }
}

bool UnpackSimpleDBRecord(const uint8_t* data, size_t length, const std::vector<uint32_t>& types,
                          std::vector<SimpleDBField>* fields) {
  std::vector<SimpleDBSpan> spans;
  const bool consistent = ScanSimpleDBRecord(data, length, types, &spans);
  fields->resize(types.size());
  for (size_t c = 0; c < types.size(); ++c) ReadSimpleDBField(data, types[c], spans[c], &(*fields)[c]);
  return consistent;
}

// ---- SimpleDB ----

SimpleDB::SimpleDB() = default;

SimpleDB::~SimpleDB() { Close(); }

HRESULT SimpleDB::Open(const char* path, uint32_t flags) {
  ScopedLock hold(lock_);
  if (store_.IsOpen()) Close();
  next_id_ = 0;
  columns_.clear();
  column_types_.clear();
  indexes_.clear();
  index_headers_.clear();
  DropPending();
  new_database_ = true;
  // The library looks pages up in 128 hash chains: a large cache makes every lookup slow. A
  // new (empty) file gets the large cache that its first batches of commits fill; a file with
  // records the small one that reads need.
  struct stat st;
  const bool empty_file = path == nullptr || ::stat(path, &st) != 0 || st.st_size == 0;
  store_.SetCacheSize(empty_file ? cache_bytes_ : read_cache_bytes_);
  // The store puts back what a crashed writer left in the journal and checks the pages, under
  // the file's lock; a file that another open holds answers E_BUSY, which is no damage.
  HRESULT hr = store_.Open(path, flags);
  if (Failed(hr)) {
    OSTAK_TRACE("Opening database %s failed, rc = 0x%x\n", path ? path : "(temporary)", static_cast<unsigned>(hr));
    // The library refuses a file it cannot read as a btree (too short, damaged meta page):
    // like any other damage, the holder rebuilds it.
    if (hr == HResultFromErrno(EINVAL) || hr == E_CORRUPT_DATA) inconsistent_ = true;
    return hr;
  }
  inconsistent_ = false;
  hr = LoadSchema();
  if (Failed(hr)) {
    OSTAK_TRACE("Opening database %s failed, rc = 0x%x\n", path ? path : "(temporary)", static_cast<unsigned>(hr));
    inconsistent_ = true;
    store_.CloseQuietly();
    columns_.clear();
    column_types_.clear();
    indexes_.clear();
    index_headers_.clear();
    return hr;
  }
  return S_OK;
}

HRESULT SimpleDB::LoadSchema() {
  const uint8_t* v = nullptr;
  size_t n = 0;
  std::string key = U32Key(kSimpleDBSchemaKey);
  if (Succeeded(store_.Get(key.data(), key.size(), &v, &n))) {
    if (n < 4) return E_CORRUPT_DATA;
    uint32_t count = ReadU32Le(v);
    if (count > (n - 4) / 4) return E_CORRUPT_DATA;
    size_t off = 4;
    std::vector<SimpleDBColumn> cols(count);
    for (uint32_t i = 0; i < count; ++i, off += 4) {
      cols[i].type = ReadU32Le(v + off);
      if (cols[i].type > kDbColumnBinary) return E_CORRUPT_DATA;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (off >= n) return E_CORRUPT_DATA;
      const void* nul = std::memchr(v + off, 0, n - off);
      if (!nul) return E_CORRUPT_DATA;
      size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (v + off));
      cols[i].name.assign(reinterpret_cast<const char*>(v + off), len);
      off += len + 1;
    }
    columns_ = std::move(cols);
    for (const SimpleDBColumn& c : columns_) column_types_.push_back(c.type);
    if (!columns_.empty()) new_database_ = false;
  }
  key = U32Key(kSimpleDBIndexDefsKey);
  if (Succeeded(store_.Get(key.data(), key.size(), &v, &n))) {
    if (n % 4) return E_CORRUPT_DATA;
    SimpleDBIndex current;
    for (size_t off = 0; off < n; off += 4) {
      uint32_t c = ReadU32Le(v + off);
      if (c == kSimpleDBIndexEnd) {
        if (current.empty()) return E_CORRUPT_DATA;
        index_headers_.push_back(IndexKeyHeader(current));
        indexes_.push_back(std::move(current));
        current.clear();
      } else {
        if (c >= columns_.size()) return E_CORRUPT_DATA;
        current.push_back(c);
      }
    }
    if (!current.empty()) return E_CORRUPT_DATA;
  }
  return S_OK;
}

HRESULT SimpleDB::Close() {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return S_OK;
  HRESULT flush = FlushAllPending();
  HRESULT hr = store_.Close();
  DropPending();
  return Failed(hr) ? hr : flush;
}

HRESULT SimpleDB::Sync() {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  HRESULT hr = FlushAllPending();
  HRESULT sync = store_.Sync();
  return Failed(hr) ? hr : sync;
}

int32_t SimpleDB::FindIndex(const std::vector<uint32_t>& columns) const {
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (indexes_[i] == columns) return static_cast<int32_t>(i);
  return -1;
}

int32_t SimpleDB::FindColumn(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    const std::string& c = columns_[i].name;
    if (c.size() == name.size() && strncasecmp(c.c_str(), name.c_str(), c.size()) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

HRESULT SimpleDB::WriteSchema() {
  std::string v;
  AppendU32Le(&v, static_cast<uint32_t>(columns_.size()));
  for (const SimpleDBColumn& c : columns_) AppendU32Le(&v, c.type);
  for (const SimpleDBColumn& c : columns_) v.append(c.name.c_str(), std::strlen(c.name.c_str()) + 1);
  v.resize(Align4(v.size()), static_cast<char>(kSimpleDBFill));
  std::string key = U32Key(kSimpleDBSchemaKey);
  return store_.Put(key.data(), key.size(), v.data(), v.size());
}

HRESULT SimpleDB::DefineColumn(const std::string& name, uint32_t type) {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  if (FindColumn(name) >= 0) return E_ALREADY_EXISTS;
  if (type > kDbColumnBinary || name.find('\0') != std::string::npos) return E_BAD_PARAMETER;
  columns_.push_back({name, type, nullptr});
  column_types_.push_back(type);
  return WriteSchema();
}

HRESULT SimpleDB::WriteIndexDefinitions() {
  std::string v;
  for (const SimpleDBIndex& index : indexes_) {
    for (uint32_t c : index) AppendU32Le(&v, c);
    AppendU32Le(&v, kSimpleDBIndexEnd);
  }
  std::string key = U32Key(kSimpleDBIndexDefsKey);
  return store_.Put(key.data(), key.size(), v.data(), v.size());
}

HRESULT SimpleDB::DefineIndex(const std::vector<std::string>& names) {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  if (names.empty()) return E_BAD_PARAMETER;
  SimpleDBIndex index;
  for (const std::string& n : names) {
    int32_t c = FindColumn(n);
    if (c < 0) return E_NOT_FOUND;
    index.push_back(static_cast<uint32_t>(c));
  }
  index_headers_.push_back(IndexKeyHeader(index));
  indexes_.push_back(std::move(index));
  return WriteIndexDefinitions();
}

HRESULT SimpleDB::SetColumnKeyFunction(const std::string& column, IKeyNormalizer* normalizer) {
  ScopedLock hold(lock_);
  int32_t c = FindColumn(column);
  if (c < 0) return E_NOT_FOUND;
  columns_[static_cast<size_t>(c)].normalizer = normalizer;
  return S_OK;
}

HRESULT SimpleDB::AddRecordHook(IRecordHook* hook) {
  ScopedLock hold(lock_);
  hooks_.push_back(hook);
  return S_OK;
}

HRESULT SimpleDB::SetSchemaVersion(uint32_t version) {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  std::string v;
  AppendU32Le(&v, version);
  const char* locale = std::setlocale(LC_ALL, nullptr);
  v.append(locale ? locale : "");
  v.push_back('\0');
  v.resize(Align4(v.size()), '\0');
  std::string key = U32Key(kSimpleDBVersionKey);
  HRESULT hr = store_.Put(key.data(), key.size(), v.data(), v.size());
  if (Failed(hr)) return hr;
  return Sync();
}

HRESULT SimpleDB::GetSchemaVersion(uint32_t* version) {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  const uint8_t* v = nullptr;
  size_t n = 0;
  std::string key = U32Key(kSimpleDBVersionKey);
  HRESULT hr = store_.Get(key.data(), key.size(), &v, &n);
  if (Failed(hr)) return E_NOT_FOUND;
  if (n <= 4) return E_NOT_FOUND;
  const void* nul = std::memchr(v + 4, 0, n - 4);
  if (!nul) return E_NOT_FOUND;
  std::string stored(reinterpret_cast<const char*>(v + 4), static_cast<const uint8_t*>(nul) - (v + 4));
  const char* locale = std::setlocale(LC_ALL, nullptr);
  if (stored != (locale ? locale : "")) return E_NOT_FOUND;
  if (version) *version = ReadU32Le(v);
  return S_OK;
}

// Ids come from the counter entry; a counter that is missing while records exist, or damaged,
// is rebuilt from the largest stored id so that no record is overwritten.
HRESULT SimpleDB::AllocateRecordId(int32_t* id) {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  if (next_id_ == 0) {
    const uint8_t* v = nullptr;
    size_t n = 0;
    std::string key = U32Key(kSimpleDBRecordKey);
    int32_t stored = 0;
    if (Succeeded(store_.Get(key.data(), key.size(), &v, &n))) {
      stored = n == 4 ? static_cast<int32_t>(ReadU32Le(v)) : 0;
      if (stored < 1) inconsistent_ = true;
    }
    if (stored < 1) {
      // No usable counter: continue after the largest id a record carries (1 when none does).
      int32_t highest = 0;
      HRESULT hr = HighestStoredId(&highest);
      if (Failed(hr)) return hr;
      if (highest > 1) inconsistent_ = true;
      stored = std::max<int32_t>(highest, 1);
    }
    next_id_ = stored;
  }
  if (next_id_ == INT32_MAX) return E_OUT_OF_RANGE;
  ++next_id_;
  std::string key = U32Key(kSimpleDBRecordKey);
  std::string v = U32Key(static_cast<uint32_t>(next_id_));
  HRESULT hr = store_.Put(key.data(), key.size(), v.data(), v.size());
  if (Failed(hr)) {
    --next_id_;
    return hr;
  }
  *id = next_id_;
  return S_OK;
}

// Record keys sort by the little-endian id, so the largest id needs a walk over the records;
// it runs once per open, when the counter is first read.
HRESULT SimpleDB::HighestStoredId(int32_t* id) {
  *id = 0;
  HRESULT hr = FlushRecords();
  if (Failed(hr)) return hr;
  std::string prefix = U32Key(kSimpleDBRecordKey);
  BerkeleyDbCursor cursor(&store_);
  for (cursor.Seek(prefix.data(), prefix.size(), false); !cursor.AtEnd(); cursor.Next()) {
    if (cursor.key_length() < 4 || std::memcmp(cursor.key(), prefix.data(), 4) != 0) break;
    if (cursor.key_length() != 8) continue;
    int32_t v = static_cast<int32_t>(ReadU32Le(cursor.key() + 4));
    if (v > *id) *id = v;
  }
  return S_OK;
}

int32_t SimpleDB::NextRecordId() {
  int32_t id = 0;
  return Succeeded(AllocateRecordId(&id)) ? id : 0;
}

HRESULT SimpleDB::CreateQuery(RefPtr<IQuery>* out) { return CreateInto<SimpleDBQuery, IQuery>(out, this); }

HRESULT SimpleDB::CreateRecord(RefPtr<IAttributeSet>* out) {
  return CreateInto<SimpleDBTableScan, IAttributeSet>(out, this, nullptr);
}

// ---- Records ----

void SimpleDB::UnpackRecord(const uint8_t* data, size_t length, std::vector<SimpleDBField>* fields) {
  if (!UnpackSimpleDBRecord(data, length, column_types_, fields)) inconsistent_ = true;
}

namespace {
constexpr size_t kMaxCachedRecordBytes = 16u << 20;
}  // namespace

// One batch of gathered commits is complete: it goes to the file, and the file is synced (the
// journal's checkpoint), so a crash loses at most the batch being gathered.
HRESULT SimpleDB::FlushBatch() {
  HRESULT hr = FlushAllPending();
  DropCleanRecords();  // a batch leaves no copies behind: the bound of a build's memory
  if (Failed(hr)) return hr;
  return store_.Sync();
}

// Forgets the copies of records that the file already holds.
void SimpleDB::DropCleanRecords() {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.dirty) {
      ++it;
      continue;
    }
    record_bytes_ -= it->second.bytes.size();
    it = records_.erase(it);
  }
}

// Keeps a copy of a record read from the file; past the bound the clean copies are dropped.
void SimpleDB::CacheRecord(int32_t id, const uint8_t* data, size_t length) {
  if (record_bytes_ + length > kMaxCachedRecordBytes) {
    DropCleanRecords();
    if (record_bytes_ + length > kMaxCachedRecordBytes) return;
  }
  CachedRecord& slot = records_[id];
  record_bytes_ -= slot.bytes.size();
  slot.bytes.assign(data, data + length);
  record_bytes_ += length;
}

void SimpleDB::ScanRecord(const uint8_t* data, size_t length, std::vector<SimpleDBSpan>* spans) {
  if (!ScanSimpleDBRecord(data, length, column_types_, spans)) inconsistent_ = true;
}

// The stored bytes of record id: the copy kept in memory, or read from the file (and kept).
// They stay valid until the next call on the database.
HRESULT SimpleDB::FindRecordBytes(int32_t id, const uint8_t** data, size_t* length) {
  if (!store_.IsOpen()) return E_NOT_FOUND;
  // While nothing waits to be written and the store answers from the file's map, the map holds
  // every record as the kept copies do: the lookup in them is skipped.
  auto cached = dirty_records_ == 0 && store_.ReadsFromMap() ? records_.end() : records_.find(id);
  if (cached != records_.end()) {
    *data = cached->second.bytes.data();
    *length = cached->second.bytes.size();
    return S_OK;
  }
  const std::string key = RecordKey(id);
  HRESULT hr = store_.Get(key.data(), key.size(), data, length);
  if (Failed(hr)) {
    inconsistent_ = true;
    return hr;
  }
  if (!store_.ReadsFromMap()) CacheRecord(id, *data, *length);
  return S_OK;
}

HRESULT SimpleDB::ReadRecordBytes(int32_t id, std::vector<uint8_t>* out) {
  const uint8_t* v = nullptr;
  size_t n = 0;
  HRESULT hr = FindRecordBytes(id, &v, &n);
  if (Failed(hr)) return hr;
  out->assign(v, v + n);
  return S_OK;
}

HRESULT SimpleDB::LoadRecord(int32_t id, std::vector<SimpleDBField>* fields) {
  const uint8_t* v = nullptr;
  size_t n = 0;
  HRESULT hr = FindRecordBytes(id, &v, &n);
  if (Failed(hr)) return hr;
  UnpackRecord(v, n, fields);
  return S_OK;
}

HRESULT SimpleDB::WriteRecord(int32_t* id, const std::vector<SimpleDBField>& fields) {
  if (!store_.IsOpen()) return E_NOT_FOUND;
  changes_.fetch_add(1, std::memory_order_relaxed);
  std::vector<uint8_t> packed;
  HRESULT hr = PackSimpleDBRecord(column_types_, fields, &packed);
  if (Failed(hr)) return hr;
  if (*id == 0) {
    hr = AllocateRecordId(id);
    if (Failed(hr)) return hr;
  }
  CachedRecord& slot = records_[*id];
  record_bytes_ += packed.size();
  record_bytes_ -= slot.bytes.size();
  slot.bytes = std::move(packed);
  if (!slot.dirty) {
    slot.dirty = true;
    ++dirty_records_;
  }
  // No batch ends here: the record's index keys (UpdateIndexes) belong to the same batch.
  return S_OK;
}

// Writes the records not yet written in key order (ids by their little-endian bytes); past the
// bound the copies are then dropped.
HRESULT SimpleDB::FlushRecords() {
  if (dirty_records_ == 0 || !store_.IsOpen()) return S_OK;
  std::vector<int32_t> ids;
  ids.reserve(dirty_records_);
  for (const auto& [id, rec] : records_)
    if (rec.dirty) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](int32_t a, int32_t b) {
    return __builtin_bswap32(static_cast<uint32_t>(a)) < __builtin_bswap32(static_cast<uint32_t>(b));
  });
  std::string key = U32Key(kSimpleDBRecordKey);
  HRESULT result = S_OK;
  for (int32_t id : ids) {
    key.resize(4);
    AppendU32Le(&key, static_cast<uint32_t>(id));
    CachedRecord& rec = records_[id];
    HRESULT hr = store_.Put(key.data(), key.size(), rec.bytes.data(), rec.bytes.size());
    if (Failed(hr)) {
      if (Succeeded(result)) result = hr;
      continue;
    }
    rec.dirty = false;
    --dirty_records_;
  }
  if (record_bytes_ > kMaxCachedRecordBytes) DropCleanRecords();
  return result;
}

HRESULT SimpleDB::DeleteRecord(int32_t id) {
  if (!store_.IsOpen()) return E_NOT_FOUND;
  changes_.fetch_add(1, std::memory_order_relaxed);
  auto cached = records_.find(id);
  if (cached != records_.end()) {
    record_bytes_ -= cached->second.bytes.size();
    if (cached->second.dirty) --dirty_records_;
    records_.erase(cached);
  }
  const std::string key = RecordKey(id);
  return store_.Delete(key.data(), key.size());
}

// ---- Index keys ----

std::string SimpleDB::IndexKeyHeader(const SimpleDBIndex& index) {
  std::string h;
  h.reserve(8 + 4 * index.size());
  AppendU32Le(&h, kSimpleDBIndexKey);
  AppendU32Le(&h, static_cast<uint32_t>(index.size()));
  for (uint32_t c : index) AppendU32Le(&h, c);
  return h;
}

HRESULT SimpleDB::StringKeyParts(uint32_t column, const std::string& text, std::vector<std::string>* parts) {
  parts->clear();
  const SimpleDBColumn& col = columns_[column];
  if (col.normalizer) {
    PartCollector collector;
    HRESULT hr = col.normalizer->MakeKey(text, &collector);
    if (Failed(hr)) return hr;
    parts->swap(collector.parts);
  } else {
    parts->push_back(SimpleDBFoldText(text));
    parts->back().push_back('\0');
  }
  return S_OK;
}

HRESULT SimpleDB::BuildIndexKeys(const SimpleDBIndex& index, const std::vector<SimpleDBField>& fields,
                                 std::vector<std::string>* keys, KeyPartCache* cache) {
  keys->assign(1, IndexKeyHeader(index));
  static const SimpleDBField kEmpty;
  std::vector<std::string> local;
  for (uint32_t c : index) {
    if (c >= columns_.size()) continue;
    const SimpleDBColumn& col = columns_[c];
    const SimpleDBField& f = c < fields.size() ? fields[c] : kEmpty;
    if (col.type == kDbColumnInt) {
      for (std::string& k : *keys) {
        k.resize(Align4(k.size()), '\0');
        AppendU32Be(&k, static_cast<uint32_t>(f.number));
      }
    } else if (col.type == kDbColumnString) {
      const std::vector<std::string>* parts = &local;
      if (cache) {
        if (cache->made.size() < columns_.size()) {
          cache->made.resize(columns_.size(), 0);
          cache->parts.resize(columns_.size());
        }
        if (!cache->made[c]) {
          HRESULT hr = StringKeyParts(c, f.bytes, &cache->parts[c]);
          if (Failed(hr)) return hr;
          cache->made[c] = 1;
        }
        parts = &cache->parts[c];
      } else {
        HRESULT hr = StringKeyParts(c, f.bytes, &local);
        if (Failed(hr)) return hr;
      }
      if (parts->size() == 1) {
        for (std::string& k : *keys) k += (*parts)[0];
      } else {
        std::vector<std::string> grown;
        grown.reserve(keys->size() * parts->size());
        for (const std::string& k : *keys)
          for (const std::string& p : *parts) grown.push_back(k + p);
        keys->swap(grown);
      }
    }
    if (keys->empty()) break;
  }
  // A key longer than the store keeps on a page is cut to that length (see largest_index_key):
  // texts that agree that far share the key, which the query's filter tells apart.
  const size_t largest = largest_index_key();
  bool cut = false;
  for (std::string& k : *keys) {
    if (k.size() > largest) {
      k.resize(largest);
      cut = true;
    }
  }
  if (cut && keys->size() > 1) {
    std::vector<std::string> distinct;
    for (std::string& k : *keys) {
      if (std::find(distinct.begin(), distinct.end(), k) == distinct.end()) distinct.push_back(std::move(k));
    }
    keys->swap(distinct);
  }
  return S_OK;
}

HRESULT SimpleDB::AppendKeyPart(std::string* key, uint32_t column, int32_t number, const std::string& text) {
  if (column >= columns_.size()) return S_OK;
  return AppendColumnKeyPart(columns_[column], key, number, text);
}

HRESULT SimpleDB::AppendColumnKeyPart(const SimpleDBColumn& col, std::string* key, int32_t number,
                                      const std::string& text) {
  if (col.type == kDbColumnInt) {
    key->resize(Align4(key->size()), '\0');
    AppendU32Be(key, static_cast<uint32_t>(number));
  } else if (col.type == kDbColumnString) {
    if (col.normalizer) {
      const size_t before = key->size();
      FirstPartAppender first(key);
      HRESULT hr = col.normalizer->MakeKey(text, &first);
      if (Failed(hr)) {
        key->resize(before);  // a failing normaliser leaves the key as it was
        return hr;
      }
    } else {
      *key += SimpleDBFoldText(text);
      key->push_back('\0');
    }
  }
  return S_OK;
}

bool SimpleDB::IndexColumnsDiffer(const SimpleDBIndex& index, const std::vector<SimpleDBField>& a,
                                  const std::vector<SimpleDBField>& b) const {
  for (uint32_t c : index) {
    if (c >= a.size() || c >= b.size() || c >= columns_.size()) continue;
    if (columns_[c].type == kDbColumnInt) {
      if (a[c].number != b[c].number) return true;
    } else if (std::strcmp(a[c].bytes.c_str(), b[c].bytes.c_str()) != 0) {
      return true;
    }
  }
  return false;
}

// ---- Index entries, gathered in memory ----
//
// A commit touches one key per index, and the keys of common values ("type" = "tune") carry
// arrays of thousands of ids that the file layout rewrites whole. Entries are therefore kept in
// memory once read and written back (in key order) only when a cursor is about to read that
// index, at Sync and at Close, or when the gathered entries grow large. The file's content is
// exactly what writing every change at once would give.

// Bounds of one batch: ids gathered (read with their entries or added), entries, and bytes of
// added keys. About 14,000 music records with their 33 indexes: the added keys, their log and
// its sort stay near 30 MiB.
namespace {
constexpr size_t kMaxPendingKeyBytes = 20u << 20;
}

void SimpleDB::ParseIdArray(const uint8_t* data, size_t length, std::vector<int32_t>* ids) {
  if (length == 0 || length % 4) inconsistent_ = true;  // we never store an empty or cut array
  ids->resize(length / 4);
  for (size_t i = 0; i < ids->size(); ++i) (*ids)[i] = static_cast<int32_t>(ReadU32Le(data + 4 * i));
}

namespace {
constexpr size_t kMaxPendingEntries = 128u << 10;
// The filter of written keys (see PendingGroup): 2^20 bits per index (128 KiB), about 1% false
// answers at 100,000 distinct keys; a false answer only costs the lookup it saves otherwise.
constexpr int kKnownKeyHashes = 4;
constexpr uint32_t kWrittenKeyBits = 1u << 20;
}  // namespace

SimpleDB::PendingGroup& SimpleDB::GroupOf(size_t index) {
  const std::string& header = index_headers_[index];
  PendingGroup& group = pending_[header];
  if (!group.checked) {
    group.checked = true;
    BerkeleyDbCursor cursor(&store_);
    cursor.Seek(header.data(), header.size(), false);
    group.complete = cursor.AtEnd() || cursor.key_length() < header.size() ||
                     std::memcmp(cursor.key(), header.data(), header.size()) != 0;
    // Additions are logged even when the file holds entries of the index: the flush then looks
    // the stored arrays up in key order, instead of one lookup per addition as it comes.
    group.log_mode = true;
    if (group.complete) group.written_keys.assign(kWrittenKeyBits / 64, 0);
  }
  return group;
}

bool SimpleDB::MayBeStored(const PendingGroup& group, std::string_view key) {
  if (group.written_keys.empty()) return true;
  const uint64_t h = std::hash<std::string_view>()(key);
  const uint32_t step = static_cast<uint32_t>(h >> 32) | 1;
  uint32_t bit = static_cast<uint32_t>(h);
  for (int i = 0; i < kKnownKeyHashes; ++i, bit += step) {
    const uint32_t b = bit & (kWrittenKeyBits - 1);
    if ((group.written_keys[b >> 6] & (uint64_t{1} << (b & 63))) == 0) return false;
  }
  return true;
}

void SimpleDB::NoteWritten(PendingGroup& group, std::string_view key) {
  if (group.written_keys.empty()) return;
  const uint64_t h = std::hash<std::string_view>()(key);
  const uint32_t step = static_cast<uint32_t>(h >> 32) | 1;
  uint32_t bit = static_cast<uint32_t>(h);
  for (int i = 0; i < kKnownKeyHashes; ++i, bit += step) {
    const uint32_t b = bit & (kWrittenKeyBits - 1);
    group.written_keys[b >> 6] |= uint64_t{1} << (b & 63);
  }
}

void SimpleDB::DropPending() {
  pending_.clear();
  records_.clear();
  pending_dirty_ = pending_ids_ = pending_entries_ = pending_key_bytes_ = record_bytes_ = dirty_records_ = 0;
}

namespace {

std::string_view LogKey(const std::string& arena, const SimpleDB::LogItem& item) {
  return std::string_view(arena).substr(item.offset, item.length);
}

}  // namespace

// The log's additions in key order, ids of one key in the order they were added.
static void SortLog(const std::string& arena, std::vector<SimpleDB::LogItem>* log) {
  std::stable_sort(log->begin(), log->end(), [&arena](const SimpleDB::LogItem& a, const SimpleDB::LogItem& b) {
    return LogKey(arena, a) < LogKey(arena, b);
  });
}

void SimpleDB::MaterializeLog(PendingGroup& group) {
  if (!group.log_mode) return;
  group.log_mode = false;
  for (const LogItem& item : group.log) {
    auto [it, added] = group.entries.try_emplace(std::string(LogKey(group.arena, item)));
    if (added) {
      ++pending_entries_;
      if (!group.complete && MayBeStored(group, it->first)) {
        // The file may already hold this key: the additions continue its stored array.
        const uint8_t* v = nullptr;
        size_t n = 0;
        if (Succeeded(store_.Get(it->first.data(), it->first.size(), &v, &n))) {
          ParseIdArray(v, n, &it->second.ids);
          pending_ids_ += it->second.ids.size();
        }
      }
    }
    it->second.ids.push_back(item.id);
    if (!it->second.dirty) {
      it->second.dirty = true;
      ++pending_dirty_;
    }
  }
  pending_dirty_ -= group.log.size();
  pending_key_bytes_ -= group.arena.size();
  group.log.clear();
  group.log.shrink_to_fit();
  group.arena.clear();
  group.arena.shrink_to_fit();
}

SimpleDB::PendingEntry* SimpleDB::Entry(PendingGroup& group, const std::string& key, HRESULT* hr) {
  *hr = S_OK;
  auto it = group.entries.find(key);
  if (it != group.entries.end()) return &it->second;
  PendingEntry entry;
  if (!group.complete && MayBeStored(group, key)) {
    const uint8_t* v = nullptr;
    size_t n = 0;
    HRESULT got = store_.Get(key.data(), key.size(), &v, &n);
    if (Succeeded(got)) {
      ParseIdArray(v, n, &entry.ids);
    } else if (got != E_NOT_FOUND) {
      *hr = got;
      return nullptr;
    }
  }
  pending_ids_ += entry.ids.size();
  ++pending_entries_;
  return &group.entries.emplace(key, std::move(entry)).first->second;
}

HRESULT SimpleDB::AddIdToKey(PendingGroup& group, const std::string& key, int32_t id) {
  if (group.log_mode && group.arena.size() + key.size() < UINT32_MAX) {
    group.log.push_back({static_cast<uint32_t>(group.arena.size()), static_cast<uint32_t>(key.size()), id});
    group.arena += key;
    pending_key_bytes_ += key.size();
    ++pending_ids_;
    ++pending_dirty_;
    return S_OK;
  }
  MaterializeLog(group);
  HRESULT hr;
  PendingEntry* e = Entry(group, key, &hr);
  if (!e) return hr;
  e->ids.push_back(id);
  ++pending_ids_;
  if (!e->dirty) {
    e->dirty = true;
    ++pending_dirty_;
  }
  return S_OK;
}

HRESULT SimpleDB::RemoveIdFromKey(PendingGroup& group, const std::string& key, int32_t id, bool* removed) {
  *removed = false;
  MaterializeLog(group);
  HRESULT hr;
  PendingEntry* e = Entry(group, key, &hr);
  if (!e) return hr;
  auto it = std::find(e->ids.begin(), e->ids.end(), id);
  if (it == e->ids.end()) return S_OK;
  *removed = true;
  *it = e->ids.back();
  e->ids.pop_back();
  --pending_ids_;
  if (!e->dirty) {
    e->dirty = true;
    ++pending_dirty_;
  }
  return S_OK;
}

HRESULT SimpleDB::WriteEntry(const std::string& key, const PendingEntry& entry) {
  if (entry.ids.empty()) return store_.Delete(key.data(), key.size());
  std::vector<uint8_t> v(entry.ids.size() * 4);
  for (size_t i = 0; i < entry.ids.size(); ++i) {
    uint32_t id = static_cast<uint32_t>(entry.ids[i]);
    v[4 * i] = static_cast<uint8_t>(id), v[4 * i + 1] = static_cast<uint8_t>(id >> 8);
    v[4 * i + 2] = static_cast<uint8_t>(id >> 16), v[4 * i + 3] = static_cast<uint8_t>(id >> 24);
  }
  return store_.Put(key.data(), key.size(), v.data(), v.size());
}

// Writes a group in key order (the btree then fills its pages in sequence) and empties it;
// entries that fail to write stay for the next flush. Afterwards the index has entries in the
// file, so the group gathers read entries from then on.
HRESULT SimpleDB::FlushGroup(PendingGroup& group) {
  HRESULT result = S_OK;
  if (group.log_mode) {
    SortLog(group.arena, &group.log);
    std::vector<uint8_t> value;
    // The keys come in the file's order. A cursor on the first stored key at or after the last
    // key sought shows that the keys sorting before it are not stored (the flush adds only keys
    // it has passed), so keys added together, one folder's or one album's, need one look-up.
    BerkeleyDbCursor next_stored(&store_);
    bool bounded = false;
    const auto before_next = [&](std::string_view key) {
      if (next_stored.AtEnd()) return true;
      const std::string_view stored(reinterpret_cast<const char*>(next_stored.key()), next_stored.key_length());
      return key < stored;
    };
    for (size_t i = 0; i < group.log.size();) {
      std::string_view key = LogKey(group.arena, group.log[i]);
      // The log items [i, end) add ids to this key.
      size_t end = i;
      while (end < group.log.size() && LogKey(group.arena, group.log[end]) == key) ++end;
      value.clear();
      if (!group.complete && MayBeStored(group, key) && !(bounded && before_next(key))) {
        // Keys the file already holds keep their stored ids first.
        const uint8_t* v = nullptr;
        size_t n = 0;
        HRESULT got = E_NOT_FOUND;
        next_stored.Seek(key.data(), key.size(), false);
        bounded = !next_stored.Failed();
        if (bounded && !next_stored.AtEnd() && !before_next(key)) {
          // Standing on the first stored key not below this one, and not above it: this key,
          // read just now.
          v = next_stored.value();
          n = next_stored.value_length();
          got = S_OK;
        } else if (!bounded) {
          got = store_.Get(key.data(), key.size(), &v, &n);
        }
        if (Succeeded(got)) {
          if (n % 4) inconsistent_ = true;
          value.assign(v, v + (n & ~size_t{3}));
        } else if (got != E_NOT_FOUND) {
          // The stored ids cannot be read: writing the new ones alone would lose them. The key
          // is left as the file has it and the database is marked for a rebuild.
          if (Succeeded(result)) result = got;
          MarkInconsistent();
          i = end;
          continue;
        }
      }
      for (size_t j = i; j < end; ++j) {
        uint32_t id = static_cast<uint32_t>(group.log[j].id);
        uint8_t b[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                        static_cast<uint8_t>(id >> 24)};
        value.insert(value.end(), b, b + 4);
      }
      NoteWritten(group, key);
      HRESULT hr = store_.Put(key.data(), key.size(), value.data(), value.size());
      if (Failed(hr)) {
        // Keep the rest as entries so that nothing gathered is lost.
        if (Succeeded(result)) result = hr;
        auto [it, added] = group.entries.try_emplace(std::string(key));
        if (added) ++pending_entries_;
        // The whole array (stored ids and the logged ones): the log's ids are counted off
        // below.
        for (size_t k = 0; k < value.size() / 4; ++k)
          it->second.ids.push_back(static_cast<int32_t>(ReadU32Le(value.data() + 4 * k)));
        pending_ids_ += value.size() / 4;
        if (!it->second.dirty) {
          it->second.dirty = true;
          ++pending_dirty_;
        }
      }
      i = end;
    }
    pending_dirty_ -= group.log.size();
    pending_ids_ -= group.log.size();
    pending_key_bytes_ -= group.arena.size();
    group.log = std::vector<LogItem>();
    group.arena = std::string();
    group.log_mode = false;
  }
  std::vector<std::pair<const std::string*, PendingEntry*>> dirty;
  for (auto& [key, entry] : group.entries)
    if (entry.dirty) dirty.emplace_back(&key, &entry);
  std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (auto& [key, entry] : dirty) {
    if (!entry->ids.empty()) NoteWritten(group, *key);
    HRESULT hr = WriteEntry(*key, *entry);
    if (Failed(hr)) {
      if (Succeeded(result)) result = hr;
      continue;
    }
    entry->dirty = false;
    --pending_dirty_;
  }
  for (auto it = group.entries.begin(); it != group.entries.end();) {
    if (it->second.dirty) {
      ++it;
      continue;
    }
    pending_ids_ -= it->second.ids.size();
    --pending_entries_;
    it = group.entries.erase(it);
  }
  group.complete = false;
  // With nothing left in the map, additions are logged again and merged with the file's
  // arrays at the next flush.
  group.log_mode = group.entries.empty();
  return result;
}

// Flushes the gathered records and every index group that a cursor reading keys that begin
// with prefix could meet (an empty prefix: everything).
HRESULT SimpleDB::FlushPending(std::string_view prefix) {
  if (!store_.IsOpen()) return S_OK;
  HRESULT result = S_OK;
  static const std::string kRecordPrefix = U32Key(kSimpleDBRecordKey);
  const size_t r = std::min(prefix.size(), kRecordPrefix.size());
  if (dirty_records_ != 0 && prefix.substr(0, r) == std::string_view(kRecordPrefix).substr(0, r))
    result = FlushRecords();
  // Every index entry begins with the index key: a walk over other keys meets none of them.
  static const std::string kIndexPrefix = U32Key(kSimpleDBIndexKey);
  const size_t x = std::min(prefix.size(), kIndexPrefix.size());
  if (pending_dirty_ != 0 && prefix.substr(0, x) == std::string_view(kIndexPrefix).substr(0, x)) {
    for (auto& [header, group] : pending_) {
      const size_t n = std::min(header.size(), prefix.size());
      if (std::string_view(header).substr(0, n) != prefix.substr(0, n)) continue;
      if (group.entries.empty() && group.log.empty()) continue;
      HRESULT hr = FlushGroup(group);
      if (Failed(hr) && Succeeded(result)) result = hr;
    }
  }
  return result;
}

HRESULT SimpleDB::FlushAllPending() { return FlushPending(std::string_view()); }

HRESULT SimpleDB::ForEachRecord(RecordVisitor visit, void* context) {
  struct Scan {
    SimpleDB* db;
    RecordVisitor visit;
    void* context;
    std::vector<SimpleDBSpan> spans;
  } scan{this, visit, context, {}};
  const auto each = [](void* c, int32_t id, const uint8_t* data, size_t length, bool) {
    Scan& s = *static_cast<Scan*>(c);
    s.db->ScanRecord(data, length, &s.spans);
    return s.visit(s.context, id, data, length, s.spans);
  };
  return ForEachRecordBytes(each, &scan);
}

HRESULT SimpleDB::ForEachRecordBytes(RecordBytesVisitor visit, void* context) {
  ScopedLock hold(lock_);
  if (!store_.IsOpen()) return E_NOT_FOUND;
  const std::string prefix = U32Key(kSimpleDBRecordKey);
  BerkeleyDbCursor cursor;
  HRESULT hr = SeekCursor(&cursor, prefix, prefix);
  for (; Succeeded(hr); hr = StepCursor(&cursor, prefix)) {
    if (cursor.AtEnd() || cursor.key_length() < 4 || ReadU32Le(cursor.key()) != kSimpleDBRecordKey) return S_OK;
    if (cursor.key_length() != 8) {
      if (cursor.key_length() != 4) MarkInconsistent();  // neither the counter nor a record
      continue;
    }
    const HRESULT answer = visit(context, static_cast<int32_t>(ReadU32Le(cursor.key() + 4)), cursor.value(),
                                 cursor.value_length(), store_.InMap(cursor.value(), cursor.value_length()));
    if (Failed(answer)) return answer;
  }
  return hr;
}

// A cursor at its end after damage did not reach the end of the keys: the walk answers an
// error, never a short walk reported as complete.
HRESULT SimpleDB::CursorResult() {
  if (!store_.damage_seen()) return S_OK;
  inconsistent_ = true;
  return E_CORRUPT_DATA;
}

HRESULT SimpleDB::SeekCursor(BerkeleyDbCursor* cursor, std::string_view prefix, std::string_view key) {
  HRESULT hr = FlushPending(prefix);
  if (Failed(hr)) return hr;
  *cursor = BerkeleyDbCursor(&store_);
  cursor->Seek(key.data(), key.size(), false);
  return CursorResult();
}

HRESULT SimpleDB::StepCursor(BerkeleyDbCursor* cursor, std::string_view prefix) {
  HRESULT hr = FlushPending(prefix);
  if (Failed(hr)) return hr;
  cursor->Next();
  return CursorResult();
}

// A record and all its index keys are gathered: the batch may end here, and only here, so that
// a record and its keys always reach the file in the same batch.
HRESULT SimpleDB::EndChange() {
  if (record_bytes_ > batch_record_bytes_ || pending_ids_ > batch_ids_ || pending_entries_ > kMaxPendingEntries ||
      pending_key_bytes_ > kMaxPendingKeyBytes)
    return FlushBatch();
  return S_OK;
}

HRESULT SimpleDB::UpdateIndexes(int32_t id, const std::vector<SimpleDBField>* old_fields,
                                const std::vector<SimpleDBField>& new_fields) {
  std::vector<std::string> keys;
  KeyPartCache old_parts, new_parts;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const SimpleDBIndex& index = indexes_[i];
    if (old_fields && !IndexColumnsDiffer(index, *old_fields, new_fields)) continue;
    PendingGroup& group = GroupOf(i);
    IIndexObserver* observer = static_cast<int32_t>(i) == observed_index_ ? observer_ : nullptr;
    if (old_fields) {
      HRESULT hr = BuildIndexKeys(index, *old_fields, &keys, &old_parts);
      if (Failed(hr)) return hr;
      for (const std::string& k : keys) {
        bool removed = false;
        hr = RemoveIdFromKey(group, k, id, &removed);
        if (Failed(hr)) return hr;
        if (removed && observer) observer->OnIndexKeyChanged(k, id, false);
      }
    }
    HRESULT hr = BuildIndexKeys(index, new_fields, &keys, &new_parts);
    if (Failed(hr)) return hr;
    for (const std::string& k : keys) {
      hr = AddIdToKey(group, k, id);
      if (Failed(hr)) return hr;
      if (observer) observer->OnIndexKeyChanged(k, id, true);
    }
  }
  return EndChange();
}

HRESULT SimpleDB::RemoveFromIndexes(int32_t id, const std::vector<SimpleDBField>& fields) {
  std::vector<std::string> keys;
  KeyPartCache parts;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    PendingGroup& group = GroupOf(i);
    IIndexObserver* observer = static_cast<int32_t>(i) == observed_index_ ? observer_ : nullptr;
    HRESULT hr = BuildIndexKeys(indexes_[i], fields, &keys, &parts);
    if (Failed(hr)) return hr;
    for (const std::string& k : keys) {
      bool removed = false;
      hr = RemoveIdFromKey(group, k, id, &removed);
      if (Failed(hr)) return hr;
      if (removed && observer) observer->OnIndexKeyChanged(k, id, false);
    }
  }
  return EndChange();
}

}  // namespace ostak

// AttributeBag, AttributeBagHolder and the token-list helpers.
#include "core/attribute_bag.h"

#include <cinttypes>
#include <cstdio>

#include "core/number_parse.h"

namespace ostak {

// Returns the entry's position in insertion order, or -1 when the key is absent, so callers test
// for a negative result before using it as an index.
int32_t AttributeBagEntries::Find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? -1 : it->second;
}

int32_t AttributeBagEntries::FindOrAppend(const std::string& key) {
  auto it = index_.find(key);
  if (it != index_.end()) return it->second;
  // The count is read before the append because it is the position the new entry will take: 0 in
  // an empty bag, 3 after three entries.
  int32_t idx = Count();
  items_.emplace_back(key, std::string());
  index_.emplace(key, idx);
  return idx;
}

HRESULT AttributeBag::Create(RefPtr<IAttributeSet>* out) { return CreateInto<AttributeBag>(out); }

// The bag holds a single record, so one step always reaches the end; MoveFirst makes that record
// current again.
HRESULT AttributeBag::MoveNext() {
  at_end_ = true;
  return S_OK;
}

HRESULT AttributeBag::MoveFirst() {
  at_end_ = false;
  return S_OK;
}

// Starts the record and removes no entries. It succeeds once; further calls answer E_NOTIMPL until
// RemoveAllForReset drops the flag.
HRESULT AttributeBag::Clear() {
  if (record_started_) return E_NOTIMPL;
  record_started_ = true;
  return S_OK;
}

std::string AttributeBag::GetFieldName(int32_t index) {
  return entries_.InRange(index) ? entries_.Key(index) : std::string();
}

HRESULT AttributeBag::GetFieldType(int32_t index, int32_t* type) {
  if (!entries_.InRange(index)) return E_OUT_OF_RANGE;
  *type = kFieldString;
  return S_OK;
}

HRESULT AttributeBag::GetFieldType(const std::string& key, int32_t* type) {
  if (entries_.Find(key) < 0) return E_NOT_FOUND;
  *type = kFieldString;
  return S_OK;
}

// Index getters and setters are bounds-checked: an index outside the bag reads as empty and
// writes answer 0xC004000A, rather than touching memory outside the entry vector.
std::string AttributeBag::GetString(int32_t index) {
  return entries_.InRange(index) ? entries_.Value(index) : std::string();
}

std::string AttributeBag::GetString(const std::string& key) {
  int32_t idx = entries_.Find(key);
  return idx < 0 ? std::string() : entries_.Value(idx);
}

// Numbers are parsed from the stored text on every read. A missing field reaches the parser as an
// empty string, so it can't be told apart from a field holding empty text.
int32_t AttributeBag::GetInt(int32_t index) { return ParseIntAuto(GetString(index)); }
int32_t AttributeBag::GetInt(const std::string& key) { return ParseIntAuto(GetString(key)); }
int64_t AttributeBag::GetInt64(int32_t index) { return ParseInt64(GetString(index)); }
int64_t AttributeBag::GetInt64(const std::string& key) { return ParseInt64(GetString(key)); }

const uint8_t* AttributeBag::GetBinary(int32_t index, int32_t* length) {
  if (!entries_.InRange(index)) {
    *length = 0;
    return nullptr;
  }
  std::string& v = entries_.Value(index);
  *length = static_cast<int32_t>(v.size());
  // Points into the stored string without copying, so the bag keeps ownership. An empty value
  // gives a non-null pointer with length 0, while a missing field gives null.
  return reinterpret_cast<const uint8_t*>(v.data());
}

const uint8_t* AttributeBag::GetBinary(const std::string& key, int32_t* length) {
  int32_t idx = entries_.Find(key);
  if (idx < 0) {
    *length = 0;
    return nullptr;
  }
  return GetBinary(idx, length);
}

// Only overwrites an existing entry; the keyed overload appends one when the key is new.
HRESULT AttributeBag::SetString(int32_t index, const std::string& text) {
  if (!entries_.InRange(index)) return E_OUT_OF_RANGE;
  entries_.Value(index) = text;
  return S_OK;
}

HRESULT AttributeBag::SetString(const std::string& key, const std::string& text) {
  entries_.Value(entries_.FindOrAppend(key)) = text;
  return S_OK;
}

HRESULT AttributeBag::SetInt(int32_t index, int32_t value) { return SetString(index, std::to_string(value)); }
HRESULT AttributeBag::SetInt(const std::string& key, int32_t value) { return SetString(key, std::to_string(value)); }
HRESULT AttributeBag::SetInt64(int32_t index, int64_t value) { return SetString(index, std::to_string(value)); }
HRESULT AttributeBag::SetInt64(const std::string& key, int64_t value) { return SetString(key, std::to_string(value)); }

HRESULT AttributeBag::SetBinary(int32_t index, const void* data, int32_t length) {
  if (length < 0 || (length > 0 && !data)) return E_BAD_PARAMETER;
  // The explicit length keeps embedded zero bytes, which GetBinary then counts in its length.
  return SetString(index, std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
}

HRESULT AttributeBag::SetBinary(const std::string& key, const void* data, int32_t length) {
  if (length < 0 || (length > 0 && !data)) return E_BAD_PARAMETER;
  return SetString(key,
                   length ? std::string(static_cast<const char*>(data), static_cast<size_t>(length)) : std::string());
}

HRESULT AttributeBag::Clone(RefPtr<IAttributeSet>* out) {
  auto* bag = new (std::nothrow) AttributeBag();
  if (!bag) return E_OUTOFMEMORY;
  RefPtr<IAttributeSet> local(bag);
  // Copies the entries by value, so later writes to either bag don't show in the other. The flags
  // are not copied: the clone is not at its end and still accepts one Clear().
  bag->entries_ = entries_;
  *out = local;
  return S_OK;
}

void AttributeBag::RemoveAllForReset() {
  entries_.RemoveAll();
  record_started_ = false;
}

AttributeBagHolder::AttributeBagHolder() {
  // Starting the record here means a later Clear() through the holder answers E_NOTIMPL; Reset()
  // is the way to begin again.
  if (AttributeBag::Create(&set_) == S_OK) set_->Clear();
}

// Clones instead of copying the pointer, since two holders sharing one bag would see each other's
// writes.
AttributeBagHolder::AttributeBagHolder(const AttributeBagHolder& other) {
  if (auto* bag = dynamic_cast<AttributeBag*>(other.set_.get())) bag->Clone(&set_);
}

AttributeBagHolder& AttributeBagHolder::operator=(const AttributeBagHolder& other) {
  if (this != &other) {
    RefPtr<IAttributeSet> copy;
    if (auto* bag = dynamic_cast<AttributeBag*>(other.set_.get())) bag->Clone(&copy);
    // Replaces the pointer and leaves the former bag's contents alone, so a caller who got that
    // bag from GetBag keeps its old values.
    set_ = copy;
  }
  return *this;
}

HRESULT AttributeBagHolder::Reset() {
  auto* bag = dynamic_cast<AttributeBag*>(set_.get());
  if (!bag) return E_INCOMPATIBLE_TYPES;
  // Must come before Clear(), which would otherwise refuse because the record is already started.
  // The same bag object is kept, so references from GetBag see it emptied.
  bag->RemoveAllForReset();
  return bag->Clear();
}

// Gives the list its outer separators: "a;b" becomes ";a;b;", and ";" stays as it is.
void TokenListNormalize(std::string& list) {
  if (list.empty()) {
    list.assign(1, ';');
    return;
  }
  if (list.front() != ';') list.insert(list.begin(), ';');
  if (list.back() != ';') list.push_back(';');
}

bool TokenListContains(const std::string& list, const std::string& token) {
  if (list.empty()) return false;
  // The separators around the token force a whole match, so "ab" is not found in ";abc;". The list
  // must already be normalized: "a;b" doesn't match "a".
  return list.find(";" + token + ";") != std::string::npos;
}

void TokenListAdd(std::string& list, const std::string& token) {
  TokenListNormalize(list);
  // The trailing ';' already in the list serves as the new token's leading one: ";a;" plus "b"
  // gives ";a;b;".
  if (!TokenListContains(list, token)) list += token + ";";
}

void TokenListRemove(std::string& list, const std::string& token) {
  TokenListNormalize(list);
  const std::string needle = ";" + token + ";";
  size_t at = list.find(needle);
  // Leaves the needle's last ';' in place as the separator for what follows: removing "a" from
  // ";a;b;" erases two characters and leaves ";b;". Only the first occurrence goes.
  if (at != std::string::npos) list.erase(at, needle.size() - 1);
}

}  // namespace ostak

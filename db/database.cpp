// Shared helpers of the two record stores: the column-type mapping, the integer-field text rules
// and the by-name slots of DatabaseRecordSet.
#include "db/database.h"

#include <cstdio>

#include "core/number_parse.h"

namespace ostak {

// Turns store column types and integer fields into what record sets report, and serves by-name
// field access on top of by-index access. Each by-name method asks FindField for the position
// once, treats a negative answer as an unknown name, and otherwise calls the overload taking an
// int32_t index. Nothing is cached between calls, so a caller reading one field over many records
// saves the lookup by keeping the index.
int32_t DbColumnFieldType(uint32_t column_type) {
  switch (column_type) {
    case kDbColumnInt: return kFieldInt32;
    case kDbColumnString: return kFieldString;
    case kDbColumnBinary: return kFieldBinary;
    default: return 0;
  }
}

std::string DbIntFieldText(int32_t value) {
  // An empty text therefore stands both for a stored 0 and, through GetString, for an unknown
  // name.
  if (value == 0) return std::string();
  // The longest value, -2147483648, takes 11 characters and the terminating NUL, so 16 bytes never
  // truncate.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return buf;
}

int32_t DbTextFieldInt(const std::string& text) { return Strtol32(text, 10); }

HRESULT DatabaseRecordSet::GetFieldType(const std::string& key, int32_t* type) {
  int32_t index = FindField(key);
  // *type is left unwritten here, so callers must test the result before using it.
  if (index < 0) return E_NOT_FOUND;
  return GetFieldType(index, type);
}

std::string DatabaseRecordSet::GetString(const std::string& key) {
  int32_t index = FindField(key);
  return index < 0 ? std::string() : GetString(index);
}

int32_t DatabaseRecordSet::GetInt(const std::string& key) {
  int32_t index = FindField(key);
  return index < 0 ? 0 : GetInt(index);
}

int64_t DatabaseRecordSet::GetInt64(const std::string& key) {
  int32_t index = FindField(key);
  return index < 0 ? 0 : GetInt64(index);
}

const uint8_t* DatabaseRecordSet::GetBinary(const std::string& key, int32_t* length) {
  int32_t index = FindField(key);
  if (index < 0) {
    // length is optional; when given it is zeroed, so a caller looping over the bytes never uses a
    // stale count with the null pointer.
    if (length) *length = 0;
    return nullptr;
  }
  return GetBinary(index, length);
}

HRESULT DatabaseRecordSet::SetString(const std::string& key, const std::string& text) {
  int32_t index = FindField(key);
  return index < 0 ? E_NOT_FOUND : SetString(index, text);
}

HRESULT DatabaseRecordSet::SetInt(const std::string& key, int32_t value) {
  int32_t index = FindField(key);
  return index < 0 ? E_NOT_FOUND : SetInt(index, value);
}

HRESULT DatabaseRecordSet::SetInt64(const std::string& key, int64_t value) {
  int32_t index = FindField(key);
  return index < 0 ? E_NOT_FOUND : SetInt64(index, value);
}

HRESULT DatabaseRecordSet::SetBinary(const std::string& key, const void* data, int32_t length) {
  int32_t index = FindField(key);
  return index < 0 ? E_NOT_FOUND : SetBinary(index, data, length);
}

}  // namespace ostak

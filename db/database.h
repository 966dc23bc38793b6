// The database interfaces shared by both record stores (the column table and SimpleDB):
// IDatabase, the database handle; IQuery, filter terms, order and group columns executed into a
// record set; the comparison operators; and DatabaseRecordSet, a base for record sets that
// routes every by-name slot of IAttributeSet through FindField to the by-index slot.
#pragma once

#include <cstdint>
#include <string>

#include "core/attribute_set.h"
#include "core/object.h"
#include "core/result.h"

namespace ostak {

// Operator numbers of AddIntTerm and AddStringTerm (the same numbers in both stores).
enum QueryOperator : int32_t {
  kOpLess = 0,
  kOpEqual = 1,
  kOpGreater = 2,
  kOpLessEqual = 3,
  kOpGreaterEqual = 4,
  kOpNotEqual = 5,
  kOpMatch = 6,  // SimpleDB: integers ==, strings WildcardMatch ignoring case; ColumnTable: no restriction
};

// A filter over one database: terms (all must hold), then order or group columns.
// Reference-counted; holds a plain pointer to its database.
class IQuery : public RefCounted {
 public:
  // Two unused slots keep the positions of the ones below.
  virtual HRESULT Reserved1() { return E_NOTIMPL; }
  virtual HRESULT Reserved2() { return E_NOTIMPL; }
  virtual HRESULT AddIntTerm(const std::string& column, int32_t op, int32_t value) = 0;
  virtual HRESULT AddStringTerm(const std::string& column, int32_t op, const std::string& text) = 0;
  // Forgets all terms, order columns and group columns.
  virtual HRESULT Reset() = 0;
  virtual HRESULT AddOrderColumn(const std::string& column) = 0;
  // The result becomes one row per distinct value with its count.
  virtual HRESULT AddGroupColumn(const std::string& column) = 0;
  // The set of the records that pass every term, positioned on its first record.
  virtual HRESULT Execute(RefPtr<IAttributeSet>* out) = 0;
};

// A database handle. Not reference-counted: its holder deletes it, after every query and
// record set made from it has been released.
class IDatabase : public IObject {
 public:
  virtual HRESULT CreateQuery(RefPtr<IQuery>* out) = 0;
  // A record set on which Clear begins a new record, the setters fill it and Commit stores it.
  virtual HRESULT CreateRecord(RefPtr<IAttributeSet>* out) = 0;
  // A set holding exactly the record with that id; 0xC0040002 when there is none.
  virtual HRESULT OpenRecord(int32_t id, RefPtr<IAttributeSet>* out) {
    (void)id;
    (void)out;
    return E_NOTIMPL;
  }
};

// Store column types and the value types record sets report for them.
enum DbColumnType : uint32_t {
  kDbColumnInt = 0,
  kDbColumnString = 1,
  kDbColumnBinary = 2,
};

// 0 -> 1 (32-bit integer), 1 -> 3 (string), 2 -> 4 (binary); 0 for any other type.
int32_t DbColumnFieldType(uint32_t column_type);

// The text of an integer field as record sets give it: "%d", but the value 0 reads as "".
std::string DbIntFieldText(int32_t value);

// The C library's decimal conversion of a text field (atoi with 32-bit clamping).
int32_t DbTextFieldInt(const std::string& text);

// Base of the record sets of both stores: every by-name getter or setter looks the name up with
// FindField and calls the by-index slot; an unknown name reads as "", 0 or (nullptr, 0), and a
// setter or GetFieldType given one answers 0xC0040002. GetInt64 is the sign-extended GetInt.
class DatabaseRecordSet : public IAttributeSet {
 public:
  using IAttributeSet::GetBinary;
  using IAttributeSet::GetFieldType;
  using IAttributeSet::GetInt;
  using IAttributeSet::GetInt64;
  using IAttributeSet::GetString;
  using IAttributeSet::SetBinary;
  using IAttributeSet::SetInt;
  using IAttributeSet::SetInt64;
  using IAttributeSet::SetString;

  HRESULT GetFieldType(const std::string& key, int32_t* type) override;
  std::string GetString(const std::string& key) override;
  int32_t GetInt(const std::string& key) override;
  int64_t GetInt64(int32_t index) override { return static_cast<int64_t>(GetInt(index)); }
  int64_t GetInt64(const std::string& key) override;
  const uint8_t* GetBinary(const std::string& key, int32_t* length) override;
  HRESULT SetString(const std::string& key, const std::string& text) override;
  HRESULT SetInt(const std::string& key, int32_t value) override;
  HRESULT SetInt64(const std::string& key, int64_t value) override;
  HRESULT SetBinary(const std::string& key, const void* data, int32_t length) override;
};

}  // namespace ostak

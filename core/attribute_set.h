// IAttributeSet: the typed record cursor that carries every description across the library
// (device and storage information, file and playlist attributes, database records).
// Getters answer values, not result codes: a missing value reads as "", 0 or (nullptr, 0).
#pragma once

#include <cstdint>
#include <string>

#include "core/object.h"

namespace ostak {

enum FieldType : int32_t {
  kFieldInt32 = 1,
  kFieldInt64 = 2,
  kFieldString = 3,
  kFieldBinary = 4,
};

class IAttributeSet : public RefCounted {
 public:
  virtual bool IsAtEnd() = 0;
  virtual HRESULT MoveNext() = 0;
  virtual HRESULT MoveFirst() = 0;
  virtual HRESULT Clear() = 0;
  virtual int32_t FindField(const std::string& key) = 0;
  virtual std::string GetFieldName(int32_t index) = 0;
  virtual HRESULT GetFieldType(int32_t index, int32_t* type) = 0;
  virtual HRESULT GetFieldType(const std::string& key, int32_t* type) = 0;
  virtual std::string GetString(int32_t index) = 0;
  virtual std::string GetString(const std::string& key) = 0;
  virtual int32_t GetInt(int32_t index) = 0;
  virtual int32_t GetInt(const std::string& key) = 0;
  virtual int64_t GetInt64(int32_t index) = 0;
  virtual int64_t GetInt64(const std::string& key) = 0;
  virtual const uint8_t* GetBinary(int32_t index, int32_t* length) = 0;
  virtual const uint8_t* GetBinary(const std::string& key, int32_t* length) = 0;
  virtual HRESULT SetString(int32_t index, const std::string& text) = 0;
  virtual HRESULT SetString(const std::string& key, const std::string& text) = 0;
  virtual HRESULT SetInt(int32_t index, int32_t value) = 0;
  virtual HRESULT SetInt(const std::string& key, int32_t value) = 0;
  virtual HRESULT SetInt64(int32_t index, int64_t value) = 0;
  virtual HRESULT SetInt64(const std::string& key, int64_t value) = 0;
  virtual HRESULT SetBinary(int32_t index, const void* data, int32_t length) = 0;
  virtual HRESULT SetBinary(const std::string& key, const void* data, int32_t length) = 0;
  virtual HRESULT Commit() = 0;
  // scope 0: the current record; 1: every record of the set.
  virtual HRESULT Delete(int32_t scope) = 0;
  virtual std::string GetKeyText() = 0;
};

}  // namespace ostak

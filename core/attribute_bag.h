// AttributeBag: the string-valued IAttributeSet holding exactly one record, and
// AttributeBagHolder, the value object that owns one. Every value is kept as text;
// integers are written as decimal and read as decimal or "0x" hexadecimal.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/attribute_set.h"

namespace ostak {

// Entries in insertion order plus a key index; keys unique, compared bytewise. Entries never
// move once appended.
class AttributeBagEntries {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  int32_t Find(const std::string& key) const;
  int32_t FindOrAppend(const std::string& key);
  bool InRange(int32_t index) const { return index >= 0 && index < Count(); }
  const std::string& Key(int32_t index) const { return items_[static_cast<size_t>(index)].first; }
  std::string& Value(int32_t index) { return items_[static_cast<size_t>(index)].second; }
  void RemoveAll() {
    items_.clear();
    index_.clear();
  }

 private:
  // A deque keeps every entry where it is when others are appended, so a pointer handed out by
  // GetBinary stays valid until that value itself changes or the bag goes.
  std::deque<std::pair<std::string, std::string>> items_;
  std::map<std::string, int32_t, std::less<>> index_;
};

class AttributeBag : public IAttributeSet {
 public:
  static HRESULT Create(RefPtr<IAttributeSet>* out);

  bool IsAtEnd() override { return at_end_; }
  HRESULT MoveNext() override;
  HRESULT MoveFirst() override;
  HRESULT Clear() override;
  int32_t FindField(const std::string& key) override { return entries_.Find(key); }
  std::string GetFieldName(int32_t index) override;
  HRESULT GetFieldType(int32_t index, int32_t* type) override;
  HRESULT GetFieldType(const std::string& key, int32_t* type) override;
  std::string GetString(int32_t index) override;
  std::string GetString(const std::string& key) override;
  int32_t GetInt(int32_t index) override;
  int32_t GetInt(const std::string& key) override;
  int64_t GetInt64(int32_t index) override;
  int64_t GetInt64(const std::string& key) override;
  const uint8_t* GetBinary(int32_t index, int32_t* length) override;
  const uint8_t* GetBinary(const std::string& key, int32_t* length) override;
  HRESULT SetString(int32_t index, const std::string& text) override;
  HRESULT SetString(const std::string& key, const std::string& text) override;
  HRESULT SetInt(int32_t index, int32_t value) override;
  HRESULT SetInt(const std::string& key, int32_t value) override;
  HRESULT SetInt64(int32_t index, int64_t value) override;
  HRESULT SetInt64(const std::string& key, int64_t value) override;
  HRESULT SetBinary(int32_t index, const void* data, int32_t length) override;
  HRESULT SetBinary(const std::string& key, const void* data, int32_t length) override;
  HRESULT Commit() override { return S_OK; }
  HRESULT Delete(int32_t) override { return E_NOTIMPL; }
  std::string GetKeyText() override { return {}; }

  virtual HRESULT Clone(RefPtr<IAttributeSet>* out);

  int32_t FieldCount() const { return entries_.Count(); }
  // Removes every entry and clears the record-started flag (AttributeBagHolder::Reset).
  void RemoveAllForReset();

 private:
  bool at_end_ = false;
  bool record_started_ = false;
  AttributeBagEntries entries_;
};

class AttributeBagHolder {
 public:
  AttributeBagHolder();
  AttributeBagHolder(const AttributeBagHolder& other);
  AttributeBagHolder& operator=(const AttributeBagHolder& other);
  virtual ~AttributeBagHolder() = default;

  virtual HRESULT SetInt(const std::string& key, int32_t value) { return set_ ? set_->SetInt(key, value) : E_FAIL; }

  std::string GetString(const std::string& key) const { return set_ ? set_->GetString(key) : std::string(); }
  int32_t GetInt(const std::string& key) const { return set_ ? set_->GetInt(key) : 0; }
  HRESULT SetString(const std::string& key, const std::string& text) {
    return set_ ? set_->SetString(key, text) : E_FAIL;
  }
  HRESULT GetBag(RefPtr<IAttributeSet>* out) const {
    *out = set_;
    return S_OK;
  }
  IAttributeSet* get() const { return set_.get(); }
  IAttributeSet* operator->() const { return set_.get(); }
  // Empties the held bag in place and starts a new record in it.
  HRESULT Reset();

 private:
  RefPtr<IAttributeSet> set_;
};

// Token lists: ';' before and after every token, the empty list ";".
void TokenListNormalize(std::string& list);
bool TokenListContains(const std::string& list, const std::string& token);
void TokenListAdd(std::string& list, const std::string& token);
void TokenListRemove(std::string& list, const std::string& token);

}  // namespace ostak

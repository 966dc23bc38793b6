// The platform layer's containers: RTList, a growable array that keeps a head offset so that
// removing at either end is cheap, and RHashTable, chained buckets that double when the table
// holds more than three entries per bucket. Misuse (an index out of range, a full fixed-size
// list, a duplicate key) is a broken invariant and ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/trace.h"

namespace ostak::platform {

template <typename T>
class RTList {
 public:
  explicit RTList(size_t capacity = 8, bool growable = true) : storage_(capacity ? capacity : 1), growable_(growable) {}

  size_t Count() const { return count_; }
  size_t Capacity() const { return storage_.size(); }
  bool Empty() const { return count_ == 0; }

  T& At(size_t i) {
    OSTAK_ASSERT(i < count_);
    return storage_[head_ + i];
  }
  const T& At(size_t i) const {
    OSTAK_ASSERT(i < count_);
    return storage_[head_ + i];
  }

  void Append(T value) { InsertAt(count_, std::move(value)); }

  void InsertAt(size_t i, T value) {
    OSTAK_ASSERT(i <= count_);
    if (count_ == storage_.size()) Grow();
    if (head_ + count_ == storage_.size()) Compact();
    // Open the gap at i by moving the tail back by one.
    for (size_t k = count_; k > i; --k) storage_[head_ + k] = std::move(storage_[head_ + k - 1]);
    storage_[head_ + i] = std::move(value);
    ++count_;
  }

  // Removes element i, closing the gap from whichever side is shorter.
  T RemoveAt(size_t i) {
    OSTAK_ASSERT(i < count_);
    T out = std::move(storage_[head_ + i]);
    if (i < count_ - 1 - i) {
      for (size_t k = i; k > 0; --k) storage_[head_ + k] = std::move(storage_[head_ + k - 1]);
      storage_[head_] = T();
      ++head_;
    } else {
      for (size_t k = i; k + 1 < count_; ++k) storage_[head_ + k] = std::move(storage_[head_ + k + 1]);
      storage_[head_ + count_ - 1] = T();
    }
    --count_;
    if (count_ == 0) head_ = 0;
    return out;
  }

  void Clear() {
    for (size_t k = 0; k < count_; ++k) storage_[head_ + k] = T();
    count_ = head_ = 0;
  }

  size_t HeadOffsetForTesting() const { return head_; }

 private:
  void Grow() {
    OSTAK_ASSERT(growable_);
    std::vector<T> bigger(storage_.size() * 2);
    for (size_t k = 0; k < count_; ++k) bigger[k] = std::move(storage_[head_ + k]);
    storage_ = std::move(bigger);
    head_ = 0;
  }
  void Compact() {
    for (size_t k = 0; k < count_; ++k) storage_[k] = std::move(storage_[head_ + k]);
    for (size_t k = count_; k < storage_.size(); ++k) storage_[k] = T();
    head_ = 0;
  }

  std::vector<T> storage_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool growable_;
};

// The hash of the platform's text keys: h = h * 65599 + signed byte, from 0.
inline uint32_t HashText(std::string_view key) {
  uint32_t h = 0;
  for (char c : key) h = h * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}
inline uint32_t HashWord(uint32_t key) { return key * 65599u; }

template <typename K>
struct RHashOf;
template <>
struct RHashOf<std::string> {
  uint32_t operator()(const std::string& k) const { return HashText(k); }
};
template <>
struct RHashOf<uint32_t> {
  uint32_t operator()(uint32_t k) const { return HashWord(k); }
};
template <>
struct RHashOf<uint64_t> {
  uint32_t operator()(uint64_t k) const { return HashWord(static_cast<uint32_t>(k ^ (k >> 32))); }
};

template <typename K, typename V, typename Hash = RHashOf<K>>
class RHashTable {
 public:
  RHashTable() : buckets_(8) {}

  size_t Count() const { return count_; }
  size_t BucketCount() const { return buckets_.size(); }

  // Inserting a key that is already present is a broken invariant.
  void Insert(K key, V value) {
    OSTAK_ASSERT(Find(key) == nullptr);
    if (count_ + 1 > 3 * buckets_.size()) Rehash(buckets_.size() * 2);
    auto& head = buckets_[Hash()(key) % buckets_.size()];
    head = std::make_unique<Entry>(Entry{std::move(key), std::move(value), std::move(head)});
    ++count_;
  }

  V* Find(const K& key) {
    for (Entry* e = buckets_[Hash()(key) % buckets_.size()].get(); e; e = e->next.get())
      if (e->key == key) return &e->value;
    return nullptr;
  }
  const V* Find(const K& key) const { return const_cast<RHashTable*>(this)->Find(key); }

  bool Remove(const K& key) {
    std::unique_ptr<Entry>* link = &buckets_[Hash()(key) % buckets_.size()];
    while (*link) {
      if ((*link)->key == key) {
        *link = std::move((*link)->next);
        --count_;
        return true;
      }
      link = &(*link)->next;
    }
    return false;
  }

  // Calls f(key, value) for every entry; f must not change the table.
  template <typename F>
  void ForEach(F&& f) {
    for (auto& b : buckets_)
      for (Entry* e = b.get(); e; e = e->next.get()) f(e->key, e->value);
  }

  void Clear() {
    for (auto& b : buckets_) b.reset();
    count_ = 0;
  }

 private:
  struct Entry {
    K key;
    V value;
    std::unique_ptr<Entry> next;
  };
  void Rehash(size_t n) {
    std::vector<std::unique_ptr<Entry>> old = std::move(buckets_);
    buckets_ = std::vector<std::unique_ptr<Entry>>(n);
    for (auto& b : old) {
      while (b) {
        std::unique_ptr<Entry> e = std::move(b);
        b = std::move(e->next);
        auto& head = buckets_[Hash()(e->key) % n];
        e->next = std::move(head);
        head = std::move(e);
      }
    }
  }

  std::vector<std::unique_ptr<Entry>> buckets_;
  size_t count_ = 0;
};

}  // namespace ostak::platform

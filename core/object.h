// The library's object model: the root interface IObject, intrusive reference counting
// and RefPtr. Objects owned outright (channels, finders, streams, sinks) derive from
// IObject only; shared objects derive from RefCounted and live as long as a RefPtr holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "core/result.h"

namespace ostak {

class IObject {
 public:
  virtual ~IObject() = default;
};

class RefCounted : public IObject {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  int32_t AddRef() const { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() const {
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  int32_t RefCountForTesting() const { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int32_t> refs_{0};
};

template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  explicit RefPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  template <typename U>
  RefPtr(const RefPtr<U>& o) : p_(o.get()) {
    if (p_) p_->AddRef();
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~RefPtr() { Reset(); }

  // The new reference is taken before the old one is dropped, so `p = p->next` is safe.
  RefPtr& operator=(const RefPtr& o) {
    if (this != &o) Assign(o.p_);
    return *this;
  }
  RefPtr& operator=(RefPtr&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  void Assign(T* p) {
    if (p) p->AddRef();
    T* old = std::exchange(p_, p);
    if (old) old->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const RefPtr& o) const { return p_ == o.p_; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Builds a T into a RefPtr the way the library's factories do: 0, or E_OUTOFMEMORY with the
// out-pointer left unchanged.
template <typename T, typename I = T, typename... Args>
HRESULT CreateInto(RefPtr<I>* out, Args&&... args) {
  T* obj = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!obj) return E_OUTOFMEMORY;
  RefPtr<I> local(obj);
  *out = local;
  return S_OK;
}

}  // namespace ostak

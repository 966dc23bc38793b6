// The buffer pool, its holders and the buffer stream calls (see buffer_pool.h).
#include "core/buffer_pool.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/streams.h"

namespace ostak {

namespace {

// Hands out byte buffers whose header and data share one block, and tracks who still holds them. A
// buffer leaves Allocate with one reference, which a BufferHolder adopts; copies of the holder
// raise the count, and the last Release passes the buffer to its owner's Free. The pool's lock
// covers allocation and the live count but not the references. The stream calls at the end fill
// and drain buffers through a holder.
uint32_t EffectiveAlignment(uint32_t requested) {
  uint32_t a = 1;
  while (a < requested && a < (1u << 16)) a <<= 1;
  if (a < alignof(DynamicBuffer)) a = alignof(DynamicBuffer);
  return a;
}

}  // namespace

DynamicBufferPool::DynamicBufferPool(const char* name, IRawBlockAllocator* underlying, uint32_t alignment)
    : underlying_(underlying), lock_("DynamicBufferPool"), alignment_(EffectiveAlignment(alignment)) {
  CopyName63(name_, name != nullptr ? name : "");
  // Rounds the header size up to a multiple of the alignment; the - 1 keeps an exact multiple from
  // growing. A 40-byte header takes 48 bytes at alignment 16 and stays 40 at alignment 8.
  reserve_ = alignment_ * (static_cast<uint32_t>(sizeof(DynamicBuffer) - 1) / alignment_ + 1);
}

DynamicBuffer* DynamicBufferPool::Allocate(uint32_t size, IBufferAllocator* owner) {
  std::lock_guard<NamedLock> guard(lock_);
  const size_t overhead = size_t{reserve_} + alignment_;
  // Subtracting on the limit's side keeps the test itself from wrapping, which matters where
  // size_t has 32 bits.
  if (size_t{size} > std::numeric_limits<size_t>::max() - overhead) return nullptr;
  const size_t total = overhead + size;
  void* block = underlying_ != nullptr ? underlying_->AllocateBlock(total) : std::malloc(total);
  if (block == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  // Moves 1 to alignment_ bytes forward, which the extra alignment_ in the total pays for. At
  // alignment 8, start 100 gives 104 and start 104 gives 112.
  const uintptr_t header_at = start + alignment_ - (start % alignment_);
  auto* header = new (reinterpret_cast<void*>(header_at)) DynamicBuffer();
  header->pool = this;
  header->raw_block = block;
  header->owner = owner != nullptr ? owner : this;
  header->data = reinterpret_cast<uint8_t*>(header_at) + reserve_;
  header->size = size;
  header->refs = 1;
  ++live_;
  return header;
}

void DynamicBufferPool::Free(DynamicBuffer* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard<NamedLock> guard(lock_);
  --live_;
  // The header lies inside the block, so the address must be read before the header is destroyed.
  void* block = buffer->raw_block;
  buffer->~DynamicBuffer();
  if (underlying_ != nullptr) {
    underlying_->FreeBlock(block);
  } else {
    std::free(block);
  }
}

int32_t DynamicBufferPool::live_buffers() {
  std::lock_guard<NamedLock> guard(lock_);
  return live_;
}

DynamicBufferPool& NetworkBufferPool() {
  static DynamicBufferPool pool("network", nullptr, 4);
  return pool;
}

BufferHolder::BufferHolder(const BufferHolder& other) : buffer_(other.buffer_) {
  if (buffer_ != nullptr) ++buffer_->refs;
}

BufferHolder& BufferHolder::operator=(const BufferHolder& other) {
  if (this != &other) {
    if (other.buffer_ != nullptr) ++other.buffer_->refs;
    Release();
    buffer_ = other.buffer_;
  }
  return *this;
}

BufferHolder& BufferHolder::operator=(BufferHolder&& other) noexcept {
  if (this != &other) {
    Release();
    buffer_ = other.buffer_;
    other.buffer_ = nullptr;
  }
  return *this;
}

HRESULT BufferHolder::Allocate(IBufferAllocator* allocator, uint32_t size) {
  // The old buffer goes first, so every failure below leaves the holder empty.
  Release();
  if (allocator == nullptr) return E_BAD_PARAMETER;
  buffer_ = allocator->Allocate(size, nullptr);
  return buffer_ != nullptr ? S_OK : E_OUTOFMEMORY;
}

void BufferHolder::Release() {
  DynamicBuffer* b = buffer_;
  buffer_ = nullptr;
  if (b == nullptr) return;
  if (b->refs > 1) {
    --b->refs;
    return;
  }
  b->refs = 0;
  b->size = 0;
  b->owner->Free(b);
}

HRESULT BufferHolder::MakeUnshared() {
  if (buffer_ == nullptr || buffer_->refs <= 1) return S_OK;
  DynamicBuffer* copy = buffer_->owner->Allocate(buffer_->size, nullptr);
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (buffer_->size != 0) std::memcpy(copy->data, buffer_->data, buffer_->size);
  // Cannot reach zero, since the count was above one on entry; the other holders keep the
  // original.
  --buffer_->refs;
  buffer_ = copy;
  return S_OK;
}

HRESULT BufferHolder::Shrink(uint32_t size) {
  if (buffer_ == nullptr) return size == 0 ? S_OK : E_OUT_OF_RANGE;
  if (size > buffer_->size) return E_OUT_OF_RANGE;
  // The size is stored in the shared header, so without this step the other holders would see
  // their data shortened too.
  const HRESULT r = MakeUnshared();
  if (Failed(r)) return r;
  buffer_->size = size;
  return S_OK;
}

HRESULT IBufferStream::ReadBuffer(BufferHolder* holder, uint32_t maximum) {
  if (holder == nullptr) return E_BAD_PARAMETER;
  HRESULT r = holder->Allocate(pool_, maximum);
  if (Failed(r)) return r;
  uint32_t count = 0;
  r = Read(holder->data(), holder->size(), &count);
  if (Failed(r)) {
    holder->Release();
    return r;
  }
  if (count > holder->size()) count = holder->size();
  // Cannot fail: the buffer is fresh with one reference, so no copy is made, and the count is
  // below its size.
  if (count < holder->size()) holder->Shrink(count);
  return r;
}

HRESULT IBufferStream::WriteBuffer(BufferHolder* holder) {
  if (holder == nullptr) return E_BAD_PARAMETER;
  // An empty holder also reports size 0, so it skips the write and answers S_OK.
  const HRESULT r = holder->size() != 0 ? WriteFully(this, holder->data(), holder->size()) : S_OK;
  holder->Release();
  return r;
}

}  // namespace ostak

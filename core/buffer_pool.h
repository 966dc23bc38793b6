// Pooled, reference-counted byte buffers for network frames. A buffer travels from a reader
// to a parser and on to a writer without copying; a holder that shares it copies it only when
// it wants to change it. DynamicBufferPool allocates buffers (header and data in one block),
// BufferHolder holds one reference, IBufferStream reads into and writes from buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stream.h"
#include "core/trace.h"

namespace ostak {

class IBufferAllocator;

// The header at the start of every buffer's block; the data follow after the pool's reserve.
struct DynamicBuffer {
  IBufferAllocator* pool = nullptr;   // the allocator that made it
  void* raw_block = nullptr;          // the address the allocator obtained
  IBufferAllocator* owner = nullptr;  // whose Free takes the buffer back
  uint8_t* data = nullptr;            // first data byte
  uint32_t size = 0;                  // valid data bytes
  uint32_t refs = 0;                  // plain counter: one buffer is used by one thread at a time
};

class IBufferAllocator : public IObject {
 public:
  // A buffer of `size` bytes with one reference, or nullptr.
  virtual DynamicBuffer* Allocate(uint32_t size, IBufferAllocator* owner) = 0;
  virtual void Free(DynamicBuffer* /*buffer*/) {}
};

// The raw-block source beneath a pool; without one the pool uses the heap.
class IRawBlockAllocator {
 public:
  virtual void* AllocateBlock(size_t size) = 0;
  virtual void FreeBlock(void* block) = 0;
  virtual ~IRawBlockAllocator() = default;
};

class DynamicBufferPool : public IBufferAllocator {
 public:
  // The alignment is rounded up to a power of two and to the header's own alignment, so that
  // both the header and the data are placed on properly aligned addresses.
  DynamicBufferPool(const char* name, IRawBlockAllocator* underlying, uint32_t alignment);
  ~DynamicBufferPool() override = default;

  // Obtains reserve + alignment + size bytes and places the header on the next aligned address
  // above the block's start (a block already aligned gets it one alignment further in).
  // nullptr when the block cannot be had or the size arithmetic would overflow.
  DynamicBuffer* Allocate(uint32_t size, IBufferAllocator* owner) override;
  void Free(DynamicBuffer* buffer) override;

  const char* name() const { return name_; }
  uint32_t alignment() const { return alignment_; }
  // Bytes from the header to the data: the first multiple of the alignment that holds the header.
  uint32_t header_reserve() const { return reserve_; }
  int32_t live_buffers();

 private:
  char name_[64] = {};
  IRawBlockAllocator* underlying_;
  int32_t live_ = 0;
  NamedLock lock_;
  uint32_t alignment_;
  uint32_t reserve_;
};

// The process-wide pool "network" (alignment 4, heap blocks).
DynamicBufferPool& NetworkBufferPool();

// One reference to a buffer (empty when null). Copying shares the buffer; Release drops the
// reference and gives the block back when it was the last.
class BufferHolder {
 public:
  BufferHolder() = default;
  // Takes over the reference the allocator gave.
  explicit BufferHolder(DynamicBuffer* adopted) : buffer_(adopted) {}
  BufferHolder(const BufferHolder& other);
  BufferHolder& operator=(const BufferHolder& other);
  BufferHolder(BufferHolder&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
  BufferHolder& operator=(BufferHolder&& other) noexcept;
  ~BufferHolder() { Release(); }

  // Allocates a fresh buffer of `size` bytes from the allocator in place of the one held.
  // E_OUTOFMEMORY (and empty) when it cannot be had.
  HRESULT Allocate(IBufferAllocator* allocator, uint32_t size);
  void Release();
  // Copy-on-write: when the buffer is shared, a copy of the same size from its owner replaces
  // it in this holder. E_OUTOFMEMORY (the shared buffer still held) when no copy can be had.
  HRESULT MakeUnshared();
  // Lowers the valid size (never raises it beyond the size allocated at first). Unshares first.
  HRESULT Shrink(uint32_t size);

  DynamicBuffer* get() const { return buffer_; }
  uint8_t* data() const { return buffer_ ? buffer_->data : nullptr; }
  uint32_t size() const { return buffer_ ? buffer_->size : 0; }
  uint32_t refs() const { return buffer_ ? buffer_->refs : 0; }
  bool empty() const { return buffer_ == nullptr; }

 private:
  DynamicBuffer* buffer_ = nullptr;
};

// A stream that also reads into and writes from pooled buffers.
class IBufferStream : public IDataStream {
 public:
  explicit IBufferStream(IBufferAllocator* pool) : pool_(pool) {}

  // Replaces the holder's buffer by a new one of up to `maximum` bytes filled by one Read.
  // Answers the Read's answer: 0 with the bytes that arrived (the size lowered to their count),
  // 1 at the end of the data (a buffer of size 0), a negative code on failure (the holder then
  // empty); E_OUTOFMEMORY when no buffer can be had.
  virtual HRESULT ReadBuffer(BufferHolder* holder, uint32_t maximum);
  // Writes the buffer's bytes with WriteFully, then releases it and empties the holder (on
  // failure too). Answers WriteFully's answer.
  virtual HRESULT WriteBuffer(BufferHolder* holder);

  IBufferAllocator* pool() const { return pool_; }

 protected:
  IBufferAllocator* pool_;
};

}  // namespace ostak

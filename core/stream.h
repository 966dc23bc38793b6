// Byte stream interfaces. All byte movement in the library goes through these.
// Read answers 0 when it delivered bytes, 1 (count 0, or a last shorter run for file
// streams) when no data is left, and a negative code on failure.
// Positions and sizes are 64-bit: files beyond 4 GiB work on this host.
#pragma once

#include <cstdint>

#include "core/object.h"

namespace ostak {

class IDataStream : public IObject {
 public:
  virtual HRESULT Read(void* dst, uint32_t length, uint32_t* count) = 0;
  virtual HRESULT Write(const void* src, uint32_t length, uint32_t* count) = 0;
  virtual HRESULT Flush() { return S_OK; }
};

class ISeekableStream : public IDataStream {
 public:
  virtual HRESULT Tell(uint64_t* position) = 0;
  virtual HRESULT Seek(uint64_t position) = 0;
  virtual HRESULT SeekBy(int64_t distance) = 0;
  virtual HRESULT GetSize(uint64_t* size) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};

}  // namespace ostak

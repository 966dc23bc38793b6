// General byte streams and the helpers that move bytes between streams: a stream over a
// caller's buffer, a stream over an owned byte string, whole-buffer reads and writes, the
// plain copy loop, the adaptive chunked copier with progress, and the progress shaper for
// long operations whose total is unknown. File streams live in core/file_stream.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/callbacks.h"
#include "core/stream.h"

namespace ostak {

// How many successful calls in a row may move no byte at all before a copy helper gives
// up. A stream that answers 0 with a count of 0 forever would otherwise hang the helper.
constexpr uint32_t kMaxStalledCalls = 16;

// A read-only stream over a buffer the caller keeps alive for the stream's life.
class MemoryDataSource : public ISeekableStream {
 public:
  MemoryDataSource(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  // count = min(length, size - position); nothing left answers 1 with count 0.
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  // Answers as Read, but hands out where the bytes lie instead of copying them; they stay
  // valid as long as the memory the source was made over.
  HRESULT Lend(uint32_t length, const uint8_t** bytes, uint32_t* count);
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;  // E_NOTIMPL
  HRESULT Flush() override { return S_OK; }

  HRESULT Tell(uint64_t* position) override;
  HRESULT Seek(uint64_t position) override;   // capped at the size
  HRESULT SeekBy(int64_t distance) override;  // floored at 0, capped at the size
  HRESULT GetSize(uint64_t* size) override;
  HRESULT SetSize(uint64_t size) override;  // E_NOTIMPL

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// A read-write stream over an owned byte string. Seeking past the end is allowed: a later
// Write pads the gap with zero bytes, a later Read answers 1.
class StringStream : public ISeekableStream {
 public:
  StringStream() = default;
  explicit StringStream(std::string content) : content_(std::move(content)) {}

  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  // Grows the content (zero-padded) when the write ends past it. E_OUTOFMEMORY when the
  // content cannot grow that far; nothing is written then.
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;

  HRESULT Tell(uint64_t* position) override;
  HRESULT Seek(uint64_t position) override;   // no bound
  HRESULT SeekBy(int64_t distance) override;  // floored at 0
  HRESULT GetSize(uint64_t* size) override;
  // Pads with zero bytes or cuts; the position is not changed. E_OUTOFMEMORY when too large.
  HRESULT SetSize(uint64_t size) override;

  const std::string& content() const { return content_; }
  std::string TakeContent() { return std::move(content_); }

 private:
  std::string content_;
  uint64_t position_ = 0;
};

// Reads exactly n bytes. 0 on success; a negative Read answer is passed on; an answer of 1
// (even one that delivered bytes) gives E_END_OF_FILE, as do kMaxStalledCalls empty reads
// in a row.
HRESULT ReadFully(IDataStream* stream, void* buffer, uint32_t n);

// Writes exactly n bytes. 0 on success; the first negative Write answer is passed on;
// kMaxStalledCalls writes in a row that take nothing give E_FAIL.
HRESULT WriteFully(IDataStream* stream, const void* buffer, uint32_t n);

// Copies the source to its end through a buffer of buffer_size bytes (every caller uses
// 0x10000). 0 at the end of the source, E_OUTOFMEMORY when the buffer cannot be had, or the
// first failure of either stream. A source that keeps answering 0 with nothing gives
// E_END_OF_FILE, a sink that keeps taking nothing E_FAIL. Between two plain file streams the
// bytes move inside the kernel.
HRESULT CopyStream(IDataStream* source, IDataStream* sink, uint32_t buffer_size);

// The adaptive copier. With a progress sink, the chunk starts from the last copy's chunk and
// is adapted after every round to how long the round took: under the low threshold it grows
// (eightfold under an eighth of it, else twofold) up to the maximum; over the high threshold
// it shrinks (eightfold over eight times it, else by half), never below 4096 bytes (nor above
// the maximum). Without a progress sink every round reads the maximum chunk.
//
// Progress is reported as Progress(done, total) with total the source's size at the start.
// The sink takes 32-bit counts: when the size does not fit 32 bits, both done and total are
// shifted right by the same number of bits (the fewest that make the total fit), so the
// fraction done/total stays right; done is capped at 0xFFFFFFFF should the source grow.
// From a plain MemoryDataSource the sink is given the source's own bytes, with no copy.
class StreamCopier {
 public:
  // The mass-storage channel's settings: 2 MiB, 256 KiB, 1000 ms, 1500 ms.
  static constexpr uint32_t kDefaultMaxChunk = 0x200000;
  static constexpr uint32_t kDefaultLastChunk = 0x40000;
  static constexpr int32_t kDefaultLowMs = 1000;
  static constexpr int32_t kDefaultHighMs = 1500;
  static constexpr uint32_t kMinChunk = 4096;

  StreamCopier() = default;
  StreamCopier(uint32_t max_chunk, uint32_t last_chunk, int32_t low_ms, int32_t high_ms, bool flush_after_write)
      : max_chunk_(max_chunk),
        last_chunk_(last_chunk),
        low_ms_(low_ms),
        high_ms_(high_ms),
        flush_after_write_(flush_after_write) {}

  // Answers 1 when the source ended normally, or a negative code: the source's GetSize
  // failure, E_OUTOFMEMORY, a Read, Write or (with the flush flag) Flush failure, a negative
  // answer of the progress sink, E_END_OF_FILE for a source that keeps delivering nothing,
  // E_FAIL for a sink that keeps taking nothing. The time of every round is read from
  // host::CurrentClock().Wall().
  HRESULT Copy(ISeekableStream* source, IDataStream* sink, IProgressSink* progress);

  uint32_t max_chunk() const { return max_chunk_; }
  uint32_t last_chunk() const { return last_chunk_; }
  int32_t low_ms() const { return low_ms_; }
  int32_t high_ms() const { return high_ms_; }
  bool flush_after_write() const { return flush_after_write_; }
  void set_max_chunk(uint32_t v) { max_chunk_ = v; }
  void set_last_chunk(uint32_t v) { last_chunk_ = v; }
  void set_thresholds(int32_t low_ms, int32_t high_ms) {
    low_ms_ = low_ms;
    high_ms_ = high_ms;
  }
  void set_flush_after_write(bool v) { flush_after_write_ = v; }

 private:
  uint32_t max_chunk_ = kDefaultMaxChunk;
  uint32_t last_chunk_ = kDefaultLastChunk;
  int32_t low_ms_ = kDefaultLowMs;
  int32_t high_ms_ = kDefaultHighMs;
  bool flush_after_write_ = false;
};

// Progress for long operations whose total is unknown: every Step covers 1/divisor of the
// distance still left to 10,000,000, so the bar approaches the end without reaching it.
class AsymptoticProgress {
 public:
  static constexpr int32_t kFull = 10000000;

  AsymptoticProgress(IProgressSink* sink, int32_t divisor) : sink_(sink), divisor_(divisor) {}

  // With no sink nothing happens (answer 0); otherwise the value advances and the sink's
  // Progress(value, 10,000,000) answer is passed back. A divisor of 0 leaves the value where
  // it is (it still reports).
  HRESULT Step();

  int32_t value() const { return value_; }
  int32_t divisor() const { return divisor_; }
  void set_divisor(int32_t divisor) { divisor_ = divisor; }

 private:
  IProgressSink* sink_;
  int32_t value_ = 0;
  int32_t divisor_;
};

}  // namespace ostak

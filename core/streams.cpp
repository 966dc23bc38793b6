// Memory and string streams, whole-buffer reads and writes, the copy loop, the adaptive
// copier and the asymptotic progress shaper.
#include "core/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <typeinfo>

#include "core/file_stream.h"
#include "core/trace.h"
#include "host/clock.h"

namespace ostak {

// ---------------------------------------------------------------------------------------
// MemoryDataSource

HRESULT MemoryDataSource::Read(void* dst, uint32_t length, uint32_t* count) {
  // Seek and SeekBy cap position_ at size_, so the subtraction cannot wrap. With 100 bytes and
  // position 90, a request for 64 gives 10.
  uint64_t n = std::min<uint64_t>(length, size_ - position_);
  *count = static_cast<uint32_t>(n);
  if (n == 0) return S_FALSE;
  std::memcpy(dst, data_ + position_, n);
  position_ += n;
  return S_OK;
}

HRESULT MemoryDataSource::Lend(uint32_t length, const uint8_t** bytes, uint32_t* count) {
  uint64_t n = std::min<uint64_t>(length, size_ - position_);
  *count = static_cast<uint32_t>(n);
  *bytes = data_ + position_;
  if (n == 0) return S_FALSE;
  // Advances as Read does, so lent and copied runs can follow each other without overlap.
  position_ += n;
  return S_OK;
}

HRESULT MemoryDataSource::Write(const void*, uint32_t, uint32_t* count) {
  *count = 0;
  return E_NOTIMPL;
}

HRESULT MemoryDataSource::Tell(uint64_t* position) {
  *position = position_;
  return S_OK;
}

HRESULT MemoryDataSource::Seek(uint64_t position) {
  position_ = std::min(position, size_);
  return S_OK;
}

HRESULT MemoryDataSource::SeekBy(int64_t distance) {
  if (distance < 0) {
    // For INT64_MIN, adding 1 before the sign change gives INT64_MAX, and the last 1, added as
    // unsigned, makes 2^63.
    uint64_t back = static_cast<uint64_t>(-(distance + 1)) + 1;  // magnitude, safe for INT64_MIN
    position_ = back > position_ ? 0 : position_ - back;
  } else {
    uint64_t ahead = static_cast<uint64_t>(distance);
    position_ = ahead > size_ - position_ ? size_ : position_ + ahead;
  }
  return S_OK;
}

HRESULT MemoryDataSource::GetSize(uint64_t* size) {
  *size = size_;
  return S_OK;
}

HRESULT MemoryDataSource::SetSize(uint64_t) { return E_NOTIMPL; }

// ---------------------------------------------------------------------------------------
// StringStream

HRESULT StringStream::Read(void* dst, uint32_t length, uint32_t* count) {
  // Seek may have left the position past the end; testing this first keeps the subtraction below
  // from wrapping.
  if (position_ < content_.size()) {
    uint64_t n = std::min<uint64_t>(length, content_.size() - position_);
    std::memcpy(dst, content_.data() + position_, n);
    position_ += n;
    *count = static_cast<uint32_t>(n);
    return S_OK;
  }
  *count = 0;
  return S_FALSE;
}

HRESULT StringStream::Write(const void* src, uint32_t length, uint32_t* count) {
  *count = 0;
  // The position has no upper bound, so wrap-around is ruled out before the end is computed.
  if (position_ > std::numeric_limits<uint64_t>::max() - length) return E_OUTOFMEMORY;
  uint64_t end = position_ + length;
  if (end > content_.size()) {
    // Growing also fills a gap: with 3 bytes of content and position 5, writing 2 bytes resizes to
    // 7 and leaves bytes 3 and 4 zero. On failure, content and position are unchanged.
    HRESULT hr = SetSize(end);
    if (Failed(hr)) return hr;
  }
  if (length != 0) std::memcpy(content_.data() + position_, src, length);
  position_ = end;
  *count = length;
  return S_OK;
}

HRESULT StringStream::Tell(uint64_t* position) {
  *position = position_;
  return S_OK;
}

HRESULT StringStream::Seek(uint64_t position) {
  position_ = position;
  return S_OK;
}

HRESULT StringStream::SeekBy(int64_t distance) {
  if (distance < 0) {
    uint64_t back = static_cast<uint64_t>(-(distance + 1)) + 1;
    position_ = back > position_ ? 0 : position_ - back;
  } else {
    uint64_t ahead = static_cast<uint64_t>(distance);
    uint64_t max = std::numeric_limits<uint64_t>::max();
    position_ = ahead > max - position_ ? max : position_ + ahead;
  }
  return S_OK;
}

HRESULT StringStream::GetSize(uint64_t* size) {
  *size = content_.size();
  return S_OK;
}

HRESULT StringStream::SetSize(uint64_t size) {
  // Compared while still 64 bits wide, since the cast to size_t below could cut the value on a
  // narrower platform.
  if (size > content_.max_size()) return E_OUTOFMEMORY;
  try {
    content_.resize(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Whole-buffer helpers

namespace {

// Writes all of [data, data + n) to the sink. 0, the sink's first failure, or E_FAIL after
// kMaxStalledCalls writes in a row that took nothing. With `flush`, every successful write is
// followed by Flush, whose failure counts as the write's.
HRESULT WriteAll(IDataStream* sink, const uint8_t* data, uint32_t n, bool flush) {
  uint32_t stalled = 0;
  while (n > 0) {
    uint32_t taken = 0;
    HRESULT hr = sink->Write(data, n, &taken);
    if (Failed(hr)) return hr;
    if (flush) {
      HRESULT fr = sink->Flush();
      if (Failed(fr)) return fr;
    }
    if (taken == 0) {
      if (++stalled >= kMaxStalledCalls) {
        OSTAK_TRACE("stream write took no bytes %u times in a row, %u bytes left\n", stalled, n);
        return E_FAIL;
      }
      continue;
    }
    stalled = 0;
    // Holds a sink that reports more than it was offered to n; otherwise n would wrap and data
    // would run past the buffer.
    taken = std::min(taken, n);
    data += taken;
    n -= taken;
  }
  return S_OK;
}

// What CopyStream moves per call between two files: no buffer is involved, so the caller's
// buffer size does not bound it, and fewer calls cost less.
constexpr uint32_t kDirectCopyChunk = 0x1000000;

// The two ends of a copy when both are plain file streams (not a class derived from one,
// whose Read or Write may do more), so that the kernel can move the bytes.
bool DirectPair(IDataStream* source, IDataStream* sink, FileStream** src, FileStream** dst) {
  // typeid on the dereferenced pointers gives the dynamic types, so a derived class fails here and
  // the casts below are exact.
  if (typeid(*source) != typeid(FileStream) || typeid(*sink) != typeid(FileStream)) return false;
  *src = static_cast<FileStream*>(source);
  *dst = static_cast<FileStream*>(sink);
  return true;
}

}  // namespace

HRESULT ReadFully(IDataStream* stream, void* buffer, uint32_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t stalled = 0;
  while (n > 0) {
    uint32_t got = 0;
    HRESULT hr = stream->Read(p, n, &got);
    if (Failed(hr)) return hr;
    // Tested before the count, so bytes delivered together with an answer of 1 do not complete the
    // request: 10 wanted and a last run of 4 gives E_END_OF_FILE.
    if (hr == S_FALSE) return E_END_OF_FILE;
    if (got == 0) {
      if (++stalled >= kMaxStalledCalls) {
        OSTAK_TRACE("stream read delivered no bytes %u times in a row, %u bytes missing\n", stalled, n);
        return E_END_OF_FILE;
      }
      continue;
    }
    stalled = 0;
    got = std::min(got, n);
    p += got;
    n -= got;
  }
  return S_OK;
}

HRESULT WriteFully(IDataStream* stream, const void* buffer, uint32_t n) {
  return WriteAll(stream, static_cast<const uint8_t*>(buffer), n, false);
}

HRESULT CopyStream(IDataStream* source, IDataStream* sink, uint32_t buffer_size) {
  if (buffer_size == 0) return E_INVALIDARG;
  // Allocated even when the kernel may move the bytes, because the loop can still fall back to
  // reading and writing. The nothrow form turns a failed allocation into a result code.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[buffer_size]);
  if (!buffer) return E_OUTOFMEMORY;
  FileStream* direct_src = nullptr;
  FileStream* direct_dst = nullptr;
  bool direct = DirectPair(source, sink, &direct_src, &direct_dst);
  uint32_t stalled = 0;
  HRESULT hr = S_OK;
  while (hr == S_OK) {
    uint32_t count = 0;
    if (direct) {
      bool unsupported = false;
      // With the usual buffer of 0x10000 bytes, each call asks for 0x1000000.
      hr = direct_src->TransferTo(*direct_dst, std::max(buffer_size, kDirectCopyChunk), &count, &unsupported);
      if (Failed(hr)) break;
      if (unsupported) {
        direct = false;
        continue;
      }
      stalled = 0;
      continue;
    }
    hr = source->Read(buffer.get(), buffer_size, &count);
    // An answer of 1 may come with a last shorter run, which has to be written before the loop
    // ends.
    if ((hr == S_OK || hr == S_FALSE) && count > 0) {
      stalled = 0;
      HRESULT wr = WriteAll(sink, buffer.get(), std::min(count, buffer_size), false);
      if (Failed(wr)) hr = wr;
    } else if (hr == S_OK && ++stalled >= kMaxStalledCalls) {
      OSTAK_TRACE("copy source delivered no bytes %u times in a row\n", stalled);
      hr = E_END_OF_FILE;
    }
  }
  // The normal end becomes 0 here, whereas StreamCopier::Copy passes the 1 on.
  return hr == S_FALSE ? S_OK : hr;
}

// ---------------------------------------------------------------------------------------
// StreamCopier

namespace {

// Progress counts are 32-bit: shift both so that the total fits, keeping done/total.
void ScaledProgress(uint64_t done, uint64_t total, uint32_t* done32, uint32_t* total32) {
  // A total of 6 GiB (0x180000000) needs a shift of 1 and becomes 0xC0000000; 3 GiB done becomes
  // 0x60000000, still one half.
  unsigned shift = 0;
  while ((total >> shift) > 0xFFFFFFFFu) ++shift;
  *total32 = static_cast<uint32_t>(total >> shift);
  *done32 = static_cast<uint32_t>(std::min<uint64_t>(done >> shift, 0xFFFFFFFFu));
}

int64_t ElapsedMs(const host::WallTime& a, const host::WallTime& b) {
  int64_t us = (b.seconds - a.seconds) * 1000000 + (b.microseconds - a.microseconds);
  return us / 1000;
}

}  // namespace

HRESULT StreamCopier::Copy(ISeekableStream* source, IDataStream* sink, IProgressSink* progress) {
  // Serves only the progress reports; the copy ends on the source's answer, not when this many
  // bytes have moved.
  uint64_t total = 0;
  HRESULT hr = source->GetSize(&total);
  if (Failed(hr)) return hr;
  if (max_chunk_ == 0) return E_INVALIDARG;
  // A plain memory source lends its bytes: each round writes them to the sink where they lie.
  MemoryDataSource* memory =
      typeid(*source) == typeid(MemoryDataSource) ? static_cast<MemoryDataSource*>(source) : nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  if (memory == nullptr) {
    buffer.reset(new (std::nothrow) uint8_t[max_chunk_]);
    if (!buffer) return E_OUTOFMEMORY;
  }

  // Capped because the buffer holds max_chunk_ bytes, while last_chunk_ can be set to more.
  uint32_t chunk = std::min(progress ? last_chunk_ : max_chunk_, max_chunk_);
  uint64_t done = 0;
  FileStream* direct_src = nullptr;
  FileStream* direct_dst = nullptr;
  bool direct = DirectPair(source, sink, &direct_src, &direct_dst);
  uint32_t stalled = 0;
  host::Clock& clock = host::CurrentClock();

  for (;;) {
    host::WallTime start = clock.Wall();
    uint32_t count = 0;
    bool moved = false;  // the bytes already reached the sink
    if (direct) {
      bool unsupported = false;
      hr = direct_src->TransferTo(*direct_dst, chunk, &count, &unsupported);
      // With moved still false, the read below replaces both hr and count from this attempt.
      if (unsupported) direct = false;  // this round reads as usual and confirms the end
      moved = !unsupported;
    }
    const uint8_t* bytes = buffer.get();
    if (!moved)
      hr = memory != nullptr ? memory->Lend(chunk, &bytes, &count) : source->Read(buffer.get(), chunk, &count);
    if (Failed(hr)) break;

    if (count > 0) {
      stalled = 0;
      count = std::min(count, chunk);
      if (!moved) {
        HRESULT wr = WriteAll(sink, bytes, count, flush_after_write_);
        if (Failed(wr)) hr = wr;
      } else if (flush_after_write_) {
        HRESULT fr = sink->Flush();
        if (Failed(fr)) hr = fr;
      }
    } else if (hr == S_OK && ++stalled >= kMaxStalledCalls) {
      OSTAK_TRACE("copy source delivered no bytes %u times in a row\n", stalled);
      hr = E_END_OF_FILE;
    }

    done += count;
    if (progress) {
      uint32_t done32 = 0;
      uint32_t total32 = 0;
      ScaledProgress(done, total, &done32, &total32);
      HRESULT pr = progress->Progress(done32, total32);
      // Replaces even the 1 of a normal end, so a sink that refuses the final report makes the
      // copy fail.
      if (Failed(pr)) hr = pr;
    }

    // Taken after the report, so the time spent in the progress sink counts towards the round.
    host::WallTime end = clock.Wall();
    if (hr != S_OK) break;

    if (progress) {
      int64_t elapsed = ElapsedMs(start, end);
      if (elapsed < low_ms_) {
        // With the default 1000 ms threshold, a 100 ms round is under 125 and takes 256 KiB to 2
        // MiB, while a 300 ms round takes it to 512 KiB. The 64-bit product cannot overflow before
        // it is capped.
        uint64_t grown = uint64_t{chunk} * (elapsed < low_ms_ / 8 ? 8 : 2);
        chunk = static_cast<uint32_t>(std::min<uint64_t>(grown, max_chunk_));
      } else if (elapsed > high_ms_) {
        // With the default 1500 ms, a 2000 ms round halves the chunk and one over 12000 ms leaves
        // an eighth. Times between the two thresholds change nothing.
        chunk /= elapsed > int64_t{high_ms_} * 8 ? 8 : 2;
        // Never below 4096 bytes, nor above the buffer when the maximum is smaller still.
        chunk = std::min(std::max(chunk, kMinChunk), max_chunk_);
      }
    }
  }

  // Kept for the next copy only when it was adapted and the copy succeeded; without a progress
  // sink the chunk is simply the maximum and would overwrite the learned size.
  if (progress && Succeeded(hr)) last_chunk_ = chunk;
  return hr;
}

// ---------------------------------------------------------------------------------------
// AsymptoticProgress

HRESULT AsymptoticProgress::Step() {
  if (!sink_) return S_OK;
  // With a divisor of 10 the value goes 0, 1000000, 1900000. Integer division stops the advance
  // once less than the divisor is left; a divisor of 1 jumps straight to the full value.
  if (divisor_ != 0) value_ += (kFull - value_) / divisor_;
  return sink_->Progress(static_cast<uint32_t>(value_), static_cast<uint32_t>(kFull));
}

}  // namespace ostak

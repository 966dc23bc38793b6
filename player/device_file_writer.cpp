// DeviceFileWriter: block gathering, the commit and the abandon of an upload.
#include "player/device_file_writer.h"

#include <algorithm>
#include <cstring>

namespace ostak {

// Gathers a file's bytes into blocks of buffer_'s size, set here for the writer's life; fill_
// counts the bytes still waiting and stays below that size between calls. OpenFile moves the
// writer from idle to open, and a committed Flush or a Close returns it to idle. A refused
// Announce, a failed block or a failed commit stores its code in failure_, which Announce, Write
// and Flush then repeat until Close.
DeviceFileWriter::DeviceFileWriter(uint32_t buffer_size) : buffer_(buffer_size) {}

HRESULT DeviceFileWriter::OpenFile() {
  const HRESULT r = Open();
  if (Succeeded(r)) state_ = kOpen;
  return r;
}

HRESULT DeviceFileWriter::Announce(const AttributeBagHolder& file) {
  if (state_ == kFailed) return Failed(failure_) ? failure_ : E_FAIL;
  const HRESULT r = Check(file);
  if (Failed(r)) {
    state_ = kFailed;
    failure_ = r;
  }
  return r;
}

HRESULT DeviceFileWriter::Write(const void* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  if (length != 0 && data == nullptr) return E_INVALIDARG;
  if (state_ == kFailed) return Failed(failure_) ? failure_ : E_FAIL;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint32_t size = buffer_size();
  uint32_t left = length;
  // With a 512-byte buffer and 100 bytes waiting, a write of 1000 takes 412 to complete one block
  // and 512 for a second, leaving 76 waiting.
  while (fill_ + left >= size) {
    const uint32_t n = size - fill_;
    std::memcpy(buffer_.data() + fill_, p, n);
    p += n;
    left -= n;
    fill_ = 0;
    const HRESULT r = WriteRaw(buffer_.data(), size);
    if (Failed(r)) {
      state_ = kFailed;
      failure_ = r;
      return r;
    }
    // Counted only after the block went through, so a failing block's bytes are missing from the
    // count.
    if (count) *count += n;
  }
  std::memcpy(buffer_.data() + fill_, p, left);
  fill_ += left;
  if (count) *count += left;
  return S_OK;
}

HRESULT DeviceFileWriter::Flush(AttributeBagHolder& file) {
  // A file with a lost block must not be committed as if it were whole.
  if (state_ == kFailed) return Failed(failure_) ? failure_ : E_FAIL;
  if (state_ != kOpen) return E_FAIL;
  if (fill_ > 0) {
    // Clears what an earlier block left behind the data; the length passed on is still fill_, not
    // the block size.
    std::fill(buffer_.begin() + fill_, buffer_.end(), 0);
    const HRESULT r = WriteRaw(buffer_.data(), fill_);
    fill_ = 0;
    if (Failed(r)) {
      state_ = kFailed;
      failure_ = r;
      return r;
    }
  }
  const HRESULT r = Commit(file);
  if (Failed(r)) {
    state_ = kFailed;
    failure_ = r;
  } else {
    // Idle keeps a later Close from abandoning the committed upload.
    state_ = kIdle;
  }
  return r;
}

HRESULT DeviceFileWriter::Close() {
  if (state_ == kOpen || state_ == kFailed) {
    Abort();  // abandoned either way: a writer is used for one file
    state_ = kIdle;
  }
  fill_ = 0;
  return S_OK;
}

}  // namespace ostak

// DeviceFileWriter: the output stream a channel hands out for one file. The caller writes the
// file's bytes, then commits them with the file's attribute bag (Flush); the base gathers the
// bytes into blocks and each player generation supplies how a block reaches the player, how the
// upload is committed and how it is abandoned.
#pragma once

#include <cstdint>
#include <vector>

#include "core/attribute_bag.h"
#include "core/stream.h"

namespace ostak {

class DeviceFileWriter : public IDataStream {
 public:
  enum State : int32_t { kIdle = 0, kOpen = 1, kFailed = 3 };

  explicit DeviceFileWriter(uint32_t buffer_size);
  // Subclasses call Close in their destructors (the abandon is theirs).
  ~DeviceFileWriter() override = default;
  DeviceFileWriter(const DeviceFileWriter&) = delete;
  DeviceFileWriter& operator=(const DeviceFileWriter&) = delete;

  HRESULT Read(void*, uint32_t, uint32_t* count) override {
    if (count) *count = 0;
    return E_NOTIMPL;
  }
  // The file's attribute bag, told before its data by a caller that knows it: a file the player
  // would refuse at its record (Check) is refused now, before any data goes, and the writer
  // takes the failed state (Write and Flush answer the refusal, Close abandons).
  HRESULT Announce(const AttributeBagHolder& file);
  // Buffers; every full buffer goes to WriteRaw. A failed block sets the failed state, and a
  // failed writer takes no more data.
  HRESULT Write(const void* data, uint32_t length, uint32_t* count) override;
  // Sends the last partial block and commits. After a failed block nothing is committed and the
  // failure is answered.
  HRESULT Flush(AttributeBagHolder& file);
  // Abandons an upload that was opened and not committed (also after a failure); always 0.
  HRESULT Close();
  // Open; on success the state becomes open.
  HRESULT OpenFile();

  State state() const { return state_; }
  uint32_t buffer_size() const { return static_cast<uint32_t>(buffer_.size()); }

 protected:
  virtual HRESULT Open() = 0;
  virtual HRESULT WriteRaw(const uint8_t* block, uint32_t length) = 0;
  virtual HRESULT Commit(AttributeBagHolder& file) = 0;
  virtual HRESULT Abort() = 0;
  // Whether the player would take this file at its record: 0, or the refusal. Every writer
  // that commits a record the player may refuse checks the same rule in Commit.
  virtual HRESULT Check(const AttributeBagHolder& /*file*/) { return S_OK; }

 private:
  State state_ = kIdle;
  HRESULT failure_ = S_OK;
  uint32_t fill_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace ostak

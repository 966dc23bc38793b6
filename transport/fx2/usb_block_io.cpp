// USB block I/O of the OMFS-disk players: Bulk-Only SCSI sector transfers, the packet protocol of
// product id 0x5202, and the vendor operations sent through the FX2 command link.
#include "transport/fx2/usb_block_io.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace ostak {
namespace {

// Moves 512-byte sectors over a USB pipe by one of two protocols, and sends short vendor commands
// over a separate command link. Open has to come first: it reads the product id, and that id then
// picks the path for each sector call. Reads and writes are cut into pieces, and each piece is one
// exchange of command, data and status. Both protocols draw from one tag counter, which ties a
// reply to its command, so exchanges must run one after another; no lock is taken here. An error
// ends the loop at once, and pieces already moved stay moved.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// SCSI command blocks hold numbers high byte first, unlike the USB wrapper around them: 0x00012345
// becomes 00 01 23 45 here and 45 23 01 00 in PutLe32.
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

using host::fx2::kCbwSignature;
using host::fx2::kCswSignature;
// Four bad answers followed by a good one still open the player; a fifth bad one makes Open fail.
constexpr int kHandshakeAttempts = 5;

}  // namespace

uint32_t DiskInfo::SectorCount() const { return Le32(bytes); }
void DiskInfo::SetSectorCount(uint32_t n) { PutLe32(bytes, n); }

void BuildCbw(uint32_t tag, uint32_t transfer_length, bool data_in, const uint8_t* cdb, uint8_t cdb_length,
              uint8_t out[kCbwSize]) {
  // Clearing first leaves zeros behind a command shorter than 16 bytes, such as the 6-byte
  // INQUIRY, so no stack bytes go out on the wire.
  std::memset(out, 0, kCbwSize);
  PutLe32(out, kCbwSignature);
  PutLe32(out + 4, tag);
  PutLe32(out + 8, transfer_length);
  out[12] = data_in ? 0x80 : 0x00;
  out[13] = 0;  // LUN
  // The command field spans bytes 15 to 30 of the 31-byte wrapper, so 16 bytes is the most that
  // fits; a longer length is cut, not refused.
  cdb_length = std::min<uint8_t>(cdb_length, 16);
  out[14] = cdb_length;
  std::memcpy(out + 15, cdb, cdb_length);
}

HRESULT CheckCsw(const uint8_t* data, size_t size, uint32_t expected_tag) {
  // The size test has to stay first: the chain stops there, so a short buffer is not read past its
  // end. The tag test turns down a status left over from another command.
  if (size != kCswSize || Le32(data) != kCswSignature || Le32(data + 4) != expected_tag) return E_BAD_RESPONSE;
  return data[12] == 0 ? S_OK : E_FAIL;
}

void BuildPacketHeader(uint32_t tag, PacketOp op, uint32_t payload_length, uint32_t first, uint32_t count,
                       uint8_t out[kPacketHeaderSize]) {
  std::memset(out, 0, kPacketHeaderSize);
  PutLe32(out, tag);
  PutLe32(out + 4, static_cast<uint32_t>(op));
  PutLe32(out + 8, payload_length);
  PutLe32(out + 12, first);
  PutLe32(out + 16, count);
}

HRESULT ParsePacketReply(const uint8_t* data, size_t size, uint32_t* tag, uint32_t* status, uint32_t* payload_length) {
  // A short reply leaves the three outputs as the caller set them.
  if (size < kPacketHeaderSize) return E_BAD_RESPONSE;
  *tag = Le32(data);
  *status = Le32(data + 4);
  *payload_length = Le32(data + 8);
  return S_OK;
}

// Runs one command: wrapper out, data in the given direction, status wrapper in. The buffer must
// hold length bytes; with length 0 the data phase is left out and data may be null.
HRESULT UsbBlockIo::BulkOnly(const uint8_t* cdb, uint8_t cdb_length, bool data_in, void* data, uint32_t length) {
  const uint32_t tag = tag_++;
  uint8_t cbw[kCbwSize];
  BuildCbw(tag, length, data_in, cdb, cdb_length, cbw);
  HRESULT hr = pipe_->WriteFully(cbw, sizeof(cbw), kTransferTimeoutMs);
  if (Failed(hr)) return hr;
  uint32_t moved = length;
  if (length != 0) {
    if (data_in) {
      // Read, unlike ReadFully, lets a shorter answer through and gives its size in moved. The
      // INQUIRY in Open depends on this, as its answer is smaller than its buffer.
      hr = pipe_->Read(data, length, &moved, kTransferTimeoutMs);
      if (Failed(hr)) return hr;
      // The player skipped the data phase and sent its status at once.
      if (moved == kCswSize && length != kCswSize) return E_FAIL;
    } else {
      hr = pipe_->WriteFully(data, length, kTransferTimeoutMs);
      if (Failed(hr)) return hr;
    }
  }
  // The status is read even after a short data phase; otherwise its 13 bytes would stay in the
  // pipe and be taken for the next command's answer.
  uint8_t csw[kCswSize];
  hr = pipe_->ReadFully(csw, sizeof(csw), kTransferTimeoutMs);
  if (Failed(hr)) return hr;
  // Checked before the byte count, so E_SHORT_TRANSFER tells the caller that the command itself
  // succeeded.
  hr = CheckCsw(csw, sizeof(csw), tag);
  if (Failed(hr)) return hr;
  // Sector transfers need every byte; a short data phase would leave stale bytes behind.
  return moved == length ? S_OK : E_SHORT_TRANSFER;
}

// Runs one exchange: header and payload out, then reply header, reply payload and trailer in.
// reply_capacity is the exact size expected, not an upper limit: a 12-sector read needs 6144
// bytes, while a write or a probe passes 0.
HRESULT UsbBlockIo::PacketTransaction(PacketOp op, uint32_t first, uint32_t count, const void* payload,
                                      uint32_t payload_length, void* reply_buffer, uint32_t reply_capacity) {
  const uint32_t tag = tag_++;
  uint8_t header[kPacketHeaderSize];
  BuildPacketHeader(tag, op, payload_length, first, count, header);
  HRESULT hr = pipe_->WriteFully(header, sizeof(header), kTransferTimeoutMs);
  if (Failed(hr)) return hr;
  if (payload_length != 0) {
    hr = pipe_->WriteFully(payload, payload_length, kTransferTimeoutMs);
    if (Failed(hr)) return hr;
  }
  uint8_t reply[kPacketHeaderSize];
  hr = pipe_->ReadFully(reply, sizeof(reply), kTransferTimeoutMs);
  if (Failed(hr)) return hr;
  uint32_t reply_tag = 0, status = 0, reply_length = 0;
  // The result needs no check, because reply is exactly the 64 bytes the parser asks for.
  ParsePacketReply(reply, sizeof(reply), &reply_tag, &status, &reply_length);
  if (reply_tag != tag) return E_FAIL;
  // The payload goes only into the room the caller has: a reply that claims more is refused.
  if (reply_length != reply_capacity) return E_BAD_RESPONSE;
  if (reply_length != 0) {
    hr = pipe_->ReadFully(reply_buffer, reply_length, kTransferTimeoutMs);
    if (Failed(hr)) return hr;
  }
  if (status != 0) return E_FAIL;
  uint8_t trailer[kPacketHeaderSize];
  hr = pipe_->ReadFully(trailer, sizeof(trailer), kTransferTimeoutMs);
  if (Failed(hr)) return hr;
  return std::memcmp(trailer, kPacketReferencePattern, sizeof(trailer)) == 0 ? S_OK : E_FAIL;
}

// Probes until an answer matches. Reply header and reference pattern are read as one 128-byte
// block, and each attempt takes a new tag, so a late answer to an earlier probe does not count.
HRESULT UsbBlockIo::Handshake() {
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    const uint32_t tag = tag_++;
    uint8_t header[kPacketHeaderSize];
    BuildPacketHeader(tag, PacketOp::kProbe, 0, 0, 0, header);
    pipe_->WriteFully(header, sizeof(header), kTransferTimeoutMs);  // the answer tells
    uint8_t reply[2 * kPacketHeaderSize] = {};
    if (Failed(pipe_->ReadFully(reply, sizeof(reply), kTransferTimeoutMs))) continue;
    uint32_t reply_tag = 0, status = 0, length = 0;
    ParsePacketReply(reply, sizeof(reply), &reply_tag, &status, &length);
    if (reply_tag == tag && status == 0 && length == 0 &&
        std::memcmp(reply + kPacketHeaderSize, kPacketReferencePattern, kPacketHeaderSize) == 0) {
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT UsbBlockIo::Open() {
  tag_ = 0;
  HRESULT hr = pipe_->GetProductId(&product_id_);
  if (Failed(hr)) return hr;
  if (!IsPacketPlayer()) {
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    std::vector<uint8_t> buffer(512);
    hr = BulkOnly(inquiry, sizeof(inquiry), true, buffer.data(), 512);
    // The player answers the 36 bytes asked for in the command, less than the transfer length.
    return hr == E_SHORT_TRANSFER ? S_OK : hr;
  }
  hr = Handshake();
  if (Failed(hr)) return hr;
  // This probe runs through the same exchange as later sector calls, trailer check included, with
  // no payload either way.
  return PacketTransaction(PacketOp::kProbe, 0, 0, nullptr, 0, nullptr, 0);
}

HRESULT UsbBlockIo::ReadSectors(uint32_t, uint32_t first, uint32_t count, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  const uint32_t step = IsPacketPlayer() ? kPacketMaxSectors : kBulkOnlyMaxSectors;
  while (count > 0) {
    // For 130 sectors the Bulk-Only pieces are 64, 64 and 2; the packet path takes ten pieces of
    // 12 and one of 10.
    const uint32_t n = std::min(count, step);
    HRESULT hr;
    if (IsPacketPlayer()) {
      hr = PacketTransaction(PacketOp::kRead, first, n, nullptr, 0, out, n * kSectorSize);
    } else {
      uint8_t cdb[10] = {0x28};
      PutBe32(cdb + 2, first);
      // Bytes 7 and 8 hold the sector count, high byte first: 64 sectors give 00 40.
      cdb[7] = static_cast<uint8_t>(n >> 8);
      cdb[8] = static_cast<uint8_t>(n);
      hr = BulkOnly(cdb, sizeof(cdb), true, out, n * kSectorSize);
    }
    if (Failed(hr)) return hr;
    out += size_t{n} * kSectorSize;
    first += n;
    count -= n;
  }
  return S_OK;
}

HRESULT UsbBlockIo::WriteSectors(uint32_t, uint32_t first, uint32_t count, const void* data) {
  const auto* in = static_cast<const uint8_t*>(data);
  const uint32_t step = IsPacketPlayer() ? kPacketMaxSectors : kBulkOnlyMaxSectors;
  while (count > 0) {
    const uint32_t n = std::min(count, step);
    HRESULT hr;
    if (IsPacketPlayer()) {
      // The sectors travel as the payload; capacity 0 means a reply that announces data is
      // refused.
      hr = PacketTransaction(PacketOp::kWrite, first, n, in, n * kSectorSize, nullptr, 0);
    } else {
      uint8_t cdb[10] = {0x2A};
      PutBe32(cdb + 2, first);
      cdb[7] = static_cast<uint8_t>(n >> 8);
      cdb[8] = static_cast<uint8_t>(n);
      // BulkOnly has one non-const pointer for both directions. With data_in false it only reads
      // through it, so the cast does not expose the caller's data to change.
      hr = BulkOnly(cdb, sizeof(cdb), false, const_cast<uint8_t*>(in), n * kSectorSize);
    }
    if (Failed(hr)) return hr;
    in += size_t{n} * kSectorSize;
    first += n;
    count -= n;
  }
  return S_OK;
}

HRESULT UsbBlockIo::GetInfo(uint32_t, DiskInfo* info) {
  if (info == nullptr) return S_OK;
  const uint8_t cdb[10] = {0x25};
  uint8_t reply[8] = {};
  HRESULT hr = BulkOnly(cdb, sizeof(cdb), true, reply, sizeof(reply));
  if (Failed(hr)) return hr;
  // READ CAPACITY gives the address of the last block; the count is one more.
  const uint32_t last = (uint32_t{reply[0]} << 24) | (uint32_t{reply[1]} << 16) | (uint32_t{reply[2]} << 8) | reply[3];
  // Adding one would wrap to a count of 0. READ CAPACITY (10) gives this value when the last
  // address does not fit in 32 bits.
  if (last == 0xFFFFFFFF) return E_OUT_OF_RANGE;
  *info = DiskInfo{};
  info->SetSectorCount(last + 1);
  return S_OK;
}

HRESULT UsbBlockIo::StartStopUnit() {
  // With the start bit in byte 4 clear, this command asks the unit to stop. It has no data phase.
  const uint8_t cdb[10] = {0x1B};
  return BulkOnly(cdb, sizeof(cdb), false, nullptr, 0);
}

HRESULT UsbBlockIo::Fx2(const Fx2Command& command, Fx2Reply* reply, uint32_t timeout_ms) {
  return link_->Command(command, reply, timeout_ms);
}

HRESULT UsbBlockIo::Fx2Text(uint8_t code, std::string* text) {
  Fx2Command c;
  c.code = code;
  Fx2Reply reply;
  HRESULT hr = Fx2(c, &reply);
  // The caller's string changes only on success.
  if (Succeeded(hr)) *text = reply.Text();
  return hr;
}

HRESULT UsbBlockIo::GetDeviceInfoText(std::string* text) { return Fx2Text(5, text); }
HRESULT UsbBlockIo::GetStorageInfoText(std::string* text) { return Fx2Text(13, text); }
HRESULT UsbBlockIo::GetText14(std::string* text) { return Fx2Text(14, text); }
HRESULT UsbBlockIo::GetBatteryText(std::string* text) { return Fx2Text(8, text); }

HRESULT UsbBlockIo::ClaimBus() {
  if (IsPacketPlayer()) return E_FAIL;
  Fx2Command c;
  c.code = 1;
  Fx2Reply reply;
  return Fx2(c, &reply);
}

HRESULT UsbBlockIo::ReleaseBus(uint32_t) {
  // This test stands before StartStopUnit, so a packet player is not sent a SCSI command.
  if (IsPacketPlayer()) return E_FAIL;
  StartStopUnit();  // the release goes ahead whether the unit stopped or not
  Fx2Command c;
  c.code = 2;
  Fx2Reply reply;
  return Fx2(c, &reply);
}

HRESULT UsbBlockIo::FinishFirmware() {
  if (IsPacketPlayer()) return E_FAIL;
  Fx2Command c;
  c.code = 3;
  Fx2Reply reply;
  return Fx2(c, &reply);
}

HRESULT UsbBlockIo::GetButtons(uint32_t* a, uint32_t* b, uint32_t* c) {
  Fx2Command cmd;
  cmd.code = 6;
  Fx2Reply reply;
  HRESULT hr = Fx2(cmd, &reply);
  if (Succeeded(hr)) {
    *a = Le32(reply.data);
    *b = Le32(reply.data + 4);
    *c = Le32(reply.data + 8);
  }
  return hr;
}

HRESULT UsbBlockIo::SetClock(uint32_t a, uint32_t b) {
  Fx2Command c;
  c.code = 7;
  c.SetWord(0, a);
  c.SetWord(4, a);
  c.SetWord(8, b);
  Fx2Reply reply;
  return Fx2(c, &reply);
}

HRESULT UsbBlockIo::ShowText(uint8_t byte, const std::string& text) {
  Fx2Command c;
  c.code = 9;
  c.payload[0] = byte;
  // Payload byte 0 is already taken, so at most 31 bytes of text follow it; a text of 40 bytes
  // loses its last 9.
  std::memcpy(c.payload + 1, text.data(), std::min<size_t>(text.size(), 31));
  Fx2Reply reply;
  return Fx2(c, &reply);
}

HRESULT UsbBlockIo::VendorCommand117(uint32_t a, uint32_t b, uint32_t c) {
  Fx2Command cmd;
  cmd.code = 10;
  cmd.SetWord(0, a);
  cmd.SetWord(4, b);
  cmd.SetWord(8, c);
  Fx2Reply reply;
  return Fx2(cmd, &reply);
}

HRESULT UsbBlockIo::VendorCommand119(uint32_t a, uint32_t b) {
  Fx2Command cmd;
  cmd.code = 11;
  cmd.SetWord(0, 0);
  // Only the low 16 bits of a and the low 8 bits of b are sent: 0x12345 goes out as 0x2345, and
  // 0x1FF as 0xFF.
  cmd.SetWord(4, a & 0xFFFF);
  cmd.SetWord(8, b & 0xFF);
  Fx2Reply reply;
  return Fx2(cmd, &reply);
}

HRESULT UsbBlockIo::RebuildDatabase() {
  Fx2Command c;
  c.code = 12;
  Fx2Reply reply;
  // Waits up to 30 seconds, where the other vendor commands use the default of 10.
  return Fx2(c, &reply, kRebuildTimeoutMs);
}

HRESULT UsbBlockIo::GetState() {
  Fx2Command c;
  c.code = 4;
  Fx2Reply reply;
  return Fx2(c, &reply);
}

HRESULT CreateUsbBlockIo(IUsbPipe* pipe, std::unique_ptr<UsbBlockIo>* out) {
  // Cleared first, so after a failure the caller holds null and not an earlier object.
  out->reset();
  std::unique_ptr<Fx2CommandLink> link;
  if (Failed(CreateFx2CommandLink(pipe, &link))) return E_OUTOFMEMORY;
  out->reset(new (std::nothrow) UsbBlockIo(pipe, std::move(link)));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ostak

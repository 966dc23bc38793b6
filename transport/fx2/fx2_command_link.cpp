// The FX2 command link: packet layout, reply reading, acknowledgement and the polling loop.
#include "transport/fx2/fx2_command_link.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/trace.h"
#include "host/clock.h"

namespace ostak {
namespace {

// Sends a vendor command as one fixed-size packet and then asks for its outcome with poll packets.
// Command takes a sequence number, SendPacket writes the packet and insists on an ACK, and Poll
// repeats until the reply is something other than a NAK or silence. The builder and parser hold
// the byte layout and touch no pipe. Links share only the sequence counter, which has its own
// lock; the pipe itself is not locked here.
constexpr uint32_t kPacketTimeoutMs = 2000;
constexpr uint32_t kNakPauseMs = 200;

// The process-wide sequence number. Links on several threads take it under the lock, so no two
// commands share a number.
std::mutex g_sequence_lock;
uint16_t g_sequence = 0;

uint16_t TakeSequence() {
  std::lock_guard<std::mutex> hold(g_sequence_lock);
  // Hands out the value before the increment, so the first command gets 0; after 65535 the counter
  // goes back to 0.
  return g_sequence++;
}

}  // namespace

void Fx2Command::SetWord(size_t at, uint32_t v) {
  // Offset 28 is the last that fits (28 + 4 = 32). A larger one such as 29 leaves the payload
  // unchanged and reports nothing.
  if (at + 4 > sizeof(payload)) return;
  for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string Fx2Reply::Text() const {
  const void* nul = std::memchr(data, 0, sizeof(data));
  // Without a NUL the text is all 505 bytes.
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : sizeof(data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

void BuildFx2Packet(const Fx2Command& command, bool poll, uint16_t sequence, uint8_t out[kFx2PacketSize]) {
  std::memset(out, 0, kFx2PacketSize);
  std::memcpy(out, "KELP", 4);
  out[4] = poll ? kFx2PollFlag : 0x00;
  out[5] = poll ? 0 : command.code;
  out[6] = static_cast<uint8_t>(sequence);
  out[7] = static_cast<uint8_t>(sequence >> 8);
  if (!poll) std::memcpy(out + 8, command.payload, sizeof(command.payload));
}

HRESULT ParseFx2Reply(const uint8_t* data, size_t size, Fx2Reply* reply) {
  if (size < 1) return E_FAIL;
  // A NAK is known by its first byte alone, whatever the size; an ACK counts only with the full
  // reply behind it.
  if (data[0] == kFx2Nak) return S_FALSE;
  if (data[0] != kFx2Ack || size < kFx2ReplySize) return E_FAIL;
  // Each byte is widened before its shift, so a top byte of 0x80 or more stays out of a signed
  // int: 05 00 00 80 gives 0x80000005.
  uint32_t code = uint32_t{data[1]} | (uint32_t{data[2]} << 8) | (uint32_t{data[3]} << 16) | (uint32_t{data[4]} << 24);
  reply->result = static_cast<int32_t>(code);
  std::memcpy(reply->data, data + 7, sizeof(reply->data));
  return S_OK;
}

uint16_t Fx2CommandLink::NextSequenceForTesting() {
  std::lock_guard<std::mutex> hold(g_sequence_lock);
  return g_sequence;
}

HRESULT Fx2CommandLink::Command(const Fx2Command& command, Fx2Reply* reply, uint32_t timeout_ms) {
  const uint16_t sequence = TakeSequence();
  HRESULT hr = SendPacket(command, sequence);
  if (Failed(hr)) return hr;
  hr = Poll(reply, timeout_ms);
  if (Failed(hr)) return hr;
  return reply->result;
}

HRESULT Fx2CommandLink::SendPacket(const Fx2Command& command, uint16_t sequence) {
  uint8_t packet[kFx2PacketSize];
  BuildFx2Packet(command, false, sequence, packet);
  HRESULT hr = pipe_->WriteFully(packet, sizeof(packet), kPacketTimeoutMs);
  if (Failed(hr)) return hr;
  uint8_t answer[kFx2ReplySize] = {};
  // The acknowledgement must be taken off the pipe before polling, or the first poll would read it
  // as its own reply.
  hr = pipe_->ReadFully(answer, sizeof(answer), kPacketTimeoutMs);
  if (Failed(hr)) return hr;
  if (answer[0] != kFx2Ack) {
    OSTAK_TRACE("Packet not acknowledged by device.\n");
    return E_FAIL;
  }
  return S_OK;
}

HRESULT Fx2CommandLink::Poll(Fx2Reply* reply, uint32_t timeout_ms) {
  const uint64_t deadline = host::MonotonicMs() + timeout_ms;
  Fx2Command none;
  for (;;) {
    uint8_t packet[kFx2PacketSize];
    BuildFx2Packet(none, true, 0, packet);
    HRESULT hr = pipe_->WriteFully(packet, sizeof(packet), kPacketTimeoutMs);
    if (Failed(hr)) return hr;
    uint8_t answer[kFx2ReplySize] = {};
    hr = pipe_->ReadFully(answer, sizeof(answer), kPacketTimeoutMs);
    HRESULT parsed;
    if (Failed(hr)) {
      OSTAK_TRACE("Device did not respond at all to command (not even a NAK): 0x%x\n", static_cast<unsigned>(hr));
      // Silence is treated like a NAK and polled again, whereas a failed write ends the loop at
      // once.
      parsed = S_FALSE;
    } else {
      parsed = ParseFx2Reply(answer, sizeof(answer), reply);
    }
    if (parsed != S_FALSE) return parsed;
    host::Sleep(kNakPauseMs);
    // Checked after the pause, so even a time-out of 0 sends one poll. With 1000 ms and instant
    // replies, polls go out at 0, 200 and so on up to 1000, and the loop ends at 1200.
    if (host::MonotonicMs() > deadline) return E_TIMEOUT;
  }
}

HRESULT CreateFx2CommandLink(IUsbPipe* pipe, std::unique_ptr<Fx2CommandLink>* out) {
  out->reset(new (std::nothrow) Fx2CommandLink(pipe));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ostak

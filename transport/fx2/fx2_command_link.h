// Fx2CommandLink: the OMFS-disk players' vendor commands, sent over the vendor USB pipe to the
// player's USB controller as 40-byte "KELP" packets and answered through 512-byte replies
// (ACK 0xF0 with the player's result code and 505 data bytes, or NAK 0x0F while the player is
// still busy). One process-wide sequence number numbers every command of every link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "host/fx2_protocol.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak {

// A command: its code and up to 32 payload bytes (bytes not set are zero).
struct Fx2Command {
  uint8_t code = 0;
  uint8_t payload[32] = {};
  // Stores a little-endian u32 at payload offset `at` (0, 4, ... 28).
  void SetWord(size_t at, uint32_t v);
};

// The answer of a poll: the player's result code and its reply data.
struct Fx2Reply {
  int32_t result = 0;
  uint8_t data[505] = {};
  // The data as text, up to the first NUL.
  std::string Text() const;
};

constexpr size_t kFx2PacketSize = host::fx2::kPacketSize;
constexpr size_t kFx2ReplySize = host::fx2::kReplySize;
constexpr uint8_t kFx2Ack = host::fx2::kAck;
constexpr uint8_t kFx2Nak = host::fx2::kNak;
constexpr uint8_t kFx2PollFlag = host::fx2::kPollFlag;

// The 40-byte packet of a command (poll: code and payload ignored, byte 4 = 0x80).
void BuildFx2Packet(const Fx2Command& command, bool poll, uint16_t sequence, uint8_t out[kFx2PacketSize]);

// Reads a reply packet: S_OK and the reply filled for an ACK, S_FALSE for a NAK, E_FAIL for
// anything else (a short packet included). The reply is written only for an ACK.
HRESULT ParseFx2Reply(const uint8_t* data, size_t size, Fx2Reply* reply);

class Fx2CommandLink {
 public:
  // The pipe stays the caller's and must outlive the link.
  explicit Fx2CommandLink(IUsbPipe* pipe) : pipe_(pipe) {}
  virtual ~Fx2CommandLink() = default;

  // SendPacket, then Poll. The answer is the link's failure, else the player's result code.
  // Every command takes the next sequence number, also one that fails.
  virtual HRESULT Command(const Fx2Command& command, Fx2Reply* reply, uint32_t timeout_ms);
  // Writes the command packet and reads the player's acknowledgement: 0 for an ACK, E_FAIL
  // ("Packet not acknowledged by device.") otherwise, or the pipe's failure.
  virtual HRESULT SendPacket(const Fx2Command& command, uint16_t sequence);
  // Polls until the player ACKs (0, reply filled), answers something else (E_FAIL) or keeps
  // answering NAK or nothing past the time-out (0xC004000B). Sleeps 200 ms after each NAK.
  virtual HRESULT Poll(Fx2Reply* reply, uint32_t timeout_ms);

  // The sequence number the next command takes (process-wide).
  static uint16_t NextSequenceForTesting();

 private:
  IUsbPipe* pipe_;
};

HRESULT CreateFx2CommandLink(IUsbPipe* pipe, std::unique_ptr<Fx2CommandLink>* out);

}  // namespace ostak

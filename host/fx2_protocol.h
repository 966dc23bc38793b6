// The wire dialect of the OMFS-disk players' USB link: the controller's "KELP" command and
// reply packets, the Bulk-Only wrapper sizes and signatures, and the packet protocol of product
// id 0x5202 with its reference pattern. The library's FX2 link and USB block I/O send and read
// these, and the virtual OMFS-disk player builds its answers from them; both sides include this
// one header so that they cannot drift apart. Multi-byte numbers are little-endian unless a
// name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostak::host::fx2 {

// ---- Controller packets ----------------------------------------------------------------------

// Command or poll: "KELP", kind (0x00 command, 0x80 poll), code, sequence (u16), 32 payload bytes.
constexpr size_t kPacketSize = 40;
constexpr size_t kPayloadOffset = 8;
constexpr size_t kPayloadSize = 32;
constexpr uint8_t kPollFlag = 0x80;
// Reply: ACK or NAK, result code (i32) at 1, reply data at 7.
constexpr size_t kReplySize = 512;
constexpr size_t kReplyDataOffset = 7;
constexpr size_t kReplyDataSize = 505;
constexpr uint8_t kAck = 0xF0;
constexpr uint8_t kNak = 0x0F;

// ---- Sectors ---------------------------------------------------------------------------------

constexpr uint32_t kSectorSize = 512;
// Bulk-Only wrappers: "USBC" tag length flags lun cb-length cdb[16]; "USBS" tag residue status.
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"

// Packet protocol of product id 0x5202: 64-byte headers (tag, operation, payload length, first
// sector, count), replies of header, payload and a 64-byte trailer equal to the pattern.
constexpr uint32_t kPacketProductId = 0x5202;
constexpr size_t kPacketHeaderSize = 64;

// The 64 bytes a 0x5202 player sends after its reply header in a handshake and as the trailer
// of every reply.
inline constexpr uint8_t kReferencePattern[64] = {
    0x4B, 0x45, 0x4C, 0x50, 0x2D, 0x35, 0x32, 0x30, 0x32, 0x00, 0xA5, 0x5A, 0x01, 0x02, 0x04, 0x08,
    0x10, 0x20, 0x40, 0x80, 0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F, 0x00, 0xFF, 0x55, 0xAA,
    0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0, 0x31, 0x75, 0xB9, 0xFD, 0x42, 0x86, 0xCA, 0x0E,
    0x53, 0x97, 0xDB, 0x1F, 0x64, 0xA8, 0xEC, 0x20, 0x75, 0xB9, 0xFD, 0x41, 0x86, 0xCA, 0x0E, 0x52};

constexpr uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
constexpr void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace ostak::host::fx2

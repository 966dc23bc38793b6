// ScriptedDiskPipe: an IUsbPipe stand-in for the tests of the FX2 link and the USB block I/O.
// It plays an OMFS-disk player: KELP command packets answered with ACK or NAK and scripted poll
// replies, Bulk-Only CBW/CSW sector I/O or the 0x5202 packet protocol over a sparse image file,
// and faults (bad CSW, skipped data phase, stall, oversized payload, unplug at block N). It
// records what the host sent.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "transport/fx2/fx2_command_link.h"
#include "transport/fx2/usb_block_io.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak::testing_fx2 {

// Plays the device end of the pipe inside the caller's own Read and Write calls. Write tells a
// packet by its length and signature and passes it to the KELP, Bulk-Only or packet-protocol
// handler, which queues its replies; Read drains that queue in order. A sector write opens a data
// phase: the following writes are collected until all bytes have arrived, then FinishWrite stores
// them and queues the status. The public fault members are consulted as traffic is handled, so a
// test sets them beforehand. Once the player is unplugged, both Read and Write fail.
class ScriptedDiskPipe : public IUsbPipe {
 public:
  struct PollAnswer {
    int naks = 0;  // NAKs before the ACK
    int32_t result = 0;
    std::string data;  // reply data (up to 505 bytes)
  };
  struct SectorCommand {
    uint8_t op;  // SCSI opcode (Bulk-Only) or packet operation (0x5202)
    uint32_t first;
    uint32_t count;
  };

  ScriptedDiskPipe(uint32_t product_id, uint32_t sectors) : product_id_(product_id), sectors_(sectors) {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/ostak_fx2_image_XXXXXX";
    fd_ = mkstemp(name);
    // The name goes at once while the descriptor keeps the data alive, so the image disappears
    // when it is closed, even after a crash.
    unlink(name);
    if (fd_ >= 0 && ftruncate(fd_, off_t{sectors} * kSectorSize) != 0) std::abort();  // sparse
  }
  ~ScriptedDiskPipe() override {
    if (fd_ >= 0) close(fd_);
  }

  // Faults and script.
  std::deque<PollAnswer> polls;
  bool nak_commands = false;  // command packets are answered with NAK, never ACK
  bool silent_polls = false;  // polls get no answer at all
  bool bad_csw_signature = false;
  bool bad_csw_tag = false;
  // Non-zero replaces the status of every CSW, also that of a command that worked.
  uint8_t csw_status = 0;
  bool skip_data_phase = false;    // data-in commands answer their CSW at once
  int stalls = 0;                  // the next reads answer a stall
  int64_t unplug_at_block = -1;    // a sector command reaching this block unplugs the player
  int handshake_failures = 0;      // 0x5202 probes answered with garbage first
  bool oversized_payload = false;  // 0x5202 read replies claim one sector more than asked
  bool bad_trailer = false;

  // Records.
  std::vector<std::vector<uint8_t>> kelp_packets;
  std::vector<SectorCommand> sector_commands;
  // Counts each Write call accepted while plugged in, data phases included.
  size_t writes = 0;

  HRESULT Open() override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  HRESULT ControlRequest(uint8_t, uint16_t, uint16_t, uint8_t*) override { return E_NOTIMPL; }
  std::unique_ptr<IUsbPipe> Clone() const override { return nullptr; }
  HRESULT GetProductId(uint32_t* id) override {
    *id = product_id_;
    return S_OK;
  }
  std::string GetId() override { return "scripted@disk"; }
  std::string GetDevicePath() override { return "disk"; }

  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (unplugged_) return E_PLAYER_GONE;
    if (stalls > 0) {
      // A stall uses up one read but leaves the queued replies in place for the next.
      --stalls;
      return E_PLAYER_COMMUNICATION;
    }
    // Nothing is waited for: an empty queue answers the time-out immediately.
    if (out_.empty()) return E_TIMEOUT;
    auto& front = out_.front();
    // A read never crosses into the next queued reply. Of a 512-byte entry, a read of 100 leaves
    // 412 at the front, while a read of 600 returns 512.
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(front.size()));
    std::memcpy(buffer, front.data(), n);
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) out_.pop_front();
    *count = n;
    return S_OK;
  }

  HRESULT Write(const void* data, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (unplugged_) return E_PLAYER_GONE;
    ++writes;
    const auto* p = static_cast<const uint8_t*>(data);
    *count = length;
    // Comes before the signature tests, so sector data that happens to begin with "KELP" or "USBC"
    // is not taken for a command.
    if (pending_bytes_ > 0) {
      // Bytes beyond the announced length are dropped: with 1024 announced and 512 collected, a
      // write of 1024 adds only 512, though its count still reports 1024.
      pending_.insert(pending_.end(), p, p + std::min(length, pending_bytes_ - static_cast<uint32_t>(pending_.size())));
      if (pending_.size() == pending_bytes_) FinishWrite();
      return S_OK;
    }
    if (length == kFx2PacketSize && std::memcmp(p, "KELP", 4) == 0) {
      Kelp(p);
    } else if (length == kCbwSize && std::memcmp(p, "USBC", 4) == 0) {
      Cbw(p);
    } else if (length == kPacketHeaderSize && product_id_ == kPacketProductId) {
      PacketHeader(p);
    }
    // A write that matches no handler also ends here: it is accepted but queues nothing, so a
    // following read on an empty queue times out.
    return S_OK;
  }

  // Direct access to the image, for checking what reached the disk.
  std::vector<uint8_t> Image(uint32_t first, uint32_t count) {
    std::vector<uint8_t> v(size_t{count} * kSectorSize);
    // Only a read error empties the result; sectors past the end of the image stay zero.
    if (pread(fd_, v.data(), v.size(), off_t{first} * kSectorSize) < 0) v.clear();
    return v;
  }
  void SetImage(uint32_t first, const std::vector<uint8_t>& data) {
    if (pwrite(fd_, data.data(), data.size(), off_t{first} * kSectorSize) < 0) std::abort();
  }
  bool unplugged() const { return unplugged_; }

 private:
  // The top byte is widened before its shift, since 0x80 or more would otherwise reach the sign
  // bit of an int.
  static uint32_t Le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
  static uint32_t Be(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
  static void PutLe(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  void Kelp(const uint8_t* p) {
    kelp_packets.emplace_back(p, p + kFx2PacketSize);
    std::vector<uint8_t> reply(kFx2ReplySize, 0);
    // Byte 4 is zero for a command, which gets its acknowledgement here; its result waits for a
    // later poll.
    if (p[4] == 0) {
      reply[0] = nak_commands ? kFx2Nak : kFx2Ack;
      out_.push_back(reply);
      return;
    }
    if (silent_polls) return;
    // An empty script acts as a plain success: an ACK with result 0 and no data.
    if (polls.empty()) polls.push_back(PollAnswer{});
    PollAnswer& a = polls.front();
    // The entry stays at the front until its NAKs are used up. With naks = 2, two polls get a NAK,
    // and the third gets the ACK and removes the entry.
    if (a.naks > 0) {
      --a.naks;
      reply[0] = kFx2Nak;
    } else {
      reply[0] = kFx2Ack;
      PutLe(reply.data() + 1, static_cast<uint32_t>(a.result));
      std::memcpy(reply.data() + 7, a.data.data(), std::min<size_t>(a.data.size(), 505));
      polls.pop_front();
    }
    out_.push_back(reply);
  }

  // True when the command may go ahead; unplugs the player when it reaches the fatal block.
  bool Reach(uint32_t first, uint32_t count) {
    // With the fatal block at 10, sectors 8 and 9 pass (8 + 2 is not above 10), but four sectors
    // from 8 do not, and pending_count_ becomes 2.
    if (unplug_at_block >= 0 && int64_t{first} + count > unplug_at_block) {
      // Sectors before the fatal block still reach the disk.
      pending_count_ = static_cast<uint32_t>(std::max<int64_t>(0, unplug_at_block - first));
      return false;
    }
    // Widened so the sum cannot wrap; a request that ends exactly at the last sector is accepted.
    return first + uint64_t{count} <= sectors_;
  }

  void QueueCsw(uint32_t tag, uint32_t residue, uint8_t status) {
    std::vector<uint8_t> csw(kCswSize, 0);
    std::memcpy(csw.data(), bad_csw_signature ? "USBX" : "USBS", 4);
    PutLe(csw.data() + 4, bad_csw_tag ? tag + 1 : tag);
    PutLe(csw.data() + 8, residue);
    csw[12] = csw_status ? csw_status : status;
    out_.push_back(csw);
  }

  void Cbw(const uint8_t* p) {
    const uint32_t tag = Le(p + 4);
    const uint32_t length = Le(p + 8);
    // The command block follows the 15-byte CBW header: signature, tag, length, flags, LUN and
    // command length.
    const uint8_t* cdb = p + 15;
    // Bit 7 of the flags marks a transfer to the host. Commands that send data or carry none are
    // not affected by this fault.
    if (skip_data_phase && (p[12] & 0x80) && length != 0) {
      QueueCsw(tag, length, 1);
      return;
    }
    switch (cdb[0]) {
      case 0x12: {  // INQUIRY
        std::vector<uint8_t> inq(36, 0);
        std::memcpy(inq.data() + 8, "OSTAK   DISK", 12);
        out_.push_back(inq);
        QueueCsw(tag, length - 36, 0);
        break;
      }
      case 0x25: {  // READ CAPACITY: last block address and block size
        std::vector<uint8_t> cap(8, 0);
        // READ CAPACITY reports the last block, not the count, in big-endian order: 64 sectors
        // give 00 00 00 3F. Byte 6 set to 2 makes the block size 0x200, or 512.
        const uint32_t last = sectors_ - 1;
        for (int i = 0; i < 4; ++i) cap[i] = static_cast<uint8_t>(last >> (24 - 8 * i));
        cap[6] = 0x02;
        out_.push_back(cap);
        QueueCsw(tag, 0, 0);
        break;
      }
      case 0x1B: QueueCsw(tag, 0, 0); break;
      case 0x28:
      case 0x2A: {
        const uint32_t first = Be(cdb + 2);
        const uint32_t count = (cdb[7] << 8) | cdb[8];
        // Recorded before the range check, so refused commands show up in the record too.
        sector_commands.push_back({cdb[0], first, count});
        if (cdb[0] == 0x28) {
          if (!Reach(first, count)) {
            // With an unplug armed, a refused read gets neither data nor CSW. Without one, the
            // refusal means the request ran past the end, and a failed CSW reports the whole
            // length as residue.
            unplugged_ = unplug_at_block >= 0;
            if (!unplugged_) QueueCsw(tag, length, 1);
            return;
          }
          // Data and CSW are separate entries, so a large data read cannot swallow the status.
          out_.push_back(Image(first, count));
          QueueCsw(tag, 0, 0);
        } else {
          StartWrite(tag, first, count, length, false);
        }
        break;
      }
      default: QueueCsw(tag, length, 1);
    }
  }

  void QueuePacketReply(uint32_t tag, uint32_t status, const std::vector<uint8_t>& payload, uint32_t claimed) {
    std::vector<uint8_t> head(kPacketHeaderSize, 0);
    PutLe(head.data(), tag);
    PutLe(head.data() + 4, status);
    PutLe(head.data() + 8, claimed);
    out_.push_back(head);
    // An empty entry would cost the host one successful read of zero bytes before the trailer.
    if (!payload.empty()) out_.push_back(payload);
    std::vector<uint8_t> trailer(kPacketReferencePattern, kPacketReferencePattern + 64);
    if (bad_trailer) trailer[5] ^= 0xFF;
    out_.push_back(trailer);
  }

  void PacketHeader(const uint8_t* p) {
    const uint32_t tag = Le(p);
    const uint32_t op = Le(p + 4);
    const uint32_t payload = Le(p + 8);
    const uint32_t first = Le(p + 12);
    const uint32_t count = Le(p + 16);
    if (op == 0) {
      if (handshake_failures > 0) {
        --handshake_failures;
        // 128 bytes of filler in place of a reply header with the caller's tag; each failed probe
        // lowers the counter by one.
        out_.push_back(std::vector<uint8_t>(128, 0xEE));
        return;
      }
      QueuePacketReply(tag, 0, {}, 0);
      return;
    }
    sector_commands.push_back({static_cast<uint8_t>(op), first, count});
    if (op == 1) {
      if (!Reach(first, count)) {
        unplugged_ = unplug_at_block >= 0;
        if (!unplugged_) QueuePacketReply(tag, 1, {}, 0);
        return;
      }
      std::vector<uint8_t> data = Image(first, count);
      // Payload and claimed size grow together: a request for 2 sectors sends and claims 1536
      // bytes.
      if (oversized_payload) data.resize(data.size() + kSectorSize, 0xAB);
      QueuePacketReply(tag, 0, data, static_cast<uint32_t>(data.size()));
    } else if (op == 2) {
      StartWrite(tag, first, count, payload, true);
    }
  }

  void StartWrite(uint32_t tag, uint32_t first, uint32_t count, uint32_t bytes, bool packet) {
    pending_tag_ = tag;
    pending_first_ = first;
    pending_count_ = count;
    pending_packet_ = packet;
    pending_bytes_ = bytes;
    pending_.clear();
    // With no bytes to come, no later Write would be taken as data, so the status has to be queued
    // now.
    if (bytes == 0) FinishWrite();
  }

  void FinishWrite() {
    // Must run before n is worked out, because it lowers pending_count_ to the sectors in front of
    // the fatal block.
    const bool ok = Reach(pending_first_, pending_count_);
    const uint32_t n = std::min<uint32_t>(pending_count_, static_cast<uint32_t>(pending_.size() / kSectorSize));
    // A write cut short by the unplug still stores its leading sectors; one that merely runs past
    // the end of the disk stores none.
    if (n > 0 && (ok || unplug_at_block >= 0)) {
      if (pwrite(fd_, pending_.data(), size_t{n} * kSectorSize, off_t{pending_first_} * kSectorSize) < 0) std::abort();
    }
    // Zero closes the data phase, so the next Write is read as a command again.
    pending_bytes_ = 0;
    pending_.clear();
    if (!ok && unplug_at_block >= 0) {
      unplugged_ = true;
      // The player vanishes before answering, so the host never gets a status for this write.
      return;
    }
    if (pending_packet_) {
      QueuePacketReply(pending_tag_, ok ? 0 : 1, {}, 0);
    } else {
      QueueCsw(pending_tag_, 0, ok ? 0 : 1);
    }
  }

  uint32_t product_id_;
  uint32_t sectors_;
  int fd_ = -1;
  bool unplugged_ = false;
  // Replies waiting for the host, one entry per transfer.
  std::deque<std::vector<uint8_t>> out_;
  uint32_t pending_bytes_ = 0;
  std::vector<uint8_t> pending_;
  uint32_t pending_tag_ = 0, pending_first_ = 0, pending_count_ = 0;
  bool pending_packet_ = false;
};

}  // namespace ostak::testing_fx2

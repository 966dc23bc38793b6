// The virtual networked player (see virtual_net_player.h).
#include "virtual/virtual_net_player.h"

#include <nettle/md5.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "host/sockets.h"

namespace ostak::host {

namespace {

// Plays the player's end of the protocol over loopback TCP. AcceptLoop gives each accepted client
// a thread that owns one Connection; its Serve reads an 8-byte header, counts the opcode and lets
// Handle read the remaining fields, act on the player and Send a reply. Files, properties, request
// counts and the block byte total are shared by the connections under lock_, while login state,
// write session and buffers belong to one connection. Waits are cut into short polls of stop_,
// which lets Stop join the acceptor first and the workers after it.
constexpr uint32_t kMagic = 0x8DC56952u;
constexpr uint32_t kPollMs = 50;
// A write above 4 MiB ends the connection, as its body would still have to be read off the socket;
// a read above it is only refused with kOutOfRange, since no body follows that request.
constexpr uint64_t kMaxBlock = 4u << 20;  // a block request above this cannot be kept in step
// Bounds the memory that a request text without a NUL can take. ReadText compares after each unit
// of four bytes, so a text of exactly 1 MiB still passes.
constexpr uint32_t kMaxText = 1u << 20;
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kOutOfRange = static_cast<int32_t>(0xC004000Au);
constexpr int32_t kNotFound = static_cast<int32_t>(0xC0040002u);
constexpr int32_t kFull = static_cast<int32_t>(0xC0049002u);
// 288, the lowest fid that create file hands out. Write record accepts multiples of 16 from 256
// on, so 256 and 272 can hold records but are not given to created files.
constexpr uint32_t kFirstFid = 256 + 16 * 2;

// Built from single bytes, so neither the host's byte order nor the pointer's alignment matters:
// 52 69 C5 8D gives 0x8DC56952.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32); }

// The player's own key=value codec.
std::string Escape(const std::string& v) {
  // A raw newline would end the pair early, so it is written as a backslash and an n. ParseRecord
  // undoes each form produced here; bytes from 0x80 up pass unchanged, which keeps UTF-8 text
  // intact.
  std::string out;
  // Backslash, x, two digits and the terminating NUL.
  char hex[5];
  // The unsigned type matters: as a negative char, a byte above 0x7F would pass the test for
  // control characters.
  for (unsigned char c : v) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == '"' || c == 0x7F) {
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at the first '=', so a value may hold more of them unescaped. When a key occurs twice the
// first one stays, because emplace does not overwrite.
std::map<std::string, std::string> ParseRecord(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    // A line without '=', with an empty key or with an empty value is dropped. Set properties
    // therefore cannot blank a property by sending "name=": the old value stays.
    if (eq == std::string::npos || eq == 0 || eq + 1 == line.size()) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is left out.
      if (line[i] != '\\' || i + 1 == line.size()) {
        if (line[i] != '\\') value += line[i];
        continue;
      }
      const char n = line[++i];
      // Here i stands on the character after the backslash. For \x41 the digits 4 and 1 give 65,
      // 'A', and i moves on by two; an x without two hex digits falls through to the last branch
      // and is kept as a plain x.
      if (n == 'n') {
        value += '\n';
      } else if (n == 'x' && i + 2 < line.size() && Hex(line[i + 1]) >= 0 && Hex(line[i + 2]) >= 0) {
        value += static_cast<char>(Hex(line[i + 1]) * 16 + Hex(line[i + 2]));
        i += 2;
      } else {
        value += n;
      }
    }
    if (!value.empty()) out.emplace(line.substr(0, eq), value);
  }
  return out;
}

// Pairs come out in key order, as the map is sorted. Keys are written as they are; only values are
// escaped.
std::string RecordText(const std::map<std::string, std::string>& record) {
  std::string out;
  for (const auto& [k, v] : record) out += k + "=" + Escape(v) + "\n";
  return out;
}

// Collects a reply in memory, magic and opcode first. The field methods append and return the same
// object so that calls can be chained; since that is an lvalue, callers wrap the chain in
// std::move to pass it to Send without a copy.
class Reply {
 public:
  explicit Reply(uint32_t opcode) {
    U32(kMagic);
    U32(opcode);
  }
  Reply& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
    return *this;
  }
  Reply& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Reply& U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    return U32(static_cast<uint32_t>(v >> 32));
  }
  // Takes exactly n bytes: longer text is cut, shorter text is filled with NULs. A text of n bytes
  // or more has no terminator in its field.
  Reply& Fixed(const std::string& text, size_t n) {
    std::string f = text.substr(0, n);
    f.resize(n, '\0');
    bytes += f;
    return *this;
  }
  // The NUL comes before the padding, so "abc" takes 4 bytes and "abcd" takes 8.
  Reply& Text(const std::string& text) {
    bytes += text;
    bytes += '\0';
    while (bytes.size() % 4 != 0) bytes += '\0';
    return *this;
  }
  // No terminator here, so the receiver needs the length from another field. Five bytes take 8,
  // empty data takes none.
  Reply& Data(const std::string& data) {
    bytes += data;
    while (bytes.size() % 4 != 0) bytes += '\0';
    return *this;
  }
  std::string bytes;
};

}  // namespace

// One client connection, served on its own thread.
class VirtualNetPlayer::Connection {
 public:
  // Takes over fd, which the destructor closes. The socket must be non-blocking, because Receive
  // and Write look at stop_ between short waits and a blocking call would hold up Stop.
  Connection(VirtualNetPlayer* player, int fd) : p_(player), fd_(fd) {
    std::random_device rd;
    // Drawn once per connection, so repeated challenge requests on it get the same 16 bytes and
    // the digest is checked against those.
    for (uint8_t& b : challenge_) b = static_cast<uint8_t>(rd());
    logged_in_ = p_->config_.password.empty();
    SocketSetNonBlocking(fd_, true);
    SocketSetNoDelay(fd_, true);
  }
  ~Connection() { SocketClose(fd_); }

  void Serve() {
    while (!p_->stop_.load()) {
      uint8_t header[8];
      // Only the header may wait for the configured idle limit. Once a request has begun, 10
      // seconds of silence end the connection.
      if (!Read(header, 8, true)) return;
      if (Le32(header) != kMagic) return;  // a client out of step: hang up
      const uint32_t opcode = Le32(header + 4);
      {
        // Counted before handling, so refused and unknown opcodes show up too. The lock is
        // released before Handle, whose cases take it again; std::mutex is not recursive.
        std::lock_guard<std::mutex> guard(p_->lock_);
        ++p_->request_counts_[opcode];
      }
      if (!Handle(opcode)) return;
    }
  }

 private:
  // Reads exactly n bytes; false on close, error, stop or a silence beyond the idle limit.
  // Small reads are served from a buffer, large ones go straight into their destination.
  bool Read(void* dst, size_t n, bool idle_ok = false) {
    auto* out = static_cast<uint8_t*>(dst);
    // Bytes left from an earlier receive come first, otherwise the stream would be read out of
    // order.
    const size_t buffered = std::min(n, in_end_ - in_pos_);
    std::memcpy(out, in_.data() + in_pos_, buffered);
    in_pos_ += buffered;
    out += buffered;
    n -= buffered;
    while (n > 0) {
      // From 32 KiB on, the bytes skip the buffer and save a copy. The buffer is empty at this
      // point, since the loop runs only when its bytes did not suffice.
      if (n >= in_.size() / 2) {
        size_t got = 0;
        if (!Receive(out, n, idle_ok, &got)) return false;
        out += got;
        n -= got;
        continue;
      }
      size_t got = 0;
      if (!Receive(in_.data(), in_.size(), idle_ok, &got)) return false;
      in_pos_ = 0;
      in_end_ = got;
      // Whatever was received beyond this request stays between in_pos_ and in_end_ for the next
      // Read.
      const size_t take = std::min(n, got);
      std::memcpy(out, in_.data(), take);
      in_pos_ = take;
      out += take;
      n -= take;
    }
    return true;
  }

  // One receive of at least a byte. The socket is non-blocking: data already there is taken at
  // once, the wait comes only when nothing is.
  bool Receive(uint8_t* dst, size_t n, bool idle_ok, size_t* got) {
    uint32_t silent_ms = 0;
    const uint32_t limit = idle_ok ? p_->config_.idle_limit_ms : 10000;
    for (;;) {
      if (p_->stop_.load()) return false;
      const uint32_t code = SocketReceive(fd_, dst, n, got);
      if (code == 0) return *got != 0;  // 0 bytes: closed
      if (code != WSAEWOULDBLOCK) return false;
      bool ready = false;
      if (SocketWait(fd_, false, kPollMs, &ready) != 0) return false;
      // Only waits that end without data count. At 50 ms each, the 200th such wait reaches the
      // 10-second limit.
      if (!ready && (silent_ms += kPollMs) >= limit) return false;
    }
  }

  // A send may take only part of the bytes, hence the loop. The waiting time restarts at each
  // progress, so the 10 seconds limit a stalled peer and not the whole transfer.
  bool Write(const std::string& bytes) {
    size_t done = 0;
    uint32_t waited_ms = 0;
    while (done < bytes.size()) {
      if (p_->stop_.load()) return false;
      size_t n = 0;
      const uint32_t code = SocketSend(fd_, bytes.data() + done, bytes.size() - done, &n);
      if (code == 0) {
        done += n;
        waited_ms = 0;
        continue;
      }
      if (code != WSAEWOULDBLOCK) return false;
      bool ready = false;
      if (SocketWait(fd_, true, kPollMs, &ready) != 0) return false;
      if (!ready && (waited_ms += kPollMs) >= 10000) return false;
    }
    return true;
  }

  // Applies the faults in a fixed order: delay, notices, then the damaged magic. Replies written
  // directly with Write bypass them.
  bool Send(Reply reply) {
    VirtualNetFaults& f = p_->faults_;
    if (const uint32_t ms = f.reply_delay_ms.load()) {
      // Sleeps in steps of 10 ms so that a long delay does not hold up Stop; a delay of 25 ms is
      // rounded up to 30.
      for (uint32_t waited = 0; waited < ms && !p_->stop_.load(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::string notices;
    for (uint32_t i = 0, n = f.progress_notices.load(); i < n; ++i) {
      // Each notice carries its number and the total: with two of them, 1 of 2 and then 2 of 2.
      notices += Reply(2).U32(i + 1).U32(n).bytes;
    }
    uint32_t bad = f.bad_magic_replies.load();
    // Connections share the counter, so it is lowered by compare and exchange, which cannot take
    // it below 0 or spend one count twice. Afterwards bad is nonzero just when this reply won a
    // count.
    while (bad > 0 && !f.bad_magic_replies.compare_exchange_weak(bad, bad - 1)) {
    }
    // Damages the lowest byte of the magic, 0x52 to 0x08; the notices ahead of the reply keep a
    // correct one.
    if (bad > 0) reply.bytes[0] ^= 0x5A;
    return Write(notices + reply.bytes);
  }

  bool ReadU32(uint32_t* v) {
    uint8_t b[4];
    if (!Read(b, 4)) return false;
    *v = Le32(b);
    return true;
  }
  bool ReadU64(uint64_t* v) {
    uint8_t b[8];
    if (!Read(b, 8)) return false;
    *v = Le64(b);
    return true;
  }
  // Reads whole units of four because texts are padded to that size. The bytes behind the NUL are
  // dropped with their unit, which leaves the stream at the next field; "abcd" uses two units.
  bool ReadText(std::string* text) {
    text->clear();
    for (;;) {
      uint8_t unit[4];
      if (!Read(unit, 4)) return false;
      for (uint8_t b : unit) {
        if (b == 0) return true;
        *text += static_cast<char>(b);
      }
      if (text->size() > kMaxText) return false;
    }
  }
  bool Skip(uint64_t n) {
    char scratch[4096];
    while (n > 0) {
      const size_t piece = n < sizeof(scratch) ? static_cast<size_t>(n) : sizeof(scratch);
      if (!Read(scratch, piece)) return false;
      n -= piece;
    }
    return true;
  }

  // Counts block bytes; true when the connection is to be cut now.
  bool CutAfter(uint64_t bytes) {
    // The total runs over all connections and starts with the player, not with the moment the
    // fault is set.
    std::lock_guard<std::mutex> guard(p_->lock_);
    p_->block_bytes_ += static_cast<int64_t>(bytes);
    const int64_t at = p_->faults_.disconnect_after_bytes.load();
    if (at >= 0 && p_->block_bytes_ >= at) {
      // Switched off while the lock is held, so one setting cuts one connection.
      p_->faults_.disconnect_after_bytes.store(-1);
      return true;
    }
    return false;
  }

  // Gives 0 when the request may go on. Changes need a write session opened on this same
  // connection, even when no password is set.
  int32_t Denied(bool modifies) const {
    if (!logged_in_) return kAccessDenied;
    if (modifies && !write_session_) return kAccessDenied;
    return 0;
  }

  // Sums the announced lengths, so a created file takes up its space before its blocks arrive. The
  // caller holds lock_.
  uint64_t UsedBytes() const {
    uint64_t used = 0;
    for (const auto& [fid, f] : p_->files_) used += f.length;
    return used;
  }

  // Walks 288, 304, 320 and so on to the first gap, so fids of deleted files are used again. The
  // caller holds lock_.
  uint32_t FreeFid() const {
    uint32_t fid = kFirstFid;
    while (p_->files_.count(fid) != 0) fid += 16;
    return fid;
  }

  // A case reads its whole request before it refuses anything, since leftover bytes would be taken
  // for the next header. Returning false hangs up.
  bool Handle(uint32_t opcode) {
    const VirtualNetPlayerConfig& c = p_->config_;
    switch (opcode) {
      case 0: {  // Hello
        // The value has no effect, but its eight bytes must leave the stream.
        uint64_t ignored;
        if (!ReadU64(&ignored)) return false;
        return Send(std::move(Reply(0).U32(c.protocol_version).U32(0)));
      }
      case 3:  // login challenge
      {
        Reply r(3);
        r.bytes.append(reinterpret_cast<const char*>(challenge_), 16);
        return Send(std::move(r));
      }
      case 4: {  // login digest
        uint8_t digest[16];
        if (!Read(digest, 16)) return false;
        md5_ctx ctx;
        md5_init(&ctx);
        // The digest covers the 16 challenge bytes followed by the password without a terminator;
        // the client has to hash in the same order.
        md5_update(&ctx, 16, challenge_);
        md5_update(&ctx, c.password.size(), reinterpret_cast<const uint8_t*>(c.password.data()));
        uint8_t expected[16];
        md5_digest(&ctx, 16, expected);
        // A wrong digest also takes back a login that was granted earlier on this connection.
        logged_in_ = std::memcmp(digest, expected, 16) == 0;
        if (!logged_in_) ++p_->refused_logins_;
        return Send(std::move(Reply(4).I32(logged_in_ ? 0 : kAccessDenied).U32(logged_in_ ? 1 : 0)));
      }
      case 5:  // identity
        return Send(std::move(Reply(5).Fixed(c.device_type, 32).Fixed(c.firmware_version, 32).U32(c.storage_count)));
      case 6: {  // storage space
        uint32_t storage;
        if (!ReadU32(&storage)) return false;
        std::lock_guard<std::mutex> guard(p_->lock_);
        int32_t result = Denied(false);
        if (result == 0 && storage >= c.storage_count) result = kOutOfRange;
        const uint64_t used = UsedBytes();
        // AddFile does not check the capacity, so the used space can exceed the total; free space
        // then stays at 0 instead of wrapping.
        const uint64_t free = used < c.total_bytes ? c.total_bytes - used : 0;
        const auto count = static_cast<uint32_t>(storage == 0 ? p_->files_.size() : 0);
        // A refusal still carries all fields, which keeps the reply's size the same.
        return Send(std::move(Reply(6).I32(result).U32(result == 0 ? count : 0).U64(c.total_bytes).U64(free).U32(0)));
      }
      case 7: {  // properties
        const int32_t result = Denied(false);
        Reply r(7);
        r.I32(result);
        if (result == 0) {
          if (p_->faults_.oversized_text.load()) {
            r.bytes += std::string(2u << 20, 'a');
            r.Text("");
          } else {
            // Properties takes lock_ itself, so this case must not hold it here.
            r.Text(RecordText(p_->Properties()));
          }
        }
        return Send(std::move(r));
      }
      case 8: {  // set properties
        std::string text;
        if (!ReadText(&text)) return false;
        int32_t result = Denied(true);
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          // Merges into the stored properties: keys that the text does not name keep their values.
          for (const auto& [k, v] : ParseRecord(text)) p_->properties_[k] = v;
        }
        return Send(std::move(Reply(8).I32(result)));
      }
      case 9: {  // session
        uint32_t write;
        if (!ReadU32(&write)) return false;
        const int32_t result = Denied(false);
        if (result == 0) {
          if (write != 0) {
            // Stays set until the connection ends; a later request for a read session does not
            // withdraw it.
            write_session_ = true;
            ++p_->write_sessions_;
          } else {
            ++p_->read_sessions_;
          }
        }
        return Send(std::move(Reply(9).I32(result)));
      }
      case 11: {  // create file
        uint32_t length, type, fid, storage;
        if (!ReadU32(&length) || !ReadU32(&type) || !ReadU32(&fid) || !ReadU32(&storage)) return false;
        std::lock_guard<std::mutex> guard(p_->lock_);
        int32_t result = Denied(true);
        if (result == 0 && storage >= c.storage_count) result = kOutOfRange;
        // The sum is 64 bits wide, so a length near 4 GiB cannot wrap. A file that fills the space
        // exactly is accepted.
        if (result == 0 && UsedBytes() + length > c.total_bytes) result = kFull;
        if (result == 0) {
          // The fid asked for when it is a free file fid, else the next free one.
          if (fid % 16 != 0 || fid < kFirstFid || p_->files_.count(fid) != 0) fid = FreeFid();
          File& f = p_->files_[fid];
          f.length = length;
          f.has_data = true;
          f.data.clear();
          // Lets blocks that arrive in order be appended without moving the data already there.
          f.data.reserve(length);
          f.record["fid"] = std::to_string(fid);
        }
        // The fid stands ahead of the result, and is 0 on a refusal.
        return Send(std::move(Reply(11).U32(result == 0 ? fid : 0).I32(result)));
      }
      case 12: {  // write block
        uint64_t offset, length;
        uint32_t fid, storage;
        if (!ReadU64(&offset) || !ReadU64(&length) || !ReadU32(&fid) || !ReadU32(&storage)) return false;
        if (length > kMaxBlock) return false;
        // Grows to the largest block seen and is then reused without a new allocation.
        if (block_.size() < length) block_.resize(static_cast<size_t>(length));
        if (length > 1 && CutAfter(length / 2)) {
          Read(block_.data(), static_cast<size_t>(length / 2));
          return false;  // cut in the middle of the block
        }
        // Data and padding are taken before the permission check, so a refused block leaves the
        // stream in step. Five bytes are followed by 3 of padding, eight by none.
        if (!Read(block_.data(), static_cast<size_t>(length)) || !Skip((4 - length % 4) % 4)) return false;
        int32_t result = Denied(true);
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          auto it = p_->files_.find(fid);
          if (it == p_->files_.end() || !it->second.has_data) {
            result = kNotFound;
          } else if (offset > it->second.length || length > it->second.length - offset) {
            // The test subtracts only after checking the offset, as offset + length could wrap in
            // 64 bits.
            result = kOutOfRange;
          } else {
            std::string& d = it->second.data;
            if (offset == d.size()) {
              d.append(block_.data(), static_cast<size_t>(length));  // the usual case: in order
            } else {
              // A block beyond the present end leaves a gap of zero bytes; one further back
              // overwrites what is there.
              if (d.size() < offset + length) d.resize(static_cast<size_t>(offset + length));
              std::memcpy(d.data() + offset, block_.data(), static_cast<size_t>(length));
            }
          }
        }
        return Send(std::move(Reply(12).I32(result)));
      }
      case 13: {  // records
        const int32_t result = Denied(false);
        std::string stream;
        uint32_t count = 0;
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          for (const auto& [fid, f] : p_->files_) {
            // Each record ends with an empty line, which separates it from the next.
            stream += RecordText(f.record) + "\n";
            ++count;
          }
        }
        if (p_->faults_.oversized_record.load()) stream += "big=" + std::string(2u << 20, 'b') + "\n\n";
        Reply r(13);
        // This reply has no result field: a client without login gets a count of 0.
        r.U32(count);
        r.Text(stream);
        return Send(std::move(r));
      }
      case 15: {  // write record
        uint32_t fid;
        std::string text;
        if (!ReadU32(&fid) || !ReadText(&text)) return false;
        int32_t result = Denied(true);
        if (result == 0 && (fid % 16 != 0 || fid < 256)) result = kOutOfRange;
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          // A fid not yet known gets an entry with a record but no data, and block requests on it
          // answer kNotFound. An existing file keeps its data and length.
          File& f = p_->files_[fid];
          f.record = ParseRecord(text);
          // Overrides any fid in the text, so the record agrees with its key in the map.
          f.record["fid"] = std::to_string(fid);
        }
        return Send(std::move(Reply(15).I32(result)));
      }
      case 16: {  // read block
        uint64_t offset, length;
        uint32_t fid;
        if (!ReadU64(&offset) || !ReadU64(&length) || !ReadU32(&fid)) return false;
        int32_t result = Denied(false);
        std::string data;
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          auto it = p_->files_.find(fid);
          if (it == p_->files_.end() || !it->second.has_data) {
            result = kNotFound;
          } else if (length > kMaxBlock || offset > it->second.data.size() ||
                     length > it->second.data.size() - offset) {
            // Checked against the bytes received so far, not the announced length, so a partly
            // written file can be read up to its present end.
            result = kOutOfRange;
          } else {
            // Copied under the lock and sent after its release, so a slow client does not hold up
            // the others.
            data = it->second.data.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
          }
        }
        if (result == 0) {
          uint32_t shorts = p_->faults_.short_block_reads.load();
          while (shorts > 0 && !p_->faults_.short_block_reads.compare_exchange_weak(shorts, shorts - 1)) {
          }
          // The length sent below is that of the shortened data, so a 10-byte request gets a
          // well-formed reply with 5 bytes.
          if (shorts > 0) data.resize(data.size() / 2);
        }
        if (result == 0 && data.size() > 1 && CutAfter(data.size())) {
          Reply r(16);
          // Announces the full length and then sends half of the data, so the client notices the
          // cut only while reading.
          r.I32(0).U64(data.size());
          r.bytes += data.substr(0, data.size() / 2);
          Write(r.bytes);
          return false;  // cut in the middle of the block
        }
        Reply r(16);
        if (result != 0) {
          // A refusal: the result, a length of 0 and nothing more.
          r.I32(result).U64(0);
          return Send(std::move(r));
        }
        r.I32(result).U64(p_->faults_.oversized_block_length.load() ? (1ull << 40) : data.size());
        r.Data(data);
        // The result is repeated behind the padded data.
        r.I32(result);
        return Send(std::move(r));
      }
      case 17: {  // delete
        uint32_t fid;
        if (!ReadU32(&fid)) return false;
        int32_t result = Denied(true);
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          if (p_->files_.erase(fid) == 0) result = kNotFound;
        }
        return Send(std::move(Reply(17).I32(result)));
      }
      case 18: {  // format
        uint32_t storage;
        if (!ReadU32(&storage)) return false;
        int32_t result = Denied(true);
        if (result == 0 && storage >= c.storage_count) result = kOutOfRange;
        if (result == 0) {
          std::lock_guard<std::mutex> guard(p_->lock_);
          p_->files_.clear();
        }
        return Send(std::move(Reply(18).I32(result)));
      }
      default: return false;  // an unknown request cannot be kept in step
    }
  }

  VirtualNetPlayer* p_;
  int fd_;
  uint8_t challenge_[16];
  bool logged_in_ = true;
  bool write_session_ = false;
  std::vector<char> block_;  // the data of one block request
  std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
};

// properties_ copies from config_, not from the parameter, which has been moved from by then. This
// relies on config_ being declared first.
VirtualNetPlayer::VirtualNetPlayer(VirtualNetPlayerConfig config)
    : config_(std::move(config)), properties_(config_.properties) {}

// The threads use this object, and destroying a joinable std::thread ends the program, so they
// must be joined before the members go.
VirtualNetPlayer::~VirtualNetPlayer() { Stop(); }

// Does nothing while the player runs. After Stop it may be called again; files, properties and
// counts are kept.
uint32_t VirtualNetPlayer::Start() {
  if (acceptor_.joinable()) return 0;
  stop_ = false;
  const uint32_t code = SocketListenLoopback(&listen_fd_, &port_);
  if (code != 0) return code;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return 0;
}

void VirtualNetPlayer::Stop() {
  stop_ = true;
  // The acceptor goes first: once it has ended, nothing adds to workers_ and the swap below
  // catches every worker.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // Closed only after the join, because AcceptLoop waits on this descriptor.
  if (listen_fd_ >= 0) SocketClose(listen_fd_);
  listen_fd_ = -1;
}

std::string VirtualNetPlayer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void VirtualNetPlayer::AcceptLoop() {
  while (!stop_.load()) {
    bool ready = false;
    if (SocketWait(listen_fd_, false, kPollMs, &ready) != 0) return;
    if (!ready) continue;
    int fd = -1;
    // A failed accept costs only that client; the loop goes on.
    if (SocketAccept(listen_fd_, &fd) != 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> guard(threads_lock_);
    // The Connection lives inside the worker, so its socket closes when Serve returns. The
    // finished thread stays in workers_ until Stop joins it.
    workers_.emplace_back([this, fd] { Connection(this, fd).Serve(); });
  }
}

std::map<uint32_t, VirtualNetPlayer::File> VirtualNetPlayer::Files() {
  std::lock_guard<std::mutex> guard(lock_);
  return files_;
}

std::map<std::string, std::string> VirtualNetPlayer::Properties() {
  std::lock_guard<std::mutex> guard(lock_);
  return properties_;
}

// Puts a file in directly, without the checks on fid and space that requests go through, and
// replaces one with the same fid.
void VirtualNetPlayer::AddFile(uint32_t fid, const std::map<std::string, std::string>& record,
                               const std::string& data) {
  std::lock_guard<std::mutex> guard(lock_);
  File& f = files_[fid];
  f.record = record;
  f.record["fid"] = std::to_string(fid);
  f.data = data;
  f.length = static_cast<uint32_t>(data.size());
  // Only an empty playlist counts as having no data; other empty files can be read as 0 bytes.
  f.has_data = !data.empty() || record.count("type") == 0 || record.at("type") != "playlist";
}

uint32_t VirtualNetPlayer::requests(uint32_t opcode) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = request_counts_.find(opcode);
  return it == request_counts_.end() ? 0 : it->second;
}

}  // namespace ostak::host

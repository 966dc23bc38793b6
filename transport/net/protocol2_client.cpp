// The protocol2 client (see protocol2_client.h).
#include "transport/net/protocol2_client.h"

#include <nettle/md5.h>

#include <cstring>

#include "core/streams.h"

namespace ostak {

namespace {

// Built byte by byte, lowest first, so it works at any alignment and on any host byte order.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32); }
// Zero bytes needed to reach a multiple of 4: 5 gives 3, 8 gives 0. The outer mask turns the 4 of
// an exact multiple into 0.
uint32_t Padding(uint64_t n) { return static_cast<uint32_t>((4 - (n & 3)) & 3); }

}  // namespace

// MD5 over the challenge followed by the password. The order matters, since the peer has to arrive
// at the same 16 bytes.
LoginDigest ComputeLoginDigest(const uint8_t (&challenge)[16], const std::string& password) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, sizeof(challenge), challenge);
  md5_update(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
  LoginDigest digest{};
  md5_digest(&ctx, digest.size(), digest.data());
  std::memset(&ctx, 0, sizeof(ctx));
  return digest;
}

// One request: magic, opcode and its fields, with an optional payload sent after them without
// being copied.
class Protocol2Client::Request {
 public:
  // Every request opens with these 8 bytes, the same header that ReadReply expects in front of a
  // reply.
  explicit Request(uint32_t opcode) {
    U32(kProtocol2Magic);
    U32(opcode);
  }
  Request& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Request& U64(uint64_t v) {
    // Low word first, which together with U32 makes all 8 bytes little-endian, as Le64 reads them.
    U32(static_cast<uint32_t>(v));
    return U32(static_cast<uint32_t>(v >> 32));
  }
  Request& Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  // The text, its NUL and zero bytes up to a multiple of 4 (counting the NUL).
  Request& Text(const std::string& text) {
    Bytes(text.data(), text.size());
    bytes_.push_back(0);
    // "abcde" takes 6 bytes with its NUL and gets 2 more to make 8; "abc" fills 4 exactly and gets
    // none.
    bytes_.resize(bytes_.size() + Padding(text.size() + 1), 0);
    return *this;
  }
  Request& Payload(const void* data, uint32_t length) {
    // Only the pointer is kept, so the caller's data must stay valid until Send has returned.
    payload_ = data;
    payload_length_ = length;
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const void* payload() const { return payload_; }
  uint32_t payload_length() const { return payload_length_; }

 private:
  std::vector<uint8_t> bytes_;
  const void* payload_ = nullptr;
  uint32_t payload_length_ = 0;
};

// Passes the result through and, on failure, marks the stream as out of step: after a half-done
// message nobody knows where the next one begins. Only Attach clears the mark, so until then every
// request is refused.
HRESULT Protocol2Client::Broken(HRESULT r) {
  if (Failed(r)) out_of_step_ = true;
  return r;
}

// Tells apart a client that was never given a stream and one whose stream can no longer be
// followed.
HRESULT Protocol2Client::Ready() const {
  if (stream_ == nullptr) return E_BAD_PARAMETER;
  return out_of_step_ ? E_CORRUPT_DATA : S_OK;
}

HRESULT Protocol2Client::Send(const Request& request) {
  HRESULT r = Ready();
  if (Failed(r)) return r;
  const auto& b = request.bytes();
  r = WriteFully(stream_, b.data(), static_cast<uint32_t>(b.size()));
  // An empty payload adds nothing, not even padding.
  if (Succeeded(r) && request.payload_length() != 0) {
    r = WriteFully(stream_, request.payload(), request.payload_length());
    static const uint8_t kZeros[4] = {};
    const uint32_t pad = Padding(request.payload_length());
    if (Succeeded(r) && pad != 0) r = WriteFully(stream_, kZeros, pad);
  }
  return Broken(r);
}

HRESULT Protocol2Client::SendAndFlush(const Request& request) {
  const HRESULT r = Send(request);
  if (Failed(r)) return r;
  // The stream may only have gathered the request so far. Flushing makes a send failure show here
  // and not while the reply is being read.
  return Broken(stream_->Flush());
}

HRESULT Protocol2Client::ReadExact(void* buffer, uint32_t n) {
  // A read of nothing succeeds without touching the stream, as happens when ReadFileBlock is asked
  // for 0 bytes.
  if (n == 0) return S_OK;
  return Broken(ReadFully(stream_, buffer, n));
}

HRESULT Protocol2Client::Skip(uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    // Takes at most one scratch buffer at a time: 10000 bytes go as 4096, 4096 and 1808.
    const uint32_t piece = n < sizeof(scratch) ? static_cast<uint32_t>(n) : static_cast<uint32_t>(sizeof(scratch));
    const HRESULT r = ReadExact(scratch, piece);
    if (Failed(r)) return r;
    n -= piece;
  }
  return S_OK;
}

// Reads the header and the `rest` bytes that follow it in a reply to `opcode`. Anything of
// variable length after that is left for the caller to read. Progress notices may come first and
// are handed to the listener on the calling thread.
HRESULT Protocol2Client::ReadReply(uint32_t opcode, uint32_t rest, std::vector<uint8_t>* body) {
  // The limit allows kMaxProtocol2Notices notices and still one message more, which must then be
  // the reply.
  for (uint32_t notices = 0; notices <= kMaxProtocol2Notices; ++notices) {
    uint8_t header[8];
    HRESULT r = ReadExact(header, sizeof(header));
    if (Failed(r)) return r;
    if (Le32(header) != kProtocol2Magic) return Broken(E_CORRUPT_DATA);
    const uint32_t got = Le32(header + 4);
    if (got == kOpProgress) {
      uint8_t values[8];
      r = ReadExact(values, sizeof(values));
      if (Failed(r)) return r;
      if (listener_ != nullptr) listener_->Notice(Le32(values), Le32(values + 4));
      continue;
    }
    // Replies carry no request number, so a different opcode means that requests and replies no
    // longer match up.
    if (got != opcode) return Broken(E_CORRUPT_DATA);
    body->resize(rest);
    return ReadExact(body->data(), rest);
  }
  return Broken(E_CORRUPT_DATA);  // a peer that only ever sends notices
}

// Reads whole 4-byte units because the text with its NUL is padded to a multiple of 4. Stopping at
// the unit with the NUL therefore leaves the stream exactly at the next message.
HRESULT Protocol2Client::ReadText(uint32_t cap, std::string* text) {
  text->clear();
  for (;;) {
    uint8_t unit[4];
    const HRESULT r = ReadExact(unit, sizeof(unit));
    if (Failed(r)) return r;
    for (uint8_t b : unit) {
      if (b == 0) return S_OK;  // the rest of this unit is padding
      text->push_back(static_cast<char>(b));
    }
    // Checked after each unit without a NUL, so a peer that never ends its text cannot make the
    // string grow without limit.
    if (text->size() > cap) return Broken(E_CORRUPT_DATA);
  }
}

// The returned failure may be the stream's or the peer's own. Only the former puts the client out
// of step; after a refusal by the peer the next request can follow at once.
HRESULT Protocol2Client::ResultOnly(const Request& request, uint32_t opcode) {
  HRESULT r = SendAndFlush(request);
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(opcode, 4, &body);
  if (Failed(r)) return r;
  return static_cast<HRESULT>(Le32(body.data()));
}

HRESULT Protocol2Client::Attach(IDataStream* stream) {
  stream_ = stream;
  // Has to be cleared before Hello, whose Send would otherwise be refused because of the previous
  // stream.
  out_of_step_ = false;
  uint32_t version = 0, second = 0;
  const HRESULT r = Hello(&version, &second);
  if (Failed(r)) return r;
  // The versions must be equal. The stream stays attached after a mismatch, so the caller decides
  // whether to go on.
  if (version < kProtocol2Version) return E_PEER_VERSION_OLD;
  if (version > kProtocol2Version) return E_PEER_VERSION_NEW;
  return S_OK;
}

HRESULT Protocol2Client::Hello(uint32_t* peer_version, uint32_t* second) {
  HRESULT r = SendAndFlush(Request(kOpHello).U32(kProtocol2Version).U32(0));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpHello, 8, &body);
  if (Failed(r)) return r;
  *peer_version = Le32(body.data());
  *second = Le32(body.data() + 4);
  return S_OK;
}

HRESULT Protocol2Client::Login(const std::string& password, bool* accepted) {
  // Cleared first, so every early return leaves it false.
  if (accepted != nullptr) *accepted = false;
  HRESULT r = SendAndFlush(Request(kOpLoginChallenge));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpLoginChallenge, 16, &body);
  if (Failed(r)) return r;
  uint8_t challenge[16];
  std::memcpy(challenge, body.data(), sizeof(challenge));
  LoginDigest digest = ComputeLoginDigest(challenge, password);
  Request request(kOpLoginDigest);
  request.Bytes(digest.data(), digest.size());
  // The request holds its own copy by now, so the local digest can be wiped before sending.
  digest.fill(0);
  r = SendAndFlush(request);
  if (Failed(r)) return r;
  r = ReadReply(kOpLoginDigest, 8, &body);
  if (Failed(r)) return r;
  const auto result = static_cast<HRESULT>(Le32(body.data()));
  // A success result alone does not mean that the login was accepted; the second word must also be
  // 1. Callers that care have to pass `accepted`.
  if (Succeeded(result) && accepted != nullptr) *accepted = Le32(body.data() + 4) == 1;
  return result;
}

HRESULT Protocol2Client::GetIdentity(DeviceIdentity* identity) {
  HRESULT r = SendAndFlush(Request(kOpGetIdentity));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpGetIdentity, 68, &body);
  if (Failed(r)) return r;
  const auto* p = reinterpret_cast<const char*>(body.data());
  // The 68 bytes are two 32-byte text fields and a count. strnlen stops at the field's end, as a
  // text that fills all 32 bytes has no NUL.
  identity->device_type.assign(p, strnlen(p, 32));
  identity->firmware_version.assign(p + 32, strnlen(p + 32, 32));
  identity->storage_count = Le32(body.data() + 64);
  return S_OK;
}

HRESULT Protocol2Client::GetStorageSpace(uint32_t storage, StorageSpace* space) {
  HRESULT r = SendAndFlush(Request(kOpGetStorageSpace).U32(storage));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpGetStorageSpace, 28, &body);
  if (Failed(r)) return r;
  const auto result = static_cast<HRESULT>(Le32(body.data()));
  // All 28 bytes have been read by now, so a refusal leaves the stream in step and *space
  // unchanged.
  if (Failed(result)) return result;
  space->file_count = Le32(body.data() + 4);
  space->total_bytes = Le64(body.data() + 8);
  space->free_bytes = Le64(body.data() + 16);
  space->value = Le32(body.data() + 24);
  return result;
}

HRESULT Protocol2Client::GetProperties(KeyValueMap* properties) {
  HRESULT r = SendAndFlush(Request(kOpGetProperties));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpGetProperties, 4, &body);
  if (Failed(r)) return r;
  const auto result = static_cast<HRESULT>(Le32(body.data()));
  // A refusal ends the reply here; the text is read only after a success result.
  if (Failed(result)) return result;
  std::string text;
  r = ReadText(kMaxProtocol2Text, &text);
  if (Failed(r)) return r;
  // Adds to the caller's map without clearing it, so keys that are already there keep their old
  // values.
  ParseKeyValueText(text, properties);
  return result;
}

HRESULT Protocol2Client::SetProperties(const KeyValueMap& properties) {
  return ResultOnly(Request(kOpSetProperties).Text(WriteKeyValueText(properties)), kOpSetProperties);
}

HRESULT Protocol2Client::BeginSession(bool write) {
  return ResultOnly(Request(kOpBeginSession).U32(write ? 1 : 0), kOpBeginSession);
}

HRESULT Protocol2Client::CreateFile(uint32_t* fid, uint32_t length, uint32_t type, uint32_t storage) {
  // *fid is an input as well: its value goes out with the request and is replaced only when the
  // peer reports success.
  HRESULT r = SendAndFlush(Request(kOpCreateFile).U32(length).U32(type).U32(*fid).U32(storage));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpCreateFile, 8, &body);
  if (Failed(r)) return r;
  // In this reply the result is the second word, after the file's number.
  const auto result = static_cast<HRESULT>(Le32(body.data() + 4));
  if (Succeeded(result)) *fid = Le32(body.data());
  return result;
}

// Sends without waiting for the reply, so that a caller can do other work in between. Each
// successful call needs one ReadWriteFileBlockReply before any other reply is read.
HRESULT Protocol2Client::SendWriteFileBlock(uint32_t fid, uint64_t offset, const void* data, uint32_t length,
                                            uint32_t storage) {
  const HRESULT r =
      Send(Request(kOpWriteFileBlock).U64(offset).U64(length).U32(fid).U32(storage).Payload(data, length));
  if (Failed(r)) return r;
  return Broken(stream_->Flush());
}

HRESULT Protocol2Client::ReadWriteFileBlockReply() {
  // No Send runs in this method, so the state of the stream has to be checked here.
  HRESULT r = Ready();
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpWriteFileBlock, 4, &body);
  if (Failed(r)) return r;
  return static_cast<HRESULT>(Le32(body.data()));
}

HRESULT Protocol2Client::WriteFileBlock(uint32_t fid, uint64_t offset, const void* data, uint32_t length,
                                        uint32_t storage) {
  const HRESULT r = SendWriteFileBlock(fid, offset, data, length, storage);
  if (Failed(r)) return r;
  return ReadWriteFileBlockReply();
}

HRESULT Protocol2Client::EnumerateRecords(IProtocol2RecordSink* sink) {
  HRESULT r = SendAndFlush(Request(kOpEnumerateRecords));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  r = ReadReply(kOpEnumerateRecords, 4, &body);
  if (Failed(r)) return r;
  // The record stream: records of key=value lines, each closed by a blank line, then a NUL and
  // padding to a multiple of 4 counting every byte of the stream. Read in 4-byte units, so the
  // end is seen whether or not a record came before it, and nothing past it is taken.
  HRESULT delivered = S_OK;
  uint32_t records = 0;
  std::string pending;
  // Handles one record's text. Its own return value reports only a broken limit; a failure of the
  // sink is kept in `delivered`.
  auto deliver = [&](std::string_view text) -> HRESULT {
    KeyValueMap record;
    ParseKeyValueText(text, &record);
    // Text without a usable key=value line, such as an extra blank line, is neither counted nor
    // delivered.
    if (record.empty()) return S_OK;
    if (++records > kMaxProtocol2Records) return Broken(E_CORRUPT_DATA);
    // After the sink's first failure it is not called again, but reading goes on to the end of the
    // stream so that the next request finds it in step.
    if (Succeeded(delivered) && sink != nullptr) delivered = sink->Record(record);
    return S_OK;
  };
  for (;;) {
    uint8_t unit[4];
    r = ReadExact(unit, sizeof(unit));
    if (Failed(r)) return r;
    for (uint8_t b : unit) {
      if (b == 0) {
        // The end; the rest of this unit is padding. Text left without its blank line is a
        // last record.
        if (!pending.empty()) {
          r = deliver(pending);
          if (Failed(r)) return r;
        }
        return Failed(delivered) ? delivered : S_OK;
      }
      pending.push_back(static_cast<char>(b));
      if (pending.size() >= 2 && pending[pending.size() - 1] == '\n' && pending[pending.size() - 2] == '\n') {
        // Drops the blank line's own line feed: "a=1", two line feeds, becomes "a=1" with one.
        pending.pop_back();
        r = deliver(pending);
        if (Failed(r)) return r;
        pending.clear();
      }
    }
    // Limits the record being gathered, not the whole stream, as `pending` is emptied after each
    // one.
    if (pending.size() > kMaxProtocol2Record) return Broken(E_CORRUPT_DATA);
  }
}

HRESULT Protocol2Client::WritePlaylist(uint32_t fid, const KeyValueMap& record) {
  return ResultOnly(Request(kOpWritePlaylist).U32(fid).Text(WriteKeyValueText(record)), kOpWritePlaylist);
}

HRESULT Protocol2Client::ReadFileBlock(uint32_t fid, uint64_t offset, uint32_t length, void* buffer) {
  HRESULT r = SendAndFlush(Request(kOpReadFileBlock).U64(offset).U64(length).U32(fid));
  if (Failed(r)) return r;
  std::vector<uint8_t> body;
  // The fixed part is a 4-byte result and the 8-byte length of the data that follows.
  r = ReadReply(kOpReadFileBlock, 12, &body);
  if (Failed(r)) return r;
  const auto result = static_cast<HRESULT>(Le32(body.data()));
  // A refusal is the whole reply: its result is the answer and nothing follows it, so the
  // stream stays in step for the next request.
  if (Failed(result)) return result;
  const uint64_t got = Le64(body.data() + 4);
  if (got == length) {
    r = ReadExact(buffer, length);
  } else if (got <= kMaxProtocol2Skip) {
    // If 100 bytes were asked for and 10 come, those 10, 2 bytes of padding and the 4-byte status
    // are read, and the answer is E_OUT_OF_RANGE.
    r = Skip(got);  // stays in step; nothing is stored
  } else {
    // Too much to read past, so the stream is given up and needs a new Attach.
    return Broken(E_OUT_OF_RANGE);
  }
  if (Failed(r)) return r;
  r = Skip(Padding(got));
  if (Failed(r)) return r;
  uint8_t status[4];
  r = ReadExact(status, sizeof(status));
  if (Failed(r)) return r;
  // A wrong length outranks the peer's status, since the buffer was not filled in that case.
  if (got != length) return E_OUT_OF_RANGE;
  // The status comes after the data, so a failure here can follow a buffer that has already been
  // written.
  return static_cast<HRESULT>(Le32(status));
}

HRESULT Protocol2Client::DeleteFile(uint32_t fid) { return ResultOnly(Request(kOpDeleteFile).U32(fid), kOpDeleteFile); }

HRESULT Protocol2Client::FormatStorage(uint32_t storage) {
  return ResultOnly(Request(kOpFormatStorage).U32(storage), kOpFormatStorage);
}

}  // namespace ostak

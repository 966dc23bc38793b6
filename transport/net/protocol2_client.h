// Protocol2Client: the client side of the "protocol2" request/reply protocol of networked
// players, spoken over a byte stream. Every request and reply starts with the u32 magic
// 0x8DC56952 and a u32 opcode; numbers are little-endian (a u64 as its low word, then its high
// word); texts are NUL-terminated and padded with zero bytes to a multiple of 4, data payloads
// too.
//
// What is read from the peer is bounded: texts and records have caps and are read in exact
// 4-byte units (never past the reply), lengths are checked before anything is stored, and a
// reply that leaves the stream out of step (wrong magic or opcode, a stream ending inside a
// reply, a length that cannot be skipped) makes every later request answer 0xC0040013 at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stream.h"
#include "transport/net/key_value_text.h"

namespace ostak {

constexpr uint32_t kProtocol2Magic = 0x8DC56952u;
constexpr uint32_t kProtocol2Version = 2;
constexpr const char* kProtocol2Service = "urn:ostak-com:protocol2";

constexpr HRESULT E_PEER_VERSION_OLD = MakeResult(0x80040029);  // the peer speaks an older protocol
constexpr HRESULT E_PEER_VERSION_NEW = MakeResult(0x8004002A);  // the peer speaks a newer protocol

enum Protocol2Opcode : uint32_t {
  kOpHello = 0,
  kOpProgress = 2,
  kOpLoginChallenge = 3,
  kOpLoginDigest = 4,
  kOpGetIdentity = 5,
  kOpGetStorageSpace = 6,
  kOpGetProperties = 7,
  kOpSetProperties = 8,
  kOpBeginSession = 9,
  kOpCreateFile = 11,
  kOpWriteFileBlock = 12,
  kOpEnumerateRecords = 13,
  kOpWritePlaylist = 15,
  kOpReadFileBlock = 16,
  kOpDeleteFile = 17,
  kOpFormatStorage = 18,
};

// Caps on what a peer may send.
constexpr uint32_t kMaxProtocol2Text = 1u << 20;    // one key=value text or property text
constexpr uint32_t kMaxProtocol2Record = 1u << 20;  // one record of the record stream
constexpr uint32_t kMaxProtocol2Records = 1000000;  // records of one listing
constexpr uint32_t kMaxProtocol2Notices = 100000;   // progress notices before one reply
constexpr uint32_t kMaxProtocol2Skip = 16u << 20;   // block data skipped to stay in step

// The listener of the peer's progress notices (opcode 2).
class IProtocol2Listener {
 public:
  virtual void Notice(uint32_t a, uint32_t b) = 0;
  virtual ~IProtocol2Listener() = default;
};

// Receives the records of EnumerateRecords; a negative answer stops the delivery (the listing
// is still read to its end) and becomes the answer.
class IProtocol2RecordSink {
 public:
  virtual HRESULT Record(const KeyValueMap& record) = 0;
  virtual ~IProtocol2RecordSink() = default;
};

using LoginDigest = std::array<uint8_t, 16>;
// MD5 over the 16 challenge bytes followed by the password's bytes (without a NUL).
LoginDigest ComputeLoginDigest(const uint8_t (&challenge)[16], const std::string& password);

struct StorageSpace {
  uint32_t file_count = 0;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint32_t value = 0;
};

struct DeviceIdentity {
  std::string device_type;       // at most 32 bytes
  std::string firmware_version;  // at most 32 bytes
  uint32_t storage_count = 0;
};

class Protocol2Client {
 public:
  Protocol2Client() = default;
  Protocol2Client(const Protocol2Client&) = delete;
  Protocol2Client& operator=(const Protocol2Client&) = delete;

  // Takes the stream (not owned) and runs Hello: peer version 2 answers 0, below 2
  // 0x80040029, above 2 0x8004002A.
  HRESULT Attach(IDataStream* stream);
  void set_listener(IProtocol2Listener* listener) { listener_ = listener; }

  HRESULT Hello(uint32_t* peer_version, uint32_t* second);
  // Sends the challenge request, then the digest; the reply's result is the answer. When it is
  // not negative, *accepted becomes true exactly when the reply's flag word is 1. Neither the
  // password nor the digest is ever traced.
  HRESULT Login(const std::string& password, bool* accepted);
  HRESULT GetIdentity(DeviceIdentity* identity);
  HRESULT GetStorageSpace(uint32_t storage, StorageSpace* space);
  HRESULT GetProperties(KeyValueMap* properties);
  HRESULT SetProperties(const KeyValueMap& properties);
  HRESULT BeginSession(bool write);
  // *fid in: the fid asked for; out: the fid the player assigned (when not negative).
  HRESULT CreateFile(uint32_t* fid, uint32_t length, uint32_t type, uint32_t storage);
  HRESULT WriteFileBlock(uint32_t fid, uint64_t offset, const void* data, uint32_t length, uint32_t storage);
  // The request alone and the reply alone, so that a sender may keep several blocks on the
  // way; replies come in request order.
  HRESULT SendWriteFileBlock(uint32_t fid, uint64_t offset, const void* data, uint32_t length, uint32_t storage);
  HRESULT ReadWriteFileBlockReply();
  HRESULT EnumerateRecords(IProtocol2RecordSink* sink);
  HRESULT WritePlaylist(uint32_t fid, const KeyValueMap& record);
  // Reads exactly `length` bytes at `offset` into `buffer`. A negative result in the reply
  // header is the answer at once (the player sends nothing after it); a reply of another
  // length answers 0xC004000A and stores nothing; else the block's final status is the answer.
  HRESULT ReadFileBlock(uint32_t fid, uint64_t offset, uint32_t length, void* buffer);
  HRESULT DeleteFile(uint32_t fid);
  HRESULT FormatStorage(uint32_t storage);

  bool out_of_step() const { return out_of_step_; }
  IDataStream* stream() const { return stream_; }

 private:
  class Request;
  HRESULT Ready() const;
  HRESULT Send(const Request& request);
  HRESULT SendAndFlush(const Request& request);
  // Reads the header (progress notices passed to the listener), checks magic and opcode, then
  // reads `rest` bytes into *body.
  HRESULT ReadReply(uint32_t opcode, uint32_t rest, std::vector<uint8_t>* body);
  HRESULT ReadExact(void* buffer, uint32_t n);
  HRESULT Skip(uint64_t n);
  HRESULT ReadText(uint32_t cap, std::string* text);
  HRESULT ResultOnly(const Request& request, uint32_t opcode);
  HRESULT Broken(HRESULT r);

  IDataStream* stream_ = nullptr;
  IProtocol2Listener* listener_ = nullptr;
  bool out_of_step_ = false;
};

}  // namespace ostak

// Fuzz target: every reply the protocol2 client parses. The first byte picks the request; the
// rest is what the peer answers (after a well-formed Hello). Checks: nothing is read or stored
// beyond its bounds, a block read of another length stores nothing, and a client that fell out
// of step asks nothing more of its stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/streams.h"
#include "transport/net/protocol2_client.h"

namespace {

class ReplyStream : public ostak::IDataStream {
 public:
  ReplyStream(const uint8_t* data, size_t size) : source_(data, size) {}
  ostak::HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    ++reads;
    return source_.Read(dst, length, count);
  }
  ostak::HRESULT Write(const void*, uint32_t length, uint32_t* count) override {
    *count = length;
    return ostak::S_OK;
  }
  int reads = 0;

 private:
  ostak::MemoryDataSource source_;
};

struct Sink : ostak::IProtocol2RecordSink {
  ostak::HRESULT Record(const ostak::KeyValueMap& r) override {
    if (r.empty()) __builtin_trap();  // empty records are not handed over
    return ++count > 3 ? ostak::E_CANCELLED : ostak::S_OK;
  }
  int count = 0;
};

struct Notices : ostak::IProtocol2Listener {
  void Notice(uint32_t, uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  if (size < 1) return 0;
  const uint8_t op = data[0];
  std::string replies;
  const uint32_t hello[4] = {kProtocol2Magic, kOpHello, 2, 0};
  replies.append(reinterpret_cast<const char*>(hello), sizeof(hello));
  replies.append(reinterpret_cast<const char*>(data + 1), size - 1);
  ReplyStream stream(reinterpret_cast<const uint8_t*>(replies.data()), replies.size());
  Protocol2Client client;
  Notices notices;
  client.set_listener(&notices);
  if (Failed(client.Attach(&stream))) __builtin_trap();

  switch (op % 12) {
    case 0: {
      bool accepted = false;
      client.Login("password", &accepted);
      break;
    }
    case 1: {
      DeviceIdentity id;
      if (Succeeded(client.GetIdentity(&id)) && (id.device_type.size() > 32 || id.firmware_version.size() > 32))
        __builtin_trap();
      break;
    }
    case 2: {
      StorageSpace space;
      client.GetStorageSpace(0, &space);
      break;
    }
    case 3: {
      KeyValueMap m;
      client.GetProperties(&m);
      break;
    }
    case 4: {
      Sink sink;
      client.EnumerateRecords(&sink);
      break;
    }
    case 5: {
      uint8_t buffer[64 + 16];
      std::memset(buffer, 0xEE, sizeof(buffer));
      const uint32_t length = (op >> 4) * 4 + 1;  // 1 .. 61
      const HRESULT r = client.ReadFileBlock(0x120, 0, length, buffer + 8);
      for (int i = 0; i < 8; ++i) {
        if (buffer[i] != 0xEE || buffer[8 + length + i] != 0xEE) __builtin_trap();
      }
      if (r == E_OUT_OF_RANGE && !client.out_of_step()) {
        for (uint32_t i = 0; i < length; ++i)
          if (buffer[8 + i] != 0xEE) __builtin_trap();  // another length stores nothing
      }
      break;
    }
    case 6: {
      uint32_t fid = 0x120;
      client.CreateFile(&fid, 10, 0, 0);
      break;
    }
    case 7: client.WriteFileBlock(0x120, 0, "data", 4, 0); break;
    case 8: client.SetProperties({{"a", "b"}}); break;
    case 9: client.WritePlaylist(0x120, {{"type", "playlist"}}); break;
    case 10: client.BeginSession(true); break;
    default: {
      uint32_t version = 0, second = 0;
      client.Hello(&version, &second);
      break;
    }
  }
  const bool broken = client.out_of_step();
  const int reads = stream.reads;
  const HRESULT after = client.DeleteFile(0x130);
  if (broken && (after != E_CORRUPT_DATA || stream.reads != reads)) __builtin_trap();
  return 0;
}

// Fuzz target: an older-generation player whose every answer is arbitrary bytes. Control
// requests take their 12 reply bytes from the input, bulk reads as many bytes as they ask for
// (or what is left); an input that has run out makes the player go away. The first byte picks
// the operation: device information (status word, device record, type list), storages, the
// file-record list, the database list, a file download, the FIDLST playlist walk, a firmware
// upgrade, a format, or the record and entry readers on raw bytes. What a player sends is
// outside input: every reader must stay inside its buffers and every loop must end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_pipe.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/pipe/kel_channel_brasken_variants.h"

namespace ostak {
namespace {

class FuzzPipe : public fuzz::StubPipe {
 public:
  FuzzPipe(const uint8_t* data, size_t size) : StubPipe(0x5005), in_{data, size} {}
  HRESULT ControlRequest(uint8_t, uint16_t, uint16_t, uint8_t reply[12]) override {
    if (in_.size - in_.pos < 12) return E_PLAYER_GONE;
    in_.Take(reply, 12);
    return S_OK;
  }
  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (in_.Empty()) return E_TIMEOUT;
    *count = static_cast<uint32_t>(in_.Take(static_cast<uint8_t*>(buffer), length));
    return S_OK;
  }
  HRESULT Write(const void*, uint32_t length, uint32_t* count, uint32_t) override {
    if (in_.Empty()) return E_PLAYER_GONE;
    *count = length;
    return S_OK;
  }

 private:
  fuzz::Input in_;
};

class Sink : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder& item) override { return !item.GetString("name").empty() || ++count < 1000; }
  bool VisitItem(uint16_t, AttributeBagHolder&, uint32_t* id) override {
    *id = ++count;
    return true;
  }
  uint32_t count = 0;
};

}  // namespace
}  // namespace ostak

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  static host::FakeClock clock;  // ready polls and pauses cost no time
  static bool once = [] {
    host::SetClockForTesting(&clock);
    host::SetTraceToStderr(false);
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const uint8_t op = data[0] % 9;
  ++data;
  --size;
  auto pipe = std::make_unique<FuzzPipe>(data, size);
  std::unique_ptr<IChannel> channel;
  const uint32_t product = op == 3 ? 0x5202 : (op == 1 || op == 4) ? 0x5001 : 0x5005;
  if (Failed(CreateBraskenChannel(product, std::move(pipe), &channel))) return 0;
  auto* brasken = static_cast<KelChannelBrasken*>(channel.get());
  Sink visitor;
  switch (op) {
    case 0: {
      AttributeBagHolder info;
      channel->GetDeviceInfo(&info);
      break;
    }
    case 1: channel->EnumerateStorages(&visitor); break;
    case 2: channel->EnumerateFiles(0, &visitor); break;
    case 3: channel->EnumerateFiles(0, &visitor); break;
    case 4: {
      AttributeBagHolder file;
      file.SetInt("fid", 16);
      file.SetInt("length", size > 4 ? static_cast<int32_t>((data[0] | data[1] << 8) * 7) : 10);
      StringStream out;
      channel->ReceiveFile(0, file, &out, nullptr);
      break;
    }
    case 5: channel->EnumeratePlaylists(&visitor); break;
    case 6: {
      StringStream image(std::string(3 * kKelFirmwareBlockSize + 1, 'f'));
      channel->UpgradeFirmware(&image, 0, nullptr);
      break;
    }
    case 7: channel->Format(0, nullptr); break;
    case 8: {
      uint8_t record[kKelFileRecordSize] = {};
      std::memcpy(record, data, std::min<size_t>(size, sizeof record));
      AttributeBagHolder bag;
      brasken->RecordToBag(bag.get(), record);
      auto db = std::make_unique<KelChannelBraskenDatabase>(std::make_unique<FuzzPipe>(data, 0), 0x5202);
      AttributeBagHolder entry, full;
      db->EntryToBag(entry.get(), record);
      db->RecordToBag(full.get(), record);
      uint8_t storage[kKelStorageRecordSize] = {};
      std::memcpy(storage, data, std::min<size_t>(size, sizeof storage));
      AttributeBagHolder counts;
      StorageRecordToAttributes(counts.get(), storage, 1 + (record[300] & 3) * 511, 512);
      std::string type, codec;
      FileTypeFromCodeLoose(KelLe32(record), &type, &codec);
      break;
    }
  }
  return 0;
}

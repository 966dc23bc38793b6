// Tests of the older generation's command protocol against a scripted pipe: command answers,
// the ready poll, status frames, bounds, firmware replies, file type codes and storage counts;
// and of the pipe's fully-moving reads.
#include "player/pipe/kel_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/attribute_bag.h"
#include "host/clock.h"
#include "host/trace_sink.h"

namespace ostak {
namespace {

// Answers control requests and reads from scripts; records what was written.
class ScriptedPipe : public IUsbPipe {
 public:
  struct Reply {
    HRESULT result = S_OK;
    uint32_t words[3] = {1, 0, 0};
  };
  struct Chunk {
    HRESULT result = S_OK;
    std::vector<uint8_t> bytes;
  };

  HRESULT Open() override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  HRESULT ControlRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) override {
    requests.push_back({request, value, index});
    Reply r = replies.empty() ? fallback : replies.front();
    if (!replies.empty()) replies.pop_front();
    for (int i = 0; i < 3; ++i) KelPutLe32(reply + 4 * i, r.words[i]);
    return r.result;
  }
  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (reads.empty()) return E_TIMEOUT;
    Chunk& c = reads.front();
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(c.bytes.size()));
    std::memcpy(buffer, c.bytes.data(), n);
    *count = n;
    const HRESULT r = c.result;
    c.bytes.erase(c.bytes.begin(), c.bytes.begin() + n);
    if (c.bytes.empty()) reads.pop_front();
    return r;
  }
  HRESULT Write(const void* data, uint32_t length, uint32_t* count, uint32_t) override {
    const auto* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + length);
    *count = length;
    return S_OK;
  }
  std::unique_ptr<IUsbPipe> Clone() const override { return nullptr; }
  HRESULT GetProductId(uint32_t* id) override {
    *id = 0x5005;
    return S_OK;
  }
  std::string GetId() override { return "scripted"; }
  std::string GetDevicePath() override { return "scripted"; }

  void Frame(const char* token) {
    std::vector<uint8_t> f(kKelFrameSize, 0);
    std::memcpy(f.data(), token, std::strlen(token));
    reads.push_back({S_OK, f});
  }
  void Word(uint32_t first, uint32_t second = 0) {
    Reply r;
    r.words[0] = first;
    r.words[1] = second;
    replies.push_back(r);
  }

  struct Request {
    uint8_t command;
    uint16_t value;
    uint16_t index;
  };
  std::deque<Reply> replies;
  Reply fallback;
  std::deque<Chunk> reads;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<Request> requests;
};

class KelProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { host::SetTraceToStderr(false); }
  void TearDown() override { host::SetTraceToStderr(true); }
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  ScriptedPipe pipe_;
};

TEST_F(KelProtocolTest, CommandAnswers) {
  struct Case {
    uint32_t word;
    HRESULT expected;
  } cases[] = {
      {1, S_OK}, {0, E_KEL_COMMAND}, {0xFFFFFFFF, E_KEL_COMMAND}, {0x65C0, E_COMMAND_IGNORED}, {0x66C0, E_KEL_COMMAND},
  };
  for (const Case& c : cases) {
    KelProtocol protocol(&pipe_);
    pipe_.Word(c.word);
    EXPECT_EQ(protocol.Open(), c.expected) << std::hex << c.word;
    EXPECT_EQ(protocol.open_count(), c.expected == S_OK ? 1 : 0);
  }
  // The destructor closed the one session that was opened.
  int closes = 0;
  for (const auto& r : pipe_.requests) closes += r.command == kKelClose;
  EXPECT_EQ(closes, 1);
  pipe_.Word(0, 0);
  pipe_.replies.front().result = E_PLAYER_GONE;
  KelProtocol protocol(&pipe_);
  EXPECT_EQ(protocol.SendCommand(kKelOpen, 0, 0), E_PLAYER_GONE);
}

TEST_F(KelProtocolTest, ReadyPoll) {
  {
    KelProtocol protocol(&pipe_);
    pipe_.Word(0xFFFFFFFF);
    EXPECT_EQ(protocol.WaitReady(), E_KEL_COMMAND);
    EXPECT_EQ(pipe_.requests.size(), 1u);
  }
  {
    // A transport failure is a failure, not "no answer yet".
    KelProtocol protocol(&pipe_);
    pipe_.Word(0);
    pipe_.replies.back().result = E_PLAYER_GONE;
    EXPECT_EQ(protocol.WaitReady(), E_PLAYER_GONE);
  }
  {
    KelProtocol protocol(&pipe_);
    pipe_.fallback.words[0] = 0;
    const uint64_t start = host::MonotonicMs();
    EXPECT_EQ(protocol.WaitReady(), E_KEL_NOT_READY);
    EXPECT_EQ(host::MonotonicMs() - start, 5000u);
    pipe_.fallback.words[0] = 1;
  }
}

TEST_F(KelProtocolTest, StatusFramesAndBounds) {
  KelProtocol protocol(&pipe_);
  std::vector<uint8_t> full(kKelFrameSize, 0);
  std::memcpy(full.data(), kKelFullMarker.data(), 8);
  pipe_.reads.push_back({S_OK, full});
  std::vector<uint8_t> block(kKelDataBlockSize, 7);
  EXPECT_EQ(protocol.SendDataBlock(block.data()), E_PLAYER_FULL);
  EXPECT_TRUE(pipe_.writes.empty());

  pipe_.Frame("SKELXXXX");
  EXPECT_EQ(protocol.SendDataBlock(block.data()), E_DATA_BLOCK);
  pipe_.Frame("JUNKDATA");
  EXPECT_EQ(protocol.CheckDataStatus(), E_BAD_RESPONSE);
  // A CRC answer before any block was sent has nothing to resend.
  pipe_.Frame("SKELCRCF");
  EXPECT_EQ(protocol.SendDataBlock(block.data()), E_CRC);

  // A status frame cut short fails (the next read times out) instead of reading garbage.
  pipe_.reads.push_back({S_OK, {'S', 'K', 'E', 'L'}});
  std::string status;
  EXPECT_EQ(protocol.ReadStatus(&status, 10), E_TIMEOUT);

  // The 16-bit size field of command 135 never carries a cut size; a small word-list buffer
  // is refused before anything is sent.
  const size_t before = pipe_.requests.size();
  EXPECT_EQ(protocol.StartDatabaseWrite(0x10000), E_OUT_OF_RANGE);
  uint8_t small[64];
  EXPECT_EQ(protocol.ReadWordList(small, sizeof small), E_OUT_OF_RANGE);
  EXPECT_EQ(pipe_.requests.size(), before);
}

TEST_F(KelProtocolTest, CrcAnswerResendsThePreviousBlock) {
  KelProtocol protocol(&pipe_);
  std::vector<uint8_t> first(kKelDataBlockSize, 1), second(kKelDataBlockSize, 2);
  pipe_.Frame("SKELDATA");
  ASSERT_EQ(protocol.SendDataBlock(first.data()), S_OK);
  pipe_.Frame("SKELCRCF");  // the first block arrived damaged
  pipe_.Frame("SKELDATA");
  ASSERT_EQ(protocol.SendDataBlock(second.data()), S_OK);
  ASSERT_EQ(pipe_.writes.size(), 6u);  // frame, first, frame, first again, frame, second
  EXPECT_EQ(pipe_.writes[3], first);
  EXPECT_EQ(pipe_.writes[5], second);
  // A player that keeps rejecting is given up on.
  for (uint32_t i = 0; i <= KelProtocol::kMaxResends; ++i) pipe_.Frame("SKELCRCF");
  EXPECT_EQ(protocol.SendDataBlock(second.data()), E_CRC);
}

TEST_F(KelProtocolTest, FirmwareReplies) {
  KelProtocol protocol(&pipe_);
  // Command 107 answers stay non-negative: after the fifth the progress frames are read.
  for (int i = 0; i < 6; ++i) pipe_.Word(1, 5);
  pipe_.Frame("P42");
  pipe_.Frame("%");
  pipe_.Frame("$");
  struct Sink : IProgressSink {
    HRESULT Progress(uint32_t done, uint32_t) override {
      seen.push_back(done);
      return E_FAIL;  // not looked at
    }
    std::vector<uint32_t> seen;
  } sink;
  int32_t code = -1;
  ASSERT_EQ(protocol.StartFirmwareUpgrade(100, &code, &sink), S_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sink.seen, std::vector<uint32_t>{42});
  EXPECT_EQ(KelLe32(pipe_.writes.back().data()), 100u);

  std::vector<uint8_t> block(kKelFirmwareBlockSize, 0);
  std::vector<uint8_t> reply(kKelFrameSize, 0);
  reply[0] = '$';
  reply[1] = 3;
  pipe_.reads.push_back({S_OK, reply});
  EXPECT_EQ(protocol.SendFirmwareBlock(block.data(), &code), E_BAD_RESPONSE);
  reply[1] = 2;
  pipe_.reads.push_back({S_OK, reply});
  EXPECT_EQ(protocol.SendFirmwareBlock(block.data(), &code), S_OK);
  EXPECT_EQ(code, 2);
  // No reply at all: ten reads, then the time-out.
  EXPECT_EQ(protocol.SendFirmwareBlock(block.data(), &code), E_TIMEOUT);

  // A refused start.
  pipe_.Word(1);
  pipe_.Word(1, 0x80000002);
  EXPECT_EQ(protocol.StartFirmwareUpgrade(100, &code, nullptr), E_FIRMWARE_START);
}

TEST(KelFileTypes, CodesBothWays) {
  std::string type, codec;
  FileTypeFromCodeLoose(0x3347504D, &type, &codec);  // "MPG3" reversed
  EXPECT_EQ(type, "tune");
  EXPECT_EQ(codec, "mp3");
  FileTypeFromCodeLoose(0x58590000, &type, &codec);  // "XY" and two NUL bytes
  EXPECT_EQ(type, "XY");
  EXPECT_EQ(codec, "");
  EXPECT_EQ(FileTypeFromCode(0x58590000, &type, &codec), E_FAIL);
  EXPECT_EQ(FileTypeToCode("TUNE", "Mp3"), KelTypeCode("MPG3"));
  EXPECT_EQ(FileTypeToCode("tune", "wave"), 0u);
  EXPECT_EQ(FileTypeToCode("playlist", ""), KelTypeCode("PLS "));
  EXPECT_EQ(FileTypeToCode("i2c", ""), KelTypeCode("KELX"));
}

TEST(KelStorageRecord, CountsAreMendedAndScaled) {
  struct Case {
    uint32_t size, used, free, bad;
    uint32_t record_block, wanted_block;
    int64_t want_size, want_free, want_used;
  } cases[] = {
      {100, 60, 10, 50, 1, 1, 110, 0, 60},
      {100, 50, 60, 10, 1, 1, 100, 40, 50},
      {1000, 100, 900, 0, 1, 512, 1, 1, 0},
      {10, 2, 8, 0, 1024, 512, 20, 16, 4},
      // Counts whose 32-bit sum wraps: the 64-bit sum sees that they do not fit.
      {0xFFFFFFF0, 0xFFFFFF00, 0x200, 0, 1, 1, 0xFFFFFFF0, 0xF0, 0xFFFFFF00},
  };
  for (const Case& c : cases) {
    uint8_t record[kKelStorageRecordSize] = {};
    KelPutLe32(record, 1);
    KelPutLe32(record + 4, 9);
    KelPutLe32(record + 16, c.size);
    KelPutLe32(record + 20, c.used);
    KelPutLe32(record + 24, c.free);
    KelPutLe32(record + 28, c.bad);
    std::memcpy(record + 64, "Flash", 5);
    for (int i = 0; i < 32; ++i) record[128 + i] = static_cast<uint8_t>(i);
    AttributeBagHolder bag;
    ASSERT_EQ(StorageRecordToAttributes(bag.get(), record, c.record_block, c.wanted_block), S_OK);
    EXPECT_EQ(bag.get()->GetInt64("size_in_blocks"), c.want_size) << c.size;
    EXPECT_EQ(bag.get()->GetInt64("free_in_blocks"), c.want_free) << c.size;
    EXPECT_EQ(bag.get()->GetInt64("used_in_blocks"), c.want_used) << c.size;
    EXPECT_EQ(bag.get()->GetInt64("size_in_bytes"), c.want_size * c.wanted_block);
    EXPECT_EQ(bag.GetInt("storage_type"), 0);
    EXPECT_EQ(bag.GetString("name"), "Flash");
    EXPECT_EQ(bag.GetString("serial"), "000102030405060708090a0b0c0d0e0f");
  }
}

TEST(KelTrackTags, FirstDifferenceCopiesTheTags) {
  AttributeBagHolder a, b;
  a.SetString("title", "One");
  b.SetString("title", "One");
  a.SetString("artist", "A");
  RefPtr<IAttributeSet> first, second;
  a.GetBag(&first);
  b.GetBag(&second);
  bool changed = true;
  EXPECT_EQ(CompareTrackTags(first, second, &changed), S_OK);
  EXPECT_FALSE(changed);  // "artist" is missing from the second bag: skipped
  b.SetString("year", "2001");
  a.SetString("year", "1999");
  EXPECT_EQ(CompareTrackTags(first, second, &changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(a.GetString("year"), "2001");
}

TEST(UsbPipeFully, ShortAndStalledPipes) {
  EXPECT_EQ(PipeOpenMarkName("\\\\?\\usb#vid_045a"), "ostak: kelcom device open:__?_usb#vid_045a");
  ScriptedPipe pipe;
  pipe.reads.push_back({S_FALSE, std::vector<uint8_t>(60, 1)});  // 60 bytes, then no more data
  uint8_t buffer[100];
  EXPECT_EQ(pipe.ReadFully(buffer, 100, 10), E_END_OF_FILE);

  // A pipe that answers success with nothing, for ever, ends with a time-out.
  struct Stalled : ScriptedPipe {
    HRESULT Read(void*, uint32_t, uint32_t* count, uint32_t) override {
      *count = 0;
      ++calls;
      return S_OK;
    }
    HRESULT Write(const void*, uint32_t, uint32_t* count, uint32_t) override {
      *count = 0;
      ++calls;
      return S_OK;
    }
    int calls = 0;
  } stalled;
  EXPECT_EQ(stalled.ReadFully(buffer, 100, 10), E_TIMEOUT);
  EXPECT_EQ(stalled.WriteFully(buffer, 100, 10), E_TIMEOUT);
  EXPECT_EQ(stalled.calls, 2 * static_cast<int>(IUsbPipe::kMaxEmptyRounds));
}

}  // namespace
}  // namespace ostak

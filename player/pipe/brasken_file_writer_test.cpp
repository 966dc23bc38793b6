// Tests of the older generation's file writers on virtual pipe players: block gathering and
// padding, the commit with the file record (and, on a disk player, the database image), a failed
// block that commits nothing, and Close abandoning an open upload.
#include "player/pipe/brasken_file_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/device_finder.h"
#include "player/pipe/kel_channel_brasken_disk.h"
#include "testing/player_fixtures.h"
#include "virtual/virtual_pipe_player.h"

namespace ostak {
namespace {

using test_support::CollectingVisitor;
using test_support::TuneBag;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

class FileWriterTest : public test_support::PipePlayerTest {
 protected:
  void SetUp() override { host::SetTraceToStderr(std::getenv("TRACE") != nullptr); }
  // Installs one player of the product id and opens its channel.
  std::shared_ptr<host::VirtualPipePlayer> Install(uint32_t product_id, const std::string& extra = "") {
    auto player = InstallPlayers("[w]\ntransport=pipe\nproduct_id=" + std::to_string(product_id) + "\n" + extra);
    EXPECT_EQ(Open(static_cast<int32_t>(product_id)), S_OK);
    return player;
  }
  // Writes the content through a writer in pieces of `step` bytes and commits it.
  HRESULT WriteFile(AttributeBagHolder bag, const std::string& content, size_t step = 1000) {
    DeviceFileWriter* raw = nullptr;
    HRESULT r = channel_->CreateFileWriter(0, &raw);
    if (Failed(r)) return r;
    std::unique_ptr<DeviceFileWriter> writer(raw);
    for (size_t at = 0; at < content.size(); at += step) {
      const uint32_t n = static_cast<uint32_t>(std::min(step, content.size() - at));
      uint32_t taken = 0;
      r = writer->Write(content.data() + at, n, &taken);
      if (Failed(r)) break;
    }
    const HRESULT flushed = writer->Flush(bag);
    return Failed(r) ? r : flushed;
  }
};

TEST_F(FileWriterTest, BlocksArePaddedAndTheRecordCommitsTheFile) {
  auto player = Install(0x5005);
  ASSERT_TRUE(channel_);
  for (size_t size : {size_t{5}, size_t{0x4000}, size_t{0x4000 * 2 + 3}}) {
    SCOPED_TRACE(size);
    const uint32_t fid = 0x4000 + 16 * static_cast<uint32_t>(size % 1000 + 1);
    const std::string content = Pattern(size);
    ASSERT_EQ(WriteFile(TuneBag(fid, size, "t"), content, 0x4000), S_OK);
    EXPECT_EQ(player->Files(0).at(fid), std::vector<uint8_t>(content.begin(), content.end()));
  }
}

TEST_F(FileWriterTest, AFailedBlockCommitsNothingAndCloseAbandons) {
  auto player = Install(0x5005, "stall_at_block=0\n");
  ASSERT_TRUE(channel_);
  DeviceFileWriter* raw = nullptr;
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  std::unique_ptr<DeviceFileWriter> writer(raw);
  const std::string block = Pattern(0x4000);
  uint32_t taken = 0;
  EXPECT_LT(writer->Write(block.data(), 0x4000, &taken), 0);
  EXPECT_EQ(writer->state(), DeviceFileWriter::kFailed);
  AttributeBagHolder bag = TuneBag(0x4010, 0x4000, "lost");
  EXPECT_LT(writer->Flush(bag), 0);
  EXPECT_EQ(writer->Close(), S_OK);
  EXPECT_EQ(writer->state(), DeviceFileWriter::kIdle);
  EXPECT_EQ(static_cast<BraskenFileWriter*>(writer.get())->protocol().open_count(), 0);
  writer.reset();
  EXPECT_TRUE(player->Files(0).empty());
}

TEST_F(FileWriterTest, CloseWithoutFlushLeavesNothingAndThePlayerUsable) {
  auto player = Install(0x5005);
  ASSERT_TRUE(channel_);
  {
    DeviceFileWriter* raw = nullptr;
    ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
    std::unique_ptr<DeviceFileWriter> writer(raw);
    uint32_t taken = 0;
    ASSERT_EQ(writer->Write("hello", 5, &taken), S_OK);
    EXPECT_EQ(writer->Close(), S_OK);
  }
  EXPECT_TRUE(player->Files(0).empty());
  ASSERT_EQ(WriteFile(TuneBag(0x4010, 5, "after"), "hello"), S_OK);
  EXPECT_EQ(player->Files(0).size(), 1u);
}

// Through the library: a disk player's database read, three files sent through the writer and
// seen in the image and the listing, one deleted; the image written back is a fresh build of the
// remaining records.
TEST_F(FileWriterTest, DiskWriterSendsSizedFramesAndKeepsTheDatabaseImage) {
  auto player = Install(0x5220);
  ASSERT_TRUE(channel_);
  EXPECT_TRUE(Titles().empty());
  const std::string contents[3] = {Pattern(0x8001), Pattern(3), Pattern(0x100000 + 10)};
  const char* titles[3] = {"Zulu", "mike", "Alpha"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WriteFile(TuneBag(0x4010 + 16 * i, contents[i].size(), titles[i]), contents[i], 0x7000), S_OK) << i;
  }
  EXPECT_EQ(player->sized_pieces(), (std::vector<uint32_t>{0x10000, 0x8000, 0x100000, 0x8000}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(player->Files(0).at(0x4010 + 16 * i), std::vector<uint8_t>(contents[i].begin(), contents[i].end()));
  }
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Alpha", "mike", "Zulu"}));
  AttributeBagHolder gone = TuneBag(0x4020, 3, titles[1]);
  ASSERT_EQ(channel_->DeleteFile(0, gone), S_OK);
  PlayerDatabaseImage fresh;
  for (int i : {0, 2}) {
    AttributeBagHolder bag = TuneBag(0x4010 + 16 * i, contents[i].size(), titles[i]);
    ASSERT_EQ(fresh.AddRecords(bag.get()), S_OK);
  }
  EXPECT_EQ(player->DiskDatabase(), fresh.GetImage());
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Alpha", "Zulu"}));
}

// A file whose fid the player refuses at its record is refused when the writer is told of it,
// before any data goes (the player stalls on any block), also at the commit of a writer not told
// of it; a database player, whose entries count from 0, takes fid 0 through the writer.
TEST_F(FileWriterTest, AnAnnouncedFidThePlayerRefusesIsRefusedBeforeAnyData) {
  const std::string content = Pattern(0x4000 + 9);
  // Announces the file, writes it whole and commits it: the three answers.
  auto announce_write_flush = [&](AttributeBagHolder bag) {
    std::vector<HRESULT> answers;
    DeviceFileWriter* raw = nullptr;
    EXPECT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
    if (!raw) return answers;
    std::unique_ptr<DeviceFileWriter> writer(raw);
    answers.push_back(writer->Announce(bag));
    uint32_t taken = 0;
    answers.push_back(writer->Write(content.data(), static_cast<uint32_t>(content.size()), &taken));
    EXPECT_EQ(taken, Succeeded(answers.back()) ? content.size() : 0u);
    answers.push_back(writer->Flush(bag));
    EXPECT_EQ(writer->Close(), S_OK);
    return answers;
  };
  for (uint32_t product_id : {0x5005u, 0x5220u}) {
    SCOPED_TRACE(product_id);
    auto player = Install(product_id, "stall_at_block=0\n");
    ASSERT_TRUE(channel_);
    EXPECT_EQ(announce_write_flush(TuneBag(0, content.size(), "zero")),
              (std::vector<HRESULT>{E_OUT_OF_RANGE, E_OUT_OF_RANGE, E_OUT_OF_RANGE}));
    EXPECT_TRUE(player->sized_pieces().empty());
    EXPECT_TRUE(player->Files(0).empty());
  }
  {
    auto player = Install(0x5005);
    EXPECT_EQ(WriteFile(TuneBag(0, 5, "late"), "hello"), E_OUT_OF_RANGE) << "refused at the commit too";
    EXPECT_TRUE(player->Files(0).empty());
  }
  auto player = Install(0x5202);
  ASSERT_TRUE(channel_);
  EXPECT_EQ(announce_write_flush(TuneBag(0, content.size(), "zero")), (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
  EXPECT_EQ(player->Files(0).at(0), std::vector<uint8_t>(content.begin(), content.end()));
}

}  // namespace
}  // namespace ostak

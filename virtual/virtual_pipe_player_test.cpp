// Tests of the virtual older-generation player at its own seam: the declaration reader, the
// host layer's answers (busy, nothing to read, gone), the stored files surviving a restart,
// and the frame handler's refusals of out-of-order or unknown input.
#include "virtual/virtual_pipe_player.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/config_file.h"
#include "host/last_error.h"
#include "testing/temp_dir.h"

namespace ostak::host {
namespace {

uint32_t Word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(VirtualPipePlayer, DeclarationKeysAndDefaults) {
  IniDocument ini;
  ini.Parse(
      "[a]\ntransport=pipe\n"
      "[b]\ntransport=pipe\nproduct_id=0x5202\nstorages=9\nstorage_name_1=Card\nstorage_dir=/x/y\n"
      "stall_at_block=3\nbusy_opens=2\nplayer_name=Mine\n");
  const VirtualPipeConfig a = VirtualPipeConfig::FromIni(ini, "a", "/base", 0);
  EXPECT_EQ(a.product_id, 0x5005u);
  EXPECT_EQ(a.device_id, 0x5005u);
  EXPECT_FALSE(a.database);
  EXPECT_EQ(a.storage_dir, "/base/a");
  EXPECT_EQ(a.received_firmware, "/base/a/received_firmware.bin");
  EXPECT_EQ(a.storage_names, std::vector<std::string>{"Storage 0"});
  EXPECT_EQ(a.stall_at_block, -1);
  const VirtualPipeConfig b = VirtualPipeConfig::FromIni(ini, "b", "/base", 1);
  EXPECT_TRUE(b.database);    // the database players' ids
  EXPECT_EQ(b.storages, 4u);  // at most four
  EXPECT_EQ(b.storage_names[1], "Card");
  EXPECT_EQ(b.storage_dir, "/x/y");
  EXPECT_EQ(b.stall_at_block, 3);
  EXPECT_EQ(b.busy_opens, 2u);
  EXPECT_EQ(b.player_name, "Mine");
  EXPECT_NE(a.serial, b.serial);
}

TEST(VirtualPipePlayer, HostAnswersAndStoredFiles) {
  test_support::TempDir dir("vpipe");
  VirtualPipeConfig config;
  config.name = "p";
  config.storage_names = {"S"};
  config.storage_dir = (dir.path() / "p").string();
  config.busy_opens = 1;
  {
    VirtualPipePlayer player(config);
    EXPECT_EQ(player.DevicePath(), "virtual-pipe:p");
    EXPECT_FALSE(player.Open());
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    ASSERT_TRUE(player.Open());
    EXPECT_FALSE(player.Open());  // held: a second opener is busy
    uint8_t buffer[64];
    uint32_t got = 1;
    EXPECT_FALSE(player.BulkRead(buffer, 64, &got));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(got, 0u);

    // A data frame out of any transfer, and an unknown command, change nothing.
    uint8_t frame[64] = {'C', 'K', 'E', 'L', 'D', 'A', 'T', 'A'};
    uint32_t written = 0;
    ASSERT_TRUE(player.BulkWrite(frame, 64, &written));
    EXPECT_FALSE(player.BulkRead(buffer, 64, &got));
    uint8_t reply[12];
    ASSERT_TRUE(player.Control(200, 0, 0, reply));
    EXPECT_EQ(Word(reply), 0u);

    // An upload whose record claims more bytes than came is refused.
    ASSERT_TRUE(player.Control(108, 0, 0, reply));
    ASSERT_TRUE(player.BulkRead(buffer, 64, &got));
    ASSERT_TRUE(player.BulkRead(buffer, 64, &got));
    EXPECT_EQ(std::memcmp(buffer, "SKELDATA", 8), 0);
    std::vector<uint8_t> block(0x4000, 5);
    ASSERT_TRUE(player.BulkWrite(frame, 64, &written));
    ASSERT_TRUE(player.BulkWrite(block.data(), 0x4000, &written));
    ASSERT_TRUE(player.BulkRead(buffer, 64, &got));
    uint8_t info[64] = {'C', 'K', 'E', 'L', 'I', 'N', 'F', 'O'};
    ASSERT_TRUE(player.BulkWrite(info, 64, &written));
    std::vector<uint8_t> record(2048, 0);
    record[0] = 16;
    record[9] = 0x50;  // 0x5000 bytes
    ASSERT_TRUE(player.BulkWrite(record.data(), 2048, &written));
    ASSERT_TRUE(player.BulkRead(buffer, 64, &got));
    EXPECT_EQ(std::memcmp(buffer, "SKELEROR", 8), 0);
    EXPECT_TRUE(player.Files(0).empty());

    // A whole one is stored and outlives the player.
    ASSERT_TRUE(player.Control(108, 0, 0, reply));
    player.BulkRead(buffer, 64, &got);
    player.BulkRead(buffer, 64, &got);
    player.BulkWrite(frame, 64, &written);
    player.BulkWrite(block.data(), 0x4000, &written);
    player.BulkRead(buffer, 64, &got);
    player.BulkWrite(info, 64, &written);
    record[9] = 0x10;  // 0x1000 bytes
    player.BulkWrite(record.data(), 2048, &written);
    ASSERT_TRUE(player.BulkRead(buffer, 64, &got));
    EXPECT_EQ(std::memcmp(buffer, "SKELDONE", 8), 0);
    player.Unplug();
    EXPECT_FALSE(player.Control(97, 0, 0, reply));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  }
  VirtualPipePlayer again(config);
  const auto files = again.Files(0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at(16), std::vector<uint8_t>(0x1000, 5));
}

}  // namespace
}  // namespace ostak::host

// End-to-end tests of the older disk players' channel on a virtual disk player: the database
// image read, changed and written back with every file operation, the sized upload frames and
// their adaptive chunk, the CRC resend of a piece, the bounded database read, a failing database
// write, and the disk's identify data, telemetry and buttons.
#include "player/pipe/kel_channel_brasken_disk.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/device_finder.h"
#include "player/storage_allocator.h"
#include "testing/player_fixtures.h"
#include "virtual/virtual_pipe_player.h"

namespace ostak {
namespace {

using test_support::CollectingVisitor;

class CountingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t, uint32_t) override { return S_OK; }
};

// Answers `last` to the reports of a finished upload (done == total), `early` to the others.
class FinalAnswerSink : public IProgressSink {
 public:
  FinalAnswerSink(HRESULT last, HRESULT early = S_OK) : last_(last), early_(early) {}
  HRESULT Progress(uint32_t done, uint32_t total) override { return done == total ? last_ : early_; }

 private:
  HRESULT last_, early_;
};

// A tune of the disk players' database, which keeps each file's fid generation.
AttributeBagHolder TrackBag(uint32_t fid, size_t length, const std::string& title) {
  AttributeBagHolder bag = test_support::TuneBag(fid, length, title);
  bag.SetInt("fid_generation", 77);
  return bag;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

class DiskChannelTest : public test_support::PipePlayerTest {
 protected:
  // Installs the disk player and opens its channel.
  std::shared_ptr<host::VirtualPipePlayer> Install(const std::string& extra = "") {
    auto player = InstallPlayers("[disk]\ntransport=pipe\nproduct_id=0x5220\n" + extra);
    EXPECT_EQ(Open(0x5220), S_OK);
    disk_ = dynamic_cast<KelChannelBraskenDisk*>(channel_.get());
    EXPECT_NE(disk_, nullptr);
    return player;
  }
  HRESULT Send(AttributeBagHolder bag, const std::string& content, IProgressSink* sink = nullptr) {
    StringStream source(content);
    return channel_->SendFile(0, bag, &source, sink);
  }

  KelChannelBraskenDisk* disk_ = nullptr;
};

// Open a player without a database, send three files, see them in the image and the listing,
// delete one: the image on the player is what a fresh build of the remaining records gives.
TEST_F(DiskChannelTest, FilesAndTheDatabaseImageStayInStep) {
  auto player = Install();
  ASSERT_TRUE(disk_);
  EXPECT_TRUE(Titles().empty());
  EXPECT_TRUE(player->DiskDatabase().empty());
  const std::string contents[3] = {Pattern(100), Pattern(0x9000), Pattern(5)};
  const char* titles[3] = {"Gamma", "alpha", "Beta"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Send(TrackBag(0x4010 + 16 * i, contents[i].size(), titles[i]), contents[i]), S_OK);
  EXPECT_FALSE(disk_->dirty());
  EXPECT_EQ(Titles(), (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
  EXPECT_EQ(player->Files(0).at(0x4020), std::vector<uint8_t>(contents[1].begin(), contents[1].end()));
  const std::vector<uint8_t> image = player->DiskDatabase();
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image, disk_->image()->GetImage());

  AttributeBagHolder gone = TrackBag(0x4010, contents[0].size(), titles[0]);
  ASSERT_EQ(channel_->DeleteFile(0, gone), S_OK);
  EXPECT_EQ(player->Files(0).count(0x4010), 0u);
  PlayerDatabaseImage fresh;
  for (int i = 1; i < 3; ++i) {
    AttributeBagHolder bag = TrackBag(0x4010 + 16 * i, contents[i].size(), titles[i]);
    ASSERT_EQ(fresh.AddRecords(bag.get()), S_OK);
  }
  EXPECT_EQ(player->DiskDatabase(), fresh.GetImage());

  // A new channel reads the image back from the player.
  channel_.reset();
  disk_ = nullptr;
  IChannel* channel = nullptr;
  ASSERT_EQ(device_->OpenChannel(&channel), S_OK);
  channel_.reset(channel);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"alpha", "Beta"}));
  StringStream exported;
  ASSERT_EQ(channel_->ExportDatabase(&exported), S_OK);
  EXPECT_EQ(exported.content(), std::string(fresh.GetImage().begin(), fresh.GetImage().end()));
}

TEST_F(DiskChannelTest, SizedFramesAndTheAdaptiveChunk) {
  auto player = Install();
  ASSERT_TRUE(disk_);
  // Without a sink: one frame of the whole piece padded to 0x8000; the kept chunk is untouched.
  ASSERT_EQ(Send(TrackBag(0x4010, 0x9000, "a"), Pattern(0x9000)), S_OK);
  EXPECT_EQ(player->sized_pieces(), (std::vector<uint32_t>{0x10000}));
  EXPECT_EQ(disk_->chunk_size(), 0x8000u);
  // With a sink the first upload starts at 0x8000; quick pieces grow the chunk eightfold.
  CountingSink sink;
  const std::string big = Pattern(0x8000 + 0x40000 + 0x1000);
  ASSERT_EQ(Send(TrackBag(0x4020, big.size(), "b"), big, &sink), S_OK);
  EXPECT_EQ(player->sized_pieces(), (std::vector<uint32_t>{0x10000, 0x8000, 0x40000, 0x8000}));
  EXPECT_EQ(disk_->chunk_size(), 0x200000u);
  EXPECT_EQ(player->Files(0).at(0x4020), std::vector<uint8_t>(big.begin(), big.end()));
  // A length that disagrees with the stream.
  EXPECT_EQ(Send(TrackBag(0x4030, 10, "c"), Pattern(11)), E_LENGTH_MISMATCH);
}

TEST_F(DiskChannelTest, ARejectedPieceIsSentAgain) {
  // The last piece is rejected: the status before the file record says so, and that piece goes
  // again (the database write, one block, is not touched by the fault).
  auto player = Install("crc_fail_at_block=1\n");
  ASSERT_TRUE(disk_);
  CountingSink sink;
  const std::string content = Pattern(0x8000 * 2 + 0x100);
  ASSERT_EQ(Send(TrackBag(0x4010, content.size(), "a"), content, &sink), S_OK);
  EXPECT_EQ(player->Files(0).at(0x4010), std::vector<uint8_t>(content.begin(), content.end()));
  EXPECT_EQ(player->sized_pieces(), (std::vector<uint32_t>{0x8000, 0x10000, 0x10000}));
}

TEST_F(DiskChannelTest, DatabaseReadNeverPassesItsBufferAndAFailedWriteFails) {
  auto player = Install("announce_database_size=0\n");
  ASSERT_TRUE(disk_);
  // Two blocks' worth of image while the player announces 0 bytes: one block fits, no more.
  std::vector<uint8_t> image(0x5000, 0);
  player->SetDiskDatabase(image);
  EXPECT_EQ(disk_->LoadDatabase(), E_BAD_RESPONSE);
  EXPECT_EQ(disk_->image(), nullptr);
}

TEST_F(DiskChannelTest, AFailedDatabaseWriteIsReportedAndKeepsThePipeClaimed) {
  auto player = Install("stall_at_block=0\n");
  ASSERT_TRUE(disk_);
  // The file goes (sized frames), the database block stalls: the send reports it.
  EXPECT_LT(Send(TrackBag(0x4010, 10, "a"), Pattern(10)), 0);
  EXPECT_TRUE(disk_->dirty());
  EXPECT_TRUE(player->DiskDatabase().empty());
  EXPECT_LT(channel_->Claim(1), 0);
}

// The last report's answer: a positive one still sends the file record and the file joins the
// database; a negative one keeps the record back and is answered; a positive answer before
// every byte went ends the upload short.
TEST_F(DiskChannelTest, TheLastProgressAnswerDecidesTheFileRecord) {
  auto player = Install();
  ASSERT_TRUE(disk_);
  const std::string content = Pattern(0x8000 * 2 + 7);
  struct Case {
    uint32_t fid;
    HRESULT last, early, expected;
    bool stored;
  } cases[] = {
      {0x4010, S_FALSE, S_OK, S_OK, true},
      {0x4020, S_OK, S_OK, S_OK, true},
      {0x4030, E_CANCELLED, S_OK, E_CANCELLED, false},
      {0x4040, S_OK, S_FALSE, E_LENGTH_MISMATCH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fid);
    FinalAnswerSink sink(c.last, c.early);
    EXPECT_EQ(Send(TrackBag(c.fid, content.size(), "t" + std::to_string(c.fid)), content, &sink), c.expected);
    EXPECT_EQ(!player->Record(0, c.fid).empty(), c.stored);
    EXPECT_EQ(player->sessions(), 0);
  }
  EXPECT_EQ(Titles(), (std::vector<std::string>{"t16400", "t16416"}));
  EXPECT_EQ(player->DiskDatabase(), disk_->image()->GetImage());
}

// A database image cut short, whether the player holds it so or ends its read early, is
// refused: the channel neither lists it as empty nor writes a rebuilt image back, and a file
// sent meanwhile is not sent at all.
TEST_F(DiskChannelTest, ACutDatabaseImageIsRefusedAndNothingIsWrittenBack) {
  PlayerDatabaseImage source;
  for (uint32_t i = 1; i <= 20; ++i) {
    AttributeBagHolder bag = TrackBag(0x4000 + 16 * i, 100, "Song " + std::to_string(i));
    ASSERT_EQ(source.AddRecords(bag.get()), S_OK);
  }
  const std::vector<uint8_t>& whole = source.GetImage();
  struct Case {
    size_t cut;
    int64_t announce;  // -1: the size held
    HRESULT expected;
  } cases[] = {
      {30, -1, E_CORRUPT_DATA},
      {60, -1, E_CORRUPT_DATA},
      {300, -1, E_CORRUPT_DATA},
      {whole.size() / 2, -1, E_CORRUPT_DATA},
      {whole.size() - 1, -1, E_CORRUPT_DATA},
      // The whole size told, a cut image sent: the block's padding is no file-id table.
      {whole.size() / 2, static_cast<int64_t>(whole.size()), E_CORRUPT_DATA},
      // More told than the blocks sent before the end.
      {whole.size(), 0x9000, E_END_OF_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    auto player = Install("announce_database_size=" + std::to_string(c.announce) + "\n");
    ASSERT_TRUE(disk_);
    std::vector<uint8_t> held(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.cut));
    player->SetDiskDatabase(held);
    CollectingVisitor visitor;
    EXPECT_EQ(channel_->EnumerateFiles(0, &visitor), c.expected);
    EXPECT_TRUE(visitor.items.empty());
    EXPECT_EQ(Send(TrackBag(0x8010, 10, "new"), Pattern(10)), c.expected);
    EXPECT_EQ(disk_->image(), nullptr);
    EXPECT_EQ(player->DiskDatabase(), held);
    EXPECT_TRUE(player->Files(0).empty());
    EXPECT_EQ(player->sessions(), 0);
    channel_.reset();
  }
}

// The close ending an upload times out: once, it is sent again and the upload stands; for
// good, the upload reports it rather than a success that leaves the player busy.
TEST_F(DiskChannelTest, ATimedOutCloseAfterAnUploadIsSentAgainOrReported) {
  auto player = Install();
  ASSERT_TRUE(disk_);
  ASSERT_EQ(Send(TrackBag(0x4010, 10, "a"), Pattern(10)), S_OK);
  player->TimeOutNextCloses(1);
  EXPECT_EQ(Send(TrackBag(0x4020, 10, "b"), Pattern(10)), S_OK);
  EXPECT_EQ(player->sessions(), 0);
  player->TimeOutNextCloses(100);
  EXPECT_EQ(Send(TrackBag(0x4030, 10, "c"), Pattern(10)), E_TIMEOUT);
  EXPECT_EQ(player->sessions(), 1);
}

TEST_F(DiskChannelTest, IdentifyTelemetryButtonsAndMemoryTest) {
  Install("serial=0123456789abcdef0123456789abcdef\nplayer_name=Kel Disk\n");
  ASSERT_TRUE(disk_);
  AttributeBagHolder info;
  info.SetString("stale", "x");
  ASSERT_EQ(channel_->GetDiskInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("stale"), "");
  EXPECT_EQ(info.GetString("serial"), "VD0123456789abcdef01");
  EXPECT_EQ(info.GetString("firmware_version"), "1.00");
  EXPECT_EQ(info.GetString("model"), "Kel Disk Disk");
  EXPECT_NE(info.GetString("sector_count"), "");
  AttributeBagHolder battery;
  ASSERT_EQ(channel_->GetBatteryInfo(&battery), S_OK);
  EXPECT_EQ(battery.GetInt("temperature"), 31);
  EXPECT_EQ(battery.GetInt("instantaneous_current"), -50);
  EXPECT_EQ(battery.GetInt("brasken_battery"), 80);
  AttributeBagHolder buttons;
  ASSERT_EQ(channel_->GetButtonInfo(&buttons), S_OK);
  EXPECT_EQ(buttons.GetInt("rotary_clockwise"), 3);
  EXPECT_EQ(channel_->RunMemoryTest(1, 2), S_OK);
  bool utf8 = false;
  EXPECT_EQ(disk_->UsesUtf8(&utf8), S_OK);
  EXPECT_TRUE(utf8);
}

// A kill between a file's record and the image write leaves a file the image lacks. At the next
// load it is added back from the player's record list: the listing names it, the allocator fed
// from the listing hands its fid to no other file, and the image written next holds it.
TEST_F(DiskChannelTest, AFileTheImageLacksIsAddedBackAtLoadAndItsFidIsNotHandedOut) {
  auto player = Install();
  ASSERT_TRUE(disk_);
  std::unique_ptr<IStorageAllocator> allocator;
  AttributeBagHolder storage;
  auto allocate = [&](AttributeBagHolder bag, const std::vector<AttributeBagHolder>& existing) {
    EXPECT_EQ(channel_->CreateStorageAllocator(0, &allocator), S_OK);
    EXPECT_EQ(channel_->GetStorageInfo(0, &storage), S_OK);
    EXPECT_EQ(allocator->Init(storage), S_OK);
    for (const AttributeBagHolder& file : existing) EXPECT_GE(allocator->AddExistingFile(file), S_OK);
    EXPECT_GE(allocator->AllocateFile(bag, nullptr), S_OK);
    return bag;
  };
  AttributeBagHolder kept = allocate(TrackBag(0, 10, "kept"), {});
  ASSERT_EQ(Send(kept, Pattern(10)), S_OK);
  const std::vector<uint8_t> image_before = player->DiskDatabase();
  AttributeBagHolder orphan = allocate(TrackBag(0, 20, "orphan"), {kept});
  ASSERT_EQ(Send(orphan, Pattern(20)), S_OK);
  player->SetDiskDatabase(image_before);  // the image write after the orphan's record never came

  channel_.reset();
  ASSERT_EQ(Open(0x5220), S_OK);
  CollectingVisitor listed;
  ASSERT_EQ(channel_->EnumerateFiles(0, &listed), S_OK);
  std::set<int32_t> fids;
  for (const AttributeBagHolder& file : listed.items) fids.insert(file.GetInt("fid"));
  EXPECT_EQ(fids, (std::set<int32_t>{kept.GetInt("fid"), orphan.GetInt("fid")}));
  AttributeBagHolder next = allocate(TrackBag(0, 30, "next"), listed.items);
  EXPECT_EQ(fids.count(next.GetInt("fid")), 0u) << "a fid over a live file";
  ASSERT_EQ(Send(next, Pattern(30)), S_OK);
  EXPECT_EQ(player->Files(0).size(), 3u);
  EXPECT_EQ(player->Files(0).at(static_cast<uint32_t>(orphan.GetInt("fid"))).size(), 20u);

  channel_.reset();  // the image on the player now holds all three
  ASSERT_EQ(Open(0x5220), S_OK);
  PlayerDatabaseImage written;
  const std::vector<uint8_t> image = player->DiskDatabase();
  ASSERT_EQ(written.Load(image.data(), image.size()), S_OK);
  EXPECT_EQ(written.track_count(), 3u);
}

}  // namespace
}  // namespace ostak

// End-to-end tests of the older-generation channels on virtual pipe players of each variant:
// found by the finder, opened, device and storage information read, a file and a playlist
// sent, listed, received back byte for byte and deleted, a firmware image written; then one
// fault at each stage, each of which must give a failure and never a false success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/device_finder.h"
#include "player/fid_list.h"
#include "player/pipe/kel_channel_brasken_variants.h"
#include "player/pipe/kel_device_usb.h"
#include "player/storage_allocator.h"
#include "player/title_bitmap.h"
#include "testing/player_fixtures.h"
#include "testing/scoped_virtual_players.h"

namespace ostak {
namespace {

using test_support::CollectingListener;

// Keeps the walk's files and playlists besides the listed items.
class CollectingVisitor : public test_support::CollectingVisitor {
 public:
  bool VisitItem(uint16_t storage, AttributeBagHolder& item, uint32_t* item_id) override {
    *item_id = 1000 + static_cast<uint32_t>(files.size());
    files.push_back({storage, item});
    return true;
  }
  void VisitPlaylistMembers(uint32_t playlist, const std::vector<uint32_t>& members) override {
    playlists.push_back({playlist, members});
  }
  std::vector<std::pair<uint16_t, AttributeBagHolder>> files;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> playlists;
};

class AnsweringSink : public IProgressSink {
 public:
  explicit AnsweringSink(HRESULT answer = S_OK, uint32_t after = 0) : answer_(answer), after_(after) {}
  HRESULT Progress(uint32_t, uint32_t) override { return calls++ >= after_ ? answer_ : S_OK; }
  uint32_t calls = 0;

 private:
  HRESULT answer_;
  uint32_t after_;
};

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

AttributeBagHolder TrackBag(uint32_t fid, size_t length, const std::string& name) {
  AttributeBagHolder bag;
  bag.SetInt("fid", static_cast<int32_t>(fid));
  bag.SetInt("length", static_cast<int32_t>(length));
  bag.SetString("type", "tune");
  bag.SetString("codec", "mp3");
  bag.SetString("name", name);
  bag.SetString("title", "Title " + name);
  bag.SetString("artist", "Artist");
  bag.SetString("bitrate", "fs128");
  bag.SetInt("samplerate", 44100);
  bag.SetInt("duration", 61000);
  bag.SetInt("fid_generation", 77);
  bag.SetString("rid", "00112233445566778899aabbccddeeff");
  return bag;
}

class PipeChannelTest : public test_support::PipePlayerTest {
 protected:
  // A player of its own (a fresh storage folder) unless `name` repeats an earlier one.
  std::shared_ptr<host::VirtualPipePlayer> Install(const std::string& section, std::string name = "") {
    if (name.empty()) name = "p" + std::to_string(++installed_);
    return InstallPlayers("[" + name + "]\ntransport=pipe\n" + section);
  }
  HRESULT Send(uint32_t fid, const std::string& content, IProgressSink* sink = nullptr, uint32_t storage = 0) {
    AttributeBagHolder bag = TrackBag(fid, content.size(), "song" + std::to_string(fid) + ".mp3");
    StringStream source(content);
    return channel_->SendFile(storage, bag, &source, sink);
  }
  HRESULT Receive(uint32_t fid, size_t length, std::string* out) {
    AttributeBagHolder bag = TrackBag(fid, length, "song" + std::to_string(fid) + ".mp3");
    StringStream sink;
    const HRESULT r = channel_->ReceiveFile(0, bag, &sink, nullptr);
    *out = sink.content();
    return r;
  }

  int installed_ = 0;
};

// The whole road on each variant.
TEST_F(PipeChannelTest, EveryVariantSendsListsReceivesDeletesAndUpgrades) {
  struct Case {
    uint32_t product_id;
    const char* model;      // "name" after GetDeviceInfo
    bool fidlst_playlists;  // playlists are FIDLST files
    uint32_t fid;           // the fid the allocator scheme gives the first file
  } cases[] = {
      {0x5001, "Kel Alto", false, 1},
      {0x5005, "Virtual Kel", true, 1 << 4},
      {0x501C, "Virtual Kel", true, 2 << 4},
      {0x5202, "Kel Dune", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.product_id);
    const uint32_t storage_count = c.product_id == 0x5202 ? 1 : 2;  // the database players have one
    auto player =
        Install("product_id=" + std::to_string(c.product_id) + "\nstorages=" + std::to_string(storage_count) + "\n");
    ASSERT_EQ(Open(static_cast<int32_t>(c.product_id)), S_OK);
    EXPECT_EQ(device_->GetId(), "KelDeviceUsb:virtual@virtual-pipe:p" + std::to_string(installed_));
    EXPECT_EQ(device_->GetState(), kDeviceBusy);  // the open channel holds the player

    AttributeBagHolder info;
    ASSERT_EQ(channel_->GetDeviceInfo(&info), S_OK);
    EXPECT_EQ(info.GetString("name"), c.model);
    EXPECT_EQ(info.GetString("firmware_version"), "1.23");
    EXPECT_EQ(info.GetString("boot_version"), "1.02");
    EXPECT_EQ(info.GetString("codecs"), ";mp3;wma;wave;");
    EXPECT_TRUE(TokenListContains(info.GetString("capabilities"), "firmware"));
    EXPECT_EQ(TokenListContains(info.GetString("capabilities"), "format"), c.product_id != 0x5202);

    CollectingVisitor storages;
    ASSERT_EQ(channel_->EnumerateStorages(&storages), S_OK);
    ASSERT_EQ(storages.items.size(), c.product_id == 0x5202 ? 1u : 2u);
    EXPECT_EQ(storages.items.back().GetInt("storage_index"), static_cast<int32_t>(storages.items.size() - 1));
    EXPECT_GT(storages.items[0].get()->GetInt64("free_in_bytes"), 0);

    const std::string song = Pattern(3 * kKelDataBlockSize + 123, c.product_id);
    ASSERT_EQ(Send(c.fid, song), S_OK);
    EXPECT_EQ(player->Files(0).at(c.fid), std::vector<uint8_t>(song.begin(), song.end()));

    CollectingVisitor files;
    ASSERT_EQ(channel_->EnumerateFiles(0, &files), S_OK);
    ASSERT_EQ(files.items.size(), 1u);
    AttributeBagHolder& listed = files.items[0];
    EXPECT_EQ(listed.GetInt("fid"), static_cast<int32_t>(c.fid));
    EXPECT_EQ(listed.GetInt("length"), static_cast<int32_t>(song.size()));
    EXPECT_EQ(listed.GetString("codec"), "mp3");
    EXPECT_EQ(listed.GetString("title"), "Title song" + std::to_string(c.fid) + ".mp3");
    EXPECT_EQ(listed.GetInt("duration"), 61000);

    std::string back;
    ASSERT_EQ(Receive(c.fid, song.size(), &back), S_OK);
    EXPECT_EQ(back, song);

    if (c.fidlst_playlists) {
      // A playlist naming the song (and a stale generation of it, which is skipped).
      RefPtr<IFidList> list;
      ASSERT_EQ(channel_->CreateFidList(&list), S_OK);
      list->AddFromAttributes(listed);
      AttributeBagHolder stale = listed;
      stale.SetInt("fid_generation", 78);
      list->AddFromAttributes(stale);
      std::unique_ptr<ISeekableStream> content;
      ASSERT_EQ(list->Serialize(&content), S_OK);
      AttributeBagHolder playlist;
      playlist.SetInt("fid", static_cast<int32_t>(c.fid + 16));
      playlist.SetInt("length", static_cast<int32_t>(list->ByteSize()));
      playlist.SetString("type", "playlist");
      playlist.SetString("name", "Mix");
      ASSERT_EQ(channel_->SendFile(0, playlist, content.get(), nullptr), S_OK);
      CollectingVisitor walk;
      ASSERT_EQ(channel_->EnumeratePlaylists(&walk), S_OK);
      ASSERT_EQ(walk.files.size(), 2u);
      ASSERT_EQ(walk.playlists.size(), 1u);
      EXPECT_EQ(walk.playlists[0].first, 1001u);
      EXPECT_EQ(walk.playlists[0].second, std::vector<uint32_t>{1000u});
      EXPECT_EQ(channel_->DeleteFile(0, playlist), S_OK);
    } else {
      // These players keep a playlist as a file of type "playlist" like any other.
      const std::string members = "song" + std::to_string(c.fid) + ".mp3\r\n";
      AttributeBagHolder playlist;
      playlist.SetInt("fid", static_cast<int32_t>(c.fid + 16));
      playlist.SetInt("length", static_cast<int32_t>(members.size()));
      playlist.SetString("type", "playlist");
      playlist.SetString("name", "Mix.pls");
      StringStream content(members);
      ASSERT_EQ(channel_->SendFile(0, playlist, &content, nullptr), S_OK);
      CollectingVisitor walk;
      ASSERT_EQ(channel_->EnumeratePlaylists(&walk), S_OK);
      EXPECT_EQ(walk.items.size(), c.product_id == 0x5202 ? 1u : 2u);  // the storages
      ASSERT_EQ(walk.files.size(), 2u);
      AttributeBagHolder& listed_playlist = walk.files[1].second;
      EXPECT_EQ(listed_playlist.GetString("type"), "playlist");
      StringStream back_playlist;
      ASSERT_EQ(channel_->ReceiveFile(0, listed_playlist, &back_playlist, nullptr), S_OK);
      EXPECT_EQ(back_playlist.content(), members);
      EXPECT_EQ(channel_->DeleteFile(0, listed_playlist), S_OK);
    }

    ASSERT_EQ(channel_->DeleteFile(0, listed), S_OK);
    EXPECT_TRUE(player->Files(0).empty());
    CollectingVisitor none;
    EXPECT_EQ(channel_->EnumerateFiles(0, &none), S_OK);
    EXPECT_TRUE(none.items.empty());

    const std::string image = Pattern(5 * kKelFirmwareBlockSize + 17, 3);
    StringStream firmware(image);
    AnsweringSink progress;
    EXPECT_EQ(channel_->UpgradeFirmware(&firmware, 0, &progress), S_FALSE);
    EXPECT_EQ(player->ReceivedFirmware(), std::vector<uint8_t>(image.begin(), image.end()));
    EXPECT_GT(progress.calls, 5u);
    EXPECT_EQ(player->sessions(), 0);  // every operation closed what it opened
    channel_.reset();
    device_ = nullptr;
  }
}

// One fault at each stage: a failure, never a false success, and nothing half-stored.
TEST_F(PipeChannelTest, FaultsAtEachStageFail) {
  const std::string song = Pattern(4 * kKelDataBlockSize, 9);
  struct Case {
    const char* fault;
    const char* stage;
    HRESULT expected;  // 0: any failure
  } cases[] = {
      {"fail_command=98", "info", E_KEL_COMMAND},
      {"fail_command=104", "storages", E_KEL_COMMAND},
      {"fail_command=105", "list", E_KEL_COMMAND},
      {"fail_command=108", "send", E_KEL_COMMAND},
      {"stall_at_block=2", "send", E_PLAYER_COMMUNICATION},
      {"short_frame_at_block=1", "send", E_TIMEOUT},
      {"timeout_at_block=1", "send", E_TIMEOUT},
      {"unplug_at_block=2", "send", E_PLAYER_GONE},
      {"storage_blocks=40000", "send", E_PLAYER_FULL},
      {"fail_command=112", "receive", E_KEL_COMMAND},
      {"short_frame_at_block=2", "receive", E_TIMEOUT},
      {"unplug_at_block=1", "receive", E_PLAYER_GONE},
      {"fail_command=120", "delete", E_KEL_COMMAND},
      {"fail_command=107", "firmware", E_TIMEOUT},  // five refusals, then no progress frame comes
      {"unplug_at_block=3", "firmware", E_PLAYER_GONE},
      {"timeout_at_block=2", "firmware", E_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " at " + c.stage);
    const std::string stage = c.stage;
    const bool before_send = stage == "info" || stage == "storages" || stage == "send" || stage == "list";
    const std::string name = "f" + std::to_string(++installed_);
    auto player = Install(std::string("product_id=0x5005\n") + (before_send ? c.fault : "") + "\n", name);
    ASSERT_EQ(Open(0x5005), S_OK);
    HRESULT r = S_OK;
    if (stage == "info") {
      AttributeBagHolder info;
      r = channel_->GetDeviceInfo(&info);
    } else if (stage == "storages") {
      CollectingVisitor v;
      r = channel_->EnumerateStorages(&v);
    } else if (stage == "send") {
      r = Send(16, song);
      EXPECT_TRUE(player->Files(0).empty());
    } else {
      ASSERT_EQ(Send(16, song), S_OK);
      channel_.reset();
      device_ = nullptr;
      player = Install(std::string("product_id=0x5005\n") + c.fault + "\n", name);  // the song is still there
      ASSERT_EQ(player->Files(0).size(), 1u);
      ASSERT_EQ(Open(0x5005), S_OK);
      if (stage == "list") {
        CollectingVisitor v;
        r = channel_->EnumerateFiles(0, &v);
      } else if (stage == "receive") {
        std::string back;
        r = Receive(16, song.size(), &back);
      } else if (stage == "delete") {
        AttributeBagHolder bag = TrackBag(16, song.size(), "x.mp3");
        r = channel_->DeleteFile(0, bag);
        EXPECT_EQ(player->Files(0).size(), 1u);
      } else if (stage == "firmware") {
        StringStream image(Pattern(6 * kKelFirmwareBlockSize, 1));
        r = channel_->UpgradeFirmware(&image, 0, nullptr);
      }
    }
    EXPECT_EQ(r, c.expected);
    channel_.reset();
    device_ = nullptr;
  }
}

// The player reports a damaged block before the next one is sent: that block goes again and
// the stored file is exact. A restart request in a firmware image sends the image again.
TEST_F(PipeChannelTest, CrcResendAndFirmwareRestartKeepTheBytes) {
  auto player = Install("product_id=0x5005\ncrc_fail_at_block=1\nfirmware_restart_at_block=2\n");
  ASSERT_EQ(Open(0x5005), S_OK);
  const std::string song = Pattern(3 * kKelDataBlockSize + 5, 4);
  ASSERT_EQ(Send(16, song), S_OK);
  EXPECT_EQ(player->Files(0).at(16), std::vector<uint8_t>(song.begin(), song.end()));

  const std::string image = Pattern(4 * kKelFirmwareBlockSize, 8);
  StringStream firmware(image);
  EXPECT_EQ(channel_->UpgradeFirmware(&firmware, 0, nullptr), S_FALSE);
  EXPECT_EQ(player->ReceivedFirmware(), std::vector<uint8_t>(image.begin(), image.end()));

  StringStream empty;
  EXPECT_EQ(channel_->UpgradeFirmware(&empty, 0, nullptr), S_FALSE);  // no block, answer 1
}

TEST_F(PipeChannelTest, UploadStopsOnLengthMismatchAndOnTheSinksAnswer) {
  auto player = Install("product_id=0x5005\n");
  ASSERT_EQ(Open(0x5005), S_OK);
  const std::string song = Pattern(3 * kKelDataBlockSize, 2);
  AttributeBagHolder wrong = TrackBag(16, song.size() + 1, "a.mp3");
  StringStream source(song);
  EXPECT_EQ(channel_->SendFile(0, wrong, &source, nullptr), E_LENGTH_MISMATCH);

  AnsweringSink refuses(E_CANCELLED, 1);
  EXPECT_EQ(Send(16, song, &refuses), E_CANCELLED);
  AnsweringSink stops(S_FALSE, 1);
  EXPECT_EQ(Send(32, song, &stops), E_LENGTH_MISMATCH);
  EXPECT_TRUE(player->Files(0).empty());
  EXPECT_EQ(player->sessions(), 0);
  // After the aborts the player takes a file again.
  EXPECT_EQ(Send(48, song), S_OK);
}

// The close that ends an operation times out: one time-out is closed again within the bound
// and the operation answers success with no session left open; a close that never goes
// through is reported, in place of a success that would leave the player busy.
TEST_F(PipeChannelTest, ATimedOutCloseIsSentAgainAndReportedWhenItNeverGoes) {
  const std::string song = Pattern(2 * kKelDataBlockSize + 3, 5);
  struct Case {
    const char* op;
    uint32_t timeouts;
    HRESULT expected;
    int32_t sessions;
  } cases[] = {
      {"send", 1, S_OK, 0},         {"send", 3, S_OK, 0},           {"send", 100, E_TIMEOUT, 1},
      {"list", 1, S_OK, 0},         {"list", 100, E_TIMEOUT, 1},    {"storages", 100, E_TIMEOUT, 1},
      {"receive", 1, S_OK, 0},      {"receive", 100, E_TIMEOUT, 1}, {"info", 100, E_TIMEOUT, 1},
      {"owner", 100, E_TIMEOUT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " with " + std::to_string(c.timeouts) + " time-outs");
    auto player = Install("product_id=0x5005\n");
    ASSERT_EQ(Open(0x5005), S_OK);
    ASSERT_EQ(Send(16, song), S_OK);  // the device information is read here, once
    player->TimeOutNextCloses(c.timeouts);
    const std::string op = c.op;
    HRESULT r = E_FAIL;
    CollectingVisitor visitor;
    AttributeBagHolder bag;
    std::string back;
    if (op == "send") r = Send(32, song);
    if (op == "list") r = channel_->EnumerateFiles(0, &visitor);
    if (op == "storages") r = channel_->EnumerateStorages(&visitor);
    if (op == "receive") r = Receive(16, song.size(), &back);
    if (op == "info") r = channel_->GetDeviceInfo(&bag);
    if (op == "owner") r = channel_->GetOwnerInfo(&bag);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(player->sessions(), c.sessions);
    channel_.reset();
    device_ = nullptr;
  }
}

TEST_F(PipeChannelTest, StatesBusyPlayersAndRecovery) {
  // A player in recovery mode answers only the firmware capability and default names.
  auto player = Install("product_id=0x501C\nrecovery=1\n");
  ASSERT_EQ(Open(0x501C), S_OK);
  AttributeBagHolder info;
  ASSERT_EQ(channel_->GetDeviceInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("capabilities"), ";firmware;");
  EXPECT_EQ(info.GetInt("recovery"), 1);
  EXPECT_EQ(info.GetString("name"), "Pendra Player");
  EXPECT_EQ(info.GetString("manufacturer"), "Pendra Lumen");
  for (const auto& call : player->calls()) EXPECT_NE(call.command, kKelOpen);

  // A busy status is not a ready channel.
  player = Install("product_id=0x5005\nbusy_status=1\n");
  EXPECT_EQ(Open(0x5005), E_KEL_NOT_READY);
  EXPECT_EQ(device_->GetState(), kDeviceUnusable);  // only a ready channel is handed out

  // Held elsewhere: busy; Claim waits and tries again.
  player = Install("product_id=0x5005\nbusy_opens=2\n");
  EXPECT_EQ(Open(0x5005), E_BUSY);
  EXPECT_EQ(device_->GetState(), kDeviceBusy);
  IChannel* raw = nullptr;
  ASSERT_EQ(device_->OpenChannel(&raw), S_OK);  // the third open succeeds
  std::unique_ptr<IChannel> channel(raw);
  EXPECT_EQ(channel->Claim(1), S_OK);
  EXPECT_EQ(channel->Claim(0), S_OK);
  channel.reset();

  // A player that never gets ready: 0xC0049014 after 5 s of polls (fake time).
  player = Install("product_id=0x5005\nnot_ready_polls=1000\n");
  ASSERT_EQ(Open(0x5005), S_OK);
  const uint64_t before = host::MonotonicMs();
  EXPECT_EQ(channel_->GetDeviceInfo(&info), E_KEL_NOT_READY);
  EXPECT_GE(host::MonotonicMs() - before, 5000u);
  EXPECT_LT(host::MonotonicMs() - before, 5300u);

  // Unplugged: the state says so.
  player->Unplug();
  EXPECT_EQ(channel_->GetState(), kChannelGone);
}

// Declared through OSTAK_VIRTUAL_PLAYERS, the player is found without anyone installing it.
TEST_F(PipeChannelTest, DeclaredPlayersAreFoundThroughTheEnvironment) {
  ASSERT_FALSE(players_.Declare("[declared]\ntransport=pipe\nproduct_id=0x501D\n").empty());
  ASSERT_EQ(Open(0x501D), S_OK);
  EXPECT_EQ(device_->GetId(), "KelDeviceUsb:virtual@virtual-pipe:declared");
  int32_t id = 0;
  EXPECT_EQ(channel_->GetProductId(&id), S_OK);
  EXPECT_EQ(id, 0x501D);
  EXPECT_NE(dynamic_cast<KelChannelBraskenFidlst*>(channel_.get()), nullptr);
}

TEST_F(PipeChannelTest, OwnerVendorCommandsAndFallbacks) {
  auto player = Install("product_id=0x5006\ntypes_echo=1\n");
  ASSERT_EQ(Open(0x5006), S_OK);
  AttributeBagHolder info;
  ASSERT_EQ(channel_->GetDeviceInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("codecs"), ";mp3;wma;");  // command 99 echoed: the fallback list
  EXPECT_EQ(info.GetString("vns_prefix"), "XQA");
  EXPECT_EQ(info.GetString("vns_version"), "802012300");

  AttributeBagHolder owner;
  owner.SetString("name", "Ana Lucía");
  owner.SetString("password", "secret");
  ASSERT_EQ(channel_->SetOwnerInfo(owner), S_OK);
  AttributeBagHolder read;
  ASSERT_EQ(channel_->GetOwnerInfo(&read), S_OK);
  EXPECT_EQ(read.GetString("name"), "Ana Lucía");  // flags 0x3F800 carry "utf8"
  EXPECT_EQ(read.GetString("password"), "secret");

  EXPECT_EQ(channel_->VendorCommand117(1, 4000, 3), S_OK);
  EXPECT_EQ(player->calls().back().index, 4000 | 3 << 14);
  EXPECT_EQ(channel_->VendorCommand117(1, 4001, 0), E_OUT_OF_RANGE);
  EXPECT_EQ(channel_->VendorCommand117(0x10000, 1, 0), E_OUT_OF_RANGE);
  EXPECT_EQ(channel_->VendorCommand117(1, 1, 4), E_OUT_OF_RANGE);  // would spill out of the index
  EXPECT_EQ(channel_->VendorCommand145(0x10000), E_OUT_OF_RANGE);
  EXPECT_EQ(channel_->VendorCommand145(5), S_OK);
  std::vector<uint32_t> words;
  ASSERT_EQ(channel_->GetWordList(&words), S_OK);
  EXPECT_EQ(words, (std::vector<uint32_t>{0x11, 0x22, 0x33}));
  int32_t minutes = 0;
  ASSERT_EQ(channel_->GetCounterMinutes(&minutes), S_OK);
  EXPECT_EQ(minutes, 120);
  EXPECT_EQ(channel_->SendText("hello", 7), S_OK);
  EXPECT_EQ(player->last_text(), "hello");
  EXPECT_EQ(channel_->Reserved26(0), E_NOTIMPL);
}

TEST_F(PipeChannelTest, FlashRecordsAndStorageNames) {
  auto player = Install("product_id=0x5002\nstorages=2\n");
  ASSERT_EQ(Open(0x5002), S_OK);
  auto* flash = dynamic_cast<KelChannelBraskenFlash*>(channel_.get());
  ASSERT_NE(flash, nullptr);
  AttributeBagHolder storage;
  ASSERT_EQ(channel_->GetStorageInfo(1, &storage), S_OK);
  EXPECT_EQ(storage.GetString("name"), "Tovik");
  EXPECT_EQ(storage.GetInt("storage_type"), 4);

  // Accented title: a picture with its flag and the UTF-8 text; accented artist emptied.
  AttributeBagHolder bag = TrackBag(5, 10, "a.mp3");
  bag.SetString("title", "Café");
  bag.SetString("artist", "Björk");
  std::vector<uint8_t> record(kKelFileRecordSize);
  ASSERT_EQ(flash->BagToRecord(record.data(), bag), S_OK);
  EXPECT_EQ(KelFieldText(record.data() + kel_fidlst_record::kTitle, 64), "Café");
  EXPECT_EQ(record[kel_fidlst_record::kArtist], 0);
  EXPECT_NE(KelLe32(record.data() + kel_record::kFlags) & kel_record::kFlagTitleUtf8, 0u);
  EXPECT_NE(std::count(record.begin() + kel_fidlst_record::kTitleBitmap, record.end(), 0),
            static_cast<long>(kKelFileRecordSize - kel_fidlst_record::kTitleBitmap));
  // Without a font no picture is made: no flag, no picture bytes.
  SetTitleFontFile((players_.dir() / "no-such-font.ttf").string());
  std::vector<uint8_t> plain(kKelFileRecordSize);
  ASSERT_EQ(flash->BagToRecord(plain.data(), bag), S_OK);
  SetTitleFontFile("");
  EXPECT_EQ(KelLe32(plain.data() + kel_record::kFlags) & kel_record::kFlagTitleUtf8, 0u);
  EXPECT_EQ(std::count(plain.begin() + kel_fidlst_record::kTitleBitmap, plain.end(), 0),
            static_cast<long>(kKelFileRecordSize - kel_fidlst_record::kTitleBitmap));
  EXPECT_EQ(KelFieldText(plain.data() + kel_fidlst_record::kTitle, 64), "Café");
  AttributeBagHolder back;
  ASSERT_EQ(channel_->FileRecordToBag(back, record.data()), S_OK);
  EXPECT_EQ(back.GetString("title"), "Café");
  EXPECT_EQ(back.GetString("bitrate"), "?s128");
  EXPECT_EQ(KelLe16(record.data() + kel_record::kChannels), 2);
  EXPECT_EQ(KelLe32(record.data() + kel_record::kByteRate), 16000u);

  // Titles that differ only past the 64th byte compare equal.
  AttributeBagHolder a = TrackBag(5, 10, "a.mp3"), b = TrackBag(5, 10, "a.mp3");
  a.SetString("title", std::string(70, 'x') + "1");
  b.SetString("title", std::string(70, 'x') + "2");
  uint8_t differs = 1;
  EXPECT_EQ(channel_->CompareTags(a, b, &differs), S_OK);
  EXPECT_EQ(differs, 0);
  b.SetString("artist", "Other");
  EXPECT_EQ(channel_->CompareTags(a, b, &differs), S_OK);
  EXPECT_EQ(differs, 1);
  EXPECT_EQ(a.GetString("artist"), "Other");
}

// Fid 0 ends the record lists, so the players that list by record refuse a file with it at its
// record; the channel refuses it before any data goes. A database player numbers its entries from
// 0, and its allocator hands out fid 0 first: it takes the file.
TEST_F(PipeChannelTest, FidZeroIsRefusedBeforeAnyDataWhereThePlayerRefusesIt) {
  struct Case {
    uint32_t product_id;
    bool takes_fid_0;
  };
  for (const Case c : {Case{0x5001, false}, Case{0x5005, false}, Case{0x5202, true}}) {
    SCOPED_TRACE(c.product_id);
    auto player = Install("product_id=" + std::to_string(c.product_id) + "\n");
    ASSERT_EQ(Open(static_cast<int32_t>(c.product_id)), S_OK);
    std::unique_ptr<IStorageAllocator> allocator;
    ASSERT_EQ(channel_->CreateStorageAllocator(0, &allocator), S_OK);
    AttributeBagHolder storage;
    ASSERT_EQ(channel_->GetStorageInfo(0, &storage), S_OK);
    ASSERT_EQ(allocator->Init(storage), S_OK);
    AttributeBagHolder planned = TrackBag(0, 40000, "first.mp3");
    ASSERT_GE(allocator->AllocateFile(planned, nullptr), S_OK);
    EXPECT_EQ(planned.GetInt("fid") == 0, c.takes_fid_0) << "the allocator's first fid";

    const std::string content = Pattern(40000, 5);
    AnsweringSink sink;
    if (!c.takes_fid_0) {
      EXPECT_EQ(Send(0, content, &sink), E_OUT_OF_RANGE);
      EXPECT_EQ(sink.calls, 0u) << "no block went";
      EXPECT_TRUE(player->Files(0).empty());
      continue;
    }
    ASSERT_EQ(Send(0, content, &sink), S_OK);
    CollectingVisitor files;
    ASSERT_EQ(channel_->EnumerateFiles(0, &files), S_OK);
    ASSERT_EQ(files.items.size(), 1u);
    EXPECT_EQ(files.items[0].GetInt("fid"), 0);
    std::string back;
    ASSERT_EQ(Receive(0, content.size(), &back), S_OK);
    EXPECT_EQ(back, content);
    AttributeBagHolder gone = TrackBag(0, content.size(), "song0.mp3");
    EXPECT_EQ(channel_->DeleteFile(0, gone), S_OK);
    EXPECT_TRUE(player->Files(0).empty());
  }
}

// A database list that ends before the size the player announced is cut short: it fails
// rather than report the files past the cut as gone.
TEST_F(PipeChannelTest, ADatabaseListEndingBeforeItsAnnouncedSizeFails) {
  auto player = Install("product_id=0x5202\nannounce_database_size=0x9000\n");
  ASSERT_EQ(Open(0x5202), S_OK);
  ASSERT_EQ(Send(16, Pattern(100, 1)), S_OK);
  CollectingVisitor files;
  EXPECT_EQ(channel_->EnumerateFiles(0, &files), E_END_OF_FILE);
  EXPECT_EQ(player->sessions(), 0);
}

TEST_F(PipeChannelTest, DatabaseEntriesKeepTheirFids) {
  auto player = Install("product_id=0x5202\n");
  ASSERT_EQ(Open(0x5202), S_OK);
  auto* db = dynamic_cast<KelChannelBraskenDatabase*>(channel_.get());
  ASSERT_NE(db, nullptr);
  for (uint32_t fid : {40u, 7u, 90u}) ASSERT_EQ(Send(fid, Pattern(100, fid)), S_OK);
  AttributeBagHolder gone = TrackBag(40, 100, "x.mp3");
  ASSERT_EQ(channel_->DeleteFile(0, gone), S_OK);
  CollectingVisitor files;
  ASSERT_EQ(channel_->EnumerateFiles(0, &files), S_OK);
  ASSERT_EQ(files.items.size(), 2u);
  EXPECT_EQ(files.items[0].GetInt("fid"), 7);
  EXPECT_EQ(files.items[1].GetInt("fid"), 90);
  EXPECT_EQ(files.items[0].GetString("rid"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(files.items[0].GetString("name"), "song7.mp3");
  std::string back;
  ASSERT_EQ(Receive(90, 100, &back), S_OK);
  EXPECT_EQ(back, Pattern(100, 90));
  CollectingVisitor other;
  EXPECT_EQ(channel_->EnumerateFiles(1, &other), E_NO_STORAGE);

  // An entry without rid marks has a 32-byte name and no rid; "source" reads back as "album".
  uint8_t entry[256] = {};
  KelPutLe32(entry, 0x110);
  std::memcpy(entry + 12, "a_rather_long_file_name_here.wma", 32);
  AttributeBagHolder bag;
  ASSERT_EQ(db->EntryToBag(bag.get(), entry), S_OK);
  EXPECT_EQ(bag.GetString("name"), "a_rather_long_file_name_here.wma");
  EXPECT_EQ(bag.get()->FindField("rid"), -1);
  EXPECT_EQ(bag.GetString("codec"), "wma");
  AttributeBagHolder source = TrackBag(3, 10, "b.mp3");
  source.SetString("source", "The Album");
  source.SetInt("year", 1999);
  std::vector<uint8_t> record(kKelFileRecordSize);
  ASSERT_EQ(db->BagToRecord(record.data(), source), S_OK);
  AttributeBagHolder read;
  ASSERT_EQ(db->RecordToBag(read.get(), record.data()), S_OK);
  EXPECT_EQ(read.GetString("album"), "The Album");
  EXPECT_EQ(read.GetInt("year"), 1999);
}

}  // namespace
}  // namespace ostak

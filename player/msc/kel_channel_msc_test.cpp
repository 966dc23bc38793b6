// Tests of the mass-storage channel: capability, codec and image-format words as token lists,
// the device and storage bags, the failure mapping after player operations, the index checks,
// the clock with daylight saving, the vendor commands, reset and the eject rule of the
// firmware upgrade, against virtual players.
#include "player/msc/kel_channel_msc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/streams.h"
#include "host/last_error.h"
#include "host/trace_sink.h"
#include "player/fid_list.h"
#include "player/storage_allocator.h"
#include "testing/scoped_virtual_players.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// Each capability row also pins the order of the tokens. In 0x000C0000 two bits are set, and the
// expected list has the two constant tokens first, then tuner_record and voice_record. Bits that
// add no token drop out silently, so an unknown bit never leaves an empty entry between the
// semicolons.
TEST(MscTokens, CapabilityCodecAndImageWords) {
  struct Case {
    uint32_t word;
    const char* capabilities;
  } capability_cases[] = {
      {0, ";firmware;rewrite_metadata;"},
      {0x00008000, ";firmware;rewrite_metadata;"},  // not a second time
      {0x80000000, ";firmware;rewrite_metadata;"},  // recovery is a key of its own
      {0x000C0000, ";firmware;rewrite_metadata;tuner_record;voice_record;"},
      {0x001FF800 | 0x80000000,
       ";firmware;rewrite_metadata;read_content;audible;utf8;file_replace;playlists;tuner_record;voice_record;"
       "album_art;"},
      {0x00000400, ";firmware;rewrite_metadata;"},  // a bit without a token
  };
  for (const Case& c : capability_cases) EXPECT_EQ(MscCapabilityTokens(c.word), c.capabilities) << std::hex << c.word;

  // The codec list has no constant tokens, so a zero word leaves the lone opening semicolon.
  EXPECT_EQ(MscCodecTokens(0), ";");
  EXPECT_EQ(MscCodecTokens(0x1FF), ";mp3;mp2;mp1;wma;acelp;wave-ima-adpcm;wave;vorbis;flac;");
  // Tokens follow the list order, not the bit order: mp1 belongs to bit 8, the highest of 0x1FF,
  // yet it stands third in the full list above.
  EXPECT_EQ(MscCodecTokens(0x101), ";mp3;mp1;");
  EXPECT_EQ(MscImageFormatTokens(0x1F), ";jpg;png;bmp;gif;tiff;");
  // Bits 1 and 4 pick the second and the fifth entry of the full list.
  EXPECT_EQ(MscImageFormatTokens(0x12), ";png;tiff;");
}

// Baseline description that the tests alter field by field. The versions hold one decimal digit
// per hex digit, so 0x0123 is shown as 1.23 and 0x0105 as 1.05. USB vendor 0x1234 is one for which
// no naming-scheme keys are produced, so tests that want them must set another vendor.
MscDeviceDescription Description() {
  MscDeviceDescription d;
  d.SetMainLetter('Q');
  d.AddDrive(MscDriveRecord('Q', "SER-0"));
  d.SetVendor("OSTAK");
  d.SetProduct("x17");
  d.SetIdentity(0x0000000100000002ull);
  d.SetProductId(0x7100);
  d.SetFirmwareVersion(0x0123);
  d.SetBootVersion(0x0105);
  d.SetUsbVendorId(0x1234);
  d.SetHardwareRevision(7);
  return d;
}

// Collects trace output for as long as it lives and keeps it off stderr. Destruction installs an
// empty sink and turns stderr on whatever was set before, so two recorders must not overlap.
class TraceRecorder {
 public:
  TraceRecorder() {
    host::SetTraceToStderr(false);
    // The sink captures this object, so it has to be removed before the members go away; the
    // destructor does that. The lock keeps a copy made by text() from meeting a half-done append.
    host::SetTraceSink([this](std::string_view t) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += t;
    });
  }
  ~TraceRecorder() {
    host::SetTraceSink({});
    host::SetTraceToStderr(true);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(MscDeviceInfo, KeysOfTheDeviceBag) {
  MscDeviceDescription d = Description();
  // Bit 31 sets the recovery key and gives no token, while 0x4000 gives utf8. The codec mask 0x11
  // has bits 0 and 4, which are mp3 and wave.
  d.SetCapabilities(0x80004000);
  d.SetCodecMask(0x11);
  // Device info comes from the description alone here: no database is passed and no virtual player
  // is installed behind drive Q.
  KelChannelMsc channel(d, nullptr);
  AttributeBagHolder info;
  ASSERT_EQ(channel.GetDeviceInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("name"), "x17");
  EXPECT_EQ(info.GetString("manufacturer"), "OSTAK");
  EXPECT_EQ(info.GetString("serial"), "0000000100000002");
  int32_t length = 0;
  const uint8_t* raw = info->GetBinary("serial_raw", &length);
  // The raw serial is the 16 hex characters of the text form without a terminating zero, not the
  // eight bytes of the identity. The comparison therefore has to pass the length.
  ASSERT_EQ(length, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 16), "0000000100000002");
  EXPECT_EQ(info.GetString("firmware_version"), "1.23");
  EXPECT_EQ(info.GetString("boot_version"), "1.05");
  EXPECT_EQ(info.GetInt("boot_version_bcd"), 0x0105);
  EXPECT_EQ(info.GetInt("device_id"), 0x7100);
  EXPECT_EQ(info.GetInt("device_generation"), 1);
  EXPECT_EQ(info.GetInt("recovery"), 1);
  EXPECT_EQ(info.GetString("capabilities"), ";firmware;rewrite_metadata;utf8;");
  EXPECT_EQ(info.GetString("codecs"), ";mp3;wave;");
  // The description sets no image formats, and the keys about images are then left out of the bag
  // instead of being stored empty.
  EXPECT_EQ(info->FindField("image_formats"), -1);
  EXPECT_EQ(info->FindField("preferred_image_width"), -1);
  EXPECT_EQ(info.GetInt("max_playlist_name"), 260);
  EXPECT_EQ(info.GetString("connection_type"), "msc");
  EXPECT_EQ(info.GetInt("hwrev"), 7);
  int32_t pid = 0;
  EXPECT_EQ(channel.GetProductId(&pid), S_OK);
  EXPECT_EQ(pid, 0x7100);
}

// The expected version string reads as 8, the class in two digits, the four firmware digits and
// 00. Class 9 with firmware 0x0110 gives 8 09 0110 00. The second row shows that a class without a
// prefix is ignored: the class is given as 5, but the string carries 10 from the table.
TEST(MscDeviceInfo, NamingSchemeKeys) {
  struct Case {
    uint32_t vendor_id, product_id;
    const char* prefix;
    uint32_t device_class, firmware;
    const char* vns_prefix;  // nullptr: no naming-scheme keys
    const char* vns_version;
    bool traced;
  } cases[] = {
      {0x045A, 0x503E, "", 0, 0x0123, "XQC", "808012300", false},     // fallback table
      {0x045A, 0x5224, "", 5, 0x1234, "XQF", "810123400", false},     // class 0 or prefix empty: table
      {0x045A, 0x7100, "XQZ", 9, 0x0110, "XQZ", "809011000", false},  // the player's own
      {0x045A, 0x5040, "", 0, 0x0110, nullptr, nullptr, true},        // nothing known
      {0x1234, 0x503E, "", 0, 0x0110, nullptr, nullptr, false},       // another vendor: not looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor_id << "/" << c.product_id);
    MscDeviceDescription d = Description();
    d.SetUsbVendorId(c.vendor_id);
    d.SetProductId(c.product_id);
    d.SetNamingPrefix(c.prefix);
    d.SetNamingClass(c.device_class);
    d.SetFirmwareVersion(c.firmware);
    KelChannelMsc channel(d, nullptr);
    // A new recorder for every row, made before the call under test, so that text left by one row
    // cannot satisfy the next.
    TraceRecorder trace;
    AttributeBagHolder info;
    ASSERT_EQ(channel.GetDeviceInfo(&info), S_OK);
    if (c.vns_prefix) {
      EXPECT_EQ(info.GetString("vns_prefix"), c.vns_prefix);
      EXPECT_EQ(info.GetString("vns_version"), c.vns_version);
    } else {
      EXPECT_EQ(info->FindField("vns_prefix"), -1);
      EXPECT_EQ(info->FindField("vns_version"), -1);
    }
    // Comparing the search result with the flag checks both directions: the message must appear in
    // the row that expects it and be absent from the others. The ID in the text is the product ID
    // of the fourth row in hex.
    EXPECT_EQ(trace.text().find("NO VNS INFORMATION FOR PLAYER ID 5040. THIS IS VERY VERY BAD.") != std::string::npos,
              c.traced);
  }
}

// A channel over a virtual player, described the way the finder would.
class MscChannelTest : public ::testing::Test {
 protected:
  // Installs one virtual player from INI text, with the given keys appended to its section, and
  // builds a matching description. The letters and serials are read back from the player, because
  // it, and not the test, decides them. Each call replaces set_ and player_, so a test that loops
  // over rows gets a new player every time.
  std::unique_ptr<KelChannelMsc> Open(const std::string& keys, uint32_t drives = 1) {
    set_ = players_.Install("[p]\nidentity=0000000100000002\ndrives=" + std::to_string(drives) + "\n" + keys);
    player_ = set_->Find("p");
    MscDeviceDescription d = Description();
    const std::vector<char> letters = player_->letters();
    d.SetMainLetter(letters.at(0));
    d.SetUsbVendorId(0x045A);
    std::vector<MscDriveRecord> records;
    for (uint32_t lun = 0; lun < letters.size(); ++lun) {
      records.emplace_back(letters[lun], player_->DriveSerial(lun));
      // StorageBags expects this text as the storage name, so the two have to change together.
      records.back().SetSecondName("Drive " + std::to_string(lun));
    }
    // Replaces the drive Q record that Description() put in; otherwise the channel would show one
    // storage too many.
    d.SetDrives(records);
    return std::make_unique<KelChannelMsc>(d, nullptr);
  }

  // Declared first and so destroyed last: the shared pointers below are released before the
  // installation itself ends.
  test_support::ScopedVirtualPlayers players_{"channel"};
  std::shared_ptr<host::VirtualPlayerSet> set_;
  std::shared_ptr<host::VirtualPlayer> player_;
};

// The two operations run in this order on one channel, and the expected results depend on it. With
// busy_opens=1 the vendor command uses up the single busy open and answers E_BUSY, so the Format
// after it succeeds.
TEST_F(MscChannelTest, FailureMapping) {
  struct Case {
    const char* name;
    std::string keys;
    bool vanish;
    HRESULT command;  // VendorCommand145
    HRESULT format;   // Format of storage 0
  } cases[] = {
      {"answering player", "", false, S_OK, S_OK},
      {"held elsewhere for one open", "busy_opens=1\n", false, E_BUSY, S_OK},
      {"gone", "", true, E_PLAYER_GONE, E_PLAYER_GONE},
      {"no rights: the probe fails too", "unprivileged=1\n", false, E_PLAYER_GONE, S_OK},
      {"volume in use: the player still answers", "in_use=1\n", false, S_OK, E_FAIL},
  };
  // Never read; it only keeps the traces of the expected failures off stderr.
  TraceRecorder quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Open(c.keys);
    // Has to follow Open, which still needs the player's letters and serials to describe it.
    if (c.vanish) player_->Vanish();
    EXPECT_EQ(channel->VendorCommand145(5), c.command);
    EXPECT_EQ(channel->Format(0, nullptr), c.format);
    // rfind with position 0 answers 0 when the keys begin with the word, so the negation means
    // "starts with unprivileged". That player counts as gone although its Format succeeded, while
    // the one with a volume in use stays ready although its Format failed.
    EXPECT_EQ(channel->GetState(), c.vanish || !c.keys.rfind("unprivileged", 0) ? kChannelGone : kChannelReady);
  }
}

TEST_F(MscChannelTest, IndexChecksComeFirst) {
  auto channel = Open("", 2);
  AttributeBagHolder info;
  EXPECT_EQ(channel->GetStorageInfo(2, &info), E_OUT_OF_RANGE);
  // The low 16 bits of 0x10002 are 2, one past the last of the two drives. 0x10001 further down is
  // reduced to 1 and passes.
  EXPECT_EQ(channel->Format(0x10002, nullptr), E_OUT_OF_RANGE);
  EXPECT_EQ(channel->VendorCommand117(1, 4001, 2), E_OUT_OF_RANGE);
  // The refused calls above must not have reached the player; 4000 is the highest second argument
  // that does.
  EXPECT_TRUE(player_->vendor_calls().empty());
  EXPECT_EQ(channel->VendorCommand117(1, 4000, 2), S_OK);
  EXPECT_EQ(player_->vendor_calls().size(), 1u);
  EXPECT_EQ(channel->GetStorageInfo(0x10001, &info), S_OK);  // the low 16 bits count
  EXPECT_EQ(info.GetInt("storage_index"), 1);
  EXPECT_EQ(channel->Reserved26(0), E_NOTIMPL);
  EXPECT_EQ(channel->GetOwnerInfo(&info), E_NOTIMPL);
  EXPECT_EQ(channel->Claim(1), S_OK);
  EXPECT_EQ(channel->MountStorage(1), S_OK);
  EXPECT_EQ(channel->Authenticate("x"), S_OK);
}

TEST_F(MscChannelTest, StorageBags) {
  auto channel = Open("", 2);
  // Keeps each bag it is shown and gives back a preset answer, so one visitor serves for both the
  // accepting and the refusing run.
  struct Visitor : IChannelVisitor {
    bool Visit(AttributeBagHolder& item) override {
      bags.push_back(item);
      return answer;
    }
    std::vector<AttributeBagHolder> bags;
    bool answer = true;
  } visitor;
  ASSERT_EQ(channel->EnumerateStorages(&visitor), S_OK);
  ASSERT_EQ(visitor.bags.size(), 2u);
  // Refers into the vector, so it must not be used after bags.clear() below.
  const AttributeBagHolder& second = visitor.bags[1];
  EXPECT_EQ(second.GetInt("storage_index"), 1);
  EXPECT_EQ(second.GetInt("drive_letter"), player_->letters()[1]);
  EXPECT_EQ(second.GetString("serial"), player_->DriveSerial(1));
  EXPECT_EQ(second.GetString("name"), "Drive 1");
  EXPECT_EQ(second.GetInt("storage_type"), 0);
  EXPECT_GT(second->GetInt64("size_in_bytes"), 0);
  EXPECT_GT(second.GetInt("block_size"), 0);
  // Ties the three size keys together: the block count is the byte size divided by the block size.
  EXPECT_EQ(second->GetInt64("size_in_bytes") / second.GetInt("block_size"), second.GetInt("size_in_blocks"));
  EXPECT_EQ(second.GetInt("bad_in_blocks"), 0);

  visitor.answer = false;  // every storage is still visited; the last answer counts
  visitor.bags.clear();
  EXPECT_EQ(channel->EnumerateStorages(&visitor), S_FALSE);
  EXPECT_EQ(visitor.bags.size(), 2u);

  // A drive the host cannot query gives zero sizes and 512-byte blocks.
  player_->Vanish();
  AttributeBagHolder gone;
  // The call itself still succeeds for a missing drive, so a caller has to look at the sizes to
  // notice.
  ASSERT_EQ(channel->GetStorageInfo(0, &gone), S_OK);
  EXPECT_EQ(gone->GetInt64("size_in_bytes"), 0);
  EXPECT_EQ(gone.GetInt("block_size"), 512);
  EXPECT_EQ(gone.GetInt("size_in_blocks"), 0);
}

TEST_F(MscChannelTest, PlansFilesOnADriveAndMakesMassStorageFidLists) {
  auto channel = Open("", 2);
  std::unique_ptr<IStorageAllocator> allocator;
  EXPECT_EQ(channel->CreateStorageAllocator(2, &allocator), E_OUT_OF_RANGE);
  // A refused index must leave the output empty.
  EXPECT_EQ(allocator, nullptr);
  ASSERT_EQ(channel->CreateStorageAllocator(1, &allocator), S_OK);
  ASSERT_NE(dynamic_cast<MscStorageAllocator*>(allocator.get()), nullptr);
  AttributeBagHolder storage;
  ASSERT_EQ(channel->GetStorageInfo(1, &storage), S_OK);
  // Init takes its figures from the storage bag and has to come before the first AllocateFile.
  ASSERT_EQ(allocator->Init(storage), S_OK);
  AttributeBagHolder file;
  // Exactly three blocks of data, yet four are expected to be charged: one more than the content
  // fills. The free count below drops by the same four.
  file->SetInt64("length", 3 * storage->GetInt64("block_size"));
  uint32_t blocks = 0;
  EXPECT_EQ(allocator->AllocateFile(file, &blocks), S_OK);
  EXPECT_EQ(file.GetInt("fid"), 288);
  EXPECT_EQ(blocks, 4u);
  AttributeBagHolder planned;
  ASSERT_EQ(allocator->GetStorage(&planned), S_OK);
  // The plan is kept in the allocator's own figures; the bag passed to Init still shows the old
  // free count, which makes this comparison possible.
  EXPECT_EQ(planned->GetInt64("free_in_blocks"), storage->GetInt64("free_in_blocks") - 4);

  RefPtr<IFidList> list;
  ASSERT_EQ(channel->CreateFidList(&list), S_OK);
  ASSERT_NE(dynamic_cast<MscFidList*>(list.get()), nullptr);
  EXPECT_EQ(list->Count(), 0u);
}

TEST_F(MscChannelTest, ClockFollowsDaylightSaving) {
  const char* old_tz = getenv("TZ");
  // Copied at once, since setenv may invalidate what getenv returned. Afterwards old_tz is only
  // tested for null, which tells an unset variable from an empty one.
  const std::string saved = old_tz ? old_tz : "";
  // A POSIX rule: one hour ahead of UTC in winter and two in summer, so the test does not depend
  // on the host's zone. tzset makes the C library take the new value.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  auto channel = Open("");
  const int64_t winter = 1700000000;  // November 2023
  const int64_t summer = 1690000000;  // July 2023
  ASSERT_EQ(channel->SetClockFromLocalTime(winter), S_OK);
  // The first clock value is local time and the second stays UTC: 1700000000 becomes 1700003600 in
  // winter, and 1690000000 becomes 1690007200 in summer.
  EXPECT_EQ(player_->clock_first(), static_cast<uint32_t>(winter + 3600));
  EXPECT_EQ(player_->clock_second(), static_cast<uint32_t>(winter));
  ASSERT_EQ(channel->SetClockFromLocalTime(summer), S_OK);
  EXPECT_EQ(player_->clock_first(), static_cast<uint32_t>(summer + 7200));
  EXPECT_EQ(player_->clock_second(), static_cast<uint32_t>(summer));
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalClockValue(summer), summer);
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(MscChannelTest, VendorCommandsAndReset) {
  auto channel = Open("counter_seconds=7200\n");
  int32_t minutes = 0;
  EXPECT_EQ(channel->GetCounterMinutes(&minutes), S_OK);
  EXPECT_EQ(minutes, 120);
  std::vector<uint32_t> words;
  EXPECT_EQ(channel->GetWordList(&words), S_OK);
  // The second word differs from the firmware version 0x0123 in Description(), so the list comes
  // from the player and not from the description.
  EXPECT_EQ(words, (std::vector<uint32_t>{0x7100, 0x0110}));
  AttributeBagHolder battery, disk, buttons;
  EXPECT_EQ(channel->GetBatteryInfo(&battery), S_OK);
  EXPECT_EQ(battery.GetInt("voltage"), 3900);
  EXPECT_EQ(channel->GetDiskInfo(&disk), S_OK);
  EXPECT_EQ(channel->GetButtonInfo(&buttons), S_OK);
  EXPECT_EQ(channel->SendText("hello", 9), S_OK);
  EXPECT_EQ(channel->VendorCommand119(0x1234, 0x56), S_OK);
  EXPECT_EQ(channel->VendorCommand146(1, 2), S_OK);
  EXPECT_EQ(channel->RunMemoryTest(3, 4), S_OK);
  EXPECT_EQ(channel->Commit(0), S_OK);
  const auto calls = player_->vendor_calls();
  // Guards the unsigned subtractions below, which would wrap on a shorter list.
  ASSERT_GE(calls.size(), 4u);
  // Counted from the end: SendText is command 142 and 119 follows it. That leaves two entries for
  // the three calls after it, so not every one of them sends a vendor command.
  EXPECT_EQ(calls[calls.size() - 4].command, 142u);
  EXPECT_EQ(calls[calls.size() - 3].command, 119u);
  EXPECT_EQ(calls[calls.size() - 3].first, 0x1234u);

  const fs::path root = player_->DriveRoot(0);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before the reset.
  std::ofstream(root / ".PLAYING") << "x";
  std::ofstream(root / ".SETTINGS") << "y";
  std::ofstream(root / "song.mp3") << "z";
  EXPECT_EQ(channel->ResetSettings(), S_OK);
  EXPECT_EQ(player_->vendor_calls().back().command, 134u);
  EXPECT_FALSE(fs::exists(root / ".PLAYING"));
  EXPECT_FALSE(fs::exists(root / ".SETTINGS"));
  EXPECT_TRUE(fs::exists(root / "song.mp3"));
}

TEST_F(MscChannelTest, UpgradeEjectsOnlyWithoutBufferFlags) {
  // 24581 bytes, deliberately not a multiple of 8192, so that the transfer has a remainder of five
  // bytes.
  const std::string image(3 * 8192 + 5, '\x5A');
  struct Case {
    std::string keys;
    uint32_t flags;
    HRESULT expected;
    bool ejected;
  } cases[] = {
      {"", 3, S_OK, true},
      {"buffer_id=1\n", 0x08, S_OK, false},
      {"buffer_id=2\n", 0x20, S_OK, false},
      {"in_use=1\n", 3, E_PLAYER_IN_USE, false},
  };
  TraceRecorder quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto channel = Open(c.keys);
    // Built anew for each row, so every upgrade reads the image from its start.
    MemoryDataSource source(image.data(), image.size());
    EXPECT_EQ(channel->UpgradeFirmware(&source, c.flags, nullptr), c.expected);
    // An ejected player is no longer present. The refused upgrade in the last row must leave it in
    // place as well.
    EXPECT_EQ(player_->present(), !c.ejected);
  }
  auto channel = Open("");
  EXPECT_EQ(channel->UpgradeFirmware(nullptr, 3, nullptr), E_BAD_PARAMETER);
}

}  // namespace
}  // namespace ostak

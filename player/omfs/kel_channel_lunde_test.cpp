// Tests of the OMFS-disk player channel's device side: storage and device information, format
// keeping the settings files, settings reset, the counter word, the raw boot-image write and
// its bounds, and the firmware package install with every refusal before the disk is touched.
#include "player/omfs/kel_channel_lunde.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/omfs/lunde_package.h"
#include "testing/player/lunde_test_player.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

using lunde_test::FakePlayer;
using lunde_test::OpenChannel;
using lunde_test::SectorWrites;

// Reads a test file from the "lunde" directory under OSTAK_TEST_DATA_DIR as raw bytes.
std::string Package(const char* name) {
  return test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/lunde/" + name);
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed read the
// test goes on with whatever the string holds, and the path in the message tells which file it
// was.
std::string ReadVolume(MemoryVolume* v, const std::string& path) {
  std::string bytes;
  EXPECT_EQ(v->ReadFile(path, &bytes), S_OK) << path;
  return bytes;
}

TEST(KelChannelLundeInfo, StorageTextOrVolumeFigures) {
  struct Case {
    const char* text;
    uint32_t block_size;  // of the volume
    uint64_t total, free_by_cluster;
    // Worked figures: 1000 blocks of 512 make 512000 bytes. 3000 free clusters less the 2560 kept
    // back leave 440 free and 10000 - 440 = 9560 used. 2000 free is below the reserve, so free
    // stops at 0 instead of going negative.
    int64_t size_bytes, free_blocks, used_blocks;
    const char* name;
    int mounts;
  };
  const Case cases[] = {
      // The controller's figures stand; the disk is not touched.
      {"block_size=512\nsize_in_blocks=1000\nfree_in_blocks=10\nname=Inner\n", 8192, 1, 1, 512000, 10, 0, "Inner", 0},
      // No block size: the volume's, with 10 MiB kept back (2560 blocks of 4096).
      {"name=Drive\n", 4096, 10000, 2000, 40960000, 0, 10000, "Drive", 1},
      {"", 4096, 10000, 3000, 40960000, 440, 9560, "Hard disk", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakePlayer player;
    player.storage_text = c.text;
    VolumeStorageInfo space;
    space.block_size = c.block_size;
    space.total_blocks = c.total;
    space.free_blocks_by_cluster = c.free_by_cluster;
    player.omfs->SetStorageInfo(space);
    auto channel = OpenChannel(&player);
    AttributeBagHolder bag;
    ASSERT_EQ(channel->GetStorageInfo(0, &bag), S_OK);
    EXPECT_EQ(bag->GetInt64("size_in_bytes"), c.size_bytes);
    EXPECT_EQ(bag->GetInt64("free_in_blocks"), c.free_blocks);
    // The first row's used count is a filler: used blocks are compared only where the volume was
    // mounted.
    if (c.mounts) {
      EXPECT_EQ(bag->GetInt64("used_in_blocks"), c.used_blocks);
    }
    EXPECT_EQ(bag.GetString("name"), c.name);
    EXPECT_EQ(player.mounts, c.mounts);
  }
  FakePlayer player;
  auto channel = OpenChannel(&player);
  AttributeBagHolder bag;
  // Storage 0 is the only index these tests accept; 1 is out of range.
  EXPECT_EQ(channel->GetStorageInfo(1, &bag), E_OUT_OF_RANGE);
}

TEST(KelChannelLundeInfo, DeviceInfoGenerationAndRecovery) {
  {
    // Recovery: "firmware" is a capability and the database is not read.
    FakePlayer player;
    player.device_text = "name=Disk\ncapabilities=playlists\nrecovery=1\nserial=77\n";
    // With the database file gone, an attempt to read the generation from it could not pass
    // unnoticed.
    player.omfs->Remove("var/smalldb");
    auto channel = OpenChannel(&player);
    AttributeBagHolder bag;
    ASSERT_EQ(channel->GetDeviceInfo(&bag), S_OK);
    EXPECT_TRUE(TokenListContains(bag.GetString("capabilities"), "firmware"));
    EXPECT_TRUE(TokenListContains(bag.GetString("capabilities"), "playlists"));
    EXPECT_EQ(bag.GetInt("device_id"), 0x5210);
    // The device text's "serial" is answered under "serial_raw".
    EXPECT_EQ(bag.GetString("serial_raw"), "77");
    EXPECT_EQ(player.mounts + player.rebuilds, 0);
    // The field itself has to be missing; a generation of 0 would not do.
    EXPECT_EQ(bag->FindField("device_generation"), -1);
  }
  {
    // The database's time stands for the generation.
    FakePlayer player;
    player.omfs->SetEntryTime("var/smalldb", 1234567);
    auto channel = OpenChannel(&player);
    AttributeBagHolder bag;
    ASSERT_EQ(channel->GetDeviceInfo(&bag), S_OK);
    EXPECT_EQ(bag->GetInt64("device_generation"), 1234567);
    EXPECT_EQ(bag.GetInt("device_generation_is_from_fs"), 1);
    EXPECT_FALSE(TokenListContains(bag.GetString("capabilities"), "firmware"));
    // Taking the generation from the file system leaves the database open on the channel, unlike
    // the recovery case above.
    EXPECT_NE(channel->database(), nullptr);
  }
  {
    FakePlayer player;
    // A generation given by the device itself wins over the database's time, so no mount is
    // needed.
    player.device_text = "device_generation=99\n";
    auto channel = OpenChannel(&player);
    AttributeBagHolder bag;
    ASSERT_EQ(channel->GetDeviceInfo(&bag), S_OK);
    EXPECT_EQ(bag.GetInt("device_generation"), 99);
    EXPECT_EQ(bag.GetInt("device_generation_is_from_device"), 1);
    EXPECT_EQ(player.mounts, 0);
  }
}

TEST(KelChannelLundeInfo, ControllerOperations) {
  FakePlayer player;
  auto channel = OpenChannel(&player);
  AttributeBagHolder battery, buttons;
  ASSERT_EQ(channel->GetBatteryInfo(&battery), S_OK);
  EXPECT_EQ(battery.GetInt("level"), 80);
  ASSERT_EQ(channel->GetButtonInfo(&buttons), S_OK);
  EXPECT_EQ(buttons.GetInt("rotary_anticlockwise"), 7);
  // The two times differ so that swapped arguments would show: local time comes first, UTC second.
  ASSERT_EQ(channel->SetClock(100, 200), S_OK);
  EXPECT_EQ(player.clock_local, 100u);
  EXPECT_EQ(player.clock_utc, 200u);
  ASSERT_EQ(channel->SendText("hello", 1), S_OK);
  EXPECT_EQ(player.shown_text, "hello");
  struct State {
    HRESULT answer;
    int32_t state;
  };
  // The same channel serves all three answers, so the state has to be asked of the player on each
  // call and not remembered. A failure other than E_PLAYER_GONE, here E_FAIL, gives kChannelError.
  for (const State& s :
       {State{S_OK, kChannelReady}, State{E_PLAYER_GONE, kChannelGone}, State{E_FAIL, kChannelError}}) {
    player.state_result = s.answer;
    EXPECT_EQ(channel->GetState(), s.state);
  }
}

TEST(KelChannelLundeSessions, CloseReleasesTheBusAndIgnoresAFailedRelease) {
  FakePlayer player;
  auto channel = OpenChannel(&player);
  ASSERT_EQ(channel->MountStorage(1), S_OK);
  EXPECT_TRUE(channel->bus_claimed());
  EXPECT_EQ(player.mounted_selectors, std::vector<uint32_t>{kPartitionOmfs});
  player.release_result = E_FAIL;
  // The release is made to fail on purpose, so the trace is kept off stderr for this one call. The
  // check between the two switches is an EXPECT, so the trace is switched on again even if it
  // fails.
  host::SetTraceToStderr(false);
  // Mounting 0 ends the session. The failed release is not passed on, and the claim, the volume
  // and the block access are all dropped all the same.
  EXPECT_EQ(channel->MountStorage(0), S_OK);
  host::SetTraceToStderr(true);
  EXPECT_FALSE(channel->bus_claimed());
  EXPECT_EQ(channel->volume(), nullptr);
  EXPECT_EQ(channel->block_io(), nullptr);
  EXPECT_EQ(player.releases, 1);
}

TEST(KelChannelLundeFormat, KeepsTheSettingsFilesOnly) {
  FakePlayer player;
  player.omfs->AddFile("var/config.ini", "[player]\nvolume=7\n");
  player.omfs->AddFile("var/state", "");
  player.omfs->AddFile("var/dynamic3", "three");
  player.omfs->AddFile("var/dynamic0", "not kept");
  player.omfs->AddFile("fids0/_00000/200", "music");
  auto channel = OpenChannel(&player);
  ASSERT_EQ(channel->Format(0, nullptr), S_OK);
  EXPECT_EQ(player.formats, std::vector<uint32_t>{kFormatOmfs});
  // The comparison is exact, so it also shows that the music, "var/dynamic0" and the empty
  // "var/state" are not written back.
  EXPECT_EQ(player.omfs->Paths(), (std::vector<std::string>{"var/", "var/config.ini", "var/dynamic3"}));
  EXPECT_EQ(ReadVolume(player.omfs.get(), "var/config.ini"), "[player]\nvolume=7\n");
  // An argument of 1 answers E_FAIL here, whereas GetStorageInfo answers E_OUT_OF_RANGE for it.
  EXPECT_EQ(channel->Format(1, nullptr), E_FAIL);
  // A failed format is answered and nothing is written back.
  player.format_results[kFormatOmfs] = E_CORRUPT_DATA;
  EXPECT_EQ(channel->Format(0, nullptr), E_CORRUPT_DATA);
}

// The reset tries all six files whatever happens to one of them. A missing file turns the answer
// into S_FALSE, and a removal failure outranks that: in the last row "var/config.ini" is missing
// and "var/dynamic3" fails, and the failure is answered.
TEST(KelChannelLundeSettings, ResetSettings) {
  const char* const all[] = {"var/config.ini", "var/state",    "var/dynamic0",
                             "var/dynamic1",   "var/dynamic3", "var/dynamic4"};
  struct Case {
    const char* missing;      // a settings file the player lacks
    const char* fail_remove;  // a settings file whose removal fails
    HRESULT result;
  };
  const Case cases[] = {
      {nullptr, nullptr, S_OK},
      {"var/dynamic4", nullptr, S_FALSE},
      {"var/state", nullptr, S_FALSE},
      {nullptr, "var/dynamic1", E_ACCESSDENIED},
      {"var/config.ini", "var/dynamic3", E_ACCESSDENIED},  // the later file's failure first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing ? c.missing : c.fail_remove ? c.fail_remove : "all");
    FakePlayer player;
    for (const char* f : all) {
      if (!c.missing || std::string(c.missing) != f) player.omfs->AddFile(f, "x");
    }
    if (c.fail_remove) player.omfs->SetFault(MemoryVolumeOp::kRemove, c.fail_remove, E_ACCESSDENIED);
    player.state_words[0] = 55;
    auto channel = OpenChannel(&player);
    EXPECT_EQ(channel->ResetSettings(), c.result);
    // The counter word is cleared in every row, even when a removal fails.
    EXPECT_EQ(player.state_words[0], 0u);
    for (const char* f : all) {
      // The file whose removal fails is left out of the check; each other one must be gone,
      // including those listed after it.
      if (!c.fail_remove || std::string(c.fail_remove) != f) {
        EXPECT_FALSE(player.omfs->Exists(f)) << f;
      }
    }
  }
}

TEST(KelChannelLundeSettings, CounterMinutes) {
  FakePlayer player;
  player.state_words[0] = 4321;
  auto channel = OpenChannel(&player);
  int32_t minutes = -1;
  ASSERT_EQ(channel->GetCounterMinutes(&minutes), S_OK);
  EXPECT_EQ(minutes, 4321);
  FakePlayer unmountable;
  unmountable.mount_result = E_FAIL;
  auto other = OpenChannel(&unmountable);
  minutes = -1;
  // S_FALSE counts as success, so callers must compare with S_OK before using the minutes. The -1
  // set beforehand shows that the output is left alone.
  EXPECT_EQ(other->GetCounterMinutes(&minutes), S_FALSE);
  EXPECT_EQ(minutes, -1);
}

TEST(KelChannelLundeFirmware, RawImageBounds) {
  struct Case {
    size_t size;
    HRESULT result;
  };
  // The largest image is 0xFFFE00 bytes, which is 16 MiB less one sector of 512; one byte more is
  // refused.
  for (const Case& c : {Case{0xFFFE00, S_OK}, Case{0xFFFE01, E_OUT_OF_RANGE}, Case{5000, S_OK}}) {
    SCOPED_TRACE(c.size);
    FakePlayer player;
    auto channel = OpenChannel(&player);
    const std::string image = test_support::NonZeroImage(c.size);
    MemoryDataSource source(image.data(), image.size());
    EXPECT_EQ(channel->WriteRawFirmware(&source, 0, nullptr), c.result);
    if (Failed(c.result)) {
      // Refused before the disk is touched.
      EXPECT_EQ(player.claims, 0);
      EXPECT_EQ(SectorWrites(player), 0u);
      continue;
    }
    // The image is written in steps of 0x8000 bytes, or 64 sectors, rounded up. 5000 bytes take
    // one step, 64 sectors; 0xFFFE00 bytes take 512 steps, 32768 sectors.
    const uint32_t sectors = static_cast<uint32_t>((c.size + 0x7FFF) / 0x8000 * 64);
    const std::vector<uint8_t> disk = player.disk->ReadImage(2, sectors);
    EXPECT_EQ(std::string(disk.begin(), disk.begin() + c.size), image);
    // The rest of the last step is zeros, for the small image bytes 5000 to 32767.
    EXPECT_TRUE(std::all_of(disk.begin() + c.size, disk.end(), [](uint8_t b) { return b == 0; }));
    // The image starts at sector 2; the two sectors before it must not receive any of it.
    EXPECT_EQ(player.disk->ReadImage(0, 2), std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(player.claims, 1);
    EXPECT_EQ(player.finishes, 1);
    EXPECT_FALSE(channel->bus_claimed());
  }
}

// Fixture for package installs: a player that reports the "firmware" capability and has a marker
// file on its system volume, which a format of that volume would remove.
class KelChannelLundeUpgrade : public testing::Test {
 protected:
  void SetUp() override {
    player_.device_text = "capabilities=;firmware;playlists;\n";
    player_.system->AddFile("old/marker", "old system");
    channel_ = OpenChannel(&player_);
  }
  HRESULT Install(const std::string& package, uint32_t flags = 0) {
    StringStream image(package);
    return channel_->UpgradeFirmware(&image, flags, nullptr);
  }
  // The fake player's counts run on through a test, so this holds only until the first install
  // that gets as far as formatting.
  void ExpectUntouched() {
    EXPECT_TRUE(player_.formats.empty());
    EXPECT_EQ(player_.claims, 0);
    EXPECT_EQ(SectorWrites(player_), 0u);
    EXPECT_TRUE(player_.system->Exists("old/marker"));
  }
  // Declared before the channel so that it is destroyed after it: members go in reverse order.
  FakePlayer player_;
  std::unique_ptr<KelChannelLunde> channel_;
};

TEST_F(KelChannelLundeUpgrade, InstallsTheSystemTreeAndTheBootImage) {
  ASSERT_EQ(Install(Package("good.pkg"), 1), S_OK);
  EXPECT_EQ(player_.formats, std::vector<uint32_t>{kFormatSystem});
  EXPECT_EQ(player_.system->Paths(), (std::vector<std::string>{"bin/", "bin/player", "etc/", "etc/version"}));
  EXPECT_EQ(ReadVolume(player_.system.get(), "etc/version"), "ostak test system 1.0\n");
  const std::string boot = Package("good_firmware.lok");
  // Reads 64 sectors, 32768 bytes, so the boot image in the test data must not be larger than that
  // for the comparison below to stay within the buffer.
  const std::vector<uint8_t> disk = player_.disk->ReadImage(2, 64);
  EXPECT_EQ(std::string(disk.begin(), disk.begin() + boot.size()), boot);
  EXPECT_EQ(player_.finishes, 1);
  EXPECT_EQ(player_.omfs->check_count(), 1);  // flags bit 0
  EXPECT_FALSE(channel_->bus_claimed());
}

TEST_F(KelChannelLundeUpgrade, RefusesBadPackagesBeforeTouchingTheDisk) {
  struct Case {
    const char* file;
    HRESULT result;
  };
  // The two answers match CheckLundePackage: E_BAD_FILE_TYPE when the first header lacks the tar
  // mark, E_CORRUPT_DATA when the "system" directory or a usable "firmware/firmware.lok" is
  // missing or a member runs past the end.
  const Case cases[] = {
      {"not_tar.pkg", E_BAD_FILE_TYPE},  {"plain_tar.pkg", E_BAD_FILE_TYPE},  // never written raw
      {"no_system.pkg", E_CORRUPT_DATA}, {"no_boot.pkg", E_CORRUPT_DATA},    {"truncated.pkg", E_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Install(Package(c.file)), c.result) << c.file;
    ExpectUntouched();
  }
  // A package larger than the system partition and a boot image is not even read.
  const char byte = 0;
  // The source claims a length far beyond its single byte, so the size must be refused before any
  // reading.
  MemoryDataSource huge(&byte, kLundeMaxPackage + 1);
  EXPECT_EQ(channel_->UpgradeFirmware(&huge, 0, nullptr), E_OUT_OF_RANGE);
  ExpectUntouched();
}

TEST_F(KelChannelLundeUpgrade, NeedsFirmwareMode) {
  // The text changes after SetUp opened the channel, so the mode has to be looked up at the time
  // of the install.
  player_.device_text = "capabilities=;playlists;\nrecovery=0\n";
  EXPECT_EQ(Install(Package("good.pkg")), E_NOT_FIRMWARE_MODE);
  ExpectUntouched();
  // Recovery alone is enough, without a "firmware" capability in the text.
  player_.device_text = "recovery=1\n";
  EXPECT_EQ(Install(Package("good.pkg")), S_OK);
}

TEST_F(KelChannelLundeUpgrade, NeverFallsBackToFormattingTheWholeDisk) {
  player_.format_results[kFormatSystem] = MakeResult(0xC004A01D);
  player_.omfs->AddFile("fids0/_00000/200", "music");
  EXPECT_EQ(Install(Package("good.pkg")), MakeResult(0xC004A01D));
  // One entry means that no other format was tried after the failure. ExpectUntouched does not fit
  // here, as the attempt itself is recorded.
  EXPECT_EQ(player_.formats, std::vector<uint32_t>{kFormatSystem});
  EXPECT_TRUE(player_.omfs->Exists("fids0/_00000/200"));
  EXPECT_EQ(SectorWrites(player_), 0u);
}

TEST_F(KelChannelLundeUpgrade, KeyIsASetting) {
  // Another key: the package deciphers to no tar archive and is refused.
  SetLundePackageKeyText("00112233445566778899aabbccddeeff");
  EXPECT_EQ(Install(Package("good.pkg")), E_BAD_FILE_TYPE);
  // A text that is not 32 hex digits is an error; it does not fall back to the built-in key.
  SetLundePackageKeyText("not a key");
  EXPECT_EQ(Install(Package("good.pkg")), E_BAD_PARAMETER);
  ExpectUntouched();
  // The environment setting, here the default's own value.
  SetLundePackageKeyText("");
  setenv(kLundePackageKeyVariable, "6F7374616B2D6C756E64652D706B6731", 1);
  EXPECT_EQ(Install(Package("good.pkg")), S_OK);
  unsetenv(kLundePackageKeyVariable);
}

TEST(LundePackageKey, DefaultAndParsing) {
  TeaKey key{};
  // Relies on an empty key text and an unset variable, which is why the test above clears both.
  ASSERT_EQ(GetLundePackageKey(&key), S_OK);
  EXPECT_EQ(key, (TeaKey{0x6F737461, 0x6B2D6C75, 0x6E64652D, 0x706B6731}));
  // Eight digits fill one word, highest digit first.
  EXPECT_TRUE(ParseLundePackageKey("000000010000000200000003FFFFFFFF", &key));
  EXPECT_EQ(key, (TeaKey{1, 2, 3, 0xFFFFFFFF}));
  // Refused are an empty text, 31 digits, and 32 characters with one that is not a hex digit.
  for (const char* bad : {"", "0000000100000002000000030000000", "000000010000000200000003000000g0"}) {
    EXPECT_FALSE(ParseLundePackageKey(bad, &key)) << bad;
  }
}

}  // namespace
}  // namespace ostak

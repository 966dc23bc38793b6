// End-to-end tests of the SCSI transport against the virtual x17 players: enumeration of one
// and two players through OSTAK_VIRTUAL_PLAYERS, the firmware image arriving byte for byte,
// and every fault switch of the virtual player giving its clear result code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/last_error.h"
#include "testing/scoped_virtual_players.h"
#include "transport/scsi/scsi_access.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

using test_support::NonZeroImage;
using test_support::ReadFileBytes;

// A read-only stream over a string it does not own: the string must outlive the stream. The calls
// that would change the data, and the relative seek, answer E_NOTIMPL.
class ImageStream : public ISeekableStream {
 public:
  explicit ImageStream(const std::string& bytes) : bytes_(bytes) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    // The subtraction cannot wrap, because Read and Seek both keep pos_ at or below the size. With
    // 8193 bytes, reads of 8192 return 8192, then 1, then 0.
    const uint64_t n = std::min<uint64_t>(length, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, static_cast<char*>(dst));
    pos_ += n;
    *count = static_cast<uint32_t>(n);
    // S_FALSE with a count of 0 marks the end of the stream; a short read that still brought bytes
    // is S_OK.
    return n ? S_OK : S_FALSE;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Tell(uint64_t* p) override { return *p = pos_, S_OK; }
  // A target past the end is cut to the size, so seeking to 9000 in 8193 bytes lands on 8193 and
  // the next Read reports the end.
  HRESULT Seek(uint64_t p) override { return pos_ = std::min<uint64_t>(p, bytes_.size()), S_OK; }
  HRESULT SeekBy(int64_t) override { return E_NOTIMPL; }
  HRESULT GetSize(uint64_t* s) override { return *s = bytes_.size(), S_OK; }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }

 private:
  const std::string& bytes_;
  uint64_t pos_ = 0;
};

// Keeps the number of calls and the latest values only, which is enough to tell one report per
// block from a single report at the end.
class CountingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    ++calls;
    last_done = done;
    last_total = total;
    return S_OK;
  }
  int calls = 0;
  uint32_t last_done = 0, last_total = 0;
};

// The players keep whole blocks (trim_firmware=0): what arrived must be the image followed by
// the zero padding of its last block, nothing more.
void ExpectReceived(const host::VirtualPlayer& player, const std::string& image) {
  const std::string got = ReadFileBytes(player.config().received_firmware);
  // Rounds up to whole 8192-byte blocks: 8192 bytes stay 8192, while 8193 become 16384.
  const size_t padded = (image.size() + 8191) / 8192 * 8192;
  // A failed ASSERT leaves this helper only, not the test that called it; it also keeps the
  // comparisons below from running on a file of the wrong length.
  ASSERT_EQ(got.size(), padded);
  // The comparison is reduced to a bool so that a mismatch does not print the whole binary image.
  EXPECT_TRUE(got.compare(0, image.size(), image) == 0) << "received image differs";
  // When the image fills its last block the search starts at the end of the string and finds
  // nothing, so the check also holds without padding.
  EXPECT_EQ(got.find_first_not_of('\0', image.size()), std::string::npos) << "padding is not zero";
}

class ScsiVirtualPlayerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so players installed through players_ are not
  // shared between tests by this object.
  std::shared_ptr<host::VirtualPlayerSet> Install(const std::string& ini) { return players_.Install(ini); }
  test_support::ScopedVirtualPlayers players_{"scsi-vp"};
};

TEST_F(ScsiVirtualPlayerTest, TwoPlayersFromTheEnvironmentAndAByteExactWrite) {
  ASSERT_FALSE(players_.dir().empty());
  // The player with the higher identity is declared first: it gets the lower letters.
  ASSERT_FALSE(players_
                   .Declare("[big]\nidentity=0x0000000900000001\ndrives=2\nstorage_type=2\ntrim_firmware=0\n"
                            "[small]\nidentity=0000000102030405\nrevision=0120\n")
                   .empty());
  // The declarations have to be written before this call, which picks them up through the
  // environment instead of receiving the text as Install does.
  ASSERT_TRUE(host::InstallVirtualPlayersFromEnvironment());
  auto set = host::InstalledVirtualPlayers();
  ASSERT_TRUE(set);

  std::unique_ptr<ScsiAccess> access;
  ASSERT_EQ(CreateScsiAccess(&access), S_OK);
  std::vector<MscDeviceDescription> players;
  ASSERT_EQ(access->EnumerateDevices(&players), S_OK);
  // An ASSERT, because the indexing below needs both entries.
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0].GetIdentity(), 0x0000000102030405ull);  // identity order
  EXPECT_EQ(players[0].FormatIdentity(), "0000000102030405");
  EXPECT_EQ(players[0].GetRevision(), "0120");
  EXPECT_EQ(players[0].GetDrives().size(), 1u);
  EXPECT_EQ(players[1].GetIdentity(), 0x0000000900000001ull);
  ASSERT_EQ(players[1].GetDrives().size(), 2u);
  EXPECT_EQ(players[1].GetMainLetter(), players[1].GetDrives()[0].GetLetter());
  EXPECT_LT(players[1].GetDrives()[0].GetLetter(), players[1].GetDrives()[1].GetLetter());
  EXPECT_LT(players[1].GetMainLetter(), players[0].GetMainLetter());  // letters do not decide the order
  for (const MscDeviceDescription& p : players) {
    EXPECT_EQ(p.GetProductId(), 0x7100u);
    EXPECT_EQ(p.GetVendor(), "OSTAK");
    EXPECT_EQ(p.GetProduct(), "x17");
    EXPECT_EQ(access->ProbeDrive(p.GetMainLetter()), S_OK);
  }
  EXPECT_EQ(players[1].GetDrives()[1].GetStorageType(), 2u);

  // One exact block, one byte more than a block, and a longer image. 100000 bytes make 13 blocks,
  // or 106496 bytes, of which the last 6496 are padding.
  for (size_t size : {size_t{8192}, size_t{8193}, size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string image = NonZeroImage(size);
    // Stream and sink are new for each size, since both the read position and the call count carry
    // over within an object.
    ImageStream stream(image);
    CountingSink sink;
    const MscDeviceDescription& big = players[1];
    ASSERT_EQ(access->WriteFirmware(big.GetMainLetter(), big.GetDrives(), 0, &stream, &sink), S_OK);
    EXPECT_EQ(sink.calls, static_cast<int>((size + 8191) / 8192));
    // Progress is measured in image bytes, not padded ones: for 8193 bytes the second call reports
    // 8193, not 16384.
    EXPECT_EQ(sink.last_done, size);
    EXPECT_EQ(sink.last_total, size);
    auto player = set->Find("big");
    ASSERT_TRUE(player);
    player->FinishFirmware();
    // The length check also shows that the file holds this write alone: after the 8192-byte run
    // the 8193-byte run must leave 16384 bytes, not 24576.
    ExpectReceived(*player, image);
  }
}

TEST_F(ScsiVirtualPlayerTest, FaultSwitchesGiveClearCodes) {
  // `keys` is appended to the declaration of the one player, `flags` goes to WriteFirmware. The
  // buffer id rows pair up: buffer_id=1 is refused with flags 0 and accepted with 0x28.
  struct Case {
    const char* name;
    std::string keys;
    uint32_t flags;
    HRESULT expected;
    uint32_t blocks_kept;  // blocks the player took
  } cases[] = {
      {"no fault", "", 0, S_OK, 4},
      {"volume in use", "in_use=1\n", 0, E_PLAYER_IN_USE, 0},
      {"not an administrator", "unprivileged=1\n", 0, E_SCSI_ACCESS_DENIED, 0},
      {"medium error at block 2", "fail_at_block=2\n", 0, E_FAIL, 2},
      {"illegal request at block 1", "fail_at_block=1\nfail_sense=5\n", 0, E_NOTIMPL, 1},
      {"player gone at block 3", "vanish_at_block=3\n", 0, HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED), 3},
      {"busy device", "busy_opens=100\n", 0, HResultFromWin32(host::ERROR_BUSY), 0},
      {"buffer id the player does not take", "buffer_id=1\n", 0, E_NOTIMPL, 0},
      {"buffer id 1 from the flags", "buffer_id=1\n", 0x28, S_OK, 4},
      {"buffer id 2 from the flags", "buffer_id=2\n", 0x20, S_OK, 4},
  };
  // 24593 bytes make four blocks, numbered 0 to 3, the last with 17 image bytes. A fault at block
  // 2 thus leaves two blocks taken, and one at block 3 leaves three.
  const std::string image = NonZeroImage(3 * 8192 + 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = Install("[p]\nidentity=42\ndrives=2\ntrim_firmware=0\n" + c.keys);
    auto player = set->Find("p");
    ASSERT_TRUE(player);
    const std::vector<char> letters = player->letters();
    ASSERT_EQ(letters.size(), 2u);
    std::vector<MscDriveRecord> drives;
    // The drive list is built by hand instead of by enumeration, so that WriteFirmware itself
    // meets faults such as `unprivileged`, which would keep the player out of an enumerated list.
    for (char l : letters) drives.emplace_back(l, player->DriveSerial(0));

    std::unique_ptr<ScsiAccess> access;
    ASSERT_EQ(CreateScsiAccess(&access), S_OK);
    ImageStream stream(image);
    CountingSink sink;
    // EXPECT instead of ASSERT, so that the block counts below are still compared and the
    // remaining cases still run.
    EXPECT_EQ(access->WriteFirmware(letters[0], drives, c.flags, &stream, &sink), c.expected);
    EXPECT_EQ(player->blocks_received(), c.blocks_kept);
    // Progress is reported for accepted blocks only; the block that fails adds no call.
    EXPECT_EQ(sink.calls, static_cast<int>(c.blocks_kept));
    if (c.expected == S_OK) {
      player->FinishFirmware();
      ExpectReceived(*player, image);
    }
    // The locks went with the handles: the volumes can be locked again (unless in use).
    if (c.keys.empty()) {
      // Only the first row has empty keys, so this runs once. It tries the second volume, not the
      // one whose letter was passed to WriteFirmware.
      auto volume = host::OpenVolume(letters[1]);
      ASSERT_TRUE(volume);
      EXPECT_TRUE(volume->Lock());
    }
  }
}

TEST_F(ScsiVirtualPlayerTest, EnumerationSkipsUnreachablePlayersAndVendorCommandsArrive) {
  auto set = Install("[ok]\nidentity=5\n[denied]\nidentity=6\nunprivileged=1\n[recovery]\nidentity=7\nrecovery=1\n");
  std::unique_ptr<ScsiAccess> access;
  ASSERT_EQ(CreateScsiAccessDirect(&access), S_OK);
  std::vector<MscDeviceDescription> players;
  ASSERT_EQ(access->EnumerateDevices(&players), S_OK);
  ASSERT_EQ(players.size(), 2u);  // the unprivileged one answers no command
  EXPECT_EQ(players[0].GetIdentity(), 5u);
  EXPECT_EQ(players[1].GetIdentity(), 7u);
  EXPECT_TRUE(players[1].IsRecoveryMode());
  EXPECT_EQ(players[1].GetDrives()[0].GetStorageType(), 0u);  // no page 0xC1 in recovery mode
  EXPECT_EQ(players[1].GetDrives()[0].GetFlag(), 1);

  const char e = players[0].GetMainLetter();
  EXPECT_EQ(access->SetClock(e, 11, 22), S_OK);
  auto ok = set->Find("ok");
  EXPECT_EQ(ok->clock_first(), 11u);
  EXPECT_EQ(ok->clock_second(), 22u);
  uint32_t minutes = 0;
  EXPECT_EQ(access->GetCounterMinutes(e, &minutes), S_OK);
  EXPECT_EQ(minutes, 60u);  // counter_seconds 3600
  EXPECT_EQ(access->SendText(e, "hello", 3), S_OK);
  // Stops the test before back() would be called on an empty vector.
  ASSERT_FALSE(ok->vendor_calls().empty());
  const auto call = ok->vendor_calls().back();
  EXPECT_EQ(call.command, 142u);
  // The first argument equals the length of "hello", the second is the number passed to SendText.
  EXPECT_EQ(call.first, 5u);
  EXPECT_EQ(call.second, 3u);

  players_.Uninstall();
  Install("");  // no players at all
  ASSERT_EQ(CreateScsiAccess(&access), S_OK);
  // Puts a stale entry into the list, so that the check for emptiness proves that EnumerateDevices
  // clears its output even when it finds no player.
  players.resize(1);
  EXPECT_EQ(access->EnumerateDevices(&players), S_FALSE);
  EXPECT_TRUE(players.empty());
}

}  // namespace
}  // namespace ostak

// Tests of the virtual x17: its answers to the real commands (as a table), the firmware
// reception with its order checks and trim, its drives in the drive map, each fault switch, and
// the installation from OSTAK_VIRTUAL_PLAYERS.
#include "virtual/virtual_players.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "testing/scoped_virtual_players.h"

namespace ostak::host {
namespace {

namespace fs = std::filesystem;
using namespace msc;

// One request with its own data area (a copy points at its own area).
struct Command {
  // The built-in area holds one full firmware block, the largest transfer made here; shorter
  // commands use only its beginning.
  ScsiRequest request;
  uint8_t data[kFirmwareBlockSize] = {};
  Command() = default;
  // Copying the request alone would leave its pointer aimed at the other object's area, which may
  // already be gone. The helpers below return by value and no move constructor exists, so a return
  // may use this copy. A null pointer, for a command without data, stays null.
  Command(const Command& other) : request(other.request) {
    std::memcpy(data, other.data, sizeof data);
    if (request.data) request.data = data;
  }
};

// Builds a 6-byte INQUIRY. With evpd set the page is a vital product data page. The length of 96
// is given both in the command and as the size of the data area, and the two have to agree.
Command Inquiry(bool evpd, uint8_t page) {
  Command c;
  c.request.cdb[0] = kOpInquiry;
  c.request.cdb[1] = evpd ? 1 : 0;
  c.request.cdb[2] = page;
  c.request.cdb[4] = 96;
  c.request.cdb_length = 6;
  c.request.data_in = true;
  c.request.data = c.data;
  c.request.data_length = 96;
  return c;
}

// Builds a 14-byte player command: opcode, reply size, then three big-endian 32-bit values. A
// nonzero reply makes it a read from the player; with reply 0 and a nonzero length, data goes to
// the player, as in the text command.
Command Vendor(uint32_t command, uint32_t first, uint32_t second, uint8_t reply, uint32_t length) {
  Command c;
  c.request.cdb[0] = kOpPlayerCommand;
  c.request.cdb[1] = reply;
  StoreBe32(c.request.cdb + 2, command);
  StoreBe32(c.request.cdb + 6, first);
  StoreBe32(c.request.cdb + 10, second);
  c.request.cdb_length = 14;
  c.request.data_in = reply != 0;
  // A length of 0 gives a command with no data phase, so no data area is attached.
  c.request.data = length ? c.data : nullptr;
  c.request.data_length = length;
  return c;
}

// Builds the command for one block of the image. The block number goes into the three bytes from
// cdb[3], and the size only into data_length; cdb bytes 6 to 9 stay 0, which the player insists
// on.
Command Block(uint32_t index, uint8_t buffer_id, const std::string& image) {
  Command c;
  c.request.cdb[0] = kOpWriteBuffer;
  c.request.cdb[1] = kWriteBufferModeDownloadSave;
  c.request.cdb[2] = buffer_id;
  StoreBe24(c.request.cdb + 3, index);
  c.request.cdb_length = 10;
  c.request.data_in = false;
  c.request.data = c.data;
  c.request.data_length = kFirmwareBlockSize;
  const size_t start = size_t{index} * kFirmwareBlockSize;
  // The tail of the last block stays zero. For an image of three blocks plus 100 bytes, block 3
  // carries 100 image bytes and zeros after them; an index past the end gives a block of zeros
  // only.
  if (start < image.size())
    std::memcpy(c.data, image.data() + start, std::min<size_t>(kFirmwareBlockSize, image.size() - start));
  return c;
}

// The sense byte can carry other flags beside the key, so they are masked off before comparing.
uint8_t SenseKey(const ScsiRequest& r) { return r.sense[kSenseKeyOffset] & kSenseKeyMask; }

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The size must be
// at least 1, because the last byte is set explicitly.
std::string MakeImage(size_t size) {
  std::string image(size, '\0');
  std::mt19937 random(7);
  for (auto& c : image) c = static_cast<char>(random());
  // Zeros at the end of the image could not be told apart from the padding that Block adds, and
  // the size after trimming would then be ambiguous.
  image.back() = 0x5A;  // the image ends in a non-zero byte
  return image;
}

class VirtualPlayersTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualPlayerSet> Install(const std::string& ini) {
    // The set is kept in the fixture so that a test can look up its players by section name after
    // installing.
    set_ = players_.Install(ini);
    return set_;
  }
  test_support::ScopedVirtualPlayers players_{"virtual"};
  std::shared_ptr<VirtualPlayerSet> set_;
};

TEST_F(VirtualPlayersTest, AnswersTheCommandsInTheFamilyLayouts) {
  Install(
      "[x17]\nidentity=0000000102030405\nvendor=OSTAK\nproduct=x17 player\nrevision=0213\nfirmware_version=0x0213\n"
      "boot_version=0x0101\ncapabilities=0x00000005\nrecovery=1\nstorage_name=Internal\nusb_vendor_id=0x045A\n");
  auto player = set_->Find("x17");
  ASSERT_TRUE(player);

  Command inquiry = Inquiry(false, 0);
  ASSERT_TRUE(player->HandleCommand(inquiry.request));
  EXPECT_EQ(inquiry.request.scsi_status, 0);
  EXPECT_EQ(inquiry.request.transferred, 96u);
  // The text fields have fixed widths of 8, 16 and 4 characters, and shorter values are filled
  // with spaces rather than ended by a zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data + 8), 8), "OSTAK   ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data + 16), 16), "x17 player      ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data + 32), 4), "0213");
  uint64_t identity = 0;
  EXPECT_TRUE(CheckIdentityBytes(inquiry.data + kInquiryIdentityOffset, kIdentityFieldLength, &identity));
  EXPECT_EQ(identity, 0x0000000102030405u);

  Command serial = Inquiry(true, kVpdUnitSerial);
  ASSERT_TRUE(player->HandleCommand(serial.request));
  // Byte 3 of the page holds the length of the text that starts at byte 4. The suffix is the
  // logical unit, here 0 because HandleCommand was called without one.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial.data + 4), serial.data[3]), "0000000102030405-0");

  Command c0 = Inquiry(true, kVpdPlayerPage);
  ASSERT_TRUE(player->HandleCommand(c0.request));
  EXPECT_TRUE(CheckPageSignatureBytes(c0.data, 96));
  // The declaration gives no product id, so this checks the default.
  EXPECT_EQ(LoadBe32(c0.data + kC0ProductIdOffset), 0x7100u);
  EXPECT_EQ(LoadBe32(c0.data + kC0FirmwareVersionOffset), 0x0213u);
  EXPECT_EQ(LoadBe32(c0.data + kC0BootVersionOffset), 0x0101u);
  // The declared capabilities are 0x00000005; the page adds the two top bits, 0x80000000 and
  // 0x40000000.
  EXPECT_EQ(LoadBe32(c0.data + kC0CapabilityOffset), 0xC0000005u);  // recovery + extended fields
  // Compared for equality, so no other optional field may be marked as present.
  EXPECT_EQ(LoadBe32(c0.data + kC0PresenceMaskOffset), kPresenceUsbVendorId);
  EXPECT_EQ(LoadBe32(c0.data + kC0UsbVendorIdOffset), 0x045Au);

  Command c1 = Inquiry(true, kVpdStoragePage);
  ASSERT_TRUE(player->HandleCommand(c1.request));
  EXPECT_TRUE(CheckPageSignatureBytes(c1.data, 96));
  EXPECT_EQ(LoadBe32(c1.data + kC1StorageTypeOffset), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(c1.data + kC1StorageNameOffset), "Internal");

  Command counter = Vendor(kCmdGetCounter, 0, 0, kReplyCounter, kReplyCounter);
  ASSERT_TRUE(player->HandleCommand(counter.request));
  EXPECT_EQ(LoadBe32(counter.data), 3600u);

  Command battery = Vendor(kCmdGetBatteryTelemetry, 0, 0, kReplyBattery, kReplyBattery);
  ASSERT_TRUE(player->HandleCommand(battery.request));
  EXPECT_EQ(battery.data[kBatteryPresenceOffset], 0x07);

  Command disk = Vendor(kCmdGetDiskInfo, 0, 0, kReplyDiskInfo, kReplyDiskInfo);
  ASSERT_TRUE(player->HandleCommand(disk.request));
  // The offsets are counted in 16-bit words, hence the factor 2 to reach the byte.
  EXPECT_EQ(disk.data[kIdentifySerialWord * 2], '0');  // "00..." byte-swapped pairs of '0'
  EXPECT_EQ(disk.data[kIdentifyModelWord * 2], 'S');   // "OSTAK..." swapped: 'S','O'
  EXPECT_EQ(disk.data[kIdentifyModelWord * 2 + 1], 'O');
  EXPECT_EQ(disk.data[kIdentifySectorCountOffset + 2], 0x10);

  // The reply size is 0, so this command sends its data to the player instead of reading an
  // answer.
  Command text = Vendor(kCmdSendText, 5, 9, 0, kSendTextLength);
  std::memcpy(text.data, "hello", 5);
  ASSERT_TRUE(player->HandleCommand(text.request));
  EXPECT_EQ(text.request.scsi_status, 0);
  auto calls = player->vendor_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().command, kCmdSendText);
  EXPECT_EQ(calls.back().first, 5u);
  EXPECT_EQ(calls.back().second, 9u);
  // The player records the whole 96-byte area and not just the five characters of the text; byte 4
  // is the last letter of "hello".
  ASSERT_EQ(calls.back().data.size(), 96u);
  EXPECT_EQ(calls.back().data[4], 'o');

  Command clock;
  clock.request.cdb[0] = kOpClockCommand;
  // The two values sit directly in the command after the opcode, 1 + 4 + 4 = 9 bytes, so there is
  // no data phase.
  StoreBe32(clock.request.cdb + 1, 0x11223344);
  StoreBe32(clock.request.cdb + 5, 0x55667788);
  clock.request.cdb_length = 9;
  ASSERT_TRUE(player->HandleCommand(clock.request));
  EXPECT_EQ(player->clock_first(), 0x11223344u);
  EXPECT_EQ(player->clock_second(), 0x55667788u);

  // What it does not take: CHECK CONDITION with ILLEGAL REQUEST.
  Command refused[] = {Inquiry(true, 0x99), Inquiry(false, 0x80), Vendor(999, 0, 0, 0, 0), Vendor(999, 0, 0, 4, 4)};
  // An otherwise valid inquiry with only its opcode changed, so the refusal can come from nothing
  // else.
  Command opcode = Inquiry(false, 0);
  opcode.request.cdb[0] = 0x28;
  for (Command* c : {&refused[0], &refused[1], &refused[2], &refused[3], &opcode}) {
    // HandleCommand still returns true: the command was delivered, and the refusal is in the
    // status and sense data. False is kept for a player that cannot be reached.
    ASSERT_TRUE(player->HandleCommand(c->request));
    EXPECT_EQ(c->request.scsi_status, 2);
    EXPECT_EQ(SenseKey(c->request), kSenseKeyIllegalRequest);
  }
}

TEST_F(VirtualPlayersTest, ReceivesTheImageInOrderAndTrimsItOnEject) {
  // The name in the declaration is relative, so the file is expected in the folder of the scoped
  // players.
  const fs::path received = players_.dir() / "got.bin";
  Install("[p]\nidentity=0x0000000102030405\nreceived_firmware=got.bin\nbuffer_id=0\n");
  auto player = set_->Find("p");
  const std::string image = MakeImage(3 * kFirmwareBlockSize + 100);

  // Order and buffer id are checked.
  Command wrong_id = Block(0, 1, image);
  ASSERT_TRUE(player->HandleCommand(wrong_id.request));
  EXPECT_EQ(SenseKey(wrong_id.request), kSenseKeyIllegalRequest);
  // Each pass makes just one of these bytes nonzero, to show that any one of them is enough for a
  // refusal.
  for (size_t byte : {6, 7, 8, 9}) {  // the parameter-list length and the control byte stay 0
    Command with_length = Block(0, 0, image);
    with_length.request.cdb[byte] = byte == 7 ? 0x20 : 1;
    ASSERT_TRUE(player->HandleCommand(with_length.request));
    EXPECT_EQ(SenseKey(with_length.request), kSenseKeyIllegalRequest) << byte;
  }
  // Five commands have been refused by now, and none may count as a block or move the expected
  // block number on.
  EXPECT_EQ(player->blocks_received(), 0u);
  Command first = Block(0, 0, image);
  ASSERT_TRUE(player->HandleCommand(first.request));
  EXPECT_EQ(first.request.scsi_status, 0);
  // Only block 0 has arrived, so block 2 is out of order. The loop after it shows that a refused
  // block does not end the transfer: block 1 is still the next one expected.
  Command skipped = Block(2, 0, image);
  ASSERT_TRUE(player->HandleCommand(skipped.request));
  EXPECT_EQ(SenseKey(skipped.request), kSenseKeyIllegalRequest);
  for (uint32_t i = 1; i < 4; ++i) {
    Command block = Block(i, 0, image);
    ASSERT_TRUE(player->HandleCommand(block.request));
    EXPECT_EQ(block.request.scsi_status, 0) << i;
  }
  EXPECT_EQ(player->blocks_received(), 4u);
  // Until the eject the file still holds the padded last block, four full blocks for an image of
  // three blocks and 100 bytes.
  EXPECT_EQ(fs::file_size(received), 4u * kFirmwareBlockSize);

  // The id is made of the default vendor and product ids and the declared identity. The result 1
  // is the number of players ejected.
  EXPECT_EQ(EjectUsbDevices("USB\\VID_045A&PID_7100\\0000000102030405"), 1u);
  const std::string got = test_support::ReadFileBytes(received);
  EXPECT_EQ(got.size(), image.size());
  EXPECT_TRUE(got == image);
  EXPECT_FALSE(player->present());
  // The map itself is asked before GetLogicalDrives, so the eject must have removed the letter
  // without the help of a new scan.
  EXPECT_FALSE(DriveMap::Instance().Drive('D'));
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);  // gone from later scans
}

TEST_F(VirtualPlayersTest, DrivesAreMappedPerPlayerAndLun) {
  Install("[a]\ndrives=2\nstorage_dir=store_a\nlabel=A PLAYER\n[b]\nproduct_id=0x7101\n");
  // Bit 0 stands for A, so bits 2 to 5 are C, D, E and F: C, the two drives of a, and the single
  // default drive of b.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5));
  auto d = DriveMap::Instance().Drive('D');
  auto e = DriveMap::Instance().Drive('E');
  auto f = DriveMap::Instance().Drive('F');
  ASSERT_TRUE(d && e && f);
  EXPECT_EQ(d->root, (players_.dir() / "store_a/0").string());
  EXPECT_EQ(e->root, (players_.dir() / "store_a/1").string());
  // Without a storage_dir the folder is named after the section, and the logical unit is the last
  // part of the path in both cases.
  EXPECT_EQ(f->root, (players_.dir() / "b/0").string());
  EXPECT_TRUE(fs::is_directory(e->root));
  EXPECT_EQ(GetDriveType('E'), DRIVE_REMOVABLE);
  EXPECT_EQ(e->device, "virtual:a/1");
  std::string label;
  ASSERT_TRUE(GetVolumeLabel('D', &label));
  EXPECT_EQ(label, "A PLAYER");

  // Each drive answers with its own serial; the two players have distinct identities.
  auto volume = OpenVolume('E');
  ASSERT_TRUE(volume);
  // E is the second drive of a, so the handle has to pass logical unit 1 on with the command for
  // this serial to match.
  Command serial = Inquiry(true, kVpdUnitSerial);
  ASSERT_TRUE(volume->PassThrough(serial.request));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial.data + 4), serial.data[3]), set_->Find("a")->DriveSerial(1));
  // Neither section declares an identity, so the defaults must differ from one section to the
  // next.
  EXPECT_NE(set_->Find("a")->config().identity, set_->Find("b")->config().identity);
  // The first 22 characters end with the backslash after the product id; what follows is left out
  // of the comparison.
  EXPECT_EQ(set_->Find("b")->InstanceId().substr(0, 22), "USB\\VID_045A&PID_7101\\");

  // A lock lasts as long as its handle.
  EXPECT_TRUE(volume->Lock());
  // A locked drive can still be opened. Only the second lock is refused, until the first handle is
  // destroyed.
  auto second = OpenVolume('E');
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Lock());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  volume.reset();
  EXPECT_TRUE(second->Lock());
}

TEST_F(VirtualPlayersTest, FaultSwitches) {
  // One drive per section, so the letters follow the order of the declaration; moving a section
  // would shift the letters used below.
  Install(
      "[in_use]\nin_use=1\n"
      "[unprivileged]\nunprivileged=1\n"
      "[fail]\nfail_at_block=1\nfail_sense=4\n"
      "[vanish]\nvanish_at_block=1\n"
      "[busy]\nbusy_opens=2\n");
  const std::string image = MakeImage(4 * kFirmwareBlockSize);
  GetLogicalDrives();  // D in_use, E unprivileged, F fail, G vanish, H busy

  auto in_use = OpenVolume('D');
  ASSERT_TRUE(in_use);
  EXPECT_FALSE(in_use->Lock());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  auto unprivileged = OpenVolume('E');
  ASSERT_TRUE(unprivileged);
  Command inquiry = Inquiry(false, 0);
  // The handle opens normally, but the command is turned away before the player sees it, so it
  // fails with a last error and not with sense data.
  EXPECT_FALSE(unprivileged->PassThrough(inquiry.request));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  auto fail = OpenVolume('F');
  Command b0 = Block(0, 0, image), b1 = Block(1, 0, image);
  ASSERT_TRUE(fail->PassThrough(b0.request));
  EXPECT_EQ(b0.request.scsi_status, 0);
  // Block numbers start at 0, so fail_at_block=1 lets the first block through. The fault is an
  // answer from the player: the call returns true, and the sense key is the declared 4.
  ASSERT_TRUE(fail->PassThrough(b1.request));
  EXPECT_EQ(b1.request.scsi_status, 2);
  EXPECT_EQ(SenseKey(b1.request), kSenseKeyHardwareError);

  auto vanish = OpenVolume('G');
  Command v0 = Block(0, 0, image), v1 = Block(1, 0, image);
  Command after = Inquiry(false, 0);
  ASSERT_TRUE(vanish->PassThrough(v0.request));
  // Here the player is gone in the middle of the transfer, so the call itself fails and there is
  // no status to read. Every later command on the same handle fails the same way.
  EXPECT_FALSE(vanish->PassThrough(v1.request));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(vanish->PassThrough(after.request));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  // The letter is dropped without an eject, while the drive behind it keeps its own letter H, as
  // the last part of the test relies on.
  EXPECT_FALSE(DriveMap::Instance().Drive('G'));
  EXPECT_EQ(GetLogicalDrives() & (1u << ('G' - 'A')), 0u);
  EXPECT_FALSE(OpenVolume('G'));

  // Each attempt uses up one of the two busy opens, so nothing earlier in this test may open H.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(OpenVolume('H'));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
  }
  EXPECT_TRUE(OpenVolume('H'));
}

TEST_F(VirtualPlayersTest, FormatEmptiesTheDriveAndKeepsTheLabelUnlessInUse) {
  Install("[p]\nlabel=KEEP\n[busy]\nin_use=1\n");
  GetLogicalDrives();
  const fs::path root = DriveMap::Instance().Drive('D')->root;
  fs::create_directories(root / "Music/a");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // format begins. The nested folder makes the format remove a whole tree.
  std::ofstream(root / "Music/a/t.mp3") << "x";
  std::vector<uint32_t> progress;
  ASSERT_TRUE(FormatVolume('D', "KEEP", [&](uint32_t p) { progress.push_back(p); }));
  EXPECT_TRUE(fs::is_empty(root));
  // One top-level entry gives the reports 0, 99 and 100; the last one comes only on success.
  EXPECT_EQ(progress.back(), 100u);

  const fs::path busy_root = DriveMap::Instance().Drive('E')->root;
  std::ofstream(busy_root / "keep.txt") << "x";
  // An empty progress callback is allowed. The lock is refused before anything is listed or
  // removed, which is why the file is still there.
  EXPECT_FALSE(FormatVolume('E', "", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::exists(busy_root / "keep.txt"));
}

TEST(VirtualPlayersEnvironment, InstallsOnceFromTheNamedFile) {
  test_support::ScopedVirtualPlayers players("virtual-env");
  ASSERT_FALSE(players.Declare("[x17]\nproduct_id=0x7100\n").empty());
  // Starts from an empty map, so that D can only come from the installation under test.
  DriveMap::Instance().ResetForTesting();
  EXPECT_TRUE(InstallVirtualPlayersFromEnvironment());
  // The second call gives the remembered answer and does not read the file again.
  EXPECT_TRUE(InstallVirtualPlayersFromEnvironment());
  ASSERT_TRUE(InstalledVirtualPlayers());
  EXPECT_EQ(InstalledVirtualPlayers()->players().size(), 1u);
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
  // The section has no storage folder of its own, so this also shows that paths start from the
  // folder of the INI file.
  EXPECT_EQ(DriveMap::Instance().Drive('D')->root, (players.dir() / "x17/0").string());

  // After an uninstall the variable is read again; a file that cannot be read gives no players
  // (and never the real disks).
  UninstallVirtualPlayers();
  setenv("OSTAK_VIRTUAL_PLAYERS", (players.dir() / "missing.ini").c_str(), 1);
  // The answer is true because the variable names a file, even though it cannot be read; the
  // installed set is simply empty.
  EXPECT_TRUE(InstallVirtualPlayersFromEnvironment());
  ASSERT_TRUE(InstalledVirtualPlayers());
  EXPECT_TRUE(InstalledVirtualPlayers()->players().empty());
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  // Without this uninstall the next call would repeat the remembered true and not notice that the
  // variable is gone.
  UninstallVirtualPlayers();
  unsetenv("OSTAK_VIRTUAL_PLAYERS");
  EXPECT_FALSE(InstallVirtualPlayersFromEnvironment());
}

}  // namespace
}  // namespace ostak::host

// Tests of the virtual OMFS-disk player through the library's own USB block I/O over the virtual
// pipe: its declaration keys, sector round trips at both ends of a sparse disk kept across
// restarts, the controller's texts and commands, and each fault answered as the host code
// expects it.
#include "virtual/virtual_fx2_player.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/config_file.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "testing/scoped_virtual_players.h"
#include "transport/fx2/usb_block_io.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak::host {
namespace {

// Fills sectors with bytes that depend on the seed and the position. The i * 13 term repeats every
// 256 bytes, so alone it would make all sectors alike; i / 512 shifts each sector by one. Sector s
// therefore starts with s + seed (mod 256), and a sector that lands at a neighbouring address
// shows up in the comparison.
std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * kSectorSize);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + i / 512 + seed);
  return v;
}

// Players installed from a declaration, reached as the library reaches hardware: the pipe of
// the device path and a block I/O over it.
class Fx2PlayerTest : public ::testing::Test {
 protected:
  // Returns null when the declaration yields no fx2 player, so callers assert the result before
  // using it. The pipe is already open on return. The checks in here are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::shared_ptr<VirtualFx2Player> Install(const std::string& ini) {
    auto set = players_.Install(ini);
    if (set->fx2_players().empty()) return nullptr;
    auto player = set->fx2_players().at(0);
    pipe_ = CreateUsbPipe(player->DevicePath(), player->ProductId());
    EXPECT_EQ(pipe_->Open(), S_OK);
    EXPECT_EQ(CreateUsbBlockIo(pipe_.get(), &io_), S_OK);
    return player;
  }
  // The block I/O was built on the raw pointer of pipe_, so it goes first, then the pipe, and the
  // players last.
  void Drop() {
    io_.reset();
    pipe_.reset();
    players_.Uninstall();
  }
  // Declared first so that it is destroyed last: members die in reverse order, which gives io_,
  // pipe_, players_, the same order as Drop().
  test_support::ScopedVirtualPlayers players_{"vfx2"};
  std::unique_ptr<IUsbPipe> pipe_;
  std::unique_ptr<UsbBlockIo> io_;
};

TEST(VirtualFx2Config, DeclarationKeysAndDefaults) {
  IniDocument ini;
  ini.Parse(
      "[a]\ntransport=fx2\n"
      "[b]\ntransport=fx2\nproduct_id=0x5202\ndisk_mib=100\nstorage_dir=/x/y\nimage=d.img\nserial=S1\n"
      "recovery=1\ndevice_generation=42\nstorage_block_size=4096\nstate=-5\nrequire_claim=1\n"
      "device_text=a=1\\nb=2\ntext14=t\\\\u\n"
      "bad_csw=1\nstall_at_block=7\nunplug_at_block=9\nnak_commands=1\nnak_polls=2\nfail_command=5\n"
      "fail_result=0x80004003\nbusy_opens=3\nhandshake_failures=2\n"
      "[c]\ndisk_mib=1\ndisk_sectors=1000\n");
  const VirtualFx2Config a = VirtualFx2Config::FromIni(ini, "a", "/base", 0);
  EXPECT_EQ(a.product_id, 0x5210u);
  EXPECT_EQ(a.disk_sectors, 128u << 11);  // 128 MiB
  EXPECT_EQ(a.storage_dir, "/base/a");
  EXPECT_EQ(a.image, "/base/a/disk.img");
  EXPECT_FALSE(a.recovery);
  EXPECT_EQ(a.device_generation, -1);
  EXPECT_EQ(a.faults.unplug_at_block, -1);
  EXPECT_EQ(a.faults.stall_at_block, -1);
  EXPECT_FALSE(a.faults.bad_csw);

  const VirtualFx2Config b = VirtualFx2Config::FromIni(ini, "b", "/base", 1);
  EXPECT_EQ(b.product_id, 0x5202u);
  EXPECT_EQ(b.disk_sectors, 100u << 11);
  EXPECT_EQ(b.storage_dir, "/x/y");
  // A relative image path is resolved against the base directory, not against storage_dir, which
  // is /x/y here.
  EXPECT_EQ(b.image, "/base/d.img");
  EXPECT_EQ(b.serial, "S1");
  // Sections without a serial key get one that depends on the index passed in, so indexes 0 and 2
  // must differ.
  EXPECT_NE(a.serial, VirtualFx2Config::FromIni(ini, "c", "/base", 2).serial);
  EXPECT_TRUE(b.recovery);
  EXPECT_EQ(b.device_generation, 42);
  EXPECT_EQ(b.storage_block_size, 4096u);
  EXPECT_EQ(b.state, -5);
  EXPECT_TRUE(b.require_claim);
  // The declaration holds a backslash and an n, which the parser turns into a line feed.
  EXPECT_EQ(b.device_text, "a=1\nb=2");
  // The declaration holds two backslashes before the u; they collapse into one, so a literal
  // backslash can still be written.
  EXPECT_EQ(b.text14, "t\\u");
  EXPECT_TRUE(b.faults.bad_csw);
  EXPECT_EQ(b.faults.stall_at_block, 7);
  EXPECT_EQ(b.faults.unplug_at_block, 9);
  EXPECT_TRUE(b.faults.nak_commands);
  EXPECT_EQ(b.faults.nak_polls, 2u);
  EXPECT_EQ(b.faults.fail_command, 5u);
  EXPECT_EQ(static_cast<uint32_t>(b.faults.fail_result), 0x80004003u);
  EXPECT_EQ(b.faults.busy_opens, 3u);
  EXPECT_EQ(b.faults.handshake_failures, 2u);

  // Section c gives both keys: disk_mib=1 alone would mean 2048 sectors, but the 1000 of
  // disk_sectors is taken.
  EXPECT_EQ(VirtualFx2Config::FromIni(ini, "c", "/base", 2).disk_sectors, 1000u);  // sectors win
}

TEST_F(Fx2PlayerTest, SectorsRoundTripAtBothEndsOfASparseDisk) {
  auto player = Install("[disk]\ntransport=fx2\ndisk_mib=128\n");
  ASSERT_TRUE(player);
  EXPECT_EQ(pipe_->GetDevicePath(), "virtual-pipe:disk");
  ASSERT_EQ(io_->Open(), S_OK);
  DiskInfo info;
  ASSERT_EQ(io_->GetInfo(0, &info), S_OK);
  const uint32_t sectors = 128u << 11;
  EXPECT_EQ(info.SectorCount(), sectors);

  // Different seeds for the two ends, so an address that wrapped or was cut short would bring back
  // the wrong pattern.
  const auto head = Pattern(70, 1), tail = Pattern(70, 2);
  ASSERT_EQ(io_->WriteSectors(0, 0, 70, head.data()), S_OK);
  // Covers sectors 262074 to 262143, the last one of the disk.
  ASSERT_EQ(io_->WriteSectors(0, sectors - 70, 70, tail.data()), S_OK);
  std::vector<uint8_t> back(70 * kSectorSize);
  ASSERT_EQ(io_->ReadSectors(0, 0, 70, back.data()), S_OK);
  EXPECT_EQ(back, head);
  ASSERT_EQ(io_->ReadSectors(0, sectors - 70, 70, back.data()), S_OK);
  EXPECT_EQ(back, tail);
  // One sector past the end is refused, not answered with made-up data.
  EXPECT_EQ(io_->ReadSectors(0, sectors - 1, 2, back.data()), E_FAIL);
  // Here the very first sector is already outside, while the read above starts on the last valid
  // sector and runs over by one.
  EXPECT_EQ(io_->WriteSectors(0, sectors, 1, head.data()), E_FAIL);

  // The image is a sparse file of the disk's size.
  const std::string image = player->config().image;
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), uint64_t{sectors} * kSectorSize);
  // st_blocks counts units of 512 bytes whatever the file system's block size. Only 140 sectors
  // (70 KiB) were written, so 4 MiB leaves ample room for allocation overhead yet stays far below
  // the full 128 MiB.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 4u << 20);

  // A player declared again over the same image finds its sectors.
  player.reset();
  // The old block I/O must go before the pipe it points to, and both before Install() puts new
  // ones in their place.
  io_.reset();
  pipe_.reset();
  auto again = Install("[disk]\ntransport=fx2\ndisk_mib=128\n");
  EXPECT_EQ(again->ReadImage(sectors - 70, 70), tail);
}

// A data-out phase lands on the disk whether it comes in one transfer or in pieces.
TEST_F(Fx2PlayerTest, WriteDataMayComeInPieces) {
  auto player = Install("[disk]\ntransport=fx2\ndisk_sectors=64\n");
  ASSERT_TRUE(player);
  ASSERT_EQ(io_->Open(), S_OK);
  // Each split adds up to 1024 bytes, two sectors. In the last one the 900-byte piece covers bytes
  // 100 to 999 and so crosses the sector boundary at 512.
  const std::vector<std::vector<uint32_t>> splits = {{1024}, {512, 512}, {100, 900, 24}};
  uint8_t seed = 0;
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    const auto data = Pattern(2, ++seed);
    // Bytes 2 to 5 hold the first sector and bytes 7 and 8 the count, both big-endian.
    const uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 5, 0, 0, 2, 0};  // WRITE(10) of sectors 5 and 6
    uint8_t cbw[kCbwSize];
    // The seed doubles as the wrapper's tag and changes each round, so a status left over from an
    // earlier round would not pass CheckCsw below.
    BuildCbw(seed, 1024, false, cdb, sizeof cdb, cbw);
    uint32_t n = 0;
    ASSERT_TRUE(player->BulkWrite(cbw, kCbwSize, &n));
    uint32_t at = 0;
    for (uint32_t piece : pieces) {
      // Written to the player directly, past the pipe and the block I/O, so that the test alone
      // decides where the transfers are cut.
      ASSERT_TRUE(player->BulkWrite(data.data() + at, piece, &n));
      EXPECT_EQ(n, piece);
      at += piece;
    }
    uint8_t csw[kCswSize];
    ASSERT_TRUE(player->BulkRead(csw, kCswSize, &n));
    EXPECT_EQ(CheckCsw(csw, n, seed), S_OK);
    // Every round writes the same two sectors with a new pattern, so data left by the previous
    // split cannot pass for this one's.
    EXPECT_EQ(player->ReadImage(5, 2), data);
  }
}

// Streams of writes are gathered before they reach the image file; the file holds every
// sector once the host does anything else: a controller command, or closing the pipe.
TEST_F(Fx2PlayerTest, TheImageFileHoldsGatheredWritesAtTheNextCommandAndAtClose) {
  auto player = Install("[disk]\ntransport=fx2\ndisk_sectors=4096\n");
  ASSERT_TRUE(player);
  ASSERT_EQ(io_->Open(), S_OK);
  // Reads the file through a descriptor of its own. ReadImage() would not do here, because it
  // brings the gathered run to the file first and so would hide a missing flush.
  auto file_sectors = [&](uint64_t first, uint32_t count) {
    std::vector<uint8_t> v(size_t{count} * kSectorSize);
    const int fd = open(player->config().image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, v.data(), v.size(), static_cast<off_t>(first * kSectorSize)), ssize_t(v.size()));
    close(fd);
    return v;
  };
  const auto a = Pattern(700, 1), b = Pattern(3, 2), c = Pattern(64, 3);
  // 700 sectors are 358400 bytes, above the 262144 a run may hold, so the run has to be written
  // out at least once midway.
  ASSERT_EQ(io_->WriteSectors(0, 10, 700, a.data()), S_OK);  // more than one run, in order
  // The previous write ended at sector 709, so this one does not follow on and must start a new
  // run.
  ASSERT_EQ(io_->WriteSectors(0, 2000, 3, b.data()), S_OK);  // elsewhere
  // The controller command is what forces the last run out; the file is looked at only after it.
  ASSERT_EQ(io_->GetState(), 0);
  EXPECT_EQ(file_sectors(10, 700), a);
  EXPECT_EQ(file_sectors(2000, 3), b);
  ASSERT_EQ(io_->WriteSectors(0, 2003, 64, c.data()), S_OK);
  // No command follows the last write, so closing is the only thing that can bring these sectors
  // to the file.
  pipe_->Close();
  EXPECT_EQ(file_sectors(2003, 64), c);
}

TEST_F(Fx2PlayerTest, ControllerTextsAndCommands) {
  auto player = Install(
      "[disk]\ntransport=fx2\nserial=SN42\nrecovery=1\ndevice_generation=7\nbattery=55\nbuttons=3\n"
      "rotary_clockwise=4\nrotary_anticlockwise=5\nstate=2\nstorage_block_size=8192\ndisk_mib=96\ntext14=hello\n");
  ASSERT_TRUE(player);
  std::string text;
  ASSERT_EQ(io_->GetDeviceInfoText(&text), S_OK);
  for (const char* line : {"serial=SN42\n", "capabilities=;firmware;format;playlists;\n", "recovery=1\n",
                           "device_generation=7\n", "firmware_version=1.00\n", "name="})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  ASSERT_EQ(io_->GetStorageInfoText(&text), S_OK);
  // 96 MiB are 100663296 bytes, which makes 12288 blocks of 8192 bytes. The size is reported in
  // storage blocks, not in disk sectors.
  for (const char* line : {"block_size=8192\n", "size_in_blocks=12288\n", "name=Hard disk\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  ASSERT_EQ(io_->GetBatteryText(&text), S_OK);
  EXPECT_NE(text.find("battery_level=55\n"), std::string::npos);
  ASSERT_EQ(io_->GetText14(&text), S_OK);
  EXPECT_EQ(text, "hello");
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(io_->GetButtons(&a, &b, &c), S_OK);
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({3, 4, 5}));
  // The declared state comes back as the return value itself, so a positive number here is an
  // answer and not an error.
  EXPECT_EQ(io_->GetState(), 2);

  // The bus follows claim and release; release sends START STOP UNIT first.
  EXPECT_FALSE(player->bus_claimed());
  ASSERT_EQ(io_->ClaimBus(), S_OK);
  EXPECT_TRUE(player->bus_claimed());
  ASSERT_EQ(io_->ReleaseBus(0), S_OK);
  EXPECT_FALSE(player->bus_claimed());
  // Neither the claim nor the release leaves an entry in the sector command record.
  EXPECT_EQ(player->sector_commands().size(), 0u);

  // Commands that carry words or a text reach the controller as sent.
  player->ClearRecords();
  ASSERT_EQ(io_->SetClock(0x201, 5), S_OK);
  ASSERT_EQ(io_->ShowText(3, "Hi"), S_OK);
  ASSERT_EQ(io_->VendorCommand117(1, 2, 3), S_OK);
  ASSERT_EQ(io_->VendorCommand119(0x12345, 0x1FF), S_OK);
  ASSERT_EQ(io_->RebuildDatabase(), S_OK);
  ASSERT_EQ(io_->FinishFirmware(), S_OK);
  const auto commands = player->commands();
  ASSERT_EQ(commands.size(), 6u);
  // Reads the i-th 32-bit little-endian word of the 32-byte payload, so i runs from 0 to 7.
  auto word = [](const VirtualFx2Player::Command& cmd, size_t i) {
    return uint32_t{cmd.payload[4 * i]} | uint32_t{cmd.payload[4 * i + 1]} << 8 |
           uint32_t{cmd.payload[4 * i + 2]} << 16 | uint32_t{cmd.payload[4 * i + 3]} << 24;
  };
  // The controller codes in the order of the calls above. The numbers in the names of
  // VendorCommand117 and 119 are not the codes sent, which are 10 and 11.
  const std::vector<uint8_t> codes = {7, 9, 10, 11, 12, 3};
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(commands[i].code, codes[i]);
  // The first clock argument is sent twice, followed by the second.
  EXPECT_EQ(std::vector<uint32_t>({word(commands[0], 0), word(commands[0], 1), word(commands[0], 2)}),
            std::vector<uint32_t>({0x201, 0x201, 5}));
  // The first byte carries the number and the text starts right behind it, ended by a zero byte.
  EXPECT_EQ(commands[1].payload[0], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&commands[1].payload[1])), "Hi");
  EXPECT_EQ(std::vector<uint32_t>({word(commands[2], 0), word(commands[2], 1), word(commands[2], 2)}),
            std::vector<uint32_t>({1, 2, 3}));
  // The arguments are cut to their field widths: 0x12345 keeps its low 16 bits (0x2345) and 0x1FF
  // its low 8 (0xFF). The first word stays zero.
  EXPECT_EQ(std::vector<uint32_t>({word(commands[3], 0), word(commands[3], 1), word(commands[3], 2)}),
            std::vector<uint32_t>({0, 0x2345, 0xFF}));
  // Commands sent one after the other carry consecutive sequence numbers.
  EXPECT_EQ(commands[1].sequence + 1, commands[2].sequence);
}

// Opening the block I/O works without the claim; only the sector command is refused, and the same
// read succeeds once the bus is claimed.
TEST_F(Fx2PlayerTest, SectorsNeedTheBusWhenDeclared) {
  auto player = Install("[disk]\ntransport=fx2\ndisk_sectors=256\nrequire_claim=1\n");
  ASSERT_TRUE(player);
  ASSERT_EQ(io_->Open(), S_OK);
  std::vector<uint8_t> buffer(kSectorSize);
  EXPECT_EQ(io_->ReadSectors(0, 0, 1, buffer.data()), E_FAIL);
  ASSERT_EQ(io_->ClaimBus(), S_OK);
  EXPECT_EQ(io_->ReadSectors(0, 0, 1, buffer.data()), S_OK);
}

// Each fault, declared in the INI file, is answered as the host code expects it.
TEST_F(Fx2PlayerTest, FaultsAnswerAsTheHostExpects) {
  SetTraceToStderr(false);
  FakeClock clock;
  // Time comes from the fake clock for the whole test, which lets the poll waits be checked to the
  // exact millisecond.
  ScopedClock scoped(&clock);
  struct Case {
    const char* keys;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    HRESULT (*run)(UsbBlockIo&);
    HRESULT expected;
  };
  // Sectors 0 to 99 are used so that a fault at block 80 falls inside the command, with sectors on
  // both sides of it.
  auto read100 = [](UsbBlockIo& io) {
    std::vector<uint8_t> buffer(100 * kSectorSize);
    return io.ReadSectors(0, 0, 100, buffer.data());
  };
  auto write100 = [](UsbBlockIo& io) {
    const auto data = Pattern(100, 7);
    return io.WriteSectors(0, 0, 100, data.data());
  };
  auto state = [](UsbBlockIo& io) { return io.GetState(); };
  const Case cases[] = {
      {"bad_csw=1", read100, E_BAD_RESPONSE},
      {"bad_csw_tag=1", write100, E_BAD_RESPONSE},
      {"csw_status=1", read100, E_FAIL},
      {"skip_data_phase=1", read100, E_FAIL},
      {"stall_at_block=80", read100, E_PLAYER_COMMUNICATION},
      {"stall_at_block=80", write100, E_PLAYER_COMMUNICATION},
      {"unplug_at_block=80", read100, E_PLAYER_GONE},
      {"unplug_at_block=80", write100, E_PLAYER_GONE},
      {"nak_commands=1", state, E_FAIL},
      {"silent_polls=1", state, E_TIMEOUT},
      {"nak_polls=3", state, S_OK},
      {"fail_command=4\nfail_result=0x80004003", state, static_cast<HRESULT>(0x80004003)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto player = Install(std::string("[disk]\ntransport=fx2\ndisk_sectors=400\n") + c.keys + "\n");
    ASSERT_TRUE(player);
    // Old contents with a seed other than the 7 of write100, so that overwritten and untouched
    // sectors can be told apart afterwards.
    player->WriteImage(0, Pattern(100, 3));
    const uint64_t t0 = MonotonicMs();
    EXPECT_EQ(c.run(*io_), c.expected);
    if (std::string(c.keys) == "nak_polls=3") {
      EXPECT_EQ(MonotonicMs() - t0, 600u);  // 200 ms per NAK
    }
    if (std::string(c.keys) == "unplug_at_block=80") {
      EXPECT_FALSE(player->present());
      // The sectors before the fatal block reached the disk, the rest did not.
      if (c.run == +write100) {
        const auto data = Pattern(100, 7), old = Pattern(100, 3);
        EXPECT_EQ(player->ReadImage(0, 80), std::vector<uint8_t>(data.begin(), data.begin() + 80 * kSectorSize));
        EXPECT_EQ(player->ReadImage(80, 20), std::vector<uint8_t>(old.begin() + 80 * kSectorSize, old.end()));
      }
      player->Replug();
      EXPECT_TRUE(player->present());
    }
    // Everything is torn down before the next Install(), which would otherwise replace the pipe
    // while the old block I/O still points to it.
    Drop();
  }

  // A player held by another opener, or declared busy, refuses the pipe.
  players_.Install("[disk]\ntransport=fx2\ndisk_sectors=64\nbusy_opens=1\n");
  // Made by hand because Install() expects its first open to succeed.
  auto pipe = CreateUsbPipe("virtual-pipe:disk", 0x5210);
  EXPECT_EQ(pipe->Open(), E_BUSY);
  // The first attempt used up the single declared busy answer.
  ASSERT_EQ(pipe->Open(), S_OK);
  // This refusal comes from the first pipe still being open, not from the busy_opens count.
  EXPECT_EQ(pipe->Clone()->Open(), E_BUSY);
  // The trace switch outlives the test, so it is turned back on for whatever runs next.
  SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak::host

// Tests of the pass-through back-end against small fake volumes: the pass-through mapping,
// identification and enumeration (merging, order, skipped drives), the firmware write (blocks,
// padding, buffer ids, lock order, refusals, faults midway) and the shared vendor operations.
#include "transport/scsi/scsi_access_nt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/clock.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"

namespace ostak {
namespace {

namespace msc = host::msc;

// One pass-through request as the fake volume received it. The CDB and the data-out bytes are
// copies, because the caller may fill the same buffer again for its next command; data keeps just
// the address, for comparing buffers, and must not be read through.
struct Sent {
  char letter;
  std::vector<uint8_t> cdb;
  bool data_in;
  const void* data;
  std::string out_data;  // data-out bytes
  uint32_t timeout_seconds;
};

// Behaviour of one fake drive letter. The defaults describe a healthy removable player, so
// w.drives['E'] alone creates a usable one and a test sets only the fields it is about.
struct FakeDrive {
  bool is_player = true;
  uint64_t identity = 1;
  std::string serial = "SER";
  uint32_t capabilities = 0;
  uint32_t type = host::DRIVE_REMOVABLE;
  bool hotplug = true;
  bool lock_refused = false;
  uint32_t lock_error = host::ERROR_SHARING_VIOLATION;  // the error of a refused lock
  uint32_t open_error = 0;                              // OpenDrive fails with this Windows error
  uint32_t pass_through_error = 0;                      // every PassThrough fails with this Windows error
  // Compared with the 24-bit number in CDB bytes 3 to 5, which cannot be negative, so -1 matches
  // no block.
  int fail_block = -1;                                  // WRITE BUFFER of this block ends with CHECK CONDITION
  uint8_t fail_key = 3;
  uint8_t status_for_write = 0;  // SCSI status answered to WRITE BUFFER (sense stays zero)
  // 0xE10 is 3600, which GetCounterMinutes must turn into 60.
  uint32_t counter = 0xE10;
  // Key 0 still produces CHECK CONDITION, but with NO SENSE, which player commands must treat as
  // success.
  int player_check_key = -1;     // >= 0: every vendor player command ends with CHECK CONDITION and this key
  int busy_identifications = 0;  // OpenDrive answers ERROR_BUSY this many times
};

// State shared by a TestAccess and the volumes it opens; it must outlive both. Volumes keep a
// pointer to their FakeDrive, which holds because std::map does not move its elements when others
// are inserted. Erasing a letter while its volume is open would leave that pointer dangling.
struct World {
  std::map<char, FakeDrive> drives;
  std::vector<std::string> events;
  std::vector<Sent> sent;
};

class FakeVolume : public host::VolumeHandle {
 public:
  FakeVolume(char letter, World* world) : letter_(letter), world_(world), drive_(&world->drives[letter]) {
    Event("open");
  }
  // Closing is seen through destruction, so the event order also shows when the code under test
  // lets go of each handle.
  ~FakeVolume() override { Event("close"); }

  bool PassThrough(host::ScsiRequest& r) override {
    Sent s{letter_, std::vector<uint8_t>(r.cdb, r.cdb + r.cdb_length), r.data_in, r.data, {}, r.timeout_seconds};
    if (!r.data_in && r.data) s.out_data.assign(static_cast<const char*>(r.data), r.data_length);
    // Recorded before any fault is applied, so a command that fails in transport still counts as
    // sent; the "pass-through denied" row expects one block for this reason.
    world_->sent.push_back(s);
    // A transport failure: false plus a last error, and no SCSI status. Failures reported by the
    // device itself take the other path, true with scsi_status and sense filled in.
    if (drive_->pass_through_error) {
      host::SetLastError(drive_->pass_through_error);
      return false;
    }
    auto* d = static_cast<uint8_t*>(r.data);
    switch (r.cdb[0]) {
      case msc::kOpInquiry:
        // Bit 0 of byte 1 (EVPD) is clear for the standard inquiry and set for the pages selected
        // by byte 2. For a drive that is no player the identity field at offset 36 is left
        // unwritten, which makes the identity check fail.
        if (!(r.cdb[1] & 1)) {
          std::memcpy(d + 8, "ACME    X17             1.00", 28);
          if (drive_->is_player) msc::BuildIdentityField(d + 36, drive_->identity);
        } else if (r.cdb[2] == 0x80) {
          // Unit serial page: length in byte 3, text from byte 4. An empty serial gives length 0,
          // which IdentifyDrive must refuse.
          d[3] = static_cast<uint8_t>(drive_->serial.size());
          std::memcpy(d + 4, drive_->serial.data(), drive_->serial.size());
        } else if (r.cdb[2] == 0xC0) {
          // The product id sits at offset 8 and the capabilities at offset 20, both big-endian;
          // identification must return them as GetProductId and GetCapabilities.
          msc::StorePageSignature(d);
          msc::StoreBe32(d + 8, 0x7100);
          msc::StoreBe32(d + 20, drive_->capabilities);
        } else if (r.cdb[2] == 0xC1) {
          msc::StorePageSignature(d);
          // Storage type 2 at offset 8 and the name at offset 12, expected back as GetStorageType
          // and GetSecondName.
          msc::StoreBe32(d + 8, 2);
          std::memcpy(d + 12, "Internal", 8);
        }
        break;
      case msc::kOpWriteBuffer:
        if (static_cast<int>(msc::LoadBe24(r.cdb + 3)) == drive_->fail_block) {
          // Status 2 is CHECK CONDITION. Sense byte 0 of 0x70 marks fixed-format sense data, whose
          // key is in byte 2.
          r.scsi_status = 2;
          r.sense[0] = 0x70;
          r.sense[2] = drive_->fail_key;
        } else {
          // A status such as 0x08 (BUSY) goes out without sense data, so the caller has to judge
          // the status byte itself.
          r.scsi_status = drive_->status_for_write;
        }
        break;
      case msc::kOpPlayerCommand:
        // Bytes 2 to 5 of a player command hold its number, big-endian; command 140 reads the
        // counter.
        if (msc::LoadBe32(r.cdb + 2) == 140) msc::StoreBe32(d, drive_->counter);
        if (drive_->player_check_key >= 0) {
          r.scsi_status = 2;
          r.sense[0] = 0x70;
          r.sense[2] = static_cast<uint8_t>(drive_->player_check_key);
        }
        if (msc::LoadBe32(r.cdb + 2) == 999) {  // an unknown command: ILLEGAL REQUEST
          r.scsi_status = 2;
          r.sense[0] = 0x70;
          r.sense[2] = 5;
        }
        break;
    }
    // True means only that the command was carried to the device. CHECK CONDITION also ends here,
    // so callers must look at scsi_status as well.
    return true;
  }
  bool Lock() override {
    Event(drive_->lock_refused ? "lock refused" : "lock");
    // The error has to be set before false is returned, because LockVolume chooses between "in
    // use" and "access denied" by the last error.
    if (drive_->lock_refused) host::SetLastError(drive_->lock_error);
    return !drive_->lock_refused;
  }
  bool Flush() override {
    Event("flush");
    return true;
  }
  bool GetHotplugInfo(bool* device_hotplug) override {
    *device_hotplug = drive_->hotplug;
    return true;
  }

 private:
  // The letter comes last in the event text; the enumeration test relies on this when it takes the
  // final character.
  void Event(const char* what) { world_->events.push_back(std::string(what) + " " + letter_); }
  char letter_;
  World* world_;
  FakeDrive* drive_;
};

// ScsiAccessNt with only the host replaced: opening a volume, the drive mask and the drive type.
// Identification, merging, locking and the block loop are the real code.
class TestAccess : public ScsiAccessNt {
 public:
  explicit TestAccess(World* world) : world_(world) {}
  HRESULT OpenDrive(char letter, ScsiDriveHandle* drive) override {
    // Emptied first, so a failed open leaves no old handle behind, and a volume still held there
    // is closed before the new one opens.
    drive->reset();
    // find, not operator[], since operator[] would create a healthy player under a letter that
    // should be missing.
    auto it = world_->drives.find(letter);
    if (it == world_->drives.end()) return HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
    if (it->second.open_error) return HResultFromWin32(it->second.open_error);
    // Each open attempt uses up one busy answer: with 3, three opens fail and the fourth succeeds.
    if (it->second.busy_identifications > 0) {
      --it->second.busy_identifications;
      return HResultFromWin32(host::ERROR_BUSY);
    }
    *drive = std::make_unique<FakeVolume>(letter, world_);
    return S_OK;
  }

 protected:
  uint32_t QueryLogicalDrives() override {
    // C: is present in each mask but has no FakeDrive, so QueryDriveType reports it as fixed and
    // enumeration has to pass over it.
    uint32_t mask = 1u << 2;  // C:
    // Bit 0 stands for A:, so E: sets bit 4, 0x10.
    for (auto& [letter, d] : world_->drives) mask |= 1u << (letter - 'A');
    return mask;
  }
  uint32_t QueryDriveType(char letter) override {
    auto it = world_->drives.find(letter);
    return it == world_->drives.end() ? host::DRIVE_FIXED : it->second.type;
  }

 private:
  World* world_;
};

// A seekable stream over a byte string, with an optional read failure.
class ImageStream : public ISeekableStream {
 public:
  // With fail_at set, the bytes before that position can be read and a read starting at or after
  // it fails. The default -1 turns this off.
  explicit ImageStream(std::string bytes, int64_t fail_at = -1) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    *count = 0;
    if (fail_at_ >= 0 && pos_ >= static_cast<uint64_t>(fail_at_)) return E_ACCESSDENIED;
    if (pos_ >= bytes_.size()) return S_FALSE;
    uint64_t n = std::min<uint64_t>(length, bytes_.size() - pos_);
    // Cuts the read short at the fault. With fail_at 20000 and reads of 8192, the third read
    // starts at 16384 and gets 3616 bytes; the next one fails.
    if (fail_at_ >= 0) n = std::min<uint64_t>(n, fail_at_ - pos_);
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    *count = static_cast<uint32_t>(n);
    return S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Tell(uint64_t* p) override {
    *p = pos_;
    return S_OK;
  }
  HRESULT Seek(uint64_t p) override {
    pos_ = p;
    return S_OK;
  }
  HRESULT SeekBy(int64_t d) override {
    // pos_ is unsigned, so a negative step works by wrap-around: 100 moved by -30 gives 70.
    pos_ += d;
    return S_OK;
  }
  HRESULT GetSize(uint64_t* s) override {
    *s = size_override_ ? *size_override_ : bytes_.size();
    return S_OK;
  }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
  // When set, GetSize reports this instead of the real length, so a test can claim a 4 GiB image
  // without holding one.
  std::optional<uint64_t> size_override_;

 private:
  std::string bytes_;
  uint64_t pos_ = 0;
  int64_t fail_at_;
};

// Keeps each (done, total) pair in call order. Answering E_FAIL while the tests still expect S_OK
// from the write shows that a failing sink does not stop it.
class RecordingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return E_FAIL;  // the firmware write does not look at the answer
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

// Bytes run from 1 to 251 and are never zero, so zero padding cannot be mistaken for image data.
// The pattern repeats after 251 bytes, which does not divide 8192, so neighbouring blocks differ:
// block 0 starts with 1, block 1 with 117. Swapped or repeated blocks therefore show up.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 7) % 251);
  return s;
}

// The pointers lead into w.sent and become invalid once another command is recorded, so use them
// before sending more.
std::vector<const Sent*> WriteBuffers(const World& w) {
  std::vector<const Sent*> out;
  for (const Sent& s : w.sent)
    if (s.cdb[0] == msc::kOpWriteBuffer) out.push_back(&s);
  return out;
}

// ---- Execute ------------------------------------------------------------------------------

TEST(ScsiAccessNtTest, ExecuteMapsTransportAndSenseFailures) {
  // Each failing row sets one fault. Transport errors come back as their Windows error code,
  // except access denied, which has a code of its own. Device errors follow the sense key: 3 gives
  // E_FAIL, 5 gives E_NOTIMPL. For WRITE BUFFER, key 0 is a failure too.
  struct Case {
    const char* name;
    uint32_t pass_through_error;
    int fail_block;
    uint8_t fail_key;
    uint8_t status;
    HRESULT expected;
  } cases[] = {
      {"success", 0, -1, 0, 0, S_OK},
      {"access denied is the administrator code", host::ERROR_ACCESS_DENIED, -1, 0, 0, E_SCSI_ACCESS_DENIED},
      {"device gone", host::ERROR_DEVICE_NOT_CONNECTED, -1, 0, 0, HResultFromWin32(1167)},
      {"time-out", host::ERROR_TIMEOUT, -1, 0, 0, HResultFromWin32(1460)},
      {"medium error", 0, 0, 3, 0, E_FAIL},
      {"illegal request", 0, 0, 5, 0, E_NOTIMPL},
      {"check condition with no sense: a firmware block not taken", 0, 0, 0, 0, E_FAIL},
      {"busy without sense", 0, -1, 0, 0x08, E_FAIL},
      {"reservation conflict", 0, -1, 0, 0x18, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    FakeDrive& d = w.drives['E'];
    d.pass_through_error = c.pass_through_error;
    d.fail_block = c.fail_block;
    d.fail_key = c.fail_key;
    d.status_for_write = c.status;
    TestAccess access(&w);
    // This command carries block number 0, so the rows with fail_block 0 hit it.
    ScsiWriteBuffer command(0);
    EXPECT_EQ(access.ExecuteOnDrive('E', command), c.expected);
    // One open and one close in each row, so the handle is released on failure as well.
    EXPECT_EQ(w.events, (std::vector<std::string>{"open E", "close E"}));
  }
  // Other commands keep the sense evaluation: CHECK CONDITION with NO SENSE is success.
  World w;
  w.drives['E'].player_check_key = 0;
  TestAccess access(&w);
  ScsiPlayerCommand command(145, 0, 0, 0, 0);
  EXPECT_EQ(access.ExecuteOnDrive('E', command), S_OK);
  // Key 2 (NOT READY) on the same command must fail, which shows that the success above came from
  // key 0 and not from ignoring the status.
  w.drives['E'].player_check_key = 2;
  EXPECT_EQ(access.ExecuteOnDrive('E', command), E_FAIL);
}

TEST(ScsiAccessNtTest, ExecuteOnDriveThatDoesNotOpen) {
  World w;
  w.drives['E'].open_error = host::ERROR_BUSY;
  TestAccess access(&w);
  ScsiInquiry inquiry;
  EXPECT_EQ(access.ExecuteOnDrive('E', inquiry), HResultFromWin32(host::ERROR_BUSY));
  // The open error goes straight back to the caller before any command is built into a request.
  EXPECT_TRUE(w.sent.empty());
}

// ---- Identification and enumeration -------------------------------------------------------

TEST(ScsiAccessNtTest, EnumerationMergesDrivesAndOrdersPlayers) {
  // The type column uses the GetDriveType numbers: 2 removable, 3 fixed, 5 CD.
  struct Drive {
    char letter;
    uint64_t identity;
    bool is_player;
    uint32_t type;
  };
  // S_FALSE means that the search ran but found no player; the list is then empty.
  struct Case {
    const char* name;
    std::vector<Drive> drives;
    HRESULT answer;
    std::vector<std::pair<char, std::string>> players;  // main letter, letters of its drives
  } cases[] = {
      {"two drives of one player", {{'E', 7, true, 2}, {'G', 7, true, 2}}, S_OK, {{'E', "EG"}}},
      {"players in identity order",
       {{'E', 0x900000000ull, true, 2}, {'F', 3, true, 2}, {'H', 0x900000000ull, true, 2}},
       S_OK,
       {{'F', "F"}, {'E', "EH"}}},
      {"identity compared unsigned",
       {{'D', 0x8000000000000000ull, true, 2}, {'E', 1, true, 2}},
       S_OK,
       {{'E', "E"}, {'D', "D"}}},
      {"removable drive without a player", {{'E', 1, false, 2}}, S_FALSE, {}},
      {"non-player skipped among players", {{'D', 1, false, 2}, {'E', 5, true, 2}}, S_OK, {{'E', "E"}}},
      {"fixed and CD drives are not looked at", {{'E', 1, true, 3}, {'F', 2, true, 5}}, S_FALSE, {}},
      {"A: and B: are never looked at", {{'A', 1, true, 2}, {'B', 2, true, 2}}, S_FALSE, {}},
      {"no drive at all", {}, S_FALSE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const Drive& d : c.drives) {
      FakeDrive& f = w.drives[d.letter];
      f.identity = d.identity;
      f.is_player = d.is_player;
      f.type = d.type;
      // Drives of one player share an identity but get different serials, so the rows show that
      // merging goes by identity and that each record keeps its own drive's serial as its name.
      f.serial = std::string("S") + d.letter;
    }
    TestAccess access(&w);
    std::vector<MscDeviceDescription> found(3);  // emptied first
    EXPECT_EQ(access.EnumerateDevices(&found), c.answer);
    ASSERT_EQ(found.size(), c.players.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].GetMainLetter(), c.players[i].first);
      std::string letters;
      for (const MscDriveRecord& r : found[i].GetDrives()) {
        letters += r.GetLetter();
        EXPECT_EQ(r.GetName(), std::string("S") + r.GetLetter());
      }
      EXPECT_EQ(letters, c.players[i].second);
    }
    // Every drive opened for identification was closed again.
    std::multiset<std::string> opens, closes;
    // rfind(..., 0) == 0 tests for a prefix. Anything that is not an open is counted as a close,
    // so a stray lock or flush would also upset the balance. Multisets keep repeated opens of one
    // letter apart.
    for (const std::string& e : w.events) (e.rfind("open", 0) == 0 ? opens : closes).insert(e.substr(e.size() - 1));
    EXPECT_EQ(opens, closes);
  }
}

TEST(ScsiAccessNtTest, EnumerationWaitsForBusyDrivesAndReportsMissingRights) {
  // Far more busy answers than the retries can use up within the 5 s limit.
  constexpr int kForever = 1 << 30;
  struct Drive {
    char letter;
    int busy = 0;
    uint32_t open_error = 0;
    uint32_t pass_through_error = 0;
  };
  // Three busy answers costing 300 to 400 ms put the pause between tries near 100 ms. The 5 s
  // limit is shared: two drives that stay busy take 5 s together, not 10. Missing rights are
  // reported only when no player was found; one usable player turns the answer into S_OK.
  struct Case {
    const char* name;
    std::vector<Drive> drives;
    HRESULT answer;
    std::string found;  // main letters
    uint64_t min_ms, max_ms;
  } cases[] = {
      {"busy for three tries", {{'E', 3}}, S_OK, "E", 300, 400},
      {"busy for good: 5 s in all, however many drives", {{'E', kForever}, {'F', kForever}}, S_FALSE, "", 5000, 5200},
      {"busy for good beside a player", {{'E', kForever}, {'F'}}, S_OK, "F", 5000, 5200},
      {"raw commands refused", {{'E', 0, 0, host::ERROR_ACCESS_DENIED}}, E_SCSI_ACCESS_DENIED, "", 0, 0},
      {"disk node refused", {{'E', 0, host::ERROR_ACCESS_DENIED}}, E_SCSI_ACCESS_DENIED, "", 0, 0},
      {"one refused, one found", {{'E', 0, host::ERROR_ACCESS_DENIED}, {'F'}}, S_OK, "F", 0, 0},
      {"a drive that is no player is no rights problem", {{'E', 0, host::ERROR_FILE_NOT_FOUND}}, S_FALSE, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Waiting advances this fake clock instead of real time, so the test is quick and the rows
    // without busy drives can demand exactly 0 ms.
    host::FakeClock clock;
    host::ScopedClock scoped(&clock);
    World w;
    for (const Drive& d : c.drives) {
      FakeDrive& f = w.drives[d.letter];
      // The letter serves as identity, so each drive is a separate player and identity order
      // equals letter order.
      f.identity = static_cast<uint64_t>(d.letter);
      f.busy_identifications = d.busy;
      f.open_error = d.open_error;
      f.pass_through_error = d.pass_through_error;
    }
    TestAccess access(&w);
    std::vector<MscDeviceDescription> found;
    const uint64_t start = host::MonotonicMs();
    EXPECT_EQ(access.EnumerateDevices(&found), c.answer);
    const uint64_t spent = host::MonotonicMs() - start;
    EXPECT_GE(spent, c.min_ms);
    EXPECT_LE(spent, c.max_ms);
    std::string letters;
    for (const MscDeviceDescription& d : found) letters += d.GetMainLetter();
    EXPECT_EQ(letters, c.found);
  }
}

TEST(ScsiAccessNtTest, IdentifyReadsStoragePageUnlessRecoveryMode) {
  // The flag is 1 when the disk is not hot-pluggable, and also with capability bit 31 set, even
  // though that row's disk is hot-pluggable. Without page 0xC1 the storage type stays 0 and the
  // name empty.
  struct Case {
    uint32_t capabilities;
    bool hotplug;
    bool storage_page_sent;
    uint32_t storage_type;
    std::string storage_name;
    uint8_t flag;
  } cases[] = {
      {0x00000003, true, true, 2, "Internal", 0},
      {0x00000003, false, true, 2, "Internal", 1},
      {0x80000000, true, false, 0, "", 1},  // bit 31: page 0xC1 is not read
  };
  for (const Case& c : cases) {
    World w;
    w.drives['E'].capabilities = c.capabilities;
    w.drives['E'].hotplug = c.hotplug;
    TestAccess access(&w);
    MscDeviceDescription d;
    ASSERT_EQ(access.IdentifyDrive('E', &d), S_OK);
    bool c1 = false;
    // 0x12 is INQUIRY and byte 2 its page code.
    for (const Sent& s : w.sent) c1 |= s.cdb[0] == 0x12 && s.cdb[2] == 0xC1;
    EXPECT_EQ(c1, c.storage_page_sent);
    ASSERT_EQ(d.GetDrives().size(), 1u);
    const MscDriveRecord& r = d.GetDrives()[0];
    EXPECT_EQ(r.GetLetter(), 'E');
    EXPECT_EQ(r.GetStorageType(), c.storage_type);
    EXPECT_EQ(r.GetSecondName(), c.storage_name);
    EXPECT_EQ(r.GetFlag(), c.flag);
    EXPECT_EQ(d.GetCapabilities(), c.capabilities);
    EXPECT_EQ(d.GetProductId(), 0x7100u);
  }
}

TEST(ScsiAccessNtTest, IdentifyFailures) {
  World w;
  w.drives['E'].serial = "";
  w.drives['F'].is_player = false;
  w.drives['G'].pass_through_error = host::ERROR_ACCESS_DENIED;
  TestAccess access(&w);
  MscDeviceDescription d;
  EXPECT_EQ(access.IdentifyDrive('E', &d), E_FAIL);  // empty unit serial
  EXPECT_EQ(access.IdentifyDrive('F', &d), E_FAIL);  // identity check
  EXPECT_EQ(access.IdentifyDrive('G', &d), E_SCSI_ACCESS_DENIED);
  EXPECT_EQ(access.IdentifyDrive('Q', &d), HResultFromWin32(host::ERROR_FILE_NOT_FOUND));
  // All four failing calls were given the same description, so a partial fill by any of them would
  // show here.
  EXPECT_EQ(d, MscDeviceDescription());  // never filled
  // Probing and identifying differ: F, refused above for its identity, passes the probe, while E
  // with its empty serial fails both.
  EXPECT_EQ(access.ProbeDrive('E'), E_FAIL);
  EXPECT_EQ(access.ProbeDrive('F'), S_OK);
}

// ---- Firmware write -----------------------------------------------------------------------

TEST(ScsiAccessNtTest, FirmwareBlocksPaddingAndProgress) {
  // Progress counts image bytes, not padded ones: an image of 8193 bytes takes two blocks, yet the
  // last call reports 8193 and not 16384.
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
  } cases[] = {
      {1, {{1, 1}}},
      {8192, {{8192, 8192}}},
      {8193, {{8192, 8193}, {8193, 8193}}},
      {3 * 8192, {{8192, 24576}, {16384, 24576}, {24576, 24576}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    World w;
    w.drives['E'];
    TestAccess access(&w);
    const std::string image = Pattern(c.size);
    ImageStream stream(image);
    RecordingSink sink;
    ASSERT_EQ(access.WriteFirmware('E', {MscDriveRecord('E', "S")}, 0, &stream, &sink), S_OK);
    EXPECT_EQ(sink.calls, c.progress);
    const auto blocks = WriteBuffers(w);
    ASSERT_EQ(blocks.size(), c.progress.size());
    std::string received;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Sent& b = *blocks[i];
      // Bytes 3 to 5 hold the block index, not a byte offset: the third block sends 2, not 16384.
      // The length field in bytes 6 to 8 stays zero although 8192 bytes go along with the command.
      EXPECT_EQ(b.cdb, (std::vector<uint8_t>{0x3B, 5, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0,
                                             0, 0}));
      EXPECT_FALSE(b.data_in);
      EXPECT_EQ(b.timeout_seconds, 10u);
      ASSERT_EQ(b.out_data.size(), 8192u);
      EXPECT_EQ(b.data, blocks[0]->data) << "one data area serves every block";
      received += b.out_data;
    }
    EXPECT_EQ(received.substr(0, c.size), image);
    // The rest of the last block must be zero: for the 1-byte image, 8191 zero bytes.
    EXPECT_EQ(received.substr(c.size), std::string(received.size() - c.size, '\0'));
  }
}

TEST(ScsiAccessNtTest, BufferIdFromFlags) {
  // Bit 0x08 selects buffer 1 and wins over 0x20, as 0x28 shows; 0x20 without it selects buffer 2;
  // other flags leave buffer 0.
  struct Case {
    uint32_t flags;
    uint8_t id;
  } cases[] = {{0x28, 1}, {0x08, 1}, {0x20, 2}, {0x03, 0}, {0x00, 0}, {0x10, 0}};
  for (const Case& c : cases) {
    World w;
    w.drives['E'];
    TestAccess access(&w);
    ImageStream stream("x");
    // With an empty drive list the main drive is still written, and a null sink is accepted.
    ASSERT_EQ(access.WriteFirmware('E', {}, c.flags, &stream, nullptr), S_OK);
    ASSERT_EQ(WriteBuffers(w).size(), 1u);
    EXPECT_EQ(WriteBuffers(w)[0]->cdb[2], c.id) << std::hex << c.flags;
  }
}

TEST(ScsiAccessNtTest, FirmwareLocksMainDriveFirstAndClosesEverything) {
  World w;
  w.drives['E'];
  w.drives['G'];
  TestAccess access(&w);
  ImageStream stream(Pattern(100));
  // The main drive is listed second on purpose, so that locking it first cannot come from list
  // order.
  const std::vector<MscDriveRecord> drives = {MscDriveRecord('G', "a"), MscDriveRecord('E', "b")};
  ASSERT_EQ(access.WriteFirmware('E', drives, 0, &stream, nullptr), S_OK);
  // The flush follows list order and closes each volume before any lock is taken. Then the main
  // drive is locked ahead of the others, and its handle is closed last, so its lock is held until
  // the other drives are released.
  EXPECT_EQ(w.events, (std::vector<std::string>{"open G", "flush G", "close G", "open E", "flush E", "close E",
                                                "open E", "lock E", "open G", "lock G", "close G", "close E"}));
  for (const Sent& s : w.sent) EXPECT_EQ(s.letter, 'E');  // blocks go to the main drive only
}

TEST(ScsiAccessNtTest, FirmwareRefusalsWriteNothing) {
  // The letter 0 means that no drive has the fault. lock_error comes last with a default, so only
  // the rows about missing rights name it.
  struct Case {
    const char* name;
    char refused;        // lock refused on this letter
    char fails_to_open;  // OpenDrive fails on this letter (after the flush)
    HRESULT expected;
    uint32_t lock_error = host::ERROR_SHARING_VIOLATION;
  } cases[] = {
      {"main drive in use", 'E', 0, E_PLAYER_IN_USE},
      {"second drive in use", 'G', 0, E_PLAYER_IN_USE},
      {"second drive gone", 0, 'G', HResultFromWin32(host::ERROR_FILE_NOT_FOUND)},
      {"no right to unmount the main drive", 'E', 0, E_SCSI_ACCESS_DENIED, host::ERROR_ACCESS_DENIED},
      {"no right to claim the second drive", 'G', 0, E_SCSI_ACCESS_DENIED, host::ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.drives['E'];
    w.drives['G'];
    // Without this check, operator[] would create a drive under the letter 0.
    if (c.refused) {
      w.drives[c.refused].lock_refused = true;
      w.drives[c.refused].lock_error = c.lock_error;
    }
    TestAccess access(&w);
    // 20000 bytes would make three blocks, so an empty WRITE BUFFER list shows that the refusal
    // came before the first one.
    ImageStream stream(Pattern(20000));
    RecordingSink sink;
    const std::vector<MscDriveRecord> drives = {MscDriveRecord('E', "a"), MscDriveRecord('G', "b")};
    // The drive is gone before the call. The flush skips a volume that does not open, so the error
    // comes from the later open for locking.
    if (c.fails_to_open) w.drives.erase(c.fails_to_open);
    EXPECT_EQ(access.WriteFirmware('E', drives, 0, &stream, &sink), c.expected);
    EXPECT_TRUE(WriteBuffers(w).empty());
    EXPECT_TRUE(sink.calls.empty());
    int open = 0;
    // Opens add one, closes take one away, and lock and flush events count as 0.
    for (const std::string& e : w.events) open += e.rfind("open", 0) == 0 ? 1 : e.rfind("close", 0) == 0 ? -1 : 0;
    EXPECT_EQ(open, 0) << "every handle closed";
  }
}

// The faults of the block loop that every back-end shares are one table in
// tests/firmware_fault_table_test.cpp; these are the pass-through's own.
TEST(ScsiAccessNtTest, FirmwareFailuresAreReported) {
  // With the read fault at 20000, blocks 0 and 1 (16384 bytes) go out; block 2 can be filled only
  // in part and is not sent. The claimed size 0x100000000 is one more than a uint32_t holds, the
  // type in which progress is reported.
  struct Case {
    const char* name;
    size_t size;
    uint32_t pass_through_error;
    int64_t read_fails_at;
    std::optional<uint64_t> claimed_size;
    HRESULT expected;
    size_t blocks_sent;
    size_t progress_calls;
  } cases[] = {
      {"empty image", 0, 0, -1, {}, E_BAD_PARAMETER, 0, 0},
      {"pass-through denied", 30000, host::ERROR_ACCESS_DENIED, -1, {}, E_SCSI_ACCESS_DENIED, 1, 0},
      {"image read fails in block 2", 30000, 0, 20000, {}, E_ACCESSDENIED, 2, 2},
      {"image beyond 4 GiB", 10, 0, -1, 0x100000000ull, E_BAD_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    TestAccess access(&w);
    w.drives['E'];
    ImageStream stream(Pattern(c.size), c.read_fails_at);
    stream.size_override_ = c.claimed_size;
    RecordingSink sink;
    // A pass-through failure is switched on after the flush (which sends no command).
    w.drives['E'].pass_through_error = c.pass_through_error;
    EXPECT_EQ(access.WriteFirmware('E', {MscDriveRecord('E', "S")}, 0, &stream, &sink), c.expected);
    EXPECT_EQ(WriteBuffers(w).size(), c.blocks_sent);
    EXPECT_EQ(sink.calls.size(), c.progress_calls);
    // A refused image touches no drive; otherwise the main drive is closed last.
    if (c.expected == E_BAD_PARAMETER) {
      EXPECT_TRUE(w.events.empty());
    } else {
      EXPECT_EQ(w.events.back(), "close E");
    }
  }
  World w;
  w.drives['E'];
  TestAccess access(&w);
  // The drive is healthy here, so the null image is the one cause of the refusal.
  EXPECT_EQ(access.WriteFirmware('E', {}, 0, nullptr, nullptr), E_BAD_PARAMETER);
}

// ---- Shared vendor operations -------------------------------------------------------------

TEST(ScsiAccessNtTest, VendorOperationsBuildTheirCommands) {
  World w;
  w.drives['E'];
  TestAccess access(&w);
  // Returns a copy, so the result stays valid when later commands make w.sent grow.
  const auto last = [&] { return w.sent.back(); };
  // Splits a player command into its number (bytes 2 to 5), two big-endian arguments (6 to 9 and
  // 10 to 13) and byte 1. The CDB must have at least 14 bytes.
  const auto args = [](const Sent& s) {
    return std::make_tuple(msc::LoadBe32(&s.cdb[2]), msc::LoadBe32(&s.cdb[6]), msc::LoadBe32(&s.cdb[10]), s.cdb[1]);
  };

  EXPECT_EQ(access.VendorCommand117('E', 9, 3, 2), S_OK);
  // The last two arguments share one word: 3 + 2 * 0x4000 = 0x8003.
  EXPECT_EQ(args(last()), std::make_tuple(117u, 9u, 3u + 2u * 0x4000u, uint8_t{0}));
  EXPECT_EQ(access.VendorCommand119('E', 0x12345, 0x1FF), S_OK);
  // Arguments that are too large are cut, not refused: 0x12345 keeps its low 16 bits and 0x1FF its
  // low 8.
  EXPECT_EQ(args(last()), std::make_tuple(119u, 0x2345u, 0xFFu, uint8_t{0}));

  // Text beyond 96 bytes is cut, and the first argument carries the length after cutting. A
  // shorter text keeps its own length, 5 for "hello", but the data area is still 96 bytes, filled
  // up with zeros.
  const std::string long_text(200, 'T');
  EXPECT_EQ(access.SendText('E', long_text, 7), S_OK);
  EXPECT_EQ(args(last()), std::make_tuple(142u, 96u, 7u, uint8_t{0}));
  EXPECT_EQ(last().out_data, std::string(96, 'T'));
  EXPECT_EQ(access.SendText('E', "hello", 1), S_OK);
  EXPECT_EQ(args(last()), std::make_tuple(142u, 5u, 1u, uint8_t{0}));
  EXPECT_EQ(last().out_data, "hello" + std::string(91, '\0'));

  uint32_t minutes = 0;
  EXPECT_EQ(access.GetCounterMinutes('E', &minutes), S_OK);
  EXPECT_EQ(minutes, 60u);
  EXPECT_EQ(args(last()), std::make_tuple(140u, 0u, 0u, uint8_t{4}));
  EXPECT_TRUE(last().data_in);

  EXPECT_EQ(access.SetClock('E', 1, 2), S_OK);
  // This CDB has nine bytes: the opcode, then the two values as big-endian words in bytes 1 to 4
  // and 5 to 8. It is too short for args, so it is compared whole.
  EXPECT_EQ(last().cdb, (std::vector<uint8_t>{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}));
}

TEST(ScsiAccessNtTest, ReadersDoNotRunAfterAFailure) {
  World w;
  w.drives['E'].pass_through_error = host::ERROR_DEVICE_NOT_CONNECTED;
  TestAccess access(&w);
  // 77 is an arbitrary marker. After a failed command the output must keep its old value, so a
  // caller cannot take leftover buffer content for an answer; the word list and the bag below
  // check the same.
  uint32_t minutes = 77;
  EXPECT_EQ(access.GetCounterMinutes('E', &minutes), HResultFromWin32(1167));
  EXPECT_EQ(minutes, 77u);
  std::vector<uint32_t> words{5};
  EXPECT_EQ(access.ReadInfo128('E', &words), HResultFromWin32(1167));
  EXPECT_EQ(words, std::vector<uint32_t>{5});
  AttributeBagHolder holder;
  holder.SetString("kept", "1");
  EXPECT_EQ(access.GetDiskInfo('E', &holder), HResultFromWin32(1167));
  EXPECT_EQ(holder.GetString("kept"), "1");
}

// ---- Factories ----------------------------------------------------------------------------

TEST(ScsiAccessNtTest, FactoriesMakeThePassThroughBackEnd) {
  std::unique_ptr<ScsiAccess> access;
  ASSERT_EQ(CreateScsiAccess(&access), S_OK);
  // The cast tells which back-end was made, since the factory hands out only the base type.
  EXPECT_NE(dynamic_cast<ScsiAccessNt*>(access.get()), nullptr);
  // A helper service that cannot be reached: the pass-through is used.
  GetScsiAccessSettings().helper_bus_name = "org.ostak.Missing";
  GetScsiAccessSettings().helper_bus_address = "unix:path=/nonexistent/ostak-bus";
  ASSERT_EQ(CreateScsiAccess(&access), S_OK);
  EXPECT_NE(dynamic_cast<ScsiAccessNt*>(access.get()), nullptr);
  // The settings are shared through a reference, so the defaults are put back to keep the
  // unreachable helper from affecting later calls and tests.
  GetScsiAccessSettings() = ScsiAccessSettings();
  ASSERT_EQ(CreateScsiAccessDirect(&access), S_OK);
  EXPECT_NE(dynamic_cast<ScsiAccessNt*>(access.get()), nullptr);
}

}  // namespace
}  // namespace ostak

// The virtual older-generation player: its control replies, its frame and block state
// machines for uploads, downloads, deletes, owner records, database reads and firmware, its
// folder storage and its declaration reader.
#include "virtual/virtual_pipe_player.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/config_file.h"
#include "host/last_error.h"
#include "virtual/virtual_usb_parts.h"

namespace ostak::host {

namespace fs = std::filesystem;

namespace {

// Answers a host's control commands and bulk transfers the way a player would, with its files kept
// in folders. Control runs one command, which may queue bulk replies and set expect_ to the kind
// of write that comes next. BulkWrite passes through Write to the handler for expect_, and
// BulkRead takes from the queued replies; transfer_ remembers the running transfer between frames.
// Methods called from outside lock mutex_ around changing state, and the helpers behind them rely
// on that. Load fills the files at construction, Save and Remove carry changes to disk.
constexpr uint32_t kFrame = 64;
// Downloads are sent in blocks of this size, the last one filled with zeros; a fixed upload block
// contributes at most this many bytes.
constexpr uint32_t kDataBlock = 0x4000;
constexpr uint32_t kFirmwareBlock = 8192;
// The exact size of a file or owner record. Load skips stored records of another size, and shorter
// writes are not used as records.
constexpr uint32_t kRecord = 2048;
constexpr uint32_t kEntry = 256;
// The second 32-bit word of the database entry, which lies in bytes 512 to 767 of the record.
constexpr uint32_t kDatabaseFidOffset = 512 + 4;

// The top byte is made unsigned before the shift, as shifting a promoted int by 24 could run into
// its sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Copies at most width - 1 bytes and writes no terminator, so the field must already be zeroed.
void PutText(uint8_t* field, size_t width, const std::string& text) {
  std::memcpy(field, text.data(), std::min(width - 1, text.size()));
}

// The type code of a four-character text, first character most significant.
uint32_t CodeOf(const std::string& text) {
  // Short texts are filled with spaces and long ones cut: "MP3" gives 0x4D503320.
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) code = code << 8 | static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
  return code;
}

bool WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // Written under a second name and renamed when complete, so a failed write leaves the former
  // file whole.
  const fs::path temp = path.string() + ".tmp";
  {
    // The inner scope closes the stream, and with it flushes the data, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The order of the reads matters: a default that depends on another key is worked out after that
// key and before its own, as with device_id after product_id and received_firmware after
// storage_dir.
VirtualPipeConfig VirtualPipeConfig::FromIni(const IniDocument& ini, const std::string& section,
                                             const std::string& base_dir, uint32_t index) {
  VirtualPipeConfig c;
  c.name = section;
  const DeclarationKeys keys(ini, section);
  keys.Number("product_id", &c.product_id);
  c.device_id = c.product_id;
  keys.Number("firmware_version", &c.firmware_version);
  keys.Number("device_id", &c.device_id);
  keys.Number("boot_version", &c.boot_version);
  keys.Number("flags", &c.flags);
  keys.Number("generation", &c.generation);
  keys.Text("player_name", &c.player_name);
  keys.Text("manufacturer", &c.manufacturer);
  char serial[40];
  // Six fixed digits and 26 from the index make 32, the 16 bytes that DeviceRecord stores.
  // Counting from index + 1 gives players of one configuration different serials.
  std::snprintf(serial, sizeof serial, "4b454c%026x", index + 1);
  c.serial = serial;
  keys.Text("serial", &c.serial);
  keys.Number("storages", &c.storages);
  // Limited before the loop below, which adds one name per storage; StorageRecord indexes
  // storage_names by storage number and needs them all.
  c.storages = std::clamp<uint32_t>(c.storages, 1, 4);
  keys.Number("storage_blocks", &c.storage_blocks);
  for (uint32_t s = 0; s < c.storages; ++s) {
    std::string name = "Storage " + std::to_string(s);
    keys.Text(("storage_name_" + std::to_string(s)).c_str(), &name);
    c.storage_names.push_back(name);
  }
  keys.Text("types", &c.types);
  keys.Number("types_echo", &c.types_echo);
  c.database = c.product_id == 0x5202 || c.product_id == 0x5801;
  keys.Number("database", &c.database);
  c.disk = c.product_id == 0x5220 || c.product_id == 0x5221;
  keys.Number("disk", &c.disk);
  keys.Number("announce_database_size", &c.announce_database_size);
  keys.Number("recovery", &c.recovery);
  keys.Number("buttons", &c.buttons);
  keys.Number("battery", &c.battery);
  keys.Number("counter_seconds", &c.counter_seconds);
  c.storage_dir = section;
  keys.Text("storage_dir", &c.storage_dir);
  // A relative folder is taken from base_dir and not from the working directory.
  if (fs::path(c.storage_dir).is_relative()) c.storage_dir = (fs::path(base_dir) / c.storage_dir).string();
  c.received_firmware = (fs::path(c.storage_dir) / "received_firmware.bin").string();
  keys.Text("received_firmware", &c.received_firmware);
  if (fs::path(c.received_firmware).is_relative())
    c.received_firmware = (fs::path(base_dir) / c.received_firmware).string();
  keys.Number("busy_opens", &c.busy_opens);
  keys.Number("busy_status", &c.busy_status);
  keys.Number("not_ready_polls", &c.not_ready_polls);
  keys.Number("fail_command", &c.fail_command);
  keys.Number("close_timeouts", &c.close_timeouts);
  keys.Number("stall_at_block", &c.stall_at_block);
  keys.Number("short_frame_at_block", &c.short_frame_at_block);
  keys.Number("crc_fail_at_block", &c.crc_fail_at_block);
  keys.Number("timeout_at_block", &c.timeout_at_block);
  keys.Number("unplug_at_block", &c.unplug_at_block);
  keys.Number("firmware_restart_at_block", &c.firmware_restart_at_block);
  return c;
}

// files_ gets its size before Load, which indexes it by storage.
VirtualPipePlayer::VirtualPipePlayer(VirtualPipeConfig config) : config_(std::move(config)) {
  files_.resize(config_.storages);
  owner_.assign(kRecord, 0);
  Load();
}

VirtualPipePlayer::~VirtualPipePlayer() = default;

std::string VirtualPipePlayer::DevicePath() const { return "virtual-pipe:" + config_.name; }

std::string VirtualPipePlayer::StoragePath(uint32_t storage) const {
  return (fs::path(config_.storage_dir) / std::to_string(storage)).string();
}

void VirtualPipePlayer::Load() {
  for (uint32_t s = 0; s < config_.storages; ++s) {
    std::error_code ec;
    fs::create_directories(StoragePath(s), ec);
    for (const auto& item : fs::directory_iterator(StoragePath(s), ec)) {
      if (item.path().extension() != ".rec") continue;
      File file;
      file.record = ReadFile(item.path());
      if (file.record.size() != kRecord) continue;
      fs::path data = item.path();
      data.replace_extension(".dat");
      file.content = ReadFile(data);
      // The key comes from the record's first word, not from the file name.
      files_[s][Le32(file.record.data())] = std::move(file);
    }
  }
}

void VirtualPipePlayer::Save(uint32_t storage, uint32_t fid) const {
  const auto it = files_[storage].find(fid);
  if (it == files_[storage].end()) return;
  char name[16];
  // Eight hex digits: fid 26 is stored as 0000001a.
  std::snprintf(name, sizeof name, "%08x", fid);
  const fs::path base = fs::path(StoragePath(storage)) / name;
  // Data goes first because Load looks for records: if a new file's save stops in between, it is
  // not listed at all, rather than listed without its content.
  WriteFile(base.string() + ".dat", it->second.content);
  WriteFile(base.string() + ".rec", it->second.record);
}

// Touches the disk only; callers take the entry out of files_ themselves. A file already missing
// is no error.
void VirtualPipePlayer::Remove(uint32_t storage, uint32_t fid) const {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", fid);
  const fs::path base = fs::path(StoragePath(storage)) / name;
  std::error_code ec;
  fs::remove(base.string() + ".dat", ec);
  fs::remove(base.string() + ".rec", ec);
}

bool VirtualPipePlayer::present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_;
}

void VirtualPipePlayer::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = false;
}

void VirtualPipePlayer::TimeOutNextCloses(uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.close_timeouts = n;
  // Starts the count afresh, so n further closes time out however many did before.
  closes_timed_out_ = 0;
}

bool VirtualPipePlayer::Gone() { return ReportGone(present_); }

bool VirtualPipePlayer::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Gone()) return false;
  return OpenUnlessBusy(&open_, &opens_refused_, config_.busy_opens);
}

// Drops unread replies and the running transfer, so the next user starts at a command frame. The
// session count and the stored files stay.
void VirtualPipePlayer::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  replies_.clear();
  expect_ = Expect::kCommandFrame;
  transfer_ = Transfer::kNone;
}

void VirtualPipePlayer::QueueBytes(std::vector<uint8_t> bytes) { replies_.push_back(std::move(bytes)); }

void VirtualPipePlayer::QueueToken(const char* token) {
  std::vector<uint8_t> frame(kFrame, 0);
  // The rest of the 64-byte frame stays zero.
  std::memcpy(frame.data(), token, std::min<size_t>(std::strlen(token), kFrame));
  QueueBytes(std::move(frame));
}

void VirtualPipePlayer::QueueStatus(const char* status) {
  std::string token = std::string("SKEL") + status;
  QueueToken(token.c_str());
}

// False means that the transfer itself failed; a command the player refuses still returns true,
// usually with 0 as the first word. The last four reply bytes are always 0.
bool VirtualPipePlayer::Control(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Gone()) return false;
  // Recorded ahead of the simulated timeouts, so closes that time out appear in calls() too.
  calls_.push_back(Call{request, value, index});
  if (request == 102 && closes_timed_out_ < config_.close_timeouts) {
    // A timed-out close does not reach Command, so the session stays counted until a later close
    // gets through.
    ++closes_timed_out_;
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  uint32_t second = 0;
  const uint32_t first = Command(request, value, index, &second);
  std::memset(reply, 0, 12);
  PutLe32(reply, first);
  PutLe32(reply + 4, second);
  return true;
}

// Gives the first reply word, and only command 107 sets the second. Data for the host goes into
// the reply queue before this returns, ready for the following bulk reads.
uint32_t VirtualPipePlayer::Command(uint8_t request, uint16_t value, uint16_t index, uint32_t* second) {
  // Stops ahead of the switch, so a failing command changes no state; 0 turns the fault off.
  if (config_.fail_command != 0 && request == config_.fail_command) return 0;
  switch (request) {
    case 96:
      // With not_ready_polls at 2 the answers are 0, 0 and from then on 1.
      if (ready_polls_ < config_.not_ready_polls) {
        ++ready_polls_;
        return 0;
      }
      return 1;
    case 97: {
      uint32_t status = 0x00200100;
      if (config_.recovery) status = 0x00200700;
      // Set last, so busy wins when recovery is configured as well.
      if (config_.busy_status) status = 0x00200F00;
      return status;
    }
    case 98: QueueBytes(DeviceRecord()); return 1;
    case 99: {
      // Answers from the request number alone, 0x63C0 for 99, and queues no data.
      if (config_.types_echo) return 0xC0u | uint32_t{request} << 8;
      std::vector<std::string> codes;
      size_t start = 0;
      // Splits the list at its commas. A trailing comma yields one more empty entry, which CodeOf
      // turns into four spaces.
      while (start <= config_.types.size() && !config_.types.empty()) {
        const size_t comma = config_.types.find(',', start);
        codes.push_back(config_.types.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      std::vector<uint8_t> bytes(128, 0);
      // A position past the list leaves the block all zero.
      if (value < codes.size()) PutLe32(bytes.data(), CodeOf(codes[value]));
      QueueBytes(std::move(bytes));
      return 1;
    }
    case 101: ++sessions_; return 1;
    case 102:
      // Refusing a close without an open session keeps the count from going below 0.
      if (sessions_ <= 0) return 0;
      --sessions_;
      return 1;
    case 104: QueueBytes(StorageRecord(value)); return 1;
    case 105: {
      // A position past the last file sends zeros, and so fid 0, which ends the host's listing.
      std::vector<uint8_t> record(kRecord, 0);
      if (const File* f = FileAt(value, index)) record = f->record;
      QueueBytes(std::move(record));
      return 1;
    }
    case 106:
      if (value >= files_.size()) return 0;
      // The disk files are removed while the map still names them; clearing it first would leave
      // them to be loaded again.
      for (const auto& [fid, file] : files_[value]) Remove(value, fid);
      files_[value].clear();
      QueueStatus("PR50");
      QueueStatus("FMTD");
      return 1;
    case 107:
      *second = 0x80000101;
      firmware_.clear();
      firmware_size_ = 0;
      for (const char* frame : {"P50", "%"}) {
        std::vector<uint8_t> bytes(kFrame, 0);
        std::memcpy(bytes.data(), frame, std::strlen(frame));
        QueueBytes(std::move(bytes));
      }
      expect_ = Expect::kFirmwareSize;
      return 1;
    case 108:
    case 136:
    case 133:
    case 135:
      if (request != 135 && value >= files_.size()) return 0;
      // Only 133 and 135 differ from a plain upload: the first exchanges a record and the second
      // collects a database image.
      transfer_ = request == 133 ? Transfer::kReplace : request == 135 ? Transfer::kDatabaseWrite : Transfer::kUpload;
      if (request == 135) database_write_size_ = value;
      storage_ = request == 135 ? 0 : value;  // command 135 carries the database size
      block_ = 0;
      crc_failed_ = false;
      // Drops what an aborted upload may have left, which would otherwise stand in front of the
      // new content.
      pending_ = File{};
      expect_ = Expect::kCommandFrame;
      // Two replies wait for the host: the readiness token and the status that asks for the first
      // block.
      QueueToken("SKELRDY.");
      QueueStatus("DATA");
      return 1;
    case 112:
      if (value >= files_.size()) return 0;
      storage_ = value;
      QueueToken("SKELUPLD");
      expect_ = Expect::kDownloadRecord;
      return 1;
    // Accepted without any effect.
    case 117:
    case 119:
    case 123:
    case 134:
    case 145: return 1;
    case 118: return config_.buttons;
    case 120:
      if (value >= files_.size()) return 0;
      storage_ = value;
      QueueToken("SKELDELS");
      expect_ = Expect::kDeleteRecord;
      return 1;
    case 121:
      QueueToken("SKELPRFS");
      expect_ = Expect::kOwnerRecord;
      return 1;
    case 122: QueueBytes(owner_); return 1;
    case 128: {
      std::vector<uint8_t> words(128, 0);
      PutLe32(words.data(), 0x11);
      PutLe32(words.data() + 4, 0x22);
      PutLe32(words.data() + 8, 0x33);
      QueueBytes(std::move(words));
      return 1;
    }
    case 130: {
      if (config_.disk) {
        if (disk_database_.empty()) {
          QueueToken("SKELNODB");
          return 1;
        }
        // Works on a copy, so a SetDiskDatabase call during the transfer does not mix two images.
        database_ = disk_database_;
        database_at_ = 0;
        transfer_ = Transfer::kDatabaseRead;
        block_ = 0;
        std::vector<uint8_t> frame(kFrame, 0);
        std::memcpy(frame.data(), "SKELDBSE", 8);
        // A configured size of 0 or more replaces the true one in the announcement only; the
        // blocks still follow the real image.
        const uint32_t told = config_.announce_database_size >= 0
                                  ? static_cast<uint32_t>(config_.announce_database_size)
                                  : static_cast<uint32_t>(database_.size());
        PutLe32(frame.data() + 8, told);
        QueueBytes(std::move(frame));
        return 1;
      }
      if (!config_.database) {
        QueueToken("SKELNODB");
        return 1;
      }
      // Built anew for each read, so it reflects the files present at this moment.
      database_ = DatabaseImage();
      database_at_ = 0;
      transfer_ = Transfer::kDatabaseRead;
      block_ = 0;
      std::vector<uint8_t> frame(kFrame, 0);
      std::memcpy(frame.data(), "SKELDBSE", 8);
      PutLe32(frame.data() + 8, config_.announce_database_size >= 0
                                    ? static_cast<uint32_t>(config_.announce_database_size)
                                    : static_cast<uint32_t>(database_.size()));
      QueueBytes(std::move(frame));
      return 1;
    }
    case 132: return config_.battery;
    case 137: QueueStatus("DONE"); return 1;
    case 138: {
      std::vector<uint8_t> block(512, 0);
      if (config_.disk) {
        // ATA IDENTIFY DEVICE: texts with the two bytes of each word swapped.
        auto text = [&block](size_t word, size_t words, const std::string& t) {
          std::string padded = t;
          padded.resize(words * 2, ' ');
          // i ^ 1 swaps the neighbours: the first character of the text at word 10 goes to byte 21
          // and the second to byte 20.
          for (size_t i = 0; i < words * 2; ++i) block[word * 2 + (i ^ 1)] = static_cast<uint8_t>(padded[i]);
        };
        text(10, 10, "VD" + config_.serial.substr(0, 18));
        text(23, 4, "1.00");
        text(27, 20, config_.player_name + " Disk");
        const uint32_t sectors = config_.storage_blocks;
        block[120] = static_cast<uint8_t>(sectors);
        block[121] = static_cast<uint8_t>(sectors >> 8);
        block[122] = static_cast<uint8_t>(sectors >> 16);
        block[123] = static_cast<uint8_t>(sectors >> 24);
      }
      QueueBytes(std::move(block));
      return 1;
    }
    case 140: return config_.counter_seconds;
    case 141:
    case 144: {
      std::vector<uint8_t> frame(kFrame, 0);
      if (config_.disk && request == 141) {
        const uint32_t words[6] = {31, 4100, 0xFFFFFFCE, 1200, 800, 400};
        for (int i = 0; i < 6; ++i) PutLe32(frame.data() + 4 * i, words[i]);
      } else if (config_.disk) {
        PutLe32(frame.data(), config_.buttons);
        PutLe32(frame.data() + 4, 3);
        PutLe32(frame.data() + 8, 1);
      }
      QueueBytes(std::move(frame));
      return 1;
    }
    case 142:
      QueueToken("SKELRDY");
      text_.clear();
      // The value announces how many bytes of text follow. SKELRDY is queued now and once more
      // when they have all come in.
      sized_left_ = value;
      expect_ = Expect::kText;
      return 1;
    default: return 0;
  }
}

std::vector<uint8_t> VirtualPipePlayer::DeviceRecord() const {
  std::vector<uint8_t> r(256, 0);
  // The device id fills the upper half and the low 16 bits of the firmware version the lower:
  // 0x5202 and 0x0110 give 0x52020110.
  PutLe32(&r[4], config_.device_id << 16 | (config_.firmware_version & 0xFFFF));
  PutLe32(&r[8], config_.flags);
  PutLe32(&r[12], 20240101);
  PutLe32(&r[16], config_.boot_version);
  PutLe32(&r[24], config_.generation);
  // Turns pairs of hex digits into bytes, 16 at most; an odd digit at the end is ignored.
  for (size_t i = 0; i < 16 && 2 * i + 1 < config_.serial.size(); ++i)
    r[96 + i] = static_cast<uint8_t>(std::strtoul(config_.serial.substr(2 * i, 2).c_str(), nullptr, 16));
  PutText(&r[128], 64, config_.player_name);
  PutText(&r[192], 64, config_.manufacturer);
  return r;
}

uint64_t VirtualPipePlayer::UsedBytes(uint32_t storage) const {
  uint64_t used = 0;
  for (const auto& [fid, file] : files_[storage]) used += file.content.size();
  return used;
}

std::vector<uint8_t> VirtualPipePlayer::StorageRecord(uint32_t storage) const {
  std::vector<uint8_t> r(256, 0);
  if (storage >= files_.size()) return r;  // version 0: no storage here
  // A database player counts storage in blocks of 1024 bytes, the others in single bytes.
  const uint32_t block = config_.database ? 1024 : 1;
  // Rounded up, so 1500 bytes on a database player take 2 blocks.
  const uint32_t used = static_cast<uint32_t>((UsedBytes(storage) + block - 1) / block);
  PutLe32(&r[0], 1);
  PutLe32(&r[4], 1);
  PutLe32(&r[16], config_.storage_blocks);
  PutLe32(&r[20], used);
  PutLe32(&r[24], config_.storage_blocks > used ? config_.storage_blocks - used : 0);
  PutText(&r[64], 64, config_.storage_names[storage]);
  // Sixteen bytes that differ by storage: A0 to AF for storage 0, B0 to BF for storage 1.
  for (int i = 0; i < 16; ++i) r[128 + i] = static_cast<uint8_t>(0xA0 + storage * 16 + i);
  return r;
}

// Joins the 256-byte entries of storage 0 in fid order, so three files give 768 bytes. The slice
// is in range because Load and OnUploadInfo only admit records of 2048 bytes.
std::vector<uint8_t> VirtualPipePlayer::DatabaseImage() const {
  std::vector<uint8_t> image;
  for (const auto& [fid, file] : files_[0])
    image.insert(image.end(), file.record.begin() + 512, file.record.begin() + 768);
  return image;
}

// Counts in fid order, so deleting a file moves the later ones down by one. A position out of
// range gives a null pointer.
const VirtualPipePlayer::File* VirtualPipePlayer::FileAt(uint32_t storage, uint32_t index) const {
  if (storage >= files_.size() || index >= files_[storage].size()) return nullptr;
  auto it = files_[storage].begin();
  std::advance(it, index);
  return &it->second;
}

// A database player is asked by the fid inside the entry; when that is 0, and for other players,
// the record's first word counts.
uint32_t VirtualPipePlayer::FidOfRequest(const uint8_t* record) const {
  if (config_.database && Le32(record + kDatabaseFidOffset) != 0) return Le32(record + kDatabaseFidOffset);
  return Le32(record);
}

bool VirtualPipePlayer::BulkRead(uint8_t* buffer, uint32_t length, uint32_t* got) {
  std::lock_guard<std::mutex> lock(mutex_);
  *got = 0;
  if (Gone()) return false;
  return ReadQueuedReply(&replies_, buffer, length, got);
}

bool VirtualPipePlayer::BulkWrite(const uint8_t* data, uint32_t length, uint32_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  *written = 0;
  if (Gone()) return false;
  // When a simulated fault rejects the write, the count stays 0.
  if (!Write(data, length)) return false;
  *written = length;
  return true;
}

void VirtualPipePlayer::HandleWriteForBenchmark(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Write(data, length);
  // Nobody reads the replies here, so they are dropped to keep the queue from growing.
  replies_.clear();
}

// Sends the bytes to the handler for expect_, which also sets what comes next. False stands for a
// failed transfer; unusable content is accepted and then ignored or answered with a status.
bool VirtualPipePlayer::Write(const uint8_t* data, uint32_t length) {
  switch (expect_) {
    case Expect::kCommandFrame: OnFrame(data, length); return true;
    case Expect::kUploadBlock:
      // Neither the block number nor expect_ moves on, so sending the block again stalls again.
      if (block_ == config_.stall_at_block) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
      }
      if (block_ == config_.unplug_at_block) {
        present_ = false;
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
      }
      OnUploadBlock(data, length);
      return true;
    case Expect::kSizedData: {
      // A piece may come in several writes: 20000 bytes as 16384 and then 3616. Bytes beyond the
      // announced size are dropped.
      const uint32_t n = std::min(length, sized_left_);
      pending_.content.insert(pending_.content.end(), data, data + n);
      sized_left_ -= n;
      if (sized_left_ == 0) {
        expect_ = Expect::kCommandFrame;
        if (block_ == config_.crc_fail_at_block && !crc_failed_) {
          crc_failed_ = true;  // the piece is dropped; the status before the next one says so
          // Cuts back to the length before this piece. The block number stays, and crc_failed_
          // lets the repeated piece through.
          pending_.content.resize(sized_start_);
          QueueStatus("CRCF");
        } else {
          ++block_;
          QueueStatus("DATA");
        }
      }
      return true;
    }
    case Expect::kUploadInfo:
      // Set before the length check, so a record that is too short does not leave the player
      // waiting for another one.
      expect_ = Expect::kCommandFrame;
      if (length >= kRecord) OnUploadInfo(data);
      return true;
    case Expect::kDownloadRecord:
      expect_ = Expect::kCommandFrame;
      if (length >= kRecord) OnDownloadRecord(data);
      return true;
    case Expect::kDeleteRecord: {
      expect_ = Expect::kCommandFrame;
      if (length < kRecord) return true;
      const uint32_t fid = FidOfRequest(data);
      if (files_[storage_].erase(fid) != 0) {
        Remove(storage_, fid);
        QueueToken("SKELDELD");
      } else {
        QueueStatus("NOFL");
      }
      return true;
    }
    case Expect::kOwnerRecord:
      expect_ = Expect::kCommandFrame;
      if (length >= kRecord) owner_.assign(data, data + kRecord);
      // Confirmed in either case; a record that is too short leaves the former owner data in
      // place.
      QueueToken("SKELPRFD");
      return true;
    case Expect::kText: {
      const uint32_t n = std::min(length, sized_left_);
      text_.append(reinterpret_cast<const char*>(data), n);
      sized_left_ -= n;
      if (sized_left_ == 0) {
        // The announced size may include a closing NUL, which is not kept in the text.
        if (!text_.empty() && text_.back() == '\0') text_.pop_back();
        expect_ = Expect::kCommandFrame;
        QueueToken("SKELRDY");
      }
      return true;
    }
    case Expect::kFirmwareSize:
      // The size is still awaited after a write that is too short to hold it.
      if (length < 4) return true;
      firmware_size_ = Le32(data);
      block_ = 0;
      firmware_restarted_ = false;
      expect_ = Expect::kFirmwareBlock;
      QueueBytes({'$', 0});
      replies_.back().resize(kFrame, 0);
      return true;
    case Expect::kFirmwareBlock:
      if (block_ == config_.unplug_at_block) {
        present_ = false;
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
      }
      OnFirmwareBlock(data, length);
      return true;
  }
  return true;
}

// Host frames start with CKEL and a four-letter word, the player's with SKEL. Anything else is
// ignored without a reply.
void VirtualPipePlayer::OnFrame(const uint8_t* frame, uint32_t length) {
  if (length < 8 || std::memcmp(frame, "CKEL", 4) != 0) return;
  if (std::memcmp(frame + 4, "ABRT", 4) == 0) {
    transfer_ = Transfer::kNone;
    // Replies queued for the aborted transfer would otherwise be read as answers to the next
    // command.
    replies_.clear();
    sessions_ = 0;  // the abort ends the player's session
    return;
  }
  const bool data = std::memcmp(frame + 4, "DATA", 4) == 0;
  const bool info = std::memcmp(frame + 4, "INFO", 4) == 0;
  if (transfer_ == Transfer::kUpload || transfer_ == Transfer::kReplace || transfer_ == Transfer::kDatabaseWrite) {
    if (data) {
      // A size in the frame announces a piece of just that many bytes; without one, or with 0, a
      // single fixed block follows.
      sized_left_ = length >= 12 ? Le32(frame + 8) : 0;
      sized_start_ = pending_.content.size();
      if (sized_left_ != 0) sized_pieces_.push_back(sized_left_);
      expect_ = sized_left_ != 0 ? Expect::kSizedData : Expect::kUploadBlock;
    } else if (info && transfer_ == Transfer::kDatabaseWrite) {
      transfer_ = Transfer::kNone;
      if (config_.disk) {
        // Keeps the number of bytes that the command announced and drops the padding of the last
        // block. Other players confirm the write too but store nothing.
        disk_database_.assign(
            pending_.content.begin(),
            pending_.content.begin() + std::min<size_t>(database_write_size_, pending_.content.size()));
      }
      QueueToken("SKELDONE");
    } else if (info) {
      expect_ = Expect::kUploadInfo;
    }
    return;
  }
  if (!data) return;
  const std::vector<uint8_t>* source = nullptr;
  uint64_t* at = nullptr;
  if (transfer_ == Transfer::kDownload) {
    // Looked up for each block, because the file may have been deleted since the download began.
    auto it = files_[storage_].find(download_fid_);
    if (it == files_[storage_].end()) {
      QueueStatus("NOFL");
      return;
    }
    source = &it->second.content;
    at = &download_at_;
  } else if (transfer_ == Transfer::kDatabaseRead) {
    source = &database_;
    at = &database_at_;
  } else {
    return;
  }
  // DONE answers the request after the last block, so an empty source gets it at once.
  if (*at >= source->size()) {
    QueueStatus("DONE");
    transfer_ = Transfer::kNone;
    return;
  }
  // The number moves on even when a fault eats the reply, while the position does not: with a
  // timeout at block 3, the next request counts as block 4 and gets the data that was missed.
  const int64_t block = block_++;
  if (block == config_.unplug_at_block) {
    present_ = false;
    return;
  }
  if (block == config_.timeout_at_block) return;
  if (block == config_.short_frame_at_block) {
    QueueBytes({'S', 'K', 'E', 'L', 'D', 'A'});
    return;
  }
  QueueStatus("DATA");
  // The block is always full size. Of 20000 bytes the second block carries 3616 and then zeros, so
  // the host must take the true length from elsewhere.
  std::vector<uint8_t> bytes(kDataBlock, 0);
  const uint64_t n = std::min<uint64_t>(kDataBlock, source->size() - *at);
  std::memcpy(bytes.data(), source->data() + *at, n);
  *at += n;
  QueueBytes(std::move(bytes));
}

void VirtualPipePlayer::QueueNextUploadStatus() {
  // block_ has already moved past the block just stored, hence the step back. The faults below
  // affect only the status; the data is kept.
  const int64_t sent = block_ - 1;
  if (sent == config_.timeout_at_block) return;
  if (sent == config_.short_frame_at_block) {
    QueueBytes({'S', 'K', 'E', 'L', 'D', 'A'});
    return;
  }
  const uint64_t capacity = uint64_t{config_.storage_blocks} * (config_.database ? 1024 : 1);
  // Counts stored files along with the content received so far. A file that is to replace one of
  // the same fid is counted beside it until its record arrives.
  if (UsedBytes(storage_) + pending_.content.size() > capacity) {
    QueueBytes(std::vector<uint8_t>(kPipeFullMarker, kPipeFullMarker + 8));
    replies_.back().resize(kFrame, 0);
    return;
  }
  QueueStatus("DATA");
}

void VirtualPipePlayer::OnUploadBlock(const uint8_t* data, uint32_t length) {
  expect_ = Expect::kCommandFrame;
  if (block_ == config_.crc_fail_at_block && !crc_failed_) {
    crc_failed_ = true;  // the block is dropped; the status read before the next block says so
    QueueStatus("CRCF");
    return;
  }
  // The final block is added with its padding, which OnUploadInfo cuts off once the record tells
  // the length.
  pending_.content.insert(pending_.content.end(), data, data + std::min(length, kDataBlock));
  ++block_;
  QueueNextUploadStatus();
}

// The record comes after the data and completes the upload: until then nothing of the new file is
// in files_ or on disk.
void VirtualPipePlayer::OnUploadInfo(const uint8_t* record) {
  const Transfer transfer = transfer_;
  // The transfer ends here whatever the outcome, so a refused upload has to start again with its
  // command.
  transfer_ = Transfer::kNone;
  std::vector<uint8_t> rec(record, record + kRecord);
  const uint32_t fid = Le32(rec.data());
  auto& files = files_[storage_];
  if (transfer == Transfer::kReplace) {
    auto it = files.find(fid);
    if (it == files.end()) {
      QueueStatus("NOFL");
      return;
    }
    // Exchanges the record only; the stored content stays as it is.
    it->second.record = std::move(rec);
    Save(storage_, fid);
    QueueStatus("DONE");
    return;
  }
  const uint32_t length = Le32(rec.data() + 8);
  // Fid 0 ends the record lists of the players that list with command 105; a database player
  // numbers its files by database entry, from 0.
  if ((fid == 0 && !config_.database) || pending_.content.size() < length) {
    QueueStatus("EROR");
    return;
  }
  // Fills in the entry's own fid when the host left it 0, so the image and FidOfRequest agree with
  // the key.
  if (config_.database && Le32(rec.data() + kDatabaseFidOffset) == 0) PutLe32(rec.data() + kDatabaseFidOffset, fid);
  // A file of 20000 bytes sent in two blocks arrives as 32768 and is cut back to 20000.
  pending_.content.resize(length);  // the last block's padding
  pending_.record = std::move(rec);
  files[fid] = std::move(pending_);
  // The content was moved out, so a fresh File is put in its place.
  pending_ = File{};
  Save(storage_, fid);
  QueueStatus("DONE");
}

void VirtualPipePlayer::OnDownloadRecord(const uint8_t* record) {
  const uint32_t fid = FidOfRequest(record);
  // Checked before any state changes, so a request for an unknown file starts no transfer.
  if (files_[storage_].count(fid) == 0) {
    QueueStatus("NOFL");
    return;
  }
  download_fid_ = fid;
  download_at_ = 0;
  block_ = 0;
  transfer_ = Transfer::kDownload;
  QueueToken("SKELRDY.");
}

void VirtualPipePlayer::OnFirmwareBlock(const uint8_t* data, uint32_t length) {
  const int64_t block = block_;
  if (block == config_.timeout_at_block) {
    // Moving on lets the next write through. The block is neither stored nor answered.
    ++block_;
    return;
  }
  std::vector<uint8_t> reply(kFrame, 0);
  reply[0] = '$';
  if (block == config_.firmware_restart_at_block && !firmware_restarted_) {
    firmware_restarted_ = true;  // code 0: the host starts the image again
    firmware_.clear();
    block_ = 0;
    reply[1] = 0;
    QueueBytes(std::move(reply));
    return;
  }
  ++block_;
  // The bytes still missing; the comparison keeps the unsigned difference from wrapping.
  const uint32_t left =
      firmware_size_ > firmware_.size() ? firmware_size_ - static_cast<uint32_t>(firmware_.size()) : 0;
  // Drops padding behind the image: with 10000 bytes, the first block adds 8192 and is answered
  // with code 1, the second adds 1808 and gets code 2.
  firmware_.insert(firmware_.end(), data, data + std::min({length, kFirmwareBlock, left}));
  const bool complete = firmware_.size() >= firmware_size_;
  reply[1] = complete ? 2 : 1;
  if (complete) {
    std::error_code ec;
    // The target folder may not exist yet, and WriteFile does not create it.
    fs::create_directories(fs::path(config_.received_firmware).parent_path(), ec);
    WriteFile(config_.received_firmware, firmware_);
  }
  QueueBytes(std::move(reply));
}

// Returns copies of the contents by fid, so the caller can go through them without the lock; an
// unknown storage gives an empty map.
std::map<uint32_t, std::vector<uint8_t>> VirtualPipePlayer::Files(uint32_t storage) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint32_t, std::vector<uint8_t>> out;
  if (storage < files_.size())
    for (const auto& [fid, file] : files_[storage]) out[fid] = file.content;
  return out;
}

std::vector<uint8_t> VirtualPipePlayer::Record(uint32_t storage, uint32_t fid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (storage >= files_.size()) return {};
  auto it = files_[storage].find(fid);
  return it == files_[storage].end() ? std::vector<uint8_t>{} : it->second.record;
}

std::vector<uint8_t> VirtualPipePlayer::DiskDatabase() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disk_database_;
}

void VirtualPipePlayer::SetDiskDatabase(std::vector<uint8_t> image) {
  std::lock_guard<std::mutex> lock(mutex_);
  disk_database_ = std::move(image);
}

std::vector<uint32_t> VirtualPipePlayer::sized_pieces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sized_pieces_;
}

std::vector<uint8_t> VirtualPipePlayer::ReceivedFirmware() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds whatever has arrived so far, which is only part of the image while a transfer runs.
  return firmware_;
}

std::vector<VirtualPipePlayer::Call> VirtualPipePlayer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int32_t VirtualPipePlayer::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Opens minus accepted closes; an abort frame sets it to 0.
  return sessions_;
}

std::string VirtualPipePlayer::last_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

}  // namespace ostak::host

// The virtual OMFS-disk player: its declaration reader, the controller's packet handler and
// texts, the Bulk-Only and 0x5202 packet sector protocols over the sparse disk image, and the
// fault switches.
#include "virtual/virtual_fx2_player.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/config_file.h"
#include "host/fx2_protocol.h"
#include "host/last_error.h"
#include "virtual/virtual_usb_parts.h"

namespace ostak::host {

namespace fs = std::filesystem;
using namespace fx2;

namespace {

constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpStartStopUnit = 0x1B;
constexpr uint8_t kOpReadCapacity = 0x25;
constexpr uint8_t kOpRead10 = 0x28;
constexpr uint8_t kOpWrite10 = 0x2A;
constexpr uint32_t kPacketProbe = 0, kPacketRead = 1, kPacketWrite = 2;
// The literal does not fit a signed 32-bit number, so it is converted explicitly and becomes
// negative; OnKelp converts it back when it stores the result.
constexpr int32_t kResultNotImplemented = static_cast<int32_t>(0x80004001);

// A declaration's text with "\n" standing for a line feed and "\\" for a backslash.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash before any other character, or at the end of the text, is kept as it is. Both
    // characters of a pair are consumed together, so two backslashes followed by n give one
    // backslash and an n, not a line feed.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
      out += text[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The block always has the full reply size. At most size - 1 bytes are copied, so a longer text is
// cut and a zero byte still ends it.
std::vector<uint8_t> TextData(const std::string& text) {
  std::vector<uint8_t> data(kReplyDataSize, 0);
  std::memcpy(data.data(), text.data(), std::min(text.size(), kReplyDataSize - 1));
  return data;
}

}  // namespace

// Defaults are put in place first and the declaration's keys are read over them, so the order of
// the reads decides which of two related keys wins.
VirtualFx2Config VirtualFx2Config::FromIni(const IniDocument& ini, const std::string& section,
                                           const std::string& base_dir, uint32_t index) {
  VirtualFx2Config c;
  c.name = section;
  const DeclarationKeys keys(ini, section);
  keys.Number("product_id", &c.product_id);
  uint64_t mib = 0;
  keys.Number("disk_mib", &mib);
  // One MiB counts as 2048 sectors, so disk_mib=64 gives 131072. disk_sectors is read afterwards
  // and overrides this value when both are declared.
  if (mib != 0) c.disk_sectors = mib << 11;
  keys.Number("disk_sectors", &c.disk_sectors);
  // At least one sector, because READ CAPACITY reports sectors_ - 1; at most 0xFFFFFFFF, because
  // the sector commands carry 32-bit addresses.
  c.disk_sectors = std::clamp<uint64_t>(c.disk_sectors, 1, uint64_t{0xFFFFFFFF});
  keys.Text("player_name", &c.player_name);
  keys.Text("manufacturer", &c.manufacturer);
  keys.Text("firmware_version", &c.firmware_version);
  char serial[24];
  // Gives players without a declared serial distinct ones by position: index 0 becomes KD00000001,
  // index 10 becomes KD0000000B.
  std::snprintf(serial, sizeof serial, "KD%08X", index + 1);
  c.serial = serial;
  keys.Text("serial", &c.serial);
  keys.Text("capabilities", &c.capabilities);
  keys.Number("recovery", &c.recovery);
  keys.Number("device_generation", &c.device_generation);
  keys.Text("storage_name", &c.storage_name);
  keys.Number("storage_block_size", &c.storage_block_size);
  keys.Number("battery", &c.battery);
  keys.Number("charging", &c.charging);
  keys.Number("buttons", &c.buttons);
  keys.Number("rotary_clockwise", &c.rotary_clockwise);
  keys.Number("rotary_anticlockwise", &c.rotary_anticlockwise);
  keys.Number("state", &c.state);
  keys.Number("rebuild_naks", &c.rebuild_naks);
  keys.Number("require_claim", &c.require_claim);
  for (auto [key, out] : {std::pair{"device_text", &c.device_text}, std::pair{"storage_text", &c.storage_text},
                          std::pair{"battery_text", &c.battery_text}, std::pair{"text14", &c.text14}}) {
    keys.Text(key, out);
    *out = Unescape(*out);
  }
  // The directory is resolved before the default image path is built from it. With base directory
  // /t and section p the image is /t/p/disk.img, whereas a declared image=x.img is taken relative
  // to the base directory and becomes /t/x.img.
  c.storage_dir = section;
  keys.Text("storage_dir", &c.storage_dir);
  if (fs::path(c.storage_dir).is_relative()) c.storage_dir = (fs::path(base_dir) / c.storage_dir).string();
  c.image = (fs::path(c.storage_dir) / "disk.img").string();
  keys.Text("image", &c.image);
  if (fs::path(c.image).is_relative()) c.image = (fs::path(base_dir) / c.image).string();
  VirtualFx2Faults& f = c.faults;
  keys.Number("busy_opens", &f.busy_opens);
  keys.Number("nak_commands", &f.nak_commands);
  keys.Number("nak_polls", &f.nak_polls);
  keys.Number("silent_polls", &f.silent_polls);
  keys.Number("fail_command", &f.fail_command);
  keys.Number("fail_result", &f.fail_result);
  keys.Number("bad_csw", &f.bad_csw);
  keys.Number("bad_csw_tag", &f.bad_csw_tag);
  keys.Number("csw_status", &f.csw_status);
  keys.Number("skip_data_phase", &f.skip_data_phase);
  keys.Number("stall_at_block", &f.stall_at_block);
  keys.Number("unplug_at_block", &f.unplug_at_block);
  keys.Number("handshake_failures", &f.handshake_failures);
  keys.Number("oversized_payload", &f.oversized_payload);
  keys.Number("announced_payload", &f.announced_payload);
  keys.Number("bad_trailer", &f.bad_trailer);
  return c;
}

// An empty image path selects an anonymous memory file that vanishes with its descriptor. If the
// file cannot be opened or sized, fd_ stays negative and the player behaves as if it were not
// plugged in.
VirtualFx2Player::VirtualFx2Player(VirtualFx2Config config) : config_(std::move(config)) {
  sectors_ = config_.disk_sectors;
  if (config_.image.empty()) {
    fd_ = memfd_create("ostak-virtual-disk", MFD_CLOEXEC);
  } else {
    std::error_code ec;
    // The error code is not looked at: if the directory is really absent, the open below fails and
    // fd_ shows it.
    fs::create_directories(fs::path(config_.image).parent_path(), ec);
    fd_ = ::open(config_.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  // The declared size wins over what an earlier run left; growing keeps the file sparse.
  if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(sectors_ * kSectorSize)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Staged sectors exist only in memory, so they must be written before the descriptor is closed.
VirtualFx2Player::~VirtualFx2Player() {
  FlushRun();
  if (fd_ >= 0) ::close(fd_);
}

std::string VirtualFx2Player::DevicePath() const { return "virtual-pipe:" + config_.name; }

bool VirtualFx2Player::present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_ && fd_ >= 0;
}

// Expects mutex_ to be held by the caller; the mutex is not recursive, so present(), which locks,
// could not be used in its place. A player without a backing file counts as gone too.
bool VirtualFx2Player::Gone() { return ReportGone(present_ && fd_ >= 0); }

bool VirtualFx2Player::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Gone()) return false;
  return OpenUnlessBusy(&open_, &opens_refused_, config_.faults.busy_opens);
}

// Drops a half-finished exchange, so that the next opener does not receive old replies or have its
// first command taken as write data. The bus claim, the scripted replies and the records survive a
// close.
void VirtualFx2Player::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRun();
  open_ = false;
  replies_.clear();
  pending_reply_ = false;
  write_bytes_ = 0;
  write_data_.clear();
  stall_next_ = false;
}

// A present player supports no control request; an absent one fails through Gone() instead, with
// the error set there.
bool VirtualFx2Player::Control(uint8_t, uint16_t, uint16_t, uint8_t*) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Gone()) return false;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

VirtualFx2Faults VirtualFx2Player::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.faults;
}

// Replaces the whole set at once. handshake_failures is counted down in place in config_.faults,
// so this call also restarts that count, and faults() returns what is left of it.
void VirtualFx2Player::SetFaults(const VirtualFx2Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.faults = faults;
}

// Scripted replies are used up in order, one for each accepted command, in place of the built-in
// answer. Data is padded with zeros or cut to the reply size; unlike TextData, no final zero byte
// is reserved.
void VirtualFx2Player::QueueReply(uint32_t naks, int32_t result, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reply r;
  r.naks = naks;
  r.result = result;
  r.data.assign(kReplyDataSize, 0);
  std::memcpy(r.data.data(), data.data(), std::min(data.size(), kReplyDataSize));
  scripted_.push_back(std::move(r));
}

// The run is written first, so sectors the host was already told were stored are in the image
// after the unplug.
void VirtualFx2Player::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRun();
  present_ = false;
}

// Does what Close does and also ends the bus claim, as for a freshly powered controller. Disk
// content, scripted replies and records are kept.
void VirtualFx2Player::Replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRun();
  present_ = true;
  open_ = false;
  bus_claimed_ = false;
  replies_.clear();
  pending_reply_ = false;
  write_bytes_ = 0;
  write_data_.clear();
  stall_next_ = false;
}

// ---- the pipes ----------------------------------------------------------------------------------

bool VirtualFx2Player::BulkRead(uint8_t* buffer, uint32_t length, uint32_t* got) {
  std::lock_guard<std::mutex> lock(mutex_);
  *got = 0;
  if (Gone()) return false;
  // A stall fails exactly one transfer, in whichever direction comes first, and is then cleared.
  // Replies already queued stay for the next read.
  if (stall_next_) {
    stall_next_ = false;
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  return ReadQueuedReply(&replies_, buffer, length, got);
}

bool VirtualFx2Player::BulkWrite(const uint8_t* data, uint32_t length, uint32_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  *written = 0;
  if (Gone()) return false;
  // Counts transfers that reach a present player, including one that then stalls.
  ++writes_;
  if (stall_next_) {
    stall_next_ = false;
    // The pending data phase is given up with the stall; if write_bytes_ stayed set, the host's
    // next command would be swallowed as data.
    write_bytes_ = 0;
    write_data_.clear();
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  // While a data phase is open, each transfer is data, whatever its bytes look like. Only what is
  // still missing is taken: with 1024 bytes expected and 512 held, a transfer of 1024 reports 512
  // written.
  if (write_bytes_ > 0) {
    const uint32_t n = std::min<uint32_t>(length, write_bytes_ - static_cast<uint32_t>(write_data_.size()));
    if (write_data_.empty() && n == write_bytes_) {
      // The whole data phase in one transfer (as the host sends it): straight from the
      // transfer's buffer to the disk.
      if (!FinishWrite(data, n)) return false;
    } else {
      // Smaller pieces are collected until the announced length is complete, and only then does
      // the write finish.
      write_data_.insert(write_data_.end(), data, data + n);
      if (write_data_.size() == write_bytes_ && !FinishWrite(write_data_.data(), write_bytes_)) return false;
    }
    *written = n;
    return true;
  }
  *written = length;
  // Outside a data phase the length and the signature decide the protocol. A transfer that matches
  // none of the three is accepted and queues no reply.
  if (length == kPacketSize && std::memcmp(data, "KELP", 4) == 0) {
    OnKelp(data);
  } else if (length == kCbwSize && LoadLe32(data) == kCbwSignature) {
    OnCbw(data);
  } else if (length == kPacketHeaderSize && config_.product_id == kPacketProductId) {
    OnPacketHeader(data);
  }
  return true;
}

// ---- the controller -----------------------------------------------------------------------------

void VirtualFx2Player::OnKelp(const uint8_t* packet) {
  FlushRun();  // the controller sees the disk as written
  // Each packet is recorded, polls and refused commands included, whereas commands_ gets only the
  // commands that are acknowledged.
  kelp_packets_.emplace_back(packet, packet + kPacketSize);
  std::vector<uint8_t> answer(kReplySize, 0);
  // Bit kPollFlag in byte 4 separates a poll from a command. One command therefore takes at least
  // two exchanges: its own acknowledgement, then a poll that fetches the result.
  if ((packet[4] & kPollFlag) == 0) {
    // A command: acknowledged, then answered through the polls that follow.
    if (config_.faults.nak_commands) {
      answer[0] = kNak;
      replies_.push_back(std::move(answer));
      return;
    }
    const uint8_t code = packet[5];
    const uint8_t* payload = packet + kPayloadOffset;
    // The argument is little-endian in bytes 6 and 7, so 34 12 is stored as 0x1234.
    commands_.push_back(Command{code, static_cast<uint16_t>(packet[6] | packet[7] << 8),
                                std::vector<uint8_t>(payload, payload + kPayloadSize)});
    // With a scripted reply Answer() does not run, so its side effects are missing as well: a
    // scripted claim command does not set bus_claimed_.
    if (!scripted_.empty()) {
      reply_ = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      reply_ = Answer(code);
      // Added, not assigned, because Answer may have set a count of its own: rebuild_naks=3 with
      // nak_polls=2 makes five polls return NAK and the sixth return the result.
      reply_.naks += config_.faults.nak_polls;
    }
    // There is room for one pending reply; a new command replaces a result that was not fetched.
    pending_reply_ = true;
    answer[0] = kAck;
    replies_.push_back(std::move(answer));
    return;
  }
  // The poll was accepted as a transfer, but no reply is queued for it.
  if (config_.faults.silent_polls) return;
  // A poll: NAK while the command is still being worked on (or when there is none).
  if (!pending_reply_ || reply_.naks > 0) {
    if (pending_reply_) --reply_.naks;
    answer[0] = kNak;
    replies_.push_back(std::move(answer));
    return;
  }
  // The result is handed out once; a further poll gets NAK until the next command.
  pending_reply_ = false;
  answer[0] = kAck;
  // Byte 0 is the acknowledgement and bytes 1 to 4 are the result, little-endian; the data starts
  // at kReplyDataOffset.
  StoreLe32(answer.data() + 1, static_cast<uint32_t>(reply_.result));
  std::memcpy(answer.data() + kReplyDataOffset, reply_.data.data(), std::min(reply_.data.size(), kReplyDataSize));
  replies_.push_back(std::move(answer));
}

// Builds the result and applies the command's effect at the time the command arrives, not when the
// poll fetches it. A claim is thus in force before the host has seen its answer.
VirtualFx2Player::Reply VirtualFx2Player::Answer(uint8_t code) {
  Reply r;
  r.data.assign(kReplyDataSize, 0);
  // Code 0 means that no command is set to fail. The early return also skips the effect, so a
  // failed claim leaves the bus state as it was.
  if (config_.faults.fail_command != 0 && code == config_.faults.fail_command) {
    r.result = config_.faults.fail_result;
    return r;
  }
  // Writes the values one after the other as little-endian words; the three button values land at
  // offsets 0, 4 and 8.
  auto words = [&r](std::initializer_list<uint32_t> values) {
    size_t at = 0;
    for (uint32_t v : values) {
      StoreLe32(r.data.data() + at, v);
      at += 4;
    }
  };
  switch (static_cast<Fx2Code>(code)) {
    case Fx2Code::kClaimBus: bus_claimed_ = true; break;
    case Fx2Code::kReleaseBus: bus_claimed_ = false; break;
    case Fx2Code::kFinishFirmware: break;
    case Fx2Code::kState: r.result = config_.state; break;
    case Fx2Code::kDeviceInfo: r.data = TextData(DeviceInfoTextLocked()); break;
    case Fx2Code::kButtons: words({config_.buttons, config_.rotary_clockwise, config_.rotary_anticlockwise}); break;
    case Fx2Code::kBattery: r.data = TextData(BatteryTextLocked()); break;
    case Fx2Code::kStorageInfo: r.data = TextData(StorageInfoTextLocked()); break;
    case Fx2Code::kText14: r.data = TextData(config_.text14); break;
    case Fx2Code::kRebuildDatabase: r.naks = config_.rebuild_naks; break;
    // Clock, text display and commands 117 and 119 are taken as they come (see commands()).
    case Fx2Code::kClock:
    case Fx2Code::kShowText:
    case Fx2Code::kCommand117:
    case Fx2Code::kCommand119: break;
    default: r.result = kResultNotImplemented;
  }
  return r;
}

// The Locked functions expect the caller to hold mutex_, as Answer does through BulkWrite. A
// declared device_text replaces the whole generated text, not single lines of it.
std::string VirtualFx2Player::DeviceInfoTextLocked() const {
  if (!config_.device_text.empty()) return config_.device_text;
  std::string t = "name=" + config_.player_name + "\nmanufacturer=" + config_.manufacturer +
                  "\nfirmware_version=" + config_.firmware_version + "\nserial=" + config_.serial +
                  "\ncapabilities=" + config_.capabilities + "\nrecovery=" + (config_.recovery ? "1" : "0") + "\n";
  // A negative generation leaves the line out, so the host can be shown a player that does not
  // report one.
  if (config_.device_generation >= 0) t += "device_generation=" + std::to_string(config_.device_generation) + "\n";
  return t;
}

std::string VirtualFx2Player::StorageInfoTextLocked() const {
  if (!config_.storage_text.empty()) return config_.storage_text;
  std::string t = "name=" + config_.storage_name +
                  "\nstorage_type=1\nstorage_index=0\nblock_size=" + std::to_string(config_.storage_block_size) + "\n";
  // A block size of 0 would divide by zero, so the size lines are left out in that case. Otherwise
  // the division rounds down, and all blocks are reported as free whatever the disk holds.
  if (config_.storage_block_size != 0) {
    const uint64_t blocks = sectors_ * kSectorSize / config_.storage_block_size;
    t += "size_in_blocks=" + std::to_string(blocks) + "\nfree_in_blocks=" + std::to_string(blocks) +
         "\nused_in_blocks=0\nbad_in_blocks=0\n";
  }
  return t;
}

std::string VirtualFx2Player::BatteryTextLocked() const {
  if (!config_.battery_text.empty()) return config_.battery_text;
  return "battery_level=" + std::to_string(config_.battery) + "\ncharging=" + (config_.charging ? "1" : "0") + "\n";
}

// The public variants take the lock and then call the Locked ones; calling these from the packet
// handlers would deadlock.
std::string VirtualFx2Player::DeviceInfoText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeviceInfoTextLocked();
}

std::string VirtualFx2Player::StorageInfoText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return StorageInfoTextLocked();
}

std::string VirtualFx2Player::BatteryText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return BatteryTextLocked();
}

// ---- sectors ------------------------------------------------------------------------------------

VirtualFx2Player::Reach VirtualFx2Player::Check(uint32_t first, uint32_t count, uint32_t* keep) const {
  const VirtualFx2Faults& f = config_.faults;
  // The sum is formed in 64 bits, so first = 0xFFFFFFFF with count = 2 does not wrap and fails the
  // size check below.
  const int64_t end = int64_t{first} + count;
  // The order of the tests is the order of precedence: unplug, stall, refusal. For an unplug
  // `keep` is the number of sectors before the fatal one: first 10, count 8 and block 13 keep 3,
  // while a range wholly beyond the block keeps 0.
  if (f.unplug_at_block >= 0 && end > f.unplug_at_block) {
    *keep = static_cast<uint32_t>(std::clamp<int64_t>(f.unplug_at_block - first, 0, count));
    return Reach::kUnplug;
  }
  if (f.stall_at_block >= first && f.stall_at_block < end) return Reach::kStall;
  // Reads and writes need the bus claim only when the declaration asks for it, and never for the
  // packet product.
  if (config_.require_claim && !bus_claimed_ && config_.product_id != kPacketProductId) return Reach::kRefuse;
  if (uint64_t(end) > sectors_) return Reach::kRefuse;
  *keep = count;
  return Reach::kGo;
}

bool VirtualFx2Player::ReadSectors(uint64_t first, uint32_t count, std::vector<uint8_t>* out) const {
  // Staged sectors go to the file first, so the read sees them. If that write failed, this read
  // reports it, even when its own range is not affected.
  if (!RunWritten()) return false;
  out->assign(size_t{count} * kSectorSize, 0);
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n =
        pread(fd_, out->data() + done, out->size() - done, static_cast<off_t>(first * kSectorSize + done));
    // An interrupted call is repeated from the same offset, and a short read continues behind the
    // bytes it brought.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;  // past the end of the file: zeros
    done += static_cast<size_t>(n);
  }
  return true;
}

bool VirtualFx2Player::WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) const {
  // The older run has to reach the file before this data; flushed later, it could overwrite newer
  // sectors.
  if (!RunWritten()) return false;
  return PutSectors(first, count, data);
}

// Writes straight to the file and leaves the run alone, because FlushRun itself comes through
// here. The loop goes on until all bytes are written, and a pwrite that writes nothing counts as
// failure.
bool VirtualFx2Player::PutSectors(uint64_t first, uint32_t count, const uint8_t* data) const {
  const size_t size = size_t{count} * kSectorSize;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(first * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Joins neighbouring writes into one larger file write. A run that starts at sector 100 and holds
// 8 sectors grows only with a write at 108 that still fits into kRunBytes; anything else flushes
// the run first.
bool VirtualFx2Player::StageSectors(uint64_t first, uint32_t count, const uint8_t* data) {
  const size_t size = size_t{count} * kSectorSize;
  bool ok = true;
  if (run_failed_ ||
      (!run_.empty() && (first != run_first_ + run_.size() / kSectorSize || run_.size() + size > kRunBytes)))
    ok = RunWritten();
  // Data as large as the buffer skips it. Any run was flushed just above, so the order on disk
  // holds, and the data is written even when `ok` already carries an earlier failure.
  if (size >= kRunBytes) return PutSectors(first, count, data) && ok;
  if (run_.empty()) {
    run_.reserve(kRunBytes);
    run_first_ = first;
  }
  run_.insert(run_.end(), data, data + size);
  // A false result stands for an earlier run that could not be written; the sectors passed now are
  // staged all the same.
  return ok;
}

// Has no result of its own: a failure is noted in run_failed_, to be picked up by RunWritten or
// the next StageSectors. The run is cleared either way, so a failed write is not repeated.
void VirtualFx2Player::FlushRun() const {
  if (run_.empty()) return;
  if (!PutSectors(run_first_, static_cast<uint32_t>(run_.size() / kSectorSize), run_.data())) run_failed_ = true;
  run_.clear();
}

// Flushes, then reports a remembered failure once and forgets it, so one failed write does not
// spoil each later command.
bool VirtualFx2Player::RunWritten() const {
  FlushRun();
  const bool ok = !run_failed_;
  run_failed_ = false;
  return ok;
}

// Status wrapper of the Bulk-Only protocol: signature, echoed tag, residue and status at offsets
// 0, 4, 8 and 12. Each fault changes one field and leaves the rest valid; a csw_status other than
// 0 also replaces a genuine failure status.
void VirtualFx2Player::QueueCsw(uint32_t tag, uint32_t residue, uint8_t status) {
  std::vector<uint8_t> csw(kCswSize, 0);
  StoreLe32(csw.data(), config_.faults.bad_csw ? kCswSignature ^ 0xFF000000 : kCswSignature);
  StoreLe32(csw.data() + 4, config_.faults.bad_csw_tag ? tag + 1 : tag);
  StoreLe32(csw.data() + 8, residue);
  csw[12] = config_.faults.csw_status != 0 ? config_.faults.csw_status : status;
  replies_.push_back(std::move(csw));
}

void VirtualFx2Player::OnCbw(const uint8_t* cbw) {
  const uint32_t tag = LoadLe32(cbw + 4);
  const uint32_t length = LoadLe32(cbw + 8);
  const bool data_in = (cbw[12] & 0x80) != 0;
  const uint8_t* cdb = cbw + 15;
  // Only a sequence of writes keeps the run open; for any other command the file is brought up to
  // date first.
  if (cdb[0] != kOpWrite10) FlushRun();
  // The status arrives where the host expects data, with the full length as residue.
  if (config_.faults.skip_data_phase && data_in && length != 0) {
    QueueCsw(tag, length, 1);
    return;
  }
  switch (cdb[0]) {
    case kOpInquiry: {
      std::vector<uint8_t> inquiry(36, 0);
      inquiry[2] = 2;   // SCSI-2
      inquiry[3] = 2;   // response format
      inquiry[4] = 31;  // additional length
      std::memcpy(inquiry.data() + 8, "KEL     ", 8);
      std::memcpy(inquiry.data() + 16, "Virtual Disk    ", 16);
      std::memcpy(inquiry.data() + 32, "1.00", 4);
      // The answer is cut to what the host asked for: 24 bytes give 24 and residue 0, while 64
      // give 36 and residue 28. For a length of 0 no data reply is queued, only the status.
      inquiry.resize(std::min<size_t>(inquiry.size(), length));
      const uint32_t residue = length - static_cast<uint32_t>(inquiry.size());
      if (!inquiry.empty()) replies_.push_back(std::move(inquiry));
      QueueCsw(tag, residue, 0);
      return;
    }
    case kOpReadCapacity: {
      std::vector<uint8_t> capacity(8, 0);
      // The address of the last sector is reported, not the number of sectors: a disk of 2048
      // sectors answers 2047.
      StoreBe32(capacity.data(), static_cast<uint32_t>(sectors_ - 1));
      StoreBe32(capacity.data() + 4, kSectorSize);
      replies_.push_back(std::move(capacity));
      QueueCsw(tag, length > 8 ? length - 8 : 0, 0);
      return;
    }
    case kOpTestUnitReady:
    case kOpStartStopUnit: QueueCsw(tag, 0, 0); return;
    case kOpRead10:
    case kOpWrite10: {
      // SCSI command fields are big-endian, unlike the wrapper around them: the address is in
      // bytes 2 to 5, the count in bytes 7 and 8.
      const uint32_t first = LoadBe32(cdb + 2);
      const uint32_t count = uint32_t{cdb[7]} << 8 | cdb[8];
      // Recorded before Check, so refused and stalled commands appear in the list too.
      sector_commands_.push_back({cdb[0], first, count});
      if (cdb[0] == kOpWrite10) {
        StartWrite(tag, first, count, length, false);
        return;
      }
      uint32_t keep = 0;
      switch (Check(first, count, &keep)) {
        case Reach::kGo: {
          std::vector<uint8_t> data;
          if (!ReadSectors(first, count, &data)) {
            QueueCsw(tag, length, 1);
            return;
          }
          replies_.push_back(std::move(data));
          QueueCsw(tag, 0, 0);
          return;
        }
        case Reach::kRefuse: QueueCsw(tag, length, 1); return;
        // Nothing is queued; the flag makes the host's next transfer fail. An unplug shows only
        // then as well, since the command transfer itself still succeeds.
        case Reach::kStall: stall_next_ = true; return;
        case Reach::kUnplug: present_ = false; return;
      }
      return;
    }
    default:
      // Unknown commands fail; a data-out phase is still taken in.
      if (!data_in && length != 0) {
        StartWrite(tag, 0, 0, length, false);
        // Has to come after StartWrite, which resets the flag. The length is not 0 here, so the
        // write cannot have finished inside StartWrite; FinishWrite later discards the data and
        // reports failure.
        write_refused_ = true;
        return;
      }
      QueueCsw(tag, length, 1);
  }
}

// Queues header, payload and trailer as separate replies, so the host fetches them with separate
// reads; an empty payload is left out. announced_payload changes only the length in the header,
// not the bytes that follow.
void VirtualFx2Player::QueuePacketReply(uint32_t tag, uint32_t status, std::vector<uint8_t> payload) {
  std::vector<uint8_t> head(kPacketHeaderSize, 0);
  StoreLe32(head.data(), tag);
  StoreLe32(head.data() + 4, status);
  StoreLe32(head.data() + 8, config_.faults.announced_payload >= 0 && !payload.empty()
                                 ? static_cast<uint32_t>(config_.faults.announced_payload)
                                 : static_cast<uint32_t>(payload.size()));
  replies_.push_back(std::move(head));
  if (!payload.empty()) replies_.push_back(std::move(payload));
  std::vector<uint8_t> trailer(kReferencePattern, kReferencePattern + kPacketHeaderSize);
  if (config_.faults.bad_trailer) trailer[5] ^= 0xFF;
  replies_.push_back(std::move(trailer));
}

void VirtualFx2Player::OnPacketHeader(const uint8_t* header) {
  const uint32_t tag = LoadLe32(header);
  const uint32_t op = LoadLe32(header + 4);
  const uint32_t payload = LoadLe32(header + 8);
  const uint32_t first = LoadLe32(header + 12);
  const uint32_t count = LoadLe32(header + 16);
  if (op != kPacketWrite) FlushRun();
  if (op == kPacketProbe) {
    // Counts down, so the given number of probes gets a block of filler instead of a reply and the
    // next probe succeeds. Probes are not entered in sector_commands_.
    if (config_.faults.handshake_failures > 0) {
      --config_.faults.handshake_failures;
      replies_.push_back(std::vector<uint8_t>(2 * kPacketHeaderSize, 0xEE));
      return;
    }
    QueuePacketReply(tag, 0, {});
    return;
  }
  sector_commands_.push_back({static_cast<uint8_t>(op), first, count});
  if (op == kPacketWrite) {
    StartWrite(tag, first, count, payload, true);
    return;
  }
  if (op != kPacketRead) {
    QueuePacketReply(tag, 1, {});
    return;
  }
  uint32_t keep = 0;
  switch (Check(first, count, &keep)) {
    case Reach::kGo: {
      std::vector<uint8_t> data;
      if (!ReadSectors(first, count, &data)) {
        QueuePacketReply(tag, 1, {});
        return;
      }
      // One extra sector of filler follows the real data, and the header announces the larger size
      // unless announced_payload overrides it.
      if (config_.faults.oversized_payload) data.resize(data.size() + kSectorSize, 0xAB);
      QueuePacketReply(tag, 0, std::move(data));
      return;
    }
    case Reach::kRefuse: QueuePacketReply(tag, 1, {}); return;
    case Reach::kStall: stall_next_ = true; return;
    case Reach::kUnplug: present_ = false; return;
  }
}

void VirtualFx2Player::StartWrite(uint32_t tag, uint32_t first, uint32_t count, uint32_t bytes, bool packet) {
  write_tag_ = tag;
  write_first_ = first;
  write_count_ = count;
  write_packet_ = packet;
  // A value above 0 switches BulkWrite from commands to data until that many bytes have arrived.
  write_bytes_ = bytes;
  write_data_.clear();
  write_refused_ = false;
  uint32_t keep = 0;
  // Only a stall is acted on here, since it must hit the data transfer itself. Refusal and unplug
  // are decided in FinishWrite, after the host has sent its data.
  if (count != 0 && Check(first, count, &keep) == Reach::kStall) {
    stall_next_ = true;  // the data phase stalls
    return;
  }
  // Without a data phase no further transfer would trigger the status, so the write is completed
  // at once.
  if (bytes == 0) FinishWrite(nullptr, 0);
}

bool VirtualFx2Player::FinishWrite(const uint8_t* data, uint32_t size) {
  // Only whole sectors count. If a command names 4 sectors but brings the bytes of 2, those 2 are
  // stored and the status still reports failure.
  const uint32_t have = size / kSectorSize;
  uint32_t keep = 0;
  const Reach reach = write_refused_ ? Reach::kRefuse : Check(write_first_, write_count_, &keep);
  keep = std::min(keep, have);
  bool ok = reach == Reach::kGo && have >= write_count_;
  if ((reach == Reach::kGo || reach == Reach::kUnplug) && keep > 0 && !StageSectors(write_first_, keep, data))
    ok = false;
  // `data` may point into write_data_, so the buffer is cleared only after StageSectors has copied
  // or written the bytes.
  write_bytes_ = 0;
  write_data_.clear();
  if (reach == Reach::kUnplug) {
    // The sectors before the fatal block reached the disk; the rest of the transfer did not.
    FlushRun();
    present_ = false;
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    // The only false result: no status is queued, and BulkWrite passes the failure on with
    // *written still 0.
    return false;
  }
  if (write_packet_) {
    QueuePacketReply(write_tag_, ok ? 0 : 1, {});
  } else {
    QueueCsw(write_tag_, 0, ok ? 0 : 1);
  }
  return true;
}

// ---- disk and records ---------------------------------------------------------------------------

uint64_t VirtualFx2Player::disk_sectors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sectors_;
}

// Reads the disk directly, without the fault checks and also while the player is unplugged. An
// empty vector reports failure.
std::vector<uint8_t> VirtualFx2Player::ReadImage(uint64_t first, uint32_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> data;
  if (fd_ < 0 || !ReadSectors(first, count, &data)) data.clear();
  return data;
}

// Accepts whole sectors only, and writes any staged run before its own data, so the later call
// wins where they overlap.
bool VirtualFx2Player::WriteImage(uint64_t first, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || data.size() % kSectorSize != 0) return false;
  return WriteSectors(first, static_cast<uint32_t>(data.size() / kSectorSize), data.data());
}

bool VirtualFx2Player::ResizeDisk(uint64_t sectors) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The run is written before the size changes; flushed after a shrink, it could extend the file
  // again beyond its new end.
  if (fd_ < 0 || sectors == 0 || sectors > 0xFFFFFFFFu || !RunWritten()) return false;
  if (ftruncate(fd_, static_cast<off_t>(sectors * kSectorSize)) != 0) return false;
  // Both copies of the size change only after the file did, so a failed resize leaves the old
  // capacity in force.
  sectors_ = sectors;
  config_.disk_sectors = sectors;
  return true;
}

// The record getters return copies made under the lock, so the caller can go through them while
// another thread keeps using the pipes.
std::vector<std::vector<uint8_t>> VirtualFx2Player::kelp_packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kelp_packets_;
}

std::vector<VirtualFx2Player::Command> VirtualFx2Player::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<VirtualFx2Player::SectorCommand> VirtualFx2Player::sector_commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sector_commands_;
}

size_t VirtualFx2Player::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// Resets the records only; scripted replies, a pending result, the bus claim and the disk are left
// as they are.
void VirtualFx2Player::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  kelp_packets_.clear();
  commands_.clear();
  sector_commands_.clear();
  writes_ = 0;
}

bool VirtualFx2Player::bus_claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bus_claimed_;
}

}  // namespace ostak::host

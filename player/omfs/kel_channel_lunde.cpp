// The OMFS-disk player channel's device-level slots and sessions (see kel_channel_lunde.h).
#include "player/omfs/kel_channel_lunde.h"

#include <chrono>
#include <new>
#include <thread>

#include "core/attribute_bag.h"
#include "core/trace.h"
#include "player/omfs/attribute_text.h"
#include "player/omfs/device_volume.h"
#include "player/omfs/lunde_package.h"
#include "player/omfs/tar_volume.h"

namespace ostak {
namespace {

constexpr uint32_t kRawChunk = 0x8000;
constexpr uint32_t kRawChunkSectors = kRawChunk / kSectorSize;
constexpr uint32_t kRawFirstSector = 2;
constexpr uint32_t kCopyBuffer = 65536;
constexpr uint32_t kCheckAfterWrite = 0x1;
constexpr int kClaimTries = 15;
constexpr auto kClaimPause = std::chrono::milliseconds(200);

// The settings files Format keeps, and those ResetSettings removes.
const char* const kKeptSettings[] = {"/var/config.ini", "/var/state", "/var/dynamic1", "/var/dynamic3"};

// The product with kPacketProductId is mounted with selector 0; every other product id selects the
// OMFS partition.
uint32_t MainSelector(uint32_t product_id) { return product_id == kPacketProductId ? 0 : kPartitionOmfs; }

// The whole file, or an empty text when it cannot be read.
std::string ReadWholeFile(IVolume* volume, const std::string& path) {
  // A missing file, a failed read and a file that really is empty all give the same empty text.
  // Format relies on this when it decides which settings to write back.
  std::unique_ptr<ISeekableStream> in;
  if (Failed(OpenVolumeFile(volume, path, kOpenVolumeRead, &in))) return {};
  StringStream out;
  if (Failed(CopyStream(in.get(), &out, kCopyBuffer))) return {};
  return out.TakeContent();
}

// Writes the text as the whole file; a file that could not be written whole is removed.
HRESULT WriteWholeFile(IVolume* volume, const std::string& path, const std::string& text) {
  std::unique_ptr<ISeekableStream> out;
  HRESULT r = OpenVolumeFile(volume, path, kOpenVolumeReadWriteCreate | kOpenVolumeTruncate, &out);
  if (Failed(r)) return r;
  r = WriteFully(out.get(), text.data(), static_cast<uint32_t>(text.size()));
  if (Succeeded(r)) r = out->Flush();
  // The stream is let go before the removal below, so the path is no longer held open through it
  // when the partial file is removed.
  out.reset();
  if (Failed(r)) volume->Remove(path);
  return r;
}

// Accepts a null sink and cuts both figures to 32 bits. The answer is S_OK in either case, so
// progress reporting cannot stop a write.
HRESULT Report(IProgressSink* sink, uint64_t done, uint64_t total) {
  if (sink != nullptr) sink->Progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
  return S_OK;
}

}  // namespace

// ---- the disk -----------------------------------------------------------------------------

HRESULT LundeDisk::CreateBlockIo(IUsbPipe* pipe, std::unique_ptr<UsbBlockIo>* out) {
  return CreateUsbBlockIo(pipe, out);
}

HRESULT LundeDisk::Mount(UsbBlockIo* io, uint32_t selector, std::unique_ptr<IVolume>* out) {
  return MountDeviceVolume(io, selector, out);
}

HRESULT LundeDisk::Format(UsbBlockIo* io, uint32_t mode) { return FormatDevice(io, mode); }

HRESULT LundeDisk::GetStateWord(UsbBlockIo* io, uint32_t index, uint32_t* value) {
  DeviceStateSector sector(io);
  return sector.GetWord(index, value);
}

HRESULT LundeDisk::SetStateWord(UsbBlockIo* io, uint32_t index, uint32_t value) {
  DeviceStateSector sector(io);
  HRESULT r = sector.SetWord(index, value);
  if (Succeeded(r)) r = sector.Flush();
  return r;
}

// With 8192-byte blocks the reserve is 0xA00000 / 8192 = 1280 blocks: 2000 free blocks give 720,
// and 1000 give 0. The comparison comes before the subtraction because the figures are unsigned
// and would otherwise wrap to a huge count. A block size of 0 answers 0 rather than dividing by
// it.
uint64_t LundeFreeBlocks(const VolumeStorageInfo& info) {
  if (info.block_size == 0) return 0;
  const uint64_t reserve = KelChannelLunde::kSpaceReserve / info.block_size;
  return info.free_blocks_by_cluster > reserve ? info.free_blocks_by_cluster - reserve : 0;
}

// ---- construction and sessions --------------------------------------------------------------

KelChannelLunde::KelChannelLunde(std::unique_ptr<IUsbPipe> pipe, uint32_t product_id, std::unique_ptr<LundeDisk> disk)
    : product_id_(product_id),
      pipe_(std::move(pipe)),
      disk_(disk ? std::move(disk) : std::make_unique<LundeDisk>()),
      copier_(0x200000, 0x10000, 850, 1150, false) {}

// The file system goes first: committing a changed database and releasing the bus both still need
// the open pipe, and the block I/O was created over that pipe.
KelChannelLunde::~KelChannelLunde() {
  CloseFileSystem();
  if (pipe_) pipe_->Close();
}

// The block I/O is made on first use and then kept until CloseFileSystem drops it, so every slot
// that talks to the player calls this first. It neither opens the pipe nor claims the bus.
HRESULT KelChannelLunde::EnsureBlockIo() {
  if (io_) return S_OK;
  if (!pipe_) return E_FAIL;
  return disk_->CreateBlockIo(pipe_.get(), &io_);
}

// Asks for the bus on every call without looking at bus_claimed_, so callers test the flag first.
// The flag is set only on success, because CloseFileSystem uses it to decide whether there is a
// bus to release.
HRESULT KelChannelLunde::ClaimBus() {
  HRESULT r = EnsureBlockIo();
  if (Failed(r)) return r;
  r = io_->ClaimBus();
  if (Succeeded(r)) bus_claimed_ = true;
  return r;
}

// Does nothing when the volume is already mounted, so slots may call it freely. When the mount
// fails the bus stays claimed: a later call goes straight to mounting, and CloseFileSystem gives
// the bus back.
HRESULT KelChannelLunde::OpenFileSystem() {
  if (volume_) return S_OK;
  HRESULT r = EnsureBlockIo();
  if (Failed(r)) return r;
  if (!bus_claimed_) {
    r = ClaimBus();
    if (Failed(r)) return r;
  }
  return disk_->Mount(io_.get(), MainSelector(product_id_), &volume_);
}

HRESULT KelChannelLunde::UnmountFileSystem() {
  // The commit must come before the database and the volume are dropped, since it needs both. The
  // argument 1 keeps the file system open; 0 would have Commit close it from within this unmount.
  if (dirty_) Commit(1);
  if (database_) DropDatabase();
  if (volume_) {
    volume_->Close();
    volume_.reset();
  }
  return S_OK;
}

HRESULT KelChannelLunde::CloseFileSystem() {
  UnmountFileSystem();
  if (bus_claimed_ && io_) {
    const HRESULT r = io_->ReleaseBus(0);
    // A failed release is only traced. The flag and the block I/O are dropped all the same, so the
    // next use starts with a new block I/O and a new claim.
    if (Failed(r)) OSTAK_TRACE("Failed to release bus in Close: 0x%08x\n", static_cast<uint32_t>(r));
  }
  bus_claimed_ = false;
  io_.reset();
  return S_OK;
}

// Afterwards the bus is claimed and volume_ is empty. With the bus already held only the unmount
// is needed; without it there is nothing to unmount, because OpenFileSystem mounts only under a
// claimed bus.
HRESULT KelChannelLunde::TakeDisk() {
  if (bus_claimed_) {
    UnmountFileSystem();
    return S_OK;
  }
  return ClaimBus();
}

HRESULT KelChannelLunde::MountStorage(uint32_t flag) { return flag ? OpenFileSystem() : CloseFileSystem(); }

HRESULT KelChannelLunde::Claim(uint32_t flag) {
  if (!pipe_) return E_FAIL;
  if (!flag) {
    CloseFileSystem();
    return pipe_->Close();
  }
  HRESULT r = pipe_->Open();
  // Counting from 1 makes the Open above the first of the 15 tries, so at most 14 pauses follow,
  // 2.8 seconds in all. An answer other than E_BUSY ends the loop at once.
  for (int i = 1; i < kClaimTries && r == E_BUSY; ++i) {
    std::this_thread::sleep_for(kClaimPause);
    r = pipe_->Open();
  }
  return r;
}

HRESULT KelChannelLunde::RebuildDatabase() {
  // Closing commits and drops the host's copy of the database and releases the bus before the
  // controller works on the disk. It also drops the block I/O, which is why a new one is made
  // next.
  CloseFileSystem();
  const HRESULT r = EnsureBlockIo();
  if (Failed(r)) return r;
  return io_->RebuildDatabase();
}

// ---- information ------------------------------------------------------------------------------

int32_t KelChannelLunde::GetState() {
  HRESULT r = EnsureBlockIo();
  if (Succeeded(r)) r = io_->GetState();
  if (Succeeded(r)) return kChannelReady;
  return r == E_PLAYER_GONE ? kChannelGone : kChannelError;
}

HRESULT KelChannelLunde::CheckFirmwareMode() {
  HRESULT r = EnsureBlockIo();
  std::string text;
  if (Succeeded(r)) r = io_->GetDeviceInfoText(&text);
  if (Failed(r)) return r;
  AttributeBagHolder scratch;
  ParseAttributeText(text, '=', '\n', scratch.get());
  std::string caps = scratch.GetString("capabilities");
  TokenListNormalize(caps);
  // Either sign is enough: "firmware" among the capabilities, or a nonzero "recovery" value. The
  // text goes into a scratch bag, so the check leaves nothing behind for the caller.
  if (TokenListContains(caps, "firmware")) return S_OK;
  return scratch.GetInt("recovery") == 0 ? E_NOT_FIRMWARE_MODE : S_OK;
}

HRESULT KelChannelLunde::GetDeviceInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  HRESULT r = EnsureBlockIo();
  std::string text;
  if (Succeeded(r)) r = io_->GetDeviceInfoText(&text);
  if (Succeeded(r)) r = ParseAttributeText(text, '=', '\n', info->get());
  if (Failed(r)) return r;
  IAttributeSet* bag = info->get();
  const bool recovery = bag->GetInt("recovery") != 0;
  std::string caps = bag->GetString("capabilities");
  TokenListNormalize(caps);
  if (recovery) TokenListAdd(caps, "firmware");
  bag->SetString("capabilities", caps);
  uint32_t pipe_product = 0;
  pipe_->GetProductId(&pipe_product);
  bag->SetInt("device_id", static_cast<int32_t>(pipe_product));

  // From here on a failure is kept in step and returned at the end, while the fields already set
  // stay in the caller's bag.
  HRESULT step = S_OK;
  if (bag->FindField("device_generation") >= 0) {
    bag->SetInt("device_generation_is_from_device", 1);
  } else if (!recovery) {
    // The player gave no generation and is not in recovery, so the time of the database file
    // stands in for it. EnsureDatabase has to succeed first, because volume_ is used right after
    // it. In recovery mode the disk is not mounted for this.
    step = EnsureDatabase();
    RefPtr<IVolumeEntry> entry;
    VolumeEntryInfo entry_info;
    if (Succeeded(step)) step = volume_->OpenEntry("var/smalldb", &entry);
    if (Succeeded(step)) step = entry->GetInfo(&entry_info);
    if (Succeeded(step)) {
      bag->SetInt64("device_generation", static_cast<int64_t>(entry_info.mtime));
      bag->SetInt("device_generation_is_from_fs", 1);
    }
  }
  if (Succeeded(step)) {
    int32_t length = 0;
    bag->GetBinary("serial_raw", &length);
    // A raw serial sent by the player is kept; only a missing or empty one is filled with the
    // bytes of the text serial.
    if (length <= 0) {
      const std::string serial = bag->GetString("serial");
      bag->SetBinary("serial_raw", serial.data(), static_cast<int32_t>(serial.size()));
    }
  }
  return step;
}

HRESULT KelChannelLunde::GetStorageInfo(uint32_t storage, AttributeBagHolder* info) {
  if (storage != 0) return E_OUT_OF_RANGE;
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  IAttributeSet* bag = info->get();
  HRESULT r = EnsureBlockIo();
  std::string text;
  if (Succeeded(r)) r = io_->GetStorageInfoText(&text);
  if (Succeeded(r)) r = ParseAttributeText(text, '=', '\n', bag);
  if (Succeeded(r)) {
    const int64_t block = bag->GetInt64("block_size");
    for (const char* what : {"size", "free", "used", "bad"}) {
      const std::string name(what);
      bag->SetInt64(name + "_in_bytes", bag->GetInt64(name + "_in_blocks") * block);
    }
    // A block size of 0 would make all the byte figures 0, so it counts as no answer and the
    // volume is asked instead. A failed request or parse falls through the same way, and its error
    // is replaced by the result of the mount.
    if (block != 0) return r;
  }
  // No usable text: the main volume's own figures.
  r = OpenFileSystem();
  VolumeStorageInfo space;
  if (Succeeded(r)) r = volume_->GetStorageInfo(&space);
  if (Failed(r)) return r;
  const int64_t block = space.block_size;
  const int64_t total = static_cast<int64_t>(space.total_blocks);
  // The reserve is taken off the free blocks and so shows up as used. With 8192-byte blocks, 10000
  // in total and 3000 free, this reports 1720 free and 8280 used.
  const int64_t free_blocks = static_cast<int64_t>(LundeFreeBlocks(space));
  const std::string name = bag->GetString("name");
  bag->SetInt64("block_size", block);
  bag->SetInt64("size_in_blocks", total);
  bag->SetInt64("free_in_blocks", free_blocks);
  bag->SetInt64("used_in_blocks", total - free_blocks);
  bag->SetInt64("bad_in_blocks", 0);
  bag->SetInt64("size_in_bytes", total * block);
  bag->SetInt64("free_in_bytes", free_blocks * block);
  bag->SetInt64("used_in_bytes", (total - free_blocks) * block);
  bag->SetInt64("bad_in_bytes", 0);
  bag->SetInt("storage_index", 0);
  bag->SetInt("storage_type", 1);
  bag->SetString("name", name.empty() ? "Hard disk" : name);
  return S_OK;
}

HRESULT KelChannelLunde::EnumerateStorages(IChannelVisitor* visitor) {
  AttributeBagHolder bag;
  const HRESULT r = GetStorageInfo(0, &bag);
  if (Failed(r)) return r;
  // S_FALSE tells the caller that the visitor asked to stop, as opposed to an error.
  if (visitor != nullptr && !visitor->Visit(bag)) return S_FALSE;
  return S_OK;
}

HRESULT KelChannelLunde::CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) {
  bool changed = false;
  const HRESULT r = CompareTrackTags(a, b, &changed);
  if (differs) *differs = changed ? 1 : 0;
  return r;
}

HRESULT KelChannelLunde::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_INVALIDARG;
  *product_id = static_cast<int32_t>(product_id_);
  return S_OK;
}

// ---- controller operations ------------------------------------------------------------------

HRESULT KelChannelLunde::SetClockFromLocalTime(int64_t utc_seconds) {
  return SetClock(LocalClockValue(utc_seconds), utc_seconds);
}

HRESULT KelChannelLunde::SetClock(int64_t local_time, int64_t utc_time) {
  const HRESULT r = EnsureBlockIo();
  if (Failed(r)) return r;
  return io_->SetClock(static_cast<uint32_t>(local_time), static_cast<uint32_t>(utc_time));
}

HRESULT KelChannelLunde::GetButtonInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  HRESULT r = EnsureBlockIo();
  uint32_t buttons = 0, clockwise = 0, anticlockwise = 0;
  if (Succeeded(r)) r = io_->GetButtons(&buttons, &clockwise, &anticlockwise);
  if (Failed(r)) return r;
  info->SetInt("buttons", static_cast<int32_t>(buttons));
  info->SetInt("rotary_clockwise", static_cast<int32_t>(clockwise));
  info->SetInt("rotary_anticlockwise", static_cast<int32_t>(anticlockwise));
  return r;
}

HRESULT KelChannelLunde::VendorCommand119(uint16_t value, uint8_t byte) {
  const HRESULT r = EnsureBlockIo();
  return Failed(r) ? r : io_->VendorCommand119(value, byte);
}

HRESULT KelChannelLunde::VendorCommand117(uint32_t a, uint32_t count, uint32_t c) {
  const HRESULT r = EnsureBlockIo();
  return Failed(r) ? r : io_->VendorCommand117(a, count, c);
}

HRESULT KelChannelLunde::SendText(const std::string& text, uint32_t value) {
  const HRESULT r = EnsureBlockIo();
  // The value is narrowed to one byte, so 0x101 arrives as 1.
  return Failed(r) ? r : io_->ShowText(static_cast<uint8_t>(value), text);
}

HRESULT KelChannelLunde::GetBatteryInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  HRESULT r = EnsureBlockIo();
  std::string text;
  if (Succeeded(r)) r = io_->GetBatteryText(&text);
  if (Failed(r)) return r;
  return ParseAttributeText(text, '=', '\n', info->get());
}

HRESULT KelChannelLunde::GetCounterMinutes(int32_t* minutes) {
  if (minutes == nullptr) return E_INVALIDARG;
  uint32_t word = 0;
  // The mount also brings the block I/O and the bus claim that reading the state sector needs. Any
  // failure becomes S_FALSE and leaves *minutes untouched.
  if (Failed(OpenFileSystem()) || Failed(disk_->GetStateWord(io_.get(), 0, &word))) return S_FALSE;
  *minutes = static_cast<int32_t>(word);
  return S_OK;
}

// ---- format and settings ----------------------------------------------------------------------

HRESULT KelChannelLunde::Format(uint32_t storage, IProgressSink* /*sink*/) {
  if (storage != 0) return E_FAIL;
  std::string kept[std::size(kKeptSettings)];
  // The settings must be read now, as the format wipes them. A volume that cannot be mounted is no
  // error here: it is formatted with nothing kept.
  if (Succeeded(OpenFileSystem())) {
    for (size_t i = 0; i < std::size(kKeptSettings); ++i) kept[i] = ReadWholeFile(volume_.get(), kKeptSettings[i]);
  }
  HRESULT r = TakeDisk();
  if (Failed(r)) return r;
  r = disk_->Format(io_.get(), kFormatOmfs);
  // Once the format itself has succeeded, a failed remount or a settings file that cannot be
  // written back does not change the answer.
  if (Failed(r) || Failed(OpenFileSystem())) return r;
  RefPtr<IVolumeDirectory> var;
  // The fresh volume may have no "var" folder, so it is created before the files go into it. The
  // directory reference is only needed for that and is released first.
  if (Succeeded(volume_->OpenDirectory("var", kVolumeCreate, &var))) {
    var.Reset();
    for (size_t i = 0; i < std::size(kKeptSettings); ++i) {
      if (!kept[i].empty()) WriteWholeFile(volume_.get(), kKeptSettings[i], kept[i]);
    }
  }
  return r;
}

HRESULT KelChannelLunde::ResetSettings() {
  HRESULT r = OpenFileSystem();
  if (Failed(r)) return r;
  // Removed in this order; the answer is the last removal's, else the first failure of the
  // others from the last towards the first.
  const char* const files[] = {"/var/config.ini", "/var/state",    "/var/dynamic0",
                               "/var/dynamic1",   "/var/dynamic3", "/var/dynamic4"};
  HRESULT removed[std::size(files)];
  // Every removal is tried even when an earlier one fails; the results are weighed afterwards.
  for (size_t i = 0; i < std::size(files); ++i) removed[i] = volume_->Remove(files[i]);
  r = removed[std::size(files) - 1];
  // The decrement in the condition skips the last entry, already in r: with six files the first
  // pass looks at index 4. The loop stops at the first failure it meets.
  for (size_t i = std::size(files) - 1; i-- > 0 && Succeeded(r);) {
    if (Failed(removed[i])) r = removed[i];
  }
  if (r == E_NOT_FOUND) r = S_FALSE;
  // The counter word is cleared even when a removal failed, and a failure here outranks the result
  // of the removals.
  const HRESULT cleared = disk_->SetStateWord(io_.get(), 0, 0);
  return Failed(cleared) ? cleared : r;
}

// ---- firmware -----------------------------------------------------------------------------

HRESULT KelChannelLunde::UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) {
  if (image == nullptr) return E_BAD_PARAMETER;
  HRESULT r = CheckFirmwareMode();
  if (Failed(r)) return r;
  TeaKey key{};
  r = GetLundePackageKey(&key);
  if (Failed(r)) return r;
  uint64_t size = 0;
  r = image->GetSize(&size);
  if (Failed(r)) return r;
  // Bounds the memory used below, since the whole deciphered package is held at once.
  if (size > kLundeMaxPackage) return E_OUT_OF_RANGE;
  r = image->Seek(0);
  if (Failed(r)) return r;

  // The whole package is deciphered into memory and checked before the disk is touched.
  StringStream plain;
  {
    TeaCipherStream decipher(image, key, TeaCipherStream::Mode::kDecipher);
    r = CopyStream(&decipher, &plain, kCopyBuffer);
  }
  // The key is wiped as soon as the cipher stream is gone, before the copy's result is looked at,
  // so that the failure path clears it too.
  key.fill(0);
  if (Failed(r)) return r;
  r = IsTarArchive(&plain);
  if (Failed(r)) return r;
  // Only a tar package is installed; anything else is refused, never written raw.
  if (r != S_OK) return E_BAD_FILE_TYPE;
  r = CheckLundePackage(plain.content());
  if (Failed(r)) return r;
  std::unique_ptr<IVolume> package;
  r = CreateTarVolume(plain.content().data(), plain.content().size(), &package);
  if (Failed(r)) return r;
  r = InstallFirmwarePackage(package.get(), flags, sink);
  package->Close();
  return r;
}

// The mounted system volume goes to the caller and not into volume_, so UnmountFileSystem does not
// know of it. The caller must close it before the raw write.
HRESULT KelChannelLunde::FormatSystemPartition(std::unique_ptr<IVolume>* system) {
  // Nothing of the main volume stays mounted while the disk's table is worked on.
  HRESULT r = TakeDisk();
  if (Failed(r)) return r;
  // Only the system partition is re-created; a disk without the player's layout is left alone.
  r = disk_->Format(io_.get(), kFormatSystem);
  if (Failed(r)) return r;
  return disk_->Mount(io_.get(), kPartitionSystem, system);
}

HRESULT KelChannelLunde::InstallFirmwarePackage(IVolume* package, uint32_t flags, IProgressSink* sink) {
  std::unique_ptr<IVolume> system;
  HRESULT r = FormatSystemPartition(&system);
  if (Failed(r)) return r;
  r = CopyTree(package, "system/", system.get(), "/", sink);
  std::unique_ptr<ISeekableStream> boot;
  // The boot image is opened before anything is written raw, so a package without it ends here and
  // the raw sectors stay as they were.
  if (Succeeded(r)) r = OpenVolumeFile(package, "/firmware/firmware.lok", kOpenVolumeRead, &boot);
  // The system volume is written out before the boot image, whose finish restarts the player.
  const HRESULT closed = system->Close();
  system.reset();
  // The volume is closed whether or not the copy succeeded; a close failure is reported only when
  // nothing failed earlier.
  if (Succeeded(r)) r = closed;
  if (Failed(r)) return r;
  return WriteRawFirmware(boot.get(), flags, sink);
}

HRESULT KelChannelLunde::WriteRawFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) {
  if (image == nullptr) return E_BAD_PARAMETER;
  uint64_t size = 0;
  HRESULT r = image->GetSize(&size);
  if (Failed(r)) return r;
  if (size > kLundeMaxRawFirmware) return E_OUT_OF_RANGE;
  r = TakeDisk();
  if (Failed(r)) return r;

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kRawChunk]);
  if (!buffer) return E_OUTOFMEMORY;
  uint64_t written = 0;
  uint32_t sector = kRawFirstSector;
  bool ended = false;
  while (!ended && Succeeded(r)) {
    Report(sink, written, size);
    uint32_t fill = 0;
    // A read may return less than asked, so the chunk is filled in a loop. Bytes delivered
    // together with S_FALSE still count; S_FALSE or a read of nothing marks the end.
    while (fill < kRawChunk) {
      uint32_t got = 0;
      const HRESULT read = image->Read(buffer.get() + fill, kRawChunk - fill, &got);
      if (Failed(read)) {
        r = read;
        break;
      }
      fill += got;
      if (read == S_FALSE || got == 0) {
        ended = true;
        break;
      }
    }
    // An empty chunk means the image ended exactly on a chunk boundary, and nothing more is to be
    // written.
    if (Failed(r) || fill == 0) break;
    // Writes are whole chunks, so the rest is zeroed to keep bytes of the previous chunk off the
    // disk. An image of 70000 bytes goes out as two full chunks and a third with 4464 bytes of
    // data and 28304 zeros.
    std::fill(buffer.get() + fill, buffer.get() + kRawChunk, 0);
    r = io_->WriteSectors(0, sector, kRawChunkSectors, buffer.get());
    sector += kRawChunkSectors;
    written += fill;
  }
  Report(sink, written, size);
  if (Failed(r)) {
    // The flag is cleared only when the release worked, so that CloseFileSystem tries again
    // otherwise. The error returned remains that of the read or write.
    if (Succeeded(io_->ReleaseBus(0))) bus_claimed_ = false;
    return r;
  }
  if ((flags & kCheckAfterWrite) && Succeeded(OpenFileSystem())) {
    volume_->Check(sink);
    // Unmounts the main volume again after the check but keeps the bus, which is released just
    // below. The result of the check does not affect the answer.
    TakeDisk();
  }
  // The controller is told to finish only after the host has given up the bus; if the release
  // fails, the finish is not sent and the flag stays set.
  r = io_->ReleaseBus(0);
  if (Failed(r)) return r;
  bus_claimed_ = false;
  return io_->FinishFirmware();
}

}  // namespace ostak

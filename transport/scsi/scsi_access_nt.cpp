// The pass-through SCSI back-end: identification, enumeration and the firmware write (see
// scsi_access_nt.h).
#include "transport/scsi/scsi_access_nt.h"

#include <cstring>
#include <map>
#include <optional>

#include "core/time_value.h"
#include "core/trace.h"
#include "host/clock.h"
#include "host/drive_map.h"
#include "host/drives.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "transport/scsi/firmware_write.h"

namespace ostak {

namespace msc = host::msc;

namespace {

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;

// A drive that is busy while it is identified is tried again every 100 ms, for at most 5 s
// in one enumeration (the schedule of the wizard's channel opening).
constexpr uint32_t kBusyRetryMs = 100;
constexpr uint32_t kBusyLimitMs = 5000;

// The host's answers for a drive in use elsewhere for a moment.
bool IsBusyDrive(HRESULT r) {
  return r == E_BUSY || r == HResultFromWin32(host::ERROR_BUSY) ||
         r == HResultFromWin32(host::ERROR_SHARING_VIOLATION) || r == HResultFromWin32(33 /* ERROR_LOCK_VIOLATION */);
}

// The answers of a drive that refused this process for lack of rights (the disk node or the
// raw commands).
bool IsRightsRefusal(HRESULT r) { return r == E_SCSI_ACCESS_DENIED || r == E_ACCESSDENIED; }

}  // namespace

HRESULT ScsiAccessNt::OpenDrive(char letter, ScsiDriveHandle* drive) {
  if (!drive) return E_INVALIDARG;
  drive->reset();
  host::SetLastError(host::ERROR_SUCCESS);
  *drive = host::OpenVolume(letter);
  if (!*drive) {
    const HRESULT r = HResultFromLastError();
    return Failed(r) ? r : E_FAIL;  // a failure never reads as success
  }
  return S_OK;
}

HRESULT ScsiAccessNt::CloseDrive(ScsiDriveHandle* drive) {
  if (drive) drive->reset();
  return S_OK;
}

HRESULT ScsiAccessNt::Execute(host::VolumeHandle* drive, ScsiCommand& command) {
  if (!command.IsValid()) return E_OUTOFMEMORY;
  if (!drive) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  host::ScsiRequest request;
  std::memcpy(request.cdb, command.Cdb(), std::min<size_t>(command.CdbLength(), sizeof request.cdb));
  request.cdb_length = command.CdbLength();
  request.data_in = command.IsDataIn();
  request.data = command.DataLength() ? command.Data() : nullptr;
  request.data_length = command.DataLength();
  request.timeout_seconds = 10;

  HRESULT result;
  if (!drive->PassThrough(request)) {
    result = HResultFromLastError();
    if (!Failed(result)) result = E_FAIL;
  } else {
    std::memcpy(command.Sense(), request.sense, ScsiCommand::kSenseLength);
    result = command.EvaluateSense();
    // A command the device ended with BUSY, RESERVATION CONFLICT, TASK SET FULL and the like
    // did not run, although it brings no sense data: it must not count as done.
    if (Succeeded(result) && request.scsi_status != kStatusGood && request.scsi_status != kStatusCheckCondition)
      result = E_FAIL;
    // A firmware block ended with CHECK CONDITION was refused, whatever its sense key: with
    // NO SENSE the write would otherwise go on (or report success) over a missing block.
    if (Succeeded(result) && request.scsi_status == kStatusCheckCondition && command.CheckConditionIsRefusal())
      result = E_FAIL;
  }
  // Data that came in with a failed command is not handed on.
  if (Failed(result) && command.IsDataIn() && command.DataLength())
    std::memset(command.Data(), 0, command.DataLength());
  if (result == E_ACCESSDENIED) result = E_SCSI_ACCESS_DENIED;
  return result;
}

HRESULT ScsiAccessNt::LockVolume(host::VolumeHandle* drive) {
  if (drive && drive->Lock()) return S_OK;
  // On this host the lock takes the volumes off (umount) and claims the disk, which needs the
  // same rights as the raw commands: a refusal for lack of them is the administrator-rights
  // case, not a volume held by another program.
  if (drive && host::GetLastError() == host::ERROR_ACCESS_DENIED) return E_SCSI_ACCESS_DENIED;
  return E_PLAYER_IN_USE;
}

bool ScsiAccessNt::GetHotplugInfo(host::VolumeHandle* drive) {
  bool hotplug = false;
  return drive && drive->GetHotplugInfo(&hotplug) && !hotplug;
}

HRESULT ScsiAccessNt::FlushDrives(char, const std::vector<MscDriveRecord>& drives) {
  for (const MscDriveRecord& record : drives) {
    ScsiDriveHandle drive;
    if (Failed(OpenDrive(record.GetLetter(), &drive))) continue;
    drive->Flush();
    CloseDrive(&drive);
  }
  return S_OK;
}

uint32_t ScsiAccessNt::QueryLogicalDrives() { return host::GetLogicalDrives(); }

uint32_t ScsiAccessNt::QueryDriveType(char letter) { return host::GetDriveType(letter); }

HRESULT ScsiAccessNt::IdentifyDrive(char letter, MscDeviceDescription* description) {
  if (!description) return E_INVALIDARG;
  ScsiDriveHandle drive;
  HRESULT r = OpenDrive(letter, &drive);
  if (Failed(r)) return r;

  // A page of the player's own, read and its signature checked: false with r set otherwise.
  auto read_signed_page = [&](ScsiVpdPage& page) {
    r = Execute(drive.get(), page);
    if (Succeeded(r) && !CheckPageSignature(page)) r = E_FAIL;
    return Succeeded(r);
  };
  [&] {
    ScsiInquiry inquiry;
    r = Execute(drive.get(), inquiry);
    if (Failed(r)) return;
    const auto [is_player, identity] = CheckIdentityField(inquiry.GetIdentityField());
    if (!is_player) {
      r = E_FAIL;
      return;
    }
    ScsiVpdPage serial_page(msc::kVpdUnitSerial);
    r = Execute(drive.get(), serial_page);
    if (Failed(r)) return;
    std::string serial = serial_page.GetUnitSerial();
    if (serial.empty()) {
      r = E_FAIL;
      return;
    }
    ScsiVpdPage player_page(msc::kVpdPlayerPage);
    if (!read_signed_page(player_page)) return;
    MscDriveRecord record(letter, std::move(serial));
    if ((player_page.GetCapabilityWord() & msc::kCapabilityRecoveryMode) == 0) {
      ScsiVpdPage storage_page(msc::kVpdStoragePage);
      if (!read_signed_page(storage_page)) return;
      record.SetStorageType(storage_page.GetStorageType());
      record.SetSecondName(storage_page.GetStorageName());
      record.SetFlag(GetHotplugInfo(drive.get()) ? 1 : 0);
    }
    description->Fill(letter, identity, inquiry, player_page, std::move(record));
    r = S_OK;
  }();

  CloseDrive(&drive);
  return r;
}

HRESULT ScsiAccessNt::EnumerateDevices(std::vector<MscDeviceDescription>* devices) {
  if (!devices) return E_INVALIDARG;
  devices->clear();
  const uint32_t mask = QueryLogicalDrives();
  if (mask == 0) return S_FALSE;

  std::map<uint64_t, MscDeviceDescription> players;  // ordered by identity (unsigned)
  std::optional<MonotonicDeadline> busy_deadline;    // set by the first busy answer
  bool refused_for_rights = false;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if ((mask & (1u << (letter - 'A'))) == 0) continue;
    if (QueryDriveType(letter) != host::DRIVE_REMOVABLE) continue;
    MscDeviceDescription found;
    HRESULT r = IdentifyDrive(letter, &found);
    while (IsBusyDrive(r)) {
      if (!busy_deadline) busy_deadline.emplace(kBusyLimitMs);
      if (busy_deadline->Passed()) break;
      host::Sleep(kBusyRetryMs);
      found = MscDeviceDescription();
      r = IdentifyDrive(letter, &found);
    }
    if (Failed(r)) {  // not a player (or not reachable): left out
      if (IsRightsRefusal(r)) {
        refused_for_rights = true;
        OSTAK_TRACE("removable drive %c: not identified: no rights for it (0x%08X)\n", letter,
                    static_cast<uint32_t>(r));
      } else if (IsBusyDrive(r)) {
        OSTAK_TRACE("removable drive %c: still busy, not identified\n", letter);
      }
      continue;
    }
    auto [it, is_new] = players.try_emplace(found.GetIdentity(), found);
    if (!is_new) {
      for (const MscDriveRecord& record : found.GetDrives()) it->second.AddDrive(record);
    }
  }
  for (auto& [identity, description] : players) devices->push_back(std::move(description));
  // No player, and a drive that may be one was refused for lack of rights: say so, so that the
  // user learns why the list is empty.
  if (devices->empty() && refused_for_rights) return E_SCSI_ACCESS_DENIED;
  return devices->empty() ? S_FALSE : S_OK;
}

namespace {

// The pass-through write: the player's volumes flushed, then locked main drive first; every
// block goes to the main drive.
class PassThroughTarget : public FirmwareTarget {
 public:
  PassThroughTarget(ScsiAccessNt& access, char letter, const std::vector<MscDriveRecord>& drives)
      : access_(access), letter_(letter), drives_(drives) {}
  HRESULT Prepare() override {
    access_.FlushDrives(letter_, drives_);  // its answer is not looked at
    return locks_.Lock(access_, letter_, drives_);
  }
  HRESULT SendBlock(ScsiWriteBuffer& block) override { return access_.Execute(locks_.main(), block); }
  HRESULT Finish(HRESULT result, uint32_t) override {
    locks_.Release();
    return result;
  }

 private:
  ScsiAccessNt& access_;
  const char letter_;
  const std::vector<MscDriveRecord>& drives_;
  PlayerVolumeLocks locks_;
};

}  // namespace

HRESULT ScsiAccessNt::WriteFirmware(char letter, const std::vector<MscDriveRecord>& drives, uint32_t flags,
                                    ISeekableStream* image, IProgressSink* sink) {
  PassThroughTarget target(*this, letter, drives);
  return WriteFirmwareImage(image, flags, sink, target);
}

}  // namespace ostak

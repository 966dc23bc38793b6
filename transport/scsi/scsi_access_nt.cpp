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

uint8_t ScsiAccessNt::BufferIdFromFlags(uint32_t flags) {
  if (flags & kFlagBufferId1) return 1;
  if (flags & kFlagBufferId2) return 2;
  return 0;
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

HRESULT ScsiAccessNt::WriteFirmware(char letter, const std::vector<MscDriveRecord>& drives, uint32_t flags,
                                    ISeekableStream* image, IProgressSink* sink) {
  if (!image) {
    OSTAK_TRACE("firmware write to %c: without an image\n", letter);
    return E_BAD_PARAMETER;
  }
  FlushDrives(letter, drives);  // its answer is not looked at

  uint64_t size = 0;
  HRESULT r = image->GetSize(&size);
  if (Failed(r)) return r;
  // An empty image would be "written" without a block going out; one beyond 4 GiB cannot be
  // counted in the progress calls (and is no firmware image of these players).
  if (size == 0 || size > UINT32_MAX) {
    OSTAK_TRACE("firmware image of %llu bytes refused for %c:\n", static_cast<unsigned long long>(size), letter);
    return E_BAD_PARAMETER;
  }
  const auto total = static_cast<uint32_t>(size);

  ScsiDriveHandle main_drive;
  r = OpenDrive(letter, &main_drive);
  if (Failed(r)) return r;
  r = LockVolume(main_drive.get());
  if (Failed(r)) {
    OSTAK_TRACE("volume %c: not locked (0x%08X), firmware not written\n", letter, static_cast<uint32_t>(r));
    CloseDrive(&main_drive);
    return r;
  }

  std::vector<ScsiDriveHandle> extra;
  for (const MscDriveRecord& record : drives) {
    if (record.GetLetter() == letter) continue;
    ScsiDriveHandle drive;
    r = OpenDrive(record.GetLetter(), &drive);
    if (Failed(r)) break;
    r = LockVolume(drive.get());
    if (Failed(r)) {
      OSTAK_TRACE("volume %c: not locked (0x%08X), firmware not written\n", record.GetLetter(),
                  static_cast<uint32_t>(r));
      CloseDrive(&drive);
      break;
    }
    extra.push_back(std::move(drive));
  }

  if (Succeeded(r)) {
    // One command and one 8192-byte area serve every block of the image.
    ScsiWriteBuffer command(BufferIdFromFlags(flags));
    if (!command.IsValid()) {
      r = E_OUTOFMEMORY;
    } else {
      uint32_t block = 0;
      uint32_t done = 0;
      r = S_OK;
      for (;;) {
        uint32_t got = 0;
        const HRESULT fill = command.FillFromStream(image, &got);
        if (Failed(fill)) {
          r = fill;
          OSTAK_TRACE("firmware image read failed at block %u: 0x%08X\n", block, static_cast<uint32_t>(fill));
          break;
        }
        if (got == 0) break;
        if (got > total - done) {  // more bytes than the image announced: not sent
          r = E_LENGTH_MISMATCH;
          OSTAK_TRACE("firmware image runs on past its %u bytes\n", total);
          break;
        }
        // A short (zero-padded) block goes out only as the image's last one: a stream that
        // ends early is caught before the player takes padding as firmware.
        if (got < msc::kFirmwareBlockSize && got != total - done) {
          r = E_LENGTH_MISMATCH;
          OSTAK_TRACE("firmware image ended after %u of its %u bytes; block %u not sent\n", done + got, total, block);
          break;
        }
        command.SetBlockNumber(block);
        const HRESULT sent = Execute(main_drive.get(), command);
        if (sent != S_OK) {
          r = Failed(sent) ? sent : E_FAIL;
          OSTAK_TRACE("firmware block %u not taken by %c:: 0x%08X\n", block, letter, static_cast<uint32_t>(sent));
          break;
        }
        done += got;
        ++block;
        if (sink) sink->Progress(done, total);  // its answer is not looked at
      }
      // Blocks must cover exactly the image whose size was announced: a stream that ends early
      // has not delivered the image.
      if (Succeeded(r) && done != total) {
        OSTAK_TRACE("firmware image gave %u bytes of %u\n", done, total);
        r = E_LENGTH_MISMATCH;
      }
    }
  }

  for (ScsiDriveHandle& drive : extra) CloseDrive(&drive);
  CloseDrive(&main_drive);
  return Failed(r) ? r : S_OK;
}

}  // namespace ostak

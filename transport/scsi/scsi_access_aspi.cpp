// The generic SCSI back-end: the adapters and LUNs of the sg nodes, identification, the drive
// letters from the drive map, and the firmware write (see scsi_access_aspi.h).
#include "transport/scsi/scsi_access_aspi.h"

#include <algorithm>
#include <set>

#include "core/trace.h"
#include "host/drive_map.h"
#include "host/drives.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "transport/scsi/firmware_write.h"

namespace ostak {

namespace msc = host::msc;

namespace {
// Highest LUN asked during enumeration, inclusive, so up to eight LUNs per adapter.
constexpr uint32_t kMaxLun = 7;
}  // namespace

// An empty call selects the real one; passing another lets the back-end run without real devices,
// as the paths do for the directories.
ScsiAccessAspi::ScsiAccessAspi(host::LinuxPaths paths, host::SgIoCall call)
    : paths_(std::move(paths)), call_(call ? std::move(call) : host::RealSgIoCall()) {}

HRESULT ScsiAccessAspi::Initialize() {
  // A snapshot: adapters and LUNs are looked up in this list from here on, so a device attached
  // later is seen only after another Initialize.
  nodes_ = host::ScanScsiGeneric(paths_);
  if (nodes_.empty()) return HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
  return S_OK;
}

std::vector<uint32_t> ScsiAccessAspi::Adapters() const {
  // The set removes the repeats of adapters with several nodes and gives the numbers in ascending
  // order.
  std::set<uint32_t> hosts;
  for (const auto& node : nodes_) {
    if (node.host <= 0xFF) hosts.insert(node.host);  // the number travels in an 8-bit letter
  }
  return {hosts.begin(), hosts.end()};
}

// Considers only the first channel and target of the adapter, so a matching LUN on a second target
// is passed over. The pointer refers into nodes_ and is valid only until that list changes.
const host::ScsiGenericNode* ScsiAccessAspi::FindNode(uint32_t adapter, uint32_t lun) const {
  const host::ScsiGenericNode* first = nullptr;
  for (const auto& node : nodes_) {
    if (node.host != adapter) continue;
    if (!first) first = &node;  // nodes are in address order: the adapter's first channel/target
    if (node.channel == first->channel && node.target == first->target && node.lun == lun) return &node;
  }
  return nullptr;
}

HRESULT ScsiAccessAspi::OpenDrive(char adapter, ScsiDriveHandle* drive) {
  if (!drive) return E_INVALIDARG;
  drive->reset();
  // In this back-end the "letter" is an adapter number, and the LUN comes from lun_, which must be
  // set beforehand. The cast undoes the sign of char: adapter 200 may be held as -56 and would
  // otherwise match no node.
  const host::ScsiGenericNode* node = FindNode(static_cast<uint8_t>(adapter), lun_);
  if (!node) return HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
  // Cleared so that an error left by an earlier call is not reported for this one. If the open
  // fails without setting an error, the code below reads success and answers E_FAIL instead.
  host::SetLastError(host::ERROR_SUCCESS);
  *drive = host::OpenScsiGeneric(paths_, *node, call_);
  if (!*drive) {
    const HRESULT r = HResultFromLastError();
    return Failed(r) ? r : E_FAIL;
  }
  return S_OK;
}

HRESULT ScsiAccessAspi::CloseDrive(ScsiDriveHandle* drive) {
  if (drive) drive->reset();
  return S_OK;
}

HRESULT ScsiAccessAspi::Execute(host::VolumeHandle* drive, ScsiCommand& command) {
  return pass_through_.Execute(drive, command);
}

HRESULT ScsiAccessAspi::LockVolume(char letter) {
  // Locking a letter twice is harmless and keeps the first handle; one UnlockVolume then releases
  // it, as locks are not counted.
  if (locks_.count(letter)) return S_OK;
  host::SetLastError(host::ERROR_SUCCESS);
  ScsiDriveHandle volume = host::OpenVolume(letter);
  if (!volume) {
    const HRESULT r = HResultFromLastError();
    // Only a denied access is told apart; every other reason for a failed open is reported as the
    // player being in use.
    return r == HResultFromWin32(host::ERROR_ACCESS_DENIED) ? E_SCSI_ACCESS_DENIED : E_PLAYER_IN_USE;
  }
  const HRESULT r = ScsiAccessNt::LockVolume(volume.get());
  if (Failed(r)) return r;
  // The handle is kept because the lock lasts only as long as it is open. When locking failed, the
  // local handle has already closed the volume on return.
  locks_[letter] = std::move(volume);
  return S_OK;
}

HRESULT ScsiAccessAspi::UnlockVolume(char letter) {
  locks_.erase(letter);  // closing the volume releases its lock
  return S_OK;
}

HRESULT ScsiAccessAspi::FlushDrives(char, const std::vector<MscDriveRecord>& drives) {
  for (const MscDriveRecord& record : drives) {
    if (record.GetLetter() == 0) continue;
    ScsiDriveHandle volume = host::OpenVolume(record.GetLetter());
    // Flushing is best effort: a volume that does not open is skipped, a failed flush is not
    // reported, and the method still succeeds.
    if (volume) volume->Flush();
  }
  return S_OK;
}

// Entry i of disks belongs to drive i of the description, so both lists must have been built in
// step. With device directory /dev, disk "sdb" is looked up as /dev/sdb, and a map entry for it
// with letter E gives the record E. Answers false when no drive got a letter.
bool ScsiAccessAspi::MapDriveLetters(MscDeviceDescription* description, const std::vector<std::string>& disks) const {
  const auto map = host::DriveMap::Instance().Drives();
  std::vector<MscDriveRecord> kept;
  for (size_t i = 0; i < description->GetDrives().size() && i < disks.size(); ++i) {
    if (disks[i].empty()) continue;  // a LUN the disk driver did not bind has no drive letter
    const std::string device = paths_.dev + "/" + disks[i];
    for (const auto& entry : map) {
      if (entry.device != device) continue;
      MscDriveRecord record = description->GetDrives()[i];
      record.SetLetter(entry.letter);
      kept.push_back(std::move(record));
      break;
    }
  }
  // Records without a letter are gone from here on, so indices into the drive list no longer match
  // those of disks.
  description->SetDrives(std::move(kept));
  return !description->GetDrives().empty();
}

HRESULT ScsiAccessAspi::EnumerateDevices(std::vector<MscDeviceDescription>* devices) {
  if (!devices) return E_INVALIDARG;
  devices->clear();
  host::GetLogicalDrives();  // brings the drive map up to date for the letters

  struct Found {
    MscDeviceDescription description;
    std::vector<std::string> disks;  // the disk of each drive record's LUN
  };
  // Keyed by identity, so adapters that report the same player are merged into one description,
  // and the results come out in ascending order of identity.
  std::map<uint64_t, Found> players;
  for (const uint32_t adapter : Adapters()) {
    const char number = static_cast<char>(adapter);
    // The LUN scan moves lun_, and the player itself is identified at LUN 0.
    lun_ = 0;
    ScsiInquiry inquiry;
    if (Failed(ExecuteOnDrive(number, inquiry))) continue;
    const auto [is_player, identity] = CheckIdentityField(inquiry.GetIdentityField());
    if (!is_player) continue;
    ScsiVpdPage player_page(msc::kVpdPlayerPage);
    if (Failed(ExecuteOnDrive(number, player_page)) || !CheckPageSignature(player_page)) continue;

    std::vector<MscDriveRecord> records;
    std::vector<std::string> disks;
    for (uint32_t lun = 0; lun <= kMaxLun; ++lun) {
      lun_ = static_cast<uint8_t>(lun);
      ScsiVpdPage serial_page(msc::kVpdUnitSerial);
      // A LUN that fails or has no serial ends the scan of this adapter, whereas a bad storage
      // page further down skips just that LUN.
      if (Failed(ExecuteOnDrive(number, serial_page))) break;
      std::string serial = serial_page.GetUnitSerial();
      if (serial.empty()) break;
      MscDriveRecord record(0, std::move(serial));
      // In recovery mode the storage page is not asked for, so the record keeps storage type 0 and
      // an empty second name.
      if ((player_page.GetCapabilityWord() & msc::kCapabilityRecoveryMode) == 0) {
        ScsiVpdPage storage_page(msc::kVpdStoragePage);
        if (Failed(ExecuteOnDrive(number, storage_page)) || !CheckPageSignature(storage_page)) continue;
        record.SetStorageType(storage_page.GetStorageType());
        record.SetSecondName(storage_page.GetStorageName());
      }
      const host::ScsiGenericNode* node = FindNode(adapter, lun);
      // An empty name holds the place, which keeps disks and records the same length.
      disks.push_back(node ? node->disk : std::string());
      records.push_back(std::move(record));
    }
    // The scan can stop at any LUN; without this, later opens would go to that LUN instead of LUN
    // 0.
    lun_ = 0;
    if (records.empty()) continue;
    auto it = players.find(identity);
    if (it == players.end()) {
      Found found;
      // The main letter is the adapter number here, not a drive letter, because OpenDrive expects
      // that number back. For a merged player it stays the number of the first adapter.
      found.description.Fill(number, identity, inquiry, player_page, records.front());
      // Fill has put the first record into the list; emptying it lets the loop below add every
      // record exactly once.
      found.description.SetDrives({});
      it = players.emplace(identity, std::move(found)).first;
    }
    for (size_t i = 0; i < records.size(); ++i) {
      it->second.description.AddDrive(records[i]);
      it->second.disks.push_back(disks[i]);
    }
  }
  for (auto& [identity, found] : players) {
    // A player none of whose drives has a letter is left out of the result.
    if (MapDriveLetters(&found.description, found.disks)) devices->push_back(std::move(found.description));
  }
  return devices->empty() ? S_FALSE : S_OK;
}

namespace {

// The generic SCSI write: unless in recovery mode the volumes are flushed and every drive
// record's letter locked in list order; the blocks go to the adapter's node at LUN 0.
class GenericScsiTarget : public FirmwareTarget {
 public:
  // Keeps references to the back-end and the drive list, so the target must not outlive the call
  // that made it.
  GenericScsiTarget(ScsiAccessAspi& access, char adapter, const std::vector<MscDriveRecord>& drives, bool unlocked)
      : access_(access), adapter_(adapter), drives_(drives), unlocked_(unlocked) {}
  HRESULT Prepare() override {
    if (!unlocked_) access_.FlushDrives(adapter_, drives_);
    HRESULT r = access_.OpenDrive(adapter_, &drive_);
    // Nothing is locked or open at this point, so no clean-up is needed.
    if (Failed(r)) return r;
    for (const MscDriveRecord& record : drives_) {
      if (unlocked_) break;
      if (record.GetLetter() == 0) continue;
      r = access_.LockVolume(record.GetLetter());
      if (Failed(r)) {
        OSTAK_TRACE("volume %c: not locked (0x%08X), firmware not written\n", record.GetLetter(),
                    static_cast<uint32_t>(r));
        // Undoes a partial start: if E and F are locked and G fails, E and F are released and the
        // node is closed before the failure is returned.
        Finish(r, 0);
        return r;
      }
      // Noted only after the lock succeeded, so Finish does not release a letter that was refused.
      locked_.push_back(record.GetLetter());
    }
    return S_OK;
  }
  HRESULT SendBlock(ScsiWriteBuffer& block) override { return access_.Execute(drive_.get(), block); }
  // Hands the given result back unchanged. The list is cleared and the handle reset, so a second
  // call finds nothing left to release.
  HRESULT Finish(HRESULT result, uint32_t) override {
    for (const char letter : locked_) access_.UnlockVolume(letter);
    locked_.clear();
    access_.CloseDrive(&drive_);
    return result;
  }

 private:
  ScsiAccessAspi& access_;
  const char adapter_;
  const std::vector<MscDriveRecord>& drives_;
  const bool unlocked_;
  ScsiDriveHandle drive_;
  std::vector<char> locked_;
};

}  // namespace

HRESULT ScsiAccessAspi::WriteFirmware(char adapter, const std::vector<MscDriveRecord>& drives, uint32_t flags,
                                      ISeekableStream* image, IProgressSink* sink) {
  // The recovery flag decides here whether volumes are flushed and locked; the full flags still go
  // on to the image writer.
  GenericScsiTarget target(*this, adapter, drives, (flags & kFlagRecoveryMode) != 0);
  return WriteFirmwareImage(image, flags, sink, target);
}

}  // namespace ostak

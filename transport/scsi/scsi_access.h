// ScsiAccess: the abstract back-end that carries SCSI commands to a mass-storage player's
// drives, with the operations every back-end shares (the vendor commands, the probe, the
// clock), and the factories that pick the back-end for this system. A back-end object lives
// for one operation: the caller creates it, calls one or two operations and releases it.
// Per-drive operations take a drive letter, normally the player's main drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/callbacks.h"
#include "core/object.h"
#include "core/result.h"
#include "core/stream.h"
#include "host/volume.h"
#include "transport/scsi/msc_description.h"
#include "transport/scsi/scsi_command.h"

namespace ostak {

// An open drive of a back-end; closing it (CloseDrive or destruction) releases its lock.
using ScsiDriveHandle = std::unique_ptr<host::VolumeHandle>;

class ScsiAccess : public IObject {
 public:
  // Firmware-write flags the back-ends look at.
  static constexpr uint32_t kFlagBufferId1 = 0x08;     // WRITE BUFFER buffer id 1
  static constexpr uint32_t kFlagRecoveryMode = 0x10;  // no flush, no locks (the ASPI form)
  static constexpr uint32_t kFlagBufferId2 = 0x20;     // buffer id 2 (when 0x08 is clear)

  ~ScsiAccess() override = default;

  // Empties *devices, then adds one description per player found: 0 when one or more were
  // added, 1 when none, a failure code otherwise.
  virtual HRESULT EnumerateDevices(std::vector<MscDeviceDescription>* devices) = 0;
  // Sends a firmware image to the player whose main drive is `letter`.
  virtual HRESULT WriteFirmware(char letter, const std::vector<MscDriveRecord>& drives, uint32_t flags,
                                ISeekableStream* image, IProgressSink* sink) = 0;
  // Page 0x80: 0 when the unit serial is not empty, E_FAIL when it is, else the failure.
  virtual HRESULT ProbeDrive(char letter);
  // Vendor clock command with two values.
  virtual HRESULT SetClock(char letter, uint32_t first, uint32_t second);
  // Flushes every drive record's volume (base: nothing, 0).
  virtual HRESULT FlushDrives(char letter, const std::vector<MscDriveRecord>& drives);
  virtual HRESULT VendorCommand119(char letter, uint32_t value, uint32_t byte);
  virtual HRESULT VendorCommand117(char letter, uint32_t a, uint32_t b, uint32_t c);
  // Command 142 with up to 96 bytes of the text.
  virtual HRESULT SendText(char letter, const std::string& text, uint32_t value);
  virtual HRESULT VendorCommand145(char letter, uint32_t value);
  virtual HRESULT RunMemoryTest(char letter, uint32_t a, uint32_t b);
  virtual HRESULT VendorCommand146(char letter, uint32_t a, uint32_t b);
  // Command 138: the disk's identify block into the holder's (reset) bag.
  virtual HRESULT GetDiskInfo(char letter, AttributeBagHolder* holder);
  // Command 144: "buttons", "rotary_clockwise", "rotary_anticlockwise".
  virtual HRESULT GetButtonInfo(char letter, AttributeBagHolder* holder);
  // Command 128: up to four non-zero words appended to *words.
  virtual HRESULT ReadInfo128(char letter, std::vector<uint32_t>* words);
  // Command 147: "temperature", "voltage", "instantaneous_current" as present.
  virtual HRESULT GetBatteryTelemetry(char letter, AttributeBagHolder* holder);
  // Command 140: the counter in minutes.
  virtual HRESULT GetCounterMinutes(char letter, uint32_t* minutes);
  // Command 134.
  virtual HRESULT ResetSettings(char letter);
  // Runs one command on an open drive: 0, the sense evaluation's failure, or a transport
  // failure of the back-end.
  virtual HRESULT Execute(host::VolumeHandle* drive, ScsiCommand& command) = 0;
  // OpenDrive, Execute, CloseDrive; OpenDrive's failure or Execute's result.
  virtual HRESULT ExecuteOnDrive(char letter, ScsiCommand& command);
  virtual HRESULT Initialize() = 0;
  virtual HRESULT OpenDrive(char letter, ScsiDriveHandle* drive) = 0;
  virtual HRESULT CloseDrive(ScsiDriveHandle* drive) = 0;

 protected:
  ScsiAccess() = default;
};

// The process-wide back-end settings, read by the factories.
struct ScsiAccessSettings {
  // The back-end CreateScsiAccess and CreateScsiAccessDirect make: the disk pass-through
  // (default), or the generic SCSI driver (sg), which also reaches a player LUN the disk driver
  // did not bind. OSTAK_SCSI_BACKEND=sg in the environment picks the latter at start-up.
  enum class Backend { kPassThrough, kGenericScsi };
  Backend backend = Backend::kPassThrough;
  // The bus name of the helper service (ScsiAccessCom), tried first by CreateScsiAccess when
  // not empty; empty by default, so that back-end is never made unless a program sets it.
  std::string helper_bus_name;
  // The bus the helper service is on: empty for the system bus, else a D-Bus address
  // ("unix:path=...").
  std::string helper_bus_address;
};
ScsiAccessSettings& GetScsiAccessSettings();

// Picks the back-end for this system: the helper service when its bus name is set and it
// answers, else the back-end of the settings (the pass-through by default), initialised. On
// failure *access is null and the failure is answered.
HRESULT CreateScsiAccess(std::unique_ptr<ScsiAccess>* access);
// The same choice without trying the helper service.
HRESULT CreateScsiAccessDirect(std::unique_ptr<ScsiAccess>* access);

}  // namespace ostak

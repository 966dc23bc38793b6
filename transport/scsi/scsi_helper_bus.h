// The D-Bus interface of the SCSI helper service, shared by the back-end that calls it
// (ScsiAccessCom) and the service that serves it. One main object carries the device
// collection, the firmware block write, the probe, the clock and the flush; one object per
// player found carries its description as properties. Byte texts (serials, storage names,
// INQUIRY texts) travel as byte arrays, so they reach the caller exactly as the player gave
// them. A failure of the service's own comes back as the error kErrorName with a message that
// begins with the result code, "0x%08X"; a refusal of polkit is the standard AccessDenied.
#pragma once

#include <cstdint>

namespace ostak::scsi_helper_bus {

// The default bus name the service takes (the back-end takes its bus name from the settings).
inline constexpr const char* kDefaultBusName = "org.ostak.ScsiHelper1";
inline constexpr const char* kMainPath = "/org/ostak/ScsiHelper1";
inline constexpr const char* kDevicePathPrefix = "/org/ostak/ScsiHelper1/devices/";

// Methods (signatures in, out):
//   GetDevices           ()            ao  - the players found now, one object each
//   WriteFirmwareBlock   (yyuuay)      ()  - letter, buffer id, block index, length, 8192 bytes
//   FinishFirmware       (y)           ()  - ends the caller's write on the letter (unlocks)
//   ProbeDrive           (y)           ()
//   SetClock             (yu)          ()  - one value
//   FlushDrive           (y)           ()
inline constexpr const char* kMainInterface = "org.ostak.ScsiHelper1";
// SetClock (yuu): letter and the two values.
inline constexpr const char* kClockInterface = "org.ostak.ScsiHelper1.Clock";
// Properties: Vendor ay, Product ay, Revision ay, Identity t, ProductId u, Capabilities u,
// CodecMask u, FirmwareVersion u, BootVersion u, MainLetter y,
// Drives a(yayuayy) (letter, serial, storage type, storage name, flag).
inline constexpr const char* kDeviceInterface = "org.ostak.ScsiHelper1.Device";
// Properties: UsbVendorId u, HardwareRevision u, NamingPrefix ay, NamingClass u,
// ImageFormats u, PreferredImageWidth u, PreferredImageHeight u.
inline constexpr const char* kDeviceDetailsInterface = "org.ostak.ScsiHelper1.DeviceDetails";

inline constexpr const char* kErrorName = "org.ostak.ScsiHelper1.Error";

// The polkit actions the service asks for.
inline constexpr const char* kActionList = "org.ostak.scsihelper.list-players";
inline constexpr const char* kActionWriteRemovable = "org.ostak.scsihelper.write-firmware";
inline constexpr const char* kActionManage = "org.ostak.scsihelper.manage-players";

// How long the service waits for one polkit answer (an administrator dialog may be open that
// long); a check unanswered by then is a refusal. One call asks at most kMostPolkitChecks times
// (block 0 of a write to a player with a fixed drive asks twice).
inline constexpr uint64_t kPolkitTimeoutUsec = 120ull * 1000 * 1000;
inline constexpr unsigned kMostPolkitChecks = 2;

// One firmware block, the only length the service takes.
inline constexpr unsigned kBlockLength = 8192;

}  // namespace ostak::scsi_helper_bus

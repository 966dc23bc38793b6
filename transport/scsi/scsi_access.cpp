// The operations every SCSI back-end shares (vendor commands, probe, clock) and the factories
// that pick the back-end (see scsi_access.h).
#include "transport/scsi/scsi_access.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/trace.h"
#include "host/msc_protocol.h"
#include "transport/scsi/scsi_access_aspi.h"
#include "transport/scsi/scsi_access_com.h"
#include "transport/scsi/scsi_access_nt.h"
#include "virtual/virtual_players.h"

namespace ostak {

namespace msc = host::msc;

namespace {

// A player command that carries no data: its number and its two values.
HRESULT SendPlayerCommand(ScsiAccess& access, char letter, uint32_t number, uint32_t first, uint32_t second) {
  // The last two arguments are the reply length and the data size; both are 0 because nothing is
  // transferred besides the command itself.
  ScsiPlayerCommand command(number, first, second, 0, 0);
  return access.ExecuteOnDrive(letter, command);
}

// A player command that answers a reply of `length` bytes (at most 255); when it succeeded,
// `read` turns the reply into the caller's answer.
template <typename Read>
HRESULT QueryPlayer(ScsiAccess& access, char letter, uint32_t number, uint32_t length, Read read) {
  // The length is given twice, once narrowed to the 8 bits the command has for it and once as the
  // buffer size. A length of 256 would be narrowed to 0 while the buffer kept 256 bytes.
  ScsiPlayerCommand command(number, 0, 0, static_cast<uint8_t>(length), length);
  const HRESULT r = access.ExecuteOnDrive(letter, command);
  // The reply is parsed only after success, while the command that owns its buffer is still alive.
  // On a transport or sense failure the caller's output is therefore left untouched.
  return Failed(r) ? r : read(command);
}

}  // namespace

HRESULT ScsiAccess::ExecuteOnDrive(char letter, ScsiCommand& command) {
  // Checked before the drive is opened, so a command without its buffer never reaches a back-end.
  // Callers can build a command and pass it here without testing it first.
  if (!command.IsValid()) return E_OUTOFMEMORY;
  ScsiDriveHandle drive;
  const HRESULT opened = OpenDrive(letter, &drive);
  if (Failed(opened)) return opened;
  const HRESULT result = Execute(drive.get(), command);
  // The result of closing is dropped on purpose of the contract: callers get the outcome of the
  // command.
  CloseDrive(&drive);
  return result;
}

// A drive that answers the page with an empty serial is still a failed probe, since the serial is
// what identifies its record.
HRESULT ScsiAccess::ProbeDrive(char letter) {
  ScsiVpdPage page(msc::kVpdUnitSerial);
  const HRESULT r = ExecuteOnDrive(letter, page);
  if (Failed(r)) return r;
  return page.GetUnitSerial().empty() ? E_FAIL : S_OK;
}

HRESULT ScsiAccess::SetClock(char letter, uint32_t first, uint32_t second) {
  ScsiClockCommand command(first, second);
  return ExecuteOnDrive(letter, command);
}

// Back-ends that can reach the volumes override this; the default succeeds so that callers need
// not ask which back-end they hold.
HRESULT ScsiAccess::FlushDrives(char, const std::vector<MscDriveRecord>&) { return S_OK; }

HRESULT ScsiAccess::VendorCommand119(char letter, uint32_t value, uint32_t byte) {
  // Both values are masked to their widths, so excess high bits are cut silently: a byte argument
  // of 0x1FF is sent as 0xFF.
  return SendPlayerCommand(*this, letter, msc::kCmdVendor119, value & 0xFFFF, byte & 0xFF);
}

HRESULT ScsiAccess::VendorCommand117(char letter, uint32_t a, uint32_t b, uint32_t c) {
  return SendPlayerCommand(*this, letter, msc::kCmdVendor117, a, ((c & 0xFFFF) << 14) | (b & 0xFFFF));
}

HRESULT ScsiAccess::SendText(char letter, const std::string& text, uint32_t value) {
  // Longer text is cut without an error. The device gets the used length as the first value, while
  // the data block keeps its fixed size: "abc" sends n = 3 and a full block.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), msc::kSendTextLength));
  ScsiPlayerCommand command(msc::kCmdSendText, n, value, 0, msc::kSendTextLength);
  // An invalid command has no buffer to copy into; it is still passed on, and ExecuteOnDrive turns
  // it into E_OUTOFMEMORY.
  if (command.IsValid() && n > 0) std::memcpy(command.Data(), text.data(), n);  // the rest stays zero
  return ExecuteOnDrive(letter, command);
}

HRESULT ScsiAccess::VendorCommand145(char letter, uint32_t value) {
  return SendPlayerCommand(*this, letter, msc::kCmdVendor145, value, 0);
}

HRESULT ScsiAccess::RunMemoryTest(char letter, uint32_t a, uint32_t b) {
  return SendPlayerCommand(*this, letter, msc::kCmdRunMemoryTest, a, b);
}

HRESULT ScsiAccess::VendorCommand146(char letter, uint32_t a, uint32_t b) {
  return SendPlayerCommand(*this, letter, msc::kCmdVendor146, a, b);
}

HRESULT ScsiAccess::GetDiskInfo(char letter, AttributeBagHolder* holder) {
  // Rejected here, before any drive is opened, because the parser would otherwise meet the null
  // only after the command had run.
  if (!holder) return E_INVALIDARG;
  return QueryPlayer(*this, letter, msc::kCmdGetDiskInfo, msc::kReplyDiskInfo,
                     [holder](ScsiPlayerCommand& reply) { return reply.ParseIdentifyBlock(holder); });
}

HRESULT ScsiAccess::GetButtonInfo(char letter, AttributeBagHolder* holder) {
  if (!holder) return E_INVALIDARG;
  return QueryPlayer(*this, letter, msc::kCmdGetButtonInfo, msc::kReplyButtons,
                     [holder](ScsiPlayerCommand& reply) { return reply.ReadButtons(holder); });
}

HRESULT ScsiAccess::ReadInfo128(char letter, std::vector<uint32_t>* words) {
  if (!words) return E_INVALIDARG;
  // The lambda may capture the caller's pointer because QueryPlayer calls it before returning and
  // does not store it.
  return QueryPlayer(*this, letter, msc::kCmdReadInfo128, msc::kReplyReadInfo128,
                     [words](ScsiPlayerCommand& reply) { return reply.ReadWordList(words); });
}

HRESULT ScsiAccess::GetBatteryTelemetry(char letter, AttributeBagHolder* holder) {
  if (!holder) return E_INVALIDARG;
  return QueryPlayer(*this, letter, msc::kCmdGetBatteryTelemetry, msc::kReplyBattery,
                     [holder](ScsiPlayerCommand& reply) { return reply.ReadBatteryTelemetry(holder); });
}

HRESULT ScsiAccess::GetCounterMinutes(char letter, uint32_t* minutes) {
  if (!minutes) return E_INVALIDARG;
  return QueryPlayer(*this, letter, msc::kCmdGetCounter, msc::kReplyCounter, [minutes](ScsiPlayerCommand& reply) {
    *minutes = reply.ReadCounterMinutes();
    return S_OK;
  });
}

HRESULT ScsiAccess::ResetSettings(char letter) {
  return SendPlayerCommand(*this, letter, msc::kCmdResetSettings, 0, 0);
}

// ---- Factories ----------------------------------------------------------------------------

ScsiAccessSettings& GetScsiAccessSettings() {
  // Built once, at the first call, so later changes to the environment variable have no effect.
  // The caller gets a reference to the shared object and can change it; nothing here locks it
  // against use from several threads.
  static ScsiAccessSettings settings = [] {
    ScsiAccessSettings made;
    const char* choice = std::getenv("OSTAK_SCSI_BACKEND");
    // Only the exact text "sg" switches; an unset variable or another value keeps the
    // pass-through.
    if (choice && std::strcmp(choice, "sg") == 0) made.backend = ScsiAccessSettings::Backend::kGenericScsi;
    return made;
  }();
  return settings;
}

namespace {

// The virtual players declared in OSTAK_VIRTUAL_PLAYERS stand in for the real disks from the
// first back-end on (once per process).
void InstallVirtualPlayers() { host::InstallVirtualPlayersFromEnvironment(); }

// Takes ownership of the new back-end and hands it over only once it is initialised. On failure it
// is destroyed on return and *access stays as it was, which is null because the callers reset it
// first.
HRESULT InitializeBackend(std::unique_ptr<ScsiAccess> made, std::unique_ptr<ScsiAccess>* access) {
  // The factories allocate with nothrow, so running out of memory arrives here as null and not as
  // an exception.
  if (!made) return E_OUTOFMEMORY;
  const HRESULT r = made->Initialize();
  if (Failed(r)) return r;
  *access = std::move(made);
  return r;
}

HRESULT MakeDirectBackend(std::unique_ptr<ScsiAccess>* access) {
  access->reset();
  // Read at each creation, so a changed setting applies to the next back-end made and not to
  // existing ones.
  if (GetScsiAccessSettings().backend == ScsiAccessSettings::Backend::kGenericScsi)
    return InitializeBackend(std::unique_ptr<ScsiAccess>(new (std::nothrow) ScsiAccessAspi()), access);
  return InitializeBackend(std::unique_ptr<ScsiAccess>(new (std::nothrow) ScsiAccessNt()), access);
}

}  // namespace

HRESULT CreateScsiAccess(std::unique_ptr<ScsiAccess>* access) {
  if (!access) return E_INVALIDARG;
  access->reset();
  // Has to come before a back-end is initialised, because initialising may already look for the
  // disks that the virtual players replace.
  InstallVirtualPlayers();
  const ScsiAccessSettings& settings = GetScsiAccessSettings();
  if (!settings.helper_bus_name.empty()) {
    const HRESULT r = InitializeBackend(std::unique_ptr<ScsiAccess>(new (std::nothrow) ScsiAccessCom(
                                            settings.helper_bus_name, settings.helper_bus_address)),
                                        access);
    // A helper that cannot be made or reached is not an error for the caller: the failure is
    // traced and the direct back-end is tried, whose result is then the answer.
    if (Succeeded(r)) return r;
    OSTAK_TRACE("helper service %s not reached (0x%08X); using the direct back-end\n", settings.helper_bus_name.c_str(),
                static_cast<uint32_t>(r));
  }
  return MakeDirectBackend(access);
}

HRESULT CreateScsiAccessDirect(std::unique_ptr<ScsiAccess>* access) {
  if (!access) return E_INVALIDARG;
  // *access needs no reset here, as MakeDirectBackend clears it before anything can fail.
  InstallVirtualPlayers();
  return MakeDirectBackend(access);
}

}  // namespace ostak

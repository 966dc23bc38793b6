// ScsiAccessCom: the SCSI back-end that leaves all device access to the helper service on
// D-Bus (service/), for instance one running with the rights the pass-through needs. It is made
// only when the helper's bus name is set (GetScsiAccessSettings); its Initialize reaches the
// service, so a missing service makes CreateScsiAccess fall back to the direct back-end. The
// service locks and flushes the volumes itself. Access denied (by polkit or the service) comes
// back as 0xC004902E, the administrator-rights code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/scsi/scsi_access.h"

struct sd_bus;

namespace ostak {

class ScsiAccessCom : public ScsiAccess {
 public:
  // `bus_address` empty: the system bus.
  ScsiAccessCom(std::string bus_name, std::string bus_address);
  ~ScsiAccessCom() override = default;

  // The service's players as descriptions, merged by identity, ascending.
  HRESULT EnumerateDevices(std::vector<MscDeviceDescription>* devices) override;
  // The image in 8192-byte blocks through the service (WriteFirmwareImage of firmware_write.h,
  // one WriteFirmwareBlock call per block, FinishFirmware at the end): 0 when every byte was
  // sent, else the first failure.
  HRESULT WriteFirmware(char letter, const std::vector<MscDriveRecord>& drives, uint32_t flags, ISeekableStream* image,
                        IProgressSink* sink) override;
  HRESULT ProbeDrive(char letter) override;
  // The clock interface with both values, else the main interface with the first.
  HRESULT SetClock(char letter, uint32_t first, uint32_t second) override;
  HRESULT FlushDrives(char letter, const std::vector<MscDriveRecord>& drives) override;
  // The vendor commands the service does not carry.
  HRESULT VendorCommand119(char, uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT VendorCommand117(char, uint32_t, uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT SendText(char, const std::string&, uint32_t) override { return E_NOTIMPL; }
  HRESULT VendorCommand145(char, uint32_t) override { return E_NOTIMPL; }
  HRESULT RunMemoryTest(char, uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT GetButtonInfo(char, AttributeBagHolder*) override { return E_NOTIMPL; }
  HRESULT ReadInfo128(char, std::vector<uint32_t>*) override { return E_NOTIMPL; }
  HRESULT GetBatteryTelemetry(char, AttributeBagHolder*) override { return E_NOTIMPL; }
  HRESULT GetCounterMinutes(char, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Execute(host::VolumeHandle*, ScsiCommand&) override { return E_NOTIMPL; }
  // Connects and pings the service.
  HRESULT Initialize() override;
  HRESULT OpenDrive(char, ScsiDriveHandle* drive) override {
    if (drive) drive->reset();
    return E_NOTIMPL;
  }
  HRESULT CloseDrive(ScsiDriveHandle* drive) override {
    if (drive) drive->reset();
    return S_OK;
  }

  // How a D-Bus error of the service reads as a result (tests): the service's own code, the
  // administrator-rights code for AccessDenied, a missing service as such.
  static HRESULT ResultOfBusError(const char* name, const char* message, int error);
  // How long a call of `member` (of a firmware write, its block `block`) waits for the answer:
  // past every polkit check the service may make for it, else the default of the connection.
  static uint64_t CallTimeoutUsec(std::string_view member, uint32_t block);
  // A new connection to the service's bus: 0, or the failure with *bus null.
  HRESULT Connect(sd_bus** bus) const;

 private:
  HRESULT CallSimple(const char* interface, const char* method, const char* signature, char letter, uint32_t a = 0,
                     uint32_t b = 0);

  std::string bus_name_;
  std::string bus_address_;
};

}  // namespace ostak

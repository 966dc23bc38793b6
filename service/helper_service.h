// The SCSI helper service: serves the interface of transport/scsi/scsi_helper_bus.h on a D-Bus
// connection and does the device access itself, through the direct back-end (the disk
// pass-through, or the virtual players when OSTAK_VIRTUAL_PLAYERS is set). It takes only the
// player family's drives (those the back-end identifies), bounds every request, asks polkit
// who may do what (listing: any local user; a firmware write to a removable player: the active
// local user; everything else: an administrator), and names the caller it refuses. A firmware
// write holds the player's volumes flushed and locked from its first block to FinishFirmware,
// the caller's leaving the bus, or a minute without a block.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/scsi/scsi_access_nt.h"

namespace ostak::service {

struct HelperServiceOptions {
  std::string bus_name;                      // the name to own [the default of scsi_helper_bus.h]
  std::string bus_address;                   // a D-Bus address; empty: the system bus (or the session bus)
  bool session_bus = false;                  // the user's session bus in place of the system bus
  uint64_t idle_usec = 60ull * 1000 * 1000;  // a firmware write left without a block this long ends
};

class HelperService {
 public:
  explicit HelperService(HelperServiceOptions options);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // Connects, publishes the objects and takes the bus name: 0, or a negative errno.
  int Start();
  // Serves requests until *stop turns true (checked at least once a second): 0, or a negative
  // errno when the connection broke.
  int Run(const std::atomic<bool>* stop);

 private:
  struct Device;
  struct FirmwareSession;

  static int OnGetDevices(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnWriteBlock(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnFinish(sd_bus_message* m, void* self, sd_bus_error* error);
  // ProbeDrive, FlushDrive and the two SetClock methods: one player command each.
  static int OnPlayerCommand(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnDeviceProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                              sd_bus_message* reply, void* device, sd_bus_error* error);

  // What a request does once allowed: it replies itself (answering >= 0) or sets the error.
  using Work = std::function<int(sd_bus_message* m, sd_bus_error* error)>;
  // Every request's one road: polkit is asked for the action (none: no question), then the
  // work runs.
  int Serve(sd_bus_message* m, const char* action, const Work& work, sd_bus_error* error);
  // 1 when polkit allows the caller the action; else the error is set (AccessDenied) and
  // the refusal traced with the caller's name, and a negative errno is answered.
  int Authorize(sd_bus_message* m, const char* action, sd_bus_error* error);
  // The players now; their objects are published again.
  HRESULT Refresh(std::vector<MscDeviceDescription>* devices);
  // The player one of whose drives has this letter (a family player), or false.
  bool FindPlayer(char letter, MscDeviceDescription* player);
  void EndSession(const char* why);
  void EndIdleSession();
  HRESULT StartSession(const char* sender, const MscDeviceDescription& player);

  HelperServiceOptions options_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::vector<sd_bus_slot*> device_slots_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<FirmwareSession> session_;
};

// The error reply of a failed result: scsi_helper_bus::kErrorName with "0x%08X".
int SetResultError(sd_bus_error* error, HRESULT result, const char* what);

}  // namespace ostak::service

// The SCSI helper service: serves the interface of transport/scsi/scsi_helper_bus.h on a D-Bus
// connection and does the device access itself, through the direct back-end (the disk
// pass-through, or the virtual players when OSTAK_VIRTUAL_PLAYERS is set). It takes only the
// player family's drives (those the back-end identifies), bounds every request, asks polkit
// who may do what (listing: any local user; a firmware write to a removable player: the active
// local user; everything else: an administrator) before it looks at any player, and names the
// caller it refuses. The players' device objects answer only callers that were allowed to
// list them. The polkit checks are asynchronous: a check left pending (a password dialog left
// open) holds only its own request, never another client's reply; a caller may have at most
// a few requests waiting on polkit. A firmware write holds the player's volumes flushed and
// locked from its first block to FinishFirmware, the caller's leaving the bus, or a minute
// without a block while the service has nothing of anyone's waiting.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/helper_requests.h"
#include "transport/scsi/firmware_write.h"
#include "transport/scsi/scsi_access_nt.h"
#include "transport/scsi/scsi_helper_bus.h"

namespace ostak::service {

struct HelperServiceOptions {
  std::string bus_name;                      // the name to own [the default of scsi_helper_bus.h]
  std::string bus_address;                   // a D-Bus address; empty: the system bus (or the session bus)
  bool session_bus = false;                  // the user's session bus in place of the system bus
  uint64_t idle_usec = 60ull * 1000 * 1000;  // a firmware write left without a block this long ends
  uint64_t polkit_timeout_usec = scsi_helper_bus::kPolkitTimeoutUsec;  // a check unanswered this long is a refusal
  size_t max_waiting_per_caller = 4;                                   // requests of one caller waiting on polkit
  size_t max_waiting = 256;                                            // requests of all callers waiting on polkit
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
  struct Waiting;

  static int OnGetDevices(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnWriteBlock(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnFinish(sd_bus_message* m, void* self, sd_bus_error* error);
  // ProbeDrive, FlushDrive and the two SetClock methods: one player command each.
  static int OnPlayerCommand(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnPolkitAnswer(sd_bus_message* reply, void* waiting, sd_bus_error* error);
  // Runs first for every call to a device object (and to their parent): refuses callers that
  // were not allowed to list the players.
  static int OnDeviceObjectCall(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnDeviceProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                              sd_bus_message* reply, void* device, sd_bus_error* error);

  // What a request does once allowed: it replies itself, or answers a negative errno or sets
  // the error, which becomes its error reply.
  using Work = std::function<int(sd_bus_message* m, sd_bus_error* error)>;
  // Every request's one road: with an action, polkit is asked asynchronously and the work runs
  // when it allows (1 is answered at once: the reply comes later); a refusal, a check that
  // fails or times out, and a caller with too many requests waiting get their error replies.
  // Without an action the work runs now.
  int Serve(sd_bus_message* m, const char* action, Work work, sd_bus_error* error);
  // The reply of a request whose work failed.
  static void ReplyFailure(sd_bus_message* m, int r, sd_bus_error* error);
  // The players now (nothing is published).
  HRESULT Lookup(std::vector<MscDeviceDescription>* devices);
  // Publishes the players' device objects (those of an earlier list go).
  void Publish(const std::vector<MscDeviceDescription>& devices);
  // The player one of whose drives has this letter (a family player), or false.
  bool FindPlayer(char letter, MscDeviceDescription* player);
  // The steps of a firmware write: block 0 (after the write action was allowed), its start
  // once every check passed, and every block of a running write.
  int BeginWrite(sd_bus_message* m, const BlockRequest& request, sd_bus_error* error);
  int StartWrite(sd_bus_message* m, const BlockRequest& request, const MscDeviceDescription& player,
                 sd_bus_error* error);
  int WriteBlock(sd_bus_message* m, const BlockRequest& request, sd_bus_error* error);
  void EndSession(const char* why);
  void EndIdleSession();
  HRESULT StartSession(const char* sender, const MscDeviceDescription& player);
  // Forgets a caller that left the bus: its waiting requests, its leave to read the objects.
  void ForgetCaller(const std::string& name);

  HelperServiceOptions options_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::vector<sd_bus_slot*> device_slots_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<FirmwareSession> session_;
  std::list<std::unique_ptr<Waiting>> waiting_;     // requests waiting on polkit
  std::vector<std::unique_ptr<Waiting>> answered_;  // freed after the answer's dispatch
  std::set<std::string> listers_;                   // callers allowed to list the players
};

// The error reply of a failed result: scsi_helper_bus::kErrorName with "0x%08X".
int SetResultError(sd_bus_error* error, HRESULT result, const char* what);

}  // namespace ostak::service

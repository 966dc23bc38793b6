// The SCSI helper service on D-Bus (see helper_service.h).
#include "service/helper_service.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/trace.h"
#include "host/drive_map.h"
#include "host/drives.h"
#include "transport/scsi/scsi_helper_bus.h"
#include "transport/scsi/scsi_helper_properties.h"

namespace ostak::service {

namespace bus_names = scsi_helper_bus;

namespace {

// The monotonic clock keeps a change of the wall clock from ending a firmware write early or
// holding it open. 2 s and 500,000,000 ns give 2,500,000.
uint64_t NowUsec() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Who sent the message, for the log: its unique name and, when the bus tells, its uid and pid.
std::string CallerText(sd_bus_message* m) {
  // A message without a sender still gets a text, so a refusal can be logged for it too.
  std::string text = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "(unknown)";
  sd_bus_creds* creds = nullptr;
  // Each part is added only when it can be had, so the result may be ":1.42 uid 1000 pid 4321" or
  // the bare name.
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID | SD_BUS_CREDS_AUGMENT, &creds) >= 0) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (sd_bus_creds_get_euid(creds, &uid) >= 0) text += " uid " + std::to_string(uid);
    if (sd_bus_creds_get_pid(creds, &pid) >= 0) text += " pid " + std::to_string(pid);
    sd_bus_creds_unref(creds);
  }
  return text;
}

}  // namespace

// Returns the negative errno that sd_bus_error_setf gives, so a handler can return this call
// directly and end with the error set. The cast gives %X the unsigned type it expects.
int SetResultError(sd_bus_error* error, HRESULT result, const char* what) {
  return sd_bus_error_setf(error, bus_names::kErrorName, "0x%08X %s", static_cast<uint32_t>(result), what);
}

// Holds a copy of one player's description. sd-bus gets its address as the userdata of the
// property tables, so it must live longer than the slots registered with it.
struct HelperService::Device {
  MscDeviceDescription description;
};

// One running firmware write, bound to the caller that began it. Members are destroyed in reverse
// order, so the locks go while the access they were taken through still exists; keep locks after
// access.
struct HelperService::FirmwareSession {
  std::string sender;
  char letter = 0;
  // The one block index WriteBlock accepts next. It starts at 0, so the block that opens the
  // session passes the same test as the later ones.
  uint32_t next_block = 0;
  // Monotonic time of the session's start or of its last block that succeeded; refused blocks do
  // not move it.
  uint64_t last_usec = 0;
  ScsiAccessNt access;
  PlayerVolumeLocks locks;  // the player's drives, locked main drive first
};

// A request waiting on polkit: it holds the request message until it is answered.
struct HelperService::Waiting {
  // A plain pointer: the service owns this object through waiting_ or answered_, and both are
  // cleared in its destructor.
  HelperService* service = nullptr;
  sd_bus_message* request = nullptr;
  std::string sender;
  std::string action;
  Work work;
  sd_bus_slot* check = nullptr;  // the CheckAuthorization call in flight; unref cancels it
  // Dropping the slot first cancels a check still in flight, so no answer can arrive with a
  // pointer to this freed object. The request's reference, taken in Serve, goes after it.
  ~Waiting() {
    sd_bus_slot_unref(check);
    sd_bus_message_unref(request);
  }
};

HelperService::HelperService(HelperServiceOptions options) : options_(std::move(options)) {
  if (options_.bus_name.empty()) options_.bus_name = bus_names::kDefaultBusName;
}

// Everything that holds a slot or a message goes before the connection. The device slots are
// released while devices_ is still alive, since their userdata points into it. The final call
// sends queued replies before it closes.
HelperService::~HelperService() {
  session_.reset();
  waiting_.clear();
  answered_.clear();
  for (sd_bus_slot* slot : device_slots_) sd_bus_slot_unref(slot);
  for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// On a failure part-way, what was already opened or registered stays in bus_ and slots_ for the
// destructor to release.
int HelperService::Start() {
  int r;
  // A given address wins over session_bus. The connection must be marked as a bus client before it
  // starts, so that it says hello to the bus and gets a unique name.
  if (!options_.bus_address.empty()) {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, options_.bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  } else {
    r = options_.session_bus ? sd_bus_open_user(&bus_) : sd_bus_open_system(&bus_);
  }
  if (r < 0) return r;
  // The method table with this object's handlers (the vtable macros take static handlers).
  static const sd_bus_vtable main_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetDevices", "", "ao", &HelperService::OnGetDevices, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("WriteFirmwareBlock", "yyuuay", "", &HelperService::OnWriteBlock, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("FinishFirmware", "y", "", &HelperService::OnFinish, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ProbeDrive", "y", "", &HelperService::OnPlayerCommand, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetClock", "yu", "", &HelperService::OnPlayerCommand, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("FlushDrive", "y", "", &HelperService::OnPlayerCommand, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  // SetClock stands here again with a second value. D-Bus has no overloads within an interface, so
  // the longer form needs an interface of its own, and FindPlayerCommand tells the two apart by
  // it.
  static const sd_bus_vtable clock_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetClock", "yuu", "", &HelperService::OnPlayerCommand, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  sd_bus_slot* slot = nullptr;
  r = sd_bus_add_object_vtable(bus_, &slot, bus_names::kMainPath, bus_names::kMainInterface, main_vtable, this);
  if (r < 0) return r;
  // Keeping the slot keeps the table registered; releasing it in the destructor takes the table
  // away.
  slots_.push_back(slot);
  r = sd_bus_add_object_vtable(bus_, &slot, bus_names::kMainPath, bus_names::kClockInterface, clock_vtable, this);
  if (r < 0) return r;
  slots_.push_back(slot);
  // A caller that leaves the bus in the middle of a write lets go of the player's volumes.
  r = sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", &HelperService::OnNameOwnerChanged, this);
  if (r < 0) return r;
  slots_.push_back(slot);
  // The name is asked for last, so whoever sees it owned finds the methods in place. Without a
  // queue flag the request fails when another connection owns the name.
  return sd_bus_request_name(bus_, options_.bus_name.c_str(), 0);
}

// Handlers, polkit answers and the idle check all run on this one thread, one dispatch at a time,
// which is why the shared state needs no locks. With a null stop the loop ends only on an error.
int HelperService::Run(const std::atomic<bool>* stop) {
  while (!stop || !stop->load()) {
    const int r = sd_bus_process(bus_, nullptr);
    // This has to come after sd_bus_process returns: an answered check's slot must not be freed
    // while its own callback is still running.
    answered_.clear();  // the polkit answers dispatched by that step
    if (r < 0) return r;
    // A positive result means something was dispatched and more may be queued, so the loop goes
    // round without sleeping.
    if (r > 0) continue;
    // Only with nothing left to dispatch: a block that has arrived (or a caller's request the
    // service was busy with others before reading) is served before its write can count as
    // idle.
    EndIdleSession();
    // Sleeps for at most 1,000,000 microseconds, so that *stop and the idle limit are looked at
    // even on a quiet bus.
    const int w = sd_bus_wait(bus_, 1000 * 1000);
    // A signal that interrupts the wait is no error; the loop goes back to test *stop.
    if (w < 0 && w != -EINTR) return w;
  }
  return 0;
}

// Needed for work run from a polkit answer: sd-bus turns a handler's failure into a reply only
// during the request's own dispatch, which is over by then. A set error wins over the errno; with
// neither, nothing is sent.
void HelperService::ReplyFailure(sd_bus_message* m, int r, sd_bus_error* error) {
  if (sd_bus_error_is_set(error)) {
    sd_bus_reply_method_error(m, error);
  } else if (r < 0) {
    sd_bus_reply_method_errno(m, r, nullptr);
  }
}

// The work may run long after this returns, so it must hold its values by copy and use the message
// it is passed. A failure returned from here is answered by sd-bus, or by ReplyFailure when the
// call came from OnPolkitAnswer.
int HelperService::Serve(sd_bus_message* m, const char* action, Work work, sd_bus_error* error) {
  if (!action) return work(m, error);
  const char* sender = sd_bus_message_get_sender(m);
  // polkit is asked about the sender's bus name, so without one there is no subject to check.
  if (!sender) return SetResultError(error, E_BAD_PARAMETER, "caller without a name");
  size_t mine = 0;
  for (const auto& w : waiting_) mine += w->sender == sender ? 1 : 0;
  // Both limits count the requests already waiting: with a limit of 4 per caller, the fourth is
  // still taken and the fifth gets E_BUSY.
  if (mine >= options_.max_waiting_per_caller || waiting_.size() >= options_.max_waiting) {
    OSTAK_TRACE("request of %s refused: %zu of its requests (%zu in all) wait on polkit\n", sender, mine,
                waiting_.size());
    return SetResultError(error, E_BUSY, "too many requests waiting");
  }
  auto waiting = std::make_unique<Waiting>();
  waiting->service = this;
  // The extra reference keeps the message, and any data pointers into it, valid until the answer
  // has been handled.
  waiting->request = sd_bus_message_ref(m);
  waiting->sender = sender;
  waiting->action = action;
  waiting->work = std::move(work);
  sd_bus_message* call = nullptr;
  // A polkit agent may ask the user when the caller allows it.
  const uint32_t flags = sd_bus_message_get_allow_interactive_authorization(m) > 0 ? 1 : 0;
  int r =
      sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
  // The subject is a "system-bus-name" with one detail, the caller's name, so polkit judges the
  // caller and not this service. The 0 before the flags is an empty list of details.
  if (r >= 0)
    r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender, action, 0, flags,
                              "");
  // The callback gets the object's plain address. Moving the unique_ptr into waiting_ later leaves
  // that address as it is.
  if (r >= 0)
    r = sd_bus_call_async(bus_, &waiting->check, call, &HelperService::OnPolkitAnswer, waiting.get(),
                          options_.polkit_timeout_usec);
  // Runs on both paths: it accepts null when the message was not created, and a sent call is kept
  // by the bus itself.
  sd_bus_message_unref(call);
  if (r < 0) {  // no question reaches polkit: nothing is allowed
    OSTAK_TRACE("polkit not asked for %s: %s\n", action, std::strerror(-r));
    const std::string caller = CallerText(m);
    std::fprintf(stderr, "ostak-scsi-helper: refused %s to %s\n", action, caller.c_str());
    return sd_bus_error_setf(error, SD_BUS_ERROR_ACCESS_DENIED, "%s is not allowed for %s", action, caller.c_str());
  }
  // The answer cannot come before this line, since callbacks are dispatched by sd_bus_process in
  // Run. On the failure path above, the object is destroyed on return and was never listed.
  waiting_.push_back(std::move(waiting));
  return 1;  // the reply comes with polkit's answer
}

// Finishes what Serve began: the stored work runs if polkit allowed it, otherwise the caller gets
// an access error. The errors are sent from here by hand, because this dispatch belongs to
// polkit's reply and not to the request.
int HelperService::OnPolkitAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* waiting = static_cast<Waiting*>(userdata);
  HelperService* self = waiting->service;
  auto it = std::find_if(self->waiting_.begin(), self->waiting_.end(),
                         [waiting](const std::unique_ptr<Waiting>& w) { return w.get() == waiting; });
  if (it == self->waiting_.end()) return 0;
  // Its slot is freed after this dispatch, not inside it.
  self->answered_.push_back(std::move(*it));
  // The entry leaves the list before the work runs, because the work may call Serve again, as
  // BeginWrite does for a fixed drive. That second check then does not count the finished one
  // against the caller's limit.
  self->waiting_.erase(it);

  // Starts as refused; only a reply that was read in full can change it.
  int authorized = 0;
  // A timeout also arrives here, as an error reply that sd-bus makes itself.
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    OSTAK_TRACE("polkit did not answer for %s: %s\n", waiting->action.c_str(), e && e->message ? e->message : "");
  } else {
    // The second flag says that the user could still authenticate. It is read but does not count:
    // false with a challenge is a refusal.
    int challenge = 0;
    if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
        sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0)
      authorized = 0;  // an answer that cannot be read allows nothing
  }
  sd_bus_message* m = waiting->request;
  // A separate error object for the original request; it is freed below on both paths.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (!authorized) {
    const std::string caller = CallerText(m);
    std::fprintf(stderr, "ostak-scsi-helper: refused %s to %s\n", waiting->action.c_str(), caller.c_str());
    sd_bus_error_setf(&error, SD_BUS_ERROR_ACCESS_DENIED, "%s is not allowed for %s", waiting->action.c_str(),
                      caller.c_str());
    sd_bus_reply_method_error(m, &error);
  } else {
    const int r = waiting->work(m, &error);
    // A work that returned 0 or more with no error set has sent its reply or is waiting on a
    // second check, so nothing more is sent for it.
    if (r < 0 || sd_bus_error_is_set(&error)) ReplyFailure(m, r, &error);
  }
  sd_bus_error_free(&error);
  return 0;
}

// Asks the direct back-end afresh on each call and caches nothing, so letters are matched against
// the players present at that moment.
HRESULT HelperService::Lookup(std::vector<MscDeviceDescription>* devices) {
  std::unique_ptr<ScsiAccess> access;
  HRESULT r = CreateScsiAccessDirect(&access);
  if (Failed(r)) return r;
  return access->EnumerateDevices(devices);
}

// Replaces the whole set of objects. The old slots must go before the devices, because they carry
// Device pointers as userdata.
void HelperService::Publish(const std::vector<MscDeviceDescription>& devices) {
  for (sd_bus_slot* slot : device_slots_) sd_bus_slot_unref(slot);
  device_slots_.clear();
  devices_.clear();
  // Static because sd-bus keeps a pointer to the table and does not copy it. The offset 0 hands
  // the Device pointer to the handler unchanged.
  static const sd_bus_vtable device_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Vendor", "ay", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Product", "ay", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Revision", "ay", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Identity", "t", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("MainLetter", "y", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ProductId", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Capabilities", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("CodecMask", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("FirmwareVersion", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("BootVersion", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Drives", "a(yayuayy)", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  static const sd_bus_vtable details_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("UsbVendorId", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("HardwareRevision", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("NamingPrefix", "ay", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("NamingClass", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ImageFormats", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("PreferredImageWidth", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("PreferredImageHeight", "u", &HelperService::OnDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  // Registers a handler for all calls to a path, with the service as userdata, while the property
  // tables get the Device.
  auto guard = [&](const std::string& path) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object(bus_, &slot, path.c_str(), &HelperService::OnDeviceObjectCall, this) >= 0)
      device_slots_.push_back(slot);
  };
  std::string parent = bus_names::kDevicePathPrefix;
  // D-Bus does not allow an object path other than the root to end in a slash.
  parent.pop_back();  // the trailing '/'
  guard(parent);
  for (size_t i = 0; i < devices.size(); ++i) {
    auto device = std::make_unique<Device>();
    device->description = devices[i];
    // The number is the player's place in the list, so the first is 0. OnGetDevices builds its
    // reply by the same rule; change both together.
    const std::string path = std::string(bus_names::kDevicePathPrefix) + std::to_string(i);
    guard(path);  // before the tables: it runs first
    for (const auto& [interface, table] : {std::pair{bus_names::kDeviceInterface, device_vtable},
                                           std::pair{bus_names::kDeviceDetailsInterface, details_vtable}}) {
      sd_bus_slot* slot = nullptr;
      if (sd_bus_add_object_vtable(bus_, &slot, path.c_str(), interface, table, device.get()) >= 0)
        device_slots_.push_back(slot);
    }
    // Only the owner moves; the Device stays at the address registered above.
    devices_.push_back(std::move(device));
  }
}

// Returning 0 tells sd-bus to go on to the next handler for the path, here the property tables.
// Setting an error ends the call before they are reached.
int HelperService::OnDeviceObjectCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<HelperService*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  if (sender && self->listers_.count(sender)) return 0;  // the device's tables answer
  return sd_bus_error_setf(error, SD_BUS_ERROR_ACCESS_DENIED, "%s is not allowed for %s", bus_names::kActionList,
                           sender ? sender : "(unknown)");
}

// One handler serves both device tables: the interface and property name pick the entry that
// writes the value. Unlike in the other callbacks, userdata here is a Device and not the service.
int HelperService::OnDeviceProperty(sd_bus*, const char*, const char* interface, const char* property,
                                    sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const bus_names::DeviceProperty* p = bus_names::FindDeviceProperty(interface, property);
  if (!p) return -ENOENT;
  return p->append(reply, static_cast<Device*>(userdata)->description);
}

// Matches any of a player's drives, not just the main one, and takes the first player that has the
// letter. A failed enumeration also gives false, and *player is set only on true.
bool HelperService::FindPlayer(char letter, MscDeviceDescription* player) {
  std::vector<MscDeviceDescription> devices;
  if (Failed(Lookup(&devices))) return false;
  for (const auto& d : devices) {
    for (const auto& record : d.GetDrives()) {
      if (record.GetLetter() == letter) {
        *player = d;
        return true;
      }
    }
  }
  return false;
}

int HelperService::OnGetDevices(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<HelperService*>(userdata);
  return self->Serve(
      m, bus_names::kActionList,
      [self](sd_bus_message* call, sd_bus_error* e) {
        std::vector<MscDeviceDescription> devices;
        const HRESULT r = self->Lookup(&devices);
        // A failed enumeration leaves the objects of the last list in place and adds no lister.
        if (Failed(r)) return SetResultError(e, r, "players not enumerated");
        // The sender cannot be null here, since Serve refused such a message before asking polkit.
        self->listers_.insert(sd_bus_message_get_sender(call));
        // The objects are published before the reply goes out, so the paths in it can be read as
        // soon as the caller has them.
        self->Publish(devices);
        sd_bus_message* reply = nullptr;
        int q = sd_bus_message_new_method_return(call, &reply);
        if (q >= 0) q = sd_bus_message_open_container(reply, 'a', "o");
        // The first failure stops the loop and skips the steps after it. With no players the reply
        // is an empty array.
        for (size_t i = 0; i < devices.size() && q >= 0; ++i) {
          const std::string path = std::string(bus_names::kDevicePathPrefix) + std::to_string(i);
          q = sd_bus_message_append(reply, "o", path.c_str());
        }
        if (q >= 0) q = sd_bus_message_close_container(reply);
        if (q >= 0) q = sd_bus_send(nullptr, reply, nullptr);
        // Runs whether or not the reply was built and sent; a null message is accepted.
        sd_bus_message_unref(reply);
        return q;
      },
      error);
}

// Does nothing without a session, so callers need not test for one. The reason goes to the trace
// alone and is not told to the client.
void HelperService::EndSession(const char* why) {
  if (!session_) return;
  OSTAK_TRACE("firmware write to %c: by %s ends (%s)\n", session_->letter, session_->sender.c_str(), why);
  session_.reset();  // closing the drives releases the locks
}

// The limit itself is still allowed: with 60,000,000 microseconds the write ends from 60,000,001
// on.
void HelperService::EndIdleSession() {
  if (session_ && NowUsec() - session_->last_usec > options_.idle_usec) EndSession("no block for too long");
}

// The session is built aside and stored only once the volumes are locked. On a failed lock the
// local object is destroyed and session_ stays as it was.
HRESULT HelperService::StartSession(const char* sender, const MscDeviceDescription& player) {
  auto session = std::make_unique<FirmwareSession>();
  session->sender = sender;
  session->letter = player.GetMainLetter();
  session->last_usec = NowUsec();
  // The flush comes before the lock. Its result is not looked at; whether the session starts
  // depends on the lock.
  session->access.FlushDrives(session->letter, player.GetDrives());
  const HRESULT r = session->locks.Lock(session->access, session->letter, player.GetDrives());
  if (Failed(r)) return r;
  session_ = std::move(session);
  return S_OK;
}

// Block 0 opens a write and goes through polkit; a later block goes straight to WriteBlock, which
// checks it against the running session. Asking again for each block would put a polkit round trip
// into every step of the write.
int HelperService::OnWriteBlock(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<HelperService*>(userdata);
  BlockRequest request;
  HRESULT bounds = E_FAIL;
  const int q = ReadBlockRequest(m, &request, &bounds);
  if (q < 0) return q;
  if (Failed(bounds)) return SetResultError(error, bounds, "firmware block out of bounds");
  // Later blocks do not pass through Serve, so the sender is checked here; WriteBlock compares it
  // with a string and needs it not null.
  if (!sd_bus_message_get_sender(m)) return SetResultError(error, E_BAD_PARAMETER, "caller without a name");
  // A running write was allowed at its block 0; a new one is asked of polkit before anything
  // about the players is looked at or told.
  if (request.block != 0) return self->WriteBlock(m, request, error);
  // The request is copied into the work, but its data pointer still points into the message. That
  // holds because Serve keeps a reference to the message until the work has run.
  return self->Serve(
      m, bus_names::kActionWriteRemovable,
      [self, request](sd_bus_message* call, sd_bus_error* e) { return self->BeginWrite(call, request, e); }, error);
}

// Runs after the first permission and decides whether a second is needed. A caller that sends
// block 0 again gives up its own running write here, even if the new one is then refused.
int HelperService::BeginWrite(sd_bus_message* m, const BlockRequest& request, sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  if (session_ && session_->sender != sender) return SetResultError(error, E_PLAYER_IN_USE, "another write is running");
  EndSession("a new write begins");
  MscDeviceDescription player;
  const char letter = static_cast<char>(request.letter);
  // FindPlayer accepts any drive of a player, a write only the main one: if E: is the main drive
  // and F: the second, a request for F: ends as not found.
  if (!FindPlayer(letter, &player) || player.GetMainLetter() != letter)
    return SetResultError(error, E_NOT_FOUND, "no player has that main drive");
  // One drive that is not removable is enough to turn this false for the whole player. The loop
  // sees at least one drive, since FindPlayer matched one.
  bool removable = true;
  for (const auto& record : player.GetDrives()) {
    if (host::GetDriveType(record.GetLetter()) != host::DRIVE_REMOVABLE) removable = false;
  }
  if (removable) return StartWrite(m, request, player, error);
  // A player with a fixed drive needs the administrator's leave as well.
  return Serve(
      m, bus_names::kActionManage,
      [this, request, player](sd_bus_message* call, sd_bus_error* e) { return StartWrite(call, request, player, e); },
      error);
}

// Reached directly, or after the second polkit check, so the session has to be tested again here:
// requests of other callers are served during that wait.
int HelperService::StartWrite(sd_bus_message* m, const BlockRequest& request, const MscDeviceDescription& player,
                              sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  // Another caller may have begun while this one waited on polkit.
  if (session_ && session_->sender != sender) return SetResultError(error, E_PLAYER_IN_USE, "another write is running");
  // The same caller may also have begun a write in the meantime; it is closed so that its locks
  // are free before new ones are taken.
  EndSession("a new write begins");
  const HRESULT r = StartSession(sender, player);
  if (Failed(r)) return SetResultError(error, r, "player volumes not locked");
  // Block 0 takes the same path as the others, now that a session expecting it exists.
  return WriteBlock(m, request, error);
}

int HelperService::WriteBlock(sd_bus_message* m, const BlockRequest& request, sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  FirmwareSession* session = session_.get();
  // With no session, for example after an idle end, a later block counts as out of order, and the
  // caller has to begin again at block 0.
  if (!session || session->sender != sender) {
    return SetResultError(error, session ? E_PLAYER_IN_USE : E_BAD_PARAMETER,
                          session ? "another write is running" : "firmware block out of order");
  }
  // After block 0 only block 1 is taken; a gap or a repeat is refused, but the session stays open
  // and still waits for the right block.
  if (session->letter != static_cast<char>(request.letter) || session->next_block != request.block)
    return SetResultError(error, E_BAD_PARAMETER, "firmware block out of order");
  ScsiWriteBuffer command(request.buffer_id);
  if (!command.IsValid()) return SetResultError(error, E_OUTOFMEMORY, "no memory");
  // Copies a fixed length, which relies on ReadBlockRequest having refused data of another size.
  std::memcpy(command.Data(), request.data, bus_names::kBlockLength);
  command.SetBlockNumber(request.block);
  HRESULT r = session->access.Execute(session->locks.main(), command);
  // Any result but S_OK counts as a failure. A success code with another value becomes E_FAIL, so
  // the client is not sent a success code inside an error.
  if (r != S_OK) {
    if (!Failed(r)) r = E_FAIL;
    // This destroys the session, so the local pointer must not be used after it. The volumes are
    // unlocked, and a new write starts at block 0.
    EndSession("a block failed");
    return SetResultError(error, r, "firmware block not taken");
  }
  // Moved on only after the drive took the block. The index is at most 16,777,215, so adding 1
  // cannot overflow.
  session->next_block = request.block + 1;
  session->last_usec = NowUsec();
  return sd_bus_reply_method_return(m, "");
}

// Needs no polkit check, as it can only end the caller's own write on that letter. With nothing to
// end it still replies with success, so a repeated call does no harm.
int HelperService::OnFinish(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<HelperService*>(userdata);
  uint8_t letter = 0;
  const int q = sd_bus_message_read(m, "y", &letter);
  if (q < 0) return q;
  const char* sender = sd_bus_message_get_sender(m);
  if (self->session_ && sender && self->session_->sender == sender &&
      self->session_->letter == static_cast<char>(letter))
    self->EndSession("finished");
  return sd_bus_reply_method_return(m, "");
}

// All state tied to a caller is keyed by its unique bus name, so these three places are what has
// to be cleared. New state kept per caller belongs here too.
void HelperService::ForgetCaller(const std::string& name) {
  listers_.erase(name);
  // Its checks are cancelled with their slots; it is not there for a reply.
  std::erase_if(waiting_, [&](const std::unique_ptr<Waiting>& w) { return w->sender == name; });
  if (session_ && session_->sender == name) EndSession("caller left");
}

int HelperService::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<HelperService*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // An empty new owner means the name is gone. Names starting with ':' belong to connections, so
  // ":1.42" losing its owner means that caller left, while a service name being released does not.
  if (name && name[0] == ':' && new_owner && !*new_owner) self->ForgetCaller(name);
  return 0;
}

namespace {

// The commands on one player's drive, all asked of polkit as "manage" and run on a drive of a
// family player: the method, what the pass-through back-end does, and the text of a failure.
struct PlayerCommand {
  const char* interface;
  const char* member;
  const char* signature;  // "y", "yu" or "yuu": the letter and up to two values
  // The lambdas capture nothing, so they convert to plain function pointers; those that do not use
  // a value leave it unnamed.
  HRESULT (*run)(ScsiAccessNt& access, const MscDeviceDescription& player, char letter, uint32_t a, uint32_t b);
  const char* failure;
};

// The values come in the player's byte order.
const PlayerCommand kPlayerCommands[] = {
    {bus_names::kMainInterface, "ProbeDrive", "y",
     [](ScsiAccessNt& access, const MscDeviceDescription&, char letter, uint32_t, uint32_t) {
       return access.ProbeDrive(letter);
     },
     "probe failed"},
    {bus_names::kMainInterface, "FlushDrive", "y",
     [](ScsiAccessNt& access, const MscDeviceDescription& player, char letter, uint32_t, uint32_t) {
       // Flushes the drives of the whole player, not just the letter that was named.
       return access.FlushDrives(letter, player.GetDrives());
     },
     "flush failed"},
    {bus_names::kMainInterface, "SetClock", "yu",
     [](ScsiAccessNt& access, const MscDeviceDescription&, char letter, uint32_t a, uint32_t) {
       // Reverses the four bytes: 0x12345678 becomes 0x78563412. The short form has no second
       // value and passes 0 for it.
       return access.SetClock(letter, __builtin_bswap32(a), 0);
     },
     "clock not set"},
    {bus_names::kClockInterface, "SetClock", "yuu",
     [](ScsiAccessNt& access, const MscDeviceDescription&, char letter, uint32_t a, uint32_t b) {
       return access.SetClock(letter, __builtin_bswap32(a), __builtin_bswap32(b));
     },
     "clock not set"},
};

// Matches the interface as well as the member, since SetClock appears twice with different
// signatures. A message that names no interface finds no command. The result points into a static
// table, so it stays valid while a request waits on polkit.
const PlayerCommand* FindPlayerCommand(sd_bus_message* m) {
  const char* interface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  if (!interface || !member) return nullptr;
  for (const PlayerCommand& c : kPlayerCommands) {
    if (std::strcmp(c.interface, interface) == 0 && std::strcmp(c.member, member) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

// One handler for all the single-drive commands; the table entry supplies the signature, the
// action and the failure text. The arguments are checked before polkit is asked, so a malformed
// request does not bring up a password dialog.
int HelperService::OnPlayerCommand(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<HelperService*>(userdata);
  const PlayerCommand* command = FindPlayerCommand(m);
  if (!command) return -EINVAL;
  PlayerRequest request;
  HRESULT bounds = E_FAIL;
  const int q = ReadPlayerRequest(m, command->signature, &request, &bounds);
  if (q < 0) return q;
  if (Failed(bounds)) return SetResultError(error, bounds, "drive letter out of bounds");
  return self->Serve(
      m, bus_names::kActionManage,
      [self, command, request](sd_bus_message* call, sd_bus_error* e) {
        const char letter = static_cast<char>(request.letter);
        MscDeviceDescription player;
        // The player is looked up after permission was given, so a drive that went away during the
        // wait is answered as not found, and a caller without permission learns nothing about the
        // letter.
        if (!self->FindPlayer(letter, &player)) return SetResultError(e, E_NOT_FOUND, "not a player");
        // Each command opens its own access and drops it on return; it does not use that of a
        // running firmware write.
        ScsiAccessNt access;
        const HRESULT r = command->run(access, player, letter, request.a, request.b);
        if (Failed(r)) return SetResultError(e, r, command->failure);
        return sd_bus_reply_method_return(call, "");
      },
      error);
}

}  // namespace ostak::service

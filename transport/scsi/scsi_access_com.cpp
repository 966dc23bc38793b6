// The helper-service back-end over sd-bus (see scsi_access_com.h and scsi_helper_bus.h).
#include "transport/scsi/scsi_access_com.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/trace.h"
#include "transport/scsi/firmware_write.h"
#include "transport/scsi/scsi_helper_bus.h"
#include "transport/scsi/scsi_helper_properties.h"

namespace ostak {

namespace bus_names = scsi_helper_bus;

namespace {

// One minute, 60,000,000 microseconds. Connect also makes it the connection's default, so it
// covers the calls that name no timeout of their own: the ping, the property reads and
// FinishFirmware.
constexpr uint64_t kCallTimeoutUsec = 60ull * 1000 * 1000;  // a block may take the player's 10 s and more
// A call the service first asks polkit about may wait for every check it makes, and then do its
// work: the client waits longer than the service would, so an answer given late still arrives.
constexpr uint64_t kPolkitCallTimeoutUsec =
    bus_names::kMostPolkitChecks * bus_names::kPolkitTimeoutUsec + kCallTimeoutUsec;

// Queued messages are written out before the connection closes and its reference is dropped, so
// leaving a scope early still ends the connection in order.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// One method call on the main object with the given timeout; `signature` and `args` as for
// sd_bus_message_append.
template <typename... Args>
int CallMain(sd_bus* bus, const char* destination, const char* interface, const char* member, uint64_t timeout_usec,
             sd_bus_error* error, sd_bus_message** reply, const char* signature, Args... args) {
  sd_bus_message* call = nullptr;
  int q = sd_bus_message_new_method_call(bus, &call, destination, bus_names::kMainPath, interface, member);
  // Ownership is taken only after the call above has filled the pointer. If creation failed the
  // pointer is still null, q is negative, and both steps below are skipped.
  MessagePtr owned(call);
  // An empty signature means a call without arguments, as for GetDevices, so nothing is appended.
  if (q >= 0 && signature[0] != 0) q = sd_bus_message_append(call, signature, args...);
  // On success the caller owns the reply and must unref it. If an earlier step failed, the error
  // stays unset and the negative q alone tells the cause.
  if (q >= 0) q = sd_bus_call(bus, call, timeout_usec, error, reply);
  return q;
}

// An error of a call: the service's result, or a failure of the bus.
HRESULT ResultOf(int r, sd_bus_error* error) {
  // The name and message belong to the error, so they are read before it is freed. sd-bus returns
  // negative errno values, hence -r.
  const HRESULT result = ScsiAccessCom::ResultOfBusError(error->name, error->message, -r);
  sd_bus_error_free(error);
  return result;
}

}  // namespace

ScsiAccessCom::ScsiAccessCom(std::string bus_name, std::string bus_address)
    : bus_name_(std::move(bus_name)), bus_address_(std::move(bus_address)) {}

// Sources are tried from the most specific to the least: the service's own error with its code in
// the message, then the bus's refusals by name, then the plain errno. A null name skips the first
// two, which is how Connect reports its failures.
HRESULT ScsiAccessCom::ResultOfBusError(const char* name, const char* message, int error) {
  if (name && std::strcmp(name, bus_names::kErrorName) == 0 && message) {
    unsigned code = 0;
    // Reads up to eight hex digits after the 0x and ignores what follows: "0xC004902F" gives that
    // very code. A code that is no failure becomes E_FAIL, so an error reply never reads as
    // success.
    if (std::sscanf(message, "0x%8x", &code) == 1) {
      const HRESULT r = MakeResult(code);
      return r == E_ACCESSDENIED ? E_SCSI_ACCESS_DENIED : (Failed(r) ? r : E_FAIL);
    }
    return E_FAIL;
  }
  if (name && (std::strcmp(name, SD_BUS_ERROR_ACCESS_DENIED) == 0 ||
               std::strcmp(name, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") == 0))
    return E_SCSI_ACCESS_DENIED;
  if (error == EACCES || error == EPERM) return E_SCSI_ACCESS_DENIED;
  if (error <= 0) return E_FAIL;
  return HResultFromErrno(error);
}

uint64_t ScsiAccessCom::CallTimeoutUsec(std::string_view member, uint32_t block) {
  // The methods the service asks polkit about; of a firmware write only its block 0.
  const bool asks_polkit = member == "GetDevices" || member == "ProbeDrive" || member == "FlushDrive" ||
                           member == "SetClock" || (member == "WriteFirmwareBlock" && block == 0);
  // Block 0 of a firmware write gets the long wait, block 1 and later the one minute. SetClock
  // matches by member name alone, so it waits long on both of its interfaces.
  return asks_polkit ? kPolkitCallTimeoutUsec : kCallTimeoutUsec;
}

// The caller owns the connection and must close it. The out pointer is set only once the bus is
// up, so a failure leaves it null.
HRESULT ScsiAccessCom::Connect(sd_bus** out) const {
  *out = nullptr;
  sd_bus* bus = nullptr;
  int r;
  if (bus_address_.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, bus_address_.c_str());
    // Makes the connection register with a bus daemon rather than talk straight to a peer. Like
    // the address, it has to be set before the start.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // Also right when opening failed and bus is still null, as sd-bus accepts null here.
    sd_bus_unref(bus);
    return ResultOfBusError(nullptr, nullptr, -r);
  }
  // A polkit agent may ask the user for a password before the service answers.
  sd_bus_set_allow_interactive_authorization(bus, 1);
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  *out = bus;
  return S_OK;
}

HRESULT ScsiAccessCom::Initialize() {
  sd_bus* raw = nullptr;
  HRESULT result = Connect(&raw);
  if (Failed(result)) return result;
  BusPtr bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus.get(), bus_name_.c_str(), bus_names::kMainPath, "org.freedesktop.DBus.Peer",
                                   "Ping", &error, &reply, "");
  sd_bus_message_unref(reply);
  if (r < 0) return ResultOf(r, &error);
  return S_OK;
}

// The signature decides how many values go out: "y" the letter, "yu" also a, anything else the
// letter, a and b. It must fit those types, because sd-bus reads the variable arguments by it.
// Each call opens and closes its own connection.
HRESULT ScsiAccessCom::CallSimple(const char* interface, const char* method, const char* signature, char letter,
                                  uint32_t a, uint32_t b) {
  sd_bus* raw = nullptr;
  HRESULT result = Connect(&raw);
  if (Failed(result)) return result;
  BusPtr bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const auto y = static_cast<uint8_t>(letter);
  int r;
  const uint64_t timeout = CallTimeoutUsec(method, 0);
  if (std::strcmp(signature, "y") == 0) {
    r = CallMain(bus.get(), bus_name_.c_str(), interface, method, timeout, &error, &reply, signature, y);
  } else if (std::strcmp(signature, "yu") == 0) {
    r = CallMain(bus.get(), bus_name_.c_str(), interface, method, timeout, &error, &reply, signature, y, a);
  } else {
    r = CallMain(bus.get(), bus_name_.c_str(), interface, method, timeout, &error, &reply, signature, y, a, b);
  }
  sd_bus_message_unref(reply);
  if (r < 0) return ResultOf(r, &error);
  return S_OK;
}

HRESULT ScsiAccessCom::ProbeDrive(char letter) {
  return CallSimple(bus_names::kMainInterface, "ProbeDrive", "y", letter);
}

// Only the letter is sent; the drive records are not used.
HRESULT ScsiAccessCom::FlushDrives(char letter, const std::vector<MscDriveRecord>&) {
  return CallSimple(bus_names::kMainInterface, "FlushDrive", "y", letter);
}

HRESULT ScsiAccessCom::SetClock(char letter, uint32_t first, uint32_t second) {
  // The service takes the values in the player's (big-endian) byte order.
  const uint32_t a = __builtin_bswap32(first);
  // For example 0x01020304 goes out as the number 0x04030201.
  const uint32_t b = __builtin_bswap32(second);
  const HRESULT r = CallSimple(bus_names::kClockInterface, "SetClock", "yuu", letter, a, b);
  if (Succeeded(r)) return r;
  // Reached after any failure of the clock interface. The second value is not sent here, and this
  // call's result is the one returned.
  return CallSimple(bus_names::kMainInterface, "SetClock", "yu", letter, a);
}

HRESULT ScsiAccessCom::EnumerateDevices(std::vector<MscDeviceDescription>* devices) {
  if (!devices) return E_INVALIDARG;
  devices->clear();
  sd_bus* raw = nullptr;
  HRESULT result = Connect(&raw);
  if (Failed(result)) return result;
  BusPtr bus(raw);
  const char* name = bus_name_.c_str();

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  int r = CallMain(bus.get(), name, bus_names::kMainInterface, "GetDevices", CallTimeoutUsec("GetDevices", 0), &error,
                   &raw_reply, "");
  if (r < 0) return ResultOf(r, &error);
  MessagePtr reply(raw_reply);
  std::vector<std::string> paths;
  r = bus_names::ReadDevicePaths(reply.get(), &paths);
  if (r < 0) return HResultFromErrno(-r);

  std::map<uint64_t, MscDeviceDescription> players;
  // One property that cannot be read ends the whole enumeration with its failure, and the caller's
  // list stays empty because it is filled only after this loop.
  for (const std::string& object : paths) {
    MscDeviceDescription d;
    for (const bus_names::DeviceProperty& property : bus_names::DeviceProperties()) {
      sd_bus_message* m = nullptr;
      r = sd_bus_get_property(bus.get(), name, object.c_str(), property.interface, property.name, &error, &m,
                              property.type);
      if (r < 0) return ResultOf(r, &error);
      MessagePtr value(m);
      r = property.read(m, &d);
      if (r < 0) return HResultFromErrno(-r);
    }
    // The first object with an identity supplies the description; later ones with the same
    // identity only add their drive records to it. The map's key order gives the ascending answer.
    auto [it, is_new] = players.try_emplace(d.GetIdentity(), d);
    if (!is_new) {
      for (const MscDriveRecord& record : d.GetDrives()) it->second.AddDrive(record);
    }
  }
  for (auto& [identity, description] : players) devices->push_back(std::move(description));
  return devices->empty() ? S_FALSE : S_OK;
}

namespace {

// The helper-service write: the service flushes and locks the player's volumes at block 0 and
// holds them until FinishFirmware; each block is one WriteFirmwareBlock call.
class HelperTarget : public FirmwareTarget {
 public:
  HelperTarget(const ScsiAccessCom& access, const std::string& name, char letter, uint8_t buffer_id)
      : access_(access), name_(name), letter_(static_cast<uint8_t>(letter)), buffer_id_(buffer_id) {}
  // One connection serves the whole write, from block 0 to FinishFirmware, and closes when the
  // target is destroyed.
  HRESULT Prepare() override {
    sd_bus* raw = nullptr;
    const HRESULT r = access_.Connect(&raw);
    bus_.reset(raw);
    return r;
  }
  HRESULT SendBlock(ScsiWriteBuffer& block) override {
    sd_bus_message* call = nullptr;
    int q = sd_bus_message_new_method_call(bus_.get(), &call, name_.c_str(), bus_names::kMainPath,
                                           bus_names::kMainInterface, "WriteFirmwareBlock");
    MessagePtr owned(call);
    const uint32_t index = block.BlockNumber();
    if (q >= 0) q = sd_bus_message_append(call, "yyuu", letter_, buffer_id_, index, uint32_t{bus_names::kBlockLength});
    // The full block length is sent each time, so the block's data must hold at least that many
    // bytes.
    if (q >= 0) q = sd_bus_message_append_array(call, 'y', block.Data(), bus_names::kBlockLength);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (q >= 0)
      q = sd_bus_call(bus_.get(), call, ScsiAccessCom::CallTimeoutUsec("WriteFirmwareBlock", index), &error, &reply);
    sd_bus_message_unref(reply);
    return q < 0 ? ResultOf(q, &error) : S_OK;
  }
  HRESULT Finish(HRESULT result, uint32_t blocks_sent) override {
    // The service holds the player's volumes locked from the first block on: always let go.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int q = sd_bus_call_method(bus_.get(), name_.c_str(), bus_names::kMainPath, bus_names::kMainInterface,
                                     "FinishFirmware", &error, &reply, "y", letter_);
    sd_bus_message_unref(reply);
    if (q < 0) {
      const HRESULT finish = ResultOf(q, &error);
      // A failure of the write itself takes precedence. A failed release counts only after a good
      // write that sent at least one block: with two blocks sent it replaces success, with none it
      // is dropped.
      if (Succeeded(result) && blocks_sent > 0) return finish;
    }
    return result;
  }

 private:
  const ScsiAccessCom& access_;
  // Refers to the access object's own string, so the target must not outlive that object;
  // WriteFirmware keeps it on its stack.
  const std::string& name_;
  const uint8_t letter_;
  const uint8_t buffer_id_;
  BusPtr bus_;
};

}  // namespace

HRESULT ScsiAccessCom::WriteFirmware(char letter, const std::vector<MscDriveRecord>&, uint32_t flags,
                                     ISeekableStream* image, IProgressSink* sink) {
  HelperTarget target(*this, bus_name_, letter, FirmwareBufferId(flags));
  return WriteFirmwareImage(image, flags, sink, target);
}

}  // namespace ostak

// The virtual back-end of IUsbPipe (see usb_pipe_virtual.h).
#include "transport/pipe/usb_pipe_virtual.h"

#include <algorithm>

#include "host/last_error.h"
#include "virtual/virtual_players.h"

namespace ostak {

namespace {
// Carries the pipe interface over to an in-process virtual player. Open takes the player given at
// construction, or else looks the path up in the installed set, and keeps it in player_, which
// doubles as the open flag that the transfer methods check. A failed player call leaves its reason
// in the host layer's last error, which is read right after the call and mapped to a result.
constexpr std::string_view kPrefix = "virtual-pipe:";
}

// substr clamps to the text's length, so a path shorter than the prefix simply compares unequal.
bool IsVirtualPipePath(std::string_view device_path) { return device_path.substr(0, kPrefix.size()) == kPrefix; }

HRESULT HResultFromVirtualPipeError(uint32_t error) {
  switch (error) {
    case host::ERROR_DEVICE_NOT_CONNECTED: return E_PLAYER_GONE;
    case host::ERROR_TIMEOUT: return E_TIMEOUT;
    case host::ERROR_BUSY: return E_BUSY;
    case host::ERROR_GEN_FAILURE: return E_PLAYER_COMMUNICATION;  // a stalled pipe, as libusb's
    // A failed call that left no last error (0) is still reported as a failure, through
    // ERROR_GEN_FAILURE.
    default: return HResultFromWin32(error == 0 ? host::ERROR_GEN_FAILURE : error);
  }
}

UsbPipeVirtual::UsbPipeVirtual(std::string device_path, uint32_t product_id)
    : path_(std::move(device_path)), product_id_(product_id) {}

// The path and product id are read before device is moved into fixed_; this relies on the members'
// declaration order.
UsbPipeVirtual::UsbPipeVirtual(std::shared_ptr<host::VirtualUsbDevice> device)
    : path_(device ? device->DevicePath() : std::string()),
      product_id_(device ? device->ProductId() : 0),
      fixed_(std::move(device)) {}

UsbPipeVirtual::~UsbPipeVirtual() { Close(); }

HRESULT UsbPipeVirtual::Open() {
  if (player_) return S_OK;
  std::shared_ptr<host::VirtualUsbDevice> player = fixed_;
  if (!player) {
    host::InstallVirtualPlayersFromEnvironment();
    // The set is looked up anew at each Open that has no fixed player, not remembered from
    // construction.
    const auto set = host::InstalledVirtualPlayers();
    if (set) player = set->FindUsbDevice(path_);
  }
  if (!player) return HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
  if (!player->Open()) return HResultFromVirtualPipeError(host::GetLastError());
  // Stored only after the player's own Open succeeded, so a failed Open leaves the pipe closed.
  player_ = std::move(player);
  return S_OK;
}

HRESULT UsbPipeVirtual::Close() {
  if (player_) player_->Close();
  // Drops this pipe's hold on the player; fixed_, if given, stays for the next Open.
  player_.reset();
  return S_OK;
}

HRESULT UsbPipeVirtual::ControlRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) {
  if (!player_) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  if (!player_->Control(request, value, index, reply)) return HResultFromVirtualPipeError(host::GetLastError());
  return S_OK;
}

HRESULT UsbPipeVirtual::Read(void* buffer, uint32_t length, uint32_t* count, uint32_t /*timeout_ms*/) {
  *count = 0;
  if (!player_) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  // Longer requests are cut to kDefaultMaxTransfer, as on the hardware pipe, and *count tells what
  // was moved.
  if (!player_->BulkRead(static_cast<uint8_t*>(buffer), std::min(length, kDefaultMaxTransfer), count))
    return HResultFromVirtualPipeError(host::GetLastError());
  return S_OK;
}

HRESULT UsbPipeVirtual::Write(const void* data, uint32_t length, uint32_t* count, uint32_t /*timeout_ms*/) {
  *count = 0;
  if (!player_) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  if (!player_->BulkWrite(static_cast<const uint8_t*>(data), std::min(length, kDefaultMaxTransfer), count))
    return HResultFromVirtualPipeError(host::GetLastError());
  return S_OK;
}

std::unique_ptr<IUsbPipe> UsbPipeVirtual::Clone() const {
  // A fixed player may be in no installed set, so the clone shares the object rather than looking
  // up its path.
  if (fixed_) return std::unique_ptr<IUsbPipe>(new (std::nothrow) UsbPipeVirtual(fixed_));
  return std::unique_ptr<IUsbPipe>(new (std::nothrow) UsbPipeVirtual(path_, product_id_));
}

HRESULT UsbPipeVirtual::GetProductId(uint32_t* product_id) {
  *product_id = product_id_;
  return S_OK;
}

}  // namespace ostak

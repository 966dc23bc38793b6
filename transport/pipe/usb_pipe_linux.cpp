// The libusb back-end of IUsbPipe (see usb_pipe_linux.h).
#include "transport/pipe/usb_pipe_linux.h"

#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/trace.h"
#include "host/last_error.h"

namespace ostak {

namespace {

// Opens one USB player through libusb, holds it exclusively, and moves vendor control requests and
// bulk data to and from it. Open runs OpenDevice, which finds the device by its path, takes the
// open mark, opens the handle, picks the endpoints and claims interface 0. A step that fails
// leaves what was already taken in the members, and Open then calls Close to release it. The
// transfer methods check handle_ first and turn libusb codes into results with HResultFromLibusb.
// The lock folder is process-wide state, hence its mutex.
std::mutex g_lock_folder_mutex;
std::string g_lock_folder;  // guarded; empty: the default

constexpr uint32_t kControlTimeoutMs = 5000;
constexpr uint16_t kControlReplyLength = 12;
// bmRequestType: device to host, vendor request, device recipient.
constexpr uint8_t kVendorDeviceToHost = 0xC0;

// Parses "/dev/bus/usb/BBB/DDD" into bus and address.
bool ParseDeviceNode(const std::string& path, int* bus, int* address) {
  unsigned b = 0, d = 0;
  char tail = 0;
  // The trailing %c catches text after the address: "/dev/bus/usb/001/007" converts two fields
  // (bus 1, address 7), while "/dev/bus/usb/001/007x" converts three and is refused.
  if (std::sscanf(path.c_str(), "/dev/bus/usb/%u/%u%c", &b, &d, &tail) != 2) return false;
  *bus = static_cast<int>(b);
  *address = static_cast<int>(d);
  return true;
}

// Parses "B-P[.P...]" into bus and port numbers.
bool ParsePortPath(const std::string& path, int* bus, std::vector<uint8_t>* ports) {
  const size_t dash = path.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  char* end = nullptr;
  const long b = std::strtol(path.c_str(), &end, 10);
  // The bus number must end exactly at the dash; "not-a-device" fails here because strtol converts
  // nothing.
  if (end != path.c_str() + dash || b <= 0) return false;
  ports->clear();
  const char* p = path.c_str() + dash + 1;
  while (*p) {
    const long port = std::strtol(p, &end, 10);
    // The range check keeps the cast to one byte from losing bits. "1-2.3" gives bus 1 and ports
    // {2, 3}.
    if (end == p || port <= 0 || port > 255) return false;
    ports->push_back(static_cast<uint8_t>(port));
    if (*end == '.') {
      p = end + 1;
    } else if (*end == '\0') {
      p = end;
    } else {
      return false;
    }
  }
  *bus = static_cast<int>(b);
  return !ports->empty();
}

bool DeviceMatches(libusb_device* device, const std::string& path) {
  int bus = 0, address = 0;
  if (ParseDeviceNode(path, &bus, &address))
    return libusb_get_bus_number(device) == bus && libusb_get_device_address(device) == address;
  std::vector<uint8_t> ports;
  if (!ParsePortPath(path, &bus, &ports)) return false;
  uint8_t found[8];
  const int n = libusb_get_port_numbers(device, found, sizeof found);
  // A negative n (a libusb error) never equals the port count, and the equal count keeps
  // std::equal within the bytes that were filled in.
  return libusb_get_bus_number(device) == bus && n == static_cast<int>(ports.size()) &&
         std::equal(ports.begin(), ports.end(), found);
}

}  // namespace

HRESULT HResultFromLibusb(int error) {
  switch (error) {
    case LIBUSB_SUCCESS: return S_OK;
    case LIBUSB_ERROR_TIMEOUT: return E_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
    // An I/O error counts as the player gone too, so a caller cannot tell it from an unplug.
    case LIBUSB_ERROR_IO: return E_PLAYER_GONE;
    case LIBUSB_ERROR_BUSY: return E_BUSY;
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_OVERFLOW: return E_PLAYER_COMMUNICATION;
    case LIBUSB_ERROR_ACCESS: return HResultFromWin32(host::ERROR_ACCESS_DENIED);
    case LIBUSB_ERROR_NOT_FOUND: return HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
    case LIBUSB_ERROR_NO_MEM: return E_OUTOFMEMORY;
    case LIBUSB_ERROR_INVALID_PARAM: return E_INVALIDARG;
    case LIBUSB_ERROR_NOT_SUPPORTED: return HResultFromWin32(host::ERROR_NOT_SUPPORTED);
    case LIBUSB_ERROR_INTERRUPTED: return HResultFromWin32(host::ERROR_CANCELLED);
    default: return HResultFromWin32(host::ERROR_GEN_FAILURE);
  }
}

void SetPipeLockFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_lock_folder_mutex);
  g_lock_folder = folder;
}

std::string PipeLockFolder() {
  {
    // The inner scope gives the mutex back before the file system is asked; the returned text is a
    // copy made under the lock.
    std::lock_guard<std::mutex> lock(g_lock_folder_mutex);
    if (!g_lock_folder.empty()) return g_lock_folder;
  }
  std::error_code ec;
  if (std::filesystem::is_directory("/run/lock", ec) && access("/run/lock", W_OK) == 0) return "/run/lock";
  return std::filesystem::temp_directory_path(ec).string();
}

std::string PipeLockFile(const std::string& device_path) {
  std::string name = PipeOpenMarkName(device_path);
  std::replace(name.begin(), name.end(), '/', '_');  // a file name holds no folder separator
  return PipeLockFolder() + "/" + name;
}

UsbPipeLinux::UsbPipeLinux(std::string device_path, uint32_t product_id)
    : path_(std::move(device_path)), product_id_(product_id) {}

UsbPipeLinux::~UsbPipeLinux() { Close(); }

HRESULT UsbPipeLinux::Open() {
  if (handle_ != nullptr) return S_OK;  // already open: nothing is opened a second time
  const HRESULT r = OpenDevice();
  if (Failed(r)) {
    // Undoes whatever part of OpenDevice succeeded, the open mark included, so that a failed Open
    // can be tried again.
    Close();
    // Either form of busy reaches the caller as E_BUSY.
    return r == HResultFromWin32(host::ERROR_BUSY) ? E_BUSY : r;
  }
  return S_OK;
}

// Takes the cross-process mark of the device with that canonical name.
HRESULT UsbPipeLinux::TakeOpenMark(const std::string& device_name) {
  const std::string lock_file = PipeLockFile(device_name);
  // Mode 0666, less the umask, lets other users' processes open the same file. O_CLOEXEC keeps a
  // program started from here from inheriting the descriptor and holding the lock on after this
  // process has died.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const HRESULT r = HResultFromWin32(host::Win32ErrorFromErrno(errno));
    OSTAK_TRACE("cannot create the open mark %s: 0x%08x.\n", lock_file.c_str(), static_cast<uint32_t>(r));
    return r;
  }
  // An flock belongs to the open file description, so a second pipe object in this process, which
  // opens the file anew, conflicts as well. LOCK_NB answers at once instead of waiting for the
  // holder.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return E_BUSY;  // another process (or pipe object) has the player
    return HResultFromWin32(host::Win32ErrorFromErrno(err));
  }
  lock_fd_ = fd;
  return S_OK;
}

HRESULT UsbPipeLinux::OpenDevice() {
  // An open pipe has a libusb context of its own, ended by CloseDevice. After a failed init the
  // pointer is cleared so that libusb_exit is not called for it.
  int rc = libusb_init(&context_);
  if (rc != LIBUSB_SUCCESS) {
    context_ = nullptr;
    return HResultFromLibusb(rc);
  }
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context_, &list);
  if (n < 0) return HResultFromLibusb(static_cast<int>(n));
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n && found == nullptr; ++i) {
    if (DeviceMatches(list[i], path_)) found = list[i];
  }
  HRESULT result = found ? S_OK : HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
  if (found != nullptr) {
    // The mark is named after the device's bus and port path, so that every form of its path
    // ("/dev/bus/usb/001/007", "1-3") meets the same mark.
    uint8_t ports[8];
    // Bus 1 with ports 2 and 3 gives "usb-1-2.3".
    const int count = libusb_get_port_numbers(found, ports, sizeof ports);
    std::string name = "usb-" + std::to_string(libusb_get_bus_number(found));
    for (int i = 0; i < count; ++i) name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    // Taken before libusb_open, so that a player held elsewhere is refused before a handle to it
    // exists.
    result = TakeOpenMark(name);
  }
  if (Succeeded(result)) {
    rc = libusb_open(found, &handle_);
    result = HResultFromLibusb(rc);
  }
  if (Succeeded(result)) {
    // The endpoints of interface 0: the first bulk IN is the read pipe, the first bulk OUT
    // the write pipe.
    libusb_config_descriptor* config = nullptr;
    rc = libusb_get_active_config_descriptor(found, &config);
    // Without a readable active configuration the first one is tried. If that fails too, both
    // endpoints stay 0 and the open ends as for a device without bulk pipes.
    if (rc != LIBUSB_SUCCESS) rc = libusb_get_config_descriptor(found, 0, &config);
    if (rc == LIBUSB_SUCCESS && config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
          // 0 stands for "none yet": endpoint 0 is the control endpoint, so no bulk endpoint has
          // that address. Later bulk endpoints of the same direction are passed over.
          if (in_endpoint_ == 0) in_endpoint_ = ep.bEndpointAddress;
        } else if (out_endpoint_ == 0) {
          out_endpoint_ = ep.bEndpointAddress;
        }
      }
    }
    if (config != nullptr) libusb_free_config_descriptor(config);
    if (in_endpoint_ == 0 || out_endpoint_ == 0) {
      OSTAK_TRACE("USB device %s has no bulk pipes\n", path_.c_str());
      result = HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
    } else {
      // Must come before the claim: libusb then detaches a kernel driver bound to the interface
      // while claiming and reattaches it on release. The result is not looked at; the claim
      // decides.
      libusb_set_auto_detach_kernel_driver(handle_, 1);
      rc = libusb_claim_interface(handle_, 0);
      result = HResultFromLibusb(rc);
      claimed_ = rc == LIBUSB_SUCCESS;
    }
  }
  // Drops the list's references to the devices. The open handle keeps its own, so found must not
  // be used after this line.
  libusb_free_device_list(list, 1);
  if (Succeeded(result) && max_transfer_ == 0) max_transfer_ = kDefaultMaxTransfer;
  return result;
}

// Goes from the interface to the handle to the context, since each needs the next one alive. It
// also serves half-opened pipes, so each part is tested first and reset afterwards, and a second
// call does nothing.
void UsbPipeLinux::CloseDevice() {
  if (handle_ != nullptr) {
    if (claimed_) libusb_release_interface(handle_, 0);
    libusb_close(handle_);
  }
  claimed_ = false;
  handle_ = nullptr;
  in_endpoint_ = out_endpoint_ = 0;
  if (context_ != nullptr) libusb_exit(context_);
  context_ = nullptr;
}

HRESULT UsbPipeLinux::Close() {
  // The device is closed before the mark is let go, so that the mark's next holder does not find
  // the interface still claimed.
  CloseDevice();
  if (lock_fd_ >= 0) {
    flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return S_OK;
}

HRESULT UsbPipeLinux::ControlRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) {
  if (handle_ == nullptr) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  const int rc = libusb_control_transfer(handle_, kVendorDeviceToHost, request, value, index, reply,
                                         kControlReplyLength, kControlTimeoutMs);
  if (rc < 0) return HResultFromLibusb(rc);
  // rc is now the number of bytes received; a reply shorter than 12 bytes is refused even though
  // its bytes are already in the buffer.
  if (rc != kControlReplyLength) return E_PLAYER_COMMUNICATION;
  return S_OK;
}

HRESULT UsbPipeLinux::Read(void* buffer, uint32_t length, uint32_t* count, uint32_t timeout_ms) {
  *count = 0;
  if (handle_ == nullptr) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  // One call moves at most max_transfer_ bytes, so a larger request comes back short with S_OK and
  // the caller goes on from *count.
  const uint32_t n = std::min(length, max_transfer_);
  int got = 0;
  // libusb takes a time-out of 0 as no limit; the floor of 100 ms keeps a 0 from waiting forever.
  const int rc = libusb_bulk_transfer(handle_, in_endpoint_, static_cast<unsigned char*>(buffer), static_cast<int>(n),
                                      &got, std::max<uint32_t>(timeout_ms, 100));
  *count = static_cast<uint32_t>(std::max(got, 0));
  if (rc == LIBUSB_ERROR_TIMEOUT && got > 0) return S_OK;  // what came before the time-out counts
  // A halted endpoint refuses transfers until it is cleared; the caller still gets
  // E_PLAYER_COMMUNICATION for this one.
  if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle_, in_endpoint_);
  return HResultFromLibusb(rc);
}

HRESULT UsbPipeLinux::Write(const void* data, uint32_t length, uint32_t* count, uint32_t timeout_ms) {
  *count = 0;
  if (handle_ == nullptr) return HResultFromWin32(host::ERROR_INVALID_HANDLE);
  const uint32_t n = std::min(length, max_transfer_);
  int sent = 0;
  const int rc =
      libusb_bulk_transfer(handle_, out_endpoint_, const_cast<unsigned char*>(static_cast<const unsigned char*>(data)),
                           static_cast<int>(n), &sent, std::max<uint32_t>(timeout_ms, 100));
  *count = static_cast<uint32_t>(std::max(sent, 0));
  // Unlike in Read, a time-out after part of the data stays E_TIMEOUT; *count tells how much went
  // out.
  if (rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_PIPE) AbortWritePipe();
  return HResultFromLibusb(rc);
}

void UsbPipeLinux::AbortWritePipe() {
  if (handle_ != nullptr && out_endpoint_ != 0) libusb_clear_halt(handle_, out_endpoint_);
}

std::unique_ptr<IUsbPipe> UsbPipeLinux::Clone() const {
  // The clone starts closed and takes its own mark, so opening it while this pipe is open gives
  // E_BUSY. If the object cannot be allocated, the answer is null.
  return std::unique_ptr<IUsbPipe>(new (std::nothrow) UsbPipeLinux(path_, product_id_));
}

HRESULT UsbPipeLinux::GetProductId(uint32_t* product_id) {
  *product_id = product_id_;
  return S_OK;
}

}  // namespace ostak

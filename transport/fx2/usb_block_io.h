// UsbBlockIo: 512-byte sector I/O and the vendor operations of the OMFS-disk players over the
// vendor USB pipe. Sectors move as SCSI over the USB Bulk-Only transport (command block wrapper,
// data, command status wrapper), except on product id 0x5202, which uses a packet protocol with
// 64-byte headers and trailers. The vendor operations go through the FX2 command link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/result.h"
#include "host/fx2_protocol.h"
#include "transport/fx2/fx2_command_link.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak {

constexpr uint32_t kSectorSize = host::fx2::kSectorSize;
constexpr uint32_t kPacketProductId = host::fx2::kPacketProductId;
constexpr uint32_t kBulkOnlyMaxSectors = 64;
constexpr uint32_t kPacketMaxSectors = 12;
constexpr size_t kCbwSize = host::fx2::kCbwSize;
constexpr size_t kCswSize = host::fx2::kCswSize;
constexpr size_t kPacketHeaderSize = host::fx2::kPacketHeaderSize;

// The 64 bytes a 0x5202 player sends after its reply header in a handshake and as the trailer
// of every reply.
inline constexpr const uint8_t (&kPacketReferencePattern)[64] = host::fx2::kReferencePattern;

// Packet operations of product id 0x5202.
enum class PacketOp : uint32_t { kProbe = 0, kRead = 1, kWrite = 2 };

// The disk information record (80 bytes).
struct DiskInfo {
  uint8_t bytes[80] = {};
  uint32_t SectorCount() const;
  void SetSectorCount(uint32_t n);
};

// The 31-byte Bulk-Only command block wrapper.
void BuildCbw(uint32_t tag, uint32_t transfer_length, bool data_in, const uint8_t* cdb, uint8_t cdb_length,
              uint8_t out[kCbwSize]);
// Checks a command status wrapper: 0 when it is 13 bytes long with the signature "USBS", the
// tag of its command and status 0. E_BAD_RESPONSE for a wrong size, signature or tag; E_FAIL
// for a status that reports the command failed (1) or a phase error (2 and above).
HRESULT CheckCsw(const uint8_t* data, size_t size, uint32_t expected_tag);

// A 0x5202 command header.
void BuildPacketHeader(uint32_t tag, PacketOp op, uint32_t payload_length, uint32_t first, uint32_t count,
                       uint8_t out[kPacketHeaderSize]);
// Reads a 0x5202 reply header: its tag, status and payload length (64 bytes needed, else
// E_BAD_RESPONSE).
HRESULT ParsePacketReply(const uint8_t* data, size_t size, uint32_t* tag, uint32_t* status, uint32_t* payload_length);

class UsbBlockIo {
 public:
  // The pipe stays the caller's and must outlive the block I/O.
  UsbBlockIo(IUsbPipe* pipe, std::unique_ptr<Fx2CommandLink> link) : pipe_(pipe), link_(std::move(link)) {}
  virtual ~UsbBlockIo() = default;

  // Restarts the tag counter and reads the product id; then an INQUIRY (Bulk-Only) or the
  // handshake and a probe (0x5202).
  virtual HRESULT Open();
  // The drive number is ignored. A count of 0 answers 0 at once.
  virtual HRESULT ReadSectors(uint32_t drive, uint32_t first, uint32_t count, void* buffer);
  virtual HRESULT WriteSectors(uint32_t drive, uint32_t first, uint32_t count, const void* data);
  // READ CAPACITY: the sector count (last block address + 1); texts empty. A null record
  // answers 0 at once.
  virtual HRESULT GetInfo(uint32_t drive, DiskInfo* info);
  virtual HRESULT GetDeviceInfoText(std::string* text);
  virtual HRESULT StartStopUnit();
  virtual HRESULT ClaimBus();
  virtual HRESULT ReleaseBus(uint32_t a);
  virtual HRESULT FinishFirmware();
  virtual HRESULT GetStorageInfoText(std::string* text);
  virtual HRESULT GetText14(std::string* text);
  virtual HRESULT GetButtons(uint32_t* a, uint32_t* b, uint32_t* c);
  virtual HRESULT SetClock(uint32_t a, uint32_t b);
  virtual HRESULT GetBatteryText(std::string* text);
  virtual HRESULT ShowText(uint8_t byte, const std::string& text);
  virtual HRESULT VendorCommand117(uint32_t a, uint32_t b, uint32_t c);
  virtual HRESULT VendorCommand119(uint32_t a, uint32_t b);
  virtual HRESULT RebuildDatabase();
  virtual HRESULT GetState();

  uint32_t product_id() const { return product_id_; }

  static constexpr uint32_t kCommandTimeoutMs = 10000;
  static constexpr uint32_t kRebuildTimeoutMs = 30000;
  static constexpr uint32_t kTransferTimeoutMs = 10000;

 private:
  HRESULT BulkOnly(const uint8_t* cdb, uint8_t cdb_length, bool data_in, void* data, uint32_t length);
  HRESULT PacketTransaction(PacketOp op, uint32_t first, uint32_t count, const void* payload, uint32_t payload_length,
                            void* reply_buffer, uint32_t reply_capacity);
  HRESULT Handshake();
  HRESULT Fx2(const Fx2Command& command, Fx2Reply* reply, uint32_t timeout_ms = kCommandTimeoutMs);
  HRESULT Fx2Text(uint8_t code, std::string* text);
  bool IsPacketPlayer() const { return product_id_ == kPacketProductId; }

  uint32_t tag_ = 0;
  uint32_t product_id_ = 0;
  IUsbPipe* pipe_;
  std::unique_ptr<Fx2CommandLink> link_;
};

HRESULT CreateUsbBlockIo(IUsbPipe* pipe, std::unique_ptr<UsbBlockIo>* out);

}  // namespace ostak

// The drive back-end in force and the calls that go to it; the drive-letter allocator shared
// by the Linux and the virtual back-ends.
#include "host/drives.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/linux/linux_disks.h"

namespace ostak::host {

namespace {

// Held only while the pointer is read, created or replaced. Callers get their own shared_ptr and
// use the back-end after the lock is released, so a long format blocks nobody here, and a back-end
// swapped out meanwhile lives until its last call ends.
std::mutex g_backend_mutex;
std::shared_ptr<DriveBackend> g_backend;  // guarded by g_backend_mutex
std::atomic<int> g_rights_override{-1};   // -1: the real test

}  // namespace

void InstallDriveBackend(std::shared_ptr<DriveBackend> backend) {
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  // A null pointer leaves the slot empty, and the next CurrentDriveBackend then creates the Linux
  // back-end.
  g_backend = std::move(backend);
}

std::shared_ptr<DriveBackend> CurrentDriveBackend() {
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  // Created on first use, under the lock, so threads racing here share one object.
  if (!g_backend) g_backend = CreateLinuxDriveBackend(LinuxPaths{});
  return g_backend;
}

uint32_t GetLogicalDrives() {
  // Must come before the mask is read, which otherwise shows the drives of the last refresh.
  // GetDriveType does no refresh of its own.
  CurrentDriveBackend()->RefreshDrives();
  return DriveMap::Instance().LogicalDrivesMask();
}

uint32_t GetDriveType(char letter) { return DriveMap::Instance().DriveType(letter); }

std::unique_ptr<VolumeHandle> OpenVolume(char letter) { return CurrentDriveBackend()->OpenVolume(letter); }

bool GetVolumeLabel(char letter, std::string* label) { return CurrentDriveBackend()->GetVolumeLabel(letter, label); }

bool FormatVolume(char letter, std::string_view label, const FormatProgress& progress) {
  return CurrentDriveBackend()->FormatVolume(letter, label, progress);
}

uint32_t EjectUsbDevices(std::string_view instance_id_pattern) {
  return CurrentDriveBackend()->EjectUsbDevices(instance_id_pattern);
}

std::string UsbInstanceId(uint32_t vendor_id, uint32_t product_id, std::string_view serial) {
  char head[64];
  // 0x45A and 0x7100 give "USB\VID_045A&PID_7100\". Four digits is a minimum; even two 8-digit ids
  // need only 30 characters.
  std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", vendor_id, product_id);
  return head + std::string(serial);
}

std::string UsbSerialOfIdentity(uint64_t identity) {
  char text[32];
  // Zero padding fixes the length at 16 digits: 0x100000ABC gives "0000000100000ABC".
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<uint32_t>(identity >> 32), static_cast<uint32_t>(identity));
  return text;
}

bool HasRawIoRights() {
  // Loaded once, so the test and the answer use the same value even if it changes in between.
  const int forced = g_rights_override.load();
  if (forced >= 0) return forced != 0;
  return LinuxHasRawIoRights();
}

void SetRawIoRightsForTesting(bool allowed) { g_rights_override.store(allowed ? 1 : 0); }
void ClearRawIoRightsForTesting() { g_rights_override.store(-1); }

// ---- DriveLetterAllocator ---------------------------------------------------------------------

char DriveLetterAllocator::Find(uint64_t key) const {
  for (size_t i = 0; i < std::size(slots_); ++i) {
    // A released slot keeps its old key, so the present flag must be tested too. Index 0 is D: and
    // index 22 is Z:.
    if (slots_[i].present && slots_[i].key == key) return static_cast<char>('D' + i);
  }
  return 0;
}

char DriveLetterAllocator::Acquire(uint64_t key) {
  if (char found = Find(key)) return found;
  // A letter never handed out, lowest first.
  for (size_t i = 0; i < std::size(slots_); ++i) {
    // Release leaves used_ever set, so with D: and E: handed out and D: released, the next new key
    // gets F:.
    if (!slots_[i].used_ever) {
      slots_[i] = Slot{key, true, true, 0};
      return static_cast<char>('D' + i);
    }
  }
  // Every letter was used once: the one freed the longest time ago.
  size_t best = std::size(slots_);
  for (size_t i = 0; i < std::size(slots_); ++i) {
    // best equal to the slot count means none found yet. Of letters freed at counts 7 and 3, the
    // one with 3 is taken.
    if (!slots_[i].present && (best == std::size(slots_) || slots_[i].freed_at < slots_[best].freed_at)) best = i;
  }
  if (best == std::size(slots_)) return 0;
  slots_[best] = Slot{key, true, true, 0};
  return static_cast<char>('D' + best);
}

void DriveLetterAllocator::Release(uint64_t key) {
  for (auto& slot : slots_) {
    if (slot.present && slot.key == key) {
      slot.present = false;
      // A counter instead of a clock gives each release a distinct place in the order.
      slot.freed_at = ++release_count_;
    }
  }
}

}  // namespace ostak::host

// The allocation bitmap of a mounted OMFS volume: one bit per block (least significant bit
// first, 1 = allocated) in an area of whole 512-byte pieces, loaded whole from the device and
// written back piece by piece where it changed; counts of allocated blocks and used clusters; the
// search for free runs (optionally cluster-aligned) with a start hint that wraps at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/block_device.h"
#include "platform/fs/scheduler.h"
#include "platform/result.h"

namespace ostak::platform::omfs {

constexpr uint32_t kRunAcceptShorter = 0x1;
constexpr uint32_t kRunClusterAligned = 0x2;
constexpr PResult kFsNoSpace = 0x80820012;

class OmfsBitmap {
 public:
  // A zeroed bitmap for `blocks` blocks in clusters of `cluster_blocks` (any size of 1 or more).
  static PResult Create(uint64_t blocks, uint32_t cluster_blocks, std::unique_ptr<OmfsBitmap>* out);

  // Reads the whole area at the absolute device address and recounts.
  PResult Load(FsOperation* op, RBlockDevice* device, uint64_t address);
  // Attaches to an area without reading it (a fresh bitmap that format writes).
  void Attach(RBlockDevice* device, uint64_t address) {
    device_ = device;
    address_ = address;
  }
  // Writes the dirty pieces (all pieces when forced); a piece whose write fails stays dirty and
  // the last error is the answer.
  PResult Flush(FsOperation* op, bool force = false);

  bool Test(uint64_t block) const { return bits_[block / 8] >> (block % 8) & 1; }
  // Sets or clears a run; kFsNotMine when it lies outside the volume.
  PResult SetRun(uint64_t first, uint64_t count, bool allocated);
  // Finds a free run of up to `wanted` blocks from the hint (flags kRunAcceptShorter,
  // kRunClusterAligned); kFsNoSpace when none fits.
  PResult FindRun(uint64_t wanted, uint64_t hint, uint32_t flags, uint64_t* first, uint64_t* count) const;
  // FindRun, then marks the run allocated.
  PResult Allocate(uint64_t wanted, uint64_t hint, uint32_t flags, uint64_t* first, uint64_t* count);

  uint64_t blocks() const { return blocks_; }
  uint64_t allocated() const { return allocated_; }
  uint64_t used_clusters() const { return used_clusters_; }
  uint64_t clusters() const { return blocks_ / cluster_; }
  uint32_t cluster_blocks() const { return cluster_; }
  uint64_t area_bytes() const { return bits_.size(); }
  uint32_t pieces() const { return static_cast<uint32_t>(dirty_.size()); }
  const std::vector<uint8_t>& bytes() const { return bits_; }
  // Recounts allocated blocks and used clusters from the bits.
  void Recount();

 private:
  OmfsBitmap(uint64_t blocks, uint32_t cluster_blocks);
  bool AnySet(uint64_t first, uint64_t count) const;
  bool ClusterUsed(uint64_t cluster) const { return AnySet(cluster * cluster_, cluster_); }
  uint32_t Word(uint64_t index) const;

  uint64_t blocks_;
  uint32_t cluster_;
  uint64_t allocated_ = 0;
  uint64_t used_clusters_ = 0;
  std::vector<uint8_t> bits_;
  std::vector<bool> dirty_;
  RBlockDevice* device_ = nullptr;
  uint64_t address_ = ~uint64_t{0};
};

}  // namespace ostak::platform::omfs

// The OMFS allocation bitmap: bit runs with the counts kept up to date, the piece-wise write-back
// and the free-run search.
#include "platform/omfs/bitmap.h"

#include <bit>
#include <new>

#include "platform/omfs/omfs_format.h"

namespace ostak::platform::omfs {

// The area is made of whole pieces, so dirty_ gets exactly one flag per piece. Bits and flags
// start at zero, which matches the zero counts without a Recount.
OmfsBitmap::OmfsBitmap(uint64_t blocks, uint32_t cluster_blocks)
    : blocks_(blocks), cluster_(cluster_blocks), bits_(BitmapAreaBytes(blocks)), dirty_(bits_.size() / kSector) {}

PResult OmfsBitmap::Create(uint64_t blocks, uint32_t cluster_blocks, std::unique_ptr<OmfsBitmap>* out) {
  // The size limit lets Load pass the area length as 32 bits without loss; a cluster size of 0
  // would divide by zero in clusters().
  if (blocks == 0 || cluster_blocks == 0 || BitmapAreaBytes(blocks) > 0xFFFFFFFFu) return kFsBadParameter;
  try {
    out->reset(new OmfsBitmap(blocks, cluster_blocks));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kOk;
}

uint32_t OmfsBitmap::Word(uint64_t index) const {
  const uint8_t* p = bits_.data() + 4 * index;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool OmfsBitmap::AnySet(uint64_t first, uint64_t count) const {
  for (uint64_t b = first; b < first + count && b < blocks_;) {
    // Whole bytes are tested at once, the unaligned ends bit by bit: a cluster of 64 blocks takes
    // eight byte tests, blocks 3..5 take three Test calls.
    if (b % 8 == 0 && b + 8 <= first + count) {
      if (bits_[b / 8]) return true;
      b += 8;
    } else {
      if (Test(b)) return true;
      ++b;
    }
  }
  return false;
}

void OmfsBitmap::Recount() {
  allocated_ = 0;
  for (uint64_t b = 0; b < blocks_ / 8; ++b) allocated_ += std::popcount(bits_[b]);
  for (uint64_t b = blocks_ / 8 * 8; b < blocks_; ++b) allocated_ += Test(b);
  used_clusters_ = 0;
  // clusters() rounds down, so a partial cluster at the end is not counted: 1000 blocks in
  // clusters of 64 give 15, and blocks 960..999 count only in allocated_.
  for (uint64_t c = 0; c < clusters(); ++c) used_clusters_ += ClusterUsed(c);
}

PResult OmfsBitmap::Load(FsOperation* op, RBlockDevice* device, uint64_t address) {
  if (!device) return kFsNoDevice;
  // The device and address are taken over only after a successful read, so a failed load leaves
  // Flush's target as it was.
  PResult r = op->scheduler()->DeviceRead(op, device, address, bits_.data(), static_cast<uint32_t>(bits_.size()), 0);
  if (PFailed(r)) return r;
  device_ = device;
  address_ = address;
  // Bits past the volume's end say nothing; they are kept clear.
  for (uint64_t b = blocks_; b < bits_.size() * 8; ++b) bits_[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
  Recount();
  std::fill(dirty_.begin(), dirty_.end(), false);
  return kOk;
}

PResult OmfsBitmap::Flush(FsOperation* op, bool force) {
  if (!device_) return kFsNoDevice;
  PResult last = kOk;
  for (uint32_t p = 0; p < pieces(); ++p) {
    // A newly attached bitmap has no dirty flags, so only a forced flush writes its untouched
    // pieces.
    if (!force && !dirty_[p]) continue;
    PResult r = op->scheduler()->DeviceWrite(op, device_, address_ + uint64_t{kSector} * p, bits_.data() + kSector * p,
                                             kSector, 0);
    if (PFailed(r))
      last = r;
    else
      dirty_[p] = false;
  }
  return last;
}

PResult OmfsBitmap::SetRun(uint64_t first, uint64_t count, bool allocated) {
  // Comparing with blocks_ - first avoids overflow in first + count. With 1000 blocks, a run of 2
  // from 999 is refused.
  if (first >= blocks_ || count > blocks_ - first) return kFsNotMine;
  if (count == 0) return kOk;
  const uint64_t last = first + count - 1;
  const uint64_t c0 = first / cluster_;
  const uint64_t c1 = std::min(last / cluster_ + 1, clusters());
  uint64_t before = 0;
  // Only the touched clusters are counted, before and after the change: blocks 200..329 in
  // clusters of 64 touch clusters 3..5.
  for (uint64_t c = c0; c < c1; ++c) before += ClusterUsed(c);
  for (uint64_t b = first; b <= last; ++b) {
    const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
    const bool was = bits_[b / 8] & mask;
    // Skipping bits already in the wanted state keeps allocated_ exact and leaves their piece
    // clean.
    if (was == allocated) continue;
    if (allocated) {
      bits_[b / 8] |= mask;
      ++allocated_;
    } else {
      bits_[b / 8] &= static_cast<uint8_t>(~mask);
      --allocated_;
    }
    dirty_[b / (8 * kSector)] = true;
  }
  uint64_t after = 0;
  for (uint64_t c = c0; c < c1; ++c) after += ClusterUsed(c);
  used_clusters_ = used_clusters_ - before + after;
  return kOk;
}

PResult OmfsBitmap::FindRun(uint64_t wanted, uint64_t hint, uint32_t flags, uint64_t* first, uint64_t* count) const {
  if (wanted == 0) return kFsBadParameter;
  if (hint >= blocks_) hint = 0;
  const bool aligned = flags & kRunClusterAligned;
  uint64_t best_first = 0, best_len = 0, cur_first = 0, cur_len = 0;
  bool in_run = false;
  uint64_t b = hint;
  // One lap at most; a free run spanning the hint is seen as two separate parts.
  for (uint64_t scanned = 0; scanned < blocks_;) {
    if (b == blocks_) {  // a run does not continue across the wrap
      b = 0;
      in_run = false;
    }
    // Skipping a full word is allowed only outside a run, because the skip does not end one.
    if (!in_run && b % 32 == 0 && b + 32 <= blocks_ && Word(b / 32) == 0xFFFFFFFFu) {
      b += 32;
      scanned += 32;
      continue;
    }
    if (!Test(b)) {
      if (in_run) {
        ++cur_len;
      } else if (!aligned || b % cluster_ == 0) {
        in_run = true;
        cur_first = b;
        cur_len = 1;
      }
    } else {
      in_run = false;
    }
    // The strict comparison keeps the run met first among equals.
    if (in_run && cur_len > best_len) {
      best_first = cur_first;
      best_len = cur_len;
      if (best_len >= wanted) break;
    }
    ++b;
    ++scanned;
  }
  if (best_len == 0 || (!(flags & kRunAcceptShorter) && best_len < wanted)) return kFsNoSpace;
  if (aligned) best_len = best_len / cluster_ * cluster_;
  if (best_len == 0) return kFsNoSpace;
  *first = best_first;
  *count = std::min(best_len, wanted);
  return kOk;
}

PResult OmfsBitmap::Allocate(uint64_t wanted, uint64_t hint, uint32_t flags, uint64_t* first, uint64_t* count) {
  PResult r = FindRun(wanted, hint, flags, first, count);
  if (PFailed(r)) return r;
  // The run marked is *count long, which can be less than wanted; it reaches the device only with
  // a later Flush.
  return SetRun(*first, *count, true);
}

}  // namespace ostak::platform::omfs

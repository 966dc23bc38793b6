// A file's extent list in memory: mapping, assigning and freeing runs, and the spread over
// tables.
#include "platform/omfs/extent_list.h"

#include <algorithm>

namespace ostak::platform::omfs {

bool ExtentList::Valid() const {
  // The list must end in a hole, so even a file with no runs has one entry.
  if (entries_.empty() || entries_.back().start != kNone) return false;
  uint64_t total = 0;
  for (const Extent& e : entries_) {
    // Comparing with the room left, before adding, keeps total from wrapping around.
    if (e.count == 0 || e.count > kNone - total) return false;
    if (e.start != kNone && e.count > kNone - e.start) return false;  // a run past the last block
    total += e.count;
  }
  // The counts together cover exactly the blocks 0 to kNone - 1, which leaves Map no gap below
  // kNone.
  return total == kNone;
}

PResult ExtentList::Map(uint64_t file_block, ExtentMapping* out) const {
  uint64_t base = 0;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const Extent& e = entries_[i];
    // The subtraction cannot wrap: base only moves past an entry when file_block lies at or beyond
    // its end.
    if (file_block - base < e.count) {
      out->start = e.start == kNone ? kNone : e.start + (file_block - base);
      out->left = e.count - (file_block - base);
      out->index = i;
      return kOk;
    }
    base += e.count;
  }
  return kFsEndOfFile;
}

// Drops empty entries and joins neighbours in one pass, comparing each entry with the last one
// kept. Two runs join only when the second continues the first on disk: {50, 3} and {53, 4} become
// {50, 7}.
std::vector<Extent> NormalizedExtents(const std::vector<Extent>& in) {
  std::vector<Extent> out;
  out.reserve(in.size());
  for (const Extent& e : in) {
    if (e.count == 0) continue;
    if (!out.empty()) {
      Extent& p = out.back();
      const bool holes = p.start == kNone && e.start == kNone;
      const bool continues = p.start != kNone && e.start != kNone && p.start + p.count == e.start;
      if (holes || continues) {
        p.count += e.count;
        continue;
      }
    }
    out.push_back(e);
  }
  return out;
}

void ExtentList::Normalize() { entries_ = NormalizedExtents(entries_); }

PResult ExtentList::Assign(uint64_t file_block, uint64_t start, uint64_t n) {
  ExtentMapping m;
  // A start of kNone would read as a hole.
  if (n == 0 || start == kNone || n > kNone - start) return kFsBadParameter;
  // The whole range must lie in one hole; one that crosses into the next entry is refused with the
  // list unchanged.
  if (PFailed(Map(file_block, &m)) || m.start != kNone || m.left < n) return kFsBadParameter;
  const Extent hole = entries_[m.index];
  const uint64_t before = hole.count - m.left;
  // Taking 4 blocks at offset 3 of a 10-block hole gives pieces of 3, 4 and 3; Normalize drops
  // pieces of zero length.
  const Extent parts[3] = {{kNone, before}, {start, n}, {kNone, m.left - n}};
  entries_.erase(entries_.begin() + m.index);
  entries_.insert(entries_.begin() + m.index, std::begin(parts), std::end(parts));
  Normalize();
  return kOk;
}

PResult ExtentList::Unassign(uint64_t file_block, uint64_t n) {
  ExtentMapping m;
  if (n == 0) return kFsBadParameter;
  if (PFailed(Map(file_block, &m)) || m.start == kNone || m.left < n) return kFsBadParameter;
  const Extent run = entries_[m.index];
  const uint64_t before = run.count - m.left;
  // Freeing 4 blocks at offset 3 of {50, 10} leaves {50, 3}, a hole of 4 and {57, 3}.
  const Extent parts[3] = {{run.start, before}, {kNone, n}, {run.start + before + n, m.left - n}};
  entries_.erase(entries_.begin() + m.index);
  entries_.insert(entries_.begin() + m.index, std::begin(parts), std::end(parts));
  Normalize();
  return kOk;
}

std::vector<Extent> ExtentList::Runs() const {
  std::vector<Extent> runs;
  for (const Extent& e : entries_)
    if (e.start != kNone) runs.push_back(e);
  return runs;
}

uint32_t SpreadLimit(uint32_t capacity) {
  // Dividing before multiplying avoids 32-bit overflow. Capacity 100 gives min(98, 84 + 3) = 87.
  uint32_t limit = std::min(capacity >= 2 ? capacity - 2 : 0, capacity / 8 * 7 + capacity % 8 * 7 / 8);
  return std::max(limit, std::min(capacity, 1u));
}

std::vector<uint32_t> SpreadCounts(size_t entries, uint32_t entry_capacity, uint32_t continuation_capacity) {
  std::vector<uint32_t> counts;
  size_t left = entries;
  uint32_t limit = SpreadLimit(entry_capacity);
  // The entry block's table keeps at least its one entry; continuation tables take the rest.
  counts.push_back(static_cast<uint32_t>(std::min<size_t>(left, limit)));
  left -= counts.back();
  const uint32_t cont_limit = SpreadLimit(continuation_capacity);
  // A limit of 0 would never lower left, so the loop is skipped then.
  while (left > 0 && cont_limit > 0) {
    counts.push_back(static_cast<uint32_t>(std::min<size_t>(left, cont_limit)));
    left -= counts.back();
  }
  return counts;
}

}  // namespace ostak::platform::omfs

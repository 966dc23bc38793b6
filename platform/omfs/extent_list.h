// A file's extent list in memory: the entries of its entry block and continuation blocks in
// order, covering file blocks 0 to 2^64 - 2 with runs and holes. Mapping a file block, assigning
// a run of disk blocks into a hole (merging with the neighbouring run where it continues on disk),
// turning a run back into a hole, and the spread of a list over tables when it is stored.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/omfs/omfs_format.h"
#include "platform/result.h"

namespace ostak::platform::omfs {

struct ExtentMapping {
  uint64_t start = kNone;  // disk block of the file block, kNone for a hole
  uint64_t left = 0;       // blocks left in the entry from the file block on
  uint32_t index = 0;      // entry index in the list
};

class ExtentList {
 public:
  ExtentList() : entries_{Extent{kNone, kNone}} {}
  explicit ExtentList(std::vector<Extent> entries) : entries_(std::move(entries)) {}

  // Whether the counts add up to 2^64 - 1 (without overflow), no count is 0 and the last entry is
  // a hole.
  bool Valid() const;
  // kFsEndOfFile past the last entry.
  PResult Map(uint64_t file_block, ExtentMapping* out) const;
  // Places disk blocks [start, start + n) at file blocks [file_block, file_block + n), which must
  // lie inside one hole (else kFsBadParameter). Adjacent runs that continue each other on disk
  // become one entry.
  PResult Assign(uint64_t file_block, uint64_t start, uint64_t n);
  // Makes file blocks [file_block, file_block + n), which must lie inside one run, a hole again;
  // adjacent holes merge.
  PResult Unassign(uint64_t file_block, uint64_t n);
  // The disk runs of the list, in order.
  std::vector<Extent> Runs() const;

  const std::vector<Extent>& entries() const { return entries_; }

 private:
  void Normalize();
  std::vector<Extent> entries_;
};

// The entries without those of 0 blocks, neighbouring holes and runs that continue each other on
// disk joined into one entry.
std::vector<Extent> NormalizedExtents(const std::vector<Extent>& in);

// The most entries a table takes when a list is spread: capacity - 2 or 7/8 of the capacity,
// whichever is less, but at least 1.
uint32_t SpreadLimit(uint32_t capacity);
// The entry counts of the tables that hold `entries` entries when spread over the entry block's
// table and then continuation blocks.
std::vector<uint32_t> SpreadCounts(size_t entries, uint32_t entry_capacity, uint32_t continuation_capacity);

}  // namespace ostak::platform::omfs

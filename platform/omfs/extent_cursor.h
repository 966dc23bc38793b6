// A cursor over a file's extent list as it lies on disk: the table in the file's entry block,
// then the tables of its continuation blocks in chain order (read through the volume's cache,
// every chain walk bounded). It finds the entry holding a file block, places a newly allocated run
// into a hole in place (growing the run before it or merging with the run after it where the
// new run continues them on disk), and answers kFsTableFull when the table has no room. Changed
// tables are left dirty in the cache with a write-back that rebuilds their header and writes
// every mirror.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "platform/omfs/file_data.h"
#include "platform/omfs/meta_io.h"
#include "platform/omfs/omfs_format.h"
#include "platform/omfs/omfs_node.h"

namespace ostak::platform::omfs {

// Marks a metadata entry changed: its header is rebuilt and every mirror written when the cache
// writes it back (flush, owner sync or eviction).
void MarkMetaDirty(CacheEntry* entry, uint8_t type);

class ExtentCursor {
 public:
  ExtentCursor(FsOperation* op, OmfsVolume* vol, OmfsNode* node);
  ~ExtentCursor() { Reset(); }
  ExtentCursor(const ExtentCursor&) = delete;
  ExtentCursor& operator=(const ExtentCursor&) = delete;

  // Stands on the entry holding file block `block`; kFsEndOfFile past the last entry, kFsNotMine
  // for a chain that is damaged (a block of another file, a table that links back to itself or to
  // an earlier table of the chain, counts past 2^64 - 1).
  PResult Seek(uint64_t block);
  // Places disk blocks [start, start + n) at the cursor, which stands in a hole with at least n
  // blocks from it. kFsTableFull when the table cannot take the entries the change needs
  // (nothing changed then).
  PResult Assign(uint64_t start, uint64_t n);
  // Lets go of the continuation block held; the next Seek starts over.
  void Reset();

  Extent entry() const { return table().at(index_); }
  uint64_t offset() const { return offset_; }  // blocks into the entry
  uint64_t table_location() const { return location_; }

 private:
  ExtentTable table() const;
  PResult StartOver();
  PResult NextTable();
  // Grows the last run of the table before this one when the new run continues it.
  bool GrowPreviousTable(uint64_t start, uint64_t n, PResult* result);

  FsOperation* op_;
  OmfsVolume* vol_;
  OmfsNode* node_;
  CacheEntry* cont_ = nullptr;           // the continuation block held, or none at the entry block's table
  uint64_t location_ = 0;                // the current table's block
  uint64_t previous_ = kNone;            // the table before it
  uint64_t base_ = 0;                    // file block at the table's first entry
  std::unordered_set<uint64_t> walked_;  // the tables of this walk, against loops
  uint32_t index_ = 0;
  uint64_t entry_base_ = 0;  // file block at the current entry
  uint64_t offset_ = 0;
  bool positioned_ = false;
};

// The whole list, read from every table in order, and the continuation blocks that hold it;
// kFsNotMine for a chain that links back to a table already read.
PResult ReadExtentList(FsOperation* op, OmfsVolume* vol, OmfsNode* node, std::vector<Extent>* entries,
                       std::vector<uint64_t>* continuations);

// Reads the whole list and checks that no two of its blocks coincide: the entry block, the
// continuation blocks (with their mirrors) and every run lie inside the volume and apart. A list
// that fails maps some file positions onto blocks that other positions, or the list itself, also
// use: kFsNotMine.
PResult CheckExtentList(FsOperation* op, OmfsVolume* vol, OmfsNode* node, std::vector<Extent>* entries,
                        std::vector<uint64_t>* continuations);

// Stores the list afresh: the entry block's table and then new continuation blocks, each filled
// to SpreadLimit of its capacity, the new blocks written before the entry block that links them;
// the old continuation blocks are given back afterwards. With n > 0 the run [start, start + n)
// is first placed at file block `block` (in memory, so the new layout always has room for it).
// A failure before the entry block is written gives back the new blocks and that run.
PResult RespreadExtents(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t block, uint64_t start, uint64_t n);

}  // namespace ostak::platform::omfs

// File data of OMFS files: mapping file positions through the extent list of the entry block and
// its continuation blocks, reading and writing data between callers' buffers and the device
// (whole device blocks directly, partial blocks through the cache), allocating blocks for holes
// (Pop) with re-spreading of a full list into continuation blocks, and giving a file's blocks back
// (truncate). The driver's Read, Write, Pop, Remove, attribute 5, debug command 102 and cost hooks
// call these.
#pragma once

#include <cstdint>

#include "platform/omfs/omfs_node.h"

namespace ostak::platform::omfs {

// Handle mode bits of file data transfer.
constexpr uint32_t kModeDirectFlag = 0x400;  // handed to every device read and write
constexpr uint32_t kModeNoPop = 0x800;       // Write skips Pop: a hole answers kFsNoBlocks
constexpr PResult kFsNoBlocks = 0x80820003;
constexpr PResult kFsTableFull = 0x80820020;  // internal: an extent table has no room

// Reads at the handle's position, advancing it. kFsEndOfFile at or past the size.
PResult ReadFile(FsOperation* op, FsHandle* handle, void* buffer, uint32_t length, uint32_t* done);
// Writes at the handle's position (Pop first unless kModeNoPop), advancing it and growing the size.
PResult WriteFile(FsOperation* op, FsHandle* handle, const void* buffer, uint32_t length, uint32_t* done);
// Allocates blocks for the byte range without writing it; hint kNone for none.
PResult PopFile(FsOperation* op, FsHandle* handle, uint64_t position, uint64_t length, uint64_t hint, bool rounding);
// Maps a byte position: the device byte address (0 for a hole) and the bytes left in that extent.
// With wait false an exclusively locked node answers kFsNodeInUse.
PResult MapFilePosition(FsOperation* op, FsNode* node, uint64_t position, bool wait, uint64_t* address, uint64_t* left);
// Zeros the allocated bytes of [from, to), holes left as they are: what a size set past the end
// does first, so that blocks Pop allocated but nothing wrote read as zeros, not as old disk bytes.
PResult ZeroFileRange(FsOperation* op, FsNode* node, uint64_t from, uint64_t to);
// Gives back every data block and continuation block of the file (before its entry is removed);
// the caller holds the volume's change lock. A list that loops or names a block twice gives
// back nothing and answers kFsNotMine.
PResult TruncateFile(FsOperation* op, FsNode* node);
// Blocks the file holds: 1 for the entry block, the blocks of every run, 1 per continuation block.
PResult FileBlocksHeld(FsOperation* op, FsNode* node, uint64_t* blocks);

}  // namespace ostak::platform::omfs

// File data of OMFS files (not built yet: every entry answers kFsNotSupported).
#include "platform/omfs/file_data.h"

namespace ostak::platform::omfs {

PResult ReadFile(FsOperation*, FsHandle*, void*, uint32_t, uint32_t*) { return kFsNotSupported; }
PResult WriteFile(FsOperation*, FsHandle*, const void*, uint32_t, uint32_t*) { return kFsNotSupported; }
PResult PopFile(FsOperation*, FsHandle*, uint64_t, uint64_t, uint64_t, bool) { return kFsNotSupported; }
PResult MapFilePosition(FsOperation*, FsNode*, uint64_t, bool, uint64_t*, uint64_t*) { return kFsNotSupported; }
PResult TruncateFile(FsOperation*, FsNode*) { return kFsNotSupported; }
PResult FileBlocksHeld(FsOperation*, FsNode*, uint64_t*) { return kFsNotSupported; }

}  // namespace ostak::platform::omfs

// Volume-level OMFS work (not built yet: every entry answers kFsNotSupported).
#include "platform/omfs/volume_admin.h"

namespace ostak::platform::omfs {

PResult FormatVolume(FsOperation*, RBlockDevice*, uint64_t, uint64_t, uint32_t, const char*, const FormatRecord&) {
  return kFsNotSupported;
}
PResult ReadVolumeFormat(FsOperation*, RBlockDevice*, uint64_t, uint64_t, uint32_t*, char*, FormatRecord*) {
  return kFsNotSupported;
}
PResult ResizeVolume(FsOperation*, RBlockDevice*, uint64_t, uint64_t) { return kFsNotSupported; }
PResult DebugVolume(FsOperation*, FsHandle*, uint32_t, void*, size_t) { return kFsNotSupported; }
PResult CheckVolume(FsOperation*, OmfsVolume*, IProgressSink*) { return kFsNotSupported; }

}  // namespace ostak::platform::omfs

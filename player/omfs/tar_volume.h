// A firmware package of the OMFS-disk players, a GNU tar archive held in memory, as a read-only
// volume: its members are files and directories the tree copier and OpenVolumeFile can read.
//
// Only the GNU header form ("ustar  " NUL at offset 257) is recognised. The scan skips every
// block that begins with a zero byte up to the end of the bytes (there is no end-of-archive
// marker test) and a later member replaces an earlier one of the same path. Members are read in
// place: the volume and every object it opens point into the caller's bytes, which the caller
// keeps alive and unchanged until the last of them is gone.
//
// Member names: one trailing "/" and one leading "./" are dropped, "." is the root. Members are
// skipped (with a trace) when their name begins with "/" or holds an empty, "." or ".." component,
// and when their data runs past the end of the bytes (the scan ends there). A member whose
// parent directory has no member of its own can be opened but is listed by no directory.
// Paths given to the volume may use "\" for "/" and may begin with one "/".
#pragma once

#include <cstdint>
#include <memory>

#include "core/stream.h"
#include "player/omfs/volume.h"

namespace ostak {

// 0 when the 8 bytes at offset 257 are "ustar  " NUL; 1 when they differ or the stream ends
// before them; E_END_OF_FILE when the stream cannot be positioned there; another failure of the
// stream as it came. The stream is positioned back at 0 in every case.
HRESULT IsTarArchive(ISeekableStream* stream);

// Scans the archive in data[0, length) into a read-only volume (see above). E_OUTOFMEMORY.
HRESULT CreateTarVolume(const void* data, uint64_t length, std::unique_ptr<IVolume>* out);

}  // namespace ostak

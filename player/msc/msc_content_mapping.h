// The rules that map a mass-storage player's content database to the files on its drives:
// where a new track or playlist is stored (naming patterns, extension, unique names), which
// attributes of a record callers see, and how a record becomes the file bag a channel hands out.
//
// Paths are the library's Windows-form paths in the "ANSI" code page, which is UTF-8 on this
// host, so names in any script survive the trip between bags, records and the drives.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/attribute_bag.h"

namespace ostak {

// The default naming patterns (codes of ExpandTrackFileName): tracks (type "tune") and
// playlists (type "playlist").
inline constexpr const char* kMscTrackPattern = "Music\\%T\\%-%N";
inline constexpr const char* kMscPlaylistPattern = "Music\\%N";
// The longest file or folder name the players' file system and the host take, in UTF-8 bytes.
inline constexpr size_t kMscNameBytes = 255;
// Whole paths stay under the library's path limit (kMaxPath); folders that would leave a file
// name less than this many bytes are cut.
inline constexpr size_t kMscMinNameRoom = 64;
// The names of a track and a playlist whose title leaves no file name (only dots or blanks).
inline constexpr const char* kMscUnnamedTrack = "Track";
inline constexpr const char* kMscUnnamedPlaylist = "Playlist";

// The attribute names copied between a caller's bag and a database record (18 names).
const std::set<std::string>& MscTrackAttributeNames();

// The path (without extension) and extension at which a new item goes on the drive, before any
// file is made: "X:\" followed by the expanded pattern ("file_format", else the default of the
// item's "type"); when that names no file, the file name (without its extension) of the item's
// "path" takes its place. Extension: "." and the codec's extension for a "tune", ".m3u" for a
// "playlist", none otherwise. Every part below the root must be a plain name: a pattern with a
// ".." or "." part, a drive letter or another colon is refused with
// HResultFromWin32(ERROR_INVALID_NAME), as is a plan that names no file; empty parts (doubled or
// leading separators) are dropped, so nothing can place a file outside the drive's root.
// Names are cut in whole UTF-8 characters to kMscNameBytes and the whole path to under kMaxPath
// (the file name keeps its extension and room for CreateUniqueFile's "_NN"; folders that leave
// it less than kMscMinNameRoom bytes are cut first); a tune or playlist whose pattern and path leave no file
// name is named kMscUnnamedTrack or kMscUnnamedPlaylist.
// E_INVALIDARG for a drive letter outside A-Z (either case).
HRESULT MscPlanItemPath(const AttributeBagHolder& item, char drive_letter, std::string* base, std::string* extension);

// Renames the finished temporary file `temp` (on the same drive) into the place of a new item:
// MscPlanItemPath, its folders made, then base + extension or the first free numbered name, as
// CreateUniqueFile chooses, taken by a rename that never replaces a file. *path is the final
// path. On failure the temporary file stays where it is, for the caller to remove.
HRESULT MscPlaceNewFile(const std::string& temp, std::string* path, const AttributeBagHolder& item, char drive_letter);

// Chooses the full path of a new item on the drive as MscStoreItemAsFile does, but makes
// nothing at it: the caller writes the file through a temporary beside it renamed into place
// without replacing a file (a name taken meanwhile fails with EEXIST), so an interrupted write
// leaves only the temporary, never an empty file under the name.
HRESULT MscChooseNewItemPath(std::string* path, const AttributeBagHolder& item, char drive_letter);

// Chooses and claims the full path of a new item on the drive: MscPlanItemPath, its folders
// made (CreateDirectoryPath), then CreateUniqueFile. On success the file exists, empty, and
// belongs to the caller, who writes it or renames its data over it (ReplaceFile).
HRESULT MscStoreItemAsFile(std::string* path, const AttributeBagHolder& item, char drive_letter);

// Claims base + extension, else the first free one of base_01 + extension ... base_99 +
// extension, by creating the file exclusively (O_EXCL), so two writers can never be handed the
// same name; names are compared without regard to ASCII case, as on the players' FAT volumes.
// *base becomes the claimed path. When all 100 names are taken: *base empty, E_NOTIMPL. A failure
// other than an existing name is answered in the errno form and leaves *base as it was.
HRESULT CreateUniqueFile(std::string* base, const std::string& extension);

// Turns a content-database record of type "tune" or "playlist" into a file bag (others give
// false and touch nothing): the record's attributes named by MscTrackAttributeNames, "name" and
// "path" = the record's "path", "flags" = ";autosync;" when its "options" has bit 0x400, else
// the empty list ";". *storage_index = the position of the first root ("X:\") whose drive
// letter equals the path's, in either case; false when none does (the bag is filled anyway).
bool MscItemToFileInfo(IAttributeSet* record, const std::vector<std::string>& roots, uint16_t* storage_index,
                       AttributeBagHolder* file);

}  // namespace ostak

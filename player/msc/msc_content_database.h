// The content database of a mass-storage player: the music library's FileSource over its
// drives, opened by the device on its first OpenChannel and shared by all its channels. The
// device uses it through this small interface (the drive-letter rewrite when the player's
// drives came back under other letters); the content operations reach the FileSource.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/result.h"
#include "transport/scsi/msc_description.h"

namespace ostak {

class FileSource;

class MscContentDatabase {
 public:
  virtual ~MscContentDatabase() = default;
  // True while the music database behind this object is open.
  virtual bool IsOpen() const = 0;
  // The music library's database of the player's files (not owned); null for stand-ins.
  virtual FileSource* GetFileSource() { return nullptr; }
  // Rewrites every stored path whose drive letter is a key of the map to the mapped letter.
  virtual HRESULT RewriteDriveLetters(const std::map<char, char>& old_to_new) = 0;
};

// Opens the content database over "X:\" of every drive of the player, in drive order, kept in
// `cache_path` when that is not empty (FileSource options 0x0A), else in a temporary database
// (options 0x5A). On success *database holds the database; on failure the cache file is gone.
HRESULT OpenMscContentDatabase(const MscDeviceDescription& description, const std::string& cache_path,
                               std::unique_ptr<MscContentDatabase>* database);

// Tests: replaces the opener (an empty function restores the built-in one).
using MscContentDatabaseOpener = std::function<HRESULT(const MscDeviceDescription&, const std::string& cache_path,
                                                       std::unique_ptr<MscContentDatabase>*)>;
void SetMscContentDatabaseOpenerForTesting(MscContentDatabaseOpener opener);

}  // namespace ostak

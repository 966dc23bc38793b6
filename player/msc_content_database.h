// The content database of a mass-storage player: the database of the music files on its
// drives, opened by the device on its first OpenChannel and shared by all its channels. This
// is the seam between the device and the music library: OpenMscContentDatabase builds it over
// the player's drive roots, and the device uses it only through this small interface (the
// drive-letter rewrite when the player's drives got other letters).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/result.h"
#include "transport/msc_description.h"

namespace ostak {

class MscContentDatabase {
 public:
  virtual ~MscContentDatabase() = default;
  // True when a music database stands behind this object; false for the stand-in that opens
  // nothing (a build without the music library).
  virtual bool IsOpen() const = 0;
  // Rewrites every stored path whose drive letter is a key of the map to the mapped letter.
  virtual HRESULT RewriteDriveLetters(const std::map<char, char>& old_to_new) = 0;
};

// Options of the database: with a cache file, and without one.
constexpr uint32_t kMscDatabaseOptionsWithCache = 0x0A;
constexpr uint32_t kMscDatabaseOptionsNoCache = 0x5A;

// Opens the content database over "X:\" of every drive of the player, in drive order, kept in
// `cache_path` when that is not empty. On success *database holds the database.
HRESULT OpenMscContentDatabase(const MscDeviceDescription& description, const std::string& cache_path,
                               std::unique_ptr<MscContentDatabase>* database);

// Tests: replaces the opener (an empty function restores the built-in one).
using MscContentDatabaseOpener = std::function<HRESULT(const MscDeviceDescription&, const std::string& cache_path,
                                                       std::unique_ptr<MscContentDatabase>*)>;
void SetMscContentDatabaseOpenerForTesting(MscContentDatabaseOpener opener);

}  // namespace ostak

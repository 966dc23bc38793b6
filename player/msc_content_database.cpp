// The content database seam of the mass-storage device (see msc_content_database.h). This
// build carries no music library, so the built-in opener hands out a stand-in that opens
// nothing and says so in the trace; the device and its channels work on without it.
#include "player/msc_content_database.h"

#include <mutex>
#include <new>

#include "core/trace.h"

namespace ostak {

namespace {

class UnopenedContentDatabase : public MscContentDatabase {
 public:
  bool IsOpen() const override { return false; }
  HRESULT RewriteDriveLetters(const std::map<char, char>&) override { return S_OK; }  // no stored paths
};

std::mutex g_opener_mutex;
MscContentDatabaseOpener g_opener;  // guarded by g_opener_mutex

HRESULT OpenWithoutMusicLibrary(const MscDeviceDescription& description, const std::string& cache_path,
                                std::unique_ptr<MscContentDatabase>* database) {
  std::unique_ptr<MscContentDatabase> made(new (std::nothrow) UnopenedContentDatabase());
  if (!made) return E_OUTOFMEMORY;
  OSTAK_TRACE("content database of player %s (%s) not opened: the music library is not part of this build%s%s\n",
              description.FormatIdentity().c_str(), description.GetProduct().c_str(),
              cache_path.empty() ? "" : "; cache file ", cache_path.c_str());
  *database = std::move(made);
  return S_OK;
}

}  // namespace

HRESULT OpenMscContentDatabase(const MscDeviceDescription& description, const std::string& cache_path,
                               std::unique_ptr<MscContentDatabase>* database) {
  if (database == nullptr) return E_INVALIDARG;
  database->reset();
  MscContentDatabaseOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    opener = g_opener;
  }
  const HRESULT r =
      opener ? opener(description, cache_path, database) : OpenWithoutMusicLibrary(description, cache_path, database);
  if (Failed(r)) database->reset();
  return r;
}

void SetMscContentDatabaseOpenerForTesting(MscContentDatabaseOpener opener) {
  std::lock_guard<std::mutex> lock(g_opener_mutex);
  g_opener = std::move(opener);
}

}  // namespace ostak

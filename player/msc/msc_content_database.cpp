// The content database of the mass-storage device (see msc_content_database.h): a FileSource of
// the music library over the player's drives, in the cache file when one is given, else in a
// temporary database.
#include "player/msc/msc_content_database.h"

#include <mutex>
#include <new>
#include <vector>

#include "core/trace.h"
#include "db/database.h"
#include "media/file_source.h"

namespace ostak {

namespace {

// The music library's FileSource over the player's drive roots.
class FileSourceContentDatabase : public MscContentDatabase {
 public:
  explicit FileSourceContentDatabase(std::unique_ptr<FileSource> source) : source_(std::move(source)) {}
  bool IsOpen() const override { return source_ && source_->IsOpen(); }
  FileSource* GetFileSource() override { return source_.get(); }

  // Looks each record's first path character up once in the map, so a swap works in a single pass:
  // with {E→F, F→E}, "E:\Music\a.mp3" becomes "F:\Music\a.mp3" and is not mapped back. An empty
  // map returns before the lock is taken.
  HRESULT RewriteDriveLetters(const std::map<char, char>& old_to_new) override {
    if (old_to_new.empty()) return S_OK;
    // The paths move with their drives: nothing is written back to the files.
    source_->Lock();
    source_->SetFlag(false);
    RefPtr<IQuery> query;
    HRESULT r = source_->GetDatabase()->CreateQuery(&query);
    RefPtr<IAttributeSet> records;
    if (Succeeded(r)) r = query->Execute(&records);
    uint32_t moved = 0;
    while (Succeeded(r) && records && !records->IsAtEnd()) {
      std::string path = records->GetString("path");
      // The empty check comes first because path[0] is used as the key; a record without a path is
      // passed over unchanged.
      const auto it = path.empty() ? old_to_new.end() : old_to_new.find(path[0]);
      if (it != old_to_new.end()) {
        path[0] = it->second;
        records->SetString("path", path);
        const HRESULT committed = records->Commit();
        // A failed commit goes into r, which skips MoveNext and ends the loop, yet the flag, Sync
        // and Unlock steps below still run.
        if (Failed(committed)) r = committed;
        ++moved;
      }
      if (Succeeded(r)) r = records->MoveNext();
      // S_FALSE counts as success, so the loop condition alone would not stop on it.
      if (r == S_FALSE) break;
    }
    source_->SetFlag(true);
    const HRESULT synced = source_->Sync();
    source_->Unlock();
    if (moved) OSTAK_TRACE("%u stored paths moved to the drives' new letters\n", moved);
    // A failure from the query or the loop takes precedence over the result of Sync.
    return Failed(r) ? r : synced;
  }

 private:
  std::unique_ptr<FileSource> source_;
};

std::mutex g_opener_mutex;
MscContentDatabaseOpener g_opener;  // guarded by g_opener_mutex

HRESULT OpenFileSource(const MscDeviceDescription& description, const std::string& cache_path,
                       std::unique_ptr<MscContentDatabase>* database) {
  std::vector<std::string> roots;
  for (const MscDriveRecord& drive : description.GetDrives()) roots.push_back(drive.FormatDriveRoot());
  std::unique_ptr<FileSource> source;
  const HRESULT r = OpenPlayerContentDatabase(roots, cache_path, &source);
  if (Failed(r)) {
    OSTAK_TRACE("content database of player %s not opened: 0x%08X\n", description.FormatIdentity().c_str(),
                static_cast<uint32_t>(r));
    return r;
  }
  // The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of an exception.
  std::unique_ptr<MscContentDatabase> made(new (std::nothrow) FileSourceContentDatabase(std::move(source)));
  if (!made) return E_OUTOFMEMORY;
  *database = std::move(made);
  return r;
}

}  // namespace

HRESULT OpenMscContentDatabase(const MscDeviceDescription& description, const std::string& cache_path,
                               std::unique_ptr<MscContentDatabase>* database) {
  if (database == nullptr) return E_INVALIDARG;
  // Cleared before opening, so the caller's previous database is released even if the open then
  // fails.
  database->reset();
  MscContentDatabaseOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    // Copied so that the opener runs without the mutex: a slow open blocks nobody, and a
    // replacement made meanwhile cannot destroy the function being run.
    opener = g_opener;
  }
  const HRESULT r =
      opener ? opener(description, cache_path, database) : OpenFileSource(description, cache_path, database);
  // An opener may have filled the pointer before failing; callers get null with every failure.
  if (Failed(r)) database->reset();
  return r;
}

void SetMscContentDatabaseOpenerForTesting(MscContentDatabaseOpener opener) {
  std::lock_guard<std::mutex> lock(g_opener_mutex);
  g_opener = std::move(opener);
}

}  // namespace ostak

// IMediaSource, a database of media records offered to the rest of the library (the music file
// database of a folder or of a player's drives), and IMediaSourceListener, through which the
// device side hears of changed, deleted, added and changed-playlist records.
#pragma once

#include <cstdint>
#include <string>

#include "core/object.h"
#include "core/result.h"

namespace ostak {

class FileSourceDatabase;
class FileSourceLookup;

// Implemented by the device side; called on the committing or deleting thread.
class IMediaSourceListener : public IObject {
 public:
  virtual void OnRecordChanged(uint32_t fid) = 0;
  virtual void OnRecordDeleted(uint32_t fid) = 0;
  virtual void OnRecordAdded(uint32_t fid) = 0;
  virtual void OnPlaylistChanged(uint32_t fid) = 0;
};

// Owned by its creator and deleted through its virtual destructor.
class IMediaSource : public IObject {
 public:
  virtual std::string GetName() = 0;
  // The source's database view; no ownership passes.
  virtual FileSourceDatabase* GetDatabase() = 0;
  virtual FileSourceLookup* GetLookup() = 0;
  // True when the source keeps folder or playlist records (option bits 0x01, 0x02, 0x04).
  virtual bool TestOptionBits() = 0;
  // Room left for a playlist name so that its file path stays within the path limit.
  virtual int32_t GetPlaylistNameRoom() = 0;
  // Appends the listener (not owned, no duplicate check).
  virtual void AddListener(IMediaSourceListener* listener) = 0;
  // Removes every occurrence of the listener.
  virtual void RemoveListener(IMediaSourceListener* listener) = 0;
  // Lock enters the database lock; while the calling thread holds it, its commits and deletes
  // are not written back to the files. Unlock ends that. Calls nest.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual HRESULT Sync() = 0;
  // The database's flush-on-commit flag.
  virtual void SetFlag(bool flush_on_commit) = 0;
};

}  // namespace ostak

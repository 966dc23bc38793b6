// The OMFS-disk player channel's content slots (see kel_channel_lunde.h): the player's music
// index "var/smalldb", loaded into memory through a transient local file and written back on
// Commit through "var/smalldbtemp" renamed over it; and the files, each at a path made from its
// fid with its attributes beside it in a profile file (fid | 1). An upload goes to a temporary
// name first and is renamed into place once it is whole and entered in the index.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "core/attribute_bag.h"
#include "core/collation.h"
#include "core/file_stream.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"
#include "media/attribute_copy.h"
#include "player/fid_list.h"
#include "player/omfs/attribute_text.h"
#include "player/omfs/kel_channel_lunde.h"
#include "player/omfs/lunde_file_writer.h"
#include "player/playlist_reconciler.h"
#include "player/storage_allocator.h"

namespace ostak {
namespace {

// Every path that ends in a rename has its temporary name on the same volume: kDatabaseTempPath
// beside kDatabasePath, the two upload names under "/fids0" with the files they become.
const char kDatabasePath[] = "var/smalldb";
const char kDatabaseTempPath[] = "var/smalldbtemp";
const char kUploadPath[] = "/fids0/newfid0";
const char kProfileTempPath[] = "/fids0/newfid1";
const char kLocalPrefix[] = "ostak_mscdb";
constexpr uint32_t kCopyBuffer = 65536;
constexpr uint32_t kLocalFlags = kFileWrite | kFileCreate | kFileTruncate;  // 0x26
constexpr uint32_t kLocalMode = 420;
// Length in bytes that the "profile" field of a row is brought to by RestoreRow and
// UpdateDatabase.
constexpr uint32_t kProfileSize = 40;
// Truncation matters as much as creation: a longer leftover at a temporary name would otherwise
// keep its tail behind the new bytes.
constexpr uint32_t kWriteNew = kOpenVolumeReadWriteCreate | kOpenVolumeTruncate;

// A fid of the players' scheme names a file; the low nibble is the profile's and others'.
bool IsFileFid(uint32_t fid) { return fid >= kRootPlaylistFid && (fid & 0xF) == 0; }

// Only the name is wanted, so the descriptor is closed at once and the file is opened again by
// path later. It stays on the local disk, and the caller must remove it.
HRESULT NewLocalFile(std::string* path) {
  int fd = -1;
  const HRESULT r = CreateTempFile(kLocalPrefix, &fd, path);
  if (Succeeded(r)) close(fd);
  return r;
}

}  // namespace

// The upper bits choose the directory and the low 12 bits the name: fid 0x1230 gives
// "/fids0/_00001/230", and its profile, 0x1231, gives "/fids0/_00001/231". AccountForFiles parses
// these names back into fids, so the two formats must change together.
std::string KelChannelLunde::FidPath(uint32_t fid) {
  char path[32];
  std::snprintf(path, sizeof(path), "/fids0/_%05x/%03x", fid >> 12, fid & 0xFFF);
  return path;
}

// Opening with kVolumeCreate does the creating; the directory object itself is not used. "/fids0"
// comes first because the group directory is made inside it.
HRESULT KelChannelLunde::MakeFidDirectory(uint32_t fid) {
  if (!volume_) return E_FAIL;
  char path[32];
  std::snprintf(path, sizeof(path), "/fids0/_%05x", fid >> 12);
  RefPtr<IVolumeDirectory> dir;
  HRESULT r = volume_->OpenDirectory("/fids0", kVolumeCreate, &dir);
  if (Succeeded(r)) r = volume_->OpenDirectory(path, kVolumeCreate, &dir);
  return r;
}

// Throws away changes that were never committed, since dirty_ is cleared without a write. Call
// Commit first where they matter.
void KelChannelLunde::DropDatabase() {
  database_.reset();
  if (!local_database_path_.empty()) RemoveFile(local_database_path_);
  local_database_path_.clear();
  dirty_ = false;
}

// ---- the database -----------------------------------------------------------------------------

HRESULT KelChannelLunde::ReadDatabase() {
  // The table goes from the volume to a local file and from there into memory. database_ is set
  // only after a complete load, so a failed read leaves it empty and EnsureDatabase can go on to
  // the rebuild.
  HRESULT r = NewLocalFile(&local_database_path_);
  if (Failed(r)) return r;
  std::unique_ptr<ISeekableStream> in;
  r = OpenVolumeFile(volume_.get(), kDatabasePath, kOpenVolumeRead, &in);
  if (Succeeded(r)) {
    FileStream local;
    r = local.Open(local_database_path_, kLocalFlags, kLocalMode);
    if (Succeeded(r)) r = CopyStream(in.get(), &local, kCopyBuffer);
    // Close can fail where the writes did not, so its result counts too; an earlier error takes
    // precedence.
    const HRESULT closed = local.Close();
    if (Succeeded(r)) r = closed;
  }
  in.reset();
  dirty_ = false;
  if (Succeeded(r)) {
    auto table = std::unique_ptr<ColumnTable>(new (std::nothrow) ColumnTable(8, 3));
    FileStream local;
    if (!table) r = E_OUTOFMEMORY;
    if (Succeeded(r)) r = local.Open(local_database_path_, kFileRead, kLocalMode);
    if (Succeeded(r)) r = table->Load(&local, false);
    if (Succeeded(r)) {
      // The comparison is set after Load because the column's position comes from the loaded
      // table. A table without an "artist" column is accepted as it is.
      const int32_t artist = table->FindColumn("artist");
      if (artist >= 0) table->SetColumnCompare(artist, &CompareTitles);
      database_ = std::move(table);
    }
  }
  // Reached on success and failure alike, so a failed load does not leave the local copy behind.
  const HRESULT removed = RemoveFile(local_database_path_);
  local_database_path_.clear();
  if (Failed(removed)) {
    OSTAK_TRACE("Failed to delete temporary database file: 0x%08x\n", static_cast<uint32_t>(removed));
    return Failed(r) ? r : removed;
  }
  return r;
}

// The gate that content operations pass before they touch database_ or volume_. It returns at once
// when the table is loaded, so AccountForFiles runs once per load and not once per call. If the
// first read fails, the player is asked a single time to rebuild its index, and the second read
// decides the result.
HRESULT KelChannelLunde::EnsureDatabase() {
  if (database_) return S_OK;
  HRESULT r = OpenFileSystem();
  if (Failed(r)) return r;
  r = ReadDatabase();
  if (Succeeded(r)) {
    AccountForFiles();
    return r;
  }
  OSTAK_TRACE("Database not available on disk.\n");
  // The volume is closed before the player rebuilds and opened again afterwards, so the second
  // ReadDatabase works on a fresh mount and not on one from before the rebuild.
  CloseFileSystem();
  r = EnsureBlockIo();
  if (Succeeded(r)) r = io_->RebuildDatabase();
  if (Succeeded(r)) r = OpenFileSystem();
  if (Succeeded(r)) r = ReadDatabase();
  if (Failed(r)) OSTAK_TRACE("Failed to persuade player to build database for us: 0x%08x\n", static_cast<uint32_t>(r));
  if (Succeeded(r)) AccountForFiles();
  return r;
}

// The database on the disk is the one of the last Commit; a session that ended without one
// (killed, or the player pulled) leaves files without rows, rows without files and half-made
// uploads. Each is put right here, in memory (the next Commit writes it): a file with its
// profile gets its row back from the profile, a file without one goes, as does a profile
// without its file, a row whose file is gone and an unfinished upload. So the listing names
// every file on the disk, the disk's space comes back, and no fid is handed out over a file.
void KelChannelLunde::AccountForFiles() {
  if (!database_ || !volume_) return;
  // Results are ignored because these names are normally absent. This also means the function must
  // not run while an upload is under way.
  for (const char* upload : {kUploadPath, kProfileTempPath, LundeFileWriter::kUploadPath}) volume_->Remove(upload);

  // The names under "/fids0/_xxxxx", by group; a group that cannot be read is left alone.
  RefPtr<IVolumeDirectory> top;
  // Without the listing every row would look as if its file were gone, so nothing is repaired.
  if (Failed(volume_->OpenDirectory("/fids0", kVolumeRead, &top))) return;
  std::map<uint32_t, std::set<uint32_t>> groups;  // fid >> 12 -> the low 12 bits present
  // Kept apart from groups, because a directory that is missing means its files are gone, while
  // one that failed to open says nothing about them. Rows in the latter are not dropped.
  std::set<uint32_t> unreadable;
  for (std::string name; Succeeded(top->ReadDir(&name));) {
    unsigned group = 0;
    char end = 0;
    // The trailing %c catches a character left over after the hex digits: "_00001" converts one
    // item and is taken as group 1, "_0001g" converts two and is skipped. The three-digit names
    // below are tested the same way.
    if (name.size() != 6 || std::sscanf(name.c_str(), "_%5x%c", &group, &end) != 1) continue;
    RefPtr<IVolumeDirectory> dir;
    if (Failed(volume_->OpenDirectory("/fids0/" + name, kVolumeRead, &dir))) {
      unreadable.insert(group);
      continue;
    }
    std::set<uint32_t>& present = groups[group];
    for (std::string entry; Succeeded(dir->ReadDir(&entry));) {
      unsigned low = 0;
      if (entry.size() == 3 && std::sscanf(entry.c_str(), "%3x%c", &low, &end) == 1) present.insert(low);
    }
  }
  // Answers from the names collected above, not from the disk as it is now. A file removed further
  // down still counts as present, so when the loop reaches its profile, which went with it, it
  // does not try to remove that again.
  const auto on_disk = [&](uint32_t fid) {
    const auto it = groups.find(fid >> 12);
    return it != groups.end() && it->second.count(fid & 0xFFF) != 0;
  };

  // Rows without their files.
  std::set<uint32_t> recorded;
  std::vector<uint32_t> orphan_rows;
  {
    RefPtr<IQuery> query;
    RefPtr<IAttributeSet> rows;
    HRESULT r = database_->CreateQuery(&query);
    if (Succeeded(r)) r = query->Execute(&rows);
    // An incomplete set of recorded fids would make files that do have rows look unrecorded, and
    // those would be restored twice or removed.
    if (Failed(r)) return;
    for (; rows && !rows->IsAtEnd(); rows->MoveNext()) {
      const uint32_t fid = static_cast<uint32_t>(rows->GetInt("fid"));
      recorded.insert(fid);
      // The root playlist is exempt because UpdateDatabase can create its row through
      // UpdateFileInfo, which writes no file.
      if (IsFileFid(fid) && fid != kRootPlaylistFid && !unreadable.count(fid >> 12) && !on_disk(fid)) {
        orphan_rows.push_back(fid);
      }
    }
  }
  uint32_t dropped = 0, restored = 0, removed = 0;
  // Rows are deleted only after the walk has ended, so the query's result is not changed while it
  // is being read.
  for (uint32_t fid : orphan_rows) {
    if (Succeeded(RemoveRow(fid))) ++dropped;
  }

  // Files without rows, and profiles without files.
  for (const auto& [group, present] : groups) {
    for (uint32_t low : present) {
      const uint32_t fid = group << 12 | low;
      // Low nibble 0 is a file and 1 its profile; other values are left untouched. With 0x820 and
      // 0x821 present and no row, the row is restored; 0x840 without 0x841 is removed; 0x851
      // without 0x850 is removed as a stray profile.
      if ((fid & 0xF) == 0) {
        if (!IsFileFid(fid) || recorded.count(fid)) continue;
        if (on_disk(fid | 1) && Succeeded(RestoreRow(fid))) {
          ++restored;
        } else if (Succeeded(volume_->Remove(FidPath(fid)))) {
          volume_->Remove(FidPath(fid | 1));
          ++removed;
        }
      } else if ((fid & 0xF) == 1 && !on_disk(fid & ~0xFu)) {
        volume_->Remove(FidPath(fid));
      }
    }
  }
  if (dropped || restored || removed) {
    OSTAK_TRACE(
        "disk left by an uncommitted session: %u rows restored from profiles, %u files without a record "
        "removed, %u records without a file dropped\n",
        restored, removed, dropped);
  }
}

// Rebuilds one row from the profile text and, for a playlist, from the file's own bytes. Any
// failure returned here makes AccountForFiles remove the file and its profile, so a new check
// added here also decides what is deleted.
HRESULT KelChannelLunde::RestoreRow(uint32_t fid) {
  std::unique_ptr<ISeekableStream> in;
  HRESULT r = OpenVolumeFile(volume_.get(), FidPath(fid | 1), kOpenVolumeRead, &in);
  StringStream text;
  if (Succeeded(r)) r = CopyStream(in.get(), &text, kCopyBuffer);
  in.reset();
  RefPtr<IAttributeSet> bag;
  if (Succeeded(r)) r = AttributeBag::Create(&bag);
  if (Succeeded(r)) r = bag->Clear();
  if (Succeeded(r)) r = ParseAttributeText(text.content(), '=', '\n', bag.get());
  if (Failed(r)) return r;
  // A profile that names another fid, or no type, is not this file's.
  if (static_cast<uint32_t>(bag->GetInt("fid")) != fid || bag->GetString("type").empty()) return E_CORRUPT_DATA;
  // Stays empty for anything but a playlist, and is then stored as an empty value.
  std::string members;
  if (bag->GetString("type") == "playlist") {
    // A playlist's file holds its members; one too large for a playlist is not restored.
    r = OpenVolumeFile(volume_.get(), FidPath(fid), kOpenVolumeRead, &in);
    uint64_t size = 0;
    if (Succeeded(r)) r = in->GetSize(&size);
    // Checked before the copy, because the whole content is read into memory.
    if (Succeeded(r) && size > kMaxDatabaseData) r = E_CORRUPT_DATA;
    StringStream content;
    if (Succeeded(r)) r = CopyStream(in.get(), &content, kCopyBuffer);
    if (Failed(r)) return r;
    members = content.TakeContent();
  }
  RefPtr<IAttributeSet> row;
  r = database_->CreateRecord(&row);
  if (Succeeded(r)) r = row->Clear();
  if (Succeeded(r)) r = CopyAttributes(row, bag);
  if (Succeeded(r)) r = row->SetBinary("playlist", members.data(), static_cast<int32_t>(members.size()));
  if (r == E_NOT_FOUND) r = S_OK;
  if (Succeeded(r)) {
    // The profile text does not supply this field's bytes, so a restored row starts with zeros at
    // the full length.
    const std::string profile(kProfileSize, '\0');
    r = row->SetBinary("profile", profile.data(), static_cast<int32_t>(profile.size()));
    if (r == E_NOT_FOUND) r = S_OK;
  }
  if (Succeeded(r)) r = row->Commit();
  if (Succeeded(r)) dirty_ = true;
  return r;
}

// Saves the table to a local file, copies that to the volume and renames it into place. A nonzero
// keep leaves the file system open; zero closes it, even when there was nothing to write.
HRESULT KelChannelLunde::Commit(uint32_t keep) {
  if (!dirty_ || !database_ || !volume_) return keep ? S_OK : CloseFileSystem();
  HRESULT r = NewLocalFile(&local_database_path_);
  if (Failed(r)) return r;
  {
    FileStream local;
    r = local.Open(local_database_path_, kLocalFlags, kLocalMode);
    if (Succeeded(r)) r = database_->Compact(nullptr);
    if (Succeeded(r)) r = database_->Save(&local);
    const HRESULT closed = local.Close();
    if (Succeeded(r)) r = closed;
  }
  if (Succeeded(r)) {
    // The new database is written whole beside the old one, then renamed over it: the old one
    // stays until the new one is complete.
    std::unique_ptr<ISeekableStream> out;
    r = OpenVolumeFile(volume_.get(), kDatabaseTempPath, kWriteNew, &out);
    if (Succeeded(r)) {
      FileStream local;
      r = local.Open(local_database_path_, kFileRead, kLocalMode);
      if (Succeeded(r)) r = CopyStream(&local, out.get(), kCopyBuffer);
      // Flushed and closed before the rename, so the name kDatabasePath never refers to a file
      // with writes still pending in this stream.
      if (Succeeded(r)) r = out->Flush();
      out.reset();
      // Rename takes the destination first and the source second, here and in the other calls.
      if (Succeeded(r)) r = volume_->Rename(kDatabasePath, kDatabaseTempPath);
      if (Failed(r)) volume_->Remove(kDatabaseTempPath);
    }
    // Cleared only once the rename has succeeded. After a failure with keep set, the next Commit
    // therefore writes the table again.
    if (Succeeded(r)) dirty_ = false;
  }
  const HRESULT removed = RemoveFile(local_database_path_);
  local_database_path_.clear();
  // A local copy that cannot be removed is reported even though the database has been written and
  // dirty_ is already false.
  if (Succeeded(r)) r = removed;
  if (!keep) {
    const HRESULT closed = CloseFileSystem();
    if (Succeeded(r)) r = closed;
  }
  return r;
}

// Returns S_OK with row at the first match, or S_FALSE when no row has the fid. Both pass
// Succeeded, so callers must compare with S_OK or S_FALSE to tell them apart.
HRESULT KelChannelLunde::FindRow(uint32_t fid, RefPtr<IAttributeSet>* row) {
  if (!database_) return E_FAIL;
  RefPtr<IQuery> query;
  HRESULT r = database_->CreateQuery(&query);
  if (Succeeded(r)) r = query->AddIntTerm("fid", kOpEqual, static_cast<int32_t>(fid));
  if (Succeeded(r)) r = query->Execute(row);
  if (Failed(r)) return r;
  return (*row && !(*row)->IsAtEnd()) ? S_OK : S_FALSE;
}

// A fid without a row counts as success and leaves dirty_ alone.
HRESULT KelChannelLunde::RemoveRow(uint32_t fid) {
  RefPtr<IAttributeSet> row;
  HRESULT r = FindRow(fid, &row);
  if (r != S_OK) return Failed(r) ? r : S_OK;
  r = row->Delete(0);
  if (Succeeded(r)) dirty_ = true;
  return r;
}

// Writes the profile to its temporary name, changes the row in memory, and renames the profile
// into place last, so a refused row leaves the existing profile as it was. With new_file the fid
// must have no row yet; without it the row must exist, except for the root playlist, whose row is
// created on demand.
HRESULT KelChannelLunde::UpdateDatabase(AttributeBagHolder& file, const std::string& playlist, bool new_file,
                                        bool keep_members) {
  if (!database_ || !volume_) return E_FAIL;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  if (!IsFileFid(fid)) return E_BAD_PARAMETER;
  RefPtr<IAttributeSet> filtered;
  HRESULT r = AttributeBag::Create(&filtered);
  if (Succeeded(r)) r = filtered->Clear();
  RefPtr<IAttributeSet> source;
  file.GetBag(&source);
  // Works on a copy, so the caller's bag is not stripped. "playlist" goes to the row separately as
  // binary data, and "flags" is folded into "options" below.
  if (Succeeded(r)) r = CopyAttributesExcept(filtered, source, {"playlist", "flags"});
  if (Failed(r)) return r;
  // The flags text decides the 0x400 bit and the other bits pass through: ";autosync;" with
  // options 0 gives 0x400, while ";other;" with 0x401 gives 0x1.
  int32_t options = file.GetInt("options");
  PlaylistFlagsTextToOptions(file, &options);
  filtered->SetInt("options", options);

  r = MakeFidDirectory(fid);
  if (Failed(r)) return r;
  const std::string text = FormatAttributeText(filtered.get());
  std::unique_ptr<ISeekableStream> profile;
  r = OpenVolumeFile(volume_.get(), kProfileTempPath, kWriteNew, &profile);
  if (Failed(r)) return r;
  r = WriteFully(profile.get(), text.data(), static_cast<uint32_t>(text.size()));
  if (Succeeded(r)) r = profile->Flush();
  profile.reset();

  RefPtr<IAttributeSet> row;
  bool found = false;
  if (Succeeded(r)) {
    r = FindRow(fid, &row);
    found = r == S_OK;
  }
  if (Succeeded(r)) {
    if (new_file && found) {
      r = E_FILE_INDEX_EXISTS;
    } else if (!new_file && !found && fid != kRootPlaylistFid) {
      r = E_FILE_INDEX_MISSING;
    } else if (!found) {
      // Reached for a new file, or for the root playlist when it has no row yet.
      r = database_->CreateRecord(&row);
      if (Succeeded(r)) r = row->Clear();
    }
  }
  if (Succeeded(r)) {
    // A playlist whose members the bag does not bring keeps the ones it has.
    std::string members = playlist;
    // The old members are copied out of the row before CopyAttributes changes it. Renaming a
    // playlist through UpdateFileInfo comes this way, and its members survive.
    if (keep_members && found && members.empty()) {
      int32_t length = 0;
      const uint8_t* data = row->GetBinary("playlist", &length);
      if (data != nullptr && length > 0) members.assign(reinterpret_cast<const char*>(data), length);
    }
    r = CopyAttributes(row, filtered);
    if (Succeeded(r)) r = row->SetBinary("playlist", members.data(), static_cast<int32_t>(members.size()));
    if (r == E_NOT_FOUND) r = S_OK;  // a database without the column
  }
  if (Succeeded(r)) {
    int32_t length = 0;
    const uint8_t* data = row->GetBinary("profile", &length);
    // A field of another length is cut or padded with zeros: 16 bytes become those 16 and 24
    // zeros, 50 bytes become the first 40. One of exactly 40 bytes is left untouched.
    if (length != static_cast<int32_t>(kProfileSize)) {
      std::string fixed(kProfileSize, '\0');
      if (data != nullptr && length > 0)
        fixed.replace(0, std::min<size_t>(length, kProfileSize), reinterpret_cast<const char*>(data),
                      std::min<size_t>(length, kProfileSize));
      r = row->SetBinary("profile", fixed.data(), static_cast<int32_t>(fixed.size()));
      if (r == E_NOT_FOUND) r = S_OK;
    }
  }
  if (Succeeded(r)) r = row->Commit();
  if (Succeeded(r)) dirty_ = true;
  if (Succeeded(r)) r = volume_->Rename(FidPath(fid | 1), kProfileTempPath);
  // Covers every failure after the temporary profile was opened, including a refused row.
  if (Failed(r)) volume_->Remove(kProfileTempPath);
  return r;
}

// ---- files ------------------------------------------------------------------------------------

HRESULT KelChannelLunde::FreeBlocks(uint64_t* free_blocks, uint32_t* block_size) {
  VolumeStorageInfo info;
  const HRESULT r = volume_->GetStorageInfo(&info);
  if (Failed(r)) return r;
  // SendFileCore divides by this value, so zero must not get through.
  if (info.block_size == 0) return E_FAIL;
  *free_blocks = LundeFreeBlocks(info);
  *block_size = info.block_size;
  return S_OK;
}

// Shared by SendFile, which adds a file, and SendFileVariant, which replaces one. Everything that
// can be checked beforehand is checked before the upload file is opened. Then the content is
// written under the temporary name, UpdateDatabase enters it, and the rename puts it in place.
HRESULT KelChannelLunde::SendFileCore(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                      IProgressSink* progress, bool new_file) {
  if (storage != 0) {
    OSTAK_TRACE("Invalid storage specified.\n");
    return E_OUT_OF_RANGE;
  }
  if (source == nullptr) return E_BAD_PARAMETER;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  if (!IsFileFid(fid)) return E_BAD_PARAMETER;
  HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  uint64_t free_blocks = 0;
  uint32_t block_size = 0;
  r = FreeBlocks(&free_blocks, &block_size);
  uint64_t size = 0;
  if (Succeeded(r)) r = source->GetSize(&size);
  if (Failed(r)) return r;
  if (static_cast<uint64_t>(file->GetInt64("length")) != size) return E_LENGTH_MISMATCH;
  // The size is rounded up to whole blocks. With 8192-byte blocks and 10 free, 81920 bytes need 10
  // and fit; 81921 need 11 and are refused.
  if (free_blocks < (size + block_size - 1) / block_size) return E_PLAYER_FULL;
  if (database_->GetDataSize() > kMaxDatabaseData) return E_TRACK_INFO_FULL;
  r = MakeFidDirectory(fid);
  if (Failed(r)) return r;
  std::unique_ptr<ISeekableStream> out;
  r = OpenVolumeFile(volume_.get(), kUploadPath, kWriteNew, &out);
  if (Failed(r)) return r;

  std::string playlist;
  r = source->Seek(0);
  if (Succeeded(r)) {
    const std::string type = file.GetString("type");
    // Prefix and length together make a case-insensitive comparison with the whole word:
    // "Playlist" matches, "playlists" does not.
    if (StartsWithNoCase(type, "playlist") && type.size() == 8) {
      // A playlist's content is needed twice, in the file and in the row's "playlist" field, so it
      // is collected in memory first. Other content is streamed straight to the volume.
      StringStream members;
      r = copier_.Copy(source, &members, progress);
      if (Succeeded(r)) {
        playlist = members.TakeContent();
        r = WriteFully(out.get(), playlist.data(), static_cast<uint32_t>(playlist.size()));
      }
    } else {
      r = copier_.Copy(source, out.get(), progress);
    }
  }
  uint64_t written = 0;
  if (Succeeded(r)) r = out->Flush();
  if (Succeeded(r)) r = out->GetSize(&written);
  // Catches a source that delivered more or fewer bytes than it announced, before the index is
  // touched.
  if (Succeeded(r) && written != size) r = E_LENGTH_MISMATCH;
  out.reset();
  if (Succeeded(r)) r = UpdateDatabase(file, playlist, new_file, false);
  if (Succeeded(r)) {
    r = volume_->Rename(FidPath(fid), kUploadPath);
    // A replacement keeps its row, because the earlier file is still at that path.
    if (Failed(r) && new_file) RemoveRow(fid);  // no row for a file that is not there
  }
  if (Failed(r)) volume_->Remove(kUploadPath);
  return Failed(r) ? r : S_OK;
}

HRESULT KelChannelLunde::SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                  IProgressSink* progress) {
  return SendFileCore(storage, file, source, progress, true);
}

HRESULT KelChannelLunde::SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                         IProgressSink* progress) {
  return SendFileCore(storage, file, source, progress, false);
}

// Changes the row and profile only, never the file's content. The fid is checked in
// UpdateDatabase, which answers E_FILE_INDEX_MISSING when there is no row to update.
HRESULT KelChannelLunde::UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) {
  if (storage != 0) return E_OUT_OF_RANGE;
  HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  // New members only when the bag brings them; otherwise the playlist keeps its own.
  int32_t length = 0;
  const uint8_t* data = file->GetBinary("playlist", &length);
  if (data != nullptr && length > 0) {
    return UpdateDatabase(file, std::string(reinterpret_cast<const char*>(data), length), false, false);
  }
  return UpdateDatabase(file, std::string(), false, true);
}

HRESULT KelChannelLunde::DeleteFile(uint32_t storage, AttributeBagHolder& file) {
  if (storage != 0) return E_FAIL;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  if (!IsFileFid(fid)) return E_BAD_PARAMETER;
  HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  RefPtr<IAttributeSet> row;
  r = FindRow(fid, &row);
  // S_FALSE would pass the Succeeded test below and lead to deleting through a query with no
  // match.
  if (r == S_FALSE) r = E_FILE_INDEX_MISSING;
  if (Succeeded(r)) r = row->Delete(0);
  if (Failed(r)) return r;
  // Set before the files are removed, since the row is already gone from the table whatever
  // happens to them. If the session ends before a Commit, the old row on the disk has no file and
  // AccountForFiles drops it at the next load.
  dirty_ = true;
  r = volume_->Remove(FidPath(fid));
  // The profile goes with its file.
  const HRESULT profile = volume_->Remove(FidPath(fid | 1));
  // Both removals are attempted, and the file's own error is reported first. A profile that was
  // already absent is no error.
  if (Succeeded(r) && Failed(profile) && profile != E_NOT_FOUND) r = profile;
  return r;
}

// The file is found by its fid alone; its row is not consulted, and EnsureDatabase is needed here
// for the open volume. The copier's result is passed on unchanged, and a complete copy can answer
// S_FALSE, so callers should test with Succeeded.
HRESULT KelChannelLunde::ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink,
                                     IProgressSink* progress) {
  if (storage != 0) return E_OUT_OF_RANGE;
  if (sink == nullptr) return E_BAD_PARAMETER;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  if (!IsFileFid(fid)) return E_BAD_PARAMETER;
  HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  std::unique_ptr<ISeekableStream> in;
  r = OpenVolumeFile(volume_.get(), FidPath(fid), kOpenVolumeRead, &in);
  if (Failed(r)) return r;
  return copier_.Copy(in.get(), sink, progress);
}

// Needs database_ loaded, so callers run EnsureDatabase first. The walk ends at the first record
// the reconciler refuses, and that error is returned.
HRESULT KelChannelLunde::WalkDatabase(PlaylistReconciler* reconciler) {
  RefPtr<IQuery> query;
  RefPtr<IAttributeSet> rows;
  HRESULT r = database_->CreateQuery(&query);
  if (Succeeded(r)) r = query->Execute(&rows);
  for (; Succeeded(r) && rows && !rows->IsAtEnd(); rows->MoveNext()) {
    r = reconciler->StorePlaylistRecord(rows.get());
  }
  return Failed(r) ? r : S_OK;
}

HRESULT KelChannelLunde::EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) {
  if (storage != 0) return E_OUT_OF_RANGE;
  HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  // The visitor's place in the constructor selects the kind of listing: first for files here,
  // second for playlists in EnumeratePlaylists.
  PlaylistReconciler reconciler(visitor, nullptr, false);
  return WalkDatabase(&reconciler);
}

HRESULT KelChannelLunde::EnumeratePlaylists(IChannelVisitor* visitor) {
  HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  r = EnumerateStorages(visitor);
  if (Failed(r)) return r;
  PlaylistReconciler reconciler(nullptr, visitor, false);
  r = WalkDatabase(&reconciler);
  // Runs after the whole walk, because a playlist can name a fid whose row comes later in the
  // table.
  if (Succeeded(r)) r = reconciler.ReconcilePlaylists();
  return r;
}

HRESULT KelChannelLunde::CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) {
  if (writer == nullptr) return E_INVALIDARG;
  *writer = nullptr;
  if (storage != 0) return E_OUT_OF_RANGE;
  // Must come before the writer exists: it opens volume_, and a fresh load runs AccountForFiles,
  // which removes whatever lies at the writer's upload path.
  const HRESULT r = EnsureDatabase();
  if (Failed(r)) return r;
  return LundeFileWriter::Create(this, volume_.get(), writer);
}

HRESULT KelChannelLunde::CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) {
  if (storage != 0) return E_FAIL;
  if (allocator == nullptr) return E_INVALIDARG;
  return CreateOmfsStorageAllocator(allocator);
}

HRESULT KelChannelLunde::CreateFidList(RefPtr<IFidList>* list) {
  if (list == nullptr) return E_INVALIDARG;
  return CreateOmfsFidList(list);
}

}  // namespace ostak

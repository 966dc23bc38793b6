// The mass-storage channel's content slots (see kel_channel_msc.h): listing, sending,
// replacing, receiving, updating and deleting a player's files and playlists. The files are
// ordinary files on the player's drives; the device's content database (a FileSource over all
// drives) finds them by fid, and every listing rescans the drives first.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "core/attribute_bag.h"
#include "core/file_stream.h"
#include "core/paths.h"
#include "core/streams.h"
#include "core/text.h"
#include "core/trace.h"
#include "db/database.h"
#include "media/attribute_copy.h"
#include "media/file_scan.h"
#include "media/file_source.h"
#include "media/playlist_blob.h"
#include "player/fid_list.h"
#include "player/msc/kel_channel_msc.h"
#include "player/msc/msc_content_mapping.h"
#include "player/msc/msc_file_writer.h"
#include "player/msc/msc_temp_file.h"

namespace ostak {
namespace {

const std::string kFid = "fid";
const std::string kGeneration = "fid_generation";
const std::string kLength = "length";
const std::string kName = "name";
const std::string kPath = "path";
const std::string kTitle = "title";
const std::string kType = "type";
const std::string kFlags = "flags";
const std::string kOptions = "options";
// The bit in a record's "options" that stands for the "autosync" token of a bag's "flags";
// SetAutosync translates between the two.
constexpr int32_t kAutosyncBit = 0x400;
constexpr uint32_t kWriteNew = kFileWrite | kFileCreate | kFileTruncate;  // 0x26

// Answers false both when the path has no host equivalent and when stat fails; st may be read only
// after true.
bool StatLibraryPath(const std::string& path, struct stat* st) {
  std::string host;
  return HostPathOf(path, &host) && stat(host.c_str(), st) == 0;
}

// Hands each reported record of the root set to the variant's handler, once per fid: a rescan
// may report a file again (a playlist's member), and a listing names each file once.
class MscImportVisitor : public IRescanSink {
 public:
  using Handler = std::function<HRESULT(uint32_t fid, uint16_t storage, AttributeBagHolder& file)>;
  MscImportVisitor(std::vector<std::string> roots, Handler handler)
      : roots_(std::move(roots)), handler_(std::move(handler)) {}

  // Runs once per record reported by the rescan. S_OK lets it carry on; a failure from the
  // handler, such as E_CANCELLED, is handed back to the rescan.
  HRESULT OnRecord(IAttributeSet* record) override {
    const uint32_t fid = static_cast<uint32_t>(record->GetInt(kFid));
    // The fid is remembered before the record is mapped, so one that does not map to the roots is
    // skipped without a second attempt when it is reported again.
    if (!reported_.insert(fid).second) return S_OK;
    AttributeBagHolder file;
    uint16_t storage = 0;
    if (!MscItemToFileInfo(record, roots_, &storage, &file)) return S_OK;
    return handler_(fid, storage, file);
  }

 private:
  std::vector<std::string> roots_;
  Handler handler_;
  // Lives as long as the visitor, and each listing builds its own, so a new listing names the
  // files afresh.
  std::set<uint32_t> reported_;
};

}  // namespace

// The pointer belongs to the content database, which database_ keeps alive; it must not be freed
// or kept beyond the channel's share.
FileSource* KelChannelMsc::Source() const { return database_ ? database_->GetFileSource() : nullptr; }

// S_FALSE is a success code, so callers must compare with S_OK. Testing with Succeeded() would
// treat "no such fid" as a found record and go on to use it.
HRESULT KelChannelMsc::FindRecordByFid(uint32_t fid, RefPtr<IAttributeSet>* record) {
  FileSource* source = Source();
  if (source == nullptr) return E_FAIL;
  RefPtr<IQuery> query;
  HRESULT r = source->GetDatabase()->CreateQuery(&query);
  if (Succeeded(r)) r = query->AddIntTerm(kFid, kOpEqual, static_cast<int32_t>(fid));
  if (Succeeded(r)) r = query->Execute(record);
  if (Failed(r)) return r;
  return (*record && !(*record)->IsAtEnd()) ? S_OK : S_FALSE;
}

// Needs a path that starts with a drive root of three characters. The result is that of the file
// removal; a folder that cannot be removed does not turn it into a failure.
HRESULT KelChannelMsc::DeleteDiskFile(const std::string& path) {
  struct stat st;
  std::string host;
  if (!HostPathOf(path, &host)) return HResultFromErrno(ENOENT);
  if (stat(host.c_str(), &st) != 0) return HResultFromErrno(errno);
  // Checked explicitly because on POSIX systems removing a file depends on the folder's
  // permissions, so the file's own read-only mode would not stop it.
  if ((st.st_mode & S_IWUSR) == 0) return E_READ_ONLY;
  const HRESULT r = RemoveFile(path);
  if (Failed(r)) return r;
  // Emptied folders go, up to the first one that is not empty; the drive's root always stays.
  const std::string root = path.size() >= 3 ? path.substr(0, 3) : std::string();
  // For x.mp3 in Music/A on a drive, A is tried first, then Music. The loop ends at the first
  // folder that cannot be removed, or when what is left is no longer than the root.
  std::string dir = GetDirectory(path);
  while (dir.size() > root.size() && Succeeded(RemoveDirectory(dir))) dir = GetDirectory(dir);
  return r;
}

// The file goes before its record: if the removal is refused, for instance for a read-only file,
// the record still describes a file that exists. An unknown fid counts as already deleted and
// gives S_OK.
HRESULT KelChannelMsc::DeleteFileByFid(uint32_t fid) {
  RefPtr<IAttributeSet> record;
  HRESULT r = FindRecordByFid(fid, &record);
  if (r != S_OK) return Failed(r) ? r : S_OK;
  // Records keep paths in UTF-8 while the disk functions take the ANSI form, hence the conversion.
  r = DeleteDiskFile(Utf8ToAnsi(record->GetString(kPath)));
  if (Failed(r)) return r;
  // Source() cannot be null here, because FindRecordByFid answers S_OK only when there is one.
  Source()->Lock();
  r = record->Delete(0);
  Source()->Unlock();
  return r;
}

// Without a database or a record there is nothing to mark, and the answer is S_OK, so a send is
// not failed for that reason.
HRESULT KelChannelMsc::SetAutosync(uint32_t fid, bool on) {
  if (Source() == nullptr) return S_OK;
  RefPtr<IAttributeSet> record;
  HRESULT r = FindRecordByFid(fid, &record);
  if (r != S_OK) return Failed(r) ? r : S_OK;
  const int32_t old_options = record->GetInt(kOptions);
  // Only this one bit changes: options 0x401 switched off become 0x001, and the other options
  // survive.
  const int32_t options = on ? (old_options | kAutosyncBit) : (old_options & ~kAutosyncBit);
  // Avoids a commit when the bit already has the wanted value.
  if (options == old_options) return S_OK;
  record->SetInt(kOptions, options);
  Source()->Lock();
  r = record->Commit();
  Source()->Unlock();
  return r;
}

// Truncates whatever is at path, so callers pass a temporary file, never the original. The storage
// must be in range, because it indexes the drive list below. A failure leaves the partial file for
// the owner of the temporary to remove.
HRESULT KelChannelMsc::CopyStreamToFile(const std::string& path, uint32_t storage, ISeekableStream* source,
                                        IProgressSink* progress) {
  std::unique_ptr<FileStream> file;
  HRESULT r = OpenFileStream(path, kWriteNew, &file);
  if (Failed(r)) return r;
  uint64_t size = 0;
  r = source->GetSize(&size);
  if (Succeeded(r)) r = file->SetSize(size);
  if (Succeeded(r)) r = file->Seek(0);
  // The source may arrive at any position, so it is rewound; otherwise only its remainder would be
  // copied into a file already set to the full size.
  if (Succeeded(r)) r = source->Seek(0);
  if (Succeeded(r)) {
    // The last argument comes from the drive's flag, so the copier is set up for the drive being
    // written to. ReceiveFile, which reads from the player, passes false.
    StreamCopier copier(StreamCopier::kDefaultMaxChunk, StreamCopier::kDefaultLastChunk, StreamCopier::kDefaultLowMs,
                        StreamCopier::kDefaultHighMs, description_.GetDrives()[storage & 0xFFFF].GetFlag() != 0);
    r = copier.Copy(source, file.get(), progress);
    if (r == S_FALSE) r = S_OK;  // the source ended normally
  }
  // Closed after a failed copy too. A close error counts when the copy succeeded, since buffered
  // data may fail to reach the disk only now, and the callers rename the file on success. An
  // earlier error takes precedence.
  const HRESULT closed = file->Close();
  return Failed(r) ? r : closed;
}

// Relies on SendFile having checked the storage index and the database; neither is tested again
// here.
HRESULT KelChannelMsc::CopyStreamToNewFile(AttributeBagHolder& file, uint32_t storage, ISeekableStream* source,
                                           IProgressSink* progress, std::string* path, uint32_t* fid,
                                           uint32_t* generation) {
  *fid = 0;
  *generation = 0;
  const char letter = description_.GetDrives()[storage & 0xFFFF].GetLetter();
  std::string base, extension;
  HRESULT r = MscPlanItemPath(file, letter, &base, &extension);
  const std::string folder = GetDirectory(base);
  // The folder must exist before the temporary file is created in it. Using the target's own
  // folder keeps the later rename within one drive.
  if (Succeeded(r)) r = CreateDirectoryPath(folder);
  if (Failed(r)) return r;
  // The track is written under a temporary name in its folder and renamed into place when
  // whole; what an interrupted send left in the folder goes first.
  RemoveMscLeftovers(folder, false);
  MscTempFile temp;
  r = temp.Create(folder);
  if (Succeeded(r)) r = CopyStreamToFile(temp.path(), storage, source, progress);
  if (Succeeded(r)) r = MscPlaceNewFile(temp.path(), path, file, letter);
  if (Failed(r)) return r;  // the temporary file goes with `temp`
  // Called only after the rename has succeeded; from here on the temporary object must not remove
  // the file, which now has its final name.
  temp.Placed();
  // If recording fails, the placed file is not removed here. *path is already set, and SendFile
  // uses it to delete the file.
  r = Source()->UpdateFileRecord(*path, fid, generation, nullptr);
  if (Succeeded(r) && *fid == 0) r = E_FAIL;  // the copy is not a file the database can record
  return r;
}

void KelChannelMsc::RemoveLeftovers() {
  for (const MscDriveRecord& drive : description_.GetDrives()) RemoveMscLeftovers(drive.FormatDriveRoot(), true);
}

// The rescan covers the whole database, but the sink gets only this storage's root, against which
// each record is mapped.
HRESULT KelChannelMsc::EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  FileSource* source = Source();
  if (source == nullptr) return E_FAIL;
  MscImportVisitor sink({DriveRoot(storage)}, [visitor](uint32_t, uint16_t, AttributeBagHolder& file) {
    // A visitor that answers false ends the listing with E_CANCELLED, which separates a stop by
    // the caller from a failure.
    return visitor->Visit(file) ? S_OK : E_CANCELLED;
  });
  return source->Rescan(&sink, 0, 0);
}

// Works in three passes: the storages, the files found by the rescan, then the playlists with
// their members. The order matters, because members are announced by the ids the visitor gave out
// in the earlier passes.
HRESULT KelChannelMsc::EnumeratePlaylists(IChannelVisitor* visitor) {
  HRESULT r = EnumerateStorages(visitor);
  if (Failed(r)) return MapFailure(r);
  FileSource* source = Source();
  if (source == nullptr) return E_FAIL;
  std::vector<std::string> roots;
  // The roots keep the order of the drive list.
  for (const MscDriveRecord& drive : description_.GetDrives()) roots.push_back(drive.FormatDriveRoot());
  // Maps a fid to the id the visitor assigned to it. An entry is made only for an item the visitor
  // accepted.
  std::map<uint32_t, uint32_t> items;
  MscImportVisitor sink(roots, [&](uint32_t fid, uint16_t storage, AttributeBagHolder& file) {
    if (items.count(fid)) return S_OK;
    uint32_t id = 0;
    if (!visitor->VisitItem(storage, file, &id)) return E_CANCELLED;
    items[fid] = id;
    return S_OK;
  });
  r = source->Rescan(&sink, 0, 0);
  if (Succeeded(r)) {
    RefPtr<IQuery> query;
    RefPtr<IAttributeSet> lists;
    r = source->GetDatabase()->CreateQuery(&query);
    // Queried after the rescan, so the database reflects what is on the drives now.
    if (Succeeded(r)) r = query->AddStringTerm(kType, kOpEqual, "playlist");
    if (Succeeded(r)) r = query->Execute(&lists);
    while (Succeeded(r) && lists && !lists->IsAtEnd()) {
      const uint32_t fid = static_cast<uint32_t>(lists->GetInt(kFid));
      // The root playlist is the parent under which SendFile creates its playlists; it is not
      // announced as one itself.
      if (fid != kRootPlaylistFid) {
        std::vector<PlaylistEntry> members;
        DecodePlaylistEntries(lists.get(), &members);
        // A playlist the rescan has already reported has its id, so it is not visited a second
        // time.
        if (!items.count(fid)) {
          AttributeBagHolder file;
          uint16_t storage = 0;
          uint32_t id = 0;
          if (MscItemToFileInfo(lists.get(), roots, &storage, &file) && visitor->VisitItem(storage, file, &id)) {
            items[fid] = id;
          }
        }
        const auto it = items.find(fid);
        // A playlist without an id was refused by the visitor or could not be mapped to a drive,
        // so its members are not announced either.
        if (it != items.end()) {
          std::vector<uint32_t> ids;
          for (const PlaylistEntry& m : members) {
            // Members without an id are left out and the rest keep their order: with fid 5 known
            // as id 1 and fid 7 as id 3, the entries 5, 9, 7 are announced as 1, 3.
            const auto member = items.find(m.fid);
            if (member != items.end()) ids.push_back(member->second);
          }
          visitor->VisitPlaylistMembers(it->second, ids);
        }
      }
      if (lists->MoveNext() == S_FALSE) break;
    }
  }
  return MapFailure(r);
}

// The fid alone picks the file; the storage number is checked for range but not compared with the
// drive the file is on.
HRESULT KelChannelMsc::DeleteFile(uint32_t storage, AttributeBagHolder& file) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  return MapFailure(DeleteFileByFid(static_cast<uint32_t>(file.GetInt(kFid))));
}

HRESULT KelChannelMsc::UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  RefPtr<IAttributeSet> record;
  HRESULT r = FindRecordByFid(static_cast<uint32_t>(file.GetInt(kFid)), &record);
  if (r != S_OK) return Failed(r) ? MapFailure(r) : S_OK;
  RefPtr<IAttributeSet> bag;
  file.GetBag(&bag);
  // Only the attributes named in the track list are copied, so other keys in the caller's bag
  // cannot overwrite fields of the record such as its path.
  r = CopyAttributesOnly(record, bag, MscTrackAttributeNames());
  if (Succeeded(r)) r = record->Commit();  // writes the tags back to the file
  // Read back after the commit, because rewriting tags can change the size of the file.
  if (Succeeded(r)) file.SetString(kLength, record->GetString(kLength));
  return MapFailure(r);
}

HRESULT KelChannelMsc::CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) {
  if (writer == nullptr) return E_INVALIDARG;
  *writer = nullptr;
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  return MapFailure(MscFileWriter::Create(this, DriveRoot(storage), writer));
}

HRESULT KelChannelMsc::RecordWrittenFile(const std::string& path, AttributeBagHolder& file) {
  FileSource* db = Source();
  if (db == nullptr) return E_FAIL;
  uint32_t fid = 0;
  uint32_t generation = 0;
  HRESULT r = db->UpdateFileRecord(path, &fid, &generation, nullptr);
  if (Succeeded(r) && fid == 0) r = E_FAIL;  // not a file the database can record
  if (Failed(r)) return MapFailure(r);
  // Set before the attributes are copied, so the bag identifies the recorded file even if a later
  // step fails.
  file.SetInt(kFid, static_cast<int32_t>(fid));
  file.SetInt(kGeneration, static_cast<int32_t>(generation));
  RefPtr<IAttributeSet> record;
  r = FindRecordByFid(fid, &record);
  // The record has just been made, so its absence is an error here, unlike in UpdateFileInfo,
  // where an unknown fid gives S_OK.
  if (r != S_OK) return MapFailure(Failed(r) ? r : E_FAIL);
  RefPtr<IAttributeSet> bag;
  file.GetBag(&bag);
  r = CopyAttributesOnly(record, bag, MscTrackAttributeNames());
  if (Succeeded(r)) r = record->Commit();
  if (Succeeded(r)) file.SetString(kLength, record->GetString(kLength));
  return MapFailure(r);
}

HRESULT KelChannelMsc::CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) {
  bool changed = false;
  const HRESULT r = CompareTrackTags(a, b, &changed);
  // Written whatever the comparison returned, so callers should check the result before they trust
  // the value. A null pointer is allowed.
  if (differs) *differs = changed ? 1 : 0;
  return r;
}

// The bag's "type" selects the branch. Both branches leave the chosen path and the fid in locals,
// and the shared code below uses these to fill the bag or to undo the send. Steps that fail only
// set r, so that they reach the cleanup.
HRESULT KelChannelMsc::SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                IProgressSink* progress) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  FileSource* db = Source();
  if (db == nullptr || source == nullptr) return E_INVALIDARG;
  const char letter = description_.GetDrives()[storage & 0xFFFF].GetLetter();
  std::string path;
  HRESULT r = S_OK;
  const std::string type = file.GetString(kType);
  uint32_t fid = 0;
  uint32_t generation = 0;
  if (type == "tune") {
    r = CopyStreamToNewFile(file, storage, source, progress, &path, &fid, &generation);
    if (Succeeded(r)) file.SetInt(kGeneration, static_cast<int32_t>(generation));
  } else if (type == "playlist") {
    // The name is chosen, not claimed: the content database writes the file through a locked
    // temporary beside it and renames it into place (never over a file), so a kill leaves only
    // that temporary, which the next open removes. A leftover of an interrupted write goes first.
    r = MscChooseNewItemPath(&path, file, letter);
    // Returns directly because nothing has been written yet and there is nothing to undo.
    if (Failed(r)) return MapFailure(r);
    RemoveMscLeftovers(GetDirectory(path), false);
    RefPtr<MscFidList> list(new MscFidList());
    r = source->Seek(0);
    if (Succeeded(r)) r = list->ReadFromStream(source);
    std::vector<uint32_t> entries;
    list->GetEntries(&entries);
    const std::string utf8_path = AnsiToUtf8(path);
    if (Succeeded(r)) {
      // The entries are the fids read from the source stream. The database takes the path in
      // UTF-8, so it gets the converted copy.
      r = db->GetDatabase()->CreatePlaylist(file.GetString(kTitle), kRootPlaylistFid, &fid, 0, &entries, &utf8_path);
    }
  }
  if (Succeeded(r) && path.empty()) file.SetInt(kFid, 0);  // another type: nothing is written
  if (Succeeded(r) && !path.empty()) {
    file.SetString(kName, AnsiToUtf8(path));
    file.SetInt(kFid, static_cast<int32_t>(fid));
    struct stat st;
    // If the file cannot be examined, the bag keeps the length it came with and the send still
    // counts as a success.
    if (StatLibraryPath(path, &st)) file->SetInt64(kLength, static_cast<int64_t>(st.st_size));
    // A failure here also leads to the cleanup below, so a file whose autosync state cannot be
    // stored does not stay on the player.
    r = SetAutosync(fid, TokenListContains(file.GetString(kFlags), "autosync"));
  }
  if (Failed(r)) {
    // Nothing half-sent stays behind: the record and its file, or the file alone.
    if (fid != 0) {
      DeleteFileByFid(fid);
    }
    // A file at a playlist's chosen name is ours unless its rename found the name taken by
    // another writer meanwhile.
    const bool theirs = type == "playlist" && r == HResultFromErrno(EEXIST);
    // Covers a file that was placed but never recorded, or that the removal by fid left behind.
    if (!path.empty() && !theirs && FileExists(path)) DeleteDiskFile(path);
    return MapFailure(r);
  }
  return r;
}

HRESULT KelChannelMsc::SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                       IProgressSink* progress) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt(kFid));
  RefPtr<IAttributeSet> record;
  HRESULT r = FindRecordByFid(fid, &record);
  if (r != S_OK) return Failed(r) ? MapFailure(r) : S_OK;
  if (source == nullptr) return E_INVALIDARG;
  // The type and path come from the stored record, not from the caller's bag, so a wrong "type" in
  // the bag cannot send a track through the playlist branch.
  const std::string type = record->GetString(kType);
  const std::string old_path = Utf8ToAnsi(record->GetString(kPath));
  if (type == "tune") {
    // The new content is written beside the file and renamed over it, so a failed copy keeps
    // the original and its record.
    RemoveMscLeftovers(GetDirectory(old_path), false);
    MscTempFile temp;
    r = temp.Create(GetDirectory(old_path));
    if (Succeeded(r)) r = CopyStreamToFile(temp.path(), storage, source, progress);
    // The temporary file is in the same folder as the original, so the replacement is a rename
    // within one drive and not a second copy.
    if (Succeeded(r)) r = ReplaceFile(temp.path(), old_path);
    if (Failed(r)) return MapFailure(r);  // the temporary file goes with `temp`
    temp.Placed();
    uint32_t new_fid = 0;
    uint32_t generation = 0;
    r = Source()->UpdateFileRecord(old_path, &new_fid, &generation, nullptr);
    if (Succeeded(r)) file.SetInt(kGeneration, static_cast<int32_t>(generation));
  } else if (type == "playlist") {
    RefPtr<MscFidList> list(new MscFidList());
    r = source->Seek(0);
    if (Succeeded(r)) r = list->ReadFromStream(source);
    std::vector<uint32_t> entries;
    list->GetEntries(&entries);
    const std::string title = file.GetString(kTitle);
    // The playlist is renamed only if the title really changed; otherwise just its entries are
    // replaced.
    if (Succeeded(r) && title != record->GetString(kTitle)) {
      // Keeps folder and extension: Mix.m3u retitled Road becomes Road.m3u. Different titles can
      // give the same sanitized name; then the rename is skipped and only the record's title
      // changes.
      const std::string new_path =
          JoinPath(GetDirectory(old_path), SanitizeFileName(Utf8ToAnsi(title))) + "." + GetExtension(old_path);
      if (new_path != old_path) r = RenameFile(old_path, new_path);
      if (Failed(r)) {
        // Puts the stored title back into the bag, so that the caller does not see a name the
        // playlist never got. r stays failed, so the entries are left alone too.
        file.SetString(kTitle, record->GetString(kTitle));
      } else {
        record->SetString(kTitle, title);
        // Title and path are committed together, so the record follows the renamed file and does
        // not point at the old name.
        record->SetString(kPath, AnsiToUtf8(new_path));
        Source()->Lock();
        r = record->Commit();
        Source()->Unlock();
      }
    }
    if (Succeeded(r)) r = Source()->GetDatabase()->SetPlaylistEntries(entries, fid);
    if (Failed(r)) return MapFailure(r);  // the playlist keeps its file and record
  }
  if (Succeeded(r)) {
    RefPtr<IAttributeSet> fresh;
    // Looked up again because the record fetched at the start may predate the new content and its
    // length.
    if (FindRecordByFid(fid, &fresh) == S_OK) file.SetString(kLength, fresh->GetString(kLength));
    file.SetInt(kFid, static_cast<int32_t>(fid));
    // The flags state the wanted condition in full: a bag without the "autosync" token switches
    // the bit off.
    r = SetAutosync(fid, TokenListContains(file.GetString(kFlags), "autosync"));
  }
  return MapFailure(r);
}

HRESULT KelChannelMsc::ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink,
                                   IProgressSink* progress) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  if (sink == nullptr) return E_INVALIDARG;
  // The file is chosen by the path in "name"; neither the fid nor the storage number takes part in
  // finding it.
  const std::string path = Utf8ToAnsi(file.GetString(kName));
  // Only the player's own files are read: the path must lie on one of its drives.
  FileSource* source = Source();
  if (source == nullptr || !source->IsUnderRoots(path)) return E_ACCESSDENIED;
  std::unique_ptr<FileStream> in;
  HRESULT r = OpenFileStream(path, kFileRead, &in);
  if (Succeeded(r)) {
    StreamCopier copier(StreamCopier::kDefaultMaxChunk, StreamCopier::kDefaultLastChunk, StreamCopier::kDefaultLowMs,
                        StreamCopier::kDefaultHighMs, false);
    r = copier.Copy(in.get(), sink, progress);
    if (r == S_FALSE) r = S_OK;
    // The close result is not used: the file was only read, so no data of its own can be lost
    // here.
    in->Close();
  }
  return MapFailure(r);
}

}  // namespace ostak

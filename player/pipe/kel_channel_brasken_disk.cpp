// KelChannelBraskenDisk: the disk players' database image kept in step with every file
// operation, the whole-image read and write, the sized-frame upload with its adaptive chunk,
// and the disk's identify data, telemetry, buttons and memory test.
#include "player/pipe/kel_channel_brasken_disk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "core/trace.h"
#include "host/clock.h"
#include "player/storage_allocator.h"

namespace ostak {
namespace {

// The most storages a disk player's record lists are walked on (its system storage is index 5).
constexpr uint32_t kMaxStorages = 16;

constexpr HRESULT kVisitorStopped = MakeResult(0x80040001);  // private: the visitor said stop

// An ATA text field: the two bytes of each word swapped, trailing blanks and NULs dropped.
std::string AtaText(const uint8_t* block, size_t word, size_t words) {
  // ATA strings store the first character of each pair in the word's high byte, so the index is
  // flipped with i ^ 1. With word 10 and i = 0 and 1, bytes 21 and 20 are read, and a stored "DV"
  // comes out as "VD".
  std::string out(words * 2, '\0');
  for (size_t i = 0; i < words * 2; ++i) out[i] = static_cast<char>(block[word * 2 + (i ^ 1)]);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return out;
}

// Reads until `size` bytes, the end of the stream or a failure.
HRESULT ReadPiece(IDataStream* source, uint8_t* buffer, uint32_t size, uint32_t* got) {
  *got = 0;
  uint32_t stalls = 0;
  // A short count is still a success, so callers judge the end by `got`: 0 means nothing was left
  // to read. Empty reads are counted over the whole piece and are not reset by progress, which
  // bounds the loop on a source that keeps answering 0 bytes.
  while (*got < size) {
    uint32_t n = 0;
    const HRESULT r = source->Read(buffer + *got, size - *got, &n);
    if (Failed(r)) return r;
    *got += n;
    // S_FALSE is tested after the count is added, so bytes delivered together with the
    // end-of-stream answer are kept.
    if (r == S_FALSE) break;
    if (n == 0 && ++stalls >= kMaxStalledCalls) break;
  }
  return S_OK;
}

}  // namespace

KelChannelBraskenDisk::~KelChannelBraskenDisk() { image_.reset(); }

HRESULT KelChannelBraskenDisk::UsesUtf8(bool* utf8) {
  *utf8 = true;
  return S_OK;
}

// The output is cleared first and filled only by the final swap, so a failure at any step leaves
// it empty rather than holding part of an image.
HRESULT KelChannelBraskenDisk::ReadDatabase(std::vector<uint8_t>* bytes) {
  bytes->clear();
  KelProtocol protocol(pipe());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  uint32_t size = 0;
  r = protocol.GetDatabaseSize(&size);
  if (Failed(r)) return r;
  // The announced size only bounds the read: the buffer grows with the blocks that arrive, up
  // to the whole blocks the size needs and never past the largest image a database can be.
  const uint64_t limit = std::min<uint64_t>((uint64_t{size >> 14} + 1) * kDatabaseBlock, kMaxDatabaseBytes);
  std::vector<uint8_t> buffer;
  uint8_t block[kKelDataBlockSize];
  for (;;) {
    uint32_t n = 0;
    r = protocol.ReadDatabaseBlock(block, &n);
    if (Failed(r) || n == 0) break;
    // The subtraction cannot wrap because the buffer never grows beyond the limit. An announced
    // size of 0 gives a limit of one block, 0x4000 bytes, and a second full block is refused;
    // 0x5000 gives two blocks.
    if (limit - buffer.size() < n) {
      OSTAK_TRACE("player sent more database blocks than its size of %u bytes allows\n", size);
      r = E_BAD_RESPONSE;
      break;
    }
    r = AppendBlock(&buffer, block, n, limit);
    if (Failed(r)) break;
  }
  if (Failed(r)) return r;
  if (buffer.size() < size) {
    // The player ended the image early: an image cut short is not a database.
    OSTAK_TRACE("player ended its database image after %zu of the %u bytes it announced\n", buffer.size(), size);
    return E_END_OF_FILE;
  }
  r = protocol.Finish(S_OK);
  if (Failed(r)) return r;
  // Blocks arrive padded, so the tail is cut back to the announced size: for 0x5000 bytes, two
  // full blocks make 0x8000 and the last 0x3000 are dropped.
  buffer.resize(size);
  bytes->swap(buffer);
  return S_OK;
}

HRESULT KelChannelBraskenDisk::AppendBlock(std::vector<uint8_t>* buffer, const uint8_t* block, uint32_t n,
                                           uint64_t limit) {
  // Both the reserve and the insert can allocate, so both sit inside the try; running out of
  // memory becomes a result code like every other failure of the read.
  try {
    // Doubling, but never reserving past the limit, so that the largest image costs no more
    // than its own size twice while it is copied.
    if (buffer->capacity() - buffer->size() < n)
      buffer->reserve(static_cast<size_t>(std::min<uint64_t>(limit, std::max<uint64_t>(2 * buffer->capacity(), n))));
    buffer->insert(buffer->end(), block, block + n);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT KelChannelBraskenDisk::WriteDatabase(const uint8_t* data, uint32_t size) {
  KelProtocol protocol(pipe());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  r = protocol.StartDatabaseWrite(size);
  if (Failed(r)) return r;
  // The block result is kept apart from the finish result, because the finish command goes out
  // even after a failed block and its answer must not hide the block's error.
  HRESULT sent = S_OK;
  std::vector<uint8_t> block(kDatabaseBlock);
  for (uint32_t at = 0; at < size; at += kDatabaseBlock) {
    const uint32_t n = std::min(kDatabaseBlock, size - at);
    // Every block goes out at full size, so the buffer is zeroed before each copy. Without it a
    // short last block would carry bytes of the block before: for 0x5000 bytes, the second block
    // holds 0x1000 bytes of data and 0x3000 zeros.
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data(), data + at, n);
    sent = protocol.SendDatabaseBlock(block.data(), kDatabaseBlock);
    if (Failed(sent)) break;
  }
  r = protocol.FinishDatabaseWrite();
  if (Failed(sent)) return sent;
  return protocol.Finish(r);
}

HRESULT KelChannelBraskenDisk::LoadDatabase() {
  // An image already held is used as it is, so the player is read once until Format or a release
  // through Claim drops the image.
  if (image_) return S_OK;
  std::vector<uint8_t> bytes;
  HRESULT r = ReadDatabase(&bytes);
  // Only the missing-database answer counts as an empty image. Any other failure is returned,
  // since starting empty there would let the next commit overwrite a database that merely could
  // not be read.
  if (r == E_DATABASE_MISSING) {
    bytes.clear();
  } else if (Failed(r)) {
    return r;
  }
  std::unique_ptr<PlayerDatabaseImage> image(new (std::nothrow) PlayerDatabaseImage());
  if (!image) return E_OUTOFMEMORY;
  r = image->Load(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  if (Failed(r)) return r;
  dirty_ = false;
  r = AdoptFilesTheImageLacks(image.get());
  if (Failed(r)) return r;
  // The member is set last, after loading and adoption have both succeeded. A failure before this
  // leaves image_ null, so the next call starts over and no operation works on a half-prepared
  // image.
  image_ = std::move(image);
  return S_OK;
}

HRESULT KelChannelBraskenDisk::AdoptFilesTheImageLacks(PlayerDatabaseImage* image) {
  // Starts as the fids the image already has and also takes in each fid met in the record lists,
  // so a fid listed twice is adopted once.
  std::set<uint32_t> held;
  HRESULT r = image->Enumerate([&held](IAttributeSet* record) {
    held.insert(static_cast<uint32_t>(record->GetInt(std::string("fid"))));
    return S_OK;
  });
  if (Failed(r)) return r;
  uint32_t storages = 0;
  // The visitor asks to stop once it has counted one storage beyond the cap. The count can
  // therefore reach 17, which is why the loop below bounds it again with std::min.
  FunctionVisitor count([&storages](AttributeBagHolder&) { return ++storages <= kMaxStorages; });
  r = EnumerateStorages(&count);
  if (Failed(r)) return r;
  std::vector<AttributeBagHolder> lacking;
  for (uint32_t storage = 0; storage < std::min(storages, kMaxStorages); ++storage) {
    if (storage == kSystemStorage) continue;
    FunctionVisitor files([&](AttributeBagHolder& file) {
      if (held.insert(static_cast<uint32_t>(file.GetInt("fid"))).second) lacking.push_back(file);
      return true;
    });
    // The base class version is called by name because it lists the player's own records; this
    // class's override would list the image and call LoadDatabase again while image_ is still
    // null.
    r = KelChannelBraskenFidlst::EnumerateFiles(storage, &files);
    if (Failed(r)) return r;
  }
  for (AttributeBagHolder& file : lacking) {
    if (Failed(image->AddRecords(file.get()))) {
      OSTAK_TRACE("fid %d on the player is not one the database image can take\n", file.GetInt("fid"));
      continue;
    }
    OSTAK_TRACE("fid %d on the player was missing from its database image: added\n", file.GetInt("fid"));
    // Adoption only marks the image changed. The write happens at the next Commit, whether that
    // follows a file operation or a release, so listing files alone writes nothing to the player.
    dirty_ = true;
  }
  return S_OK;
}

HRESULT KelChannelBraskenDisk::Commit(uint32_t /*word*/) {
  if (!dirty_ || !image_) return S_OK;
  const std::vector<uint8_t>& bytes = image_->GetImage();
  const HRESULT r = WriteDatabase(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The flag is cleared only after a successful write, so a failed one is tried again by the next
  // Commit, which sends the whole image.
  if (Succeeded(r)) dirty_ = false;
  return r;
}

HRESULT KelChannelBraskenDisk::AddToDatabase(AttributeBagHolder& file) {
  HRESULT r = LoadDatabase();
  if (Failed(r)) return r;
  const HRESULT added = image_->AddRecords(file.get());
  // The image is marked changed and written even when AddRecords failed; the caller then gets the
  // AddRecords failure rather than the result of the write.
  dirty_ = true;
  r = Commit(0);
  return Failed(added) ? added : r;
}

HRESULT KelChannelBraskenDisk::EnumerateFiles(uint32_t /*storage*/, IChannelVisitor* visitor) {
  if (visitor == nullptr) return E_INVALIDARG;
  HRESULT r = LoadDatabase();
  if (Failed(r)) return r;
  r = image_->Enumerate([visitor](IAttributeSet* record) -> HRESULT {
    AttributeBagHolder bag;
    // Fields are copied as strings by index until the first empty name, with 64 as the upper
    // bound.
    for (int32_t i = 0; i < 64; ++i) {  // every field of the record
      const std::string key = record->GetFieldName(i);
      if (key.empty()) break;
      bag.SetString(key, record->GetString(i));
    }
    return visitor->Visit(bag) ? S_OK : kVisitorStopped;
  });
  // The private stop code ends the walk early from inside the callback. It is turned back into
  // S_OK here because a visitor that has seen enough is not an error.
  return r == kVisitorStopped ? S_OK : r;
}

HRESULT KelChannelBraskenDisk::DeleteFile(uint32_t storage, AttributeBagHolder& file) {
  if (file.get() == nullptr) return E_INVALIDARG;
  HRESULT r = LoadDatabase();
  if (Failed(r)) return r;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  r = image_->RemoveRecords(&fid, 1);
  // Anything but plain S_OK ends the deletion, positive answers included, so neither the image on
  // the player nor the file is touched in that case.
  if (r != S_OK) return r;
  dirty_ = true;
  r = Commit(0);
  if (r != S_OK) return r;
  // The file goes last, after the image without it has been written. An interruption in between
  // leaves a file the image lacks, which the next load adopts again, rather than an image entry
  // for a file that is gone.
  return KelChannelBraskenFidlst::DeleteFile(storage, file);
}

HRESULT KelChannelBraskenDisk::UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) {
  if (file.get() == nullptr) return E_INVALIDARG;
  HRESULT r = LoadDatabase();
  if (Failed(r)) return r;
  // The player's own record is updated first; if that fails, the image is left as it was and the
  // two still agree.
  r = KelChannelBraskenFidlst::UpdateFileInfo(storage, file);
  if (Failed(r)) return r;
  const HRESULT updated = image_->UpdateRecords(file.get());
  dirty_ = true;
  r = Commit(0);
  return Failed(updated) ? updated : r;
}

HRESULT KelChannelBraskenDisk::CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) {
  RefPtr<IAttributeSet> first, second;
  a.GetBag(&first);
  b.GetBag(&second);
  bool changed = false;
  const HRESULT r = CompareTrackTags(first, second, &changed);
  if (differs) *differs = changed ? 1 : 0;
  return r;
}

HRESULT KelChannelBraskenDisk::SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                        IProgressSink* sink) {
  if (storage == kSystemStorage) return SendFileCore(static_cast<uint16_t>(storage), file, source, sink, false);
  // The image is loaded before any byte is sent, so a database that cannot be read refuses the
  // upload up front instead of leaving a file that cannot be entered in it.
  HRESULT r = LoadDatabase();
  if (Failed(r)) return r;
  r = WriteFileData(storage, file, source, sink, false);
  if (r != S_OK) return r;
  return AddToDatabase(file);
}

HRESULT KelChannelBraskenDisk::SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                               IProgressSink* sink) {
  HRESULT r = LoadDatabase();
  if (Failed(r)) return r;
  r = WriteFileData(storage, file, source, sink, true);
  if (r != S_OK) return r;
  // A variant upload changes the records the image already has, where SendFile adds new ones.
  const HRESULT updated = image_->UpdateRecords(file.get());
  dirty_ = true;
  r = Commit(0);
  return Failed(updated) ? updated : r;
}

HRESULT KelChannelBraskenDisk::WriteFileData(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                             IProgressSink* sink, bool variant) {
  std::vector<uint8_t> record;
  uint32_t length = 0;
  HRESULT r = PrepareUpload(file, source, &record, &length);
  if (Succeeded(r) && !variant) r = CheckUploadFid(static_cast<uint16_t>(storage), record.data());
  if (Failed(r)) return r;

  KelProtocol protocol(pipe());
  r = protocol.Open();
  if (Failed(r)) return r;
  r = variant ? protocol.StartUploadVariant(static_cast<uint16_t>(storage))
              : protocol.StartUpload(static_cast<uint16_t>(storage));
  if (Failed(r)) return r;

  // Two buffers in turn: the piece sent last stays intact for a resend while the next fills.
  std::vector<uint8_t> buffers[2];
  try {
    buffers[0].resize(kMaxChunk);
    buffers[1].resize(kMaxChunk);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Without a sink the largest chunk is used and chunk_ is neither read nor changed. With one, the
  // upload resumes at the size the last successful upload with a sink ended on.
  uint32_t chunk = sink != nullptr ? std::min(chunk_, kMaxChunk) : kMaxChunk;
  uint64_t sent = 0;
  uint32_t turn = 0;
  for (;;) {
    if (sink != nullptr) {
      const HRESULT answer = sink->Progress(static_cast<uint32_t>(sent), length);
      if (Failed(answer)) protocol.AbortAfterStatus();
      if (answer != S_OK) {
        r = answer;
        break;
      }
    }
    // The clock starts after the progress call, so time spent in the sink does not shrink the
    // chunk; reading the source and sending the piece both count.
    const uint64_t started = host::MonotonicMs();
    std::vector<uint8_t>& buffer = buffers[turn];
    uint32_t got = 0;
    r = ReadPiece(source, buffer.data(), chunk, &got);
    if (Failed(r)) break;
    if (got == 0) break;
    // Checked before the piece is sent, so surplus bytes never reach the player. A stream that
    // ends too early is caught after the loop by comparing `sent` with `length`.
    if (sent + got > length) {
      r = E_LENGTH_MISMATCH;
      break;
    }
    uint32_t padded = got;
    if (got < chunk) {
      // A short piece is rounded up to a multiple of 0x8000 and zero-filled: 0x1000 bytes go out
      // as 0x8000, and 0x9000 as 0x10000. `sent` still counts only the real bytes.
      padded = std::min<uint32_t>((got + kFirstChunk - 1) / kFirstChunk * kFirstChunk, kMaxChunk);
      std::fill(buffer.begin() + got, buffer.begin() + padded, 0);
    }
    r = protocol.SendSizedPiece(buffer.data(), padded);
    if (Failed(r)) break;
    turn ^= 1;
    sent += got;
    const uint64_t took = host::MonotonicMs() - started;
    if (sink != nullptr) {
      const uint32_t old = chunk;
      // Up to 39 ms multiplies the chunk by 8, up to 299 ms doubles it, 300 to 900 ms keeps it,
      // and longer halves it, never below 0x8000. Two quick pieces take it from 0x8000 through
      // 0x40000 to the 0x200000 cap.
      if (took <= 39) {
        chunk = std::min<uint64_t>(uint64_t{chunk} * 8, kMaxChunk);
      } else if (took <= 299) {
        chunk = std::min<uint64_t>(uint64_t{chunk} * 2, kMaxChunk);
      } else if (took >= 901) {
        chunk = old < 0x10000 ? kFirstChunk : chunk / 2;
      }
    }
  }
  // A sink that stopped the upload (a positive answer) before every byte went ends it short.
  if (Succeeded(r) && sent != length) r = E_LENGTH_MISMATCH;
  if (Succeeded(r) && sink != nullptr) {
    // The last report's answer is the result; only a failure keeps the file record back.
    r = sink->Progress(length, length);
    if (Failed(r)) protocol.AbortAfterStatus();
  }
  // The file record follows only after all the data and the last report have succeeded, so a
  // cancelled or mismatched upload leaves no record of the file.
  if (Succeeded(r)) r = protocol.SendFileInfo(record.data());
  // The session is closed, a close that fails tried again; one that never goes through is
  // reported.
  r = protocol.Finish(r);
  if (sink != nullptr && Succeeded(r)) chunk_ = chunk;
  return r;
}

HRESULT KelChannelBraskenDisk::Format(uint32_t storage, IProgressSink* sink) {
  // The image is dropped unwritten because it describes files that formatting erases; the next use
  // reads the database afresh.
  image_.reset();
  dirty_ = false;
  return KelChannelBraskenFidlst::Format(storage, sink);
}

HRESULT KelChannelBraskenDisk::UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) {
  if ((flags & kFirmwareAsFile) == 0) return KelChannelBraskenFidlst::UpgradeFirmware(image, flags, sink);
  if (image == nullptr) return E_INVALIDARG;
  uint64_t size = 0;
  HRESULT r = image->GetSize(&size);
  if (Failed(r)) return r;
  AttributeBagHolder bag;
  bag.SetString("name", "I2C");
  bag.SetString("title", "I2C");
  bag.SetString("type", "i2c");
  bag.SetString("length", std::to_string(size));
  return SendFile(kSystemStorage, bag, image, sink);
}

HRESULT KelChannelBraskenDisk::CreateStorageAllocator(uint32_t /*storage*/,
                                                      std::unique_ptr<IStorageAllocator>* allocator) {
  return CreateFidSlotStorageAllocator(kDiskFidSlotUnit, allocator);
}

HRESULT KelChannelBraskenDisk::GetButtonInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe());
  uint8_t frame[64];
  const HRESULT r = protocol.ReadButtonFrame(frame);
  if (Failed(r)) return r;
  info->get()->SetInt("buttons", static_cast<int32_t>(KelLe32(frame)));
  info->get()->SetInt("rotary_clockwise", static_cast<int32_t>(KelLe32(frame + 4)));
  info->get()->SetInt("rotary_anticlockwise", static_cast<int32_t>(KelLe32(frame + 8)));
  return r;
}

HRESULT KelChannelBraskenDisk::RunMemoryTest(uint32_t a, uint32_t b) {
  KelProtocol protocol(pipe());
  return protocol.RunMemoryTest(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
}

HRESULT KelChannelBraskenDisk::GetDiskInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe());
  uint8_t block[512];
  HRESULT r = protocol.GetIdentifyBlock(block);
  if (Failed(r)) return r;
  // The bag is reset only once the identify block has arrived, so a failed read leaves the
  // caller's values in place and a good one removes stale keys.
  r = info->Reset();
  if (Failed(r)) return r;
  info->SetString("serial", AtaText(block, 10, 10));
  info->SetString("firmware_version", AtaText(block, 23, 4));
  info->SetString("model", AtaText(block, 27, 20));
  // Words 60 and 61 of the block hold the count, low word first. It is stored as 64 bits so that
  // counts from 0x80000000 up do not turn negative.
  info->get()->SetInt64("sector_count", uint32_t{KelLe16(block + 120)} | uint32_t{KelLe16(block + 122)} << 16);
  return S_OK;
}

HRESULT KelChannelBraskenDisk::GetBatteryInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe());
  uint8_t block[64];
  HRESULT r = protocol.GetBatteryTelemetry(block);
  if (Failed(r)) return r;
  static const char* const kKeys[6] = {"temperature",
                                       "voltage",
                                       "instantaneous_current",
                                       "integrated_current_accumulator",
                                       "charge_current_accumulator",
                                       "discharge_current_accumulator"};
  // Six little-endian values lie at byte offsets 0 to 20. The signed cast matters for currents,
  // which can be below zero, such as -50.
  for (int i = 0; i < 6; ++i) info->get()->SetInt(kKeys[i], static_cast<int32_t>(KelLe32(block + 4 * i)));
  uint32_t level = 0;
  r = protocol.GetBatteryLevel(&level);
  if (Succeeded(r)) info->get()->SetInt("brasken_battery", static_cast<int32_t>(level));
  return r;
}

HRESULT KelChannelBraskenDisk::Claim(uint32_t flag) {
  if (flag != 0) {
    // The commit comes before the release, and its failure returns early with the image and its
    // changed flag intact, so the release can be tried again. After success the image is dropped
    // and read anew on next use.
    const HRESULT r = Commit(0);
    if (Failed(r)) return r;
    image_.reset();
  }
  return KelChannelBraskenFidlst::Claim(flag);
}

HRESULT KelChannelBraskenDisk::ExportDatabase(IDataStream* sink) {
  if (sink == nullptr) return E_INVALIDARG;
  std::vector<uint8_t> bytes;
  // The export reads the player rather than the image in memory, so changes not yet committed are
  // not in it.
  const HRESULT r = ReadDatabase(&bytes);
  if (Failed(r)) return r;
  return WriteFully(sink, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace ostak

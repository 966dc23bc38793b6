// File-id lists: the member list of a playlist as each player generation stores it. A list
// collects members from their attribute bags ("fid", and "fid_generation" where the entry has
// one), tells the size of its serialised form, serialises itself into a stream that can be
// sent as the playlist's content, and hands out generation stamps for the records it touches.
//
//   OmfsFidList    networked and OMFS-disk players: LE32 767, then {fid, generation} LE32 pairs
//   MscFidList     mass-storage players: LE32 fids
//   FidlstFidList  older generation: the FIDLST image (24-bit fields, see FidlstStream)
//
// Entries keep the order in which they were added; duplicates are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/object.h"
#include "core/stream.h"

namespace ostak {

// FIDLST image layout (little-endian, packed): "FIDLST", version byte (bit 0 set), two zero
// bytes, a 24-bit entry count, then per entry a 24-bit fid and a 24-bit fid_generation.
constexpr uint32_t kFidlstHeaderSize = 12;
constexpr uint32_t kFidlstEntrySize = 6;
constexpr uint8_t kFidlstVersion = 1;
// The first word of an OmfsFidList image (and of the "playlist" column's pair form).
constexpr uint32_t kOmfsFidListMarker = 767;

// Generation stamps: tenths of a second since 1970 from the library clock, never 0. The 24-bit
// form is the 32-bit one masked to its low 24 bits (again never 0).
uint32_t NextFidGeneration32();
uint32_t NextFidGeneration24();

class IFidList : public RefCounted {
 public:
  // Appends one entry from the bag. 0, or E_OUTOFMEMORY.
  virtual HRESULT AddFromAttributes(const AttributeBagHolder& file) = 0;
  virtual uint32_t Count() const = 0;
  // A new stream positioned at 0 that reads the serialised list; 0 or E_OUTOFMEMORY (the
  // out pointer cleared).
  virtual HRESULT Serialize(std::unique_ptr<ISeekableStream>* out) = 0;
  // A new list with the same entries; 0 or E_OUTOFMEMORY (the out reference cleared).
  virtual HRESULT Clone(RefPtr<IFidList>* out) const = 0;
  // The bytes used to plan the playlist's storage on the player.
  virtual uint64_t ByteSize() const = 0;
  // A new generation stamp of the list's width.
  virtual uint32_t NextGeneration() = 0;
};

struct FidEntry {
  uint32_t fid = 0;
  uint32_t generation = 0;

  bool operator==(const FidEntry&) const = default;
};

class OmfsFidList : public IFidList {
 public:
  HRESULT AddFromAttributes(const AttributeBagHolder& file) override;
  uint32_t Count() const override { return static_cast<uint32_t>(entries_.size()); }
  // The word 767 and the pairs, ByteSize bytes.
  HRESULT Serialize(std::unique_ptr<ISeekableStream>* out) override;
  HRESULT Clone(RefPtr<IFidList>* out) const override;
  // 8 x count + 4.
  uint64_t ByteSize() const override { return 8ull * entries_.size() + 4; }
  uint32_t NextGeneration() override { return NextFidGeneration32(); }

  const std::vector<FidEntry>& entries() const { return entries_; }

 private:
  std::vector<FidEntry> entries_;
};

class MscFidList : public IFidList {
 public:
  HRESULT AddFromAttributes(const AttributeBagHolder& file) override;
  uint32_t Count() const override { return static_cast<uint32_t>(fids_.size()); }
  // The fids, 4 bytes each.
  HRESULT Serialize(std::unique_ptr<ISeekableStream>* out) override;
  HRESULT Clone(RefPtr<IFidList>* out) const override;
  // count x 4096: each member is planned as a line of the player's playlist file.
  uint64_t ByteSize() const override { return 4096ull * fids_.size(); }
  uint32_t NextGeneration() override { return NextFidGeneration32(); }

  // Empties the list, then appends 4-byte fids read from the stream until a read fails or
  // reports the end (the bytes of a last run answered with 1 are taken); a trailing partial
  // value is dropped. Always 0.
  HRESULT ReadFromStream(IDataStream* stream);
  void GetEntries(std::vector<uint32_t>* fids) const { *fids = fids_; }
  void Append(uint32_t fid) { fids_.push_back(fid); }

 private:
  std::vector<uint32_t> fids_;
};

class FidlstStream;

class FidlstFidList : public IFidList {
 public:
  // Takes "fid" and "fid_generation", each cut to 24 bits.
  HRESULT AddFromAttributes(const AttributeBagHolder& file) override;
  uint32_t Count() const override { return static_cast<uint32_t>(entries_.size()); }
  // Rewinds the list's read position and answers a FidlstStream over this list, which takes a
  // reference to it (so the list must be held by a RefPtr, as the factories hand it out).
  HRESULT Serialize(std::unique_ptr<ISeekableStream>* out) override;
  // Entries and read position.
  HRESULT Clone(RefPtr<IFidList>* out) const override;
  // 12 + 6 x count.
  uint64_t ByteSize() const override { return kFidlstHeaderSize + uint64_t{kFidlstEntrySize} * entries_.size(); }
  uint32_t NextGeneration() override { return NextFidGeneration24(); }

  const std::vector<FidEntry>& entries() const { return entries_; }
  void Append(FidEntry entry) { entries_.push_back({entry.fid & 0xFFFFFF, entry.generation & 0xFFFFFF}); }

 private:
  friend class FidlstStream;
  std::vector<FidEntry> entries_;
  uint64_t read_position_ = 0;  // byte offset into the FIDLST image
};

// A byte stream over a FidlstFidList, holding a reference to it.
//
// Read produces the FIDLST image from the list's read position: the 12-byte header, then the
// entries. A buffer that holds the next whole piece (the header, or an entry) gets as many
// whole pieces as fit; a buffer too small for the next piece gets the bytes of that piece that
// fit, so every read moves on. Nothing left: 1 with a count of 0.
//
// Write parses an image given in pieces: it must begin with the header ("FIDLST" and bit 0
// of the version byte, else E_FAIL; the count field is not used). Whole entries are appended to
// the list; the bytes of a header or entry cut by the end of a write are held and completed by
// the next one. Every byte given is counted as taken, held ones included, so copy loops move
// on. After a refused header every later write answers E_FAIL; the list keeps what it had.
//
// Seek only to 0 (rewinds reading and writing); Tell answers the read position; GetSize is
// 12 + 6 x count; SeekBy and SetSize answer E_NOTIMPL.
class FidlstStream : public ISeekableStream {
 public:
  explicit FidlstStream(RefPtr<FidlstFidList> list) : list_(std::move(list)) {}

  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;
  HRESULT Flush() override { return S_OK; }
  HRESULT Tell(uint64_t* position) override;
  HRESULT Seek(uint64_t position) override;
  HRESULT SeekBy(int64_t) override { return E_NOTIMPL; }
  HRESULT GetSize(uint64_t* size) override;
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }

  FidlstFidList* list() const { return list_.get(); }

 private:
  RefPtr<FidlstFidList> list_;
  // Writing side.
  bool header_seen_ = false;
  bool refused_ = false;
  std::string held_;  // bytes of an incomplete header or entry
};

// Factories: a new empty list of the kind, 0 or E_OUTOFMEMORY.
HRESULT CreateOmfsFidList(RefPtr<IFidList>* out);
HRESULT CreateMscFidList(RefPtr<IFidList>* out);
HRESULT CreateFidlstFidList(RefPtr<IFidList>* out);

}  // namespace ostak

// File-id lists of the three player generations and the FIDLST byte stream.
#include "player/fid_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/streams.h"
#include "host/clock.h"

namespace ostak {
namespace {

// Builds the three kinds of file-id list and turns each into bytes. The OMFS and mass-storage
// lists write a finished image into a string and hand it to a StringStream, so later changes to
// the list do not reach that stream. The FIDLST list instead answers a stream that makes its bytes
// at each read from the live list. Its read position sits in the list, so streams over one list
// share it and Serialize rewinds them all. The state of a half-parsed write belongs to each
// stream.
constexpr char kFidlstMagic[6] = {'F', 'I', 'D', 'L', 'S', 'T'};

// Low byte first: 288 (0x120) becomes 20 01 00 00.
void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutLe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  p[2] = static_cast<uint8_t>((v >> 16) & 0xFF);
}

uint32_t GetLe24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

uint32_t GetLe32(const uint8_t* p) { return GetLe24(p) | (static_cast<uint32_t>(p[3]) << 24); }

// An absent attribute set counts as 0. The 64-bit value keeps its low 32 bits, so a fid of
// 0x80000010 stays intact in an unsigned word.
uint32_t BagWord(const AttributeBagHolder& bag, const char* key) {
  IAttributeSet* set = bag.get();
  return set ? static_cast<uint32_t>(set->GetInt64(key)) : 0;
}

// Hands a finished byte image out as a stream that owns it.
HRESULT ImageStream(std::string bytes, std::unique_ptr<ISeekableStream>* out) {
  out->reset();
  auto* stream = new (std::nothrow) StringStream(std::move(bytes));
  if (!stream) return E_OUTOFMEMORY;
  out->reset(stream);
  return S_OK;
}

// Runs a step that may allocate: 0, or E_OUTOFMEMORY when it could not.
template <typename Step>
HRESULT Guarded(Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// A new T into *out, filled by copy(T&); the out reference is cleared on failure.
template <typename T, typename Copy>
HRESULT CloneList(RefPtr<IFidList>* out, Copy copy) {
  *out = nullptr;
  T* list = new (std::nothrow) T();
  if (!list) return E_OUTOFMEMORY;
  // Held before the copy runs, so a copy that fails for memory releases the new list, and a
  // half-filled one does not reach the caller.
  RefPtr<IFidList> held(list);
  HRESULT hr = Guarded([&] { copy(*list); });
  if (hr == S_OK) *out = held;
  return hr;
}

// The FIDLST header of a list of `count` entries.
void FidlstHeader(uint32_t count, uint8_t* out) {
  std::memcpy(out, kFidlstMagic, sizeof kFidlstMagic);
  out[6] = kFidlstVersion;
  out[7] = 0;
  out[8] = 0;
  PutLe24(out + 9, count);
}

}  // namespace

uint32_t NextFidGeneration32() {
  const host::WallTime now = host::WallNow();
  // Dividing by 100000 drops the part below a tenth: 1700000000 s and 250000 us give 17000000002.
  // The cast keeps that modulo 2^32, here 4115098114. Stamps made within the same tenth are equal,
  // and the 32-bit value comes round again after about 13.6 years.
  const int64_t tenths = (now.seconds * 1000000 + now.microseconds) / 100000;
  const uint32_t stamp = static_cast<uint32_t>(tenths);
  return stamp ? stamp : 1;
}

uint32_t NextFidGeneration24() {
  const uint32_t stamp = NextFidGeneration32() & 0xFFFFFF;
  // The 32-bit stamp is nonzero already, but its low 24 bits can still be zero, as with 0x1000000,
  // so the masked value needs its own check.
  return stamp ? stamp : 1;
}

// ---- OmfsFidList ----------------------------------------------------------------------

HRESULT OmfsFidList::AddFromAttributes(const AttributeBagHolder& file) {
  return Guarded([&] { entries_.push_back({BagWord(file, "fid"), BagWord(file, "fid_generation")}); });
}

HRESULT OmfsFidList::Serialize(std::unique_ptr<ISeekableStream>* out) {
  std::string bytes;
  try {
    // The exact final size, so the appends below do not reallocate.
    bytes.reserve(static_cast<size_t>(ByteSize()));
    PutLe32(&bytes, kOmfsFidListMarker);
    for (const FidEntry& e : entries_) {
      PutLe32(&bytes, e.fid);
      PutLe32(&bytes, e.generation);
    }
  } catch (const std::bad_alloc&) {
    out->reset();
    return E_OUTOFMEMORY;
  }
  return ImageStream(std::move(bytes), out);
}

HRESULT OmfsFidList::Clone(RefPtr<IFidList>* out) const {
  return CloneList<OmfsFidList>(out, [&](OmfsFidList& c) { c.entries_ = entries_; });
}

// ---- MscFidList -----------------------------------------------------------------------

HRESULT MscFidList::AddFromAttributes(const AttributeBagHolder& file) {
  // The generation in the bag is not read, since this form has no place for it.
  return Guarded([&] { fids_.push_back(BagWord(file, "fid")); });
}

HRESULT MscFidList::Serialize(std::unique_ptr<ISeekableStream>* out) {
  std::string bytes;
  try {
    // Not ByteSize(), which is a planning figure here: three fids take 12 bytes, while ByteSize()
    // answers 12288.
    bytes.reserve(4 * fids_.size());
    for (uint32_t fid : fids_) PutLe32(&bytes, fid);
  } catch (const std::bad_alloc&) {
    out->reset();
    return E_OUTOFMEMORY;
  }
  return ImageStream(std::move(bytes), out);
}

HRESULT MscFidList::Clone(RefPtr<IFidList>* out) const {
  return CloneList<MscFidList>(out, [&](MscFidList& c) { c.fids_ = fids_; });
}

HRESULT MscFidList::ReadFromStream(IDataStream* stream) {
  fids_.clear();
  // The list is emptied before this check, so a null stream leaves it empty.
  if (!stream) return S_OK;
  // Reads in chunks and takes the bytes of a last run answered with 1 too (file streams end
  // that way), so a list read from a file keeps its last fid.
  uint8_t chunk[4096];
  uint32_t kept = 0;  // bytes of a fid cut by the end of the last chunk, at the chunk's start
  uint32_t stalled = 0;
  for (;;) {
    uint32_t got = 0;
    // At most 3 bytes are carried over, so there is room for at least 4093 more.
    const HRESULT hr = stream->Read(chunk + kept, sizeof chunk - kept, &got);
    if (hr < 0) break;
    // Keeps `have` inside the chunk even if the stream reports more than it was asked for.
    got = std::min<uint32_t>(got, sizeof chunk - kept);
    const uint32_t have = kept + got;
    uint32_t at = 0;
    // With 3 bytes kept and 3 more read, `have` is 6: one fid is taken and 2 bytes are carried to
    // the next round.
    for (; have - at >= 4; at += 4) {
      if (Guarded([&] { fids_.push_back(GetLe32(chunk + at)); }) != S_OK) return S_OK;
    }
    kept = have - at;
    // When no whole fid was there, source and target are the same address, which memmove allows.
    std::memmove(chunk, chunk + at, kept);
    if (hr != S_OK) break;
    // Counts successive successful reads that bring no bytes. One that brings some starts the
    // count afresh, so a slow stream is read on while a stuck one ends the loop.
    stalled = got ? 0 : stalled + 1;
    if (stalled >= kMaxStalledCalls) break;
  }
  return S_OK;
}

// ---- FidlstFidList --------------------------------------------------------------------

HRESULT FidlstFidList::AddFromAttributes(const AttributeBagHolder& file) {
  // Append cuts both fields, so entries_ holds values below 0x1000000 and Read can write them in
  // three bytes without loss.
  return Guarded([&] { Append(FidEntry{BagWord(file, "fid"), BagWord(file, "fid_generation")}); });
}

HRESULT FidlstFidList::Serialize(std::unique_ptr<ISeekableStream>* out) {
  out->reset();
  read_position_ = 0;
  auto* stream = new (std::nothrow) FidlstStream(RefPtr<FidlstFidList>(this));
  if (!stream) return E_OUTOFMEMORY;
  out->reset(stream);
  return S_OK;
}

HRESULT FidlstFidList::Clone(RefPtr<IFidList>* out) const {
  return CloneList<FidlstFidList>(out, [&](FidlstFidList& c) {
    c.entries_ = entries_;
    c.read_position_ = read_position_;
  });
}

// ---- FidlstStream ---------------------------------------------------------------------

HRESULT FidlstStream::Read(void* dst, uint32_t length, uint32_t* count) {
  *count = 0;
  const std::vector<FidEntry>& entries = list_->entries_;
  const uint64_t size = list_->ByteSize();
  // A reference into the list, so advancing it also moves the position of other streams over the
  // same list.
  uint64_t& pos = list_->read_position_;
  auto* out = static_cast<uint8_t*>(dst);
  uint32_t filled = 0;
  while (filled < length && pos < size) {
    // The piece (header or entry) that holds the position, built whole.
    uint8_t piece[kFidlstHeaderSize];
    uint64_t start;
    uint32_t piece_size;
    if (pos < kFidlstHeaderSize) {
      start = 0;
      piece_size = kFidlstHeaderSize;
      FidlstHeader(static_cast<uint32_t>(entries.size()), piece);
    } else {
      // Position 20 lies in entry 1, which starts at 18, so the offset below is 2.
      const uint64_t index = (pos - kFidlstHeaderSize) / kFidlstEntrySize;
      start = kFidlstHeaderSize + index * kFidlstEntrySize;
      piece_size = kFidlstEntrySize;
      PutLe24(piece, entries[static_cast<size_t>(index)].fid);
      PutLe24(piece + 3, entries[static_cast<size_t>(index)].generation);
    }
    const uint32_t offset = static_cast<uint32_t>(pos - start);
    const uint32_t room = length - filled;
    uint32_t take;
    // For a 17-byte buffer at position 0 the header fits, then the 5 bytes left cannot hold an
    // entry and the read ends with 12. A 7-byte buffer gets 7 header bytes, then the other 5 by
    // the next read.
    if (offset == 0 && room >= piece_size) {
      take = piece_size;
    } else if (filled == 0) {
      // A buffer too small for the piece, or a piece begun by an earlier small read.
      take = std::min(room, piece_size - offset);
    } else {
      break;
    }
    std::memcpy(out + filled, piece + offset, take);
    filled += take;
    pos += take;
  }
  *count = filled;
  // A read of length 0 fills nothing and so answers S_FALSE too, even before the end.
  return filled ? S_OK : S_FALSE;
}

HRESULT FidlstStream::Write(const void* src, uint32_t length, uint32_t* count) {
  *count = 0;
  if (refused_) return E_FAIL;
  const auto* p = static_cast<const uint8_t*>(src);
  uint32_t left = length;
  // Completes the held piece up to `want` bytes from the input; true once it is whole.
  auto fill = [&](size_t want) {
    // held_ is shorter than `want` at each call: under 12 bytes before the header is accepted,
    // under 6 after it. The subtraction therefore cannot wrap.
    const size_t take = std::min<size_t>(want - held_.size(), left);
    held_.append(reinterpret_cast<const char*>(p), take);
    p += take;
    left -= static_cast<uint32_t>(take);
    return held_.size() == want;
  };
  try {
    if (!header_seen_) {
      if (!fill(kFidlstHeaderSize)) {
        *count = length;
        return S_OK;
      }
      const auto* h = reinterpret_cast<const uint8_t*>(held_.data());
      // Version 3 passes and 2 is refused. `h` points into held_, so it is valid just until the
      // clear that follows.
      if (std::memcmp(h, kFidlstMagic, sizeof kFidlstMagic) != 0 || (h[6] & 1) == 0) {
        refused_ = true;
        held_.clear();
        return E_FAIL;
      }
      held_.clear();
      header_seen_ = true;
    }
    // After the header, writes of 5, 5, 5, 5 and 4 bytes leave 5, 4, 3, 2 and 0 held, completing
    // one entry in each write but the first.
    if (!held_.empty()) {
      if (!fill(kFidlstEntrySize)) {
        *count = length;
        return S_OK;
      }
      const auto* e = reinterpret_cast<const uint8_t*>(held_.data());
      list_->Append({GetLe24(e), GetLe24(e + 3)});
      held_.clear();
    }
    for (; left >= kFidlstEntrySize; left -= kFidlstEntrySize, p += kFidlstEntrySize) {
      list_->Append({GetLe24(p), GetLe24(p + 3)});
    }
    // At most 5 bytes remain. With none left this empties held_, so the next write starts on an
    // entry boundary.
    held_.assign(reinterpret_cast<const char*>(p), left);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *count = length;
  return S_OK;
}

HRESULT FidlstStream::Tell(uint64_t* position) {
  *position = list_->read_position_;
  return S_OK;
}

// Clears the parse state and a refusal along with the read position. Entries stay in the list, so
// an image written afterwards is appended to them.
HRESULT FidlstStream::Seek(uint64_t position) {
  if (position != 0) return E_NOTIMPL;
  list_->read_position_ = 0;
  header_seen_ = false;
  refused_ = false;
  held_.clear();
  return S_OK;
}

HRESULT FidlstStream::GetSize(uint64_t* size) {
  *size = list_->ByteSize();
  return S_OK;
}

// ---- Factories ------------------------------------------------------------------------

HRESULT CreateOmfsFidList(RefPtr<IFidList>* out) { return CreateInto<OmfsFidList>(out); }
HRESULT CreateMscFidList(RefPtr<IFidList>* out) { return CreateInto<MscFidList>(out); }
HRESULT CreateFidlstFidList(RefPtr<IFidList>* out) { return CreateInto<FidlstFidList>(out); }

}  // namespace ostak

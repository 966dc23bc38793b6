// CheckBtreeFile: walks the pages of a 4.4BSD db 1.85 btree file from the root and along the
// free list, and checks what the library relies on when it reads them (for a file known to be
// sound, the meta and root pages only). The layout is in
// db/db185.h: page 0 is the meta page, every other page a header, an array of u16 entry offsets
// and 4-byte aligned internal or leaf entries; a big key or datum is replaced by {first overflow
// page, size}, its bytes chained through overflow pages. The file may be in either byte order
// (the library reads both).
#include "db/btree_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "db/db185.h"

namespace ostak {
namespace {

using namespace db185;

size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Reads the file's numbers in its byte order.
struct Numbers {
  bool swap = false;
  uint32_t U32(const uint8_t* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
  }
  uint16_t U16(const uint8_t* p) const {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return swap ? __builtin_bswap16(v) : v;
  }
};

// The library's key order: bytewise over the common length, then the shorter first.
int CompareKeys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  const size_t n = a_length < b_length ? a_length : b_length;
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// A big item named by an entry: where its reference {first page, size} lies.
struct BigRef {
  const uint8_t* ref;
  uint32_t size;
};

// Marks the units [first, last) of a page's bitmap; false when one of them was marked before.
bool MarkUnits(uint64_t* bits, uint32_t first, uint32_t last) {
  while (first < last) {
    const uint32_t word = first / 64, bit = first % 64;
    const uint32_t n = std::min<uint32_t>(64 - bit, last - first);
    const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
    if (bits[word] & mask) return false;
    bits[word] |= mask;
    first += n;
  }
  return true;
}

// A big item's reference {first overflow page, size}: the page within the file, and a size
// that the file's pages could hold (the library allocates that much to read the item).
bool BigRefFits(const uint8_t* ref, uint32_t pgno, uint32_t psize, uint32_t pages, const Numbers& n) {
  const uint32_t first = n.U32(ref);
  const uint64_t room = uint64_t{pages} * (psize - kPageHeaderSize);
  uint64_t size = n.U32(ref + 4);
  if (n.swap && size > room) size = Numbers{}.U32(ref + 4);  // see Checker::Overflow
  return first != 0 && first < pages && first != pgno && size <= room;
}

// The rules of one page (see CheckBtreePage). children and big, when given, receive the child
// page numbers of an internal page and the references of its entries' big items.
bool CheckPage(const uint8_t* p, uint32_t pgno, uint32_t psize, uint32_t pages, const Numbers& n,
               std::vector<uint32_t>* children, std::vector<BigRef>* big) {
  if (pgno == 0) {
    return n.U32(p + kMetaMagicOffset) == kBtreeMagic && n.U32(p + kMetaVersionOffset) == kBtreeVersion &&
           n.U32(p + kMetaPageSizeOffset) == psize && n.U32(p + kMetaFreeOffset) < pages;
  }
  if (n.U32(p + kPageNumberOffset) != pgno) return false;
  const uint32_t prev = n.U32(p + kPagePrevOffset);
  const uint32_t next = n.U32(p + kPageNextOffset);
  if (prev >= pages || next >= pages || prev == pgno || next == pgno) return false;  // 0 is "no page"
  const uint32_t type = n.U32(p + kPageFlagsOffset) & kPageTypeMask;
  if (type == kPageOverflow) return true;
  if (type != kPageInternal && type != kPageLeaf) return false;
  const uint16_t lower = n.U16(p + kPageLowerOffset);
  const uint16_t upper = n.U16(p + kPageUpperOffset);
  if (lower < kPageHeaderSize || lower > upper || upper > psize || (lower - kPageHeaderSize) % 2) return false;
  const size_t entries = (lower - kPageHeaderSize) / 2;
  const uint8_t* last_key = nullptr;  // the last key held on this page, for the order
  size_t last_length = 0;
  // Where each entry lies, in 4-byte units: the library moves entries by their sizes when it
  // deletes or splits, so entries must not overlap (and together fit between upper and the
  // page's end).
  if (psize > 65536) return false;
  // Only the words of this page's units are cleared (a leaf is checked at every first read).
  uint64_t used_units[65536 / 4 / 64];
  std::memset(used_units, 0, (psize / 4 + 63) / 64 * sizeof(uint64_t));
  size_t used = 0;
  const auto claim = [&](size_t off, size_t size) {
    used += size;
    return MarkUnits(used_units, static_cast<uint32_t>(off / 4), static_cast<uint32_t>((off + size + 3) / 4));
  };
  for (size_t i = 0; i < entries; ++i) {
    const size_t off = n.U16(p + kPageHeaderSize + 2 * i);
    if (off < upper || off + kEntryHeaderSize > psize) return false;
    const uint8_t* e = p + off;
    const uint8_t* bytes = e + kEntryHeaderSize;
    const uint8_t flags = e[8];
    const uint32_t ksize = n.U32(e);
    if (type == kPageInternal) {
      const uint32_t child = n.U32(e + 4);
      if (ksize > psize || off + Align4(kEntryHeaderSize + ksize) > psize) return false;
      if (child == 0 || child >= pages || child == pgno) return false;
      if (children) children->push_back(child);
      if (!claim(off, Align4(kEntryHeaderSize + ksize))) return false;
    } else {
      const uint32_t dsize = n.U32(e + 4);
      if (ksize > psize || dsize > psize || off + Align4(kEntryHeaderSize + size_t{ksize} + dsize) > psize)
        return false;
      if (!claim(off, Align4(kEntryHeaderSize + size_t{ksize} + dsize))) return false;
      if (flags & kEntryBigData) {
        if (dsize < 8 || !BigRefFits(bytes + ksize, pgno, psize, pages, n)) return false;
        if (big) big->push_back({bytes + ksize, dsize});
      }
    }
    if (flags & kEntryBigKey) {
      if (ksize < 8 || !BigRefFits(bytes, pgno, psize, pages, n)) return false;
      if (big) big->push_back({bytes, ksize});
      continue;  // its bytes are elsewhere: the order is not checked across it
    }
    // Keys ascend; the first key of an internal page stands for every smaller key and is not
    // compared. (Not checked in a file of the other byte order: the library's conversion of a
    // leaf with big data swaps four bytes at an offset of its own reckoning, within the entries.)
    if (!n.swap && last_key && CompareKeys(last_key, last_length, bytes, ksize) >= 0) return false;
    if (type == kPageLeaf || i > 0) {
      last_key = bytes;
      last_length = ksize;
    }
  }
  return used <= psize - upper;
}

class Checker {
 public:
  Checker(const uint8_t* file, size_t size, uint32_t page_size, Numbers numbers)
      : file_(file),
        psize_(page_size),
        pages_(static_cast<uint32_t>(size / page_size)),
        seen_(pages_, 0),
        n_(numbers) {}

  // With every_page, the free list and the whole tree from the root, children left to right,
  // and the chain of leaf pages in key order; otherwise the root page alone.
  bool Run(bool every_page) {
    if (pages_ < 2) return false;
    // The free list: pages linked through nextpg from the meta page's "free" field.
    for (uint32_t pg = every_page ? n_.U32(file_ + kMetaFreeOffset) : 0; pg != 0;
         pg = n_.U32(Page(pg) + kPageNextOffset)) {
      if (!Claim(pg)) return false;
    }
    std::vector<uint32_t> todo = {kRootPage};
    std::vector<uint32_t> leaves;  // in key order
    std::vector<uint32_t> children;
    std::vector<BigRef> big;
    while (!todo.empty()) {
      uint32_t pg = todo.back();
      todo.pop_back();
      if (!Claim(pg)) return false;
      children.clear();
      big.clear();
      const uint8_t* p = Page(pg);
      const uint32_t type = n_.U32(p + kPageFlagsOffset) & kPageTypeMask;
      if (type != kPageInternal && type != kPageLeaf) return false;
      if (!CheckPage(p, pg, psize_, pages_, n_, &children, &big)) return false;
      for (const BigRef& ref : big)
        if (!Overflow(ref.ref, ref.size)) return false;
      if (type == kPageLeaf) leaves.push_back(pg);
      if (!every_page) return true;
      todo.insert(todo.end(), children.rbegin(), children.rend());  // the leftmost child next
    }
    // A walk goes from leaf to leaf along nextpg: the chain must visit every leaf in key order,
    // each linked back to the one before.
    for (size_t i = 0; i < leaves.size(); ++i) {
      const uint8_t* p = Page(leaves[i]);
      const uint32_t prev = i == 0 ? 0 : leaves[i - 1];
      const uint32_t next = i + 1 == leaves.size() ? 0 : leaves[i + 1];
      if (n_.U32(p + kPagePrevOffset) != prev || n_.U32(p + kPageNextOffset) != next) return false;
    }
    return true;
  }

 private:
  const uint8_t* Page(uint32_t pg) const { return file_ + size_t{pg} * psize_; }
  bool Claim(uint32_t pg) {
    if (pg == 0 || pg >= pages_ || seen_[pg]) return false;
    seen_[pg] = 1;
    return n_.U32(Page(pg) + kPageNumberOffset) == pg;
  }
  // A big item: {first page, total size}; its chain of overflow pages must hold that size.
  bool Overflow(const uint8_t* ref, uint32_t ref_size) {
    if (ref_size < 8) return false;
    uint32_t pg = n_.U32(ref);
    uint64_t left = n_.U32(ref + 4);
    if (n_.swap && left > uint64_t{pages_} * psize_) {
      // The library converting a file of the other byte order leaves the size of a big datum
      // in the host's order (and reads it back the same way).
      left = Numbers{}.U32(ref + 4);
    }
    while (left > 0) {
      if (!Claim(pg)) return false;
      const uint8_t* p = Page(pg);
      if ((n_.U32(p + kPageFlagsOffset) & kPageTypeMask) != kPageOverflow) return false;
      const uint64_t room = psize_ - kPageHeaderSize;
      left = left > room ? left - room : 0;
      pg = n_.U32(p + kPageNextOffset);
      if (left > 0 && (pg == 0 || pg >= pages_)) return false;
    }
    return true;
  }

  const uint8_t* file_;
  uint32_t psize_;
  uint32_t pages_;
  std::vector<uint8_t> seen_;
  Numbers n_;
};

}  // namespace

HRESULT CheckBtreeFile(const char* path, BtreeCheck extent) {
  if (!path) return S_OK;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? S_OK : HResultFromErrno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return HResultFromErrno(err);
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return S_OK;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return HResultFromErrno(map_err);
  const auto* file = static_cast<const uint8_t*>(map);
  HRESULT hr = S_OK;
  Numbers numbers;
  uint32_t magic = size >= kMetaPageSizeOffset + 4 ? numbers.U32(file + kMetaMagicOffset) : 0;
  numbers.swap = magic == __builtin_bswap32(kBtreeMagic);
  if (numbers.swap) magic = kBtreeMagic;
  if (magic == kBtreeMagic) {  // otherwise not a btree: the library says so
    const uint32_t psize = numbers.U32(file + kMetaPageSizeOffset);
    if (psize < 512 || psize > 65536 || (psize & (psize - 1)) != 0 || size % psize != 0) {
      hr = E_CORRUPT_DATA;
    } else {
      Checker checker(file, size, psize, numbers);
      if (!checker.Run(extent == BtreeCheck::kEveryPage)) hr = E_CORRUPT_DATA;
    }
  }
  ::munmap(map, size);
  return hr;
}

}  // namespace ostak

namespace ostak {

bool CheckBtreePage(const uint8_t* page, uint32_t pgno, uint32_t page_size, uint32_t pages, bool swapped,
                    std::vector<uint32_t>* links) {
  Numbers numbers;
  numbers.swap = swapped;
  if (links == nullptr) return CheckPage(page, pgno, page_size, pages, numbers, nullptr, nullptr);
  links->clear();
  if (!CheckPage(page, pgno, page_size, pages, numbers, links, nullptr)) return false;
  const uint32_t type = pgno == 0 ? 0 : numbers.U32(page + kPageFlagsOffset) & kPageTypeMask;
  if (type == kPageInternal || type == kPageLeaf) {
    for (const size_t at : {kPagePrevOffset, kPageNextOffset})
      if (const uint32_t link = numbers.U32(page + at); link != 0) links->push_back(link);
  }
  return true;
}

uint32_t BtreePageType(const uint8_t* page, bool swapped) {
  Numbers numbers;
  numbers.swap = swapped;
  return numbers.U32(page + kPageFlagsOffset) & kPageTypeMask;
}

void BtreePageLinks(const uint8_t* page, uint32_t page_size, std::vector<uint32_t>* links) {
  links->clear();
  Numbers n;
  uint32_t type = n.U32(page + kPageFlagsOffset) & kPageTypeMask;
  if (type != kPageInternal && type != kPageLeaf) {
    n.swap = true;
    type = n.U32(page + kPageFlagsOffset) & kPageTypeMask;
    if (type != kPageInternal && type != kPageLeaf) return;
  }
  for (const size_t at : {kPagePrevOffset, kPageNextOffset})
    if (const uint32_t link = n.U32(page + at); link != 0) links->push_back(link);
  if (type != kPageInternal) return;
  const size_t lower = std::min<size_t>(n.U16(page + kPageLowerOffset), page_size);
  for (size_t at = kPageHeaderSize; at + 2 <= lower; at += 2) {
    const size_t off = n.U16(page + at);
    if (off >= kPageHeaderSize && off + 8 <= page_size) links->push_back(n.U32(page + off + 4));
  }
}

void ClearBtreePage(uint8_t* page, uint32_t pgno, uint32_t page_size, bool swapped) {
  std::memset(page, 0, page_size);
  const uint32_t number = swapped ? __builtin_bswap32(pgno) : pgno;
  const uint32_t flags = swapped ? __builtin_bswap32(kPageLeaf) : kPageLeaf;
  const uint16_t lower = swapped ? __builtin_bswap16(uint16_t{kPageHeaderSize}) : uint16_t{kPageHeaderSize};
  const uint16_t upper = static_cast<uint16_t>(swapped ? __builtin_bswap16(static_cast<uint16_t>(page_size))
                                                       : static_cast<uint16_t>(page_size));
  std::memcpy(page + kPageNumberOffset, &number, 4);
  std::memcpy(page + kPageFlagsOffset, &flags, 4);
  std::memcpy(page + kPageLowerOffset, &lower, 2);
  std::memcpy(page + kPageUpperOffset, &upper, 2);
  // A walk stepping onto the next leaf reads its first entry without asking whether the leaf
  // has one: the first offset, past the page's entries, names an empty entry at the page's end.
  const auto empty_entry = static_cast<uint16_t>(page_size - Align4(kEntryHeaderSize));
  const uint16_t first = swapped ? __builtin_bswap16(empty_entry) : empty_entry;
  std::memcpy(page + kPageHeaderSize, &first, 2);
}

}  // namespace ostak

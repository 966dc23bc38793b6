// CheckBtreeFile: walks the pages of a 4.4BSD db 1.85 btree file (host byte order) from the
// root and along the free list, and checks what the library relies on when it reads them.
// Layout: page 0 is the meta page {magic 0x053162, version, page size, first free page, ...};
// every other page starts with {pgno, prevpg, nextpg, flags, lower, upper} and an array of
// u16 entry offsets; internal entries are {ksize, child pgno, flags, key}, leaf entries
// {ksize, dsize, flags, key, data}, each 4-byte aligned; a big key or datum is replaced by
// {first overflow page, size}, its bytes chained through overflow pages.
#include "db/btree_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ostak {
namespace {

constexpr uint32_t kBtreeMagic = 0x053162;
constexpr size_t kPageHeader = 20;  // pgno, prevpg, nextpg, flags (u32), lower, upper (u16)
constexpr uint32_t kTypeMask = 0x1F;
constexpr uint32_t kInternal = 0x01;
constexpr uint32_t kLeaf = 0x02;
constexpr uint32_t kOverflow = 0x04;
constexpr uint8_t kBigData = 0x01;
constexpr uint8_t kBigKey = 0x02;
constexpr uint32_t kRootPage = 1;

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

class Checker {
 public:
  Checker(const uint8_t* file, size_t size, uint32_t page_size)
      : file_(file), psize_(page_size), pages_(static_cast<uint32_t>(size / page_size)), seen_(pages_, 0) {}

  bool Run() {
    if (pages_ < 2) return false;
    // The free list: pages linked through nextpg from the meta page's "free" field.
    for (uint32_t pg = U32(file_ + 12); pg != 0; pg = U32(Page(pg) + 8)) {
      if (!Claim(pg)) return false;
    }
    std::vector<uint32_t> todo = {kRootPage};
    while (!todo.empty()) {
      uint32_t pg = todo.back();
      todo.pop_back();
      if (!Claim(pg)) return false;
      const uint8_t* p = Page(pg);
      const uint32_t type = U32(p + 12) & kTypeMask;
      if (type != kInternal && type != kLeaf) return false;
      const uint16_t lower = U16(p + 16);
      const uint16_t upper = U16(p + 18);
      if (lower < kPageHeader || lower > upper || upper > psize_ || (lower - kPageHeader) % 2) return false;
      if (!InFile(U32(p + 4)) || !InFile(U32(p + 8))) return false;  // sibling links
      const size_t entries = (lower - kPageHeader) / 2;
      for (size_t i = 0; i < entries; ++i) {
        const size_t off = U16(p + kPageHeader + 2 * i);
        if (off < upper || off + 9 > psize_) return false;
        const uint8_t* e = p + off;
        if (type == kInternal) {
          const uint32_t ksize = U32(e);
          const uint32_t child = U32(e + 4);
          const uint8_t flags = e[8];
          if (ksize > psize_ || off + Align4(9 + size_t{ksize}) > psize_) return false;
          if (child == 0 || child >= pages_) return false;
          if ((flags & kBigKey) && !Overflow(e + 9, ksize)) return false;
          todo.push_back(child);
        } else {
          const uint32_t ksize = U32(e);
          const uint32_t dsize = U32(e + 4);
          const uint8_t flags = e[8];
          if (ksize > psize_ || dsize > psize_ || off + Align4(9 + size_t{ksize} + dsize) > psize_) return false;
          if ((flags & kBigKey) && !Overflow(e + 9, ksize)) return false;
          if ((flags & kBigData) && !Overflow(e + 9 + ksize, dsize)) return false;
        }
      }
    }
    return true;
  }

 private:
  const uint8_t* Page(uint32_t pg) const { return file_ + size_t{pg} * psize_; }
  bool InFile(uint32_t pg) const { return pg < pages_; }  // 0 is "no page"
  bool Claim(uint32_t pg) {
    if (pg == 0 || pg >= pages_ || seen_[pg]) return false;
    seen_[pg] = 1;
    return U32(Page(pg)) == pg;
  }
  // A big item: {first page, total size}; its chain of overflow pages must hold that size.
  bool Overflow(const uint8_t* ref, uint32_t ref_size) {
    if (ref_size < 8) return false;
    uint32_t pg = U32(ref);
    uint64_t left = U32(ref + 4);
    while (left > 0) {
      if (!Claim(pg)) return false;
      const uint8_t* p = Page(pg);
      if ((U32(p + 12) & kTypeMask) != kOverflow) return false;
      const uint64_t room = psize_ - kPageHeader;
      left = left > room ? left - room : 0;
      pg = U32(p + 8);
      if (left > 0 && (pg == 0 || pg >= pages_)) return false;
    }
    return true;
  }

  const uint8_t* file_;
  uint32_t psize_;
  uint32_t pages_;
  std::vector<uint8_t> seen_;
};

}  // namespace

HRESULT CheckBtreeFile(const char* path) {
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
  if (size >= 12 && U32(file) == kBtreeMagic) {  // otherwise not a btree: the library says so
    const uint32_t psize = U32(file + 8);
    if (psize < 512 || psize > 65536 || (psize & (psize - 1)) != 0 || size % psize != 0) {
      hr = E_CORRUPT_DATA;
    } else {
      Checker checker(file, size, psize);
      if (!checker.Run()) hr = E_CORRUPT_DATA;
    }
  }
  ::munmap(map, size);
  return hr;
}

}  // namespace ostak

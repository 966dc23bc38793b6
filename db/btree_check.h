// A structural check of a btree file before the btree library opens it. The library trusts the
// page headers and entry offsets it reads, so a page destroyed on disk (zeroed, overwritten)
// could make it read outside its buffers or loop; SimpleDB refuses such a file with a result
// code instead.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace ostak {

enum class BtreeCheck {
  kEveryPage,   // the meta page, the free list and every page reachable from the root
  kMetaAndRoot  // the meta page and the root page: a bounded read for a file known sound
};

// Checks the file at path: the meta page, then the pages of the extent (page numbers, page
// types, entry offsets and sizes within the page, child and overflow page numbers within the
// file, no page reached twice, and the leaves chained in key order through their sibling
// links). 0 when the file looks sound, does not exist or is empty (the library creates it);
// 0xC0040013 when it is damaged; the C library's error as 0x80041000 | errno when it cannot be
// read.
HRESULT CheckBtreeFile(const char* path, BtreeCheck extent = BtreeCheck::kEveryPage);

// Checks one page of a btree of `pages` pages as the library is about to read it: page 0 the
// meta page (magic, version, page size); any other page its own number, a known type, sibling
// and child links within the file and never to itself, entry offsets and sizes within the page,
// and the keys of the page in ascending order. `swapped`: the page is in the other byte order.
// `links`, when given, receives the child and sibling page numbers of a page of entries that
// passes (nothing for the meta page or a big item's page).
bool CheckBtreePage(const uint8_t* page, uint32_t pgno, uint32_t page_size, uint32_t pages, bool swapped,
                    std::vector<uint32_t>* links = nullptr);

// The type bits of a page other than the meta page (db185::kPageInternal, kPageLeaf,
// kPageOverflow).
uint32_t BtreePageType(const uint8_t* page, bool swapped);

// The sibling and child page numbers that a page of entries names, read in whichever byte
// order its type reads in and only within the page, whatever state the page is in (a page the
// library holds in its pool, possibly mid-change); nothing for a page of another type.
void BtreePageLinks(const uint8_t* page, uint32_t page_size, std::vector<uint32_t>* links);

// Replaces a page that failed CheckBtreePage with an empty leaf that links nowhere, so that the
// library reading it next finds nothing there instead of following damaged offsets.
void ClearBtreePage(uint8_t* page, uint32_t pgno, uint32_t page_size, bool swapped);

}  // namespace ostak

// ColumnTableAllocator: the four memory functions a ColumnTable obtains and releases all its
// column arrays, string heaps and blob areas through.
#pragma once

#include <cstddef>

namespace ostak {

struct ColumnTableAllocator {
  void* (*Allocate)(size_t size);
  void (*Free)(void* pointer);
  void* (*AllocateZeroed)(size_t count, size_t size);
  void* (*Reallocate)(void* pointer, size_t size);
};

// The default table: exactly malloc, free, calloc and realloc.
extern const ColumnTableAllocator kDefaultColumnTableAllocator;

// The table a ColumnTable uses: the given one, or the default for a null pointer.
inline const ColumnTableAllocator* ResolveColumnTableAllocator(const ColumnTableAllocator* given) {
  return given ? given : &kDefaultColumnTableAllocator;
}

}  // namespace ostak

// The default ColumnTableAllocator: the C library's allocation functions.
#include "db/column_table_allocator.h"

#include <cstdlib>

namespace ostak {

const ColumnTableAllocator kDefaultColumnTableAllocator = {&std::malloc, &std::free, &std::calloc, &std::realloc};

}  // namespace ostak

// Fuzz target: the column-table file loader over arbitrary bytes. A file it takes must survive
// every reader: the walk, the ordered walk and the grouped count over each column, a save that
// loads back to the same bytes, and a compaction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db/column_table.h"
#include "db/column_table_rs.h"

namespace {
uint32_t Stamp() { return 7; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  ColumnTable table(8, 3);
  table.SetClockForTesting(&Stamp);
  if (table.LoadFromBuffer(data, size, false) != S_OK) {
    if (!table.columns().empty() || table.row_count() != 0 || !table.pending().empty()) __builtin_trap();
    return 0;
  }
  RefPtr<IAttributeSet> set;
  table.CreateRecord(&set);
  size_t walked = 0;
  for (; !set->IsAtEnd() && walked < 100000; set->MoveNext(), ++walked) {
    for (int32_t c = 0; c < static_cast<int32_t>(table.columns().size()); ++c) {
      set->GetString(c);
      set->GetInt(c);
      int32_t n = 0;
      set->GetBinary(c, &n);
    }
  }
  for (const ColumnTableColumn& column : table.columns()) {
    RefPtr<IQuery> q;
    table.CreateQuery(&q);
    q->AddStringTerm(column.name, kOpGreaterEqual, "m");
    q->AddOrderColumn(column.name);
    q->Execute(&set);
    for (size_t i = 0; !set->IsAtEnd() && i < 100000; set->MoveNext(), ++i) set->GetString(0);
    q->AddGroupColumn(column.name);
    q->Execute(&set);
    for (size_t i = 0; !set->IsAtEnd() && i < 100000; set->MoveNext(), ++i) set->GetInt(1);
  }
  set = nullptr;
  const std::string saved = table.SaveToString();
  ColumnTable back(8, 3);
  back.SetClockForTesting(&Stamp);
  if (back.LoadFromBuffer(reinterpret_cast<const uint8_t*>(saved.data()), saved.size(), false) != S_OK)
    __builtin_trap();
  if (back.SaveToString() != saved) __builtin_trap();
  if (table.Compact(nullptr) == S_OK && !table.pending().empty()) __builtin_trap();
  return 0;
}

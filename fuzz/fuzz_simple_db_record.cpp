// Fuzz target: SimpleDB's packed-record unpacker over arbitrary bytes and column schemas. The
// first bytes choose the column types; the rest is the stored record. Unpacking must stay within
// the bytes, and a record that unpacks consistently must pack back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/simple_db.h"
#include "fuzz/fuzz_input.h"

using ostak::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  if (size < 1) return 0;
  // Byte 0: number of columns (0..15); then one byte per column, its type (0..3, 3 unknown).
  const size_t columns = data[0] & 0x0F;
  if (size < 1 + columns) return 0;
  std::vector<uint32_t> types;
  for (size_t i = 0; i < columns; ++i) types.push_back(data[1 + i] & 0x03);
  const uint8_t* record = data + 1 + columns;
  const size_t length = size - 1 - columns;

  std::vector<SimpleDBField> fields;
  const bool consistent = UnpackSimpleDBRecord(record, length, types, &fields);
  Check(fields.size() == types.size());
  size_t total = 0;
  for (const SimpleDBField& f : fields) total += f.bytes.size();
  Check(total <= length);
  if (consistent) {
    // Alignment and tail bytes are free in a stored record, so compare field by field.
    std::vector<uint8_t> packed;
    Check(PackSimpleDBRecord(types, fields, &packed) == S_OK);
    std::vector<SimpleDBField> again;
    Check(UnpackSimpleDBRecord(packed.data(), packed.size(), types, &again));
    for (size_t i = 0; i < fields.size(); ++i) {
      Check(again[i].number == fields[i].number);
      Check(again[i].bytes == fields[i].bytes);
    }
  }
  return 0;
}

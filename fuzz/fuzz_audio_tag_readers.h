// Shared body of the tag reader fuzz targets: one reader over arbitrary bytes in memory, with
// and without the rid, then its ComputeRid, whose text must be 32 digits when it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/streams.h"
#include "media/handler_factory.h"

namespace ostak::fuzz {

class NullSink : public ITagSink {
 public:
  void SetInt(const std::string&, int32_t) override {}
  void SetString(const std::string& name, const std::string& value) override {
    if (name.empty()) __builtin_trap();
    total += value.size();
  }
  size_t total = 0;
};

template <typename Reader>
int RunTagReader(const uint8_t* data, size_t size) {
  Reader reader("fuzz_input.bin");
  NullSink sink;
  MemoryDataSource stream(data, size);
  reader.ReadTags(&stream, &sink);
  reader.SetComputeRid(false);
  MemoryDataSource again(data, size);
  reader.ReadTags(&again, &sink);
  std::string rid;
  MemoryDataSource third(data, size);
  if (Succeeded(reader.ComputeRid(&third, &rid)) && rid.size() != 32) __builtin_trap();
  return 0;
}

}  // namespace ostak::fuzz

// Fuzz target: the key=value codec and the address texts over arbitrary bytes. Escaping any
// value and reading it back gives the same bytes; a parsed text written again parses to the same
// map; an accepted address text formats to a text that parses to the same address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/net/key_value_text.h"
#include "transport/net/net_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (UnescapeKeyValue(EscapeKeyValue(text)) != text) __builtin_trap();
  const std::string escaped = EscapeKeyValue(text);
  if (escaped.find('\n') != std::string::npos) __builtin_trap();

  KeyValueMap map;
  ParseKeyValueText(text, &map);
  for (const auto& [key, value] : map) {
    if (key.empty() || value.empty() || key.find('\n') != std::string::npos) __builtin_trap();
  }
  KeyValueMap again;
  ParseKeyValueText(WriteKeyValueText(map), &again);
  // Keys holding "=" cannot come back whole; every other entry must.
  for (const auto& [key, value] : map) {
    if (key.find('=') != std::string::npos) continue;
    auto it = again.find(key);
    if (it == again.end() || it->second != value) __builtin_trap();
  }

  NetAddress address;
  if (ParseHttpAddress(text, &address)) {
    NetAddress back;
    if (!ParseHttpAddress(FormatHttpUrl(address), &back) || !(back == address)) __builtin_trap();
  } else if (!(address == NetAddress{})) {
    __builtin_trap();
  }
  return 0;
}

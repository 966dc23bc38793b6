// A small program that shows the library's core working: an attribute bag describing a
// player, its capability token list, and result codes.
#include <cstdio>

#include "core/attribute_bag.h"

int main() {
  using namespace ostak;
  AttributeBagHolder info;
  info.SetString("name", "x17");
  info.SetString("firmware_version", "0x0110");
  std::string caps;
  TokenListAdd(caps, "firmware");
  TokenListAdd(caps, "format");
  info.SetString("capabilities", caps);
  for (int32_t i = 0; !info->GetFieldName(i).empty(); ++i)
    std::printf("%-18s %s\n", info->GetFieldName(i).c_str(), info->GetString(i).c_str());
  std::printf("firmware_version as a number: %d\n", info.GetInt("firmware_version"));
  std::printf("takes firmware: %s\n", TokenListContains(caps, "firmware") ? "yes" : "no");
  return 0;
}

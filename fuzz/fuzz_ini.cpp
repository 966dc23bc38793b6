// Fuzz target: both INI-style text models over arbitrary text, with edits and re-rendering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  ostak::IniDocument doc;
  doc.Parse(text);
  std::string rendered = doc.Write();
  ostak::IniDocument again;
  again.Parse(rendered);
  // Rendered entry lines parse to at most one entry each; section lines give none.
  if (again.entries().size() > doc.entries().size()) __builtin_trap();
  for (const std::string& s : doc.SectionNames()) {
    for (const std::string& k : doc.KeysOf(s)) (void)doc.GetIntOr(s, k, 0);
  }

  ostak::DynamicConfigFile file;
  file.Load(text);
  std::string_view probe = text.substr(0, size < 8 ? size : 8);
  std::string v;
  int32_t n = 0;
  (void)file.GetString(probe, probe, &v);
  (void)file.GetInt(probe, probe, &n);
  file.SetString(probe, "k", text.substr(size / 2));
  if (!file.GetString(probe, "k", &v)) {
    // A section name holding ']' or line breaks cannot be found again; anything else must be.
    if (probe.find_first_of("]\r\n") == std::string_view::npos) __builtin_trap();
  }
  file.Load(file.Text());
  return 0;
}

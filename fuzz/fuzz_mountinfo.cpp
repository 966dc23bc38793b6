// Fuzz target: mountinfo text (<proc>/self/mountinfo) as the Linux drive back-end parses it.
// Besides staying inside the text, the parse must be faithful: the entries it gives, written
// back as mountinfo lines with their fields escaped, parse to the same entries again, and every
// escaped field decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/linux/linux_disks.h"

namespace {

// The kernel's escaping of a mountinfo field: blank, tab, line feed and backslash as \ooo.
std::string Escape(const std::string& field) {
  static const char kOctal[] = "01234567";
  std::string out;
  for (unsigned char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += '\\';
      out += kOctal[c >> 6];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Same(const ostak::host::MountEntry& a, const ostak::host::MountEntry& b) {
  return a.major == b.major && a.minor == b.minor && a.root == b.root && a.mount_point == b.mount_point &&
         a.fstype == b.fstype && a.source == b.source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<MountEntry> entries = ParseMountInfo(text);
  std::string again;
  for (const MountEntry& e : entries) {
    ostak::fuzz::Check(DecodeMountField(Escape(e.mount_point)) == e.mount_point);
    again += "36 35 " + std::to_string(e.major) + ":" + std::to_string(e.minor) + " " + Escape(e.root) + " " +
             Escape(e.mount_point) + " rw,noatime shared:1 - " + Escape(e.fstype) + " " + Escape(e.source) + " rw\n";
  }
  const std::vector<MountEntry> reparsed = ParseMountInfo(again);
  ostak::fuzz::Check(reparsed.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) ostak::fuzz::Check(Same(entries[i], reparsed[i]));
  return 0;
}

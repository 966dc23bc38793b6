// The OMFS-disk players' package key and package checks (see lunde_package.h).
#include "player/omfs/lunde_package.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ostak {
namespace {

std::mutex g_key_mutex;
std::string g_key_text;

constexpr size_t kBlock = 512;

// The built-in key is never held whole in the program: each word is the exclusive-or of two.
constexpr uint32_t kKeyShares[2][4] = {
    {0x3A1F66C5, 0x19E0B07D, 0x5DC2A1F3, 0x0E8B5C97},
    {0x556C12A4, 0x72CDDC08, 0x33A6C4DE, 0x7EE03BA6},
};

TeaKey BuiltInKey() {
  TeaKey key{};
  for (size_t i = 0; i < 4; ++i) key[i] = kKeyShares[0][i] ^ kKeyShares[1][i];
  return key;
}

// strtol-like octal: leading blanks skipped, stops at the first non-octal character.
uint64_t Octal(const char* field, size_t n) {
  size_t i = 0;
  while (i < n && (field[i] == ' ' || field[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return UINT64_MAX;
    v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  return v;
}

// The header name normalised as the tar volume does: one trailing "/" and a leading "./" off.
std::string MemberPath(const char* header) {
  std::string name(header, strnlen(header, 100));
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.rfind("./", 0) == 0) name.erase(0, 2);
  if (name == ".") name.clear();
  return name;
}

}  // namespace

void SetLundePackageKeyText(std::string text) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_key_text = std::move(text);
}

bool ParseLundePackageKey(std::string_view text, TeaKey* key) {
  if (text.size() != 32) return false;
  TeaKey out{};
  for (size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out[i / 8] = (out[i / 8] << 4) | digit;
  }
  *key = out;
  return true;
}

HRESULT GetLundePackageKey(TeaKey* key) {
  if (key == nullptr) return E_INVALIDARG;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    text = g_key_text;
  }
  if (text.empty()) {
    if (const char* env = std::getenv(kLundePackageKeyVariable); env != nullptr) text = env;
  }
#ifdef OSTAK_LUNDE_PACKAGE_KEY
  if (text.empty()) text = OSTAK_LUNDE_PACKAGE_KEY;
#endif
  if (text.empty()) {
    *key = BuiltInKey();
    return S_OK;
  }
  return ParseLundePackageKey(text, key) ? S_OK : E_BAD_PARAMETER;
}

HRESULT CheckLundePackage(std::string_view archive) {
  if (archive.size() < kBlock || std::memcmp(archive.data() + 257, "ustar  \0", 8) != 0) return E_BAD_FILE_TYPE;
  bool system_tree = false;
  bool boot_image = false;
  for (size_t at = 0; at + kBlock <= archive.size();) {
    const char* header = archive.data() + at;
    if (header[0] == 0) {
      at += kBlock;  // padding and the end blocks
      continue;
    }
    const uint64_t size = Octal(header + 124, 12);
    const uint64_t room = archive.size() - at - kBlock;
    if (size > room) return E_CORRUPT_DATA;  // a member running past the archive
    const char type = header[156] == 0 ? '0' : header[156];
    const std::string path = MemberPath(header);
    if (path == "system" && type == '5') system_tree = true;
    if (path == "firmware/firmware.lok") boot_image = type == '0' && size > 0 && size <= kLundeMaxRawFirmware;
    at += kBlock + ((size + kBlock - 1) / kBlock) * kBlock;
  }
  return system_tree && boot_image ? S_OK : E_CORRUPT_DATA;
}

}  // namespace ostak

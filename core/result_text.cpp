// ResultToText: table look-up in the user's language, then the C runtime's text, then the
// code in hexadecimal. Also the choice of the language from the locale environment.
#include "core/result_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostak {

namespace {

// Zero means that no override is set. Relaxed ordering is enough because the value stands alone
// and no other data is published with it.
std::atomic<uint16_t> g_language_for_testing{0};

// strerror_r comes in two forms (GNU: answers the text; POSIX: fills the buffer).
[[maybe_unused]] const char* StrerrorText(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
// Overload resolution on the return type of strerror_r picks the right form at compile time; the
// other overload stays unused, hence maybe_unused. The GNU text need not lie in the buffer, so the
// returned pointer is the one to use.
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) { return text; }

std::string CRuntimeText(int err) {
  char buffer[256] = {};
  const char* text = StrerrorText(strerror_r(err, buffer, sizeof buffer), buffer);
  return text ? std::string(FirstLine(text)) : std::string();
}

// The index is not checked and must lie within kMessageLanguages; ResolvedLanguageIndex provides
// such a value. Null means that the code is not in the table.
const char* LookUp(std::span<const MessageTableEntry> table, uint32_t code, int language_index) {
  for (const MessageTableEntry& e : table) {
    if (e.code == code) return e.text[static_cast<size_t>(language_index)];
  }
  return nullptr;
}

int ResolvedLanguageIndex(uint16_t language) {
  if (language == kLangUserDefault) language = UserMessageLanguage();
  int index = MessageLanguageIndex(language);
  // English is in the table, so the result is never -1: an id such as 9999 gives index 1.
  return index >= 0 ? index : MessageLanguageIndex(kLangEnglish);
}

// Works on ASCII alone and so does not depend on the C locale, unlike tolower.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

int MessageLanguageIndex(uint16_t language) {
  for (size_t i = 0; i < kMessageLanguages.size(); ++i) {
    if (kMessageLanguages[i] == language) return static_cast<int>(i);
  }
  return -1;
}

std::string_view FirstLine(std::string_view text) {
  size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

std::string SystemMessageText(HRESULT code, uint16_t language) {
  int index = ResolvedLanguageIndex(language);
  uint32_t id = static_cast<uint32_t>(code);
  const char* text = LookUp(LibraryMessageTable(), id, index);
  // An empty library text counts as missing, so the system table still gets its chance.
  if (!text || !*text) text = LookUp(SystemMessageTable(), id, index);
  return text ? std::string(FirstLine(text)) : std::string();
}

std::string ResultToText(HRESULT code) { return ResultToText(code, kLangUserDefault); }

std::string ResultToText(HRESULT code, uint16_t language) {
  std::string text = SystemMessageText(code, language);
  if (!text.empty()) return text;
  // Unsigned, so that the masks below work on plain bits. For 0x80041002 the top two bits are 10,
  // the 0xF000 digit is 1 and the low twelve bits give errno 2. A library code such as 0xC0049001
  // fails the first test through bit 30.
  uint32_t v = static_cast<uint32_t>(code);
  // A failure code carrying a C-runtime errno value. errno 0 would read "Success", which no
  // failure may say: it falls through to the code.
  if ((v & 0xC0000000u) == 0x80000000u && (v & 0xF000u) == 0x1000u && (v & 0xFFFu) != 0) {
    text = CRuntimeText(static_cast<int>(v & 0xFFFu));
    if (!text.empty()) return text;
  }
  // The text takes 16 characters and a terminator.
  char buffer[20];
  std::snprintf(buffer, sizeof buffer, "Error 0x%08x", static_cast<unsigned>(v));
  return buffer;
}

uint16_t LanguageFromLocaleName(std::string_view locale) {
  size_t end = locale.find_first_of("_.@-");
  // Without a delimiter end is npos, and substr then takes the whole name.
  std::string_view lang = locale.substr(0, end);
  // Turns away "C", "POSIX" and an empty name before lang[1] is read.
  if (lang.size() != 2) return 0;
  char a = LowerAscii(lang[0]);
  char b = LowerAscii(lang[1]);
  struct Code {
    char a, b;
    uint16_t id;
  };
  static constexpr Code kCodes[] = {{'d', 'e', kLangGerman},  {'e', 'n', kLangEnglish},  {'f', 'r', kLangFrench},
                                    {'i', 't', kLangItalian}, {'j', 'a', kLangJapanese}, {'p', 't', kLangPortuguese},
                                    {'e', 's', kLangSpanish}};
  for (const Code& c : kCodes) {
    if (c.a == a && c.b == b) return c.id;
  }
  return 0;
}

uint16_t LanguageFromEnvironment(const char* language, const char* lc_all, const char* lc_messages, const char* lang) {
  if (IsSet(language)) {
    std::string_view list(language);
    // Entries in other languages are skipped: "nl:de" gives German. After a trailing colon the
    // list is empty and the loop ends.
    while (!list.empty()) {
      size_t colon = list.find(':');
      uint16_t id = LanguageFromLocaleName(list.substr(0, colon));
      if (id != 0) return id;
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  // Just one variable is consulted: with LC_ALL=C and LANG=de_DE the answer is English, as LANG is
  // not reached.
  const char* locale = IsSet(lc_all) ? lc_all : IsSet(lc_messages) ? lc_messages : IsSet(lang) ? lang : nullptr;
  uint16_t id = locale ? LanguageFromLocaleName(locale) : 0;
  return id != 0 ? id : kLangEnglish;
}

uint16_t UserMessageLanguage() {
  uint16_t fixed = g_language_for_testing.load(std::memory_order_relaxed);
  if (fixed != 0) return fixed;
  // Read anew on each call, so a changed environment takes effect at once.
  return LanguageFromEnvironment(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                 std::getenv("LANG"));
}

void SetMessageLanguageForTesting(uint16_t language) {
  g_language_for_testing.store(MessageLanguageIndex(language) >= 0 ? language : 0, std::memory_order_relaxed);
}

}  // namespace ostak

// Result codes as one line of text for the user, in the user's language.
//
// ResultToText looks the code up in the library's message table (seven languages), then in
// the table of system texts (the Windows errors the host layer produces and the common
// system codes, also in seven languages); a C-runtime code (0x80041xxx family) then reads as
// its strerror text (except errno 0, whose text would be "Success"); anything else reads
// "Error 0x%08x". The answer is UTF-8 and never holds a line break. The language comes from
// the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) unless a test has chosen one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostak {

// Windows language ids of the message table.
constexpr uint16_t kLangGerman = 1031;
constexpr uint16_t kLangEnglish = 1033;
constexpr uint16_t kLangFrench = 1036;
constexpr uint16_t kLangItalian = 1040;
constexpr uint16_t kLangJapanese = 1041;
constexpr uint16_t kLangPortuguese = 2070;
constexpr uint16_t kLangSpanish = 3082;
// "The user's default language": the test override, else the locale environment.
constexpr uint16_t kLangUserDefault = 0x0400;

constexpr size_t kMessageLanguageCount = 7;
// The languages in the order of MessageTableEntry::text.
constexpr std::array<uint16_t, kMessageLanguageCount> kMessageLanguages = {
    kLangGerman, kLangEnglish, kLangFrench, kLangItalian, kLangJapanese, kLangPortuguese, kLangSpanish};

// The text of any code in the user's language; never empty, never fails.
std::string ResultToText(HRESULT code);
// The same in a chosen language (one of kMessageLanguages or kLangUserDefault; any other id
// reads English).
std::string ResultToText(HRESULT code, uint16_t language);

// Step 1 of ResultToText: the library's table, then the system texts; "" when neither has
// the code. Only the first line.
std::string SystemMessageText(HRESULT code, uint16_t language = kLangUserDefault);

// The text up to its first CR or LF (the whole text when there is none).
std::string_view FirstLine(std::string_view text);

// The language of a locale name ("de_DE.UTF-8" -> 1031, "pt_BR" -> 2070, "ja" -> 1041); 0
// for "C", "POSIX", empty and every language the table does not carry.
uint16_t LanguageFromLocaleName(std::string_view locale);

// Picks the language from the values of LANGUAGE, LC_ALL, LC_MESSAGES and LANG (null or ""
// when unset): the first entry of LANGUAGE's colon list that is one of ours; otherwise the
// first set one of LC_ALL, LC_MESSAGES, LANG decides; English when that is not one of ours.
uint16_t LanguageFromEnvironment(const char* language, const char* lc_all, const char* lc_messages, const char* lang);

// The user's language now: the test override when set, else LanguageFromEnvironment of the
// process environment.
uint16_t UserMessageLanguage();

// Fixes the user's language for tests (one of kMessageLanguages); 0 (or any id not in the
// table) goes back to the environment.
void SetMessageLanguageForTesting(uint16_t language);

// The message tables, as data: one line per language, in kMessageLanguages order.
struct MessageTableEntry {
  uint32_t code;
  std::array<const char*, kMessageLanguageCount> text;
};
// The library's own codes (every named library code of result.h).
std::span<const MessageTableEntry> LibraryMessageTable();
// The system texts: success, the host layer's Windows errors as 0x8007xxxx and the common
// system codes (E_NOTIMPL, E_FAIL, E_OUTOFMEMORY, E_ACCESSDENIED, E_INVALIDARG).
std::span<const MessageTableEntry> SystemMessageTable();

// Index of a language in kMessageLanguages, or -1.
int MessageLanguageIndex(uint16_t language);

}  // namespace ostak

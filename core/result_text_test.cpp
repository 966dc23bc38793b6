// Tests of the result texts: the message table in every language, the system and C-runtime
// fall-backs, and the choice of language from the locale environment.
#include "core/result_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "core/paths.h"
#include "host/last_error.h"

namespace ostak {
namespace {

// Checks the text ResultToText gives for a result code and a language, mostly by walking tables of
// expected strings row by row. Library codes are compared with an English copy of the message
// table and then examined in every language; system codes, errno-style codes and codes without a
// text have tables of their own. Language choice is tested twice: through LanguageFromEnvironment,
// which takes the four variables as arguments, and through the real process environment. Tests
// that change the language override or the environment do so through LanguageGuard and
// LocaleEnvironment, whose destructors undo the change before the next test runs.
struct Reference {
  HRESULT code;
  // Compared as a whole string, so even the final full stop counts: "Not found." has one, "Out of
  // range" has none.
  const char* english;
};

// Every library code with its English text, as the program's message table defines it.
constexpr Reference kEnglish[] = {
    {S_AGAIN, "S_AGAIN"},
    {S_CACHE_FULL, "Cache full."},
    {S_REACHED_BOUND, "Reached bound."},
    {S_UNNECESSARY, "Action was unnecessary."},
    {E_LIB_NOT_IMPLEMENTED, "Not implemented"},
    {E_UNSPECIFIED, "Unspecified error"},
    {E_CANCELLED, "Operation cancelled by user"},
    {E_BUSY, "The operation could not be completed since something was already busy"},
    {E_NOT_ADMIN,
     "You do not have administrator rights. You need to be logged on as a user with administrator privileges in order "
     "to continue."},
    {E_BAD_PARAMETER, "A bad parameter was specified"},
    {E_INCOMPATIBLE_TYPES, "Incompatible types"},
    {E_NOT_FOUND, "Not found."},
    {E_SEMAPHORE_CREATE, "Failed to create semaphore"},
    {E_SEMAPHORE_POST, "Failed to post semaphore"},
    {E_SEMAPHORE_WAIT, "Failed to wait for semaphore"},
    {E_MUTEX_CREATE, "Failed to create mutex"},
    {E_MUTEX_LOCK, "Failed to lock mutex"},
    {E_MUTEX_UNLOCK, "Failed to unlock mutex"},
    {E_UNKNOWN_EXCEPTION, "An unknown exception occurred"},
    {E_OUT_OF_RANGE, "Out of range"},
    {E_TIMEOUT, "Operation timed out"},
    {E_END_OF_FILE, "End of file"},
    {E_BAD_FILE_TYPE, "Bad file type"},
    {E_ALREADY_EXISTS, "Already exists"},
    {E_CHILD_SIGNALLED, "Child process received signal"},
    {E_BAD_MP3, "Unsupported/Invalid MP3 format."},
    {E_CORRUPT_DATA, "Uncorrected corrupted data returned."},
    {E_PLAYER_UNKNOWN, "An unknown error has occurred when communicating with the portable player"},
    {E_PLAYER_FULL, "The portable player has run out of space"},
    {E_PLAYER_COMMUNICATION, "Communication with the portable player has failed"},
    {E_PLAYER_GENERAL, "A general failure has occurred when communicating with the portable player"},
    {E_STORAGE_INFO, "Storage info was not available"},
    {E_NO_STORAGE, "No storage media was found"},
    {E_FILE_LIST, "Failed to get file list for storage"},
    {E_FILE_DELETE, "File deletion failed"},
    {E_BLOCK_WRITE, "Block write failure"},
    {E_START_WRITE, "Start write failure"},
    {E_DEVICE_INFO, "Device info unavailable"},
    {E_FILE_INFO, "File information unavailable"},
    {E_DATABASE_READ, "Unable to read database"},
    {E_DATABASE_FIND, "Unable to find database"},
    {E_START_READ, "Start read failure"},
    {E_READ_FILE_INFO, "Unable to supply file information for read"},
    {E_CHECKSUM, "Checksum failed"},
    {E_BLOCK_READ, "Block read fail"},
    {E_KEL_COMMAND, "Kel command failed"},
    {E_KEL_NOT_READY, "Kel player not ready"},
    {E_SHORT_TRANSFER, "Short read/write"},
    {E_STORAGE_VERSION, "Unknown storage version"},
    {E_BAD_RESPONSE, "Bad response to command"},
    {E_CRC, "CRC check failed"},
    {E_DATA_BLOCK, "Data block failed"},
    {E_FIRMWARE_START, "Couldn't initiate firmware transfer"},
    {E_TRANSFER_NOT_ALLOWED, "You are not allowed to transfer this file"},
    {E_DEVICE_UNSUPPORTED, "The device is not currently supported"},
    {E_COMMAND_IGNORED, "Command ignored by player"},
    {E_NO_PLAYLISTS, "Playlists aren't supported on this device"},
    {E_MKDIR, "Failed to create a directory on the device"},
    {E_FILE_INDEX_EXISTS, "A file already exists with the specified index"},
    {E_FILE_INDEX_MISSING, "A file with the specified index cannot be found"},
    {E_DATABASE_MISSING, "Database missing from portable"},
    {E_PLAYER_INCONSISTENT, "A player inconsistency has been discovered"},
    {E_PLAYER_GONE, "The player is no longer connected"},
    {E_CODEC_UNSUPPORTED, "The player does NOT support the selected codec"},
    {E_MODIFIED_OUTSIDE, "The contents of the player have been modified outside this application."},
    {E_MEMORY_TEST, "The memory test failed"},
    {E_STATE_DISAGREES, "The application and the player disagree over player state - please disconnect and reconnect"},
    {E_LENGTH_MISMATCH, "File length mismatch"},
    {E_TRACK_INFO_FULL, "The player has run out of space for track information"},
    {E_NOT_FIRMWARE_MODE, "The player is not in the correct mode to receive a firmware update"},
    {E_SCSI_ACCESS_DENIED,
     "You do not have administrator rights. You need to be logged on as a user with administrator privileges in order "
     "to continue."},
    {E_PLAYER_IN_USE,
     "The player is in use by other applications. Please close these applications in order to continue."},
    {E_READ_ONLY, "The file is read only."},
    {E_LIB_OUTOFMEMORY, "Out of memory"},
};

// Restores the environment-chosen language after a test that fixed one.
class LanguageGuard {
 public:
  explicit LanguageGuard(uint16_t language) { SetMessageLanguageForTesting(language); }
  // Sets 0 rather than the value found on entry, so guards must not be nested: the end of an inner
  // one would also drop the language of the outer one.
  ~LanguageGuard() { SetMessageLanguageForTesting(0); }
};

// Checks the structure only: each lead byte must be followed by as many continuation bytes as it
// announces. For "é", bytes C3 A9, C3 >> 5 is 6, so n is 2, and A9 & C0 is 80, so the pair passes.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length. A continuation byte in lead position
    // (80 to BF) or a byte from F8 up matches no pattern and gives 0, which is rejected below.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Must come before the inner loop: it rejects a sequence cut off by the end of the string, and
    // so keeps s[i + k] in range.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(ResultText, EveryLibraryCodeHasOneLineInEveryLanguage) {
  // The loop below only visits rows listed in kEnglish. Comparing the sizes makes a code added to
  // the message table without a row there fail as well.
  ASSERT_EQ(LibraryMessageTable().size(), std::size(kEnglish));
  for (const Reference& r : kEnglish) {
    SCOPED_TRACE(ResultToText(r.code, kLangEnglish));
    EXPECT_EQ(ResultToText(r.code, kLangEnglish), r.english);
    // Holds each distinct wording once, so its size tells how many languages differ.
    std::set<std::string> seen;
    for (uint16_t lang : kMessageLanguages) {
      std::string text = ResultToText(r.code, lang);
      EXPECT_FALSE(text.empty()) << lang;
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << lang;
      EXPECT_TRUE(IsValidUtf8(text)) << lang;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It catches a language without a text, which would otherwise pass the checks above with the
      // hexadecimal fall-back.
      EXPECT_EQ(text.rfind("Error 0x", 0), std::string::npos) << lang;
      seen.insert(text);
    }
    // Translated, not copied: apart from code names, the languages differ.
    if (std::strcmp(r.english, "S_AGAIN") != 0) {
      // With seven languages, a minimum of five leaves room for two texts that happen to match
      // another language, while a row copied into all of them gives 1 and fails.
      EXPECT_GE(seen.size(), 5u);
    }
  }
}

TEST(ResultText, SystemTextsInEveryLanguage) {
  // Every Windows error the host layer and the path helpers produce (1235: a cancelled copy).
  const uint32_t host_errors[] = {2,   3,   5,   6,   8,   19,  31,  32,   50,   80,   87,   112, 122,
                                  123, 145, 170, 183, 206, 259, 996, 1117, 1167, 1223, 1235, 1460};
  std::set<HRESULT> codes = {E_NOTIMPL, E_FAIL, E_OUTOFMEMORY, E_ACCESSDENIED, E_INVALIDARG, S_OK};
  // The set merges codes that arrive by both routes. With the usual Windows values, error 5 is
  // E_ACCESSDENIED and 87 is E_INVALIDARG, so 6 named codes and 25 errors make 29 entries.
  for (uint32_t e : host_errors) codes.insert(HResultFromWin32(e));
  for (HRESULT code : codes) {
    for (uint16_t lang : kMessageLanguages) {
      std::string text = SystemMessageText(code, lang);
      EXPECT_FALSE(text.empty()) << std::hex << code << " " << std::dec << lang;
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
      EXPECT_TRUE(IsValidUtf8(text));
    }
  }
  // Ties the list to the table: a system message added or removed on one side only makes the sizes
  // differ. The merging above matters here, since a code counted twice would break the comparison.
  EXPECT_EQ(codes.size(), SystemMessageTable().size());
  struct Case {
    HRESULT code;
    const char* english;
  } cases[] = {
      {E_ACCESSDENIED, "Access is denied."},
      {HResultFromWin32(host::ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
      {HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED), "The device is not connected."},
      {HResultFromWin32(host::ERROR_TIMEOUT), "This operation returned because the timeout period expired."},
      {E_INVALIDARG, "The parameter is incorrect."},
      {HResultFromWin32(kErrorRequestAborted), "The request was aborted."},
      {E_NOTIMPL, "Not implemented"},
      {E_FAIL, "Unspecified error"},
      {S_OK, "The operation completed successfully."},
  };
  // Goes through ResultToText, not SystemMessageText as above, to show that the general entry
  // point reaches the system texts too.
  for (const Case& c : cases) EXPECT_EQ(ResultToText(c.code, kLangEnglish), c.english);
  EXPECT_EQ(ResultToText(E_ACCESSDENIED, kLangGerman), "Zugriff verweigert.");
}

TEST(ResultText, FallBacks) {
  // C-runtime family: the strerror text of the low 12 bits.
  EXPECT_EQ(ResultToText(HResultFromErrno(ENOENT), kLangEnglish), std::strerror(ENOENT));
  // The low 12 bits of 0x80041002 are 2. The expected text is plain strerror output although
  // Japanese is asked for, so the language has no influence on this family.
  EXPECT_EQ(ResultToText(MakeResult(0x80041002), kLangJapanese), std::strerror(2));
  // No text at all: the code in lowercase hexadecimal.
  struct Case {
    // Unsigned, because a literal such as 0xC004A010 does not fit a signed 32-bit HRESULT and
    // brace initialisation rejects the narrowing; MakeResult converts it at the call.
    uint32_t code;
    const char* text;
  } cases[] = {
      {0xC004A010, "Error 0xc004a010"}, {0xC004A001, "Error 0xc004a001"}, {0xC0049021, "Error 0xc0049021"},
      {0x80070026, "Error 0x80070026"}, {0x00000002, "Error 0x00000002"}, {0xFFFFFFFF, "Error 0xffffffff"},
      {0xC0041002, "Error 0xc0041002"},  // top bits 11: not the C-runtime family
      {0x80041000, "Error 0x80041000"},  // errno 0: a failure never reads "Success"
  };
  for (const Case& c : cases) {
    // The fall-back is the same in every language tried, and small codes are padded to eight
    // digits, as 0x00000002 shows.
    for (uint16_t lang : {kLangEnglish, kLangGerman, kLangUserDefault}) {
      EXPECT_EQ(ResultToText(MakeResult(c.code), lang), c.text);
    }
  }
}

TEST(ResultText, UserLanguageAndUnknownLanguages) {
  {
    // The inner block ends the override before the checks that follow it. Within it, leaving the
    // language out and passing kLangUserDefault both give French, while an explicit Italian
    // request is not affected.
    LanguageGuard fixed(kLangFrench);
    EXPECT_EQ(ResultToText(E_PLAYER_GONE), "Le lecteur n'est plus connecté");
    EXPECT_EQ(ResultToText(E_PLAYER_GONE, kLangUserDefault), "Le lecteur n'est plus connecté");
    EXPECT_EQ(ResultToText(E_PLAYER_GONE, kLangItalian), "Il lettore non è più collegato");
  }
  // A language outside the seven reads English, not "Error 0x...".
  EXPECT_EQ(ResultToText(E_NOT_FIRMWARE_MODE, 1053), ResultToText(E_NOT_FIRMWARE_MODE, kLangEnglish));
  EXPECT_EQ(ResultToText(E_ACCESSDENIED, 0), "Access is denied.");
  EXPECT_EQ(ResultToText(E_BUSY, kLangJapanese), "必要なリソースが既に使用中のため、操作を完了できませんでした");
}

// The rows fix the order of precedence. LANGUAGE is a colon-separated list whose first supported
// entry wins: in "sv:nb:es_ES:de" the first two are skipped and Spanish is taken before German. If
// it yields nothing, the first non-empty one of LC_ALL, LC_MESSAGES and LANG decides alone, even
// when its language is unsupported: LC_ALL "sv_SE" gives English although LANG says "de_DE".
TEST(ResultText, LanguageFromEnvironment) {
  struct Case {
    // In all four fields null stands for an unset variable; an empty string is expected to behave
    // the same.
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    uint16_t want;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, kLangEnglish},
      {"", "", "", "", kLangEnglish},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", kLangGerman},
      {nullptr, nullptr, nullptr, "pt_BR", kLangPortuguese},
      {nullptr, nullptr, nullptr, "pt_PT.UTF-8@euro", kLangPortuguese},
      {nullptr, nullptr, nullptr, "ja_JP.eucJP", kLangJapanese},
      {nullptr, nullptr, nullptr, "es", kLangSpanish},
      {nullptr, nullptr, nullptr, "it_CH", kLangItalian},
      {nullptr, nullptr, nullptr, "FR_fr", kLangFrench},
      {nullptr, nullptr, nullptr, "C", kLangEnglish},
      {nullptr, nullptr, nullptr, "POSIX", kLangEnglish},
      {nullptr, nullptr, nullptr, "sv_SE.UTF-8", kLangEnglish},  // not ours: English
      {nullptr, nullptr, "fr_FR", "de_DE", kLangFrench},         // LC_MESSAGES before LANG
      {nullptr, "it_IT", "fr_FR", "de_DE", kLangItalian},        // LC_ALL before both
      {nullptr, "C.UTF-8", nullptr, "de_DE", kLangEnglish},      // the first set one decides
      {nullptr, "sv_SE", nullptr, "de_DE", kLangEnglish},
      {"ja", "C.UTF-8", nullptr, nullptr, kLangJapanese},           // LANGUAGE first
      {"sv:nb:es_ES:de", nullptr, nullptr, "fr_FR", kLangSpanish},  // first of ours in the list
      {"sv:nb", nullptr, nullptr, "fr_FR", kLangFrench},            // none of ours: the locale
      {"::", nullptr, nullptr, "de_AT", kLangGerman},
      {"", "pt_PT", nullptr, nullptr, kLangPortuguese},
      {nullptr, nullptr, nullptr, "d", kLangEnglish},
      {nullptr, nullptr, nullptr, "deu_DE", kLangEnglish},
  };
  for (const Case& c : cases) {
    // Null pointers are printed as "-", because streaming a null const char* is undefined.
    EXPECT_EQ(LanguageFromEnvironment(c.language, c.lc_all, c.lc_messages, c.lang), c.want)
        << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
        << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

// Sets the four locale variables for one scope and restores them afterwards.
class LocaleEnvironment {
 public:
  LocaleEnvironment(const char* language, const char* lc_all, const char* lc_messages, const char* lang) {
    // Same order as kNames; the loop pairs the two arrays by index.
    const char* values[] = {language, lc_all, lc_messages, lang};
    for (size_t i = 0; i < 4; ++i) {
      const char* old = std::getenv(kNames[i]);
      // Copied into a string before Set runs, since setenv may invalidate the pointer from getenv.
      // An empty optional records that the variable was unset, which differs from being set to an
      // empty string.
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(kNames[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }
  }
  ~LocaleEnvironment() {
    for (size_t i = 0; i < 4; ++i) Set(kNames[i], saved_[i]);
  }

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      // The 1 asks for overwriting; with 0 a variable already present in the environment would
      // keep its old value.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static constexpr const char* kNames[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[4];
};

TEST(ResultText, TextsFollowTheProcessLocale) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* text;
  } cases[] = {
      {"", "C.UTF-8", nullptr, "The player is not in the correct mode to receive a firmware update"},
      {nullptr, nullptr, "de_DE.UTF-8",
       "Der Player befindet sich nicht im richtigen Modus, um ein Firmware-Update zu empfangen"},
      {"es", "C", nullptr, "El reproductor no está en el modo correcto para recibir una actualización de firmware"},
      {nullptr, "sv_SE.UTF-8", "de_DE.UTF-8", "The player is not in the correct mode to receive a firmware update"},
  };
  for (const Case& c : cases) {
    // Built anew for each row and destroyed at the end of it, so no row sees the variables of the
    // one before. The texts can only match if the language follows the environment as it changes
    // within one process.
    LocaleEnvironment env(c.language, c.lc_all, nullptr, c.lang);
    EXPECT_EQ(ResultToText(E_NOT_FIRMWARE_MODE), c.text);
  }
  // Declared before the guard, so it is destroyed after it: the override is cleared first and the
  // variables are restored last.
  LocaleEnvironment env(nullptr, nullptr, nullptr, "ja_JP.UTF-8");
  EXPECT_EQ(UserMessageLanguage(), kLangJapanese);
  LanguageGuard fixed(kLangItalian);  // the test override wins over the environment
  EXPECT_EQ(UserMessageLanguage(), kLangItalian);
}

// The cut is at the first carriage return or line feed, whichever comes first, so "\r\n" leaves
// neither behind. Text without a break, including the empty string, comes back whole.
TEST(ResultText, FirstLine) {
  EXPECT_EQ(FirstLine("Access is denied.\r\n"), "Access is denied.");
  EXPECT_EQ(FirstLine("one\ntwo"), "one");
  EXPECT_EQ(FirstLine("no break"), "no break");
  EXPECT_EQ(FirstLine(""), "");
}

}  // namespace
}  // namespace ostak

// Text utilities of the library: UTF-8 primitives, conversions between UTF-8, UTF-16, Latin-1
// and the "ANSI" code page, printf-style formatting into strings, small string helpers and the
// library's seven localisable words.
//
// Byte strings are std::string (they may carry embedded zero bytes); wide strings are 16-bit
// units, std::u16string. The overloads taking std::string_view convert the whole view,
// embedded zero bytes included; the overloads taking a zero-terminated text stop at its
// terminator (a null pointer is an empty text). WideToUtf8 stops at the first zero unit in
// both forms.
//
// The "ANSI" code page of this host is UTF-8: AnsiToWide is Utf8ToWide and WideToAnsi is
// WideToUtf8, so Utf8ToAnsi and AnsiToUtf8 only replace malformed sequences.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostak {

// ---- UTF-8 primitives ------------------------------------------------------------------

// Decodes the character at *cursor and advances the cursor, never reading at or past `end`.
// A byte below 0x80 is answered as is; at `end` the answer is 0 and the cursor stays. A lead
// byte with its 1..5 continuation bytes gives the code point (an overlong form answers -1
// after moving past the sequence); any other byte, or a lead byte whose continuation bytes are
// missing or cut off by `end`, answers -1 and moves one byte.
int32_t DecodeUtf8Char(const char** cursor, const char* end);
// The same over a zero-terminated text: the cursor does not move past the terminating zero.
int32_t DecodeUtf8Char(const char** cursor);

// Appends the UTF-8 form of a code point: one to four bytes up to U+10FFFF, and the five- and
// six-byte forms that DecodeUtf8Char reads for larger values.
void AppendUtf8(std::string* out, uint32_t cp);

// n when n >= text.size(); otherwise the largest count <= n that does not end inside a
// character (steps back over continuation bytes from position n).
size_t Utf8Boundary(std::string_view text, size_t n);

// 0: empty or all characters below 128; 1: some character in 128..255 and none larger;
// 2: a character of 256 or more; 3: a malformed sequence (the first of 2 or 3 met decides).
int32_t ClassifyText(std::string_view text);

// ---- Conversions -----------------------------------------------------------------------

std::u16string Utf8ToWide(std::string_view text);
std::u16string Utf8ToWide(const char* text);
std::string WideToUtf8(std::u16string_view text);
std::string WideToUtf8(const char16_t* text);
std::string Utf8ToLatin1(std::string_view text);
std::string Utf8ToLatin1(const char* text);
std::string Latin1ToUtf8(std::string_view text);
std::string Latin1ToUtf8(const char* text);
// Windows-1252 as UTF-8: 0x80-0x9F as that code page has them (the five it leaves undefined
// as the C1 controls of the same value, so that every byte has a character), the rest as
// ISO-8859-1.
std::string Cp1252ToUtf8(std::string_view text);
// UTF-8 as Windows-1252 (the inverse of Cp1252ToUtf8); characters it cannot show, and
// malformed sequences, become '?'.
std::string Utf8ToCp1252(std::string_view text);
// Well-formed UTF-8 (RFC 3629: shortest forms, no surrogates, nothing above U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);
// The text of an 8-bit tag field that other programs fill in either encoding (ID3v1, RIFF
// INFO): UTF-8 when it is well formed, else Windows-1252.
std::string LegacyTextToUtf8(std::string_view text);
std::u16string AnsiToWide(std::string_view text);
std::u16string AnsiToWide(const char* text);
std::string WideToAnsi(std::u16string_view text);
std::string WideToAnsi(const char16_t* text);
std::string Utf8ToAnsi(std::string_view text);
std::string Utf8ToAnsi(const char* text);
std::string AnsiToUtf8(std::string_view text);
std::string AnsiToUtf8(const char* text);

// The low byte of each little-endian 16-bit unit of `bytes`, for at most `count` units, up to
// the first zero low byte; only whole units inside `bytes` are read. A count of 200,000 or
// more gives an empty result.
std::u16string Utf16LowBytesToWide(std::string_view bytes, uint32_t count);

// The text unchanged when it starts with 0xFEFF or 0xFFFE, else with 0xFEFF in front.
std::u16string WithByteOrderMark(std::u16string_view text);
std::u16string PrependCodeUnit(std::u16string_view text, char16_t unit);

// ---- Formatting ------------------------------------------------------------------------
// vsnprintf semantics; results longer than 65,535 characters are cut there. 64-bit values
// are formatted with this platform's PRId64/PRIx64, not "%I64d".

std::string FormatStringV(const char* format, va_list args);
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "8%02d%02d%02d%02d" of the four values (the "vns_version" device property).
std::string FormatVnsVersion(int32_t device_class, int32_t a, int32_t b, int32_t c);

// ---- String helpers --------------------------------------------------------------------

// Bytewise comparison of the whole string with a zero-terminated text (null: empty).
bool StringEquals(std::string_view string, const char* text);
bool StringDiffers(std::string_view string, const char* text);
// The text begins with the prefix, ASCII letters compared without case; "" always matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// A copy with the ASCII letters lowered (tolower of the C locale; other bytes unchanged).
std::string ToLowerAscii(std::string_view text);
// *string = the first min(n, length) bytes of the text.
void AssignBounded(std::string* string, std::string_view text, size_t n);
// *string = the first Utf8Boundary(text, n - 1) bytes (n is a buffer size with room for a
// terminator; n == 0 gives an empty string).
void AssignUtf8Bounded(std::string* string, std::string_view text, size_t n);
// Appends the pieces of the text between occurrences of the separator to *pieces; the last
// piece is the rest after the last separator (empty when the text ends with it).
void SplitString(std::string_view text, char separator, std::vector<std::string>* pieces);

// ---- Library words ---------------------------------------------------------------------

enum LibraryStringIndex : int32_t {
  kLibraryPlaylists = 0,
  kLibraryAllTracks = 1,
  kLibraryVariousArtists = 2,
  kLibraryBytes = 3,
  kLibraryKb = 4,
  kLibraryMb = 5,
  kLibraryGb = 6,
};
constexpr int32_t kLibraryStringCount = 7;

// Stores copies of texts[0 .. 6] ("Playlists", "All tracks", "Various Artists", "bytes", "KB",
// "MB", "GB" in the application's language). Entries at or past `count`, and null texts, are
// stored empty: the table always has seven entries and nothing past `count` is read.
void SetLibraryStrings(const char* const* texts, size_t count = kLibraryStringCount);
// The entry's text; empty before SetLibraryStrings, after FreeLibraryStrings and for an index
// outside 0..6. Thread-safe.
std::string GetLibraryString(int32_t index);
void FreeLibraryStrings();

}  // namespace ostak

// The key=value text codec of the protocol2 requests and records: one "key=value" line per
// entry, values escaped so that any byte travels (NULs among them).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostak {

using KeyValueMap = std::map<std::string, std::string>;

// Bytes 0x00-0x09, 0x0B-0x1F, 0x22 and 0x7F become "\x%02X", a line feed backslash-n, a
// backslash two backslashes; every other byte stays.
std::string EscapeKeyValue(std::string_view value);
// Two backslashes give one, backslash-n a line feed, backslash-x with two hexadecimal digits
// (either case) the byte; a backslash before anything else is dropped and the next character
// kept; a backslash at the very end is dropped.
std::string UnescapeKeyValue(std::string_view value);

// key + "=" + escaped value + "\n" for every key in key order.
std::string WriteKeyValueText(const KeyValueMap& map);
// Splits at line feeds; the first "=" of a line separates key and value; lines without "=",
// with an empty key or an empty value (before or after unescaping) are skipped; a key already in the map keeps its
// first value.
void ParseKeyValueText(std::string_view text, KeyValueMap* map);

}  // namespace ostak

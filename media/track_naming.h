// Naming helpers of the music library: file names expanded from a pattern and a track's
// attributes ("Music\%T\%-%N"), and playlist titles made unique among a parent's members.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostak {

class IAttributeSet;

// Expands the pattern: '%' and the next character form a code, every other character is copied.
//   "% " "%#" "%-" "%_"  tracknr >= 1 as "%02d " "%02d" "%02d - " "%02d_"
//   "%A" artist  "%a" "artist - "  "%N" title  "%T" source  "%t" "source - "  "%R" "artist_"
//   "%%" a single '%'; any other code appends nothing.
// Texts are made into file names (SanitizeFileName); the "- " and "_" forms only for a
// non-empty text. Afterwards doubled backslashes from position 2 on are collapsed, so a UNC
// prefix stays.
std::string ExpandTrackFileName(std::string_view pattern, IAttributeSet* record);

// The number of UTF-8 characters of a text (a malformed byte counts as one).
size_t Utf8CharCount(std::string_view text);
// The text cut after at most `count` characters.
std::string Utf8Prefix(std::string_view text, size_t count);

// The title, cut to `limit` characters when the limit is not 0, when no entry of `taken` has it;
// else the first of "title 2", "title 3", ... that none has, the title shortened character by
// character while a candidate is longer than the limit. E_OUT_OF_RANGE when even " n" alone
// does not fit the limit.
HRESULT MakeUniqueTitle(const std::set<std::string>& taken, std::string_view title, uint32_t limit, std::string* out);

}  // namespace ostak

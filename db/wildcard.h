// WildcardMatch: the pattern matcher of SimpleDB's match terms ('?', '*', "[set]", '\' escapes).
#pragma once

#include <string_view>

namespace ostak {

// Whether the whole text matches the whole pattern. '?' takes one character; '*' any run
// (none included); "[abc]" one character of the set (no ranges, negation or escapes; "[]"
// never matches; a '[' without a later ']' is an ordinary character); '\' makes the next
// character literal and exact, case included, even when ignoring case (a trailing '\' never
// matches). Other characters compare bytewise, after tolower of the current C locale when
// ignore_case is set. Runs in O(text x pattern) time at worst, so no pattern can stall.
bool WildcardMatch(std::string_view text, std::string_view pattern, bool ignore_case);

}  // namespace ostak

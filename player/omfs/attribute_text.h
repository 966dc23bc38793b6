// The attribute text of the OMFS-disk players: the form of the controller's device, storage and
// battery answers and of the profile file kept beside every file on the disk. Lines end with a
// line separator; each line is a key and a value split at the first key separator. A value that
// begins with a double quote right after the separator runs to the next double quote not
// preceded by a backslash (line separators inside included); its quotes are dropped and every
// backslash is dropped, keeping the character after it.
#pragma once

#include <string>
#include <string_view>

#include "core/attribute_set.h"

namespace ostak {

// Sets every key of the text in the bag with SetString. The first failure is kept and answered
// (a later failure replaces a kept E_NOT_FOUND); the remaining lines are still read. A line
// without a key separator, or with an empty key, is skipped.
HRESULT ParseAttributeText(std::string_view text, char key_separator, char line_separator, IAttributeSet* bag);

// The profile text of a bag: "name=value\n" per attribute in the bag's order, leaving out empty
// values and integer values "0". A value the parser would not read back as it stands (one that
// holds a line feed or begins with a double quote) is written quoted, with '"' and '\' escaped.
std::string FormatAttributeText(IAttributeSet* bag);

}  // namespace ostak

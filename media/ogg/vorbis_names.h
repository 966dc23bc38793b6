// The Vorbis comment name table: how the library's attribute names map to Vorbis comment
// field names and back. Shared by the Ogg Vorbis and FLAC tag handlers.
#pragma once

#include <string>
#include <string_view>

namespace ostak {

// The comment name an attribute is written under: the table's name for the attributes it
// renames ("year" -> "date"), the empty text for the attributes that are never written (file
// facts such as "duration" or "rid"), otherwise the attribute itself. Exact, case-sensitive.
std::string AttributeToCommentName(std::string_view attribute);

// The attribute a lowercased comment name reports: the table's attribute for the names it
// renames ("date" -> "year"), the empty text (ignored) for the reserved attribute names,
// otherwise the name itself.
std::string CommentNameToAttribute(std::string_view lowercased_name);

}  // namespace ostak

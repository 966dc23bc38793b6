// Reading and writing the OMFS-disk players' attribute text (see attribute_text.h).
#include "player/omfs/attribute_text.h"

namespace ostak {

HRESULT ParseAttributeText(std::string_view text, char key_separator, char line_separator, IAttributeSet* bag) {
  if (bag == nullptr) return E_INVALIDARG;
  HRESULT kept = S_OK;
  size_t at = 0;
  while (at < text.size()) {
    size_t line_end = text.find(line_separator, at);
    if (line_end == std::string_view::npos) line_end = text.size();
    const size_t sep = text.find(key_separator, at);
    // The search for the key separator is not limited to this line, so a hit at or past line_end
    // belongs to a later one.
    if (sep == std::string_view::npos || sep >= line_end) {
      at = line_end + 1;  // no key here
      continue;
    }
    const std::string key(text.substr(at, sep - at));
    std::string value;
    size_t next = line_end + 1;
    if (sep + 1 < text.size() && text[sep + 1] == '"') {
      // A quoted value: to the next quote that no backslash escapes, across lines.
      size_t i = sep + 2;
      for (; i < text.size() && text[i] != '"'; ++i) {
        // Stepping over the backslash keeps an escaped quote from ending the loop. A backslash
        // that is the last character of the text has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      // The line goes on to its separator after the closing quote.
      const size_t after = i < text.size() ? text.find(line_separator, i) : std::string_view::npos;
      // Text between the closing quote and the line separator is dropped. Without a closing quote
      // the value takes the rest of the text and parsing ends.
      next = after == std::string_view::npos ? text.size() : after + 1;
    } else {
      value.assign(text.substr(sep + 1, line_end - sep - 1));
    }
    at = next;
    // Tested only after `at` has moved on, so a quoted value under an empty key is skipped whole
    // and its inner lines are not read as keys.
    if (key.empty()) continue;
    const HRESULT r = bag->SetString(key, value);
    if (Failed(r) && (Succeeded(kept) || kept == E_NOT_FOUND)) kept = r;
  }
  return kept;
}

std::string FormatAttributeText(IAttributeSet* bag) {
  std::string out;
  if (bag == nullptr) return out;
  int32_t type = 0;
  // The bag's size is not asked for; the first index without a field type ends the loop.
  for (int32_t i = 0; Succeeded(bag->GetFieldType(i, &type)); ++i) {
    const std::string name = bag->GetFieldName(i);
    const std::string value = bag->GetString(i);
    if (name.empty() || value.empty()) continue;
    // The type decides, not the text alone: a text attribute holding "0" is still written.
    if ((type == kFieldInt32 || type == kFieldInt64) && value == "0") continue;
    out += name;
    out += '=';
    // front() needs the empty values to have been skipped above.
    if (value.find('\n') != std::string::npos || value.front() == '"') {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      // Backslashes and inner quotes need no escape here, because the parser treats them specially
      // only in a value that begins with a quote: a"b\c reads back unchanged.
      out += value;
    }
    out += '\n';
  }
  return out;
}

}  // namespace ostak

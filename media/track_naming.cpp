// File names from naming patterns and unique playlist titles.
#include "media/track_naming.h"

#include "core/attribute_set.h"
#include "core/paths.h"
#include "core/text.h"

namespace ostak {
namespace {

// Texts go through the ANSI conversion first and are made into a file name second. Only attribute
// texts pass here; the pattern's own characters do not, so its backslashes keep dividing folders.
std::string Clean(const std::string& text) { return SanitizeFileName(Utf8ToAnsi(text)); }

}  // namespace

std::string ExpandTrackFileName(std::string_view pattern, IAttributeSet* record) {
  std::string out;
  const std::string tracknr_key = "tracknr";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= pattern.size()) break;  // a lone '%' at the end appends nothing
    const char code = pattern[++i];
    // Without a record the number is 0 and each text is empty, so only the pattern's plain
    // characters and "%%" reach the result.
    const int32_t tracknr = record ? record->GetInt(tracknr_key) : 0;
    auto text = [&](const char* key) { return record ? Clean(record->GetString(std::string(key))) : std::string(); };
    switch (code) {
      case ' ':
        // Two digits is a minimum: 7 gives "07 " and 123 gives "123 ".
        if (tracknr >= 1) out += FormatString("%02d ", tracknr);
        break;
      case '#':
        if (tracknr >= 1) out += FormatString("%02d", tracknr);
        break;
      case '-':
        if (tracknr >= 1) out += FormatString("%02d - ", tracknr);
        break;
      case '_':
        if (tracknr >= 1) out += FormatString("%02d_", tracknr);
        break;
      case 'A': out += text("artist"); break;
      case 'a': {
        const std::string s = text("artist");
        if (!s.empty()) out += s + " - ";
        break;
      }
      case 'N': out += text("title"); break;
      case 'T': out += text("source"); break;
      case 't': {
        const std::string s = text("source");
        if (!s.empty()) out += s + " - ";
        break;
      }
      case 'R': {
        const std::string s = text("artist");
        if (!s.empty()) out += s + "_";
        break;
      }
      case '%': out.push_back('%'); break;
      default:
        // An unknown code is dropped with its '%'; a non-ASCII one as the whole character, so
        // no continuation byte is left behind in the name.
        if (static_cast<unsigned char>(code) >= 0x80) {
          const char* cursor = pattern.data() + i;
          DecodeUtf8Char(&cursor, pattern.data() + pattern.size());
          // The loop's ++i steps past the last byte decoded. In "%éN" the code starts at byte 1,
          // the cursor ends at 3, i becomes 2, and 'N' at 3 is copied next.
          i = static_cast<size_t>(cursor - pattern.data()) - 1;
        }
        break;
    }
  }
  if (out.size() > 2) {
    // An empty attribute can leave two separators together: "Music\%T\%N" without a source gives
    // "Music\\Song", then "Music\Song". The search resumes at the same position, so a longer run
    // shrinks to one backslash.
    for (size_t p = out.find("\\\\", 2); p != std::string::npos; p = out.find("\\\\", p)) out.erase(p, 1);
  }
  return out;
}

size_t Utf8CharCount(std::string_view text) {
  size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* before = p;
    DecodeUtf8Char(&p, end);
    if (p == before) ++p;  // never stall
    ++n;
  }
  return n;
}

// Steps exactly as Utf8CharCount does, so a count taken there can be used as a cut here and no
// character is split.
std::string Utf8Prefix(std::string_view text, size_t count) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (size_t n = 0; n < count && p < end; ++n) {
    const char* before = p;
    DecodeUtf8Char(&p, end);
    if (p == before) ++p;
  }
  return std::string(text.substr(0, static_cast<size_t>(p - text.data())));
}

HRESULT MakeUniqueTitle(const std::set<std::string>& taken, std::string_view title, uint32_t limit, std::string* out) {
  std::string base(title);
  size_t base_chars = Utf8CharCount(base);
  if (limit != 0 && limit < base_chars) {
    base = Utf8Prefix(base, limit);
    base_chars = limit;
  }
  if (taken.count(base) == 0) {
    *out = base;
    return S_OK;
  }
  // There are finitely many members, so some number is free; the loop ends at the latest when
  // the number alone no longer fits the limit.
  for (uint32_t n = 2;; ++n) {
    const std::string suffix = FormatString(" %u", n);
    // The suffix is a space and ASCII digits, so its bytes equal its characters.
    const size_t suffix_chars = suffix.size();
    if (limit != 0) {
      if (suffix_chars > limit) return E_OUT_OF_RANGE;
      if (base_chars + suffix_chars > limit) {
        // With "Road" taken and a limit of 5, " 2" leaves room for 3 characters, giving "Roa 2";
        // at " 10" the base becomes "Ro". Suffixes only grow, so the cut base never has to be
        // restored. The check above keeps this subtraction from wrapping.
        base_chars = limit - suffix_chars;
        base = Utf8Prefix(base, base_chars);
      }
    }
    std::string candidate = base + suffix;
    if (taken.count(candidate) == 0) {
      *out = std::move(candidate);
      return S_OK;
    }
  }
}

}  // namespace ostak

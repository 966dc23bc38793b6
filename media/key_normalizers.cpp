// Index-key normalisers of the music file database.
#include "media/key_normalizers.h"

#include <algorithm>

#include "core/collation.h"
#include "core/text.h"

namespace ostak {

std::string FoldKeyText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const int32_t cp = DecodeUtf8Char(&p, end);
    // Code points are taken as 16-bit values, as stored keys are made: one whose low 16 bits
    // are 0 (U+10000, U+20000, ...) ends the text there just as a NUL does.
    if ((cp & 0xFFFF) == 0) break;
    const uint32_t folded = FoldCodePoint(cp);
    if (folded != 0) AppendUtf8(&out, folded);
  }
  return out;
}

std::string_view SkipLeadingArticle(std::string_view text) {
  for (const char* article : TitleArticles) {
    if (StartsWithNoCase(text, article)) return text.substr(std::string_view(article).size());
  }
  return text;
}

HRESULT ArticleFoldKey::MakeKey(const std::string& text, IKeyEmitter* emitter) {
  return emitter->EmitFolded(FoldKeyText(SkipLeadingArticle(text)));
}

HRESULT FoldKey::MakeKey(const std::string& text, IKeyEmitter* emitter) {
  if (text.empty()) return S_OK;
  return emitter->EmitFolded(FoldKeyText(text));
}

HRESULT PathSeparatorKey::MakeKey(const std::string& text, IKeyEmitter* emitter) {
  std::string key = text;
  std::replace(key.begin(), key.end(), '\\', '/');
  return emitter->EmitRaw(key);
}

}  // namespace ostak

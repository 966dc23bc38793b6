// Index-key normalisers of the music file database.
#include "media/key_normalizers.h"

#include <algorithm>

#include "core/collation.h"
#include "core/text.h"

namespace ostak {
namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x200000) {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x4000000) {
    out->push_back(static_cast<char>(0xF8 | (cp >> 24)));
    for (int shift = 18; shift >= 0; shift -= 6) out->push_back(static_cast<char>(0x80 | ((cp >> shift) & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xFC | ((cp >> 30) & 0x01)));
    for (int shift = 24; shift >= 0; shift -= 6) out->push_back(static_cast<char>(0x80 | ((cp >> shift) & 0x3F)));
  }
}

}  // namespace

std::string FoldKeyText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const int32_t cp = DecodeUtf8Char(&p, end);
    if (cp == 0) break;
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

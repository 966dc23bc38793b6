// Index-key normalisers of the music file database: ArticleFoldKey (artists: a leading article
// skipped, then folded), FoldKey (other credit columns: folded) and PathSeparatorKey (paths: '\'
// made '/', letter case kept).
#pragma once

#include <string>
#include <string_view>

#include "db/simple_db.h"

namespace ostak {

// The folded form of a text: code point by code point, each folded with FoldCodePoint (so
// characters beyond U+FFFF are kept whole), those folding to 0 dropped, stopping at a NUL.
std::string FoldKeyText(std::string_view text);

// The text after a leading article of TitleArticles (ASCII case ignored, first match), or the
// whole text.
std::string_view SkipLeadingArticle(std::string_view text);

class ArticleFoldKey : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override;
};

// Emits nothing for an empty value.
class FoldKey : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override;
};

class PathSeparatorKey : public IKeyNormalizer {
 public:
  HRESULT MakeKey(const std::string& text, IKeyEmitter* emitter) override;
};

}  // namespace ostak

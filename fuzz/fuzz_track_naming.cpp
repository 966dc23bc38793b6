// Fuzz target: the music library's text handling of tag values read from files: file-name
// patterns expanded from a track's fields, unique playlist titles under a length limit, and the
// folded index keys, over arbitrary (often malformed) UTF-8.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/attribute_bag.h"
#include "fuzz/fuzz_input.h"
#include "media/key_normalizers.h"
#include "media/track_naming.h"

namespace {

using ostak::fuzz::Check;

// Pieces of the input between NUL bytes.
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t zero = text.find('\0', start);
    if (zero == std::string_view::npos) zero = text.size();
    out.emplace_back(text.substr(start, zero - start));
    start = zero + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  if (size < 1) return 0;
  const uint32_t limit = data[0] % 12;
  const std::vector<std::string> pieces = Pieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto piece = [&](size_t i) { return i < pieces.size() ? pieces[i] : std::string(); };

  // Pattern, then the fields a pattern reads.
  RefPtr<IAttributeSet> record;
  if (Failed(AttributeBag::Create(&record))) return 0;
  record->Clear();
  record->SetString(std::string("tracknr"), piece(1));
  record->SetString(std::string("artist"), piece(2));
  record->SetString(std::string("title"), piece(3));
  record->SetString(std::string("source"), piece(4));
  const std::string name = ExpandTrackFileName(piece(0), record.get());
  if (name.size() > 2) Check(name.find("\\\\", 2) == std::string::npos);

  // The wanted title among the taken ones (the rest of the pieces).
  const std::string title = piece(3);
  std::set<std::string> taken(pieces.begin() + std::min<size_t>(pieces.size(), 5), pieces.end());
  taken.insert(title);
  std::string unique;
  if (Succeeded(MakeUniqueTitle(taken, title, limit, &unique))) {
    Check(taken.count(unique) == 0);
    if (limit != 0) Check(Utf8CharCount(unique) <= limit);
  }
  Check(Utf8Prefix(title, limit).size() <= title.size());
  Check(Utf8CharCount(title) <= title.size());

  // Folded keys: the article form is the plain fold of the text after the article.
  class Emitter : public IKeyEmitter {
   public:
    HRESULT EmitFolded(const std::string& text) override {
      last = text;
      return S_OK;
    }
    HRESULT EmitRaw(const std::string& text) override {
      last = text;
      return S_OK;
    }
    std::string last;
  } emitter;
  ArticleFoldKey artist;
  FoldKey fold;
  PathSeparatorKey path;
  Check(Succeeded(artist.MakeKey(piece(2), &emitter)));
  Check(emitter.last == FoldKeyText(SkipLeadingArticle(piece(2))));
  Check(Succeeded(fold.MakeKey(piece(2), &emitter)));
  Check(Succeeded(path.MakeKey(piece(0), &emitter)));
  Check(emitter.last.find('\\') == std::string::npos);
  return 0;
}

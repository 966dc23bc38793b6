// Fuzz target: WildcardMatch against a direct reading of its pattern rules ('?', '*', "[set]",
// '\' escapes, case folding), evaluated by memoised recursion over short texts and patterns.
// Byte 0 chooses whether case is ignored; the rest is the pattern, a 0x00 byte, then the text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/wildcard.h"
#include "fuzz/fuzz_input.h"

namespace {

using ostak::fuzz::Check;

class Reference {
 public:
  Reference(std::string_view text, std::string_view pattern, bool ignore_case)
      : text_(text),
        pattern_(pattern),
        ignore_case_(ignore_case),
        memo_((text.size() + 1) * (pattern.size() + 1), -1) {}

  bool Match(size_t t, size_t p) {
    int8_t& slot = memo_[t * (pattern_.size() + 1) + p];
    if (slot < 0) slot = Compute(t, p) ? 1 : 0;
    return slot == 1;
  }

 private:
  bool Same(unsigned char a, unsigned char b) const {
    return ignore_case_ ? std::tolower(a) == std::tolower(b) : a == b;
  }

  bool Compute(size_t t, size_t p) {
    const size_t tn = text_.size();
    const size_t pn = pattern_.size();
    if (p == pn) return t == tn;  // 1. end of the pattern
    const unsigned char c = static_cast<unsigned char>(pattern_[p]);
    if (c == '?') return t < tn && Match(t + 1, p + 1);  // 2.
    if (c == '[') {                                      // 3. a set, when a ']' follows
      const size_t close = pattern_.find(']', p + 1);
      if (close != std::string_view::npos) {
        if (t == tn) return false;
        bool member = false;
        for (size_t k = p + 1; k < close; ++k)
          member |= Same(static_cast<unsigned char>(pattern_[k]), static_cast<unsigned char>(text_[t]));
        return member && Match(t + 1, close + 1);
      }
    }
    if (c == '*') {  // 4. the rest from here or any later character, else whether it is empty
      size_t rest = p;
      while (rest < pn && pattern_[rest] == '*') ++rest;
      for (size_t k = t; k < tn; ++k)
        if (Match(k, rest)) return true;
      return rest == pn;
    }
    if (c == '\\') {  // 5. the next character exactly, case included
      if (p + 1 == pn || t == tn) return false;
      return text_[t] == pattern_[p + 1] && Match(t + 1, p + 2);
    }
    return t < tn && Same(c, static_cast<unsigned char>(text_[t])) && Match(t + 1, p + 1);  // 6.
  }

  std::string_view text_;
  std::string_view pattern_;
  bool ignore_case_;
  std::vector<int8_t> memo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool ignore_case = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find('\0');
  const std::string_view pattern = rest.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  if (pattern.size() > 64 || text.size() > 256) return 0;
  Reference reference(text, pattern, ignore_case);
  Check(ostak::WildcardMatch(text, pattern, ignore_case) == reference.Match(0, 0));
  return 0;
}

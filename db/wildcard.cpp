// WildcardMatch over a pattern compiled into one-character elements and stars, matched with
// the single-star backtrack: every element but '*' consumes exactly one text character, so on
// a mismatch only the most recent star needs to take one more character.
#include "db/wildcard.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace ostak {
namespace {

enum class Kind : uint8_t { kStar, kAny, kSet, kLiteral, kExact, kNever };

struct Element {
  Kind kind;
  unsigned char ch;          // kLiteral, kExact
  std::string_view members;  // kSet
};

unsigned char Lower(unsigned char c) { return static_cast<unsigned char>(std::tolower(c)); }

std::vector<Element> Compile(std::string_view p) {
  std::vector<Element> out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '*') {
      if (out.empty() || out.back().kind != Kind::kStar) out.push_back({Kind::kStar, 0, {}});
      ++i;
    } else if (c == '?') {
      out.push_back({Kind::kAny, 0, {}});
      ++i;
    } else if (c == '[') {
      size_t close = p.find(']', i + 1);
      if (close == std::string_view::npos) {
        out.push_back({Kind::kLiteral, c, {}});
        ++i;
      } else {
        out.push_back({Kind::kSet, 0, p.substr(i + 1, close - i - 1)});
        i = close + 1;
      }
    } else if (c == '\\') {
      if (i + 1 >= p.size()) {
        out.push_back({Kind::kNever, 0, {}});
        ++i;
      } else {
        out.push_back({Kind::kExact, static_cast<unsigned char>(p[i + 1]), {}});
        i += 2;
      }
    } else {
      out.push_back({Kind::kLiteral, c, {}});
      ++i;
    }
  }
  return out;
}

bool MatchOne(const Element& e, unsigned char c, bool ignore_case) {
  switch (e.kind) {
    case Kind::kAny: return true;
    case Kind::kExact: return c == e.ch;
    case Kind::kLiteral: return ignore_case ? Lower(c) == Lower(e.ch) : c == e.ch;
    case Kind::kSet:
      for (char m : e.members) {
        unsigned char mc = static_cast<unsigned char>(m);
        if (ignore_case ? Lower(mc) == Lower(c) : mc == c) return true;
      }
      return false;
    case Kind::kStar:
    case Kind::kNever: return false;
  }
  return false;
}

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern, bool ignore_case) {
  const std::vector<Element> pat = Compile(pattern);
  const size_t n = text.size();
  const size_t m = pat.size();
  size_t t = 0, p = 0;
  size_t star_p = SIZE_MAX;  // element index just after the latest star
  size_t star_t = 0;         // text position that star's run ends at
  for (;;) {
    if (p < m && pat[p].kind == Kind::kStar) {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p == m) {
      if (t == n) return true;
    } else if (t < n && MatchOne(pat[p], static_cast<unsigned char>(text[t]), ignore_case)) {
      ++t;
      ++p;
      continue;
    }
    // Mismatch: let the latest star take one more character.
    if (star_p == SIZE_MAX || star_t >= n) return false;
    t = ++star_t;
    p = star_p;
  }
}

}  // namespace ostak

// The shell commands' option parser and number reader.
#include "platform/shell_options.h"

#include <cstring>

namespace ostak::platform {

// Walks the arguments one option letter per call to Next, with index_ naming the word and offset_
// the place in it; offset_ 0 means a new word is due. Arguments are handed out as pointers into
// argv, which must outlive their use.
ShellOptions::ShellOptions(int argc, const char* const* argv, const char* spec, Out out)
    : argc_(argc), argv_(argv), spec_(spec), out_(std::move(out)) {}

int ShellOptions::Next() {
  argument_ = nullptr;
  if (missing_) return -1;
  if (offset_ == 0) {
    // A lone "-" counts as an operand and ends the options.
    if (index_ >= argc_ || !argv_[index_] || argv_[index_][0] != '-' || argv_[index_][1] == 0) return -1;
    offset_ = 1;
  }
  const char* word = argv_[index_];
  const char letter = word[offset_++];
  const bool word_done = word[offset_] == 0;
  // The colon is a marker in spec, so it can't be an option itself.
  const char* at = letter != ':' ? std::strchr(spec_, letter) : nullptr;
  if (!at) {
    // Within "-xf" an unknown x leaves the word open and f comes next.
    if (word_done) {
      ++index_;
      offset_ = 0;
    }
    if (letter != '?') out_(std::string("-") + letter + ": unknown option\n");
    unknown_ = letter;
    return '?';
  }
  if (at[1] == ':') {
    if (!word_done) {
      argument_ = word + offset_;
      ++index_;
    } else if (index_ + 1 < argc_) {
      argument_ = argv_[index_ + 1];
      index_ += 2;
    } else {
      out_(std::string("-") + letter + " requires argument\n");
      missing_ = true;
      ++index_;
      offset_ = 0;
      return -1;
    }
    offset_ = 0;
    return letter;
  }
  if (word_done) {
    ++index_;
    offset_ = 0;
  }
  return letter;
}

uint64_t ParseShellValue(const char* text) {
  if (!text) return 0;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t v = 0;
  for (;; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Beyond 16 digits the top bits fall off.
    v = v * 16 + static_cast<uint64_t>(d);
  }
  // "10k" is hexadecimal 10 shifted by ten bits, 16384.
  switch (*p) {
    case 'k':
    case 'K': v <<= 10; break;
    case 'm':
    case 'M': v <<= 20; break;
    case 'g':
    case 'G': v <<= 30; break;
    default: break;
  }
  return v;
}

}  // namespace ostak::platform

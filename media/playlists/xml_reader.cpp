// Streaming markup reader for ASX playlists and the entity helpers.
#include "media/playlists/xml_reader.h"

#include <cstring>

#include "core/text.h"

namespace ostak {
namespace {

// Turns a byte stream of loose markup into handler calls, and escapes and decodes character
// entities. Parse hands each block to Feed, whose Run steps a state machine kept in the members,
// so a tag may be cut at any byte between two calls. Take gathers the current text, name or value,
// and EndToken gives it out once its end is seen. Attributes collect in a map until '>' or '/'
// makes Dispatch look up the element's row and call it. Bytes must be fed in order, with at_end on
// the last call.
constexpr uint32_t kReadSize = 2048;

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_' || c == ':';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the run of name characters at `pos`.
size_t NameRun(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && IsNameChar(s[end])) ++end;
  return end - pos;
}

}  // namespace

HRESULT XmlReader::Parse(IDataStream* stream) {
  char buffer[kReadSize];
  for (;;) {
    uint32_t count = 0;
    const HRESULT hr = stream->Read(buffer, kReadSize, &count);
    if (Failed(hr)) return hr;
    const bool at_end = count == 0;
    // Feed answers S_OK only while more input may follow, so this passes on both a failed callback
    // and the 1 of a normal end.
    if (HRESULT fed = Feed(std::string_view(buffer, count), at_end); fed != S_OK) return fed;
    if (at_end) return 1;
  }
}

HRESULT XmlReader::Feed(std::string_view bytes, bool at_end) {
  const HRESULT hr = Run(bytes, at_end);
  if (Failed(hr)) return hr;
  // A positive answer from a callback becomes S_OK here, so it cannot be mistaken for the 1 that
  // means end of input.
  return at_end ? 1 : S_OK;
}

void XmlReader::Take(std::string_view piece) {
  // With 65530 bytes gathered there is room for 6: a piece of 10 is cut and the token marked too
  // long. A token of exactly 65536 bytes is still whole.
  const size_t room = kMaxToken - std::min(kMaxToken, token_.size());
  if (piece.size() > room) {
    too_long_ = true;
    piece = piece.substr(0, room);
  }
  token_.append(piece);
}

std::string XmlReader::EndToken() {
  std::string token = too_long_ ? std::string() : std::move(token_);
  // A moved-from string has unspecified contents, so it is cleared before the next token uses it.
  token_.clear();
  too_long_ = false;
  return token;
}

HRESULT XmlReader::Dispatch(bool closing) {
  for (const XmlElementRow& row : elements_) {
    // name_ is already lowercase, so only the row's name is folded, and the length test avoids
    // that copy for rows that cannot match.
    if (row.name.size() != name_.size() || ToLowerAscii(row.name) != name_) continue;
    if (!closing) return row.start ? row.start(handler_, attributes_) : handler_->DefaultStart(name_);
    return row.end ? row.end(handler_) : handler_->DefaultEnd(name_);
  }
  return closing ? handler_->DefaultEnd(name_) : handler_->DefaultStart(name_);
}

// Every byte is looked at once: a text, name or value that goes on past the bytes given is
// gathered in token_ (up to kMaxToken bytes; a longer one is read to its end and dropped),
// and the bytes are never searched again.
HRESULT XmlReader::Run(std::string_view s, bool at_end) {
  size_t pos = 0;
  HRESULT result = S_OK;
  for (bool more = true; more && Succeeded(result);) {
    switch (state_) {
      case State::kText: {
        const size_t lt = s.find('<', pos);
        Take(s.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos));
        if (lt == std::string_view::npos) {
          more = false;
          break;
        }
        const std::string text = EndToken();
        // Blank text between tags is reported as well. Text that no '<' follows stays in token_
        // and is not reported.
        if (!text.empty()) result = handler_->Text(XmlDecode(text));
        pos = lt + 1;
        state_ = State::kTagStart;
        break;
      }
      case State::kTagStart:
        if (pos >= s.size()) {
          more = false;
          break;
        }
        attributes_.clear();
        closing_ = s[pos] == '/';
        if (closing_) ++pos;
        state_ = State::kName;
        break;
      case State::kName:
      case State::kAttrName: {
        const size_t run = NameRun(s, pos);
        Take(s.substr(pos, run));
        pos += run;
        if (pos >= s.size() && !at_end) {
          more = false;  // the run may go on in the next bytes
          break;
        }
        std::string name = ToLowerAscii(EndToken());
        if (state_ == State::kName) {
          name_ = std::move(name);
          state_ = State::kInTag;
        } else {
          attribute_ = std::move(name);
          state_ = State::kBeforeEquals;
        }
        if (pos >= s.size()) more = false;
        break;
      }
      case State::kInTag: {
        if (pos >= s.size()) {
          more = false;
          break;
        }
        const char c = s[pos];
        if (c == '>') {
          ++pos;
          state_ = State::kText;
          result = Dispatch(closing_);
        } else if (c == '/') {
          ++pos;
          // "<ref/>" is dispatched twice: the '/' sends the start, and closing_ makes the '>'
          // after it send the end.
          result = Dispatch(false);
          closing_ = true;
        } else if (IsNameChar(c)) {
          // The character is not consumed, so the name run that follows takes at least one byte
          // and the loop cannot stand still.
          state_ = State::kAttrName;
        } else {
          ++pos;
        }
        break;
      }
      case State::kBeforeEquals:
      case State::kBeforeQuote: {
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        if (pos >= s.size()) {
          more = false;
          break;
        }
        const char wanted = state_ == State::kBeforeEquals ? '=' : '"';
        if (s[pos] == wanted) {
          ++pos;
          state_ = state_ == State::kBeforeEquals ? State::kBeforeQuote : State::kValue;
        } else {
          // The byte is left for kInTag, so in "<ref nohref/>" the '/' still closes the element. A
          // value in single quotes comes here too.
          state_ = State::kInTag;  // an attribute without a value is not stored
        }
        break;
      }
      case State::kValue: {
        const size_t quote = s.find('"', pos);
        Take(s.substr(pos, quote == std::string_view::npos ? std::string_view::npos : quote - pos));
        if (quote == std::string_view::npos) {
          more = false;
          break;
        }
        // A value too long to be kept, or one of a name too long, is not stored.
        const bool whole = !too_long_;
        const std::string value = EndToken();
        // The length limit applies to the text before decoding. When a name is repeated in one
        // tag, the last value wins.
        if (whole && !attribute_.empty()) attributes_[attribute_] = XmlDecode(value);
        pos = quote + 1;
        state_ = State::kInTag;
        break;
      }
    }
  }
  return result;
}

// The apostrophe stays as it is, so an attribute value holding the result must stand in double
// quotes.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Written raw, an XML parser would normalise these to blanks inside an attribute value
      // (and a path holding one would name another file).
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string XmlDecode(std::string_view text) {
  static constexpr struct {
    std::string_view entity;
    char c;
  } kNamed[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // One pass, and decoded text is not looked at again: "&amp;lt;" gives "&lt;", not "<".
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    bool done = false;
    for (const auto& named : kNamed) {
      if (text.substr(i, named.entity.size()) == named.entity) {
        out.push_back(named.c);
        i += named.entity.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    // Numeric: &#ddd; or &#xhhh; naming a Unicode code point, written as UTF-8.
    const size_t semi = text.find(';', i);
    // At most 10 bytes from '&' to ';' leave 8 decimal or 7 hex digits, so cp cannot overflow 32
    // bits. The highest code point still fits: in "&#x10FFFF;" the ';' is at offset 9.
    if (text.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i <= 10) {
      const bool hex = semi > i + 2 && (text[i + 2] == 'x' || text[i + 2] == 'X');
      const std::string_view digits = text.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
      uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9')
          v = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
          v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
          v = d - 'A' + 10;
        if (v < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        if (cp > 0x10FFFF) ok = false;
      }
      // Zero, surrogates and values above 0x10FFFF are not turned into UTF-8; the reference stays
      // in the text as written.
      if (ok && cp != 0 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        AppendUtf8(&out, cp);
        i = semi + 1;
        continue;
      }
    }
    // Only the '&' is copied, and the bytes after it are scanned as ordinary text.
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace ostak

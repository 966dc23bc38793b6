// A small streaming reader of XML-like markup, enough for ASX playlists: element names and
// quoted attribute values are handed to a handler through a table of per-element callbacks.
// It does not check well-formedness; outside input of any shape is read without failing, in
// time linear in its length and memory bounded by kMaxToken.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/stream.h"

namespace ostak {

using XmlAttributes = std::map<std::string, std::string>;  // lowercased name -> decoded value

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // Text between tags, entities decoded, neither trimmed nor joined across reads.
  virtual HRESULT Text(std::string_view text) = 0;
  virtual HRESULT DefaultStart(std::string_view name) = 0;
  virtual HRESULT DefaultEnd(std::string_view name) = 0;
};

struct XmlElementRow {
  std::string_view name;
  HRESULT (*start)(XmlHandler* handler, const XmlAttributes& attributes);
  HRESULT (*end)(XmlHandler* handler);  // null: the handler's DefaultEnd
};

class XmlReader {
 public:
  // The longest text, name or attribute value kept (longer ones are read past and dropped:
  // an attribute with such a value is not stored, such a text not reported). Far beyond any
  // path or title, it bounds what a hostile file can make the reader hold.
  static constexpr size_t kMaxToken = 64 * 1024;

  XmlReader(XmlHandler* handler, std::span<const XmlElementRow> elements) : handler_(handler), elements_(elements) {}

  // Reads the stream 2048 bytes at a time to its end. Answers 1 at the end of the input, the
  // first negative callback result (which stops the parse), or a failing Read.
  HRESULT Parse(IDataStream* stream);
  // Feeds bytes; `at_end` says no more follow. Answers as Parse does.
  HRESULT Feed(std::string_view bytes, bool at_end);

 private:
  enum class State { kText, kTagStart, kName, kInTag, kAttrName, kBeforeEquals, kBeforeQuote, kValue };

  HRESULT Dispatch(bool closing);
  HRESULT Run(std::string_view bytes, bool at_end);
  // Adds bytes to the token being gathered, keeping at most kMaxToken of them.
  void Take(std::string_view piece);
  // The gathered token (empty when it was too long) and a fresh start for the next one.
  std::string EndToken();

  XmlHandler* handler_;
  std::span<const XmlElementRow> elements_;
  std::string token_;
  bool too_long_ = false;
  State state_ = State::kText;
  std::string name_;
  std::string attribute_;
  bool closing_ = false;
  XmlAttributes attributes_;
};

// Replaces '"', '&', '<' and '>' by their entities, and tab, line feed and carriage return
// by character references.
std::string XmlEscape(std::string_view text);
// Decodes the five named entities and numeric ones (&#65; &#x41;); others stay as written.
std::string XmlDecode(std::string_view text);

}  // namespace ostak

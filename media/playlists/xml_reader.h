// A small streaming reader of XML-like markup, enough for ASX playlists: element names and
// quoted attribute values are handed to a handler through a table of per-element callbacks.
// It does not check well-formedness; outside input of any shape is read without failing.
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
  XmlReader(XmlHandler* handler, std::span<const XmlElementRow> elements) : handler_(handler), elements_(elements) {}

  // Reads the stream 2048 bytes at a time to its end. Answers 1 at the end of the input, the
  // first negative callback result (which stops the parse), or a failing Read.
  HRESULT Parse(IDataStream* stream);
  // Feeds bytes; `at_end` says no more follow. Answers as Parse does.
  HRESULT Feed(std::string_view bytes, bool at_end);

 private:
  enum class State { kText, kTagStart, kName, kInTag, kAttrName, kBeforeEquals, kBeforeQuote, kValue };

  HRESULT Dispatch(bool closing);
  HRESULT Run(bool at_end);

  XmlHandler* handler_;
  std::span<const XmlElementRow> elements_;
  std::string pending_;
  State state_ = State::kText;
  std::string name_;
  std::string attribute_;
  bool closing_ = false;
  XmlAttributes attributes_;
};

// Replaces '"', '&', '<' and '>' by their entities.
std::string XmlEscape(std::string_view text);
// Decodes the five named entities and numeric ones (&#65; &#x41;); others stay as written.
std::string XmlDecode(std::string_view text);

}  // namespace ostak

// M3U, PLS and ASX playlist readers and writers.
#include "media/playlists/playlists.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/config_file.h"
#include "core/file_stream.h"
#include "core/paths.h"
#include "core/text.h"
#include "media/playlists/xml_reader.h"
#include "media/tag_rewrite.h"

namespace ostak {
namespace {

// Resolves one entry against the playlist's folder and hands it to the sink; entries that
// cannot be made absolute are skipped (S_OK).
HRESULT AddResolved(IPlaylistSink* sink, const std::string& directory, std::string_view entry) {
  std::string absolute;
  if (Failed(MakeAbsolutePath(directory, entry, &absolute))) return S_OK;
  return sink->AddEntry(absolute);
}

// A title or artist as one line: CR and LF become blanks, so that a text cannot add lines to
// an M3U or PLS file.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Counts the lines of a text (a last line without its LF counts too).
size_t LineCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

class AsxHandler : public XmlHandler {
 public:
  AsxHandler(IPlaylistSink* sink, std::string directory) : sink_(sink), directory_(std::move(directory)) {}

  HRESULT Text(std::string_view text) override {
    if (in_title_ && depth_ == 2) sink_->SetTitle(std::string(text));
    return S_OK;
  }
  HRESULT DefaultStart(std::string_view) override {
    ++depth_;
    return S_OK;
  }
  HRESULT DefaultEnd(std::string_view) override {
    --depth_;
    return S_OK;
  }

  static HRESULT EntryStart(XmlHandler* h, const XmlAttributes&) {
    auto* self = static_cast<AsxHandler*>(h);
    ++self->depth_;
    self->in_entry_ = true;
    return S_OK;
  }
  static HRESULT EntryEnd(XmlHandler* h) {
    auto* self = static_cast<AsxHandler*>(h);
    --self->depth_;
    self->in_entry_ = false;
    return S_OK;
  }
  static HRESULT ParamStart(XmlHandler* h, const XmlAttributes&) {
    ++static_cast<AsxHandler*>(h)->depth_;
    return S_OK;
  }
  // A "ref" counts wherever it stands, inside or outside an "entry".
  static HRESULT RefStart(XmlHandler* h, const XmlAttributes& attributes) {
    auto* self = static_cast<AsxHandler*>(h);
    ++self->depth_;
    const auto href = attributes.find("href");
    if (href == attributes.end()) return S_OK;
    return AddResolved(self->sink_, self->directory_, Utf8ToAnsi(href->second));
  }
  static HRESULT TitleStart(XmlHandler* h, const XmlAttributes&) {
    auto* self = static_cast<AsxHandler*>(h);
    ++self->depth_;
    self->in_title_ = true;
    return S_OK;
  }
  static HRESULT TitleEnd(XmlHandler* h) {
    auto* self = static_cast<AsxHandler*>(h);
    --self->depth_;
    self->in_title_ = false;
    return S_OK;
  }

 private:
  IPlaylistSink* sink_;
  std::string directory_;
  int32_t depth_ = 0;
  bool in_entry_ = false;
  bool in_title_ = false;
};

constexpr XmlElementRow kAsxElements[] = {
    {"entry", &AsxHandler::EntryStart, &AsxHandler::EntryEnd},
    {"param", &AsxHandler::ParamStart, nullptr},
    {"ref", &AsxHandler::RefStart, nullptr},
    {"title", &AsxHandler::TitleStart, &AsxHandler::TitleEnd},
};

}  // namespace

// ---- Whole-file helpers ------------------------------------------------------------------

HRESULT ReadWholeFile(std::string_view path, std::string* out) {
  out->clear();
  std::unique_ptr<FileStream> stream;
  if (HRESULT hr = OpenFileStream(path, kFileRead, &stream); Failed(hr)) return hr;
  char buffer[4096];
  for (;;) {
    uint32_t count = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &count);
    if (Failed(hr)) return hr;
    out->append(buffer, count);
    if (hr != S_OK || count == 0) break;
  }
  return S_OK;
}

HRESULT WriteFileViaTemp(std::string_view path, std::string_view text) {
  // The same replacement as the tag writers': links followed, the user's right checked, the
  // old file's mode kept, the old file renamed over only when the new one is complete.
  TagRewrite rewrite(path, ".tmp");
  if (HRESULT hr = rewrite.Open(); Failed(hr)) return hr;
  size_t done = 0;
  while (done < text.size()) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(text.size() - done, 1u << 30));
    uint32_t count = 0;
    if (HRESULT hr = rewrite.stream()->Write(text.data() + done, piece, &count); Failed(hr)) return hr;
    if (count == 0) return HResultFromErrno(EIO);
    done += count;
  }
  return rewrite.Commit();
}

std::string MakePlaylistEntryPath(std::string_view playlist_directory, std::string_view track_path) {
  std::string entry = MakeRelativePath(playlist_directory, GetShortPath(track_path));
  const size_t keep = entry.starts_with("\\\\") ? 2 : 0;
  for (size_t i = keep; i < entry.size(); ++i) {
    if (entry[i] == '\\') entry[i] = '/';
  }
  return entry;
}

// ---- Readers -----------------------------------------------------------------------------

HRESULT M3uPlaylistReader::Read(IPlaylistSink* sink) {
  std::string text;
  if (HRESULT hr = ReadWholeFile(path(), &text); Failed(hr)) return hr;
  const std::string directory = GetDirectory(path());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with('#')) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (HRESULT hr = AddResolved(sink, directory, line); Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT PlsPlaylistReader::Read(IPlaylistSink* sink) {
  std::string text;
  if (HRESULT hr = ReadWholeFile(path(), &text); Failed(hr)) return hr;
  DynamicConfigFile ini;
  ini.Load(text);
  int32_t version = 0;
  ini.GetInt("playlist", "Version", &version);
  if (version > 2) return E_FAIL;
  int32_t declared = 0;
  ini.GetInt("playlist", "numberofentries", &declared);
  // The declared count comes from the file: every entry needs a line of its own, so a count
  // beyond the number of lines cannot be true and is cut to it.
  const int64_t count = std::min<int64_t>(declared, static_cast<int64_t>(LineCount(text)));
  const std::string directory = GetDirectory(path());
  for (int64_t i = 1; i <= count; ++i) {
    std::string file;
    ini.GetString("playlist", FormatString("File%d", static_cast<int>(i)), &file);
    AddResolved(sink, directory, file);  // the sink's answer is not looked at
  }
  return S_OK;
}

HRESULT AsxPlaylistReader::Read(IPlaylistSink* sink) {
  std::unique_ptr<FileStream> stream;
  if (HRESULT hr = OpenFileStream(path(), kFileRead, &stream); Failed(hr)) return hr;
  AsxHandler handler(sink, GetDirectory(path()));
  XmlReader reader(&handler, kAsxElements);
  const HRESULT hr = reader.Parse(stream.get());
  return Failed(hr) ? hr : S_OK;
}

// ---- Writers -----------------------------------------------------------------------------

HRESULT M3uPlaylistWriter::AddEntry(const std::string& track, const std::string& title, const std::string& artist,
                                    int32_t duration_ms) {
  std::string canonical;
  if (HRESULT hr = CanonicalizePath(track, &canonical); Failed(hr)) return hr;
  if (HasLineBreak(canonical)) return E_INVALIDARG;  // a path cannot hold a line break here
  std::string entry = MakePlaylistEntryPath(GetDirectory(path()), canonical);
  if (entry.starts_with('#')) entry.insert(0, "./");
  if (!started_) {
    started_ = true;
    extended_ = !title.empty() || !artist.empty() || duration_ms != 0;
    if (extended_) body_ = "#EXTM3U\n";
  }
  if (extended_) {
    body_ += FormatString("#EXTINF:%d,%s - %s\n%s\n", duration_ms / 1000, OneLine(title).c_str(),
                          OneLine(artist).c_str(), entry.c_str());
  } else {
    body_ += entry + "\n";
  }
  return S_OK;
}

HRESULT M3uPlaylistWriter::Write() { return WriteFileViaTemp(path(), body_); }

HRESULT PlsPlaylistWriter::AddEntry(const std::string& track, const std::string& title, const std::string& artist,
                                    int32_t duration_ms) {
  std::string canonical;
  if (HRESULT hr = CanonicalizePath(track, &canonical); Failed(hr)) return hr;
  if (HasLineBreak(canonical)) return E_INVALIDARG;
  const std::string entry = MakePlaylistEntryPath(GetDirectory(path()), canonical);
  std::string shown;
  if (!title.empty()) {
    shown = Utf8ToAnsi(artist.empty() ? title : artist + " - " + title);
  } else {
    shown = GetBaseName(canonical);
  }
  ++count_;
  body_ += FormatString("File%d=%s\nTitle%d=%s\nLength%d=%d\n", count_, entry.c_str(), count_, OneLine(shown).c_str(),
                        count_, duration_ms / 1000);
  return S_OK;
}

HRESULT PlsPlaylistWriter::Write() {
  return WriteFileViaTemp(path(), FormatString("[playlist]\nVersion=2\nNumberOfEntries=%d\n", count_) + body_);
}

HRESULT AsxPlaylistWriter::AddEntry(const std::string& track, const std::string& title, const std::string& artist,
                                    int32_t duration_ms) {
  std::string canonical;
  if (HRESULT hr = CanonicalizePath(track, &canonical); Failed(hr)) return hr;
  std::string entry = AnsiToUtf8(MakeRelativePath(GetDirectory(path()), canonical));
  for (char& c : entry) {
    if (c == '\\') c = '/';
  }
  body_ += "<entry>\n";
  if (!title.empty()) body_ += " <title>" + XmlEscape(title) + "</title>\n";
  if (!artist.empty()) body_ += " <author>" + XmlEscape(artist) + "</author>\n";
  if (duration_ms > 0) {
    body_ += FormatString(" <duration value=\"%02d:%02d:%d.%03d\"/>\n", duration_ms / 3600000, duration_ms / 60000 % 60,
                          duration_ms / 1000 % 60, duration_ms % 1000);
  }
  // The reference is an attribute value: escaped, so that a '"' or '<' in a file name cannot
  // end it or open markup.
  body_ += " <ref href=\"" + XmlEscape(entry) + "\"/>\n</entry>\n";
  return S_OK;
}

HRESULT AsxPlaylistWriter::Write() { return WriteFileViaTemp(path(), "<asx version=\"3.0\">\n" + body_ + "</asx>\n"); }

}  // namespace ostak

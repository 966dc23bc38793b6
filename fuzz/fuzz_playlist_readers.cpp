// Fuzz target: the M3U, PLS and ASX readers over arbitrary playlist text (written to a
// temporary file, as the readers read files), and the markup reader fed in pieces.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "media/playlists/playlists.h"
#include "media/playlists/xml_reader.h"

namespace {

using ostak::HRESULT;
using ostak::S_OK;

// Entries 1 to 1000 are accepted; from the 1001st on AddEntry answers E_FAIL, which also exercises
// the readers with a failing sink.
class CountingSink : public ostak::IPlaylistSink {
 public:
  void SetTitle(const std::string&) override {}
  HRESULT AddEntry(const std::string& path) override {
    if (path.empty()) __builtin_trap();  // entries are absolute paths
    return ++count > 1000 ? ostak::E_FAIL : S_OK;
  }
  size_t count = 0;
};

// Answers S_OK to each callback, so the handler itself never gives the markup reader a reason to
// stop.
class NullHandler : public ostak::XmlHandler {
 public:
  HRESULT Text(std::string_view) override { return S_OK; }
  HRESULT DefaultStart(std::string_view) override { return S_OK; }
  HRESULT DefaultEnd(std::string_view) override { return S_OK; }
};

// The process id keeps fuzzers running side by side off each other's files; an empty TMPDIR counts
// as unset.
std::string TempBase() {
  static const std::string base = [] {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ostak_fuzz_playlist_" + std::to_string(getpid());
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* extension : {".m3u", ".pls", ".asx"}) {
    const std::string path = TempBase() + extension;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered bytes, so it has to come before a reader opens the path.
    fclose(f);
    std::unique_ptr<ostak::IPlaylistReader> reader;
    // A refused file is a valid outcome; the unlink below runs either way.
    if (ostak::Succeeded(ostak::CreatePlaylistReader(path, &reader))) {
      CountingSink sink;
      reader->Read(&sink);
    }
    unlink(path.c_str());
  }
  NullHandler handler;
  ostak::XmlReader xml(&handler, {});
  // Pieces of 7 bytes split tags and entities across calls: 16 bytes arrive as 7, 7 and 2.
  for (size_t i = 0; i < text.size(); i += 7) xml.Feed(std::string_view(text).substr(i, 7), false);
  // The flag is true only on this last, empty piece, which is also the single call for empty
  // input.
  xml.Feed({}, true);
  ostak::XmlDecode(text);
  return 0;
}

// Readers and writers of the M3U, PLS and ASX playlist files the music library finds in a
// music folder and writes back from its playlist records. Readers resolve every entry against
// the playlist's folder and hand absolute paths to an IPlaylistSink; writers gather the text in
// memory and replace the file at once through a temporary file renamed over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "media/handler_factory.h"

namespace ostak {

class M3uPlaylistReader : public IPlaylistReader {
 public:
  explicit M3uPlaylistReader(std::string path) : IPlaylistReader(std::move(path)) {}
  HRESULT Read(IPlaylistSink* sink) override;
};

class PlsPlaylistReader : public IPlaylistReader {
 public:
  explicit PlsPlaylistReader(std::string path) : IPlaylistReader(std::move(path)) {}
  HRESULT Read(IPlaylistSink* sink) override;
};

class AsxPlaylistReader : public IPlaylistReader {
 public:
  explicit AsxPlaylistReader(std::string path) : IPlaylistReader(std::move(path)) {}
  HRESULT Read(IPlaylistSink* sink) override;
};

class M3uPlaylistWriter : public IPlaylistWriter {
 public:
  explicit M3uPlaylistWriter(std::string path) : IPlaylistWriter(std::move(path)) {}
  HRESULT AddEntry(const std::string& path, const std::string& title, const std::string& artist,
                   int32_t duration_ms) override;
  HRESULT Write() override;
  uint32_t GetOutputSize() override { return static_cast<uint32_t>(body_.size()); }

 private:
  std::string body_;
  bool started_ = false;
  bool extended_ = false;
};

class PlsPlaylistWriter : public IPlaylistWriter {
 public:
  explicit PlsPlaylistWriter(std::string path) : IPlaylistWriter(std::move(path)) {}
  HRESULT AddEntry(const std::string& path, const std::string& title, const std::string& artist,
                   int32_t duration_ms) override;
  HRESULT Write() override;
  uint32_t GetOutputSize() override { return static_cast<uint32_t>(body_.size() + 40); }

 private:
  std::string body_;
  int32_t count_ = 0;
};

class AsxPlaylistWriter : public IPlaylistWriter {
 public:
  explicit AsxPlaylistWriter(std::string path) : IPlaylistWriter(std::move(path)) {}
  HRESULT AddEntry(const std::string& path, const std::string& title, const std::string& artist,
                   int32_t duration_ms) override;
  HRESULT Write() override;
  uint32_t GetOutputSize() override { return static_cast<uint32_t>(body_.size() + 40); }

 private:
  std::string body_;
};

// The entry text of a track for an M3U or PLS file in `playlist_directory`: relative to it
// when they share a root, '\' written as '/' (a leading "\\" of a UNC path kept).
std::string MakePlaylistEntryPath(std::string_view playlist_directory, std::string_view track_path);

// The whole file; errno form (0x80041000 | errno) on failure.
HRESULT ReadWholeFile(std::string_view path, std::string* out);
// Writes `text` as the whole file through TagRewrite with the suffix ".tmp": a link is
// followed and stays, a file the user may not write is refused, the old file's mode is kept
// (a new file gets 0666 less the umask), and the old file stays whole until the new one is
// complete. errno form on failure, the temporary file removed.
HRESULT WriteFileViaTemp(std::string_view path, std::string_view text);

}  // namespace ostak

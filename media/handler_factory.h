// The tag and playlist handler interfaces of the music library, the factories that pick a
// handler by file extension, the recording identity ("rid") digest every tag reader reports,
// and the two cover-image lookups the music file database uses beside a tag reader.
// Handlers are plain heap objects owned by the caller.
//
// The attribute names the readers report are in media/tag_names.h. A format that is not built
// into this library answers E_NO_MEDIA_HANDLER (0x80048001) from its factory, as an unknown
// extension does; the tables in handler_factory.cpp hold one row a format.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/md5.h"
#include "core/object.h"
#include "core/result.h"
#include "core/stream.h"

namespace ostak {

// No handler serves the file's extension.
constexpr HRESULT E_NO_MEDIA_HANDLER = MakeResult(0x80048001);

// Receives what a tag reader finds. A reader may report one name twice; the later value wins.
class ITagSink : public IObject {
 public:
  virtual void SetInt(const std::string& name, int32_t value) = 0;
  virtual void SetString(const std::string& name, const std::string& utf8) = 0;
};

// Reads the tags and audio facts of one format. Derived readers implement the stream forms;
// the path forms open the file for reading (kFileRead) and call them. A reader that overrides
// only the stream forms should say `using ITagReader::ReadTags; using ITagReader::ComputeRid;`
// to keep the path forms visible on its own type.
class ITagReader : public IObject {
 public:
  ITagReader() = default;
  explicit ITagReader(std::string path) : path_(std::move(path)) {}

  // Opens the path, calls ReadTags(stream, sink) and closes it; an open failure is answered
  // without calling the stream form.
  virtual HRESULT ReadTags(const std::string& path, ITagSink* sink);
  virtual HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) = 0;
  // Opens the path, calls ComputeRid(stream, rid) and closes it.
  virtual HRESULT ComputeRid(const std::string& path, std::string* rid);
  virtual HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) = 0;
  // A stream over the embedded cover picture, or a null stream (answer 0) when there is none.
  // The stream may read through `stream`, which must outlive it.
  virtual HRESULT OpenPicture(ISeekableStream* stream, std::unique_ptr<ISeekableStream>* picture) {
    (void)stream;
    picture->reset();
    return S_OK;
  }

  // While set (the default), ReadTags also computes the rid and reports it as "rid".
  void SetComputeRid(bool on) { compute_rid_ = on; }
  bool compute_rid() const { return compute_rid_; }
  // The path the reader was created for.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool compute_rid_ = true;
};

// Rewrites the tags of one format. Names a format does not carry are ignored.
class ITagWriter : public IObject {
 public:
  ITagWriter() = default;
  explicit ITagWriter(std::string path) : path_(std::move(path)) {}

  // Records one pair; nothing touches the file.
  virtual HRESULT SetTag(const std::string& name, const std::string& utf8) = 0;
  // Rewrites the file's tags from the recorded pairs.
  virtual HRESULT Write() = 0;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Receives a playlist's entries, in order. A negative AddEntry answer stops the M3U and ASX
// readers (they answer it); the PLS reader ignores it.
class IPlaylistSink : public IObject {
 public:
  // The playlist's own title (only ASX playlists carry one).
  virtual void SetTitle(const std::string& title) = 0;
  virtual HRESULT AddEntry(const std::string& absolute_path) = 0;
};

class IPlaylistReader : public IObject {
 public:
  IPlaylistReader() = default;
  explicit IPlaylistReader(std::string path) : path_(std::move(path)) {}

  virtual HRESULT Read(IPlaylistSink* sink) = 0;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class IPlaylistWriter : public IObject {
 public:
  IPlaylistWriter() = default;
  explicit IPlaylistWriter(std::string path) : path_(std::move(path)) {}

  // Appends one entry to the text kept in memory.
  virtual HRESULT AddEntry(const std::string& path, const std::string& title, const std::string& artist,
                           int32_t duration_ms) = 0;
  // Writes the whole file.
  virtual HRESULT Write() = 0;
  // Estimate in bytes of what Write will produce.
  virtual uint32_t GetOutputSize() = 0;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The creator every table row holds: allocates the handler with the path (a constructor
// taking std::string), answers 0, or E_OUTOFMEMORY with *out untouched.
template <typename Handler, typename Interface>
HRESULT CreateHandler(std::string_view path, std::unique_ptr<Interface>* out) {
  Handler* handler = new (std::nothrow) Handler(std::string(path));
  if (!handler) return E_OUTOFMEMORY;
  out->reset(handler);
  return S_OK;
}

// The extension is `extension` when not empty (tag factories), else the path's (after its last
// '.'); the first row whose extension has the same length and compares equal without ASCII
// case wins. E_NO_MEDIA_HANDLER, *out untouched, when none matches or the format is not built.
HRESULT CreateTagReader(std::string_view path, std::string_view extension, std::unique_ptr<ITagReader>* out);
HRESULT CreateTagWriter(std::string_view path, std::string_view extension, std::unique_ptr<ITagWriter>* out);
HRESULT CreatePlaylistReader(std::string_view path, std::unique_ptr<IPlaylistReader>* out);
HRESULT CreatePlaylistWriter(std::string_view path, std::unique_ptr<IPlaylistWriter>* out);

// ---- Recording identity -------------------------------------------------------------------

// Regions up to this size are digested whole; longer ones by three windows of this size.
constexpr uint64_t kRidWindow = 0x10000;

// MD5 of the bytes [start, end) of the stream, read in pieces of at most kRidWindow bytes; a
// stream that ends early digests what it delivered. An end before the start is an empty
// region. A failing Seek or Read is answered.
HRESULT DigestRegion(ISeekableStream* stream, uint64_t start, uint64_t end, Md5Bytes* digest);

// The rid of the audio bytes [first, end): the MD5 of the region when it is at most kRidWindow
// bytes long; otherwise the byte-wise XOR of the MD5s of [first, first + W), [end - W, end) and
// [m, m + W), m = (first + end - W) / 2 (W = kRidWindow, 64-bit arithmetic). *rid is the 32
// lowercase hexadecimal digits; on a failure nothing is stored and the failure is answered.
HRESULT ComputeAudioRid(ISeekableStream* stream, uint64_t first, uint64_t end, std::string* rid);

// ---- Paths ---------------------------------------------------------------------------------

// The host path of a handler's path: a drive-form path ("D:\Music\a.mp3") through the host
// drive map (names matched without ASCII case), any other path as given. false, with the host
// last error set, when the drive map refuses it.
bool MediaHostPath(std::string_view path, std::string* host_path);

// ---- Bitrate text -------------------------------------------------------------------------

// "f" (constant rate) or "v" (variable), then "m" (one channel) or "s" (two or more), then the
// rate in kbit/s: a constant-rate stereo stream of 128 kbit/s gives "fs128".
std::string FormatBitrateText(bool variable, int32_t channels, int64_t kbps);

// ---- Cover images -------------------------------------------------------------------------

// Mask bit of the cover-image patterns ("jpg", "jpeg", "AlbumArt*.jpg" all carry it).
constexpr uint32_t kCoverPatternMask = 1;

// The media file's stem (extension removed, dot kept) with "jpg", then "jpeg", when such a file
// exists and the mask has bit 1. *out is cleared first; answers whether a path was found.
bool FindCoverImage(std::string_view media_path, uint32_t mask, std::string* out);
// The largest regular file of the folder whose name matches "AlbumArt*.jpg" without regard to
// letter case (an earlier one of equal size wins; an empty file is never taken), when the mask
// has bit 1, joined with the folder. *out is cleared first; answers whether one was found.
bool FindAlbumArt(std::string_view folder, uint32_t mask, std::string* out);

}  // namespace ostak

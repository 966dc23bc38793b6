// The tag and playlist handler interfaces of the music library and the factories that pick a
// handler by file extension. Handlers are plain heap objects owned by the caller.
//
// No format handler is built into this library yet: every factory answers
// E_NO_MEDIA_HANDLER (0x80048001), as for an unsupported extension, and leaves its out
// pointer untouched. The music file database therefore refuses to write back the tags or the
// playlist file of any record until handlers are added to the tables in handler_factory.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/object.h"
#include "core/result.h"
#include "core/stream.h"

namespace ostak {

// No handler serves the file's extension.
constexpr HRESULT E_NO_MEDIA_HANDLER = MakeResult(0x80048001);

// Receives what a tag reader finds.
class ITagSink : public IObject {
 public:
  virtual void SetInt(const std::string& name, int32_t value) = 0;
  virtual void SetString(const std::string& name, const std::string& utf8) = 0;
};

class ITagReader : public IObject {
 public:
  virtual HRESULT ReadTags(const std::string& path, ITagSink* sink) = 0;
  virtual HRESULT ReadTags(ISeekableStream* stream, ITagSink* sink) = 0;
  virtual HRESULT ComputeRid(const std::string& path, std::string* rid) = 0;
  virtual HRESULT ComputeRid(ISeekableStream* stream, std::string* rid) = 0;
  virtual HRESULT OpenPicture(ISeekableStream* stream, std::unique_ptr<ISeekableStream>* picture) {
    (void)stream;
    picture->reset();
    return S_OK;
  }
  void SetComputeRid(bool on) { compute_rid_ = on; }
  bool compute_rid() const { return compute_rid_; }

 private:
  bool compute_rid_ = true;
};

class ITagWriter : public IObject {
 public:
  // Records one pair; nothing touches the file.
  virtual HRESULT SetTag(const std::string& name, const std::string& utf8) = 0;
  // Rewrites the file's tags from the recorded pairs.
  virtual HRESULT Write() = 0;
};

class IPlaylistSink : public IObject {
 public:
  virtual void SetTitle(const std::string& title) = 0;
  virtual HRESULT AddEntry(const std::string& absolute_path) = 0;
};

class IPlaylistReader : public IObject {
 public:
  virtual HRESULT Read(IPlaylistSink* sink) = 0;
};

class IPlaylistWriter : public IObject {
 public:
  virtual HRESULT AddEntry(const std::string& path, const std::string& title, const std::string& artist,
                           int32_t duration_ms) = 0;
  virtual HRESULT Write() = 0;
  virtual uint32_t GetOutputSize() = 0;
};

// The extension is `extension` when not empty (tag factories), else the path's (after its last
// '.'); rows compare by length and without ASCII case. E_NO_MEDIA_HANDLER when none matches.
HRESULT CreateTagReader(std::string_view path, std::string_view extension, std::unique_ptr<ITagReader>* out);
HRESULT CreateTagWriter(std::string_view path, std::string_view extension, std::unique_ptr<ITagWriter>* out);
HRESULT CreatePlaylistReader(std::string_view path, std::unique_ptr<IPlaylistReader>* out);
HRESULT CreatePlaylistWriter(std::string_view path, std::unique_ptr<IPlaylistWriter>* out);

}  // namespace ostak

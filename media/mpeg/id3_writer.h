// Id3TagWriter: the tag writer of "mp2" and "mp3" files (and of the ID3v2 tag some FLAC files
// carry in front). It writes an ID3v2.3 tag at the start of the file, keeping the frames of the
// old tag it is not told to replace (frames of a v2.2 or v2.4 tag converted to the v2.3 layout,
// or dropped where they have none), and patches an ID3v1 tag already at the end.
//
// The new tag is written in place when the old one is valid, lies inside the file and is large
// enough; otherwise the file is rewritten into "<path>.new" (with 512 bytes of padding), which
// is renamed over the file only when complete, so an interrupted write leaves the old file or
// the new one.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "media/handler_factory.h"
#include "media/mpeg/id3_tags.h"

namespace ostak {

class Id3TagWriter : public ITagWriter, private Id3FrameVisitor {
 public:
  explicit Id3TagWriter(std::string path);

  // Builds the frame of a known attribute name (an empty value, or "0" for the numbers, builds
  // none but still removes the old frame) and notes the ID3v1 field. Always 0.
  HRESULT SetTag(const std::string& name, const std::string& utf8) override;
  HRESULT Write() override;

  // Padding a rewritten file gets after its frames.
  static constexpr uint32_t kRewritePadding = 512;

 private:
  void OnFrame(const Id3v2Frame& frame, std::string_view body) override;
  void Keep(std::string_view id, uint8_t status_flags, uint8_t format_flags, std::string_view body);
  // Patches the ID3v1 tag in the last 128 bytes when they lie past `tag_end`.
  void PatchId3v1(const std::string& host_path, uint64_t tag_end);

  std::set<std::string, std::less<>> replaced_;
  std::string new_frames_;
  std::string kept_frames_;
  uint8_t v1_[128] = {};
  uint8_t v1_flags_ = 0;
  uint8_t v1_track_ = 0;
  uint8_t v1_genre_ = 0;
};

}  // namespace ostak

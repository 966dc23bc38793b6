// The sibling file through which a tag writer rewrites a media file: "<path>.new" is made
// afresh (a stale one, or a link planted in its place, is removed first and never written
// through), filled by the writer, flushed, given the old file's permission bits and renamed
// over the old file, so the old file stays whole until the new one is complete. A writer that
// fails removes the sibling.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/file_stream.h"

namespace ostak {

class TagRewrite {
 public:
  explicit TagRewrite(std::string_view path);
  ~TagRewrite();  // removes the sibling unless Commit succeeded
  TagRewrite(const TagRewrite&) = delete;
  TagRewrite& operator=(const TagRewrite&) = delete;

  // Opens the sibling for reading and writing; errno form on failure.
  HRESULT Open();
  FileStream* stream() { return stream_.get(); }
  const std::string& new_path() const { return new_path_; }
  // Flushes and closes the sibling and renames it over the old file.
  HRESULT Commit();

 private:
  std::string path_;
  std::string new_path_;
  std::unique_ptr<FileStream> stream_;
  bool opened_ = false;
  bool committed_ = false;
};

}  // namespace ostak

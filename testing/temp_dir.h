// Test support: a temporary folder that lives as long as the object, whole-file reads and
// writes, and firmware-like image bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostak::test_support {

// A fresh folder "<temp>/ostak-<tag>-XXXXXX" (TMPDIR, else /tmp), removed with everything in it
// when the object goes. path() is empty when the folder could not be made; nothing is removed
// then.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);
// Writes the bytes as the whole file, making its folders first; false when it cannot be written.
bool WriteFileBytes(const std::filesystem::path& path, std::string_view bytes);

// Runs a command line through the shell (tests only, with paths they made), capturing its
// standard output and error; answers the exit status as pclose gives it, -1 when it cannot run.
int RunCapturingOutput(const std::string& command, std::string* output);

// A file of the source tree, by its path from the tree's top (e.g. "tools/omfs_image.py").
std::string SourceFile(const std::string& relative);

// `n` image bytes none of which is zero, so that zero padding cannot pass for image bytes.
std::string NonZeroImage(size_t n);

}  // namespace ostak::test_support

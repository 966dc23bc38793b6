// Test support: temporary folders, whole-file reads and writes, image bytes.
#include "testing/temp_dir.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace ostak::test_support {

namespace fs = std::filesystem;

// Gives tests files to work on: a private folder, whole-file helpers, patterned bytes and a shell
// runner. Failures come back as an empty path, empty text, false or -1 and not as exceptions from
// the stream and folder calls, so callers check the results.
TempDir::TempDir(std::string_view tag) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / ("ostak-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside the buffer, so pattern holds the real name only after it
  // succeeds.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return (path_ / name).string(); }

std::string ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFileBytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes first, so a write error that shows only then still turns the result false.
  out.close();
  return static_cast<bool>(out);
}

std::string NonZeroImage(size_t n) {
  std::string s(n, '\0');
  // The remainder is 0 to 254, so bytes run from 1 to 255. Adding i / 8192 shifts each block: byte
  // 0 is 1, byte 8192 is 114.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 131 + i / 8192) % 255);
  return s;
}

std::string SourceFile(const std::string& relative) {
  // The build names the source tree; __FILE__ may be relative to the build folder (a compiler
  // cache rewrites paths so that checkouts share objects).
  return (std::filesystem::path(OSTAK_SOURCE_DIR) / relative).string();
}

int RunCapturingOutput(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, n);
  // This is a wait status, so on Linux an exit code of 1 arrives as 256.
  return pclose(pipe);
}

}  // namespace ostak::test_support

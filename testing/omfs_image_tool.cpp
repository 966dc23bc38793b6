// Runs the OMFS image tool in a test's temporary folder.
#include "testing/omfs_image_tool.h"

namespace ostak::test_support {

namespace {

std::string Tool() { return "python3 " + SourceFile("tools/omfs_image.py"); }

}  // namespace

bool BuildOmfsImage(const TempDir& dir, const std::string& geometry, const std::vector<std::string>& items,
                    std::string* bytes) {
  // `geometry` stays unquoted so that the shell splits it into the tool's separate arguments.
  std::string cmd = Tool() + " build " + dir.File("built.img") + " " + geometry;
  // Single quotes keep an item with spaces in one argument, so an item must not itself contain a
  // single quote.
  for (const std::string& i : items) cmd += " '" + i + "'";
  if (RunCapturingOutput(cmd, bytes) != 0) return false;
  *bytes = ReadFileBytes(dir.File("built.img"));
  return true;
}

std::string CheckOmfsImage(const TempDir& dir, std::string_view bytes) {
  if (!WriteFileBytes(dir.File("checked.img"), bytes)) return "BAD: the image could not be written";
  std::string out;
  // The exit status is not looked at: a fault shows in the returned text.
  RunCapturingOutput(Tool() + " check " + dir.File("checked.img"), &out);
  return out;
}

}  // namespace ostak::test_support

// Test support: the independent OMFS image tool (tools/omfs_image.py) run from tests, to build
// volume images from a list of items and to check image bytes with its own reading of the format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

namespace ostak::test_support {

// Builds an image in `dir`: `geometry` is "BLOCKSIZE BLOCKS MIRRORS META CLUSTER NAME" and each
// item one of the tool's items (each passed as one quoted argument). Answers false, with the
// tool's output in *bytes, when the tool fails; else the image's bytes.
bool BuildOmfsImage(const TempDir& dir, const std::string& geometry, const std::vector<std::string>& items,
                    std::string* bytes);
// The tool's check of the bytes: its sorted listing ("D PATH" / "F PATH SIZE MD5" lines), or a
// line starting "BAD" for a fault.
std::string CheckOmfsImage(const TempDir& dir, std::string_view bytes);

}  // namespace ostak::test_support

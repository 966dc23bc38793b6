// Test support: a temporary folder "e" mapped as drive E: for the length of a test, with a folder
// "outside" beside it that lies off the drive. The drive map is reset before and after the test.
// Header only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "host/drive_map.h"
#include "testing/temp_dir.h"

namespace ostak::test_support {

class MappedDriveTest : public ::testing::Test {
 protected:
  explicit MappedDriveTest(std::string_view tag) : dir_(tag) {}
  void SetUp() override {
    host::DriveMap::Instance().ResetForTesting();
    root_ = dir_.path() / "e";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_.path() / "outside");
    host::DriveEntry e;
    e.letter = 'E';
    e.root = root_.string();
    host::DriveMap::Instance().SetDrive(e);
  }
  void TearDown() override { host::DriveMap::Instance().ResetForTesting(); }

  TempDir dir_;
  std::filesystem::path root_;  // the folder of drive E:
};

}  // namespace ostak::test_support

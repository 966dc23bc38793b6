// Test support of the tag handler tests: a sink that keeps every report, the paths of the
// committed test files, the independent tools that read files back, a fixture that writes into
// copies of committed files, and the writing of a list of tags through any tag writer.
// Header only: its users link the media library it names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "host/drive_map.h"
#include "media/handler_factory.h"
#include "testing/temp_dir.h"

namespace ostak::test_support {

class RecordingTagSink : public ITagSink {
 public:
  void SetInt(const std::string& name, int32_t value) override {
    ints[name] = value;
    strings.erase(name);
    log.emplace_back(name, std::to_string(value));
  }
  void SetString(const std::string& name, const std::string& utf8) override {
    strings[name] = utf8;
    ints.erase(name);
    log.emplace_back(name, utf8);
  }
  bool Has(const std::string& name) const { return ints.count(name) || strings.count(name); }
  std::string Str(const std::string& name) const {
    auto it = strings.find(name);
    return it == strings.end() ? std::string() : it->second;
  }
  int32_t Int(const std::string& name) const {
    auto it = ints.find(name);
    return it == ints.end() ? -1 : it->second;
  }

  std::map<std::string, std::string> strings;
  std::map<std::string, int32_t> ints;
  std::vector<std::pair<std::string, std::string>> log;
};

// A committed test file under tests/data/audio, and one under tests/data/mp3.
inline std::string AudioData(const std::string& name) { return SourceFile("tests/data/audio/" + name); }
inline std::string Mp3Data(const std::string& name) { return SourceFile("tests/data/mp3/" + name); }

// Runs a shell command that must succeed; its output.
inline std::string Shell(const std::string& command) {
  std::string out;
  EXPECT_EQ(RunCapturingOutput(command, &out), 0) << command << "\n" << out;
  return out;
}

// tools/audio_oracle.py with the arguments; its output without the last line end.
inline std::string Oracle(const std::string& args) {
  std::string out = Shell("/usr/bin/python3 '" + SourceFile("tools/audio_oracle.py") + "' " + args);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Sets every (name, value) pair on a new writer of the file, in order, and writes.
template <typename Writer>
HRESULT WriteTags(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tags) {
  Writer writer(path);
  for (const auto& [name, value] : tags) EXPECT_EQ(writer.SetTag(name, value), S_OK) << name;
  return writer.Write();
}

// A fixture for tag writers: each test writes into copies of committed files kept in its own
// temporary folder (`tag` names the folder).
class AudioCopyTest : public ::testing::Test {
 protected:
  explicit AudioCopyTest(std::string_view tag) : dir_(tag) {}
  // Copies a committed file (tests/data/audio/<name> unless a full path is given) into the
  // folder; the copy's path.
  std::string Copy(const std::string& name) {
    const std::filesystem::path source = name.starts_with('/') ? name : AudioData(name);
    const std::string target = dir_.File(source.filename().string());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }
  TempDir dir_;
};

// A fixture for a file source on a mapped drive: drive "E:" is mapped to "<folder>/e" with an
// empty "E:\<music>" ("E:\music" unless told otherwise; an empty `music` leaves the drive
// empty), and the library's words are set; the drive map is emptied again after the test (`tag`
// names the folder).
class MusicDriveTest : public ::testing::Test {
 protected:
  explicit MusicDriveTest(std::string_view tag, std::string music = "music") : dir_(tag), music_(std::move(music)) {}
  void SetUp() override {
    host::DriveMap::Instance().ResetForTesting();
    std::filesystem::create_directories(dir_.path() / "e" / music_);
    host::DriveEntry e;
    e.letter = 'E';
    e.root = (dir_.path() / "e").string();
    host::DriveMap::Instance().SetDrive(e);
    const char* words[] = {"Playlists", "All tracks", "Various Artists", "bytes", "KB", "MB", "GB"};
    SetLibraryStrings(words);
  }
  void TearDown() override { host::DriveMap::Instance().ResetForTesting(); }

  // The host path of "E:\<music>\<name>".
  std::string Host(const std::string& name) const { return (dir_.path() / "e" / music_ / name).string(); }

  TempDir dir_;
  std::string music_;
};

}  // namespace ostak::test_support

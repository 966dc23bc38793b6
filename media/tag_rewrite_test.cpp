// How every tag writer replaces a file, format by format, when the tags fit in place and when
// they go through the sibling file: a user without write permission is refused with one error
// and the file, its mode and its folder stay as they were; a write through a symbolic link
// changes the file it names and the link stays. ffprobe reads the tags back.
#include "media/tag_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "media/asf/wma_tags.h"
#include "media/flac/flac_tags.h"
#include "media/mpeg/id3_writer.h"
#include "media/ogg/ogg_vorbis_tags.h"
#include "media/riff/wav_tags.h"
#include "testing/audio_tags.h"
#include "testing/unprivileged.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;
using test_support::AudioData;
using test_support::Mp3Data;
using test_support::ReadFileBytes;
using test_support::RunUnprivileged;
using test_support::Shell;
using test_support::TempDir;
using test_support::WriteTags;

// A title too long for any padding the test files have: the write goes through the sibling.
const std::string kLongTitle(20000, 'L');

struct Row {
  const char* name;
  std::string source;
  std::string title;  // short: fits in place; kLongTitle: through the sibling
  bool in_place;
  HRESULT (*write)(const std::string& path, const std::string& title);
};

template <typename Writer>
HRESULT WriteTitle(const std::string& path, const std::string& title) {
  return WriteTags<Writer>(path, {{"title", title}});
}

std::vector<Row> Rows() {
  return {
      {"mp3 in place", Mp3Data("v23_full.mp3"), "Title Here", true, WriteTitle<Id3TagWriter>},
      {"mp3 rewritten", Mp3Data("v23_full.mp3"), kLongTitle, false, WriteTitle<Id3TagWriter>},
      {"flac in place", AudioData("tagged.flac"), "Title Here", true, WriteTitle<FlacTagWriter>},
      {"flac rewritten", AudioData("tagged.flac"), kLongTitle, false, WriteTitle<FlacTagWriter>},
      {"wma in place", AudioData("tagged.wma"), "Title Here", true, WriteTitle<WmaTagWriter>},
      {"wma rewritten", AudioData("tagged.wma"), kLongTitle, false, WriteTitle<WmaTagWriter>},
      {"ogg rewritten", AudioData("tagged.ogg"), "Title Here", false, WriteTitle<OggVorbisTagWriter>},
      {"wav in place", AudioData("tagged.wav"), "Title Here", true, WriteTitle<WavTagWriter>},
      {"wav rewritten", AudioData("tagged.wav"), kLongTitle, false, WriteTitle<WavTagWriter>},
  };
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The title as ffprobe reads it (Ogg keeps its tags on the stream).
std::string ProbedTitle(const std::string& path) {
  const std::string out = Shell(
      "ffprobe -v quiet -select_streams a:0 -show_entries format_tags=title:stream_tags=title -of default=nw=1:nk=1 '" +
      path + "'");
  return out.substr(0, out.find('\n'));
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TagRewriteTest, AUserWhoMayNotWriteIsRefusedWhetherTheTagsFitOrNot) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir("rewrite-perm");
    // A folder the user may write, holding a file the user may only read.
    fs::permissions(dir.path(), fs::perms::all);
    const std::string file = dir.File(fs::path(row.source).filename().string());
    fs::copy_file(row.source, file);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    const std::string before = ReadFileBytes(file);

    bool ran = false;
    const uint32_t answer = RunUnprivileged(
        [&]() -> uint32_t {
          if (access(file.c_str(), R_OK) != 0) return 1;  // the test's folder is out of reach
          return static_cast<uint32_t>(row.write(file, row.title));
        },
        &ran);
    ASSERT_TRUE(ran);
    ASSERT_NE(answer, 1u) << "the unprivileged user cannot read " << file;
    EXPECT_EQ(static_cast<HRESULT>(answer), HResultFromErrno(EACCES));
    EXPECT_TRUE(ReadFileBytes(file) == before);
    EXPECT_EQ(Mode(file), 0444u);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{fs::path(file).filename().string()});
  }
}

TEST(TagRewriteTest, AWriteThroughALinkChangesTheFileItNamesAndKeepsTheLink) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir("rewrite-link");
    fs::create_directory(dir.path() / "files");
    fs::create_directory(dir.path() / "links");
    const std::string name = fs::path(row.source).filename().string();
    const std::string target = (dir.path() / "files" / name).string();
    fs::copy_file(row.source, target);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string link = (dir.path() / "links" / name).string();
    fs::create_symlink("../files/" + name, link);
    const ino_t inode = Inode(target);

    ASSERT_EQ(row.write(link, row.title), S_OK);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../files/" + name);
    EXPECT_EQ(ProbedTitle(target), row.title);
    EXPECT_EQ(Mode(target), 0640u);
    // The table's premise: in place keeps the file, the rewrite makes a new one.
    EXPECT_EQ(Inode(target) == inode, row.in_place);
    EXPECT_EQ(Listing(dir.path() / "files"), std::vector<std::string>{name});
    EXPECT_EQ(Listing(dir.path() / "links"), std::vector<std::string>{name});
  }
}

TEST(TagRewriteTest, LinksAreFollowedToTheEndAndNewFilesGetTheUmaskMode) {
  TempDir dir("rewrite-chain");
  const std::string file = dir.File("file");
  ASSERT_TRUE(test_support::WriteFileBytes(file, "old"));
  fs::create_symlink("file", dir.File("one"));
  fs::create_symlink(dir.File("one"), dir.File("two"));
  std::string target;
  ASSERT_EQ(ResolveWriteTarget(dir.File("two"), &target), S_OK);
  EXPECT_EQ(target, file);
  // A link naming a file still to be made resolves to that file.
  fs::create_symlink("later", dir.File("dangling"));
  ASSERT_EQ(ResolveWriteTarget(dir.File("dangling"), &target), S_OK);
  EXPECT_EQ(target, dir.File("later"));
  fs::create_symlink("loop", dir.File("loop"));
  EXPECT_EQ(ResolveWriteTarget(dir.File("loop"), &target), HResultFromErrno(ELOOP));

  const mode_t mask = umask(022);
  TagRewrite rewrite(dir.File("dangling"));
  ASSERT_EQ(rewrite.Open(), S_OK);
  uint32_t count = 0;
  ASSERT_EQ(rewrite.stream()->Write("new", 3, &count), S_OK);
  ASSERT_EQ(rewrite.Commit(), S_OK);
  umask(mask);
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling")));
  EXPECT_EQ(ReadFileBytes(dir.File("later")), "new");
  EXPECT_EQ(Mode(dir.File("later")), 0644u);

  // Only a regular file is replaced.
  fs::create_directory(dir.File("folder"));
  TagRewrite folder(dir.File("folder"));
  EXPECT_EQ(folder.Open(), HResultFromErrno(EACCES));
}

// A new file's rename never replaces one another writer put at its name meanwhile; an existing
// file is replaced as before.
TEST(TagRewriteTest, ANewFileDoesNotReplaceOneThatAppearedMeanwhile) {
  TempDir dir("rewrite-new");
  const std::string path = (dir.path() / "Road.m3u").string();
  uint32_t n = 0;
  {
    TagRewrite rewrite(path, ".tmp");
    ASSERT_EQ(rewrite.Open(), S_OK);
    ASSERT_EQ(rewrite.stream()->Write("mine", 4, &n), S_OK);
    ASSERT_TRUE(test_support::WriteFileBytes(path, "theirs"));
    EXPECT_EQ(rewrite.Commit(), HResultFromErrno(EEXIST));
    EXPECT_EQ(test_support::ReadFileBytes(path), "theirs");
  }
  TagRewrite again(path, ".tmp");
  ASSERT_EQ(again.Open(), S_OK);
  ASSERT_EQ(again.stream()->Write("mine", 4, &n), S_OK);
  EXPECT_EQ(again.Commit(), S_OK);
  EXPECT_EQ(test_support::ReadFileBytes(path), "mine");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace ostak

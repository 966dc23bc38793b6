// Tests of the path helpers and the file operations through the drive map, with a temporary
// folder mapped as drive E:.
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/callbacks.h"
#include "host/drive_map.h"
#include "host/trash.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// The last separator of either kind splits folder from name, and the extension is looked for in
// the name alone: the dot in C:\my.dir\file belongs to the folder, so that extension is empty.
// With several dots the last one counts, so song.live.mp3 has the base song.live. A path ending in
// a separator has an empty name.
TEST(PathParts, SplitOnEitherSeparator) {
  struct Case {
    const char* path;
    const char* name;
    const char* dir;
    const char* ext;
    const char* base;
  } cases[] = {
      {"C:\\music/a.mp3", "a.mp3", "C:\\music", "mp3", "a"},
      {"C:\\my.dir\\file", "file", "C:\\my.dir", "", "file"},
      {"C:\\x\\song.live.mp3", "song.live.mp3", "C:\\x", "mp3", "song.live"},
      {"plain", "plain", "", "", "plain"},
      {"C:\\dir\\", "", "C:\\dir", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileName(c.path), c.name) << c.path;
    EXPECT_EQ(GetDirectory(c.path), c.dir) << c.path;
    EXPECT_EQ(GetExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(GetBaseName(c.path), c.base) << c.path;
  }
  EXPECT_TRUE(IsDotEntry(".."));
  // Three dots form an ordinary name; the CanonicalizePath table keeps such a folder too.
  EXPECT_FALSE(IsDotEntry("..."));
  EXPECT_EQ(JoinPath("", "a.mp3"), "a.mp3");
  EXPECT_EQ(JoinPath("C:\\x", "a.mp3"), "C:\\x\\a.mp3");
  EXPECT_EQ(JoinPath("C:\\x\\", "a.mp3"), "C:\\x\\a.mp3");
  // A separator of either kind at the end of the folder is enough, so no second one is added and
  // the forward slash stays as it was.
  EXPECT_EQ(JoinPath("C:/x/", "a.mp3"), "C:/x/a.mp3");
  // An empty folder must stay empty: a separator added here would turn a relative path into one
  // that starts at the root.
  EXPECT_EQ(WithTrailingSeparator(""), "");
}

TEST(CanonicalizePath, NeverClimbsAboveTheRootAndNeverAnswersWhatItRefuses) {
  // The root separator is inserted after a bare "S:", so the result is one longer than the input.
  // With these 256 characters that is 258 in and 259 out, which is accepted; the row with one more
  // letter takes 259 in but would need 260 out, and is refused.
  const std::string near_limit(256, 'a');  // "S:" + 257 characters: 259 in, 260 out
  const struct {
    std::string in;
    HRESULT hr;
    std::string want;
  } cases[] = {
      {"C:\\a\\.\\b\\..\\c", S_OK, "C:\\a\\c"},
      {"C:\\..", S_OK, "C:\\"},
      {"C:/a/../../b", S_OK, "C:\\b"},
      {"C:\\a\\", S_OK, "C:\\a\\"},
      {"C:", S_OK, "C:\\"},
      {"\\\\srv\\share\\..\\..\\x", S_OK, "\\\\srv\\share\\x"},
      {"\\\\srv\\..\\x", S_OK, "\\\\srv\\x"},  // ".." is no share name
      {"\\a\\..\\..\\b", S_OK, "\\b"},
      {"a\\..\\..\\b", S_OK, "b"},
      {"a\\.\\", S_OK, "a\\"},
      {".\\o:x", S_OK, ".\\o:x"},  // not the drive O:
      // Already canonical, and near misses.
      {"C:\\", S_OK, "C:\\"},
      {"e:\\Music\\...\\a b.mp3", S_OK, "e:\\Music\\...\\a b.mp3"},
      {"C:\\a\\b\\", S_OK, "C:\\a\\b\\"},
      {"C:\\\\a", S_OK, "C:\\a"},
      {"C:\\a\\\\", S_OK, "C:\\a\\"},
      {"C:\\a/b", S_OK, "C:\\a\\b"},
      {"C:\\a\\.", S_OK, "C:\\a"},
      {"C:\\a\\b\\..", S_OK, "C:\\a"},
      // The length limit holds for the input and for the result.
      {"C:\\" + std::string(300, 'a'), E_PATH_TOO_LONG, ""},
      {"S:" + near_limit + "b", E_PATH_TOO_LONG, ""},
      {"S:" + near_limit, S_OK, "S:\\" + near_limit},
      {"C:\\x\\..\\" + std::string(250, 'a'), S_OK, "C:\\" + std::string(250, 'a')},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(CanonicalizePath(c.in, &out), c.hr) << c.in;
    // A refused row has no path to compare or to canonicalise again.
    if (c.hr != S_OK) continue;
    EXPECT_EQ(out, c.want) << c.in;
    std::string again;
    // A canonical path must come back unchanged from a second pass, so callers may canonicalise a
    // path without knowing whether that was done before.
    EXPECT_EQ(CanonicalizePath(out, &again), S_OK) << out;
    EXPECT_EQ(again, out);
  }
  // The code has the 0x80041xxx shape of HResultFromErrno, with 0x0CE in the low twelve bits. The
  // cast is needed because HRESULT is signed and the literal is not.
  EXPECT_EQ(static_cast<uint32_t>(E_PATH_TOO_LONG), 0x800410CEu);
}

// One leading slash marks a host path, which gets the C: drive and backslashes. Two leading
// slashes, a drive letter, a relative path and an empty one pass through untouched.
TEST(LibraryPathOf, AHostPathGoesOnTheHostDriveAndCanonicalisesToItsFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me/Music", "C:\\home\\me\\Music"},
      {"/home/me/Music/", "C:\\home\\me\\Music\\"},
      {"/", "C:\\"},
      {"E:\\Music", "E:\\Music"},
      {"//srv/share", "//srv/share"},  // UNC, not a host path
      {"Music/a.mp3", "Music/a.mp3"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LibraryPathOf(in), want) << in;
  std::string canonical;
  // Follows one path the whole way: it becomes C:\tmp\..\tmp\.\x, shrinks to C:\tmp\x and maps
  // back to /tmp/x. This test does not use the PathFiles fixture, so it relies on the drive map
  // placing C: at the host's root without any set-up.
  ASSERT_EQ(CanonicalizePath(LibraryPathOf("/tmp/../tmp/./x"), &canonical), S_OK);
  EXPECT_EQ(canonical, "C:\\tmp\\x");
  std::string host;
  ASSERT_TRUE(HostPathOf(canonical, &host));
  EXPECT_EQ(host, "/tmp/x");
}

// How much of the base is used depends on the path: a relative one is joined to all of it, one
// with a single leading separator takes just its drive, and a path with its own drive, a UNC path
// or a URL ignores it. A base that is empty or itself relative cannot make a path absolute and
// gives E_NOT_FOUND.
TEST(MakeAbsolutePath, JoinsResolvesAndRefuses) {
  const struct {
    const char* base;
    const char* path;
    HRESULT hr;
    const char* want;
  } cases[] = {
      {"C:\\music", "a/b.mp3", S_OK, "C:\\music\\a\\b.mp3"},
      {"C:\\music\\", "..\\x.mp3", S_OK, "C:\\x.mp3"},
      {"C:\\music", "..\\..\\..\\x.mp3", S_OK, "C:\\x.mp3"},
      {"C:\\music", "\\top\\y.mp3", S_OK, "C:\\top\\y.mp3"},
      {"C:\\music", "D:\\z\\..\\w", S_OK, "D:\\w"},
      {"C:\\music", "\\\\srv\\share\\q", S_OK, "\\\\srv\\share\\q"},
      {"C:\\music", "http://host/x.mp3", S_OK, "http://host/x.mp3"},
      {"", "a.mp3", E_NOT_FOUND, ""},
      {"music", "a.mp3", E_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(MakeAbsolutePath(c.base, c.path, &out), c.hr) << c.path;
    if (c.hr == S_OK) {
      EXPECT_EQ(out, c.want) << c.path;
    }
  }
  std::string out;
  const std::string long_base = "C:\\" + std::string(200, 'b');
  // Each part fits by itself, but 203 characters of base, a separator and 100 of name make 304.
  // The next check has a name that is too long before any joining.
  EXPECT_EQ(MakeAbsolutePath(long_base, std::string(100, 'n'), &out), E_PATH_TOO_LONG);
  EXPECT_EQ(MakeAbsolutePath("C:\\", std::string(260, 'n'), &out), E_PATH_TOO_LONG);
}

// Folders are compared without regard to case or separator kind. From C:\music\rock to
// C:\music\pop\b.mp3 the shared part is C:\music, so one ".." leaves rock and pop\b.mp3 follows.
// With another drive, or a relative starting folder, no relative form exists and the target comes
// back as given.
TEST(MakeRelativePath, FromADirectoryToAFile) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"C:\\music", "C:\\music\\a\\b.mp3", "a\\b.mp3"},
      {"C:\\music\\", "C:/music/a.mp3", "a.mp3"},
      {"C:\\MUSIC", "c:\\music\\a.mp3", "a.mp3"},
      {"C:\\music\\rock", "C:\\music\\pop\\b.mp3", "..\\pop\\b.mp3"},
      {"C:\\", "C:\\a.mp3", "a.mp3"},
      {"C:\\music", "D:\\music\\a.mp3", "D:\\music\\a.mp3"},
      {"music", "other\\a.mp3", "other\\a.mp3"},
  };
  for (const auto& [from, to, want] : cases) EXPECT_EQ(MakeRelativePath(from, to), want) << from << " " << to;
}

TEST(SanitizeFileName, MakesNamesAFatVolumeAccepts) {
  // Forbidden and control characters are dropped, not replaced, and blanks and dots at both ends
  // are trimmed. A reserved device name gets an underscore before its first dot or blank, whatever
  // its case, while COM0 and CONSOLE are not reserved. The control-character row gives its length,
  // 6, because it holds a NUL, and is split so that the "c" is not read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"Rock/Pop: Live?", "RockPop Live"},
      {"..", ""},
      {" . a.b . ", "a.b"},
      {"\"Q\" *<|>\\", "Q"},
      {std::string("a\0b\x01\x1F"
                   "c",
                   6),
       "abc"},
      {"CON", "CON_"},
      {"con", "con_"},
      {"Nul.mp3", "Nul_.mp3"},
      {"COM1", "COM1_"},
      {"lpt9.tar.gz", "lpt9_.tar.gz"},
      {"CLOCK$", "CLOCK$_"},
      {"CON .mp3", "CON_ .mp3"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  // PrintToString escapes control bytes and the NUL, so a failing row stays readable.
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeFileName(in), want) << testing::PrintToString(in);
}

// A temporary folder mapped as E:, plus a folder beside it that E: must never reach.
class PathFiles : public testing::Test {
 protected:
  // The map is reset first so that no mapping from an earlier test remains. The folder "outside"
  // is a sibling of the drive's root: it can be reached from E: just by climbing with ".." or
  // through a symbolic link.
  void SetUp() override {
    host::DriveMap::Instance().ResetForTesting();
    std::string tmpl = (fs::temp_directory_path() / "paths_XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, so base_ may be taken from tmpl
    // only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ + "/e";
    fs::create_directories(root_);
    fs::create_directories(base_ + "/outside");
    host::DriveEntry e;
    e.letter = 'E';
    e.root = root_;
    host::DriveMap::Instance().SetDrive(e);
  }
  void TearDown() override {
    host::DriveMap::Instance().ResetForTesting();
    // remove_all deletes a symbolic link itself and does not follow it, so links made inside E:
    // are no trouble here.
    fs::remove_all(base_);
  }
  // Write and Read take host paths, so preparing and checking files does not go through the
  // functions under test. The stream is a temporary and closes at the end of the statement, so the
  // file is complete before the next call.
  void Write(const std::string& host, const std::string& text) { std::ofstream(host, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string base_, root_;
};

TEST_F(PathFiles, DirectoryChainsAndCaseInsensitiveLookup) {
  EXPECT_EQ(CreateDirectoryPath(""), S_OK);
  EXPECT_EQ(CreateDirectoryPath("E:\\a\\b\\c"), S_OK);
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_EQ(CreateDirectoryPath("E:/a/b/c/"), S_OK);    // existing: fine
  EXPECT_EQ(CreateDirectoryPath("E:\\A\\B\\d"), S_OK);  // folds onto a\b
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/d"));
  // Needs a case-sensitive host file system, where a second folder "A" could exist beside "a".
  EXPECT_FALSE(fs::exists(root_ + "/A"));
  Write(root_ + "/a/file", "x");
  EXPECT_EQ(CreateDirectoryPath("E:\\a\\file"), HResultFromErrno(EEXIST));  // a file is in the way
  // A file as the last component gives EEXIST, but a file in the middle of the chain gives
  // ENOTDIR.
  EXPECT_EQ(CreateDirectoryPath("E:\\a\\file\\sub"), HResultFromErrno(ENOTDIR));
  EXPECT_EQ(CreateDirectoryPath("\\\\server"), S_OK);  // UNC without a share: nothing to do

  EXPECT_TRUE(FileExists("E:\\A\\FILE"));
  EXPECT_TRUE(FileExists("e:/a/file"));
  EXPECT_FALSE(FileExists("E:\\a\\nothing"));
  EXPECT_EQ(RemoveFile("E:\\A\\File"), S_OK);
  EXPECT_EQ(RemoveFile("E:\\a\\file"), HResultFromErrno(ENOENT));
  EXPECT_EQ(RemoveDirectory("E:\\a\\b\\C"), S_OK);
  EXPECT_FALSE(fs::exists(root_ + "/a/b/c"));
  // Removal is not recursive: "a" still holds b\d at this point.
  EXPECT_EQ(RemoveDirectory("E:\\a"), HResultFromErrno(ENOTEMPTY));
}

TEST_F(PathFiles, EscapesFromTheDriveAreRefused) {
  Write(base_ + "/outside/victim", "keep");
  ASSERT_EQ(symlink((base_ + "/outside").c_str(), (root_ + "/link").c_str()), 0);
  // The ".." is refused here, not clamped at the root as CanonicalizePath does, so the caller gets
  // an error and no other file is hit by mistake.
  EXPECT_EQ(RemoveFile("E:\\..\\outside\\victim"), HResultFromErrno(EACCES));
  EXPECT_EQ(RemoveFile("E:\\link\\victim"), HResultFromErrno(EACCES));
  // The case-insensitive lookup folds LINK onto link, and the result has to pass the same check as
  // the exact spelling.
  EXPECT_EQ(RemoveFile("E:\\LINK\\victim"), HResultFromErrno(EACCES));
  EXPECT_EQ(CreateDirectoryPath("E:\\link\\new"), HResultFromErrno(EACCES));
  // Copying and shell deletion report denied access as Windows error 5, while the plain file
  // operations above report errno EACCES. Callers that compare codes have to know which family a
  // function uses.
  EXPECT_EQ(CopyFileWithProgress("E:\\link\\victim", "E:\\stolen", nullptr), HResultFromWin32(5));
  EXPECT_EQ(ShellDeleteFile("E:\\link\\victim"), HResultFromWin32(5));
  // FileExists can answer just true or false, so a refused path looks like a missing file.
  EXPECT_FALSE(FileExists("E:\\link\\victim"));
  EXPECT_EQ(RemoveFile("relative\\x"), HResultFromErrno(EINVAL));
  // The return codes alone do not prove that nothing happened, so the target of the link is
  // checked too.
  EXPECT_EQ(Read(base_ + "/outside/victim"), "keep");
  EXPECT_FALSE(fs::exists(base_ + "/outside/new"));
}

TEST_F(PathFiles, RenameRefusesAnExistingTargetAndReplaceOverwrites) {
  Write(root_ + "/a.mp3", "A");
  Write(root_ + "/b.mp3", "B");
  EXPECT_EQ(RenameFile("E:\\a.mp3", "E:\\b.mp3"), HResultFromErrno(EEXIST));
  EXPECT_EQ(RenameFile("E:\\a.mp3", "E:\\B.MP3"), HResultFromErrno(EEXIST));  // same name on FAT
  EXPECT_EQ(Read(root_ + "/b.mp3"), "B");
  // The case-insensitive lookup finds the source itself under the new name. That must not count as
  // an existing target, or a file could never change its case.
  EXPECT_EQ(RenameFile("E:\\a.mp3", "E:\\A.mp3"), S_OK);  // a change of case alone
  EXPECT_EQ(Read(root_ + "/A.mp3"), "A");
  EXPECT_FALSE(fs::exists(root_ + "/a.mp3"));
  EXPECT_EQ(RenameFile("E:\\A.mp3", "E:\\c.mp3"), S_OK);
  EXPECT_EQ(RenameFile("E:\\missing", "E:\\d.mp3"), HResultFromErrno(ENOENT));
  EXPECT_EQ(ReplaceFile("E:\\c.mp3", "E:\\b.mp3"), S_OK);
  // The "A" has travelled from a.mp3 through A.mp3 and c.mp3 and now stands in place of the old
  // "B".
  EXPECT_EQ(Read(root_ + "/b.mp3"), "A");

  Write(root_ + "/ro", "r");
  chmod((root_ + "/ro").c_str(), 0444);
  EXPECT_EQ(ForceRemoveFile("E:\\ro"), S_OK);
  EXPECT_FALSE(fs::exists(root_ + "/ro"));
  // A missing file is Windows error 2 here, whereas RemoveFile answers errno ENOENT.
  EXPECT_EQ(ForceRemoveFile("E:\\ro"), HResultFromWin32(2));
}

// Records each report and answers E_CANCELLED once more than cancel_after_ reports have come in.
// The current report is stored before the count is tested, so with cancel_after 1 the first call
// gets S_OK and the second is the first to cancel.
class RecordingSink : public IProgressSink {
 public:
  explicit RecordingSink(int cancel_after) : cancel_after_(cancel_after) {}
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return static_cast<int>(calls.size()) > cancel_after_ ? E_CANCELLED : S_OK;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;

 private:
  int cancel_after_;
};

TEST_F(PathFiles, CopyReportsProgressAndCancelLeavesTheOldTarget) {
  // The 17 extra bytes keep the size, 3145745, from being a multiple of any power-of-two buffer,
  // so a copy in such blocks ends with a short one.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // Seven is odd, so the bytes run through all 256 values, NUL and line breaks included; a copy
  // that treated them as text would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Write(root_ + "/src.bin", data);
  // 0640 is unlikely to result from default creation rights, so finding it on the target shows
  // that the mode was copied.
  chmod((root_ + "/src.bin").c_str(), 0640);

  RecordingSink sink(1000);
  ASSERT_EQ(CopyFileWithProgress("E:\\SRC.bin", "E:\\dst.bin", &sink), S_OK);
  EXPECT_EQ(Read(root_ + "/dst.bin"), data);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Must stay an ASSERT ahead of front() and back(), which are undefined on an empty vector.
  ASSERT_GE(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls.front(), std::make_pair(0u, static_cast<uint32_t>(data.size())));
  EXPECT_EQ(sink.calls.back(), std::make_pair(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())));

  Write(root_ + "/old.bin", "old contents");
  RecordingSink cancel(1);  // the second report answers negative
  // The sink's own E_CANCELLED is not passed on: the caller sees the Windows "request aborted"
  // code. The old target has to survive because the copy was never completed.
  EXPECT_EQ(CopyFileWithProgress("E:\\src.bin", "E:\\old.bin", &cancel), HResultFromWin32(kErrorRequestAborted));
  EXPECT_EQ(Read(root_ + "/old.bin"), "old contents");
  size_t entries = 0;
  // rfind with position 0 tests for a prefix, and the resulting bool adds 0 or 1 to the count.
  for (const auto& e : fs::directory_iterator(root_)) entries += e.path().filename().string().rfind(".ostak", 0) == 0;
  EXPECT_EQ(entries, 0u);  // no partial file left behind

  EXPECT_EQ(CopyFileWithProgress("E:\\none.bin", "E:\\x.bin", nullptr), HResultFromWin32(2));
  // A folder as the source is denied, not reported as missing.
  EXPECT_EQ(CopyFileWithProgress("E:\\", "E:\\x.bin", nullptr), HResultFromWin32(5));
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  EXPECT_EQ(CopyFileWithProgress("E:\\fifo", "E:\\x.bin", nullptr), HResultFromWin32(5));
  EXPECT_FALSE(fs::exists(root_ + "/x.bin"));
}

TEST_F(PathFiles, ShellDeleteMovesToTheTrashUnderUniqueNames) {
  // Puts the trash inside the temporary folder, so the user's real trash is left alone and
  // TearDown removes this one.
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  EXPECT_EQ(host::HomeTrashDirectory(), root_ + "/data/Trash");
  fs::create_directories(root_ + "/My Music");
  Write(root_ + "/My Music/a b.mp3", "1");
  ASSERT_EQ(ShellDeleteFile("E:\\My Music\\a b.mp3"), S_OK);
  Write(root_ + "/My Music/a b.mp3", "2");
  ASSERT_EQ(ShellDeleteFile("E:\\my music\\A B.MP3"), S_OK);
  EXPECT_FALSE(fs::exists(root_ + "/My Music/a b.mp3"));
  const std::string trash = root_ + "/data/Trash";
  EXPECT_EQ(Read(trash + "/files/a b.mp3"), "1");
  // The name is already taken by the first deletion, so a number goes in before the extension,
  // which stays mp3.
  EXPECT_EQ(Read(trash + "/files/a b.2.mp3"), "2");
  const std::string info = Read(trash + "/info/a b.2.mp3.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  // The record holds the absolute host path with blanks percent-encoded and slashes kept. It has
  // the case found on disk, not the A B.MP3 of the request.
  EXPECT_NE(info.find("Path=" + root_ + "/My%20Music/a%20b.mp3\n"), std::string::npos) << info;
  const size_t date = info.find("DeletionDate=");
  ASSERT_NE(date, std::string::npos);
  // 13 is the length of "DeletionDate=". Nineteen characters of time and one newline make 20,
  // which also shows that nothing follows the date.
  EXPECT_EQ(info.substr(date + 13).size(), 20u);  // YYYY-MM-DDThh:mm:ss and the newline
  EXPECT_EQ(ShellDeleteFile("E:\\gone"), HResultFromWin32(2));
  unsetenv("XDG_DATA_HOME");
}

TEST_F(PathFiles, TempFilesSpaceAndMapping) {
  setenv("TMPDIR", root_.c_str(), 1);
  std::string dir;
  ASSERT_EQ(GetTempDirectory(&dir), S_OK);
  EXPECT_EQ(dir, "E:\\");
  int fd = -1;
  std::string path;
  ASSERT_EQ(CreateTempFile("pl", &fd, &path), S_OK);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(path.rfind("E:\\pl", 0), 0u) << path;
  EXPECT_EQ(GetExtension(path), "tmp");
  ASSERT_EQ(write(fd, "abc", 3), 3);
  // The descriptor comes back open and belongs to the caller, who closes it.
  close(fd);
  std::string second;
  ASSERT_EQ(CreateTempFile("pl", nullptr, &second), S_OK);
  EXPECT_NE(second, path);
  // The prefix becomes part of a file name, so one with separators or ".." could move the file out
  // of the temporary folder.
  EXPECT_EQ(CreateTempFile("..\\x", nullptr, &second), HResultFromErrno(EINVAL));
  unsetenv("TMPDIR");

  MappedFile mapped;
  ASSERT_EQ(mapped.Open(path), S_OK);
  ASSERT_EQ(mapped.size(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.view()), 3), "abc");
  mapped.Close();
  EXPECT_FALSE(mapped.is_open());
  EXPECT_EQ(mapped.view(), nullptr);
  EXPECT_EQ(mapped.Open("E:\\missing"), HResultFromWin32(2));

  uint64_t total = 0, free_bytes = 0, used = 0;
  ASSERT_EQ(GetDiskSpace("E:\\", &total, &free_bytes, &used), S_OK);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(used, total - free_bytes);
  // The three out-parameters may be null; the missing path is still reported.
  EXPECT_EQ(GetDiskSpace("E:\\missing\\", nullptr, nullptr, nullptr), HResultFromWin32(2));
  uint32_t cluster = 0;
  ASSERT_EQ(GetClusterSize("E:\\", &cluster), S_OK);
  EXPECT_GT(cluster, 0u);
  EXPECT_EQ(GetDriveType("E:\\"), host::DRIVE_FIXED);
  EXPECT_EQ(GetDriveType("Z:\\"), host::DRIVE_NO_ROOT_DIR);
  // A path without a drive gets the same answer as an unmapped letter.
  EXPECT_EQ(GetDriveType("music"), host::DRIVE_NO_ROOT_DIR);
}

}  // namespace
}  // namespace ostak

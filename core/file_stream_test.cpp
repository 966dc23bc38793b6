// Tests of FileStream, Win32FileStream and OpenFileStream against small files in a private
// temporary folder, and of the copy helpers between files (kernel copy and its fallbacks).
#include "core/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/streams.h"
#include "host/clock.h"
#include "host/last_error.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// Exercises the file streams against real files: each test gets its own new directory, seeds it
// with Make, runs the streams and then checks both the returned HRESULT and the bytes on disk.
// Slurp reads those bytes through the standard library, so a stream's own bookkeeping cannot hide
// a wrong result. The tests go from opening, through positions and sizes, to copies between files.
// Several repeat their steps with kFileWriteThrough added, because that flag makes OpenFileStream
// build a Win32FileStream, which reports some failures with different codes. The only state the
// fixture itself holds is the directory path.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ostak-streams-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and dir_ takes the finished name only after success.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, so
    // leftovers do not fail a test.
    fs::remove_all(dir_, ec);
  }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  std::string Make(const std::string& name, const std::string& content) const {
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before a stream under test opens it. An existing file of that name is replaced.
    std::ofstream(PathOf(name), std::ios::binary) << content;
    return PathOf(name);
  }
  // A missing file reads as an empty string here, so tests that care about the difference also ask
  // Exists.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  std::string dir_;
};

// Deterministic test bytes. With i * 7 alone the sequence would repeat every 256 bytes; the i /
// 253 term shifts it, so byte 256 is 1 and byte 65536 is 3 where byte 0 is 0. A block that lands
// at the wrong offset therefore shows up. Pattern(30) is also the start of every longer pattern,
// which the size tests use after shrinking a file.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 253) & 0xFF);
  return s;
}

// ---------------------------------------------------------------------------------------
// Opening

TEST_F(FileStreamTest, OpenWithoutAccessBitsIsNotImplemented) {
  // The file exists, so the refusals below come from the flags, which ask for neither reading nor
  // writing, and not from a missing file.
  std::string path = Make("a", "x");
  FileStream f;
  EXPECT_EQ(f.Open(path, 0, 0644), E_NOTIMPL);
  EXPECT_FALSE(f.is_open());
  Win32FileStream w;
  EXPECT_EQ(w.Open(path, kFileWriteThrough | kFileCreate, 0644), E_NOTIMPL);
  std::unique_ptr<FileStream> out;
  EXPECT_EQ(OpenFileStream(path, kFileSequential, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FileStreamTest, FileStreamFlags) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool exists;
    HRESULT want;
    const char* after;  // content after writing "new" (nullptr: the file does not exist)
  };
  // Writing "new" at position 0 of "existing" replaces three bytes and keeps the other five, hence
  // "newsting". Truncation leaves just "new", and appending puts it after the old content. In the
  // failing exclusive case the old content must survive.
  const Case cases[] = {
      {"read missing", kFileRead, false, HResultFromErrno(ENOENT), nullptr},
      {"write missing", kFileWrite, false, HResultFromErrno(ENOENT), nullptr},
      {"create missing", kFileWrite | kFileCreate, false, S_OK, "new"},
      {"create existing", kFileWrite | kFileCreate, true, S_OK, "newsting"},
      {"exclusive existing", kFileWrite | kFileCreate | kFileExclusive, true, HResultFromErrno(EEXIST), "existing"},
      {"exclusive missing", kFileWrite | kFileCreate | kFileExclusive, false, S_OK, "new"},
      {"truncate", kFileWrite | kFileTruncate, true, S_OK, "new"},
      {"append", kFileWrite | kFileAppend, true, S_OK, "existingnew"},
      {"read-write", kFileRead | kFileWrite | kFileSequential, true, S_OK, "newsting"},
  };
  for (const Case& c : cases) {
    // The case name doubles as the file name, so no case sees a file left by another.
    std::string path = PathOf(c.name);
    if (c.exists) Make(c.name, "existing");
    FileStream f;
    EXPECT_EQ(f.Open(path, c.flags, 0644), c.want) << c.name;
    EXPECT_EQ(f.is_open(), Succeeded(c.want)) << c.name;
    if (f.is_open()) {
      EXPECT_EQ(WriteFully(&f, "new", 3), S_OK) << c.name;
      EXPECT_EQ(f.Close(), S_OK) << c.name;
    }
    if (c.after) {
      EXPECT_EQ(Slurp(path), c.after) << c.name;
    } else {
      // A refused open must not leave an empty file behind.
      EXPECT_FALSE(Exists(path)) << c.name;
    }
  }
}

// The creation dispositions of flags & 0x2C, for a missing and for an existing file.
TEST_F(FileStreamTest, Win32Dispositions) {
  const HRESULT kMissing = HResultFromWin32(host::ERROR_FILE_NOT_FOUND);
  const HRESULT kExists = HResultFromWin32(host::ERROR_FILE_EXISTS);
  struct Case {
    uint32_t bits;
    HRESULT missing, existing;
    const char* existing_after;  // content of the existing file after writing "new"
  };
  // The bit 0x08 matters only together with 0x04: 0x08 acts like 0x00, and 0x28 like 0x20. With
  // both set, create new wins over truncation, so 0x2C still refuses an existing file and keeps
  // its content.
  const Case cases[] = {
      {0x00, kMissing, S_OK, "newsting"},  // open existing
      {0x08, kMissing, S_OK, "newsting"},  // open existing
      {0x04, S_OK, S_OK, "newsting"},      // open always
      {0x0C, S_OK, kExists, "existing"},   // create new
      {0x2C, S_OK, kExists, "existing"},   // create new
      {0x20, kMissing, S_OK, "new"},       // truncate existing
      {0x28, kMissing, S_OK, "new"},       // truncate existing
      {0x24, S_OK, S_OK, "new"},           // create always
  };
  for (const Case& c : cases) {
    const uint32_t flags = kFileRead | kFileWrite | kFileWriteThrough | c.bits;
    for (bool exists : {false, true}) {
      // The bits are printed in decimal, so 0x2C gives "d44m" and "d44e". Each combination gets a
      // file of its own.
      std::string name = "d" + std::to_string(c.bits) + (exists ? "e" : "m");
      std::string path = PathOf(name);
      if (exists) Make(name, "existing");
      Win32FileStream w;
      // Cleared first, so that the code read after a failure can only come from this Open.
      host::SetLastError(0);
      HRESULT want = exists ? c.existing : c.missing;
      EXPECT_EQ(w.Open(path, flags, 0644), want) << c.bits << " " << exists;
      // A failed open must leave the disk as it was: a missing file stays missing, and an existing
      // one keeps its bytes.
      if (Failed(want)) {
        EXPECT_EQ(HResultFromWin32(host::GetLastError()), want);
        EXPECT_EQ(Exists(path), exists);
        if (exists) {
          EXPECT_EQ(Slurp(path), "existing");
        }
        continue;
      }
      EXPECT_EQ(WriteFully(&w, "new", 3), S_OK);
      EXPECT_EQ(w.Close(), S_OK);
      EXPECT_EQ(Slurp(path), exists ? c.existing_after : "new") << c.bits << " " << exists;
    }
  }
}

// One open Win32FileStream shuts out a second on the same file, even though the first only reads.
// Closing the first releases the file.
TEST_F(FileStreamTest, Win32StreamsDoNotShareAFile) {
  std::string path = Make("held", "precious");
  Win32FileStream first;
  ASSERT_EQ(first.Open(path, kFileRead | kFileWriteThrough, 0644), S_OK);
  // Even a create-always open must fail before it truncates.
  Win32FileStream second;
  host::SetLastError(0);
  EXPECT_EQ(second.Open(path, kFileWrite | kFileCreate | kFileTruncate | kFileWriteThrough, 0644),
            HResultFromWin32(host::ERROR_SHARING_VIOLATION));
  EXPECT_EQ(host::GetLastError(), host::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(Slurp(path), "precious");
  EXPECT_EQ(first.Close(), S_OK);
  // The same object is used again, so a refused Open must leave it able to open later.
  EXPECT_EQ(second.Open(path, kFileRead | kFileWriteThrough, 0644), S_OK);
}

TEST_F(FileStreamTest, OpenFileStreamPicksTheClassAndRefusesDirectories) {
  std::string path = Make("pick", "abc");
  std::unique_ptr<FileStream> f;
  ASSERT_EQ(OpenFileStream(path, kFileRead, &f), S_OK);
  // typeid on the dereferenced pointer gives the dynamic type. EXPECT_EQ on it is stricter than a
  // dynamic_cast, which would also accept a Win32FileStream as a FileStream.
  EXPECT_EQ(typeid(*f), typeid(FileStream));
  EXPECT_EQ(f->path(), path);
  ASSERT_EQ(OpenFileStream(path, kFileRead | kFileWriteThrough, &f), S_OK);
  EXPECT_EQ(typeid(*f), typeid(Win32FileStream));
  f.reset();

  // OpenFileStream also fills a pointer to the interface. After each failure that pointer must be
  // null.
  std::unique_ptr<ISeekableStream> s;
  EXPECT_EQ(OpenFileStream(PathOf("missing"), kFileRead, &s), HResultFromErrno(ENOENT));
  EXPECT_EQ(s, nullptr);
  // Both classes refuse a directory, but the code differs: an errno value from the plain stream, a
  // Win32 error with kFileWriteThrough.
  EXPECT_EQ(OpenFileStream(dir_, kFileRead, &s), HResultFromErrno(EISDIR));
  EXPECT_EQ(OpenFileStream(dir_, kFileRead | kFileWriteThrough, &s), HResultFromWin32(host::ERROR_ACCESS_DENIED));
  EXPECT_EQ(s, nullptr);
  // A new file gets the permission mode 0644.
  ASSERT_EQ(OpenFileStream(PathOf("made"), kFileWrite | kFileCreate, &s), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("made").c_str(), &st), 0);
  // The process umask can clear bits of a new file's mode. The check leaves out the group and
  // other write bits, which 0644 does not have, but it still needs a umask that keeps the read
  // bits, such as 022.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(FileStreamTest, WindowsFormPathsGoThroughTheDriveMap) {
  std::string path = Make("win", "drive c");
  // PathOf gives an absolute host path, so prefixing the drive and turning the slashes yields the
  // form C:\tmp\... for the same file.
  std::string windows = "C:" + path;  // "C:" is the host's root
  for (char& ch : windows) {
    if (ch == '/') ch = '\\';
  }
  for (uint32_t extra : {0u, kFileWriteThrough}) {
    std::unique_ptr<FileStream> f;
    ASSERT_EQ(OpenFileStream(windows, kFileRead | extra, &f), S_OK) << windows;
    // The stream reports the path as the caller gave it, not the host path it was mapped to.
    EXPECT_EQ(f->path(), windows);
    char buf[16];
    uint32_t count = 0;
    // The buffer holds 16 bytes and the file 7, so the read is short and answers S_FALSE with
    // count 7.
    EXPECT_EQ(f->Read(buf, sizeof buf, &count), S_FALSE);
    EXPECT_EQ(std::string(buf, count), "drive c");
  }
  std::unique_ptr<FileStream> f;
  // Forward slashes are accepted after the drive as well. substr(1) drops the leading slash that
  // "C:/" already supplies.
  EXPECT_EQ(OpenFileStream("C:/" + path.substr(1) + ".none", kFileRead, &f), HResultFromErrno(ENOENT));
  // A drive with nothing mapped.
  EXPECT_TRUE(Failed(OpenFileStream("Q:\\nothing\\here", kFileRead | kFileWriteThrough, &f)));
  EXPECT_NE(host::GetLastError(), 0u);
}

TEST_F(FileStreamTest, WindowsFormPathsFollowTheLookupOfThePathHelpers) {
  Make("Song.MP3", "tune");
  // PathOf("") ends in a slash, so after the conversion the prefix ends in a backslash and the
  // case names can be appended directly.
  std::string windows = "C:" + PathOf("");
  for (char& ch : windows) {
    if (ch == '/') ch = '\\';
  }
  struct Case {
    std::string name;
    bool opens;
  } cases[] = {
      {"Song.MP3", true},   {"song.mp3", true},     // case folded, as FileExists finds it
      {"SONG.mp3", true},   {"Song.MP3\\", false},  // a file named as a folder
      {"song.mp3/", false}, {"Song.MP4", false},
  };
  for (const Case& c : cases) {
    const std::string path = windows + c.name;
    // FileExists and OpenFileStream must agree on each name; otherwise a caller could find a file
    // that it then cannot open.
    EXPECT_EQ(FileExists(path), c.opens) << path;
    for (uint32_t extra : {0u, kFileWriteThrough}) {
      std::unique_ptr<FileStream> f;
      const HRESULT r = OpenFileStream(path, kFileRead | extra, &f);
      EXPECT_EQ(Succeeded(r), c.opens) << path << " " << std::hex << r;
      if (!c.opens) continue;
      char buf[8];
      uint32_t count = 0;
      f->Read(buf, sizeof buf, &count);
      EXPECT_EQ(std::string(buf, count), "tune");
    }
  }
  // Neither removing nor creating through a trailing separator touches the file.
  EXPECT_TRUE(Failed(RemoveFile(windows + "Song.MP3\\")));
  std::unique_ptr<FileStream> f;
  EXPECT_TRUE(Failed(OpenFileStream(windows + "New.mp3\\", kFileWrite | kFileCreate, &f)));
  // Had the trailing separator been dropped, the calls above would have deleted Song.MP3 and
  // created New.mp3.
  EXPECT_TRUE(Exists(PathOf("Song.MP3")));
  EXPECT_FALSE(Exists(PathOf("New.mp3")));
}

// ---------------------------------------------------------------------------------------
// Reading, writing, positions and sizes

TEST_F(FileStreamTest, ShortReadAnswersOneAndReadFullyEndsThere) {
  const std::string bytes = Pattern(60);
  std::string path = Make("sixty", bytes);
  for (uint32_t extra : {0u, kFileWriteThrough}) {
    std::unique_ptr<FileStream> f;
    ASSERT_EQ(OpenFileStream(path, kFileRead | extra, &f), S_OK);
    char buf[100];
    uint32_t count = 0;
    // S_FALSE means fewer bytes than asked, not necessarily none. Asking for 100 of 60 gives
    // S_FALSE with 60, and the next call, at the end, gives S_FALSE with 0, so callers must look
    // at count.
    EXPECT_EQ(f->Read(buf, 100, &count), S_FALSE);
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(std::string(buf, 60), bytes);
    EXPECT_EQ(f->Read(buf, 100, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(f->Seek(0), S_OK);
    // ReadFully turns the same short read into an error, since it promises the whole length.
    EXPECT_EQ(ReadFully(f.get(), buf, 100), E_END_OF_FILE);
    ASSERT_EQ(f->Seek(10), S_OK);
    // Exactly 50 bytes remain after position 10. A read that is filled completely answers S_OK
    // even though it reaches the end of the file.
    EXPECT_EQ(f->Read(buf, 50, &count), S_OK);
    EXPECT_EQ(std::string(buf, 50), bytes.substr(10));
  }
}

TEST_F(FileStreamTest, CachedPositionAndSize) {
  std::string path = Make("cache", Pattern(60));
  std::unique_ptr<FileStream> f;
  ASSERT_EQ(OpenFileStream(path, kFileRead | kFileWrite, &f), S_OK);
  // pos starts at a value that no step below produces, so a Tell that wrote nothing would be
  // noticed.
  uint64_t pos = 99, size = 0;
  ASSERT_EQ(f->GetSize(&size), S_OK);
  EXPECT_EQ(size, 60u);
  // Writing 10 bytes at 60 moves the position to 70 while the size obtained earlier stays 60.
  ASSERT_EQ(f->Seek(60), S_OK);
  ASSERT_EQ(WriteFully(f.get(), "0123456789", 10), S_OK);
  ASSERT_EQ(f->Tell(&pos), S_OK);
  EXPECT_EQ(pos, 70u);
  ASSERT_EQ(f->GetSize(&size), S_OK);
  EXPECT_EQ(size, 60u);  // writes leave the cached size alone
  ASSERT_EQ(f->SeekBy(-20), S_OK);
  ASSERT_EQ(f->Tell(&pos), S_OK);
  EXPECT_EQ(pos, 50u);
  // From 50, going back 100 would end at -50, before the start of the file.
  EXPECT_EQ(f->SeekBy(-100), HResultFromErrno(EINVAL));
  // Shrinking to 30 is checked to leave the position at the new end and to refresh the cached
  // size.
  ASSERT_EQ(f->SetSize(30), S_OK);
  ASSERT_EQ(f->Tell(&pos), S_OK);
  ASSERT_EQ(f->GetSize(&size), S_OK);
  EXPECT_EQ(pos, 30u);
  EXPECT_EQ(size, 30u);
  ASSERT_EQ(f->SetSize(100), S_OK);  // the file system fills with zero bytes
  EXPECT_EQ(f->Flush(), S_OK);
  EXPECT_EQ(f->Close(), S_OK);
  // Closing a stream that is already closed is an error, not a silent success.
  EXPECT_EQ(f->Close(), HResultFromErrno(EBADF));
  std::string content = Slurp(path);
  ASSERT_EQ(content.size(), 100u);
  EXPECT_EQ(content.substr(0, 30), Pattern(30));
  EXPECT_EQ(content.substr(30), std::string(70, '\0'));
}

TEST_F(FileStreamTest, PositionsBeyondFourGiB) {
  std::string path = PathOf("sparse");
  std::unique_ptr<FileStream> f;
  ASSERT_EQ(OpenFileStream(path, kFileRead | kFileWrite | kFileCreate, &f), S_OK);
  // This offset is 5368709127. Cut to 32 bits it would become 1073741831, so a narrow variable
  // anywhere on the way shows up in the checks. The constant is 64 bits wide because 5 << 30 does
  // not fit an int.
  const uint64_t far = (uint64_t{5} << 30) + 7;
  // Seeking past the end and writing three bytes leaves a hole that reads as zeros, so a file
  // system with sparse files stores very little.
  ASSERT_EQ(f->Seek(far), S_OK);
  ASSERT_EQ(WriteFully(f.get(), "end", 3), S_OK);
  // Writes do not update the cached size, so it is refreshed before GetSize is checked.
  ASSERT_EQ(f->UpdateSize(), S_OK);
  uint64_t size = 0, pos = 0;
  ASSERT_EQ(f->GetSize(&size), S_OK);
  ASSERT_EQ(f->Tell(&pos), S_OK);
  EXPECT_EQ(size, far + 3);
  EXPECT_EQ(pos, far + 3);
  ASSERT_EQ(f->SeekBy(-3), S_OK);
  char buf[3];
  ASSERT_EQ(ReadFully(f.get(), buf, 3), S_OK);
  EXPECT_EQ(std::string(buf, 3), "end");
}

// Records the lengths SetSize hands to Write.
class RecordingWin32Stream : public Win32FileStream {
 public:
  // SetSize reaches this override through the virtual call, and the bytes still go to the file.
  // WriteFully is recorded too, so a test must clear the list before it looks at SetSize alone.
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    writes.push_back(length);
    return Win32FileStream::Write(src, length, count);
  }
  std::vector<uint32_t> writes;
};

TEST_F(FileStreamTest, Win32SetSizeShrinksAndGrowsInPieces) {
  std::string path = Make("grow", Pattern(10000));
  RecordingWin32Stream w;
  ASSERT_EQ(w.Open(path, kFileRead | kFileWrite | kFileWriteThrough, 0644), S_OK);
  // Shrinking cuts the file without writing anything.
  ASSERT_EQ(w.SetSize(1), S_OK);
  EXPECT_EQ(Slurp(path), Pattern(1));
  EXPECT_TRUE(w.writes.empty());
  ASSERT_EQ(w.SetSize(10000), S_OK);
  // Growing from 1 to 10000 needs 9999 zero bytes, written in pieces of at most 4096: 4096 + 4096
  // + 1807.
  EXPECT_EQ(w.writes, (std::vector<uint32_t>{4096, 4096, 1807}));
  EXPECT_EQ(Slurp(path), Pattern(1) + std::string(9999, '\0'));
  uint64_t pos = 0;
  ASSERT_EQ(w.Tell(&pos), S_OK);
  EXPECT_EQ(pos, 10000u);
  w.writes.clear();
  // Asking for the size the file already has must not write.
  ASSERT_EQ(w.SetSize(10000), S_OK);
  EXPECT_TRUE(w.writes.empty());
}

// The size to grow or shrink from is the file's size now, not the one cached before writes.
TEST_F(FileStreamTest, Win32SetSizeAfterUncachedWrites) {
  std::string path = PathOf("fresh");
  RecordingWin32Stream w;
  ASSERT_EQ(w.Open(path, kFileRead | kFileWrite | kFileCreate | kFileWriteThrough, 0644), S_OK);
  uint64_t size = 99;
  // This caches the size 0. If SetSize(3000) below trusted it, it would grow the file instead of
  // cutting it from 5000.
  ASSERT_EQ(w.GetSize(&size), S_OK);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(WriteFully(&w, Pattern(5000).data(), 5000), S_OK);
  ASSERT_EQ(w.SetSize(3000), S_OK);
  EXPECT_EQ(Slurp(path), Pattern(3000));
  // SetSize left the position at 3000, so the two bytes land there and the file is 3002 long.
  // Growing to 4000 then takes 998 zeros.
  ASSERT_EQ(WriteFully(&w, "xy", 2), S_OK);
  w.writes.clear();
  ASSERT_EQ(w.SetSize(4000), S_OK);
  EXPECT_EQ(w.writes, (std::vector<uint32_t>{998}));
  EXPECT_EQ(Slurp(path), Pattern(3000) + "xy" + std::string(998, '\0'));
}

// ---------------------------------------------------------------------------------------
// Copies between files

// A file stream whose Write is its own: copies into it must go through that Write.
class CountingFileStream : public FileStream {
 public:
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    ++writes;
    return FileStream::Write(src, length, count);
  }
  int writes = 0;
};

class CountingProgress : public IProgressSink {
 public:
  // Returning S_OK lets the copy go on. Each report overwrites the last, so the test sees the
  // final figures.
  HRESULT Progress(uint32_t done, uint32_t total) override {
    last_done = done;
    last_total = total;
    ++calls;
    return S_OK;
  }
  uint32_t last_done = 0, last_total = 0;
  int calls = 0;
};

TEST_F(FileStreamTest, CopiesBetweenFiles) {
  // The source has 196731 bytes. Starting at 100 leaves 196631, which is three full buffers of
  // 0x10000 and a tail of 23, so both whole and partial blocks are copied.
  const std::string bytes = Pattern(3 * 0x10000 + 123);
  std::string src_path = Make("src", bytes);
  struct Case {
    const char* name;
    bool copier;
    bool counting_sink;
  };
  for (const Case& c : {Case{"CopyStream", false, false}, Case{"CopyStream to subclass", false, true},
                        Case{"StreamCopier", true, false}, Case{"StreamCopier to subclass", true, true}}) {
    std::unique_ptr<FileStream> src;
    ASSERT_EQ(OpenFileStream(src_path, kFileRead | kFileSequential, &src), S_OK);
    ASSERT_EQ(src->Seek(100), S_OK);  // copies start at the source's position
    std::string dst_path = PathOf(std::string("dst ") + c.name);
    std::unique_ptr<FileStream> dst(c.counting_sink ? new CountingFileStream : new FileStream);
    ASSERT_EQ(dst->Open(dst_path, kFileWrite | kFileCreate | kFileTruncate, 0644), S_OK);
    // The clock is declared before the ScopedClock that is given its address, so it is destroyed
    // after it. Both are new for each case.
    host::FakeClock clock;
    host::ScopedClock scoped(&clock);
    CountingProgress progress;
    if (c.copier) {
      StreamCopier copier(0x10000, 4096, 1000, 1500, false);
      // StreamCopier ends a complete copy with S_FALSE, whereas CopyStream answers S_OK.
      EXPECT_EQ(copier.Copy(src.get(), dst.get(), &progress), S_FALSE) << c.name;
      EXPECT_EQ(progress.last_done, bytes.size() - 100) << c.name;
      // The total is the size of the whole source, not what was left to copy, so after a start at
      // 100 the last done value stays 100 below it.
      EXPECT_EQ(progress.last_total, bytes.size()) << c.name;
    } else {
      EXPECT_EQ(CopyStream(src.get(), dst.get(), 0x10000), S_OK) << c.name;
    }
    // Whichever way the bytes travel, both streams must end up positioned after them: 196731 in
    // the source and 196631 in the sink.
    uint64_t src_pos = 0, dst_pos = 0;
    ASSERT_EQ(src->Tell(&src_pos), S_OK);
    ASSERT_EQ(dst->Tell(&dst_pos), S_OK);
    EXPECT_EQ(src_pos, bytes.size()) << c.name;
    EXPECT_EQ(dst_pos, bytes.size() - 100) << c.name;
    // A copy that bypassed the override would produce the right file but leave this count at zero.
    if (c.counting_sink) {
      EXPECT_GT(static_cast<CountingFileStream*>(dst.get())->writes, 0) << c.name;
    }
    ASSERT_EQ(dst->Close(), S_OK);
    EXPECT_EQ(Slurp(dst_path), bytes.substr(100)) << c.name;
  }
}

// Files the kernel copies nothing from (those of /proc) still copy in full.
TEST_F(FileStreamTest, CopiesFilesTheKernelCannotCopy) {
  std::unique_ptr<FileStream> src, dst;
  // Files under /proc are generated as they are read and usually report size 0, so a copy must
  // read until the end and cannot go by the size.
  ASSERT_EQ(OpenFileStream("/proc/self/mountinfo", kFileRead, &src), S_OK);
  ASSERT_EQ(OpenFileStream(PathOf("proc"), kFileWrite | kFileCreate, &dst), S_OK);
  ASSERT_EQ(CopyStream(src.get(), dst.get(), 0x10000), S_OK);
  ASSERT_EQ(dst->Close(), S_OK);
  std::string copied = Slurp(PathOf("proc"));
  EXPECT_FALSE(copied.empty());
  // The mount table can differ between reads, so the test looks for a root field instead of
  // comparing the whole text.
  EXPECT_NE(copied.find(" / "), std::string::npos);

  // An appending sink cannot take a kernel copy either.
  std::string bytes = Pattern(70000);
  std::string src_path = Make("plain", bytes);
  Make("appended", "head");
  ASSERT_EQ(OpenFileStream(src_path, kFileRead, &src), S_OK);
  ASSERT_EQ(OpenFileStream(PathOf("appended"), kFileWrite | kFileAppend, &dst), S_OK);
  StreamCopier copier;
  EXPECT_EQ(copier.Copy(src.get(), dst.get(), nullptr), S_FALSE);
  // Destroying the stream releases the file before it is read back. The result is the 4 bytes of
  // "head" followed by all 70000 copied bytes.
  dst.reset();
  EXPECT_EQ(Slurp(PathOf("appended")), "head" + bytes);
}

}  // namespace
}  // namespace ostak

// Tests of the volume helpers: OpenVolumeFile's flags and the stream it gives, path joining, and
// CopyTree from a tar package (written by Python's tarfile) onto an in-memory volume.
#include "player/omfs/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/streams.h"
#include "player/omfs/tar_volume.h"
#include "testing/player/memory_volume.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

// Records the mode of every OpenFile.
class ModeSpy : public MemoryVolume {
 public:
  // The mode is stored before the call is forwarded, so an open that fails is recorded too, and an
  // empty list proves that the volume was not asked at all.
  HRESULT OpenFile(const std::string& path, uint32_t mode, RefPtr<IVolumeFile>* out) override {
    modes.push_back(mode);
    return MemoryVolume::OpenFile(path, mode, out);
  }
  std::vector<uint32_t> modes;
};

// Keeps the progress calls in order, so a test can compare the whole sequence and not just the
// last value.
class RecordingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.emplace_back(done, total);
    return 1;  // the copy does not stop for it
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

TEST(OpenVolumeFile, FlagsBecomeVolumeModes) {
  // No real mode can equal this marker, as volume modes use only the low four bits.
  constexpr uint32_t kRefused = ~0u;
  // Flag 0x4 stands for read, write and create together (mode 7), and 0x20 becomes the truncate
  // bit 0x8: 0x26 gives 7 \| 8 = 15, 0x21 gives 1 \| 8 = 9. 0x20 alone is refused because it asks
  // for no access, and 0x2001 shows that a bit above 0x1000 is refused as well.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x1, 1},          {0x2, 2},          {0x3, 3},          {0x4, 7},           {0x5, 7},
      {0x21, 9},         {0x22, 10},        {0x26, 15},        {0x0, kRefused},    {0x20, kRefused},
      {0x9, kRefused},   {0x11, kRefused},  {0x41, kRefused},  {0x81, kRefused},   {0x101, kRefused},
      {0x201, kRefused}, {0x401, kRefused}, {0x801, kRefused}, {0x1001, kRefused}, {0x2001, kRefused},
  };
  for (const auto& [flags, mode] : cases) {
    SCOPED_TRACE(flags);
    // A new volume for each case keeps the recorded modes to that case's single open. The file
    // exists beforehand, so modes without the create bit can succeed.
    ModeSpy volume;
    ASSERT_EQ(volume.AddFile("f", "abc"), S_OK);
    std::unique_ptr<ISeekableStream> stream;
    HRESULT hr = OpenVolumeFile(&volume, "/f", flags, &stream);
    if (mode == kRefused) {
      EXPECT_EQ(hr, E_BAD_PARAMETER);
      EXPECT_TRUE(volume.modes.empty());
      EXPECT_FALSE(stream);
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(volume.modes, std::vector<uint32_t>{mode});
      EXPECT_TRUE(stream);
    }
  }
}

TEST(OpenVolumeFile, PathsAndCreation) {
  MemoryVolume volume;
  ASSERT_EQ(volume.AddFile("d/f", "abc"), S_OK);
  std::unique_ptr<ISeekableStream> stream;
  // Several of these would resolve to the existing d/f, so the refusal must come from the form of
  // the path and not from a missing file.
  for (const char* refused : {"", "/", "d/../d/f", "./d/f", "d//f", "d/./f", "d/f/..", "d\\..\\d\\f"}) {
    EXPECT_EQ(OpenVolumeFile(&volume, refused, kOpenVolumeRead, &stream), E_BAD_PARAMETER) << refused;
  }
  EXPECT_EQ(OpenVolumeFile(&volume, "d/new", kOpenVolumeRead, &stream), E_NOT_FOUND);
  ASSERT_EQ(OpenVolumeFile(&volume, "/d/new", 0x26, &stream), S_OK);  // created empty
  // Starts non-empty so that the comparison with "" shows ReadFile really replaced it.
  std::string bytes = "x";
  ASSERT_EQ(volume.ReadFile("d/new", &bytes), S_OK);
  EXPECT_EQ(bytes, "");
  ASSERT_EQ(OpenVolumeFile(&volume, "d/f", 0x26, &stream), S_OK);  // truncated
  ASSERT_EQ(volume.ReadFile("d/f", &bytes), S_OK);
  EXPECT_EQ(bytes, "");
}

TEST(VolumeFileStream, ForwardsToTheFile) {
  MemoryVolume volume;
  ASSERT_EQ(volume.AddFile("f", ""), S_OK);
  std::unique_ptr<ISeekableStream> stream;
  ASSERT_EQ(OpenVolumeFile(&volume, "f", kOpenVolumeReadWriteCreate, &stream), S_OK);
  uint32_t count = 0;
  ASSERT_EQ(stream->Write("hello", 5, &count), S_OK);
  EXPECT_EQ(count, 5u);
  char buffer[8];
  // The write left the position at 5, the end of the file, so there is nothing to read until the
  // seek below.
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &count), S_FALSE);  // at the end: 1 with nothing
  EXPECT_EQ(count, 0u);
  uint64_t value = 0;
  ASSERT_EQ(stream->GetSize(&value), S_OK);
  EXPECT_EQ(value, 5u);
  ASSERT_EQ(stream->Seek(1), S_OK);
  // Eight bytes are asked for from position 1 but only four remain; a short read still answers
  // S_OK.
  ASSERT_EQ(stream->Read(buffer, sizeof buffer, &count), S_OK);
  EXPECT_EQ(std::string(buffer, count), "ello");
  // The read ended at 5, so stepping back 2 gives 3.
  ASSERT_EQ(stream->SeekBy(-2), S_OK);
  ASSERT_EQ(stream->Tell(&value), S_OK);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(stream->SetSize(2), S_OK);
  std::string bytes;
  ASSERT_EQ(volume.ReadFile("f", &bytes), S_OK);
  EXPECT_EQ(bytes, "he");

  // A file that fails its writes passes the failure on.
  volume.SetFault(MemoryVolumeOp::kWrite, "f", E_PLAYER_FULL);
  // count still holds 4 from the last read, so the 0 checked below shows that a failing write
  // resets it.
  EXPECT_EQ(stream->Write("x", 1, &count), E_PLAYER_FULL);
  EXPECT_EQ(count, 0u);
}

// Joining comes first and the trailing slash is dropped last: "x/" and "a/" make "x/a/", then
// "x/a". With "/" and "/a" the root already ends in a slash, so none is added and the result keeps
// its leading one.
TEST(JoinVolumePath, Table) {
  const char* cases[][3] = {
      {"/", "/", ""},
      {"system/", "/", "system"},
      {"system", "/a", "system/a"},
      {"", "/a/b", "a/b"},
      {"", "/", ""},
      {"/", "/a", "/a"},
      {"x", "", "x"},
      {"x/", "a/", "x/a"},
      {"/", "a/b", "/a/b"},
      {"system", "/", "system"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinVolumePath(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

// Copies from the test package into an empty in-memory volume. bytes_ is declared before package_
// and so is destroyed after it, which keeps the archive bytes alive as long as the volume made
// from them.
class CopyTreeTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test meets a null package_.
  void SetUp() override {
    bytes_ = test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/tar/package.tar");
    ASSERT_FALSE(bytes_.empty());
    ASSERT_EQ(CreateTarVolume(bytes_.data(), bytes_.size(), &package_), S_OK);
  }

  // Every file of `target` under `root` has the bytes of the package's member under "system/".
  void ExpectCopied(const std::string& root) {
    for (const char* name : {"bin/app", "exact512", "odd513", "empty"}) {
      std::unique_ptr<ISeekableStream> member;
      // A failed ASSERT ends only this helper; the calling test goes on, though it is still
      // reported as failed.
      ASSERT_EQ(OpenVolumeFile(package_.get(), std::string("system/") + name, kOpenVolumeRead, &member), S_OK);
      uint64_t size = 0;
      ASSERT_EQ(member->GetSize(&size), S_OK);
      std::string expected(size, '\0');
      ASSERT_EQ(ReadFully(member.get(), expected.data(), static_cast<uint32_t>(size)), S_OK);
      std::string copied;
      ASSERT_EQ(target_.ReadFile(JoinVolumePath(root, name), &copied), S_OK) << name;
      EXPECT_EQ(copied, expected) << name;
    }
  }

  std::string bytes_;
  std::unique_ptr<IVolume> package_;
  MemoryVolume target_;
};

TEST_F(CopyTreeTest, CopiesThePackageTreeByteForByteWithProgress) {
  // This file shares its name with a package member and must be replaced, while "kept" has no
  // counterpart there and must survive.
  ASSERT_EQ(target_.AddFile("exact512", "old"), S_OK);
  ASSERT_EQ(target_.AddFile("kept", "mine"), S_OK);
  RecordingSink progress;
  ASSERT_EQ(CopyTree(package_.get(), "system/", &target_, "/", &progress), S_OK);
  EXPECT_EQ(target_.Paths(), (std::vector<std::string>{"bin/", "bin/app", "empty", "exact512", "kept", "odd513"}));
  ExpectCopied("");
  // One step per entry, each a twentieth of what is left to 10,000,000.
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  int32_t value = 0;
  // The five steps are the directory bin and the four files; the root makes none. The values run
  // 500000, 975000, 1426250 and so on, so the last call stays far below the total.
  for (int i = 0; i < 5; ++i) {
    value += (10000000 - value) / 20;
    expected.emplace_back(value, 10000000);
  }
  EXPECT_EQ(progress.calls, expected);
}

TEST_F(CopyTreeTest, CopiesBelowATargetRootWithoutASink) {
  ASSERT_EQ(target_.AddDirectory("up"), S_OK);
  // Only the last component of a target root is created: "missing/new" fails because its parent
  // does not exist, while "up/new" works below.
  EXPECT_EQ(CopyTree(package_.get(), "/system", &target_, "missing/new", nullptr), E_NOT_FOUND);
  EXPECT_EQ(target_.Paths(), std::vector<std::string>{"up/"});
  ASSERT_EQ(CopyTree(package_.get(), "/system", &target_, "up/new", nullptr), S_OK);
  ExpectCopied("up/new");
}

TEST_F(CopyTreeTest, RefusesWhatItCannotCopyBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::string archive;  // empty: the package
    const char* source_root;
    const char* target_root;
    HRESULT result;
  };
  // Builds one tar member: a 512-byte header with the name at 0, the size as 11 octal digits at
  // 124, the type at 156 and the magic at 257, then the data. The other fields stay zero, the
  // checksum included, so these cases rely on the reader accepting that.
  auto member = [](const std::string& name, const std::string& data, char typeflag) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), name.size());
    std::snprintf(h.data() + 124, 12, "%011o", static_cast<unsigned>(data.size()));
    h[156] = typeflag;
    std::memcpy(h.data() + 257, "ustar  ", 8);
    std::string m = h + data;
    // Rounds up to whole 512-byte blocks: one data byte makes 513, padded to 1024, while a member
    // without data stays at 512.
    m.resize((m.size() + 511) / 512 * 512, '\0');
    return m;
  };
  // The ordinary file t/a comes before the offending member, so a copy that checked entries as it
  // went would already have written it. The empty target shows that the tree is checked first.
  const std::string with_link = member("t/", "", '5') + member("t/a", "A", '0') + member("t/z", "", '2');
  const std::string with_backslash = member("t/", "", '5') + member("t/a", "A", '0') + member("t/x\\y", "B", '0');
  const Case cases[] = {
      {"source root climbs", "", "system/../firmware", "/", E_BAD_PARAMETER},
      {"target root climbs", "", "system", "../x", E_BAD_PARAMETER},
      {"target root with an empty name", "", "system", "a//b", E_BAD_PARAMETER},
      {"source root missing", "", "nothing", "/", E_NOT_FOUND},
      {"a symbolic link in the tree", with_link, "t", "/", E_NOTIMPL},
      {"a name that is not one component", with_backslash, "t", "/", E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<IVolume> source;
    const std::string& archive = c.archive.empty() ? bytes_ : c.archive;
    ASSERT_EQ(CreateTarVolume(archive.data(), archive.size(), &source), S_OK);
    MemoryVolume target;
    EXPECT_EQ(CopyTree(source.get(), c.source_root, &target, c.target_root, nullptr), c.result);
    EXPECT_TRUE(target.Paths().empty());
  }
}

TEST_F(CopyTreeTest, StopsAtTheFirstFailure) {
  // bin/app is copied before exact512, so the absence of the latter shows that the copy stopped at
  // the fault.
  target_.SetFault(MemoryVolumeOp::kWrite, "bin/app", E_PLAYER_FULL);
  EXPECT_EQ(CopyTree(package_.get(), "system", &target_, "", nullptr), E_PLAYER_FULL);
  EXPECT_FALSE(target_.Exists("exact512"));
}

}  // namespace
}  // namespace ostak

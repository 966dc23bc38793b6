// Tests of the in-memory volume: open modes, file reads, writes and seeks, directory listing,
// path spellings, rename and remove, and the fault switches.
#include "testing/player/memory_volume.h"

#include <gtest/gtest.h>

namespace ostak {
namespace {

// Collects from the current position until Read answers anything but S_OK, so the end of the file
// and an error end it alike. The 7-byte buffer makes longer files take several reads. A file of
// exactly 7 bytes fills it once, and the next Read has to answer S_FALSE for the loop to stop.
std::string ReadAll(IVolumeFile* file) {
  std::string out;
  char buffer[7];
  uint32_t done = 0;
  while (file->Read(buffer, sizeof buffer, &done) == S_OK) out.append(buffer, done);
  return out;
}

// Any failing code ends the list, not just the E_FAIL of a finished listing, so a test that cares
// which one it was calls ReadDir once more.
std::vector<std::string> List(IVolumeDirectory* dir) {
  std::vector<std::string> names;
  std::string name;
  while (Succeeded(dir->ReadDir(&name))) names.push_back(name);
  return names;
}

class MemoryVolumeTest : public testing::Test {
 protected:
  // AddFile makes the missing parent "d" itself, so every test on this fixture starts from d/,
  // d/e/ and d/f. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(volume_.AddFile("d/f", "abc"), S_OK);
    ASSERT_EQ(volume_.AddDirectory("d/e"), S_OK);
  }
  MemoryVolume volume_;
};

TEST(MemoryVolumeModes, OpenFile) {
  struct Case {
    const char* path;
    uint32_t mode;
    HRESULT result;
    const char* content;  // of the path afterwards; null: does not exist
  };
  // Where the last component is missing, the parent decides the answer: "nowhere" does not exist
  // and gives E_NOT_FOUND, while "d/f" exists as a file and gives E_BAD_FILE_TYPE. Mode 0x10 lies
  // outside the four mode bits and is refused before the file is touched.
  const Case cases[] = {
      {"d/f", kVolumeRead, S_OK, "abc"},
      {"d/f", kVolumeRead | kVolumeTruncate, S_OK, "abc"},  // truncate needs write
      {"d/f", kVolumeWrite | kVolumeTruncate, S_OK, ""},
      {"d/new", kVolumeRead, E_NOT_FOUND, nullptr},
      {"d/new", kVolumeRead | kVolumeWrite | kVolumeCreate, S_OK, ""},
      {"nowhere/new", kVolumeWrite | kVolumeCreate, E_NOT_FOUND, nullptr},
      {"d/f/new", kVolumeWrite | kVolumeCreate, E_BAD_FILE_TYPE, nullptr},
      {"d/e", kVolumeRead | kVolumeCreate, E_BAD_FILE_TYPE, nullptr},
      {"d/f", 0x10, E_INVALIDARG, "abc"},
      {"d/../f", kVolumeRead, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " mode " << c.mode);
    // Each row gets its own volume because rows truncate d/f or create d/new, which would change
    // the outcome of later rows.
    MemoryVolume volume;
    ASSERT_EQ(volume.AddFile("d/f", "abc"), S_OK);
    ASSERT_EQ(volume.AddDirectory("d/e"), S_OK);
    RefPtr<IVolumeFile> file;
    EXPECT_EQ(volume.OpenFile(c.path, c.mode, &file), c.result);
    EXPECT_EQ(file != nullptr, c.result == S_OK);
    std::string bytes;
    if (c.content) {
      ASSERT_EQ(volume.ReadFile(c.path, &bytes), S_OK);
      EXPECT_EQ(bytes, c.content);
    } else if (std::string(c.path) != "d/e") {
      // "d/e" is left out because null content there means only that it has no file bytes; the
      // directory itself still exists.
      EXPECT_FALSE(volume.Exists(c.path));
    }
  }
}

TEST_F(MemoryVolumeTest, FileObjectDoesOnlyWhatItsModeAllows) {
  RefPtr<IVolumeFile> reader, writer;
  ASSERT_EQ(volume_.OpenFile("d/f", kVolumeRead, &reader), S_OK);
  ASSERT_EQ(volume_.OpenFile("d/f", kVolumeWrite, &writer), S_OK);
  // Starts at a value no call here could give, so the zero at the end shows that a refused call
  // clears the count.
  uint32_t done = 9;
  char byte = 'x';
  EXPECT_EQ(reader->Write(&byte, 1, &done), E_ACCESSDENIED);
  EXPECT_EQ(reader->SetSize(0), E_ACCESSDENIED);
  EXPECT_EQ(writer->Read(&byte, 1, &done), E_ACCESSDENIED);
  EXPECT_EQ(done, 0u);
}

TEST_F(MemoryVolumeTest, WriteSeekReadAndInfo) {
  // SetUp made d/f at time 0, so the 1234 found below can only come from the write.
  volume_.SetTime(1234);
  RefPtr<IVolumeFile> file;
  ASSERT_EQ(volume_.OpenFile("d/f", kVolumeRead | kVolumeWrite, &file), S_OK);
  uint32_t done = 0;
  ASSERT_EQ(file->Seek(2, kSeekEnd), S_OK);  // past the end: the gap reads as zero bytes
  // The file has 3 bytes and the position is 3 + 2 = 5, so these two bytes land at 5 and 6 and the
  // size becomes 7.
  ASSERT_EQ(file->Write("XY", 2, &done), S_OK);
  EXPECT_EQ(done, 2u);
  std::string bytes;
  ASSERT_EQ(volume_.ReadFile("/d/f", &bytes), S_OK);
  // The length is given because the text holds zero bytes; without it the string would end after
  // "abc".
  EXPECT_EQ(bytes, std::string("abc\0\0XY", 7));

  uint64_t position = 0;
  // From position 7 this would lead to -93; the position stops at 0 instead of the call failing.
  ASSERT_EQ(file->Seek(-100, kSeekCurrent), S_OK);
  ASSERT_EQ(file->Tell(&position), S_OK);
  EXPECT_EQ(position, 0u);
  // 3 is no valid origin. The refused seek has to leave the position at 0, since ReadAll then
  // expects the whole file.
  EXPECT_EQ(file->Seek(0, 3), E_OUT_OF_RANGE);
  EXPECT_EQ(ReadAll(file.get()), bytes);
  char c;
  EXPECT_EQ(file->Read(&c, 1, &done), S_FALSE);
  EXPECT_EQ(done, 0u);

  VolumeEntryInfo info;
  ASSERT_EQ(file->GetInfo(&info), S_OK);
  EXPECT_EQ(info.kind, kVolumeEntryFile);
  EXPECT_EQ(info.size, 7u);
  // 7 bytes round up to one whole block of 8192.
  EXPECT_EQ(info.allocated, MemoryVolume::kBlockSize);
  EXPECT_EQ(info.mtime, 1234u);

  ASSERT_EQ(file->SetSize(1), S_OK);
  ASSERT_EQ(volume_.ReadFile("d/f", &bytes), S_OK);
  EXPECT_EQ(bytes, "a");
}

TEST_F(MemoryVolumeTest, DirectoriesListInOrderUnderAnySpelling) {
  ASSERT_EQ(volume_.AddFile("d/a", "1"), S_OK);
  for (const char* spelling : {"d", "/d/", "\\d", "d//"}) {
    SCOPED_TRACE(spelling);
    RefPtr<IVolumeDirectory> dir;
    ASSERT_EQ(volume_.OpenDirectory(spelling, kVolumeRead, &dir), S_OK);
    // "a" was added last yet comes first, as the order is by name and not by time of creation.
    EXPECT_EQ(List(dir.get()), (std::vector<std::string>{"a", "e", "f"}));
    std::string name;
    EXPECT_EQ(dir->ReadDir(&name), E_FAIL);
  }
  RefPtr<IVolumeDirectory> root;
  ASSERT_EQ(volume_.OpenDirectory("/", kVolumeRead, &root), S_OK);
  EXPECT_EQ(List(root.get()), std::vector<std::string>{"d"});
  // The open directory keeps the names it took when opened, so "z" shows up only after Rewind.
  ASSERT_EQ(volume_.AddFile("z", ""), S_OK);
  ASSERT_EQ(root->Rewind(), S_OK);
  EXPECT_EQ(List(root.get()), (std::vector<std::string>{"d", "z"}));

  RefPtr<IVolumeDirectory> dir;
  EXPECT_EQ(volume_.OpenDirectory("d/f", kVolumeRead, &dir), E_BAD_FILE_TYPE);
  EXPECT_EQ(volume_.OpenDirectory("d/x", kVolumeRead, &dir), E_NOT_FOUND);
  // Create makes the last component only. "d/x" must still be missing at this point, so this check
  // has to come before the next call makes it.
  EXPECT_EQ(volume_.OpenDirectory("d/x/y", kVolumeCreate, &dir), E_NOT_FOUND);
  ASSERT_EQ(volume_.OpenDirectory("d/x", kVolumeCreate, &dir), S_OK);
  EXPECT_TRUE(volume_.Exists("d/x"));

  RefPtr<IVolumeEntry> entry;
  ASSERT_EQ(volume_.OpenEntry("d/e", &entry), S_OK);
  // OpenEntry takes no mode and gives the object that fits the entry's kind, which the casts tell
  // apart; the file it gives can be read.
  EXPECT_NE(dynamic_cast<IVolumeDirectory*>(entry.get()), nullptr);
  ASSERT_EQ(volume_.OpenEntry("d/f", &entry), S_OK);
  ASSERT_NE(dynamic_cast<IVolumeFile*>(entry.get()), nullptr);
  EXPECT_EQ(ReadAll(static_cast<IVolumeFile*>(entry.get())), "abc");
}

TEST_F(MemoryVolumeTest, RenameReplacesTargetsAndMovesTrees) {
  ASSERT_EQ(volume_.AddFile("g", "old"), S_OK);
  RefPtr<IVolumeFile> open_old;
  ASSERT_EQ(volume_.OpenFile("g", kVolumeRead, &open_old), S_OK);
  // The new path comes first: d/f moves onto g, and d/f is gone afterwards.
  ASSERT_EQ(volume_.Rename("g", "d/f"), S_OK);
  std::string bytes;
  ASSERT_EQ(volume_.ReadFile("g", &bytes), S_OK);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(ReadAll(open_old.get()), "old");  // the replaced file stays readable where open

  ASSERT_EQ(volume_.AddFile("d/e/h", "h"), S_OK);
  // The whole tree moves with its top, so d/e/h becomes m/e/h. No m/f appears because d/f was
  // moved to g above.
  ASSERT_EQ(volume_.Rename("/m", "d"), S_OK);
  EXPECT_EQ(volume_.Paths(), (std::vector<std::string>{"g", "m/", "m/e/", "m/e/h"}));

  EXPECT_EQ(volume_.Rename("m/e/x", "m"), E_INVALIDARG);  // into its own tree
  EXPECT_EQ(volume_.Rename("m", "g"), E_FAIL);            // a directory that holds entries
  EXPECT_EQ(volume_.Rename("a", "missing"), E_NOT_FOUND);
  EXPECT_EQ(volume_.Rename("nowhere/a", "g"), E_NOT_FOUND);
  // The same list as before the four refused renames shows that a failing Rename changes nothing.
  EXPECT_EQ(volume_.Paths(), (std::vector<std::string>{"g", "m/", "m/e/", "m/e/h"}));
}

TEST_F(MemoryVolumeTest, Remove) {
  // A directory that holds entries is not removed, so the calls below go from the bottom up, and
  // "d" can go once d/f and d/e have.
  EXPECT_EQ(volume_.Remove("d"), E_FAIL);
  EXPECT_EQ(volume_.Remove("d/missing"), E_NOT_FOUND);
  EXPECT_EQ(volume_.Remove("/"), E_INVALIDARG);
  EXPECT_EQ(volume_.Remove("d/f"), S_OK);
  EXPECT_EQ(volume_.Remove("d/e"), S_OK);
  EXPECT_EQ(volume_.Remove("d"), S_OK);
  EXPECT_TRUE(volume_.Paths().empty());
}

TEST_F(MemoryVolumeTest, FaultsFailTheirOperationOnTheirPath) {
  constexpr HRESULT kCode = MakeResult(0x80820005);
  struct Case {
    MemoryVolumeOp op;
    const char* path;
    HRESULT (*call)(MemoryVolume&);
  };
  // The first row sets its fault on "/d/f" and opens "d/f", so it also shows that faults match the
  // entry and not the spelling.
  const Case cases[] = {
      {MemoryVolumeOp::kOpen, "/d/f",
       [](MemoryVolume& v) {
         RefPtr<IVolumeFile> f;
         return v.OpenFile("d/f", kVolumeRead, &f);
       }},
      {MemoryVolumeOp::kCreate, "d/n",
       [](MemoryVolume& v) {
         RefPtr<IVolumeDirectory> d;
         return v.OpenDirectory("d/n", kVolumeCreate, &d);
       }},
      {MemoryVolumeOp::kRead, "d/f",
       [](MemoryVolume& v) {
         RefPtr<IVolumeFile> f;
         char c;
         uint32_t done;
         HRESULT hr = v.OpenFile("d/f", kVolumeRead, &f);
         // A failed open is reported as S_OK, which is not kCode. A read fault that wrongly struck
         // the open would therefore fail the check instead of passing for the expected code.
         return Failed(hr) ? S_OK : f->Read(&c, 1, &done);
       }},
      {MemoryVolumeOp::kWrite, "d/f",
       [](MemoryVolume& v) {
         RefPtr<IVolumeFile> f;
         uint32_t done;
         HRESULT hr = v.OpenFile("d/f", kVolumeWrite, &f);
         return Failed(hr) ? S_OK : f->Write("x", 1, &done);
       }},
      {MemoryVolumeOp::kReadDir, "d",
       [](MemoryVolume& v) {
         RefPtr<IVolumeDirectory> d;
         std::string name;
         HRESULT hr = v.OpenDirectory("d", kVolumeRead, &d);
         return Failed(hr) ? S_OK : d->ReadDir(&name);
       }},
      {MemoryVolumeOp::kRename, "d/f", [](MemoryVolume& v) { return v.Rename("x", "d/f"); }},
      {MemoryVolumeOp::kRemove, "d/f", [](MemoryVolume& v) { return v.Remove("d/f"); }},
      {MemoryVolumeOp::kStorageInfo, "",
       [](MemoryVolume& v) {
         VolumeStorageInfo info;
         return v.GetStorageInfo(&info);
       }},
      {MemoryVolumeOp::kCheck, "", [](MemoryVolume& v) { return v.Check(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    MemoryVolume volume;
    // Undoes what the previous run did, so that one volume serves all three: d/n goes, to be
    // created again, and d/f comes back after the rename and remove rows. Remove's answer is
    // ignored because in most rows d/n was never made. In the rename row the third run replaces
    // the "x" left by the first.
    auto run = [&] {
      volume.Remove("d/n");
      EXPECT_EQ(volume.AddFile("d/f", "abc"), S_OK);
      return c.call(volume);
    };
    volume.SetFault(c.op, "elsewhere", kCode);
    EXPECT_EQ(run(), S_OK);
    volume.SetFault(c.op, c.path, kCode);
    EXPECT_EQ(run(), kCode);
    volume.ClearFaults();
    EXPECT_EQ(run(), S_OK);
  }
}

TEST_F(MemoryVolumeTest, StorageInfoAndCounters) {
  VolumeStorageInfo set;
  set.block_size = 8192;
  // More than 32 bits can hold, so a count narrowed on the way would come back different.
  set.total_blocks = 5000000000ull;
  set.free_blocks_by_cluster = 7;
  VolumeStorageInfo got;
  volume_.SetStorageInfo(set);
  ASSERT_EQ(volume_.GetStorageInfo(&got), S_OK);
  EXPECT_EQ(got.record_size, 64u);
  EXPECT_EQ(got.total_blocks, 5000000000ull);
  EXPECT_EQ(got.free_blocks_by_cluster, 7u);
  EXPECT_EQ(volume_.Close(), S_OK);
  // Check still works and is counted after Close.
  EXPECT_EQ(volume_.Check(nullptr), S_OK);
  EXPECT_EQ(volume_.close_count(), 1);
  EXPECT_EQ(volume_.check_count(), 1);
  EXPECT_EQ(volume_.GetDevice(), nullptr);
}

}  // namespace
}  // namespace ostak

// Tests of the tar volume: recognising the GNU header, archives written by Python's tarfile
// (tests/data/tar/make_tars.py), and crafted headers for member naming, bounds and spacing.
#include "player/omfs/tar_volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/streams.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

// Checks the tar volume through its public calls. TarData loads a prepared archive, while Header
// and Member put blocks together by hand for shapes an ordinary writer would not produce. Volume
// turns the bytes into a volume, and Content and List read it back as a string and as a list of
// names. The volume reads in place, so each test that reads member data keeps the archive in a
// string declared before the volume. FaultyStream serves the IsTarArchive test alone, which works
// on a stream and needs no volume.
std::string TarData(const char* name) {
  return test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/tar/" + name);
}

// The member contents make_tars.py writes.
std::string Pattern(size_t n, int seed) {
  // Seeds differ between members, so bytes taken from the wrong member show up: seed 1 starts 1,
  // 32, 63 and seed 2 starts 2, 33, 64.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + 31 * i) % 256);
  return s;
}

// A GNU header block; `name` may fill its whole field.
std::string Header(const std::string& name, uint64_t size, char typeflag = '0') {
  // The zero fill supplies the NUL that ends each shorter field. The checksum field stays zero as
  // well, since the scan never reads it.
  std::string h(512, '\0');
  // A name of 100 characters leaves no NUL in the field, so the reader has to stop at the field's
  // end.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  // Eleven octal digits and a NUL. The largest size used here, 2^32 + 2, is 40000000002 in octal
  // and just fills the eleven digits.
  char octal[13];
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(h.data() + 124, octal, 11);
  std::memcpy(h.data() + 136, "14524770400", 11);  // 1700000000
  h[156] = typeflag;
  // Seven characters and the literal's own closing NUL make up the eight bytes of the magic.
  std::memcpy(h.data() + 257, "ustar  ", 8);
  return h;
}

std::string Member(const std::string& name, const std::string& data, char typeflag = '0') {
  std::string m = Header(name, data.size(), typeflag) + data;
  // Pads to whole blocks, as the scan steps from header to header in units of 512. One byte of
  // data gives 513, rounded up to 1024; no data leaves the header's 512 alone.
  m.resize((m.size() + 511) / 512 * 512, '\0');
  return m;
}

std::unique_ptr<IVolume> Volume(const std::string& bytes) {
  std::unique_ptr<IVolume> volume;
  // A failure here is recorded but does not stop the test, so callers check the pointer before
  // they use it.
  EXPECT_EQ(CreateTarVolume(bytes.data(), bytes.size(), &volume), S_OK);
  return volume;
}

// The whole member, or "<missing>" when it cannot be opened as a file.
std::string Content(IVolume* volume, const std::string& path) {
  RefPtr<IVolumeFile> file;
  if (Failed(volume->OpenFile(path, kVolumeRead, &file))) return "<missing>";
  std::string out;
  // Smaller than most members, so that reads must carry the position on. A 1000-byte member takes
  // ten full reads, and an eleventh that succeeds with 0 bytes ends the loop.
  char buffer[100];
  uint32_t done = 0;
  while (Succeeded(file->Read(buffer, sizeof buffer, &done)) && done) out.append(buffer, done);
  return out;
}

std::vector<std::string> List(IVolume* volume, const std::string& path) {
  RefPtr<IVolumeDirectory> dir;
  EXPECT_EQ(volume->OpenDirectory(path, kVolumeRead, &dir), S_OK) << path;
  std::vector<std::string> names;
  std::string name;
  if (!dir) return names;
  while (Succeeded(dir->ReadDir(&name))) names.push_back(name);
  // The loop above ends on any failure. Asking once more shows that the end is reported as such
  // and stays so on repeated calls.
  EXPECT_EQ(dir->ReadDir(&name), E_END_OF_FILE);
  return names;
}

// A stream whose Seek or Read can be made to fail.
class FaultyStream : public MemoryDataSource {
 public:
  FaultyStream(const std::string& bytes, bool fail_seek, HRESULT read_result)
      : MemoryDataSource(bytes.data(), bytes.size()), fail_seek_(fail_seek), read_result_(read_result) {}
  HRESULT Seek(uint64_t position) override {
    // Position 0 stays reachable, so IsTarArchive can still rewind and its answer comes from the
    // failed seek to the magic.
    if (fail_seek_ && position != 0) return E_FAIL;
    return MemoryDataSource::Seek(position);
  }
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    if (Failed(read_result_)) return read_result_;
    return MemoryDataSource::Read(dst, length, count);
  }

 private:
  bool fail_seek_;
  HRESULT read_result_;
};

TEST(IsTarArchive, RecognisesOnlyTheGnuHeader) {
  std::string magic_only(257, 'x');
  // The explicit length keeps the NUL, which a string made from the bare literal would drop. The
  // result is 265 bytes, ending right after the magic.
  magic_only += std::string("ustar  \0", 8);
  struct Case {
    const char* what;
    std::string bytes;
    bool fail_seek;
    HRESULT read_result;
    HRESULT answer;
  };
  // Cut at 262 bytes, the stream still holds five correct magic bytes, so the count and not the
  // comparison must refuse it. For the empty stream, S_FALSE means that the seek to 257 succeeds
  // and the read brings nothing.
  const Case cases[] = {
      {"GNU archive", TarData("package.tar"), false, S_OK, S_OK},
      {"POSIX archive", TarData("posix.tar"), false, S_OK, S_FALSE},
      {"magic alone", magic_only, false, S_OK, S_OK},
      {"ends inside the magic", magic_only.substr(0, 262), false, S_OK, S_FALSE},
      {"empty", "", false, S_OK, S_FALSE},
      {"cannot seek", TarData("package.tar"), true, S_OK, E_END_OF_FILE},
      {"read fails", TarData("package.tar"), false, E_ACCESSDENIED, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyStream stream(c.bytes, c.fail_seek, c.read_result);
    // Starts away from 0 where the stream allows it, so that the rewind can be seen. The stream
    // that refuses to seek fails here too, which is expected.
    ASSERT_EQ(stream.Seek(c.bytes.size() / 2), c.fail_seek && !c.bytes.empty() ? E_FAIL : S_OK);
    EXPECT_EQ(IsTarArchive(&stream), c.answer);
    uint64_t position = 99;
    ASSERT_EQ(stream.Tell(&position), S_OK);
    EXPECT_EQ(position, 0u);
  }
}

TEST(TarVolume, ReadsAnArchiveOfAnIndependentWriter) {
  const std::string bytes = TarData("package.tar");
  std::unique_ptr<IVolume> volume = Volume(bytes);
  ASSERT_TRUE(volume);
  EXPECT_EQ(List(volume.get(), "/"), (std::vector<std::string>{"system", "firmware"}));
  EXPECT_EQ(List(volume.get(), "system"), (std::vector<std::string>{"bin", "exact512", "odd513", "empty"}));
  EXPECT_EQ(List(volume.get(), "system/bin"), std::vector<std::string>{"app"});
  // Members of 512 and 513 bytes: the members after them are found at the right blocks.
  EXPECT_EQ(Content(volume.get(), "system/bin/app"), Pattern(1000, 1));
  EXPECT_EQ(Content(volume.get(), "system/exact512"), Pattern(512, 2));
  // The scan rounds up: (512 + 511) / 512 is one data block and (513 + 511) / 512 is two. A wrong
  // count would land inside data instead of on the next header.
  EXPECT_EQ(Content(volume.get(), "system/odd513"), Pattern(513, 3));
  EXPECT_EQ(Content(volume.get(), "system/empty"), "");
  for (const char* spelling : {"firmware/firmware.lok", "/firmware/firmware.lok", "\\firmware\\firmware.lok"}) {
    EXPECT_EQ(Content(volume.get(), spelling), Pattern(3000, 5)) << spelling;
  }

  RefPtr<IVolumeEntry> entry;
  ASSERT_EQ(volume->OpenEntry("/system/odd513", &entry), S_OK);
  VolumeEntryInfo info;
  ASSERT_EQ(entry->GetInfo(&info), S_OK);
  EXPECT_EQ(info.kind, kVolumeEntryFile);
  EXPECT_EQ(info.size, 513u);
  // The size as it stands, not the 1024 bytes its blocks take in the archive.
  EXPECT_EQ(info.allocated, 513u);
  EXPECT_EQ(info.mtime, 1700000000u);
  ASSERT_EQ(volume->OpenEntry("system", &entry), S_OK);
  // OpenEntry picks the object's class by typeflag, so a directory entry can be listed without
  // being opened again.
  ASSERT_NE(dynamic_cast<IVolumeDirectory*>(entry.get()), nullptr);
  ASSERT_EQ(entry->GetInfo(&info), S_OK);
  EXPECT_EQ(info.kind, kVolumeEntryDirectory);
}

TEST(TarVolume, MemberKindsAndOpenRules) {
  const std::string bytes = TarData("kinds.tar");
  std::unique_ptr<IVolume> volume = Volume(bytes);
  ASSERT_TRUE(volume);
  // Kinds 2 to 6 can be opened and described, but the tree copier refuses them before it writes
  // anything.
  const std::pair<const char*, uint32_t> kinds[] = {{"dir", 1},  {"file", 0},  {"hard", 2}, {"soft", 3},
                                                    {"char", 4}, {"block", 5}, {"fifo", 6}};
  for (const auto& [path, kind] : kinds) {
    RefPtr<IVolumeEntry> entry;
    ASSERT_EQ(volume->OpenEntry(path, &entry), S_OK) << path;
    VolumeEntryInfo info;
    ASSERT_EQ(entry->GetInfo(&info), S_OK);
    EXPECT_EQ(info.kind, kind) << path;
  }

  RefPtr<IVolumeFile> file;
  RefPtr<IVolumeDirectory> dir;
  RefPtr<IVolumeEntry> entry;
  EXPECT_EQ(volume->OpenEntry("nothing", &entry), E_NOT_FOUND);
  EXPECT_EQ(volume->OpenFile("nothing", kVolumeRead, &file), E_NOT_FOUND);
  EXPECT_EQ(volume->OpenFile("dir", kVolumeRead, &file), E_BAD_FILE_TYPE);
  EXPECT_EQ(volume->OpenDirectory("file", kVolumeRead, &dir), E_BAD_FILE_TYPE);
  // A mode must include read and exclude write and truncate. The create bit is not looked at,
  // which is why read with create succeeds further down.
  for (uint32_t mode : {0u, kVolumeWrite, kVolumeTruncate, kVolumeRead | kVolumeWrite, kVolumeRead | kVolumeTruncate,
                        kVolumeRead | kVolumeWrite | kVolumeCreate}) {
    EXPECT_EQ(volume->OpenFile("file", mode, &file), E_NOTIMPL) << mode;
    EXPECT_EQ(volume->OpenDirectory("dir", mode, &dir), E_NOTIMPL) << mode;
  }
  ASSERT_EQ(volume->OpenFile("file", kVolumeRead | kVolumeCreate, &file), S_OK);
  // A value other than 0, so that Write is seen to clear the count even as it refuses.
  uint32_t done = 7;
  EXPECT_EQ(file->Write("x", 1, &done), E_NOTIMPL);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->Flush(), E_NOTIMPL);
  EXPECT_EQ(file->SetSize(0), E_NOTIMPL);
  EXPECT_EQ(Content(volume.get(), "file"), "data");

  VolumeStorageInfo storage;
  EXPECT_EQ(volume->GetStorageInfo(&storage), E_NOTIMPL);
  EXPECT_EQ(volume->Rename("a", "file"), E_NOTIMPL);
  EXPECT_EQ(volume->Remove("file"), E_NOTIMPL);
  EXPECT_EQ(volume->Check(nullptr), S_OK);
  EXPECT_EQ(volume->Close(), S_OK);
  EXPECT_EQ(volume->GetDevice(), nullptr);
}

TEST(TarVolume, LaterMembersReplaceEarlierOnes) {
  const std::string bytes = TarData("replaced.tar");
  std::unique_ptr<IVolume> volume = Volume(bytes);
  ASSERT_TRUE(volume);
  EXPECT_EQ(Content(volume.get(), "a"), "second");
  // A replacement takes over the earlier index in its parent's list, so the name appears once and
  // in its first position.
  EXPECT_EQ(List(volume.get(), ""), (std::vector<std::string>{"a", "d"}));
  // A directory that replaces a directory takes over its children; without that, names found
  // before the repeated header would vanish from the listing.
  EXPECT_EQ(List(volume.get(), "d"), std::vector<std::string>{"x"});
}

TEST(TarVolume, NamesAndTree) {
  const std::string name100(100, 'n');
  const std::string bytes = Member("./", "", '5') + Member("system/", "", '5') + Member("system/a", "A") +
                            Member("./system/b", "B") + Member("orphans/c", "C") +
                            std::string(1024, '\0') +  // an end-of-archive marker does not end the scan
                            Member(name100, "full name field") + Member("../up", "no") + Member("system/../up", "no") +
                            Member("/system/abs", "no") + Member("system//d", "no") + Member("system/./e", "no") +
                            Member("./", "a file cannot be the root");
  std::unique_ptr<IVolume> volume = Volume(bytes);
  ASSERT_TRUE(volume);
  // The "orphans" directory has no member of its own, so the root does not list it.
  EXPECT_EQ(List(volume.get(), "/"), (std::vector<std::string>{"system", name100}));
  EXPECT_EQ(List(volume.get(), "system"), (std::vector<std::string>{"a", "b"}));
  for (const char* spelling : {"system/a", "/system/a", "\\system\\a"}) {
    EXPECT_EQ(Content(volume.get(), spelling), "A") << spelling;
  }
  EXPECT_EQ(Content(volume.get(), "orphans/c"), "C");  // no directory lists it
  EXPECT_EQ(Content(volume.get(), name100), "full name field");
  // Refused names are tried as written and in the form they would collapse to, to show they were
  // neither stored raw nor resolved: "system/../up" and "up", "system//d" and "system/d".
  for (const char* refused :
       {"../up", "up", "system/../up", "system/abs", "system//d", "system/d", "system/./e", "system/e"}) {
    RefPtr<IVolumeEntry> entry;
    EXPECT_EQ(volume->OpenEntry(refused, &entry), E_NOT_FOUND) << refused;
  }
}

TEST(TarVolume, MembersStayInsideTheArchive) {
  // Member "a" comes first in each case, to show that a scan that ends early keeps what it has
  // found. A header cut to 300 bytes is below the 512 needed. The unpadded "BBB" is accepted
  // because its 3 bytes are exactly what remains.
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> listed;
  };
  // Sizes beyond 32 bits: a 2^32 + 2 byte member over two bytes of data is not taken for a
  // 2-byte one.
  const Case cases[] = {
      {"data cut short", Member("a", "A") + Header("big", 1000) + std::string(100, 'b'), {"a"}},
      {"size past 32 bits", Member("a", "A") + Header("huge", (1ull << 32) + 2) + "hh" + std::string(510, '\0'), {"a"}},
      {"header cut short", Member("a", "A") + Header("b", 0).substr(0, 300), {"a"}},
      {"last member ends at the end", Member("a", "A") + Header("b", 3) + "BBB", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<IVolume> volume = Volume(c.bytes);
    ASSERT_TRUE(volume);
    EXPECT_EQ(List(volume.get(), ""), c.listed);
  }
  // With no bytes the scan loop never runs, yet the made-up root is there to be opened and listed.
  std::unique_ptr<IVolume> empty = Volume("");
  EXPECT_TRUE(List(empty.get(), "").empty());
}

TEST(TarVolume, SeekKeepsThePositionInsideTheMember) {
  const std::string bytes = Member("m", Pattern(50, 9));
  std::unique_ptr<IVolume> volume = Volume(bytes);
  ASSERT_TRUE(volume);
  struct Case {
    uint64_t from;
    int64_t offset;
    uint32_t origin;
    HRESULT result;
    uint64_t to;
  };
  // The member has 50 bytes. From 5, going back 10 stops at 0; from 45, going on 10 would be 55
  // and stops at 50. The unknown origin 3 fails and leaves the position at 5.
  const Case cases[] = {
      {5, -10, kSeekCurrent, S_OK, 0}, {5, 10, kSeekCurrent, S_OK, 15}, {45, 10, kSeekCurrent, S_OK, 50},
      {5, 100, kSeekStart, S_OK, 50},  {5, -3, kSeekStart, S_OK, 0},    {5, -20, kSeekEnd, S_OK, 50},
      {5, 0, 3, E_OUT_OF_RANGE, 5},
  };
  for (const Case& c : cases) {
    RefPtr<IVolumeFile> file;
    ASSERT_EQ(volume->OpenFile("m", kVolumeRead, &file), S_OK);
    ASSERT_EQ(file->Seek(static_cast<int64_t>(c.from), kSeekStart), S_OK);
    EXPECT_EQ(file->Seek(c.offset, c.origin), c.result) << c.from << " " << c.offset << " " << c.origin;
    uint64_t position = 0;
    ASSERT_EQ(file->Tell(&position), S_OK);
    EXPECT_EQ(position, c.to) << c.from << " " << c.offset << " " << c.origin;
  }
  RefPtr<IVolumeFile> file;
  ASSERT_EQ(volume->OpenFile("m", kVolumeRead, &file), S_OK);
  // Two bytes remain, so a read of ten is a short one that still succeeds.
  ASSERT_EQ(file->Seek(48, kSeekStart), S_OK);
  char buffer[10];
  uint32_t done = 0;
  ASSERT_EQ(file->Read(buffer, sizeof buffer, &done), S_OK);
  EXPECT_EQ(std::string(buffer, done), Pattern(50, 9).substr(48));
  EXPECT_EQ(file->Read(buffer, sizeof buffer, &done), S_OK);  // at the end: nothing, no failure
  EXPECT_EQ(done, 0u);

  RefPtr<IVolumeDirectory> root;
  ASSERT_EQ(volume->OpenDirectory("", kVolumeRead, &root), S_OK);
  std::string name;
  ASSERT_EQ(root->ReadDir(&name), S_OK);
  // The single child has been handed out, so the listing is at its end until Rewind sets it back
  // to the first.
  EXPECT_EQ(root->ReadDir(&name), E_END_OF_FILE);
  ASSERT_EQ(root->Rewind(), S_OK);
  ASSERT_EQ(root->ReadDir(&name), S_OK);
  EXPECT_EQ(name, "m");
}

TEST(TarVolume, ObjectsOutliveTheVolume) {
  const std::string bytes = Member("m", "kept");
  RefPtr<IVolumeFile> file;
  {
    // The file shares ownership of the entry list, so its entry pointer holds after the volume is
    // gone. The archive bytes are not owned by either, hence their place outside this scope.
    std::unique_ptr<IVolume> volume = Volume(bytes);
    ASSERT_EQ(volume->OpenFile("m", kVolumeRead, &file), S_OK);
  }
  char buffer[8];
  uint32_t done = 0;
  ASSERT_EQ(file->Read(buffer, sizeof buffer, &done), S_OK);
  EXPECT_EQ(std::string(buffer, done), "kept");
}

}  // namespace
}  // namespace ostak

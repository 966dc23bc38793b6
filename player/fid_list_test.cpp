// Tests of the file-id lists: the three serialised forms, the FIDLST stream read and written in
// pieces of every size, clones, planning sizes, reading a mass-storage list back and the
// generation clocks.
#include "player/fid_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/clock.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

// Checks the lists and the FIDLST stream against bytes spelled out in the tests or built by a
// separate helper, so that an error in the library's own packing is not repeated in the expected
// value. Members go in through attribute bags or Append, and ReadAll drains a stream with a chosen
// buffer size to show where pieces are split. Other tests feed images back in uneven writes, hand
// the forms to a Python reader, and replace the clock to fix the stamps.
AttributeBagHolder FileBag(int64_t fid, int64_t generation) {
  AttributeBagHolder bag;
  bag->SetInt64("fid", fid);
  bag->SetInt64("fid_generation", generation);
  return bag;
}

std::string ReadAll(ISeekableStream* stream, uint32_t chunk, std::vector<uint32_t>* counts = nullptr) {
  std::string out;
  std::string buffer(chunk, '\0');
  // The bound ends the loop on a stream that never reports its end. Bytes are appended before the
  // result is checked, so a last run answered with S_FALSE is still collected.
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t got = 0;
    const HRESULT hr = stream->Read(buffer.data(), chunk, &got);
    EXPECT_GE(hr, 0);
    out.append(buffer.data(), got);
    if (counts && got) counts->push_back(got);
    if (hr != S_OK) break;
    EXPECT_GT(got, 0u) << "a read that answers 0 moves on";
  }
  return out;
}

// The FIDLST image as the format tables give it, built byte by byte.
std::string FidlstImage(const std::vector<FidEntry>& entries, uint8_t version = 1) {
  std::string out = "FIDLST";
  out.push_back(static_cast<char>(version));
  out.append(2, '\0');
  auto put24 = [&](uint32_t v) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put24(static_cast<uint32_t>(entries.size()));
  for (const FidEntry& e : entries) {
    put24(e.fid);
    put24(e.generation);
  }
  return out;
}

RefPtr<FidlstFidList> NewFidlst() { return RefPtr<FidlstFidList>(new FidlstFidList()); }

// The fid 0x4010 comes twice with different generations, so merging by fid would show. 0x123456
// and 0xABCDEF have three different bytes each, which exposes a wrong byte order. All values fit
// in 24 bits and come back unchanged.
const std::vector<FidEntry> kEntries = {{0x4010, 0x123456}, {0x4020, 7}, {0x8010, 0xABCDEF}, {0x4010, 1}};

TEST(FidlstFidList, SerialisesTheImageAndReadsInWholePiecesWhereTheyFit) {
  auto empty = NewFidlst();
  std::unique_ptr<ISeekableStream> stream;
  ASSERT_EQ(empty->Serialize(&stream), S_OK);
  // An empty list still has an image: the 12-byte header with a count of 0.
  EXPECT_EQ(ReadAll(stream.get(), 64), FidlstImage({}));
  EXPECT_EQ(empty->ByteSize(), 12u);

  auto list = NewFidlst();
  for (const FidEntry& e : kEntries) ASSERT_EQ(list->AddFromAttributes(FileBag(e.fid, e.generation)), S_OK);
  EXPECT_EQ(list->Count(), 4u);
  EXPECT_EQ(list->ByteSize(), 12u + 6 * 4);
  ASSERT_EQ(list->Serialize(&stream), S_OK);
  uint64_t size = 0;
  ASSERT_EQ(stream->GetSize(&size), S_OK);
  EXPECT_EQ(size, 36u);

  // A 17-byte buffer gets the header alone, then 12-byte reads two entries each.
  std::vector<uint32_t> counts;
  uint32_t got = 0;
  char buffer[17];
  ASSERT_EQ(stream->Read(buffer, 17, &got), S_OK);
  EXPECT_EQ(got, 12u);
  // Starts at byte 12, where the 17-byte read stopped. The closing read of 0 bytes is not
  // recorded, so the counts hold just the two full reads.
  EXPECT_EQ(ReadAll(stream.get(), 12, &counts), FidlstImage(kEntries).substr(12));
  EXPECT_EQ(counts, (std::vector<uint32_t>{12, 12}));
  EXPECT_EQ(stream->Read(buffer, 17, &got), S_FALSE);
  EXPECT_EQ(got, 0u);

  // Every buffer size reads the same image, buffers smaller than a piece included.
  for (uint32_t chunk : {1u, 2u, 5u, 7u, 11u, 13u, 0x4000u}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(stream->Seek(0), S_OK);
    EXPECT_EQ(ReadAll(stream.get(), chunk), FidlstImage(kEntries));
  }
  EXPECT_EQ(stream->Seek(5), E_NOTIMPL);
  EXPECT_EQ(stream->SeekBy(0), E_NOTIMPL);
}

TEST(FidlstFidList, FieldsAreCutTo24Bits) {
  auto list = NewFidlst();
  // Both values have a nonzero top byte, 0x7F and 0x01, so the cut is visible in each field.
  ASSERT_EQ(list->AddFromAttributes(FileBag(0x7F004010, 0x01ABCDEF)), S_OK);
  EXPECT_EQ(list->entries(), (std::vector<FidEntry>{{0x004010, 0xABCDEF}}));
}

TEST(FidlstStream, WritesInAnyPiecesGiveTheSameListAndCountEveryByte) {
  const std::string image = FidlstImage(kEntries, /*version=*/3);  // only bit 0 is checked
  // Each split adds up to the 36 bytes of the image. In the third, the 30-byte write supplies the
  // 9 missing header bytes, then three entries, and leaves 3 bytes held for the last write. In the
  // fourth, the first write ends one byte into an entry.
  std::vector<std::vector<uint32_t>> splits = {{36}, {12, 5, 5, 5, 5, 4}, {1, 1, 1, 30, 3}, {13, 23}};
  for (const auto& split : splits) {
    auto list = NewFidlst();
    FidlstStream stream(list);
    size_t at = 0;
    for (uint32_t n : split) {
      uint32_t taken = 0;
      ASSERT_EQ(stream.Write(image.data() + at, n, &taken), S_OK);
      EXPECT_EQ(taken, n) << "held bytes count as taken";
      at += n;
    }
    ASSERT_EQ(at, image.size());
    EXPECT_EQ(list->entries(), kEntries);
  }
}

TEST(FidlstStream, ACopyLoopWithLargeTransfersEndsWithEveryEntry) {
  std::vector<FidEntry> many;
  // The fids run from 0x4000 to 0x7FF0 and repeat after 1024 entries, while the generations run
  // from 1 to 5000, so a lost or swapped entry changes the comparison.
  for (uint32_t i = 0; i < 5000; ++i) many.push_back({(1u << 14) | ((i % 1024) << 4), i + 1});
  StringStream source(FidlstImage(many));
  auto list = NewFidlst();
  FidlstStream sink(list);
  // The image is 30012 bytes. A full transfer of 16384 holds the header, 2728 entries and 4 bytes
  // of the next, so the sink has to carry a cut entry between writes.
  ASSERT_EQ(CopyStream(&source, &sink, 0x4000), S_OK);
  EXPECT_EQ(list->entries(), many);

  // And back out through a copy with the same transfer size.
  std::unique_ptr<ISeekableStream> out;
  ASSERT_EQ(list->Serialize(&out), S_OK);
  StringStream copy;
  // In this direction a 16384-byte buffer is filled to 16380, as a further entry would not fit.
  // The copy must therefore go on after a short read.
  ASSERT_EQ(CopyStream(out.get(), &copy, 0x4000), S_OK);
  EXPECT_EQ(copy.content(), FidlstImage(many));
}

TEST(FidlstStream, RefusesAnotherMagicOrAClearVersionBitAndKeepsTheList) {
  // The lengths are given because the zero bytes would otherwise end the strings early.
  for (std::string bad : {std::string("FIDLSX\x01\0\0\0\0\0", 12), std::string("FIDLST\x02\0\0\0\0\0", 12)}) {
    auto list = NewFidlst();
    list->Append({0x10, 1});
    FidlstStream stream(list);
    uint32_t taken = 99;
    // These 7 bytes already contain the wrong letter or version, but the check waits for all 12,
    // so the write is accepted.
    EXPECT_EQ(stream.Write(bad.data(), 7, &taken), S_OK);  // header not yet whole
    EXPECT_EQ(stream.Write(bad.data() + 7, 5, &taken), E_FAIL);
    // The write before left 7 here, so the 0 shows that a refused write resets the count.
    EXPECT_EQ(taken, 0u);
    const std::string good = FidlstImage({{0x20, 2}});
    // A valid image is refused as well, because the refusal lasts until the stream is rewound.
    EXPECT_EQ(stream.Write(good.data(), static_cast<uint32_t>(good.size()), &taken), E_FAIL);
    EXPECT_EQ(list->entries(), (std::vector<FidEntry>{{0x10, 1}}));
    // A rewind starts a new image.
    ASSERT_EQ(stream.Seek(0), S_OK);
    EXPECT_EQ(stream.Write(good.data(), static_cast<uint32_t>(good.size()), &taken), S_OK);
    EXPECT_EQ(list->entries(), (std::vector<FidEntry>{{0x10, 1}, {0x20, 2}}));
  }
}

TEST(FidlstFidList, CloneKeepsEntriesAndReadPosition) {
  auto list = NewFidlst();
  for (const FidEntry& e : kEntries) list->Append(e);
  std::unique_ptr<ISeekableStream> stream;
  ASSERT_EQ(list->Serialize(&stream), S_OK);
  char header[12];
  uint32_t got = 0;
  // Moves the list's read position to 12, which the clone must take over.
  ASSERT_EQ(stream->Read(header, 12, &got), S_OK);
  RefPtr<IFidList> clone;
  ASSERT_EQ(list->Clone(&clone), S_OK);
  auto* copy = static_cast<FidlstFidList*>(clone.get());
  EXPECT_EQ(copy->entries(), kEntries);
  // Built directly, since Serialize would rewind the copied position to 0. The stream then begins
  // with the first entry.
  FidlstStream rest{RefPtr<FidlstFidList>(copy)};
  EXPECT_EQ(ReadAll(&rest, 64), FidlstImage(kEntries).substr(12));
}

TEST(OmfsFidList, SerialisesMarkerAndPairsAndClonesItsEntries) {
  RefPtr<IFidList> list;
  ASSERT_EQ(CreateOmfsFidList(&list), S_OK);
  ASSERT_EQ(list->AddFromAttributes(FileBag(288, 0x11223344)), S_OK);
  // Above the signed 32-bit range, so it shows that the top bit of a fid is kept.
  ASSERT_EQ(list->AddFromAttributes(FileBag(0x80000010, 5)), S_OK);
  ASSERT_EQ(list->AddFromAttributes(FileBag(288, 0x11223344)), S_OK);  // duplicates are kept
  // 8 x 3 + 4.
  EXPECT_EQ(list->ByteSize(), 28u);
  std::unique_ptr<ISeekableStream> stream;
  ASSERT_EQ(list->Serialize(&stream), S_OK);
  // The marker 767 is 0x02FF, hence FF 02 00 00, and 288 is 0x120, hence 20 01 00 00.
  const std::string expected(
      "\xFF\x02\0\0"
      "\x20\x01\0\0\x44\x33\x22\x11"
      "\x10\0\0\x80\x05\0\0\0"
      "\x20\x01\0\0\x44\x33\x22\x11",
      28);
  EXPECT_EQ(ReadAll(stream.get(), 64), expected);

  RefPtr<IFidList> clone;
  ASSERT_EQ(list->Clone(&clone), S_OK);
  EXPECT_EQ(static_cast<OmfsFidList*>(clone.get())->entries(), static_cast<OmfsFidList*>(list.get())->entries());
}

// A stream that hands out its bytes in runs of `run` and answers 1 with the last run, as file
// streams do.
class LastRunStream : public IDataStream {
 public:
  LastRunStream(std::string bytes, uint32_t run) : bytes_(std::move(bytes)), run_(run) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    const size_t n = std::min<size_t>({length, run_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, static_cast<char*>(dst));
    at_ += n;
    *count = static_cast<uint32_t>(n);
    // S_FALSE comes together with the final bytes, so a reader that drops the data of such a call
    // loses them. Further reads give 0 bytes and S_FALSE.
    return at_ == bytes_.size() ? S_FALSE : S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }

 private:
  std::string bytes_;
  uint32_t run_;
  size_t at_ = 0;
};

TEST(MscFidList, SerialisesRereadsAndPlansFourKilobytesAMember) {
  RefPtr<IFidList> list;
  ASSERT_EQ(CreateMscFidList(&list), S_OK);
  // The generation 9 appears nowhere in the 12 bytes expected below.
  for (int64_t fid : {288, 304, 0x12345670}) ASSERT_EQ(list->AddFromAttributes(FileBag(fid, 9)), S_OK);
  EXPECT_EQ(list->ByteSize(), 12288u);
  std::unique_ptr<ISeekableStream> stream;
  ASSERT_EQ(list->Serialize(&stream), S_OK);
  const std::string bytes = ReadAll(stream.get(), 5);
  EXPECT_EQ(bytes, std::string("\x20\x01\0\0\x30\x01\0\0\x70\x56\x34\x12", 12));

  RefPtr<IFidList> clone;
  ASSERT_EQ(list->Clone(&clone), S_OK);
  std::vector<uint32_t> a, b;
  static_cast<MscFidList*>(list.get())->GetEntries(&a);
  static_cast<MscFidList*>(clone.get())->GetEntries(&b);
  EXPECT_EQ(a, b);

  // Reading back: the last run answered with 1 still counts; a partial fid is dropped.
  for (uint32_t run : {1u, 3u, 4u, 100u}) {
    SCOPED_TRACE(run);
    MscFidList back;
    back.Append(1);  // emptied first
    // The source is 14 bytes: three fids and 2 bytes over. Runs of 1 and 3 cut fids between reads,
    // while a run of 100 delivers everything in a single read that already answers S_FALSE.
    LastRunStream source(bytes + std::string("\x01\x02", 2), run);
    EXPECT_EQ(back.ReadFromStream(&source), S_OK);
    std::vector<uint32_t> got;
    back.GetEntries(&got);
    EXPECT_EQ(got, (std::vector<uint32_t>{288, 304, 0x12345670}));
  }
}

// The serialised forms as an independent reader of the format tables sees them.
TEST(FidLists, AnIndependentReaderReadsEveryForm) {
  test_support::TempDir dir("fid-lists");
  const std::string checker = std::string(OSTAK_TEST_DATA_DIR) + "/fid_lists/check_fid_list.py";
  struct Case {
    const char* kind;
    HRESULT (*create)(RefPtr<IFidList>*);
    // One line per entry, fid then generation in decimal, with "-" where the form has none. The
    // third member differs by width: FIDLST keeps 16 and 16777215 of 0x80000010 and 0xFFFFFFFF,
    // while the OMFS form keeps both whole.
    const char* expected;
  } cases[] = {
      {"fidlst", CreateFidlstFidList, "16400 1193046\n16416 7\n16 16777215\n"},
      {"omfs", CreateOmfsFidList, "16400 1193046\n16416 7\n2147483664 4294967295\n"},
      {"msc", CreateMscFidList, "16400 -\n16416 -\n2147483664 -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    RefPtr<IFidList> list;
    ASSERT_EQ(c.create(&list), S_OK);
    ASSERT_EQ(list->AddFromAttributes(FileBag(0x4010, 0x123456)), S_OK);
    ASSERT_EQ(list->AddFromAttributes(FileBag(0x4020, 7)), S_OK);
    ASSERT_EQ(list->AddFromAttributes(FileBag(0x80000010, 0xFFFFFFFF)), S_OK);  // FIDLST keeps 24 bits
    std::unique_ptr<ISeekableStream> stream;
    ASSERT_EQ(list->Serialize(&stream), S_OK);
    const std::string file = dir.File(c.kind);
    // Reads of 7 bytes split the FIDLST header as well as the words of the other two forms, so the
    // file is also a check of partial reads.
    ASSERT_TRUE(test_support::WriteFileBytes(file, ReadAll(stream.get(), 7)));
    std::string output;
    ASSERT_EQ(test_support::RunCapturingOutput("python3 '" + checker + "' " + c.kind + " '" + file + "'", &output), 0)
        << output;
    EXPECT_EQ(output, c.expected);
  }
  // The reader refuses what breaks the format.
  ASSERT_TRUE(test_support::WriteFileBytes(dir.File("bad"), std::string("FIDLST\x01\0\0\x02\0\0", 12)));
  std::string output;
  // The header announces 2 entries but the file ends after its 12 bytes, so the reader has to exit
  // with an error.
  EXPECT_NE(test_support::RunCapturingOutput("python3 '" + checker + "' fidlst '" + dir.File("bad") + "'", &output), 0);
}

TEST(FidGeneration, TenthsOfASecondNeverZero) {
  host::FakeClock clock;
  // The stamps are compared between separate calls below, which needs a clock that stands still.
  host::ScopedClock scoped(&clock);
  clock.SetWall(1700000000, 250000);
  // The stamp is the count of tenths modulo 2^32.
  EXPECT_EQ(NextFidGeneration32(), static_cast<uint32_t>(17000000002ull));
  EXPECT_EQ(NextFidGeneration24(), static_cast<uint32_t>(17000000002ull) & 0xFFFFFF);
  EXPECT_EQ(OmfsFidList().NextGeneration(), NextFidGeneration32());
  EXPECT_EQ(FidlstFidList().NextGeneration(), NextFidGeneration24());
  clock.SetWall(0, 50000);
  // 50000 us is less than a tenth, so the count is 0 and is replaced by 1.
  EXPECT_EQ(NextFidGeneration32(), 1u);
  EXPECT_EQ(NextFidGeneration24(), 1u);
  clock.SetWall(1677721, 600000);  // tenths = 16777216 = 0x1000000: low 24 bits zero
  // The 32-bit stamp is nonzero at this time, so this case reaches the second zero check, the one
  // after the mask.
  EXPECT_EQ(NextFidGeneration24(), 1u);
}

}  // namespace
}  // namespace ostak

// Tests of the SCSI command kinds: CDB bytes, the stream fill of a WRITE BUFFER block, the
// sense evaluation and the reply readers.
#include "transport/scsi/scsi_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "host/msc_protocol.h"

namespace ostak {
namespace {

// Needs a valid command, since the vector is built straight from the CDB pointer.
std::vector<uint8_t> CdbOf(const ScsiCommand& c) { return std::vector<uint8_t>(c.Cdb(), c.Cdb() + c.CdbLength()); }

// Compares each kind's complete CDB, so a stray byte in a position that must stay 0 fails as well
// as a wrong field.
TEST(ScsiCommandTest, KindsBuildTheirCdbLengthsAndDirections) {
  struct Case {
    const char* name;
    std::unique_ptr<ScsiCommand> command;
    std::vector<uint8_t> cdb;
    uint32_t data_length;
    uint8_t direction;
  };
  // Built ahead of the table because SetBlockNumber is not part of the base class, and the table
  // holds only base pointers. The index 0x7F012345 must show up as 01 23 45 in CDB bytes 3-5.
  auto write_buffer = std::make_unique<ScsiWriteBuffer>(2);
  write_buffer->SetBlockNumber(0x7F012345);  // only the low 24 bits count
  Case cases[] = {
      {"inquiry", std::make_unique<ScsiInquiry>(), {0x12, 0, 0, 0, 96, 0}, 96, ScsiCommand::kDirectionIn},
      {"page 80", std::make_unique<ScsiVpdPage>(0x80), {0x12, 1, 0x80, 0, 96, 0}, 96, ScsiCommand::kDirectionIn},
      {"page C0", std::make_unique<ScsiVpdPage>(0xC0), {0x12, 1, 0xC0, 0, 96, 0}, 96, ScsiCommand::kDirectionIn},
      {"page C1", std::make_unique<ScsiVpdPage>(0xC1), {0x12, 1, 0xC1, 0, 96, 0}, 96, ScsiCommand::kDirectionIn},
      {"write buffer",
       std::move(write_buffer),
       {0x3B, 0x05, 2, 0x01, 0x23, 0x45, 0, 0, 0, 0},
       8192,
       ScsiCommand::kDirectionOut},
      {"clock",
       std::make_unique<ScsiClockCommand>(0x11223344, 0xA0B0C0D0),
       {0xD1, 0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0},
       0,
       ScsiCommand::kDirectionOut},
      {"player reply",
       std::make_unique<ScsiPlayerCommand>(138, 0x01020304, 0x05060708, 124, 124),
       {0xD0, 124, 0, 0, 0, 138, 1, 2, 3, 4, 5, 6, 7, 8},
       124,
       ScsiCommand::kDirectionIn},
      {"player out, length cut to 8 bits",
       std::make_unique<ScsiPlayerCommand>(142, 5, 9, 0, 0x160),
       {0xD0, 0, 0, 0, 0, 142, 0, 0, 0, 5, 0, 0, 0, 9},
       0x60,
       ScsiCommand::kDirectionOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An assertion rather than an expectation, because the next lines read through the buffer
    // pointers.
    ASSERT_TRUE(c.command->IsValid());
    EXPECT_EQ(CdbOf(*c.command), c.cdb);
    EXPECT_EQ(c.command->SenseLength(), 18);
    EXPECT_EQ(c.command->DataLength(), c.data_length);
    EXPECT_EQ(c.command->Direction(), c.direction);
    // The sense area has to start at zero, as that is what the evaluation counts as success when
    // the device reports nothing.
    for (uint32_t i = 0; i < c.command->SenseLength(); ++i) ASSERT_EQ(c.command->Sense()[i], 0);
  }
}

// Only bytes 0 and 2 vary. The pair 0x70 and 0x00 gets past the all-zero shortcut and so tests the
// key branch for success.
TEST(ScsiCommandTest, SenseEvaluation) {
  struct Case {
    uint8_t byte0, key;
    HRESULT expected;
  } cases[] = {
      {0x00, 0x00, S_OK},       // all zero
      {0x70, 0x00, S_OK},       // no sense
      {0x70, 0x05, E_NOTIMPL},  // illegal request
      {0xF0, 0x05, E_NOTIMPL},  // the valid bit does not matter
      {0x70, 0x02, E_FAIL},     // not ready
      {0x70, 0x03, E_FAIL},     // medium error
      {0x70, 0xF5, E_NOTIMPL},  // only the low four bits are the key
  };
  for (const Case& c : cases) {
    uint8_t sense[18] = {};
    sense[0] = c.byte0;
    sense[2] = c.key;
    // The casts make the stream print numbers; a uint8_t would come out as a character.
    EXPECT_EQ(EvaluateSenseBytes(sense), c.expected) << std::hex << int(c.byte0) << " " << int(c.key);
  }
}

// Copies without any bounds check, so offset + n must stay inside the data area of a valid
// command.
void PutData(ScsiCommand& c, size_t offset, const void* bytes, size_t n) { std::memcpy(c.Data() + offset, bytes, n); }

TEST(ScsiCommandTest, InquiryTextsAreTrimmedAndCutAtNul) {
  struct Case {
    // Must supply exactly 8 bytes, NULs included. The literal starting with \xFF is split because
    // the letters A, B and C behind it would otherwise be read as further hex digits.
    const char* field;  // 8 bytes of the vendor field
    std::string expected;
  } cases[] = {
      {"  ABC\t  ", "ABC"},
      {"        ", ""},
      {"\t\t\t\t\t\t\t\t", ""},
      {"AB\0CD   ", "AB"},
      {"A B     ", "A B"},
      {"\xFF"
       "ABC    ",
       "\xEF\xBF\xBD"
       "ABC"},  // malformed UTF-8 is replaced
  };
  for (const Case& c : cases) {
    ScsiInquiry inquiry;
    // The count is fixed at 8 because a string length would stop at the embedded NUL and leave out
    // the bytes behind it.
    PutData(inquiry, 8, c.field, 8);
    EXPECT_EQ(inquiry.GetVendorText(), c.expected);
  }
  ScsiInquiry inquiry;
  // The 29 bytes run across the neighbouring fields: 8 for the vendor, 16 for the product, 4 for
  // the revision, and the X lands on byte 36, the first of the identity field. A reader that took
  // one byte too many would show it.
  PutData(inquiry, 8, "VENDOR  PRODUCT NAME    1.0 X", 29);
  EXPECT_EQ(inquiry.GetVendorText(), "VENDOR");
  EXPECT_EQ(inquiry.GetProductText(), "PRODUCT NAME");
  EXPECT_EQ(inquiry.GetRevisionText(), "1.0");
  // The size is 20 although only one of these bytes was set, because the raw field is not cut at a
  // NUL.
  EXPECT_EQ(inquiry.GetIdentityField().size(), 20u);
}

TEST(ScsiCommandTest, UnitSerialLengthIsClampedToThePage) {
  ScsiVpdPage page(0x80);
  // The fresh page is all zeros, so the reported length is 0.
  EXPECT_EQ(page.GetUnitSerial(), "");  // byte 3 = 0
  page.Data()[3] = 3;
  PutData(page, 4, "A\0C", 3);
  EXPECT_EQ(page.GetUnitSerial(), std::string("A\0C", 3));  // raw, not cut at NUL
  page.Data()[3] = 0xFF;                                    // the device claims more than the 96-byte page holds
  // 96 bytes minus the 4 in front of the serial leave 92.
  EXPECT_EQ(page.GetUnitSerial().size(), 92u);
}

// A stream that plays back a script of read answers.
class ScriptedStream : public IDataStream {
 public:
  struct Step {
    HRESULT answer;
    std::string bytes;
    // UINT32_MAX stands for "report what was copied"; another value lets a step lie about its
    // count.
    uint32_t claimed = UINT32_MAX;  // count reported; default: bytes.size()
  };
  explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    ++reads;
    // A used-up script acts like the end of a stream, so a case needs no closing step: a single
    // "abc" gives 3 bytes and then S_FALSE.
    if (steps_.empty()) {
      *count = 0;
      return S_FALSE;
    }
    // Copied before pop_front, which destroys the element that front() refers to.
    Step s = steps_.front();
    steps_.pop_front();
    // Never writes more than was asked for, even when the step claims more. Bytes of a step that
    // do not fit are dropped, not kept for the next read.
    const size_t n = std::min<size_t>(s.bytes.size(), length);
    std::memcpy(dst, s.bytes.data(), n);
    *count = s.claimed == UINT32_MAX ? static_cast<uint32_t>(n) : s.claimed;
    return s.answer;
  }
  // The fill only reads, so writing is refused.
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  int reads = 0;

 private:
  std::deque<Step> steps_;
};

// Covers every way out of the fill: a full area, a non-zero answer with or without bytes, a
// failure and the stall limit. The 20 empty steps exceed the 16 tolerated, so that case ends with
// E_FAIL before the script runs out.
TEST(ScsiCommandTest, FillFromStream) {
  // The filler must not be 0, because the check at the end tells data from padding by that.
  const std::string full(8192, 'x');
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Step> steps;
    HRESULT answer;
    uint32_t count;
  } cases[] = {
      {"one full read", {{S_OK, full}}, S_OK, 8192},
      {"short reads add up", {{S_OK, std::string(5000, 'x')}, {S_OK, std::string(3192, 'x')}}, S_OK, 8192},
      {"end with a last run", {{S_OK, "abc"}, {S_FALSE, "de"}}, S_FALSE, 5},
      {"end after a run", {{S_OK, "abc"}}, S_FALSE, 3},
      {"nothing at all", {}, S_FALSE, 0},
      {"failure passed on at once", {{S_OK, "abc"}, {E_ACCESSDENIED, ""}}, E_ACCESSDENIED, 3},
      {"a count beyond the area is not believed", {{S_OK, full, 9000}}, S_OK, 8192},
      {"stalls then data", {{S_OK, ""}, {S_OK, ""}, {S_OK, full}}, S_OK, 8192},
      {"a stream that keeps stalling fails", std::deque<ScriptedStream::Step>(20, {S_OK, ""}), E_FAIL, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScsiWriteBuffer command(0);
    // Without this the area would still be zero from the constructor, and missing padding would go
    // unnoticed.
    std::memset(command.Data(), 0xEE, command.DataLength());  // stale bytes of a previous block
    ScriptedStream stream(c.steps);
    // An odd starting value proves that the count is written even when the result is 0.
    uint32_t count = 12345;
    EXPECT_EQ(command.FillFromStream(&stream, &count), c.answer);
    EXPECT_EQ(count, c.count);
    // S_FALSE counts as success here, so a short fill is checked for padding too. After a failure
    // the area is not padded, and its content is left unchecked.
    if (Succeeded(c.answer)) {
      for (uint32_t i = c.count; i < 8192; ++i) ASSERT_EQ(command.Data()[i], 0) << i;  // padding
      for (uint32_t i = 0; i < c.count; ++i) ASSERT_NE(command.Data()[i], 0) << i;
    }
  }
}

// No command is executed; each block writes a reply straight into the data area and lets one
// reader parse it. The non-zero markers make these data-in commands.
TEST(ScsiCommandTest, ReplyReaders) {
  namespace msc = host::msc;
  {
    ScsiPlayerCommand counter(140, 0, 0, 4, 4);
    // 0xE10 is 3600, which is 60 minutes.
    msc::StoreBe32(counter.Data(), 0xE10);
    EXPECT_EQ(counter.ReadCounterMinutes(), 60u);
  }
  {
    ScsiPlayerCommand words(128, 0, 0, 16, 16);
    const uint32_t v[] = {1, 2, 0, 4};
    for (int i = 0; i < 4; ++i) msc::StoreBe32(words.Data() + 4 * i, v[i]);
    // The entry already present shows that words are appended and the list is not cleared. The 4
    // behind the zero must not appear.
    std::vector<uint32_t> list{99};
    EXPECT_EQ(words.ReadWordList(&list), S_OK);
    EXPECT_EQ(list, (std::vector<uint32_t>{99, 1, 2}));
  }
  {
    ScsiPlayerCommand battery(147, 0, 0, 32, 32);
    // Bits 0 and 2 announce temperature and current. The voltage word is filled in below with its
    // bit clear, so the field must stay absent.
    battery.Data()[3] = 0x05;
    msc::StoreBe32(battery.Data() + 4, 31);
    msc::StoreBe32(battery.Data() + 8, 4100);
    // Sent as the two's complement pattern FF FF FF 06, which the reader has to turn back into a
    // negative number.
    msc::StoreBe32(battery.Data() + 12, static_cast<uint32_t>(-250));
    AttributeBagHolder holder;
    EXPECT_EQ(battery.ReadBatteryTelemetry(&holder), S_OK);
    EXPECT_EQ(holder.GetInt("temperature"), 31);
    EXPECT_EQ(holder->FindField("voltage"), -1);
    EXPECT_EQ(holder.GetInt("instantaneous_current"), -250);
  }
  {
    ScsiPlayerCommand buttons(144, 0, 0, 12, 12);
    // Three different values, so that two readers with exchanged offsets would be caught.
    for (int i = 0; i < 3; ++i) msc::StoreBe32(buttons.Data() + 4 * i, 10 + i);
    AttributeBagHolder holder;
    EXPECT_EQ(buttons.ReadButtons(&holder), S_OK);
    EXPECT_EQ(holder.GetInt("buttons"), 10);
    EXPECT_EQ(holder.GetInt("rotary_clockwise"), 11);
    EXPECT_EQ(holder.GetInt("rotary_anticlockwise"), 12);
  }
}

TEST(ScsiCommandTest, IdentifyBlockSwapsTextWordsAndConvertsLatin1) {
  ScsiPlayerCommand disk(138, 0, 0, 124, 124);
  uint8_t* d = disk.Data();
  // Text words arrive with their two bytes swapped.
  const auto put_swapped = [&](size_t word, const std::string& text) {
    // Works in whole pairs and would drop an odd last character, so the texts passed in have an
    // even length. "SN" is stored as N, S.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      d[2 * word + i] = static_cast<uint8_t>(text[i + 1]);
      d[2 * word + i + 1] = static_cast<uint8_t>(text[i]);
    }
  };
  put_swapped(10, "SN12  ");
  put_swapped(23, "V1.2");
  // The text has 9 characters; the length of 10 takes in the terminating NUL and completes the
  // last pair.
  put_swapped(27, std::string("Caf\xE9 disk", 10));
  // The sector count lies least significant byte first and outside the swapped words.
  d[120] = 0x78, d[121] = 0x56, d[122] = 0x34, d[123] = 0x12;
  AttributeBagHolder holder;
  // An entry from before the parse, to show that the holder is reset and not merely added to.
  holder.SetString("stale", "x");
  EXPECT_EQ(disk.ParseIdentifyBlock(&holder), S_OK);
  EXPECT_EQ(holder.GetString("serial"), "SN12  ");  // blanks kept, cut at the first NUL
  EXPECT_EQ(holder.GetString("firmware_version"), "V1.2");
  // The Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9, and the text ends at the NUL put behind
  // it.
  EXPECT_EQ(holder.GetString("model"), "Caf\xC3\xA9 disk");
  EXPECT_EQ(holder.GetInt("sector_count"), 0x12345678);
  EXPECT_EQ(holder->FindField("stale"), -1);  // the bag was emptied first
}

}  // namespace
}  // namespace ostak

// Tests of the player description: the identity and signature checks, the page 0xC0 fields
// with the defaults of absent extended fields, and the drive record helpers.
#include "transport/scsi/msc_description.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/msc_protocol.h"
#include "transport/scsi/scsi_command.h"

namespace ostak {
namespace {

namespace msc = host::msc;

// Takes ints so that values above 0x7F can be listed without a narrowing error, and builds the
// string byte by byte so that embedded zeros are kept; a string made from a literal would end at
// the first one.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(MscDescriptionTest, IdentityField) {
  // The length is passed explicitly because the constant is a byte array and not a terminated
  // string.
  const std::string constant(reinterpret_cast<const char*>(msc::kIdentityConstant), 12);
  std::string wrong = constant;
  // Changes a single bit of the last byte, so a check that compared fewer than all 12 bytes would
  // accept it and fail the test.
  wrong[11] ^= 1;
  // The lone 1 ends the high half, which makes swapped halves or a wrong byte order visible in the
  // expected 0x0000000102030405.
  const std::string id = Bytes({0, 0, 0, 1, 2, 3, 4, 5});
  struct Case {
    std::string field;
    bool valid;
    uint64_t identity;
  } cases[] = {
      {id + constant, true, 0x0000000102030405ull},
      {Bytes({0xFF, 0, 0, 0, 0, 0, 0, 1}) + constant, true, 0xFF00000000000001ull},  // unsigned
      {id + wrong, false, 0},
      {id + constant.substr(0, 11), false, 0},  // 19 bytes
      {id + constant + "x", false, 0},          // 21 bytes
      {"", false, 0},
  };
  // Rejected fields must also answer identity 0, so a partly parsed value may not leak out of a
  // failed check.
  for (const Case& c : cases) {
    const auto [valid, identity] = CheckIdentityField(c.field);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(identity, c.identity);
  }
  MscDeviceDescription d;
  d.SetIdentity(0x0000000102030405ull);
  EXPECT_EQ(d.FormatIdentity(), "0000000102030405");
}

// The rows sit on both edges of the printable range: space (0x20) and tilde (0x7E) stay text,
// while 0x1F and 0x7F turn the whole serial into hexadecimal, the printable 'A' beside it
// included.
TEST(MscDescriptionTest, HexEncodeAndRoot) {
  struct Case {
    std::string serial;
    std::string text;
  } cases[] = {
      {"ABC", "ABC"}, {Bytes({0x41, 0x00, 0xFF}), "4100FF"}, {"", ""},
      {" ~", " ~"},   {Bytes({0x41, 0x7F}), "417F"},         {Bytes({0x1F}), "1F"},
  };
  for (const Case& c : cases) EXPECT_EQ(MscDriveRecord('E', c.serial).HexEncode(), c.text);
  EXPECT_EQ(MscDriveRecord('G', "s").FormatDriveRoot(), "G:\\");
  // The constructor without a letter leaves the other members at their defaults, and the flag's
  // default is 1, not 0.
  const MscDriveRecord fresh("s");
  EXPECT_EQ(fresh.GetLetter(), 0);
  EXPECT_EQ(fresh.GetStorageType(), 0u);
  EXPECT_EQ(fresh.GetSecondName(), "");
  EXPECT_EQ(fresh.GetFlag(), 1);
}

// Builds the INQUIRY data and page 0xC0 of a player into executed-looking commands.
struct Pages {
  ScsiInquiry inquiry;
  ScsiVpdPage page{msc::kVpdPlayerPage};
  Pages(uint32_t capabilities, uint32_t presence) {
    // 28 bytes from offset 8: vendor in 8, product in 16 and revision in 4, the first two padded
    // with spaces that the expected texts no longer have.
    std::memcpy(inquiry.Data() + 8, "ACME    X17 PLAYER      1.02", 28);
    uint8_t* p = page.Data();
    msc::StorePageSignature(p);
    msc::StoreBe32(p + 8, 0x7100);
    msc::StoreBe32(p + 12, 0x0102);
    msc::StoreBe32(p + 16, 0x0203);
    // The capability word and the presence mask vary from case to case; the other numbers stay
    // fixed.
    msc::StoreBe32(p + 20, capabilities);
    msc::StoreBe32(p + 24, 0x1F);
    msc::StoreBe32(p + 28, presence);
    // From here on the extended fields are filled in whatever the mask says, so a default in the
    // result proves that Fill ignored the value and not that the page lacked it.
    msc::StoreBe32(p + 32, 0x1234);
    msc::StoreBe32(p + 36, 7);
    std::memcpy(p + 40, "RIO", 3);
    msc::StoreBe32(p + 44, 5);
    msc::StoreBe32(p + 48, 3);
    msc::StoreBe16(p + 52, 176);
    msc::StoreBe16(p + 54, 132);
  }
};

// Mask 0x21 selects just the vendor id (0x01) and the image size (0x20), which shows that each
// field follows its own bit. The last row sets bit 30 with an empty mask and still expects the
// defaults.
TEST(MscDescriptionTest, ExtendedFieldsNeedBit30AndTheirPresenceBit) {
  struct Case {
    const char* name;
    uint32_t capabilities, presence;
    uint32_t vendor, hwrev, klass, formats, width, height;
    std::string prefix;
  } cases[] = {
      {"bit 30 clear", 0x00000011, 0x3F, 0x045A, 0, 0, 0, 0, 0, ""},
      {"bit 30, mask 0x21", 0x40000011, 0x21, 0x1234, 0, 0, 0, 176, 132, ""},
      {"bit 30, all", 0x40000011, 0x3F, 0x1234, 7, 5, 3, 176, 132, "RIO"},
      {"recovery, bit 30, none", 0xC0000000, 0, 0x045A, 0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pages pages(c.capabilities, c.presence);
    MscDeviceDescription d;
    // The identity is handed over by the caller; the INQUIRY data built here has no identity
    // field, and Fill does not look for one.
    d.Fill('E', 42, pages.inquiry, pages.page, MscDriveRecord('E', "SER"));
    EXPECT_EQ(d.GetMainLetter(), 'E');
    // Stops the test on a wrong size, because the next line indexes the first drive.
    ASSERT_EQ(d.GetDrives().size(), 1u);
    EXPECT_EQ(d.GetDrives()[0].GetName(), "SER");
    EXPECT_EQ(d.GetVendor(), "ACME");
    EXPECT_EQ(d.GetProduct(), "X17 PLAYER");
    EXPECT_EQ(d.GetRevision(), "1.02");
    EXPECT_EQ(d.GetIdentity(), 42u);
    EXPECT_EQ(d.GetProductId(), 0x7100u);
    EXPECT_EQ(d.GetFirmwareVersion(), 0x0102u);
    EXPECT_EQ(d.GetBootVersion(), 0x0203u);
    EXPECT_EQ(d.GetCapabilities(), c.capabilities);
    EXPECT_EQ(d.GetCodecMask(), 0x1Fu);
    EXPECT_EQ(d.GetUsbVendorId(), c.vendor);
    EXPECT_EQ(d.GetHardwareRevision(), c.hwrev);
    EXPECT_EQ(d.GetNamingPrefix(), c.prefix);
    EXPECT_EQ(d.GetNamingClass(), c.klass);
    EXPECT_EQ(d.GetImageFormats(), c.formats);
    EXPECT_EQ(d.GetPreferredImageWidth(), c.width);
    EXPECT_EQ(d.GetPreferredImageHeight(), c.height);
  }
}

TEST(MscDescriptionTest, PageSignatureAndStoragePage) {
  ScsiVpdPage page(msc::kVpdStoragePage);
  // A new page has no signature yet, so the check must refuse it before the signature is stored.
  EXPECT_FALSE(CheckPageSignature(page));
  msc::StorePageSignature(page.Data());
  EXPECT_TRUE(CheckPageSignature(page));
  msc::StoreBe32(page.Data() + 8, 2);
  std::memcpy(page.Data() + 12, "Internal  ", 10);  // not trimmed
  EXPECT_EQ(page.GetStorageType(), 2u);
  EXPECT_EQ(page.GetStorageName(), "Internal  ");
  // Fills bytes 12 to 35 completely, so the length of the name can come only from the field's
  // size.
  std::memset(page.Data() + 12, 'N', 24);  // no NUL inside the field: cut at its end
  EXPECT_EQ(page.GetStorageName(), std::string(24, 'N'));
}

}  // namespace
}  // namespace ostak

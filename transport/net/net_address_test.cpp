// Tests of the address texts, the key=value codec and the discovery registry.
#include "transport/net/net_address.h"

#include <gtest/gtest.h>

#include "host/clock.h"
#include "transport/net/discovery_registry.h"
#include "transport/net/key_value_text.h"

namespace ostak {
namespace {

// The two octet checks pin the byte order: the first octet, 10, sits in the lowest byte and the
// last, 7, in the highest.
TEST(NetAddress, ParsesAndFormatsTheAddressText) {
  NetAddress a;
  ASSERT_TRUE(ParseHttpAddress("http://10.0.0.7:8080/", &a));
  EXPECT_EQ(a.address & 0xFF, 10u);
  EXPECT_EQ((a.address >> 24) & 0xFF, 7u);
  EXPECT_EQ(a, NetAddress::FromOctets(10, 0, 0, 7, 8080));
  EXPECT_EQ(a.ToDottedString(), "10.0.0.7");
  EXPECT_EQ(FormatHttpUrl(a), "http://10.0.0.7:8080/");
  // The largest value of each field is still accepted, and the text after the closing slash is
  // ignored.
  ASSERT_TRUE(ParseHttpAddress("http://255.255.255.255:65535/path", &a));
  EXPECT_EQ(a.address, 0xFFFFFFFFu);
  EXPECT_EQ(a.port, 65535);

  const char* refused[] = {
      "http://10.0.0.7/",        // no port
      "http://10.0.0.7:8080",    // no closing slash
      "http://256.0.0.7:80/",    // octet above 255
      "http://10.0.0.1000:80/",  // octet above 255
      "http://10.0.0.7:65536/",  // port above 65535
      "http://10.0.0:80/",       // three octets
      "http://-1.0.0.7:80/",     // signs are not digits
      "http:// 10.0.0.7:80/",    // nor are spaces
      "https://10.0.0.7:80/",   "",
  };
  for (const char* text : refused) {
    // Starts from a non-zero address, so the comparison with NetAddress{} proves that a refusal
    // resets it.
    a = NetAddress::FromOctets(1, 2, 3, 4, 5);
    EXPECT_FALSE(ParseHttpAddress(text, &a)) << text;
    EXPECT_EQ(a, NetAddress{}) << text;
  }
}

TEST(KeyValueText, EscapesEveryByteThatWouldBreakALineAndReadsItBack) {
  EXPECT_EQ(EscapeKeyValue("a\n\"b"), "a\\n\\x22b");
  // The explicit length of 5 is needed because the text begins with a NUL, where a plain literal
  // would end. 0xE9 comes through unescaped.
  EXPECT_EQ(EscapeKeyValue(std::string("\0\t\x7F\\\xE9", 5)), "\\x00\\x09\\x7F\\\\\xE9");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(UnescapeKeyValue(EscapeKeyValue(all)), all);
  // In order: a lower-case and an upper-case hexadecimal escape, an unknown escape that keeps its
  // "q", an "\x" without digits that keeps its "x", and a lone backslash that vanishes.
  EXPECT_EQ(UnescapeKeyValue("\\x4a\\x4B\\q\\xZZ\\"), "JKqxZZ");

  // The second value ends in two NULs, so the round trip also shows that values are not cut at a
  // NUL.
  KeyValueMap m{{"title", "line one\nline \"two\""}, {"playlist", std::string("\x20\x01\0\0", 4)}};
  KeyValueMap back;
  ParseKeyValueText(WriteKeyValueText(m), &back);
  EXPECT_EQ(back, m);
}

TEST(KeyValueText, ParsingSplitsAtTheFirstEqualsAndSkipsIncompleteLines) {
  KeyValueMap m;
  // Of the six lines two entries remain.
  ParseKeyValueText("a=b=c\nnoequals\n=value\nempty=\nk=first\nk=second\n", &m);
  EXPECT_EQ(m, (KeyValueMap{{"a", "b=c"}, {"k", "first"}}));
}

TEST(DiscoveryRegistry, ListsLiveEntriesInKeyOrder) {
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  // The clock is fixed at 1000 s, which puts entry "a" exactly on the boundary between live and
  // expired.
  clock.SetWall(1000, 0);
  DiscoveryRegistry r;
  r.Announce("urn:ostak-com:protocol2", "b", "http://10.0.0.2:80/", TimeValue{2000, 0});
  r.Announce("urn:ostak-com:protocol2", "a", "http://10.0.0.1:80/", TimeValue{1000, 0});  // expires now
  r.Announce("urn:ostak-com:protocol2", "c", "http://10.0.0.3:80/", TimeValue{999, 0});   // expired
  r.Announce("other", "a", "http://10.0.0.9:80/", TimeValue{2000, 0});
  // The old element must be gone afterwards, since the call replaces the list's contents.
  std::vector<std::string> urls{"stale"};
  r.ListLiveEntries("urn:ostak-com:protocol2", &urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://10.0.0.1:80/", "http://10.0.0.2:80/"}));
  EXPECT_TRUE(r.HasLiveEntry("urn:ostak-com:protocol2", "http://10.0.0.2:80/"));
  // The same entry was listed above: at the exact expiry time the list still includes it, while
  // this check no longer does.
  EXPECT_FALSE(r.HasLiveEntry("urn:ostak-com:protocol2", "http://10.0.0.1:80/"));  // not later than now
  // This URL is announced, but under the service "other".
  EXPECT_FALSE(r.HasLiveEntry("urn:ostak-com:protocol2", "http://10.0.0.9:80/"));

  // Without an instance the process-wide calls find nothing.
  EXPECT_FALSE(IsDeviceAnnounced("urn:ostak-com:protocol2", "http://10.0.0.2:80/"));
  ListAnnouncedDevices("urn:ostak-com:protocol2", &urls);
  EXPECT_TRUE(urls.empty());
  SetDiscoveryRegistry(&r);
  EXPECT_TRUE(IsDeviceAnnounced("urn:ostak-com:protocol2", "http://10.0.0.2:80/"));
  // The registry is a local variable, so it has to be uninstalled before the test ends and
  // destroys it.
  SetDiscoveryRegistry(nullptr);
}

}  // namespace
}  // namespace ostak

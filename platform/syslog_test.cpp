// Tests of the syslog, the control bits and the shell commands: routing by the ":c", ":f" and
// ":s" masks, record layout and payload forms (0xFF bytes and "%n" included), ring eviction and
// fill level across a wrap, the buffer hand-over, shell lines, the commands' options and texts,
// and the client calls finding a re-created platform.
#include "platform/syslog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/clock.h"
#include "platform/control_bits.h"
#include "platform/platform.h"
#include "platform/shell_options.h"
#include "platform/time_service.h"

namespace ostak::platform {
namespace {

// Checks the log from the outside, comparing the exact record bytes and shell text it produces.
// The fixture holds the wall time still, sends the shell output of both the log and the control
// bits to one string, and reads the ring back by taking it over, so each readback also empties the
// log for the next step. Payload forms are checked through a variadic wrapper around the static
// formatter, with no log object. Commands are driven with argument lists and judged by return
// value and printed text. The client test uses the platform singleton instead and restores the
// default options at its end.
std::string Payload(bool compact, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = ISysLog::FormatPayload(format, ap, compact);
  va_end(ap);
  return s;
}

class SysLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No tick thread runs and no fixture test calls Tick, so the wall time set next does not move
    // during a test.
    time_.Start(false);
    // This is 14 November 2023, 22:13:20.250 UTC; the extra 250 ms make the millisecond field of a
    // record nonzero.
    time_.SetTime(1700000000ull * 1000000000ull + 250000000ull);
    log_.SetOutput([this](const std::string& s) { shell_ += s; });
    bits_.SetOutput([this](const std::string& s) { shell_ += s; });
  }
  // The records now in the buffer, as (code, payload) pairs; the buffer is handed over.
  std::vector<std::pair<uint32_t, std::string>> Records(uint32_t* evicted = nullptr) {
    // The two pieces are joined before parsing because a record may continue from the end of the
    // ring to its start.
    const uint8_t *a, *b;
    size_t na, nb;
    uint32_t reserved;
    log_.TakeBuffer(&a, &na, &b, &nb, &reserved, evicted);
    std::string bytes(reinterpret_cast<const char*>(a), na);
    bytes.append(reinterpret_cast<const char*>(b), nb);
    std::vector<std::pair<uint32_t, std::string>> out;
    // A record starts with a 12-byte big-endian header: code at 0, seconds at 4, milliseconds in
    // the top ten bits of the halfword at 8, payload length at 10. The loop ends when less than a
    // header is left.
    for (size_t at = 0; at + 12 <= bytes.size();) {
      auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
      const uint32_t code = (u8(0) << 24) | (u8(1) << 16) | (u8(2) << 8) | u8(3);
      const size_t n = (u8(10) << 8) | u8(11);
      // The low two bits of byte 9 must read 2 in every record.
      EXPECT_EQ(u8(9) & 3, 2);
      out.emplace_back(code, bytes.substr(at + 12, n));
      // The length field counts the payload without padding, while the next record starts on a
      // multiple of four: 89 bytes of payload take 92, so the step is 104.
      at += 12 + ((n + 3) & ~size_t{3});
    }
    return out;
  }
  // Taking a member pointer lets one helper drive both commands; clearing the text first means
  // shell_ then holds this command's output alone.
  int Run(int (ISysLog::*cmd)(int, const char* const*), std::vector<const char*> args) {
    shell_.clear();
    return (log_.*cmd)(static_cast<int>(args.size()), args.data());
  }
  int Debug(std::vector<const char*> args) {
    shell_.clear();
    return bits_.DebugCommand(static_cast<int>(args.size()), args.data());
  }

  // The fake clock must come before the time service and the log: members are built in this order
  // and destroyed in reverse, so it is in place for their whole life.
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IControlBits bits_;
  ISysLog log_{&time_, &bits_};
  std::string shell_;
};

TEST(SysLogPayload, CompactFormKeepsOnlyValuesAndEveryByteOfThem) {
  // The expected literal is split after the NUL because "\07" would be read as one octal escape,
  // and the length is given because the payload contains NULs.
  EXPECT_EQ(Payload(true, "%s and %d", "x", 7), std::string("x\0"
                                                            "7\0",
                                                            4));
  EXPECT_EQ(Payload(false, "%s and %d%%", "x", 7), std::string("x and 7%\0", 9));
  // Bytes above 0x7F must pass through unchanged: two bytes and a NUL, then "ff" and a NUL, make
  // 6.
  EXPECT_EQ(Payload(true, "%s|%02x", "\xff\xfe", 0xff), std::string("\xff\xfe\0ff\0", 6));
  int n = 0;
  // If "%n" did not consume its pointer, the "%s" after it would take &n instead of "e".
  EXPECT_EQ(Payload(false, "ab%ncd%s", &n, "e"), std::string("abcde\0", 6));
  EXPECT_EQ(n, 0);  // "%n" never writes
  // 2.25 is exactly halfway, so one decimal rounds to the even 2.2; "%*d" takes 4 as its width and
  // 9 as its value. With the final NUL this makes 24 bytes.
  EXPECT_EQ(Payload(false, "%I64x %lld %5.1f %*d", 0x123456789ull, -5ll, 2.25, 4, 9),
            std::string("123456789 -5   2.2    9\0", 24));
  EXPECT_EQ(Payload(false, "%64s", "r").size(), 65u);
  // The limit applies to the whole payload: 2000 characters come out as 1008 bytes.
  EXPECT_EQ(Payload(false, "%s", std::string(2000, 'a').c_str()).size(), kLogMaxPayload);
}

// The messages are logged twice because checking the raw header takes the first batch out of the
// log.
TEST_F(SysLogTest, RecordsCarryCodeTimeAndPayload) {
  ASSERT_EQ(log_.Log(nullptr, 0, kLogToBuffer, 0x00820001, "%s %d", "x", 7), kOk);
  ASSERT_EQ(log_.Log(nullptr, 0, kLogToBuffer | kLogFullText, 0x00820002, "%s %d", "x", 7), kOk);
  ASSERT_EQ(log_.Log(nullptr, 0, kLogToBuffer, 0, "plain"), kOk);
  const uint8_t *a, *b;
  size_t na, nb;
  log_.TakeBuffer(&a, &na, &b, &nb, nullptr, nullptr);
  // A whole header in the first piece is needed before its bytes are indexed directly.
  ASSERT_GE(na, 12u);
  EXPECT_EQ((a[4] << 24) | (a[5] << 16) | (a[6] << 8) | a[7], 1700000000);
  EXPECT_EQ(((a[8] << 8) | a[9]) >> 6, 250);  // milliseconds
  EXPECT_TRUE(shell_.empty());
  log_.Log(nullptr, 0, kLogToBuffer, 0x00820001, "%s %d", "x", 7);
  log_.Log(nullptr, 0, kLogToBuffer | kLogFullText, 0x00820002, "%s %d", "x", 7);
  log_.Log(nullptr, 0, kLogToBuffer, 0, "plain");
  // The four messages cover the choice of form: a nonzero code gives compact, kLogFullText
  // overrides that, code 0 gives full text, and kLogCompact overrides that.
  log_.Log(nullptr, 0, kLogToBuffer | kLogCompact, 0, "v=%u", 3u);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], std::make_pair(0x00820001u, std::string("x\0"
                                                             "7\0",
                                                             4)));
  EXPECT_EQ(recs[1], std::make_pair(0x00820002u, std::string("x 7\0", 4)));
  EXPECT_EQ(recs[2], std::make_pair(0u, std::string("plain\0", 6)));
  EXPECT_EQ(recs[3], std::make_pair(0u, std::string("3\0", 2)));
}

TEST_F(SysLogTest, RingEvictsTheOldestAndFillLevelHoldsAcrossAWrap) {
  EXPECT_EQ(log_.FillPercent(), 0u);
  const std::string text(88, 'm');  // 89-byte payload: 104-byte records
  for (int i = 0; i < 19; ++i) log_.Log(nullptr, 0, kLogToBuffer, 0, "%s", text.c_str());
  // 19 records hold 1976 bytes, and 197600 / 2048 is 96 in whole percent.
  EXPECT_EQ(log_.FillPercent(), 19u * 104 * 100 / 2048);
  log_.Log(nullptr, 0, kLogToBuffer, 0, "%s", text.c_str());  // 1976 + 104 > 2048: one goes
  // This one evicts a record as well, so 19 are still held but two have been lost.
  log_.Log(nullptr, 0, kLogToBuffer, 0, "%s", text.c_str());
  // The data now wraps; the fill level still counts the bytes held.
  EXPECT_EQ(log_.FillPercent(), 19u * 104 * 100 / 2048);
  uint32_t evicted = 0;
  const auto recs = Records(&evicted);
  EXPECT_EQ(evicted, 2u);
  EXPECT_EQ(recs.size(), 19u);
  EXPECT_EQ(log_.FillPercent(), 0u);  // the other area is current and empty
  EXPECT_TRUE(Records().empty());
}

TEST_F(SysLogTest, ControlBitsRouteMessagesByName) {
  // Undefined ":c": the caller's flags stand.
  log_.Log("fs", 1, kLogToBuffer | kLogToShell, 0, "both");
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_NE(shell_.find("[fs] both\n"), std::string::npos);
  // From here bit 1 of "fs" is routed to the buffer alone, whatever destinations the caller asks
  // for.
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-f", "fs", "1"}), 0);
  EXPECT_EQ(shell_, "to file:                         1\n");
  shell_.clear();
  log_.Log("fs", 1, kLogToBuffer | kLogToShell, 0, "file only");
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(shell_.empty());
  // Bit 2 is not among the routed bits, so the caller's flags decide again and only the shell gets
  // the line.
  log_.Log("fs", 2, kLogToShell, 0, "as given");
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(shell_.find("as given"), std::string::npos);
  // "-o" puts bit 4 under control with no destination, which drops the message even though the
  // caller asks for both.
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-o", "fs", "4"}), 0);
  shell_.clear();
  log_.Log("fs", 4, kLogToBuffer | kLogToShell, 0, "nowhere");
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(shell_.empty());
}

TEST_F(SysLogTest, ShellLinesShowCodeNameAndOptionallyTime) {
  // The code is printed as eight hex digits; with code 0 the same ten columns are left blank, so
  // texts line up.
  log_.Log("grp", 0, kLogToShell, 0x1234, "hello %d", 5);
  EXPECT_EQ(shell_, "00001234  [grp] hello 5\n");
  shell_.clear();
  // A text that already ends in a newline does not get a second one.
  log_.Log(nullptr, 0, kLogToShell, 0, "line\n");
  EXPECT_EQ(shell_, "          line\n");
  // The three letters reverse all three defaults at once: the time stamp goes on, event codes and
  // names go off.
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-kEG"}), 0);
  EXPECT_EQ(shell_, "Events     off\nTime stamp ON\nCtrl name  off\n\"syslog -?\" for help\n");
  shell_.clear();
  log_.Log("grp", 0, kLogToShell, 0x1234, "t");
  EXPECT_EQ(shell_, "11/14 22:13:20.250 t\n");
}

TEST_F(SysLogTest, SyslogCommandChecksItsFlags) {
  EXPECT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-d", "-o", "fs"}), 1);
  // rfind from position 0 is a starts-with test; whatever is printed after this line is not
  // checked.
  EXPECT_EQ(shell_.rfind("Inconsistent flags\n", 0), 0u);
  EXPECT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-v", "fs"}), 1);
  EXPECT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-?"}), 0);
  EXPECT_EQ(shell_.rfind("usage: syslog [-f] [-s] [-d] [-o] name [bits]\n", 0), 0u);
  EXPECT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-x"}), 1);
  EXPECT_EQ(shell_.rfind("-x: unknown option\n", 0), 0u);
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-fs", "net", "0x30"}), 0);
  EXPECT_EQ(shell_, "to file & shell:                30\n");
  // Values are hex even without a prefix: taking 0x10 out of 0x30 leaves 0x20, for both
  // destinations.
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-d", "net", "10"}), 0);
  EXPECT_EQ(shell_, "to file & shell:                20\n");
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-l"}), 0);
  EXPECT_EQ(shell_, "-- net\nto file & shell:                20\n");
  // "-D" must leave "net:c" undefined rather than 0, since an undefined mask is what lets the
  // caller's flags stand.
  ASSERT_EQ(Run(&ISysLog::SyslogCommand, {"syslog", "-D"}), 0);
  uint64_t m = 0;
  EXPECT_EQ(bits_.GetMask("net:c", &m), kControlUndefined);
}

TEST_F(SysLogTest, RlogWritesOneMessage) {
  // The event argument is read as hex without a prefix, so "82000a" becomes code 0x82000A.
  ASSERT_EQ(Run(&ISysLog::RlogCommand, {"rlog", "-f", "-e", "82000a", "hi there"}), 0);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first, 0x82000Au);
  EXPECT_EQ(recs[0].second, std::string("hi there\0", 9));
  ASSERT_EQ(Run(&ISysLog::RlogCommand, {"rlog", "-s", "grp", "3", "msg"}), 0);
  EXPECT_EQ(shell_, "          [grp] msg\n");
  // Two operands fit neither form: a message alone, or a name, bits and a message.
  EXPECT_EQ(Run(&ISysLog::RlogCommand, {"rlog", "a", "b"}), 1);
  EXPECT_EQ(shell_, "usage: rlog [-fso] [-e event] [ctrl-name ctrl-bits] msg\n");
  EXPECT_EQ(Run(&ISysLog::RlogCommand, {"rlog", "-e"}), 1);
  EXPECT_EQ(shell_.rfind("-e requires argument\n", 0), 0u);
  EXPECT_EQ(Run(&ISysLog::RlogCommand, {"rlog", "-?"}), 0);
}

TEST_F(SysLogTest, DebugCommandAndTheMaskTable) {
  ASSERT_EQ(Debug({"debug", "alpha", "10"}), 0);
  EXPECT_EQ(bits_.GetMaskValue("alpha"), 0x10u);
  ASSERT_EQ(Debug({"debug", "alpha"}), 0);
  EXPECT_EQ(shell_, "0x10\n");
  ASSERT_EQ(Debug({"debug", "beta"}), 0);
  EXPECT_EQ(shell_, "debug beta not set\n");
  ASSERT_EQ(Debug({"debug", "-l"}), 0);
  EXPECT_EQ(shell_, "alpha          10              \n");
  // Clearing removes the definition, which GetMask tells apart from a mask that is defined as 0.
  ASSERT_EQ(Debug({"debug", "-c", "alpha"}), 0);
  EXPECT_EQ(bits_.GetMask("alpha", nullptr), kControlUndefined);
  EXPECT_EQ(Debug({"debug"}), 0);
  EXPECT_EQ(Debug({"debug", "a", "b", "c"}), 1);
  EXPECT_EQ(Debug({"debug", "-q"}), 1);
  // Clearing bits of an unknown name creates it with value 0; for a known one, 0x81 without bit 1
  // leaves 0x80.
  bits_.ClearBits("gamma", 1);
  EXPECT_EQ(bits_.GetMask("gamma", nullptr), kOk);  // defined with 0
  bits_.Define("gamma", 0x81);
  bits_.ClearBits("gamma", 1);
  EXPECT_EQ(bits_.GetMaskValue("gamma"), 0x80u);
}

TEST(ShellOptions, WordsArgumentsAndValues) {
  std::string printed;
  const char* argv[] = {"cmd", "-ab", "-cvalue", "-c", "next", "rest", "-a"};
  // The colon after c means that option takes an argument, either attached as in "-cvalue" or as
  // the next word.
  ShellOptions o(7, argv, "abc:", [&](const std::string& s) { printed += s; });
  EXPECT_EQ(o.Next(), 'a');
  EXPECT_EQ(o.Next(), 'b');
  EXPECT_EQ(o.Next(), 'c');
  EXPECT_STREQ(o.argument(), "value");
  EXPECT_EQ(o.Next(), 'c');
  EXPECT_STREQ(o.argument(), "next");
  // Parsing stops at the first word that is not an option, so the "-a" after "rest" is left among
  // the operands, which start at index 5.
  EXPECT_EQ(o.Next(), -1);
  EXPECT_EQ(o.operand_index(), 5);
  EXPECT_TRUE(printed.empty());
  // A second parser starts afresh: nothing is left over from the first.
  const char* again[] = {"cmd", "-a"};
  ShellOptions o2(2, again, "abc:", [&](const std::string& s) { printed += s; });
  EXPECT_EQ(o2.Next(), 'a');
  EXPECT_EQ(o2.Next(), -1);
  EXPECT_EQ(ParseShellValue("0x1F"), 31u);
  // Digits without a prefix are hex, a k, M or g suffix multiplies by a power of 1024, and reading
  // stops at the first character that does not fit, so "12z3" gives 0x12.
  EXPECT_EQ(ParseShellValue("ff"), 255u);
  EXPECT_EQ(ParseShellValue("2k"), 2048u);
  EXPECT_EQ(ParseShellValue("1M"), 1u << 20);
  EXPECT_EQ(ParseShellValue("1g"), 1u << 30);
  EXPECT_EQ(ParseShellValue("12z3"), 0x12u);
}

TEST(SysLogClient, FindsTheCurrentPlatformEveryTime) {
  SysLogPrint("x", 1, 0, kLogToBuffer, 0, "no platform: nothing happens");
  PlatformOptions o;
  o.tick_thread = false;
  SetPlatformOptions(o);
  // The second round runs on a newly created platform, so a log pointer remembered from the first
  // round would fail here.
  for (int round = 0; round < 2; ++round) {
    Platform* p = GetPlatform();
    ASSERT_NE(p->syslog(), nullptr);
    EXPECT_EQ(p->GetInterface("ISysLog"), p->syslog());
    EXPECT_EQ(p->GetInterface("IControlBits"), p->control_bits());
    SysLogPrint(nullptr, 0, 0, kLogToBuffer, 0x10, "%d", round);
    SysLogEvent(0x20, "%s", "event");
    p->time()->SetTime(5000000000ull);  // logged as event 0x00640001
    const uint8_t *a, *b;
    size_t na = 0, nb = 0;
    p->syslog()->TakeBuffer(&a, &na, &b, &nb, nullptr, nullptr);
    // Each record is a 12-byte header plus a padded payload: "0" with its NUL takes 4 bytes,
    // "event" with its NUL takes 8, and the record logged by SetTime also takes 8.
    EXPECT_EQ(na + nb, 16u + 20u + 20u);  // three compact records
    ReleasePlatform();
  }
  // The options outlive the platform, so the defaults are put back for tests that run later in the
  // same process.
  SetPlatformOptions(PlatformOptions());
}

}  // namespace
}  // namespace ostak::platform

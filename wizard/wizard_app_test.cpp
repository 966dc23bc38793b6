// The wizard program's exit status, run as a process against a virtual x17 player and clicked
// through by its autopilot on Qt's offscreen platform: 0 after a successful upgrade and when
// no upgrade was started; non-zero after a failed upgrade and when the window is closed in the
// middle of one, so that a script or the desktop never reads those as success.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "testing/temp_dir.h"
#include "wizard/wizard_sheet.h"

namespace ostak::wizard {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ExitCase {
  const char* what;
  const char* player_keys;  // added to the x17's section; "none": no player at all
  bool cancel;              // the autopilot closes the window at the first progress report
  int exit_code;
  const char* outcome;  // the autopilot's result.txt line
};

TEST(WizardExitCode, ReportsWhetherTheUpgradeSucceeded) {
  const ExitCase cases[] = {
      {"success", "", false, kExitSuccess, "outcome=success"},
      {"failure mid-transfer", "fail_at_block=60\n", false, kExitUpgradeFailed, "outcome=failure"},
      {"failure before the transfer", "in_use=1\n", false, kExitUpgradeFailed, "outcome=failure"},
      {"closed mid-upgrade", "", true, kExitUpgradeInterrupted, "outcome=cancelled"},
      {"no player, no upgrade", "none", false, kExitSuccess, "outcome=no-players"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp("wizard-exit");
    ASSERT_FALSE(temp.path().empty());
    const fs::path& dir = temp.path();
    std::string ini = "; no players\n";
    if (std::string(c.player_keys) != "none") {
      ini =
          "[x17]\nproduct_id=0x7100\nidentity=0000000102030405\nproduct=x17\nfirmware_version=0x0102\n"
          "storage_dir=" +
          (dir / "x17").string() + "\nreceived_firmware=" + (dir / "received.bin").string() + "\n" + c.player_keys;
      fs::create_directories(dir / "x17");
    }
    ASSERT_TRUE(WriteFileBytes(dir / "players.ini", ini));
    const fs::path pilot = dir / "pilot";
    // timeout bounds a wizard that never ends; the autopilot itself gives up after five minutes.
    const std::string command =
        "env QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1 LANGUAGE= LC_ALL=C.UTF-8"
        " OSTAK_VIRTUAL_PLAYERS=" +
        Quoted((dir / "players.ini").string()) + " OSTAK_WIZARD_AUTOPILOT=" + Quoted(pilot.string()) +
        " OSTAK_WIZARD_AUTOPILOT_CANCEL=" + (c.cancel ? "1" : "") + " timeout -k 10 240 " +
        Quoted(OSTAK_TEST_WIZARD_PROGRAM) + " 2>&1";
    std::string output;
    const int status = test_support::RunCapturingOutput(command, &output);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << output;
    const std::string result = ReadFileBytes(pilot / "result.txt");
    EXPECT_EQ(result.substr(0, result.find('\n')), c.outcome) << result << output;
    const std::string received = ReadFileBytes(dir / "received.bin");
    const std::string embedded = ReadFileBytes(pilot / "embedded-firmware.bin");
    ASSERT_FALSE(embedded.empty());
    if (c.exit_code == kExitSuccess && !received.empty()) {
      EXPECT_EQ(received, embedded);
    }
    if (c.exit_code == kExitUpgradeInterrupted && received != embedded)
      std::printf("closed with %zu of %zu bytes received\n", received.size(), embedded.size());
  }
}

}  // namespace
}  // namespace ostak::wizard

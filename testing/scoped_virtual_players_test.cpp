// Tests of the shared test support itself: the temporary folder goes with everything in it, and
// the scoped virtual players leave no players, no drive back-end and no changed
// OSTAK_VIRTUAL_PLAYERS behind.
#include "testing/scoped_virtual_players.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "host/drives.h"

namespace ostak::test_support {
namespace {

namespace fs = std::filesystem;

// Checks the temporary folders, image bytes and virtual-player setup that other tests build on.
// The folder and player tests work inside an inner block and copy the path out of it, so that they
// can look at what is left once the destructors have run. The player test does this for an
// environment variable that was unset, empty or already set.
TEST(TempDir, MadeFreshAndRemovedWithItsContents) {
  fs::path kept;
  {
    TempDir a("support"), b("support");
    ASSERT_FALSE(a.path().empty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_NE(a.path().filename().string().find("ostak-support-"), std::string::npos);
    // The explicit length 3 keeps the zero byte and the "b"; a plain literal would end at the "a".
    ASSERT_TRUE(WriteFileBytes(a.path() / "deep/er/file.bin", std::string("a\0b", 3)));
    EXPECT_EQ(ReadFileBytes(a.File("deep/er/file.bin")), std::string("a\0b", 3));
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(ReadFileBytes(kept / "deep/er/file.bin"), "");
}

TEST(NonZeroImage, HasNoZeroByte) {
  // Three full 8192-byte blocks and a tail of 5, so a partial last block is covered too.
  const std::string image = NonZeroImage(3 * 8192 + 5);
  ASSERT_EQ(image.size(), 3u * 8192 + 5);
  EXPECT_EQ(image.find('\0'), std::string::npos);
  EXPECT_NE(image.substr(0, 8192), image.substr(8192, 8192));  // blocks differ
}

TEST(ScopedVirtualPlayers, RestoresTheVariableAndUninstalls) {
  // Null stands for an unset variable, which is also what getenv answers for one.
  for (const char* before : {static_cast<const char*>(nullptr), "", "/elsewhere/players.ini"}) {
    SCOPED_TRACE(before ? before : "(unset)");
    if (before) {
      setenv("OSTAK_VIRTUAL_PLAYERS", before, 1);
    } else {
      unsetenv("OSTAK_VIRTUAL_PLAYERS");
    }
    fs::path dir;
    {
      ScopedVirtualPlayers players("support");
      dir = players.dir();
      const std::string file = players.Declare("[x17]\nidentity=0000000100000002\n");
      ASSERT_EQ(file, (dir / "players.ini").string());
      ASSERT_NE(std::getenv("OSTAK_VIRTUAL_PLAYERS"), nullptr);
      EXPECT_EQ(std::string(std::getenv("OSTAK_VIRTUAL_PLAYERS")), file);
      ASSERT_TRUE(host::InstallVirtualPlayersFromEnvironment());
      ASSERT_TRUE(players.set());
      EXPECT_TRUE(players.set()->Find("x17"));

      auto set = players.Install("[a]\nidentity=1\n[b]\nidentity=2\n");
      EXPECT_EQ(players.set(), set);
      EXPECT_EQ(set->players().size(), 2u);
      // 4 + 8 + 16 = 28: exactly three drive bits, so a leftover drive fails the check as well.
      EXPECT_EQ(host::GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
    }
    EXPECT_FALSE(host::InstalledVirtualPlayers());
    EXPECT_FALSE(fs::exists(dir));
    const char* after = std::getenv("OSTAK_VIRTUAL_PLAYERS");
    if (before) {
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(std::string(after), before);
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
  // The last pass restored "/elsewhere/players.ini"; this keeps that path from later tests in the
  // process.
  setenv("OSTAK_VIRTUAL_PLAYERS", "", 1);
}

}  // namespace
}  // namespace ostak::test_support

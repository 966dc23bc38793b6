// The wizard's whole road against virtual x17 players: the real worker, device finder and
// mass-storage channel, the sheet clicked through as a user would. The first player takes the
// embedded image (byte for byte) and is ejected; the second refuses its volume lock, which
// the last page reports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/result_text.h"
#include "host/clock.h"
#include "testing/temp_dir.h"
#include "virtual/virtual_players.h"
#include "wizard/resources.h"
#include "wizard/upgrade_thread.h"
#include "wizard/wizard_sheet.h"

namespace ostak::wizard {
namespace {

namespace fs = std::filesystem;

template <typename Pred>
bool RunUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::yield();
  }
  return pred();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int RowNamed(CListCtrlEx* list, const QString& name) {
  for (int row = 0; row < list->GetItemCount(); ++row)
    if (list->ItemAt(row)->GetText(0) == name) return row;
  return -1;
}

TEST(WizardUpgradeRoad, VirtualPlayersThroughEveryPage) {
  // Removed when the test ends, also after a failed assertion.
  test_support::TempDir temp("wizard-road");
  ASSERT_FALSE(temp.path().empty());
  const fs::path& dir = temp.path();
  const fs::path ini = dir / "players.ini";
  {
    std::ofstream out(ini);
    out << "[good]\nproduct_id=0x7100\nidentity=0000000102030405\nproduct=x17\nfirmware_version=0x0102\n"
        << "storage_dir=" << (dir / "good").string() << "\nreceived_firmware=" << (dir / "good.bin").string() << "\n"
        << "[locked]\nproduct_id=0x7100\nidentity=0000000102030406\nproduct=x17 locked\nfirmware_version=0x0103\n"
        << "storage_dir=" << (dir / "locked").string() << "\nin_use=1\n";
  }
  fs::create_directories(dir / "good");
  fs::create_directories(dir / "locked");
  ASSERT_EQ(setenv("OSTAK_VIRTUAL_PLAYERS", ini.c_str(), 1), 0);

  host::FakeClock clock;  // the scan's wait and the open retries pass at once
  host::ScopedClock scoped(&clock);
  CommandReceiver ui;
  {
    CWizard sheet(std::make_unique<CUpgradeThread>(DefaultWorkerLibrary()), &ui);
    sheet.show();
    CWizardDevices* devices = sheet.Devices();

    // Round 1: the first player takes the image.
    sheet.NextButton()->click();
    ASSERT_EQ(sheet.currentId(), kPageDevices);
    ASSERT_TRUE(RunUntil([&] { return !devices->Scanning(); }));
    ASSERT_EQ(devices->List()->GetItemCount(), 2);
    int row = RowNamed(devices->List(), "x17");
    ASSERT_GE(row, 0);
    devices->List()->clearSelection();
    devices->List()->SelectRow(row);
    EXPECT_EQ(devices->Record().firmware_version, "1.02");
    EXPECT_FALSE(devices->FormatBox()->isVisibleTo(&sheet));
    ASSERT_TRUE(sheet.NextButton()->isEnabled());
    sheet.NextButton()->click();
    ASSERT_TRUE(RunUntil([&] { return sheet.currentId() == kPageComplete; }));
    EXPECT_EQ(sheet.Complete()->ResultText()->text(), "The upgrade has been applied successfully.");
    EXPECT_EQ(sheet.Complete()->DetailText()->text(), "");
    EXPECT_EQ(sheet.Flash()->Progress()->value(), sheet.Flash()->Progress()->maximum());
    ResourceBytes image;
    ASSERT_EQ(FindResource("FIRMWARE", kFirmwareResourceBase, &image), S_OK);
    std::string received = ReadFile(dir / "good.bin");
    ASSERT_EQ(received.size(), image.size);
    EXPECT_EQ(received, std::string(reinterpret_cast<const char*>(image.data), image.size));

    // Round 2: back to the start; the upgraded player has left the bus, the other one is
    // in use and refuses.
    sheet.BackButton()->click();
    ASSERT_EQ(sheet.currentId(), kPageWelcome);
    sheet.NextButton()->click();
    ASSERT_TRUE(RunUntil([&] { return !devices->Scanning(); }));
    ASSERT_EQ(devices->List()->GetItemCount(), 1);
    EXPECT_EQ(devices->List()->ItemAt(0)->GetText(0), "x17 locked");
    sheet.NextButton()->click();
    ASSERT_TRUE(RunUntil([&] { return sheet.currentId() == kPageComplete; }));
    EXPECT_EQ(sheet.Result(), E_PLAYER_IN_USE);
    EXPECT_EQ(sheet.Complete()->ResultText()->text(), "The upgrade was unsuccessful.");
    EXPECT_EQ(sheet.Complete()->DetailText()->text(), QString::fromStdString(ResultToText(E_PLAYER_IN_USE)));
    sheet.FinishButton()->click();
  }
}

TEST(WizardUpgradeRoad, APlayerRefusedForRightsGivesTheAdministratorText) {
  // Removed when the test ends, also after a failed assertion.
  test_support::TempDir temp("wizard-road");
  ASSERT_FALSE(temp.path().empty());
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "refused");
  // Installed directly, so that the test also runs after the other one in one process.
  ASSERT_TRUE(
      host::InstallVirtualPlayers("[refused]\nproduct_id=0x7100\nidentity=0000000102030407\nunprivileged=1\n"
                                  "storage_dir=" +
                                      (dir / "refused").string() + "\n",
                                  dir.string()));
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  CommandReceiver ui;
  {
    CWizard sheet(std::make_unique<CUpgradeThread>(DefaultWorkerLibrary()), &ui);
    sheet.show();
    sheet.NextButton()->click();
    ASSERT_TRUE(RunUntil([&] { return !sheet.Devices()->Scanning(); }));
    EXPECT_EQ(sheet.Devices()->List()->GetItemCount(), 0);
    EXPECT_EQ(sheet.Devices()->List()->EmptyText(), QString::fromStdString(ResultToText(E_SCSI_ACCESS_DENIED)));
    EXPECT_EQ(sheet.WizardButtons(), kWizBack);
  }
  host::UninstallVirtualPlayers();
}

}  // namespace
}  // namespace ostak::wizard

// Tests of the sheet and its pages, driven through their callbacks with a fake worker: the
// buttons and texts each page shows for each event.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QTimer>
#include <QtTest/QTest>

#include "core/result_text.h"
#include "wizard/artwork.h"
#include "wizard/resources.h"
#include "wizard/test_fakes.h"
#include "wizard/wizard_sheet.h"

namespace ostak::wizard {
namespace {

using testing::ChannelScript;
using testing::FakeDevice;
using testing::FakeWorker;

// Runs the wizard sheet against a FakeWorker that records what it is asked to do, while the tests
// play the worker's part by calling OnDeviceFound, OnProgress and OnJobFinished. The path is
// Welcome, then Devices, where arriving starts a scan (job 0), then Flash, which posts the upgrade
// (job 1), then Complete once that job ends; Back on Complete leads to Welcome again. Yes/No
// questions go to a hook that notes the text and gives a preset answer. Later tests build sheets
// of their own to check fit, translation and layout, and the last ones cover artwork and dialog
// units.
class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    auto worker = std::make_unique<FakeWorker>();
    // The plain pointer is taken before ownership moves into the sheet. It is valid as long as
    // that sheet lives, so a test that replaces sheet_ must fetch worker_ again.
    worker_ = worker.get();
    sheet_ = std::make_unique<CWizard>(std::move(worker));
    // Takes the place of the modal message box. during_question_ runs before the answer is
    // returned, which lets a test deliver events while the question is still open.
    sheet_->ask_yes_no = [this](const QString& text) {
      asked_.push_back(text);
      if (during_question_) during_question_();
      return answer_;
    };
    sheet_->show();
  }

  // The record is handed over by plain pointer: pass it to OnDeviceFound, which takes it over even
  // on a page that ignores it. The fake device and the record carry the same product id.
  PlayerRecord* NewPlayer(int32_t product_id, const std::string& name = "x17", const std::string& version = "1.02") {
    ChannelScript script;
    script.product_id = product_id;
    auto* r = new PlayerRecord;
    r->device = RefPtr<IDevice>(new FakeDevice(script));
    r->product_id = product_id;
    r->name = name;
    r->firmware_version = version;
    return r;
  }

  // Needs the sheet on Welcome. A failed ASSERT leaves just this helper, not the calling test, so
  // the caller runs on from the wrong page and reports further failures.
  void ToDevices() {
    ASSERT_EQ(sheet_->currentId(), kPageWelcome);
    sheet_->NextButton()->click();
    ASSERT_EQ(sheet_->currentId(), kPageDevices);
  }
  // The scan's reports, as the worker would post them.
  void ScanFinds(std::vector<PlayerRecord*> players) {
    for (PlayerRecord* p : players) sheet_->OnDeviceFound(p);
    // E_END_OF_FILE is the normal end of a scan, with or without players found; other codes such
    // as E_SCSI_ACCESS_DENIED change the empty-list text.
    sheet_->OnJobFinished(0, E_END_OF_FILE);
  }
  void ToFlash() {
    ToDevices();
    ScanFinds({NewPlayer(0x7100)});
    // Next can be clicked without choosing a row, because the first player found is selected
    // automatically.
    sheet_->NextButton()->click();
    ASSERT_EQ(sheet_->currentId(), kPageFlash);
  }

  uint32_t Buttons() const { return sheet_->WizardButtons(); }
  CWizardDevices* Devices() const { return sheet_->Devices(); }

  FakeWorker* worker_;
  std::unique_ptr<CWizard> sheet_;
  std::vector<QString> asked_;
  // Questions are answered No unless a test says otherwise, so a stray question does not close the
  // sheet.
  bool answer_ = false;
  std::function<void()> during_question_;
};

TEST_F(PagesTest, WelcomeShowsTheVersionAndOffersNextOnly) {
  EXPECT_EQ(worker_->starts, 1);
  EXPECT_EQ(sheet_->windowTitle(), "Veltrane Firmware Wizard");
  EXPECT_EQ(sheet_->currentId(), kPageWelcome);
  EXPECT_EQ(Buttons(), kWizNext);
  EXPECT_TRUE(sheet_->NextButton()->isEnabled());
  EXPECT_FALSE(sheet_->BackButton()->isEnabled());
  EXPECT_TRUE(sheet_->CancelButton()->isEnabled());
  EXPECT_EQ(sheet_->Welcome()->VersionText()->text(),
            "This wizard will allow you to transfer firmware version 1.11 to your Veltrane player.");
  EXPECT_EQ(sheet_->Welcome()->BatteryText()->text(), LoadString(106));
  EXPECT_TRUE(sheet_->Welcome()->PictureLoaded());
  // The worker is started with the sheet, but no scan is asked for until the Devices page is
  // entered.
  EXPECT_EQ(worker_->scans, 0);
}

// Devices page: events and what the page shows afterwards.
struct DevicesCase {
  const char* what;
  std::vector<int32_t> players;  // product ids found by the scan
  // False leaves the scan running while the page is checked, and so also stands for a disabled
  // Refresh and a visible animation.
  bool finish_scan;
  // Expected WizardButtons() value; 0 means that neither Back nor Next is offered, as during a
  // scan.
  uint32_t buttons;
  bool format_box;
  int rows;
  bool empty_text;
};

TEST_F(PagesTest, DevicesPageTable) {
  const DevicesCase cases[] = {
      {"scanning", {}, false, 0, false, 0, false},
      {"scanning, one found so far", {0x7100}, false, 0, false, 1, false},
      {"no players", {}, true, kWizBack, false, 0, true},
      {"one x17", {0x7100}, true, kWizBack | kWizNext, false, 1, false},
      {"one disk player", {0x5210}, true, kWizBack | kWizNext, true, 1, false},
      {"two players", {0x7100, 0x7100}, true, kWizBack | kWizNext, false, 2, false},
  };
  for (const DevicesCase& c : cases) {
    // One sheet serves all the cases, so each begins from Welcome with the list and record of the
    // case before cleared.
    sheet_->restart();
    ToDevices();
    CWizardDevices* page = Devices();
    // These three checks come before a report is delivered and show the state that entering the
    // page alone produces.
    EXPECT_TRUE(page->Scanning()) << c.what;
    EXPECT_TRUE(page->Animation()->isVisibleTo(sheet_.get())) << c.what;
    EXPECT_TRUE(page->Animation()->IsPlaying()) << c.what;
    for (int32_t id : c.players) sheet_->OnDeviceFound(NewPlayer(id));
    if (c.finish_scan) sheet_->OnJobFinished(0, E_END_OF_FILE);
    EXPECT_EQ(Buttons(), c.buttons) << c.what;
    // The format box needs a single selected player of the right kind: 0x5210 shows it, 0x7100
    // does not.
    EXPECT_EQ(page->FormatBox()->isVisibleTo(sheet_.get()), c.format_box) << c.what;
    EXPECT_EQ(page->List()->GetItemCount(), c.rows) << c.what;
    EXPECT_EQ(page->List()->ShowsEmptyText(), c.empty_text) << c.what;
    EXPECT_EQ(page->RefreshButton()->isEnabled(), c.finish_scan) << c.what;
    EXPECT_EQ(page->Animation()->isVisibleTo(sheet_.get()), !c.finish_scan) << c.what;
    if (c.rows > 0) {
      EXPECT_EQ(page->List()->GetSelectedCount(), 1) << c.what;  // the first row, automatically
      EXPECT_TRUE(page->Record().HasDevice()) << c.what;
    }
    if (c.empty_text) {
      EXPECT_EQ(page->List()->EmptyText(), "No players could be found.");
    }
    // Ends a scan the case left open, so that the next restart does not begin with a job still
    // running.
    if (!c.finish_scan) sheet_->OnJobFinished(0, E_END_OF_FILE);
  }
}

TEST_F(PagesTest, UnavailablePlayerRowAndSelectingTwoRows) {
  ToDevices();
  // A player listed as "Unavailable" still gets a row and, being first, the automatic selection.
  ScanFinds({NewPlayer(0x7100, "Player", "Unavailable"), NewPlayer(0x7100, "x17 B", "1.05")});
  CListCtrlEx* list = Devices()->List();
  auto cell = [&](int row, int col) { return list->model()->data(list->model()->index(row, col)).toString(); };
  EXPECT_EQ(cell(0, 0), "Player");
  EXPECT_EQ(cell(0, 1), "Unavailable");
  EXPECT_EQ(list->model()->headerData(0, Qt::Horizontal).toString(), "Player");
  EXPECT_EQ(list->model()->headerData(1, Qt::Horizontal).toString(), "Current Version");
  // Row 0 was selected automatically, so this makes two selected rows. The page then holds no
  // record and withdraws Next, since an upgrade takes one player.
  list->SelectRow(1);
  EXPECT_EQ(list->GetSelectedCount(), 2);
  EXPECT_FALSE(Devices()->Record().HasDevice());
  EXPECT_EQ(Buttons(), kWizBack);
  // SelectRow adds to the selection, so it has to be cleared first to leave row 1 alone.
  list->clearSelection();
  list->SelectRow(1);
  EXPECT_EQ(Devices()->Record().name, "x17 B");
  EXPECT_EQ(Buttons(), kWizBack | kWizNext);
}

TEST_F(PagesTest, RefreshOnlyBetweenScans) {
  ToDevices();
  EXPECT_EQ(worker_->scans, 1);
  Devices()->OnRefresh();  // while scanning: nothing
  EXPECT_EQ(worker_->scans, 1);
  ScanFinds({NewPlayer(0x7100)});
  EXPECT_EQ(Devices()->List()->GetItemCount(), 1);
  Devices()->RefreshButton()->click();
  EXPECT_EQ(worker_->scans, 2);
  EXPECT_TRUE(Devices()->Scanning());
  // A new scan starts from nothing: rows, chosen record and buttons are cleared at once, not when
  // the first report comes in.
  EXPECT_EQ(Devices()->List()->GetItemCount(), 0);
  EXPECT_FALSE(Devices()->Record().HasDevice());
  EXPECT_EQ(Buttons(), 0u);
}

TEST_F(PagesTest, FormatBoxAsksAndSetsTheFlag) {
  struct Case {
    int32_t product_id;
    bool tick;
    bool answer;
    // The base value is 3; a confirmed format adds 0x100, giving 0x103.
    uint32_t flags;
    size_t questions;
  } cases[] = {
      {0x5210, true, true, 0x103, 1},
      {0x5210, true, false, 3, 1},
      {0x5210, false, true, 3, 0},
      {0x7100, true, true, 3, 0},  // ticked earlier, hidden for this player: not counted
  };
  // The format bit is set when the box is shown, ticked and confirmed. Answering No does not hold
  // the wizard back: it still goes on to Flash, with flags 3.
  for (const Case& c : cases) {
    sheet_->restart();
    asked_.clear();
    answer_ = c.answer;
    ToDevices();
    ScanFinds({NewPlayer(c.product_id)});
    Devices()->FormatBox()->setChecked(c.tick);
    sheet_->NextButton()->click();
    EXPECT_EQ(sheet_->currentId(), kPageFlash);
    EXPECT_EQ(sheet_->ChosenRecord().flags, c.flags) << std::hex << c.product_id;
    ASSERT_EQ(asked_.size(), c.questions);
    if (c.questions) {
      EXPECT_EQ(asked_[0], LoadString(8279));
    }
    // The worker must get the same flags the sheet reports, or the choice would be lost on the way
    // to the upgrade.
    EXPECT_EQ(worker_->last_upgrade.flags, c.flags);
    sheet_->OnJobFinished(1, S_OK);
  }
}

TEST_F(PagesTest, DoubleClickPressesNextOnlyWithAPlayerAfterTheScan) {
  ToDevices();
  ScanFinds({});
  // The scan is over but found nobody, so there is no record and the double click is ignored.
  Devices()->OnDblClkList();
  EXPECT_EQ(sheet_->currentId(), kPageDevices);
  Devices()->OnRefresh();
  // The first row is selected as soon as it arrives, while the scan still runs: leaving now
  // would take the scan's end for the upgrade's.
  sheet_->OnDeviceFound(NewPlayer(0x7100));
  ASSERT_TRUE(Devices()->Record().HasDevice());
  Devices()->OnDblClkList();
  EXPECT_EQ(sheet_->currentId(), kPageDevices);
  EXPECT_EQ(worker_->upgrades, 0);
  sheet_->OnJobFinished(0, E_END_OF_FILE);
  // The same double click that was ignored during the scan now goes on, as both conditions hold: a
  // record and a finished scan.
  Devices()->OnDblClkList();
  EXPECT_EQ(sheet_->currentId(), kPageFlash);
  EXPECT_EQ(worker_->upgrades, 1);
}

TEST_F(PagesTest, FlashPostsTheUpgradeAndFollowsProgress) {
  ToFlash();
  EXPECT_EQ(worker_->upgrades, 1);
  EXPECT_EQ(worker_->last_upgrade.name, "x17");
  EXPECT_EQ(worker_->last_upgrade.flags, 3u);
  EXPECT_TRUE(worker_->last_upgrade.HasDevice());
  EXPECT_TRUE(sheet_->Flash()->Busy());
  EXPECT_EQ(Buttons(), 0u);
  EXPECT_EQ(sheet_->Flash()->Progress()->value(), 0);
  // The arguments are job, done and total. The bar takes the total as its maximum, so it counts
  // bytes as reported and not per cent.
  sheet_->OnProgress(1, 8192, 2236416);
  EXPECT_EQ(sheet_->Flash()->Progress()->maximum(), 2236416);
  EXPECT_EQ(sheet_->Flash()->Progress()->value(), 8192);
  sheet_->OnDeviceFound(NewPlayer(0x7100));  // ignored here, and freed
  EXPECT_EQ(sheet_->currentId(), kPageFlash);
}

TEST_F(PagesTest, CancelDuringTheUpgradeAsksFirstFromButtonEscAndClose) {
  ToFlash();
  answer_ = false;
  // Button, Esc and window close must all end in the same question, hence three entries in asked_.
  // Answering No keeps the sheet open on the Flash page.
  sheet_->CancelButton()->click();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(sheet_.get(), &esc);
  sheet_->close();
  ASSERT_EQ(asked_.size(), 3u);
  for (const QString& q : asked_) EXPECT_EQ(q, LoadString(103));
  EXPECT_TRUE(sheet_->isVisible());
  EXPECT_EQ(sheet_->currentId(), kPageFlash);
  answer_ = true;
  sheet_->close();
  EXPECT_FALSE(sheet_->isVisible());
  // Closing after a Yes counts as Rejected, unlike Finish on the Complete page, which gives
  // Accepted.
  EXPECT_EQ(sheet_->result(), QDialog::Rejected);
}

// The program's exit code follows the last upgrade started, and the sheet hands it to the
// worker, which ends the process with it when the sheet closes in the middle of a job.
TEST_F(PagesTest, ExitCodeFollowsTheLastUpgrade) {
  struct Case {
    const char* what;
    std::vector<HRESULT> upgrades;  // the results of the rounds, in order; the last may be open
    bool last_open;                 // the sheet closes while the last upgrade runs
    int exit_code;
  } cases[] = {
      {"closed before any upgrade", {}, false, kExitSuccess},
      {"succeeded", {S_OK}, false, kExitSuccess},
      {"failed", {E_PLAYER_IN_USE}, false, kExitUpgradeFailed},
      {"failed, then succeeded", {E_PLAYER_IN_USE, S_OK}, false, kExitSuccess},
      {"succeeded, then failed", {S_OK, E_NOT_FIRMWARE_MODE}, false, kExitUpgradeFailed},
      {"closed during the upgrade", {0}, true, kExitUpgradeInterrupted},
      {"failed, then closed during the next", {E_PLAYER_IN_USE, 0}, true, kExitUpgradeInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A closed sheet is not reused, so each case builds a new one. The old worker goes with the
    // old sheet, which is why worker_ is fetched again right after.
    sheet_ = std::make_unique<CWizard>(std::make_unique<FakeWorker>());
    worker_ = static_cast<FakeWorker*>(sheet_->Worker());
    sheet_->ask_yes_no = [](const QString&) { return true; };
    sheet_->show();
    for (size_t i = 0; i < c.upgrades.size(); ++i) {
      if (i > 0) sheet_->BackButton()->click();  // from the Complete page to Welcome
      ToFlash();
      // Leaves the last upgrade running; the 0 listed as its result is not delivered and merely
      // makes the loop start that round.
      if (i + 1 == c.upgrades.size() && c.last_open) break;
      // A scan's end never counts as an upgrade's.
      sheet_->OnJobFinished(kJobScan, E_END_OF_FILE);
      sheet_->OnJobFinished(kJobUpgrade, c.upgrades[i]);
      ASSERT_EQ(sheet_->currentId(), kPageComplete);
    }
    if (c.upgrades.empty() || c.last_open)
      sheet_->close();  // the title-bar close, answered Yes
    else
      sheet_->FinishButton()->click();
    EXPECT_FALSE(sheet_->isVisible());
    EXPECT_EQ(sheet_->ExitCode(), c.exit_code);
    // The shared pointer outlives the worker, so the code it was given can still be read after the
    // sheet is destroyed.
    std::shared_ptr<int> code = worker_->terminate_code;
    sheet_.reset();
    EXPECT_EQ(*code, c.exit_code);
  }
}

TEST_F(PagesTest, CancelOutsideTheUpgradeDoesNotAsk) {
  ToDevices();
  sheet_->CancelButton()->click();
  // Before the upgrade there is nothing to interrupt, so Cancel closes the sheet straight away,
  // even with a scan running.
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(sheet_->isVisible());
}

TEST_F(PagesTest, UpgradeEndingWhileTheCancelQuestionIsOpenStillArrives) {
  ToFlash();
  // The worker's report arrives through the receiver while the question's own loop runs.
  during_question_ = [this] {
    CommandProxy proxy;
    proxy.SetTarget(worker_->receiver);
    proxy.Post(new JobFinishedCommand(worker_->target, 1, S_OK));
    // Sends the posted command at once, inside the Cancel click's own call. The page has therefore
    // moved to Complete before the hook returns its answer.
    QCoreApplication::sendPostedEvents(worker_->receiver);
  };
  answer_ = false;
  sheet_->CancelButton()->click();
  EXPECT_EQ(sheet_->currentId(), kPageComplete);
  EXPECT_EQ(sheet_->Complete()->ResultText()->text(), "The upgrade has been applied successfully.");
  EXPECT_TRUE(sheet_->isVisible());
}

TEST_F(PagesTest, CancelQuestionClosesWhenTheUpgradeEnds) {
  ToFlash();
  sheet_->ask_yes_no = nullptr;  // the real message box and its own event loop
  bool box_seen = false;
  // A zero timer fires when an event loop next runs, and here that is the message box's own. The
  // box is thus already open when the upgrade's end is posted, and the same loop delivers it.
  QTimer::singleShot(0, [&] {
    box_seen = sheet_->OpenQuestion() != nullptr && sheet_->OpenQuestion()->isVisible();
    CommandProxy proxy;
    proxy.SetTarget(worker_->receiver);
    proxy.Post(new JobFinishedCommand(worker_->target, 1, S_OK));
  });
  // A stray box would hang here; a guard answers it after a while so that the test fails.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (sheet_->OpenQuestion()) sheet_->OpenQuestion()->done(QMessageBox::No);
  });
  guard.start(5000);
  sheet_->CancelButton()->click();  // asks with string 103; the upgrade's end closes it
  // The click returns when the box closes. A guard still active then means that the upgrade's end
  // closed it and not the five-second timeout.
  EXPECT_TRUE(guard.isActive()) << "the question stayed open after the upgrade ended";
  EXPECT_TRUE(box_seen);
  EXPECT_EQ(sheet_->OpenQuestion(), nullptr);
  EXPECT_EQ(sheet_->currentId(), kPageComplete);
  EXPECT_EQ(sheet_->Result(), S_OK);
  EXPECT_TRUE(sheet_->isVisible());  // closing the question is no answer Yes
}

// Keys as a user presses them, each sent to whatever has the focus, on every page.
enum class Where { kWelcome, kScanning, kOnePlayer, kNoPlayers, kRefused, kFlash, kComplete };
// What a key press may lead to. The two closed outcomes differ in the dialog result: Accepted for
// Finish, Rejected for Cancel.
enum class Then { kStays, kNextPage, kClosedAccepted, kClosedRejected, kAsksAndStays };

struct KeyCase {
  Where page;
  int key;
  Then then;
};

// Return and keypad Enter press the default button, and do nothing where none is offered. Esc acts
// as Cancel: it closes at once, asks during the upgrade, and does nothing on Complete, where
// Cancel is disabled.
TEST_F(PagesTest, KeysOnEveryPage) {
  const KeyCase cases[] = {
      {Where::kWelcome, Qt::Key_Return, Then::kNextPage},
      {Where::kWelcome, Qt::Key_Enter, Then::kNextPage},
      {Where::kWelcome, Qt::Key_Escape, Then::kClosedRejected},
      {Where::kScanning, Qt::Key_Return, Then::kStays},
      {Where::kScanning, Qt::Key_Escape, Then::kClosedRejected},
      {Where::kOnePlayer, Qt::Key_Return, Then::kNextPage},
      {Where::kOnePlayer, Qt::Key_Enter, Then::kNextPage},
      {Where::kOnePlayer, Qt::Key_Escape, Then::kClosedRejected},
      {Where::kNoPlayers, Qt::Key_Return, Then::kStays},
      {Where::kNoPlayers, Qt::Key_Escape, Then::kClosedRejected},
      {Where::kRefused, Qt::Key_Return, Then::kStays},
      {Where::kFlash, Qt::Key_Return, Then::kStays},
      {Where::kFlash, Qt::Key_Escape, Then::kAsksAndStays},
      {Where::kComplete, Qt::Key_Return, Then::kClosedAccepted},
      {Where::kComplete, Qt::Key_Enter, Then::kClosedAccepted},
      {Where::kComplete, Qt::Key_Escape, Then::kStays},
  };
  // Indexed by the value of Where, so the order must follow the enum and a new page needs a name
  // here too.
  const char* names[] = {"Welcome", "scanning", "one player", "no players", "refused", "Flash", "Complete"};
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(names[static_cast<int>(c.page)]) + " key " + std::to_string(c.key));
    sheet_ = std::make_unique<CWizard>(std::make_unique<FakeWorker>());
    worker_ = static_cast<FakeWorker*>(sheet_->Worker());
    // A new sheet does not carry the fixture's hook, so one is set again; it answers No, which is
    // what kAsksAndStays expects.
    sheet_->ask_yes_no = [this](const QString& text) {
      asked_.push_back(text);
      return false;
    };
    asked_.clear();
    sheet_->show();
    sheet_->activateWindow();
    // Every page is reached by clicking, so the focus lies where a user's would.
    if (c.page != Where::kWelcome) QTest::mouseClick(sheet_->NextButton(), Qt::LeftButton);
    if (c.page == Where::kOnePlayer || c.page == Where::kFlash || c.page == Where::kComplete)
      ScanFinds({NewPlayer(0x7100)});
    if (c.page == Where::kNoPlayers) ScanFinds({});
    if (c.page == Where::kRefused) sheet_->OnJobFinished(0, E_SCSI_ACCESS_DENIED);
    if (c.page == Where::kFlash || c.page == Where::kComplete) QTest::mouseClick(sheet_->NextButton(), Qt::LeftButton);
    if (c.page == Where::kComplete) sheet_->OnJobFinished(1, S_OK);
    const int before = sheet_->currentId();
    // With no focus inside the sheet the key goes to the sheet itself, as focusWidget() is then
    // null.
    QWidget* target = sheet_->focusWidget() ? sheet_->focusWidget() : sheet_.get();
    if (sheet_->DefaultButton()) {
      EXPECT_EQ(target, sheet_->DefaultButton()) << "the focus is not on the default button";
    }
    // A real keypad Enter arrives with the keypad modifier, so the test sends it the same way.
    QTest::keyClick(target, static_cast<Qt::Key>(c.key), c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    switch (c.then) {
      case Then::kStays:
        EXPECT_TRUE(sheet_->isVisible());
        EXPECT_EQ(sheet_->currentId(), before);
        EXPECT_TRUE(asked_.empty());
        break;
      case Then::kNextPage:
        EXPECT_TRUE(sheet_->isVisible());
        // Relies on the page ids being consecutive in the order the pages are shown.
        EXPECT_EQ(sheet_->currentId(), before + 1);
        break;
      case Then::kClosedAccepted:
        EXPECT_FALSE(sheet_->isVisible());
        EXPECT_EQ(sheet_->result(), QDialog::Accepted);
        break;
      case Then::kClosedRejected:
        EXPECT_FALSE(sheet_->isVisible());
        EXPECT_EQ(sheet_->result(), QDialog::Rejected);
        break;
      case Then::kAsksAndStays:
        EXPECT_TRUE(sheet_->isVisible());
        EXPECT_EQ(sheet_->currentId(), before);
        ASSERT_EQ(asked_.size(), 1u);
        EXPECT_EQ(asked_[0], LoadString(103));
        break;
    }
  }
}

// Every text the sheet shows whole within its control, measured with the control's own font
// and style: a button's label within the face the style draws it on, a check box's indicator
// and label within its width, a label's lines (wrapped between words) within its rectangle, a
// column heading within its section, the list's empty text within the list. Answers one line
// per text that is cut.
std::vector<std::string> ClippedTexts(QWidget* sheet) {
  std::vector<std::string> out;
  auto report = [&](QWidget* w, const QString& text, int need, int have) {
    out.push_back(w->metaObject()->className() + std::string(" ") + w->objectName().toStdString() + " \"" +
                  text.toStdString() + "\" needs " + std::to_string(need) + " has " + std::to_string(have));
  };
  for (QWidget* w : sheet->findChildren<QWidget*>()) {
    // Controls of the pages not shown are skipped, so the function has to be called again on every
    // page and in every state of interest.
    if (!w->isVisibleTo(sheet)) continue;
    const QFontMetrics fm(w->font());
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
      // The check box's size hint takes in the indicator, the gap and the label, so it is compared
      // as a whole.
      if (check->sizeHint().width() > check->width()) report(w, check->text(), check->sizeHint().width(), w->width());
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton opt;
      opt.initFrom(button);
      // initFrom copies the widget's general state but not the label, which has to be set by hand.
      opt.text = button->text();
      const QRect face = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
      // With the mnemonic flag the ampersand of "&Next >" is not measured as a character of its
      // own.
      const int need = fm.size(Qt::TextShowMnemonic, button->text()).width();
      if (need > face.width()) report(w, button->text(), need, face.width());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      const QRect area = label->contentsRect();
      // The width is the label's own and the height practically unlimited, so the text wraps as it
      // would on screen and shows the height it needs. Three lines of 13 pixels in an area 26 high
      // are reported as needing 39 and having 26.
      const QRect lines = fm.boundingRect(QRect(area.topLeft(), QSize(area.width(), 100000)),
                                          int(label->alignment()) | Qt::TextWordWrap, label->text());
      if (lines.width() > area.width()) report(w, label->text(), lines.width(), area.width());
      if (lines.height() > area.height()) report(w, label->text(), lines.height(), area.height());
    } else if (auto* list = dynamic_cast<CListCtrlEx*>(w)) {
      QHeaderView* header = list->header();
      const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
      for (int i = 0; i < header->count(); ++i) {
        const QString heading = list->model()->headerData(i, Qt::Horizontal).toString();
        // The heading has a margin on both sides: 80 pixels of text with a margin of 4 need a
        // section of 88.
        const int need = QFontMetrics(header->font()).horizontalAdvance(heading) + 2 * margin;
        if (need > header->sectionSize(i)) report(w, heading, need, header->sectionSize(i));
      }
      const QRect client = list->viewport()->rect(), lines = list->EmptyTextBounds();
      if (list->ShowsEmptyText() && !client.contains(lines)) {
        if (lines.width() > client.width()) report(w, list->EmptyText(), lines.width(), client.width());
        if (lines.bottom() > client.bottom()) report(w, list->EmptyText(), lines.bottom(), client.bottom());
      }
    }
  }
  return out;
}

// Every page in every language, reached by key presses, at this process's scale factor (the
// suite also runs under QT_SCALE_FACTOR=2): no text wider than its control, the
// administrator text of a refused scan whole, the banner's subtitle translated.
TEST(PagesFit, EveryTextFitsItsControlInEveryLanguage) {
  // The English banner is kept as the reference for the pixel comparisons made in each language.
  // The lambda uses EXPECT because ASSERT cannot be used in a function that returns a value.
  const QImage english_banner = [] {
    EXPECT_TRUE(InstallWizardTranslation(kLangEnglish));
    return LoadBitmapResource(kBitmapSide24, qGuiApp->devicePixelRatio());
  }();
  for (uint16_t language : kMessageLanguages) {
    SCOPED_TRACE("language " + std::to_string(language) + " at scale " + std::to_string(qGuiApp->devicePixelRatio()));
    ASSERT_TRUE(InstallWizardTranslation(language));
    // The interface texts and the result messages have separate language settings. Both are made
    // before the sheet is built, so that its texts and the messages agree.
    SetMessageLanguageForTesting(language);
    auto worker = std::make_unique<FakeWorker>();
    FakeWorker* fake = worker.get();
    CWizard sheet(std::move(worker));
    sheet.ask_yes_no = [](const QString&) { return false; };
    sheet.show();
    sheet.activateWindow();
    auto press = [&](Qt::Key key) { QTest::keyClick(sheet.focusWidget() ? sheet.focusWidget() : &sheet, key); };
    auto expect_whole = [&](const char* where) {
      // ADD_FAILURE does not stop the test, so one run lists the cut texts of all pages and
      // languages.
      for (const std::string& cut : ClippedTexts(&sheet)) ADD_FAILURE() << where << ": " << cut;
    };
    auto player = [](int32_t product_id) {
      auto* r = new PlayerRecord;
      r->device = RefPtr<IDevice>(new FakeDevice);
      r->product_id = product_id;
      r->name = "x17";
      r->firmware_version = "1.02";
      return r;
    };
    expect_whole("Welcome");
    press(Qt::Key_Return);
    ASSERT_EQ(sheet.currentId(), kPageDevices);
    expect_whole("Devices, scanning");
    sheet.OnJobFinished(kJobScan, E_END_OF_FILE);
    ASSERT_TRUE(sheet.Devices()->List()->ShowsEmptyText());
    expect_whole("Devices, no players");
    // Starts another scan, since a refusal is reported as the end of a scan and the earlier one is
    // already over.
    sheet.Devices()->OnRefresh();
    sheet.OnJobFinished(kJobScan, E_SCSI_ACCESS_DENIED);
    ASSERT_TRUE(sheet.Devices()->List()->ShowsEmptyText());
    EXPECT_EQ(sheet.Devices()->List()->EmptyText(),
              ForDisplay(QString::fromStdString(ResultToText(E_SCSI_ACCESS_DENIED, language))));
    expect_whole("Devices, refused for rights");
    sheet.Devices()->OnRefresh();
    sheet.OnDeviceFound(player(0x5210));  // the format box shows beside Refresh
    sheet.OnJobFinished(kJobScan, E_END_OF_FILE);
    ASSERT_TRUE(sheet.Devices()->FormatBox()->isVisibleTo(&sheet));
    expect_whole("Devices, one player");
    // The bottom row's two controls lie side by side inside the page.
    const QRect box = sheet.Devices()->FormatBox()->geometry();
    const QRect refresh = sheet.Devices()->RefreshButton()->geometry();
    EXPECT_LT(box.right(), refresh.left());
    EXPECT_TRUE(sheet.Devices()->rect().contains(refresh));
    // Refresh ends flush with the right edge of the list above it, whatever the length of its
    // label.
    EXPECT_EQ(refresh.right(), sheet.Devices()->List()->geometry().right());
    press(Qt::Key_Return);
    ASSERT_EQ(sheet.currentId(), kPageFlash);
    EXPECT_EQ(fake->upgrades, 1);
    expect_whole("Flash");
    for (HRESULT result : {S_OK, E_NOT_FIRMWARE_MODE, E_SCSI_ACCESS_DENIED, E_PLAYER_IN_USE}) {
      SCOPED_TRACE(result);
      // The first result uses the Flash page already reached; the later ones go round again by way
      // of Back and Welcome.
      if (sheet.currentId() != kPageFlash) {
        sheet.BackButton()->setFocus();  // Back starts a new round
        // Space presses the button that has the focus, whereas Return would press the default one,
        // here Finish.
        press(Qt::Key_Space);
        ASSERT_EQ(sheet.currentId(), kPageWelcome);
        press(Qt::Key_Return);
        sheet.OnDeviceFound(player(0x7100));
        sheet.OnJobFinished(kJobScan, E_END_OF_FILE);
        press(Qt::Key_Return);
        ASSERT_EQ(sheet.currentId(), kPageFlash);
      }
      sheet.OnJobFinished(kJobUpgrade, result);
      ASSERT_EQ(sheet.currentId(), kPageComplete);
      expect_whole("Complete");
    }
    // The banner says "Firmware Wizard" in this language, inside its own line.
    const QImage banner = LoadBitmapResource(kBitmapSide24, qGuiApp->devicePixelRatio());
    const qreal dpr = banner.devicePixelRatio();
    // QRect::right() is the last pixel inside, so the edge just after it is scaled and 1 taken off
    // again. At 2x a right of 99 becomes 199; scaling 99 itself would give 198 and lose a column.
    const QRect line(QPoint(qRound(kBannerSubtitleRect.left() * dpr), qRound(kBannerSubtitleRect.top() * dpr)),
                     QPoint(qRound((kBannerSubtitleRect.right() + 1) * dpr) - 1,
                            qRound((kBannerSubtitleRect.bottom() + 1) * dpr) - 1));
    // Outside English the line must differ from the reference, which shows that the subtitle was
    // drawn in the language; in English it must be identical.
    EXPECT_EQ(language == kLangEnglish, banner.copy(line) == english_banner.copy(line));
    // Right of the line up to the player the picture is the English one: no text ran over.
    const QRect beyond(QPoint(line.right() + 1, line.top() + qRound(3 * dpr)),
                       QPoint(qRound(330 * dpr), line.bottom()));
    EXPECT_TRUE(banner.copy(beyond) == english_banner.copy(beyond));
    press(Qt::Key_Return);  // Finish
    EXPECT_FALSE(sheet.isVisible());
  }
  // Both settings are global to the process, so they are put back for the tests that follow.
  ASSERT_TRUE(InstallWizardTranslation(kLangEnglish));
  SetMessageLanguageForTesting(0);
}

TEST_F(PagesTest, ReturnAfterTheFocusedButtonWasDisabledStillMeansNext) {
  // Next had the focus when it was clicked; the scan then disables it. Return afterwards must
  // not reach Cancel (which the focus would have moved to) and must press Next once offered.
  sheet_->activateWindow();
  sheet_->NextButton()->setFocus();
  QTest::keyClick(sheet_->NextButton(), Qt::Key_Return);
  ASSERT_EQ(sheet_->currentId(), kPageDevices);
  QTest::keyClick(sheet_->focusWidget(), Qt::Key_Return);  // nothing offered while scanning
  EXPECT_TRUE(sheet_->isVisible());
  EXPECT_EQ(sheet_->currentId(), kPageDevices);
  ScanFinds({NewPlayer(0x7100)});
  // When the scan's end offers Next again, the focus returns to it without a click.
  EXPECT_EQ(sheet_->focusWidget(), sheet_->NextButton());
  Devices()->RefreshButton()->setFocus();
  QTest::keyClick(Devices()->RefreshButton(), Qt::Key_Return);  // Return is Next, not Refresh
  EXPECT_EQ(sheet_->currentId(), kPageFlash);
  // Still one scan: had Return pressed the focused Refresh, this would be 2.
  EXPECT_EQ(worker_->scans, 1);
}

struct CompleteCase {
  HRESULT result;
  QString text;
  QString details;
};

TEST_F(PagesTest, CompletePageTexts) {
  // A result of zero or above counts as success, so 0x00040004 shows the same text as S_OK and no
  // detail. E_NOT_FIRMWARE_MODE takes its detail from string 8278, the other failures from
  // ResultToText.
  const CompleteCase cases[] = {
      {S_OK, "The upgrade has been applied successfully.", ""},
      {static_cast<HRESULT>(0x00040004), "The upgrade has been applied successfully.", ""},
      {E_NOT_FIRMWARE_MODE, "The upgrade was unsuccessful.", LoadString(8278)},
      {E_SCSI_ACCESS_DENIED, "The upgrade was unsuccessful.",
       QString::fromStdString(ResultToText(E_SCSI_ACCESS_DENIED))},
      {static_cast<HRESULT>(0x80070716), "The upgrade was unsuccessful.",
       QString::fromStdString(ResultToText(static_cast<HRESULT>(0x80070716)))},
  };
  for (const CompleteCase& c : cases) {
    sheet_->restart();
    ToFlash();
    sheet_->OnJobFinished(1, c.result);
    ASSERT_EQ(sheet_->currentId(), kPageComplete);
    EXPECT_EQ(sheet_->Result(), c.result);
    EXPECT_EQ(sheet_->Complete()->ResultText()->text(), c.text) << std::hex << c.result;
    EXPECT_EQ(sheet_->Complete()->DetailText()->text(), c.details) << std::hex << c.result;
    EXPECT_FALSE(sheet_->Complete()->DetailText()->text().isNull() && !c.details.isEmpty());
    EXPECT_EQ(Buttons(), kWizBack | kWizFinish);
    EXPECT_TRUE(sheet_->FinishButton()->isVisible());
    EXPECT_FALSE(sheet_->NextButton()->isVisible());
    EXPECT_FALSE(sheet_->CancelButton()->isEnabled());
  }
  // Makes sure the detail compared above was a real text, as two empty strings would match as
  // well.
  EXPECT_FALSE(QString::fromStdString(ResultToText(E_SCSI_ACCESS_DENIED)).isEmpty());
  // Cancel is disabled here: Esc and the close button leave the sheet open.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(sheet_.get(), &esc);
  sheet_->close();
  EXPECT_TRUE(sheet_->isVisible());
  EXPECT_TRUE(asked_.empty());
}

TEST_F(PagesTest, BackOnCompleteStartsANewRoundAndFinishCloses) {
  ToFlash();
  sheet_->OnJobFinished(1, E_PLAYER_IN_USE);
  sheet_->BackButton()->click();
  EXPECT_EQ(sheet_->currentId(), kPageWelcome);
  // Back clears the old failure, so the new round does not start with the result of the last one.
  EXPECT_EQ(sheet_->Result(), 0);
  EXPECT_TRUE(sheet_->CancelButton()->isEnabled());
  sheet_->NextButton()->click();
  // The first scan belonged to the first round; entering Devices again asks for a second.
  EXPECT_EQ(worker_->scans, 2);
  ScanFinds({NewPlayer(0x7100)});
  sheet_->NextButton()->click();
  EXPECT_EQ(worker_->upgrades, 2);
  sheet_->OnJobFinished(1, S_OK);
  sheet_->FinishButton()->click();
  EXPECT_FALSE(sheet_->isVisible());
  EXPECT_EQ(sheet_->result(), QDialog::Accepted);
}

TEST_F(PagesTest, ReportsForAClosedSheetAreDroppedSafely) {
  ToDevices();
  // A receiver of the test's own, so that the posted commands stay queued after the sheet and its
  // worker are gone.
  CommandReceiver ui;
  // Copied out while the worker exists; the commands carry this target and must find out from it
  // that the sheet has closed.
  CallbackTarget target = worker_->target;
  CommandProxy proxy;
  proxy.SetTarget(&ui);
  RefPtr<IDevice> device(new FakeDevice);
  auto* record = new PlayerRecord;
  record->device = device;
  proxy.Post(new DeviceFoundCommand(target, record));
  proxy.Post(new JobFinishedCommand(target, 0, E_END_OF_FILE));
  std::shared_ptr<int> terminates = worker_->terminates;
  sheet_.reset();
  EXPECT_EQ(*terminates, 1);  // the sheet ends its worker before its pages go
  QCoreApplication::sendPostedEvents(&ui);
  // Both commands do run, but do not reach the destroyed sheet. The record is still freed, which
  // drops its device reference and leaves the test's own as the single one.
  EXPECT_EQ(ui.ExecutedCount(), 2);
  EXPECT_EQ(device->RefCountForTesting(), 1);
}

TEST_F(PagesTest, ControlsSitAtTheirDialogUnits) {
  // The Devices page's units also measure the controls of the other pages, so the pages must share
  // one dialog font.
  const DialogUnits& u = Devices()->Units();
  EXPECT_EQ(Devices()->List()->geometry(), u.Rect(1, 55, 283, 93));
  EXPECT_EQ(Devices()->RefreshButton()->geometry(), u.Rect(236, 152, 48, 14));
  EXPECT_EQ(Devices()->FormatBox()->geometry(), u.Rect(1, 153, 223, 13));
  EXPECT_EQ(sheet_->Flash()->Progress()->geometry(), u.Rect(7, 86, 266, 12));
  EXPECT_EQ(sheet_->Complete()->ResultText()->geometry(), u.Rect(7, 55, 255, 32));
  EXPECT_EQ(sheet_->Complete()->DetailText()->geometry(), u.Rect(8, 91, 254, 40));
  EXPECT_EQ(sheet_->Welcome()->FrameRect(), u.Rect(0, 0, 284, 50));
  // The animation covers the list's client area below its header.
  QRect anim = Devices()->Animation()->geometry();
  QRect list = Devices()->List()->geometry();
  EXPECT_GT(anim.top(), list.top());
  EXPECT_LE(anim.bottom(), list.bottom());
  EXPECT_TRUE(list.contains(anim));
  // Column widths are plain pixels, unlike the positions above, and do not scale with the dialog
  // font.
  EXPECT_EQ(Devices()->List()->header()->sectionSize(0), 300);
  EXPECT_EQ(Devices()->List()->header()->sectionSize(1), 121);
}

TEST_F(PagesTest, TheWindowKeepsTheSizeOfItsPages) {
  // A property-sheet wizard: the window is as large as its pages and buttons ask, and can be
  // neither resized nor maximised, on every page.
  const QSize size = sheet_->size();
  // Equal minimum and maximum sizes are what fixes the window, so the resize to a larger size
  // below has no effect.
  EXPECT_EQ(sheet_->minimumSize(), size);
  EXPECT_EQ(sheet_->maximumSize(), size);
  EXPECT_FALSE(sheet_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(sheet_->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(sheet_->Welcome()->isVisible());
  const QPoint page_origin = sheet_->Welcome()->mapTo(sheet_.get(), QPoint(0, 0));
  sheet_->resize(size + QSize(300, 200));
  EXPECT_EQ(sheet_->size(), size);
  ToFlash();
  sheet_->OnJobFinished(kJobUpgrade, E_PLAYER_IN_USE);
  ASSERT_EQ(sheet_->currentId(), kPageComplete);
  EXPECT_EQ(sheet_->size(), size);
  EXPECT_EQ(sheet_->maximumSize(), size);
  // The page must also sit at the same spot as Welcome did, or its contents would jump although
  // the window kept its size.
  EXPECT_EQ(sheet_->Complete()->mapTo(sheet_.get(), QPoint(0, 0)), page_origin);
}

TEST_F(PagesTest, ScanRefusedForRightsShowsTheAdministratorText) {
  ToDevices();
  sheet_->OnJobFinished(0, E_SCSI_ACCESS_DENIED);
  EXPECT_EQ(Devices()->List()->EmptyText(), QString::fromStdString(ResultToText(E_SCSI_ACCESS_DENIED, kLangEnglish)));
  EXPECT_TRUE(Devices()->List()->ShowsEmptyText());
  EXPECT_EQ(Buttons(), kWizBack);
  // The refusal text lasts for one scan: the next that finds nobody shows the usual text again.
  Devices()->OnRefresh();
  ScanFinds({});
  EXPECT_EQ(Devices()->List()->EmptyText(), "No players could be found.");
}

TEST_F(PagesTest, LayoutFollowsTheDialogs) {
  // The Welcome texts start at the page's left edge; the result headline is plain; the
  // banner is its own size on white.
  EXPECT_EQ(sheet_->Welcome()->VersionText()->geometry().left(), 0);
  // -1 is Qt's default, meaning that no indent of the label's own has been set.
  EXPECT_EQ(sheet_->Welcome()->VersionText()->indent(), -1);
  EXPECT_EQ(sheet_->Welcome()->BatteryText()->indent(), -1);
  EXPECT_FALSE(sheet_->Complete()->ResultText()->font().bold());
  CWizardWelcome* page = sheet_->Welcome();
  QImage shot = page->grab().toImage();
  const QRect frame = page->FrameRect();
  // The white sample lies 2 pixels right of the 424 pixel banner, so the frame must be wider than
  // 428 for it to fall inside.
  ASSERT_GT(frame.width(), 424 + 4) << "the frame is wider than the banner at this font";
  EXPECT_EQ(shot.pixelColor(frame.left() + 424 + 2, frame.top() + 20), QColor(Qt::white));
  EXPECT_NE(shot.pixelColor(frame.left() + 200, frame.top() + 20), QColor(Qt::white));
  EXPECT_EQ(page->Picture().deviceIndependentSize().toSize(), QSize(424, 79));
}

TEST_F(PagesTest, EveryTextOfThePagesIsInTheChosenLanguage) {
  // English is left out, because the test demands that each text differ from its English source.
  for (uint16_t language : {kLangGerman, kLangFrench, kLangItalian, kLangJapanese, kLangPortuguese, kLangSpanish}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(InstallWizardTranslation(language));
    SetMessageLanguageForTesting(language);
    CWizard sheet(std::make_unique<FakeWorker>());
    sheet.ask_yes_no = [](const QString&) { return false; };
    sheet.show();
    // Every fixed text differs from its English source; none is left untranslated.
    const std::vector<std::pair<QString, QString>> texts = {
        {sheet.windowTitle(), "Veltrane Firmware Wizard"},
        {sheet.Welcome()->BatteryText()->text(), LoadStringEnglishForTesting(kIdsWelcomeBattery)},
        {sheet.NextButton()->text(), "&Next >"},
        {sheet.BackButton()->text(), "< &Back"},
        {sheet.CancelButton()->text(), "Cancel"},
        {sheet.FinishButton()->text(), "Finish"},
        {sheet.Devices()->RefreshButton()->text(), "Refresh"},
        {sheet.Devices()->FormatBox()->text(), "Also remove all content from the player (format)"},
        {sheet.Devices()->List()->model()->headerData(1, Qt::Horizontal).toString(), "Current Version"},
    };
    for (const auto& [shown, english] : texts) {
      EXPECT_FALSE(shown.isEmpty());
      EXPECT_NE(shown, english);
    }
    // The version number is filled into the translated sentence, so it must survive in every
    // language.
    EXPECT_TRUE(sheet.Welcome()->VersionText()->text().contains("1.11"));
    // The Complete page: headline and detail line in one language.
    sheet.NextButton()->click();
    sheet.OnDeviceFound([] {
      auto* r = new PlayerRecord;
      r->device = RefPtr<IDevice>(new FakeDevice);
      r->product_id = 0x7100;
      return r;
    }());
    sheet.OnJobFinished(0, E_END_OF_FILE);
    sheet.NextButton()->click();
    sheet.OnJobFinished(1, E_PLAYER_IN_USE);
    ASSERT_EQ(sheet.currentId(), kPageComplete);
    EXPECT_EQ(sheet.Complete()->ResultText()->text(), LoadString(kIdsUpgradeFailed));
    EXPECT_NE(sheet.Complete()->ResultText()->text(), "The upgrade was unsuccessful.");
    EXPECT_EQ(sheet.Complete()->DetailText()->text(),
              ForDisplay(QString::fromStdString(ResultToText(E_PLAYER_IN_USE, language))));
    sheet.FinishButton()->click();
  }
  ASSERT_TRUE(InstallWizardTranslation(kLangEnglish));
  SetMessageLanguageForTesting(0);
  // Shows that the languages set in the loop do not linger after the reset.
  EXPECT_EQ(LoadString(kIdsUpgradeFailed), "The upgrade was unsuccessful.");
}

TEST(JapaneseText, LinesBreakBetweenWordsOnly) {
  const QString text = QString::fromUtf8("プレーヤーのすべての内容も削除する");
  const QString joined = JoinJapaneseWords(text);
  // Only word joiners (U+2060), which forbid a line break at their place, may have been added;
  // without them the text must be the original.
  EXPECT_EQ(QString(joined).remove(QChar(0x2060)), text);
  // Laid out narrow, every line starts where a word starts: never inside "プレーヤー" or
  // "削除する".
  QTextLayout layout(joined, DialogFont());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Four characters are narrower than the first word, so the layout is under pressure to break
    // inside it.
    line.setLineWidth(QFontMetrics(DialogFont()).horizontalAdvance(QString::fromUtf8("プレーヤ")));
    lines << joined.mid(line.textStart(), line.textLength()).remove(QChar(0x2060));
  }
  layout.endLayout();
  // A single line would satisfy the check below without a break having been made.
  ASSERT_GE(lines.size(), 2);
  const QStringList words = {QString::fromUtf8("プレーヤーの"), QString::fromUtf8("すべての"),
                             QString::fromUtf8("内容も"), QString::fromUtf8("削除する")};
  for (const QString& line : lines) {
    bool starts = false;
    // A line that begins with the tail of a word matches none of the four, which is how a break
    // inside a word is found.
    for (const QString& w : words) starts = starts || line.startsWith(w);
    EXPECT_TRUE(starts) << line.toStdString();
  }
}

TEST(Artwork, PicturesAreDrawnForThePixelRatio) {
  for (qreal dpr : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(dpr);
    for (int id : {kBitmapSide24, kBitmapSide8, kBitmapSide4}) {
      QImage img = LoadBitmapResource(id, dpr);
      // Sizes are rounded to whole pixels: at 1.5 the banner is 636 by 119, from 79 * 1.5 = 118.5.
      EXPECT_EQ(img.size(), QSize(qRound(424 * dpr), qRound(79 * dpr)));
      EXPECT_DOUBLE_EQ(img.devicePixelRatio(), dpr);
    }
    QImage frame = AnimationFrame(kAnimationSearch, 3, dpr);
    EXPECT_EQ(frame.size(), QSize(qRound(80 * dpr), qRound(50 * dpr)));
    EXPECT_EQ(frame.deviceIndependentSize().toSize(), QSize(80, 50));
    ImageList icons = CreateImageListFromBitmap(kBitmapIcons24, kBitmapIcons4, kBitmapIcons4, 16, kIconMaskColor, 32);
    ASSERT_EQ(icons.images.size(), 37u);
    // A view on a screen of this ratio gets a pixmap drawn for it, not an enlarged 1x one.
    QPixmap p = icons.images[5].pixmap(QSize(16, 16), dpr);
    EXPECT_EQ(p.size(), QSize(qRound(16 * dpr), qRound(16 * dpr)));
    // The icon must hold this size itself, 24 by 24 at 1.5, because pixmap() could also return the
    // right size by scaling another one.
    EXPECT_TRUE(icons.images[5].availableSizes().contains(p.size()));
  }
  // At 2x the picture carries detail of its own, not a doubled 1x picture: some 2 x 2 block is
  // not one colour.
  QImage two = LoadBitmapResource(kBitmapSide24, 2.0);
  bool detail = false;
  // Steps of two line the blocks up with the pixel pairs a plain doubling would produce, and in
  // those every block would be one colour.
  for (int y = 0; y + 1 < two.height() && !detail; y += 2)
    for (int x = 0; x + 1 < two.width() && !detail; x += 2)
      detail = two.pixel(x, y) != two.pixel(x + 1, y + 1) || two.pixel(x, y) != two.pixel(x + 1, y);
  EXPECT_TRUE(detail);
}

TEST(Artwork, PicturesHaveTheirResourceSizes) {
  for (int id : {kBitmapSide24, kBitmapSide8, kBitmapSide4}) {
    EXPECT_EQ(LoadBitmapResource(id).size(), QSize(424, 79)) << id;
  }
  EXPECT_EQ(LoadBitmapResource(kBitmapSide8).format(), QImage::Format_Indexed8);
  EXPECT_LE(LoadBitmapResource(kBitmapSide4).colorCount(), 16);
  for (int frame = 0; frame < 29; ++frame) EXPECT_EQ(AnimationFrame(kAnimationSearch, frame).size(), QSize(80, 50));
  // The animation has frames 0 to 28; the index just past the end gives a null image, as does an
  // unknown bitmap id.
  EXPECT_TRUE(AnimationFrame(kAnimationSearch, 29).isNull());
  EXPECT_TRUE(LoadBitmapResource(1).isNull());
}

TEST(DialogUnits, ConvertLikeTheSystem) {
  DialogUnits u(6, 13);  // the classic 8-point dialog font
  // Across, a unit is a quarter of the character width: 284 * 6 / 4 = 426. Down, it is an eighth
  // of the height, rounded to the nearest: 185 * 13 / 8 = 300.6 gives 301.
  EXPECT_EQ(u.X(284), 426);
  EXPECT_EQ(u.Y(185), 301);
  // Left is 236 * 6 / 4 = 354 and top 152 * 13 / 8 = 247. The far edges are 426 and 270, and QRect
  // names the last pixel inside, hence 425 and 269.
  EXPECT_EQ(u.Rect(236, 152, 48, 14), QRect(QPoint(354, 247), QPoint(425, 269)));
  DialogUnits f(DialogFont());
  // The real font depends on the system, so just lower limits are checked, enough to catch a font
  // that was not measured.
  EXPECT_GT(f.CharWidth(), 3);
  EXPECT_GT(f.CharHeight(), 8);
}

}  // namespace
}  // namespace ostak::wizard

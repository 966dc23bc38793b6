// The automation hook: a timer that looks at the active page and acts like a user would.
#include "wizard/autopilot.h"

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <cstdio>

#include "wizard/resources.h"
#include "wizard/wizard_sheet.h"

namespace ostak::wizard {

namespace {
constexpr int kTickMs = 100;
constexpr int kGiveUpTicks = 3000;  // five minutes
}  // namespace

QString WizardAutopilot::DirectoryFromEnvironment() { return qEnvironmentVariable("OSTAK_WIZARD_AUTOPILOT"); }

WizardAutopilot::WizardAutopilot(CWizard* sheet, const QString& dir) : QObject(sheet), sheet_(sheet), dir_(dir) {
  QDir().mkpath(dir_);
  // The bytes the program carries, for comparison with what the player received.
  ResourceBytes image;
  if (Succeeded(FindResource("FIRMWARE", kFirmwareResourceBase, &image))) {
    QFile f(QDir(dir_).filePath(QStringLiteral("embedded-firmware.bin")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      f.write(reinterpret_cast<const char*>(image.data), static_cast<qint64>(image.size));
  }
  // The transfer can be quicker than a tick: the progress page is caught by its bar, once a
  // third of the image has gone.
  QProgressBar* bar = sheet_->Flash()->Progress();
  if (qEnvironmentVariable("OSTAK_WIZARD_AUTOPILOT_CANCEL") == QLatin1String("1")) {
    // As soon as the Flash page has posted the upgrade: the worker is then inside the job
    // (it opens the player and waits before sending), so the close meets a running upgrade.
    connect(sheet_, &QWizard::currentIdChanged, this, [this](int id) {
      if (id != kPageFlash || finished_) return;
      finished_ = true;
      WriteResult(QStringLiteral("cancelled"));
      sheet_->ask_yes_no = [](const QString&) { return true; };
      sheet_->close();  // the title-bar close: asks string 103, answered Yes
    });
  }
  connect(bar, &QProgressBar::valueChanged, this, [this, bar](int value) {
    if (flash_saved_ || sheet_->currentId() != kPageFlash || bar->maximum() <= 1) return;
    if (static_cast<int64_t>(value) * 3 < bar->maximum()) return;
    flash_saved_ = true;
    Save(QStringLiteral("4-upgrading.png"));
  });
  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_.start();
}

void WizardAutopilot::Save(const QString& name) {
  QString path = QDir(dir_).filePath(name);
  if (sheet_->grab().save(path, "PNG")) std::fprintf(stderr, "autopilot: saved %s\n", qPrintable(path));
}

void WizardAutopilot::WriteResult(const QString& outcome) {
  QFile f(QDir(dir_).filePath(QStringLiteral("result.txt")));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return;
  QTextStream out(&f);
  out << "outcome=" << outcome << "\n";
  if (sheet_->currentId() != kPageComplete) return;  // the last page was never reached
  out << "result=0x" << QString::number(static_cast<uint32_t>(sheet_->Result()), 16).rightJustified(8, '0') << "\n";
  out << "text=" << sheet_->Complete()->ResultText()->text() << "\n";
  out << "details=" << sheet_->Complete()->DetailText()->text().replace('\n', ' ') << "\n";
  const PlayerRecord& chosen = sheet_->ChosenRecord();
  out << "player=" << QString::fromStdString(chosen.name) << "\n";
  out << "player_version=" << QString::fromStdString(chosen.firmware_version) << "\n";
}

void WizardAutopilot::Tick() {
  if (finished_) return;
  ++ticks_;
  int page = sheet_->currentId();
  if (page != last_page_) {
    last_page_ = page;
    page_ticks_ = 0;
  }
  ++page_ticks_;
  if (ticks_ > kGiveUpTicks) {
    finished_ = true;
    Save(QStringLiteral("timeout.png"));
    WriteResult(QStringLiteral("timeout"));
    sheet_->ask_yes_no = [](const QString&) { return true; };
    sheet_->reject();
    return;
  }
  if (page == kPageDevices && sheet_->Devices()->Scanning() && !scanning_saved_ && page_ticks_ >= 2) {
    scanning_saved_ = true;
    Save(QStringLiteral("2-searching.png"));
  }
  if (page_ticks_ < 6) return;  // let the page settle and paint, as a person would look first
  switch (page) {
    case kPageWelcome:
      Save(QStringLiteral("1-welcome.png"));
      sheet_->NextButton()->click();
      break;
    case kPageDevices: {
      CWizardDevices* devices = sheet_->Devices();
      if (devices->Scanning()) return;
      if (devices->List()->GetItemCount() == 0) {
        Save(QStringLiteral("3-players.png"));
        finished_ = true;
        WriteResult(QStringLiteral("no-players"));
        sheet_->reject();
        return;
      }
      if (devices->List()->GetSelectedCount() != 1) {
        devices->List()->clearSelection();
        devices->List()->SelectRow(0);
        return;
      }
      if (page_ticks_ < 12) return;
      Save(QStringLiteral("3-players.png"));
      sheet_->NextButton()->click();
      break;
    }
    case kPageComplete:
      Save(QStringLiteral("5-complete.png"));
      finished_ = true;
      WriteResult(Succeeded(sheet_->Result()) ? QStringLiteral("success") : QStringLiteral("failure"));
      sheet_->FinishButton()->click();
      break;
    default: break;
  }
}

}  // namespace ostak::wizard

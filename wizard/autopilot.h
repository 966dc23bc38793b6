// A hidden automation hook for demonstrations: with OSTAK_WIZARD_AUTOPILOT=<dir> the program
// steps through the wizard as a user would (Next, the first player, Next, wait, read the
// result, Finish), saves a picture of each page under <dir> and writes what it saw to
// <dir>/result.txt, together with the embedded firmware image (<dir>/embedded-firmware.bin)
// so the image a player received can be compared with it. With
// OSTAK_WIZARD_AUTOPILOT_CANCEL=1 it closes the window as soon as the upgrade has started
// instead and answers Yes to the cancel question, as a user who gives up mid-upgrade.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

namespace ostak::wizard {

class CWizard;

class WizardAutopilot : public QObject {
 public:
  WizardAutopilot(CWizard* sheet, const QString& dir);
  // The directory named by OSTAK_WIZARD_AUTOPILOT, or empty.
  static QString DirectoryFromEnvironment();
  bool Finished() const { return finished_; }

 private:
  void Tick();
  void Save(const QString& name);
  void WriteResult(const QString& outcome);

  CWizard* sheet_;
  QString dir_;
  QTimer timer_;
  int ticks_ = 0;
  int page_ticks_ = 0;
  int last_page_ = -2;
  bool scanning_saved_ = false;
  bool flash_saved_ = false;
  bool finished_ = false;
};

}  // namespace ostak::wizard

// The application object's start and end.
#include "wizard/wizard_app.h"

#include <cstdio>

#include "core/result_text.h"
#include "core/text.h"
#include "wizard/artwork.h"
#include "wizard/autopilot.h"
#include "wizard/resources.h"
#include "wizard/upgrade_thread.h"
#include "wizard/wizard_sheet.h"

namespace ostak::wizard {

CWizardApp::CWizardApp() : receiver_(std::make_unique<CommandReceiver>()) { (void)ProxyCommandEventType(); }

CWizardApp::~CWizardApp() = default;

bool CWizardApp::InitInstance() {
  static const char* const kWords[kLibraryStringCount] = {"Playlists", "All tracks", "Various Artists", "bytes", "KB",
                                                          "MB",        "GB"};
  SetLibraryStrings(kWords, kLibraryStringCount);
  // The wizard's own texts in the language the result texts use.
  if (!InstallWizardTranslation(kLangUserDefault)) std::fprintf(stderr, "x17-wizard: translation not loaded\n");
  {
    CWizard sheet(std::make_unique<CUpgradeThread>(DefaultWorkerLibrary()), receiver_.get());
    sheet.setWindowIcon(ApplicationIcon());
    QString dir = WizardAutopilot::DirectoryFromEnvironment();
    if (!dir.isEmpty()) new WizardAutopilot(&sheet, dir);  // owned by the sheet
    (void)sheet.RunModal();
    exit_code_ = sheet.ExitCode();
  }  // the sheet's destructor ends the worker (and the process, with exit_code_, when a job runs)
  return false;
}

int CWizardApp::ExitInstance() {
  FreeLibraryStrings();
  return exit_code_;
}

}  // namespace ostak::wizard

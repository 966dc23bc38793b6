// CWizardApp: the application object. InitInstance runs the whole wizard and answers false,
// so the program ends when the sheet closes; ExitInstance releases what InitInstance set up.
#pragma once

#include <memory>

#include "wizard/command.h"

namespace ostak::wizard {

class CWizardApp {
 public:
  CWizardApp();
  ~CWizardApp();
  // Hands the library its words, runs the sheet modally and destroys it. Answers false.
  bool InitInstance();
  // Answers the program's exit code: the sheet's (WizardExitCode), non-zero when an upgrade
  // was started and did not succeed.
  int ExitInstance();
  // Executes the commands posted to the user-interface thread.
  CommandReceiver* Receiver() const { return receiver_.get(); }

 private:
  std::unique_ptr<CommandReceiver> receiver_;
  int exit_code_ = 0;
};

}  // namespace ostak::wizard

// The x17 firmware upgrade wizard's entry point.
#include <QApplication>

#include "wizard/wizard_app.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("x17-wizard"));
  static ostak::wizard::CWizardApp app;
  (void)app.InitInstance();
  return app.ExitInstance();
}

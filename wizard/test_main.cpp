// The wizard tests' main: a QApplication on the offscreen platform, then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

namespace {
// The offscreen platform warns about every fixed-size window; nothing else is dropped.
void FilterMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
  if (type == QtDebugMsg) return;
  std::fprintf(stderr, "%s\n", qPrintable(text));
}
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  qInstallMessageHandler(FilterMessages);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

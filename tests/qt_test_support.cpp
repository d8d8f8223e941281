#include "tests/qt_test_support.h"

#include <cstdlib>

namespace tavrel::testing {

QApplication& TestApplication() {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "tavrel-test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own objects (QTest's input device) must not outlive it at exit.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace tavrel::testing

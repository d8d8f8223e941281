// The Qt application that window tests share (on the offscreen platform, set by CTest).
#pragma once

#include <QApplication>

namespace tavrel::testing {

// Returns the one application object of the test process, making it on first use.
QApplication& TestApplication();

}  // namespace tavrel::testing

#include "job/user_interface.h"

#include <cstdio>

namespace tavrel {

MainWindow& HeadlessUserInterface::ShowMainWindow(const JobOptions&,
                                                  std::function<void()> end_program) {
  window_.end_program = std::move(end_program);
  return window_;
}

void HeadlessUserInterface::Window::SetStatusText(const std::string& text) {
  std::fprintf(stderr, "%s\n", CrToLineEnds(text).c_str());
  std::fflush(stderr);
}

}  // namespace tavrel

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/sqlite_engine.h"
#include "job/job.h"
#include "platform/display.h"
#include "platform/process.h"
#include "ui/qt_user_interface.h"

int main(int argc, char** argv) {
  const std::string command_line = tavrel::JoinArguments(argc, argv);
  tavrel::HidePassword(argc, argv);
  // On the terminal, whatever the display: no window is made for them.
  if (const auto text =
          tavrel::InformationRequested(command_line, tavrel::SqliteEngine::LibraryVersions())) {
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::unique_ptr<tavrel::UserInterface> ui;
  if (tavrel::WindowSystemReachable()) {
    ui = std::make_unique<tavrel::QtUserInterface>(argv[0]);
  } else {
    ui = std::make_unique<tavrel::HeadlessUserInterface>();
  }
  tavrel::SqliteEngine engine;
  tavrel::JobServices services{*ui, engine, tavrel::ExecutableFolder(), [](int status) {
                                 std::fflush(nullptr);
                                 std::exit(status);
                               }};
  const int status = tavrel::Main(command_line, services);
  ui->WaitForClose();
  return status;
}

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/sqlite_engine.h"
#include "job/job.h"
#include "platform/display.h"
#include "platform/process.h"
#include "ui/qt_user_interface.h"

int main(int argc, char** argv) {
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
  const int status = tavrel::Main(tavrel::JoinArguments(argc, argv), services);
  ui->WaitForClose();
  return status;
}

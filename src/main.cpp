#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/sqlite_engine.h"
#include "job/job.h"
#include "job/options.h"
#include "job/window_module.h"
#include "platform/display.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "report/message_boxes.h"

namespace {

// Whether this run will show a window or a box: a display is there and /N is not given. The
// command line is read again by the job itself; this look at it shows nothing.
bool WindowWanted(const std::string& command_line) {
  if (!tavrel::WindowSystemReachable()) return false;
  struct Quiet : tavrel::MessageBoxes {
    void ShowUsageBox(const std::string&) override {}
    void ShowParseErrorBox(const std::string&) override {}
  } quiet;
  tavrel::JobOptions options =
      tavrel::ParseCommandLine(command_line, tavrel::ExecutableFolder(), quiet);
  // This look's copy of the password goes at once.
  tavrel::Wipe(options.Password);
  return !options.NoGui;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: the password leaves the process list, and a process that holds one
  // (from the command line or the environment) leaves no core dump.
  std::string command_line = tavrel::JoinArguments(argc, argv);
  if (tavrel::HidePassword(argc, argv) || std::getenv("TAVREL_PASSWORD")) tavrel::KeepOutOfDumps();
  const auto forget = [&command_line] { explicit_bzero(command_line.data(), command_line.size()); };
  // On the terminal, whatever the display: no window is made for them.
  if (const auto text =
          tavrel::InformationRequested(command_line, tavrel::SqliteEngine::LibraryVersions())) {
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::unique_ptr<tavrel::UserInterface> ui;
  if (WindowWanted(command_line)) {
    std::string why;
    ui = tavrel::LoadWindowInterface(argv[0], &why);
    if (!ui) std::fprintf(stderr, "tavrel: no window (%s); the lines follow here\n", why.c_str());
  }
  if (!ui) ui = std::make_unique<tavrel::HeadlessUserInterface>();
  tavrel::SqliteEngine engine;
  tavrel::JobServices services{*ui, engine, tavrel::ExecutableFolder(), [&](int status) {
                                 forget();
                                 std::fflush(nullptr);
                                 std::exit(status);
                               }};
  const int status = tavrel::Main(command_line, services);
  forget();
  ui->WaitForClose();
  return status;
}

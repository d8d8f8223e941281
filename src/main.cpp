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
#include "report/log.h"
#include "report/message_boxes.h"

namespace {

// Whether this run will show a window or a box: a display is there and neither /N nor -n is
// given. The arguments are read again by the job itself; this look at them shows nothing.
bool WindowWanted(const tavrel::GnuArguments& arguments) {
  if (!tavrel::WindowSystemReachable() || arguments.no_gui) return false;
  struct Quiet : tavrel::MessageBoxes {
    void ShowUsageBox(const std::string&) override {}
    void ShowParseErrorBox(const std::string&) override {}
  } quiet;
  tavrel::JobOptions options = tavrel::ParseArguments(arguments, tavrel::ExecutableFolder(), quiet);
  // This look's copy of the password goes at once.
  tavrel::Wipe(options.Password);
  return !options.NoGui;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: the passwords leave the process list, and a process that holds one
  // (from the command line or the environment) leaves no core dump.
  tavrel::GnuArguments arguments = tavrel::SplitGnuArguments(argc, argv);
  if (tavrel::HidePasswords(argv, arguments) || std::getenv("TAVREL_PASSWORD")) {
    tavrel::KeepOutOfDumps();
  }
  const auto forget = [&arguments] {
    for (std::string* secret : {&arguments.line, &arguments.password}) {
      explicit_bzero(secret->data(), secret->size());
    }
  };
  // On the terminal, whatever the display: no window is made for them.
  if (const auto text =
          tavrel::InformationRequested(arguments, tavrel::SqliteEngine::LibraryVersions())) {
    forget();
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!arguments.error.empty()) {
    forget();
    std::fprintf(stderr, "tavrel: %s\nTry 'tavrel --help' for more information.\n",
                 arguments.error.c_str());
    return tavrel::kExitUsage;
  }
  std::unique_ptr<tavrel::UserInterface> ui;
  if (WindowWanted(arguments)) {
    std::string why;
    ui = tavrel::LoadWindowInterface(argv[0], &why);
    if (!ui) std::fprintf(stderr, "tavrel: no window (%s); the lines follow here\n", why.c_str());
  }
  if (!ui) ui = std::make_unique<tavrel::HeadlessUserInterface>();
  tavrel::SqliteEngine engine;
  // The folder the job's log goes to: beside the program only in its build tree.
  tavrel::JobServices services{*ui, engine, tavrel::DefaultLogFolder(tavrel::ExecutableFolder()),
                               [&](int status) {
                                 forget();
                                 std::fflush(nullptr);
                                 std::exit(status);
                               }};
  const int status = tavrel::Main(arguments, services);
  forget();
  ui->WaitForClose();
  return status;
}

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

// What this run will need, from a look at its arguments that shows nothing: the job itself reads
// them again.
struct Needs {
  // A window or a box: a display is there and neither /N nor -n is given.
  bool window = false;
  // The folder its log goes to: /L or -l is given.
  bool log_folder = false;
};

// Returns what the job for `arguments` needs.
Needs NeedsOf(const tavrel::GnuArguments& arguments) {
  struct Quiet : tavrel::MessageBoxes {
    void ShowUsageBox(const std::string&) override {}
    void ShowParseErrorBox(const std::string&) override {}
  } quiet;
  // The folder only goes into the log's path, which is not looked at here.
  tavrel::JobOptions options = tavrel::ParseArguments(arguments, "", quiet);
  // This look's copy of the password goes at once.
  tavrel::Wipe(options.Password);
  Needs needs;
  needs.window = !arguments.no_gui && !options.NoGui && tavrel::WindowSystemReachable();
  needs.log_folder = options.LogEnabled;
  return needs;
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
  const Needs needs = NeedsOf(arguments);
  std::unique_ptr<tavrel::UserInterface> ui;
  if (needs.window) {
    std::string why;
    ui = tavrel::LoadWindowInterface(argv[0], &why);
    if (!ui) std::fprintf(stderr, "tavrel: no window (%s); the lines follow here\n", why.c_str());
  }
  if (!ui) ui = std::make_unique<tavrel::HeadlessUserInterface>();
  tavrel::SqliteEngine engine;
  // The folder the job's log goes to: beside the program only in its build tree. Without a log
  // it is never used, and finding it costs a look at the program's own path and its folder.
  tavrel::JobServices services{
      *ui, engine,
      needs.log_folder ? tavrel::DefaultLogFolder(tavrel::ExecutableFolder()) : std::string(),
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

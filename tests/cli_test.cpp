// End-to-end tests of the tavrel executable.
#include <gtest/gtest.h>

#include "report/message_boxes.h"
#include "report/messages.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::RunProcess;

const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST(CliTest, UnusableCommandLinesPrintTheUsageAndExitWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"compact and repair together, even with /N", {"db.sqlite", "/c", "/R", "/N"}},
      {"no dot", {"database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TAVREL_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv, kNoDisplay);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, CrToLineEnds(UsageText()) + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tavrel

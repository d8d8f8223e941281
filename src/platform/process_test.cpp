/*
 * Checks the command line's joining and hiding with tables of cases, and the executable's folder
 * against the running test binary itself. The argument vectors include the program's name at index
 * 0, as main receives them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

TEST(JoinArgumentsTest, QuotesArgumentsWithBlanksAndEmptyOnes) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    const char* line;
  } cases[] = {
      {"no arguments", {"tavrel"}, ""},
      {"path alone", {"tavrel", "db.sqlite"}, "db.sqlite"},
      {"path and switches", {"tavrel", "/srv/app.db", "/N", "/L"}, "/srv/app.db /N /L"},
      {"space in path", {"tavrel", "/srv/my data/app.db", "/C"}, "\"/srv/my data/app.db\" /C"},
      {"tab in path", {"tavrel", "a\tb.db"}, "\"a\tb.db\""},
      {"empty argument", {"tavrel", "db.sqlite", "", "/R"}, "db.sqlite \"\" /R"},
      {"quote kept as typed", {"tavrel", "a\"b.db"}, "a\"b.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinArguments(static_cast<int>(c.args.size()), c.args.data()), c.line);
  }
}

// The cases cover both forms of the switch, and those where nothing may change: no password after
// it, an empty one, or a database path that starts with "/p". The path is spared by its position,
// index 1, not by its spelling.
TEST(HidePasswordTest, OverwritesWhatFollowsTheSwitchAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
    bool hidden;
  } cases[] = {
      {"after a lone /P",
       {"tavrel", "a.db", "/P", "s3cret", "/N"},
       {"tavrel", "a.db", "/P", "******", "/N"},
       true},
      {"lower case", {"tavrel", "a.db", "/p", "pw"}, {"tavrel", "a.db", "/p", "**"}, true},
      {"in the same argument",
       {"tavrel", "a.db", "/P:s3cret"},
       {"tavrel", "a.db", "/P:******"},
       true},
      {"/P last", {"tavrel", "a.db", "/P"}, {"tavrel", "a.db", "/P"}, false},
      {"/P and an empty argument",
       {"tavrel", "a.db", "/P", ""},
       {"tavrel", "a.db", "/P", ""},
       false},
      {"a path that begins like the switch",
       {"tavrel", "/path/a.db", "/N"},
       {"tavrel", "/path/a.db", "/N"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    // These pointers lead into the case's own strings, which is why the loop takes each case by
    // non-const reference: the stars are written there.
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(HidePassword(static_cast<int>(argv.size()), argv.data()), c.hidden);
    // Rebuilding strings from the pointers compares what a reader of the arguments would see,
    // lengths included.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), c.shown);
  }
}

TEST(ExecutableFolderTest, IsTheFolderOfTheRunningBinary) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '/');
  char exe[4096];
  // readlink adds no terminator, so the string below is built from the count it returns.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // rfind from position 0 can match only at the start, which makes this a prefix test; the added
  // "/" keeps a folder whose name is merely cut short from passing.
  EXPECT_EQ(std::string(exe, static_cast<size_t>(n)).rfind(folder + "/", 0), 0u);
}

}  // namespace
}  // namespace tavrel

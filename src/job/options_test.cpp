#include "job/options.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace tavrel {

void PrintTo(const JobOptions& o, std::ostream* os) {
  *os << "{FileName='" << o.FileName << "' Repair=" << o.Repair << " Compact=" << o.Compact
      << " NoGui=" << o.NoGui << " UsageError=" << o.UsageError << " LogEnabled=" << o.LogEnabled
      << " LogPath='" << o.LogPath << "' Password='" << o.Password << "' KeepTemp=" << o.KeepTemp
      << "}";
}

namespace {

constexpr const char* kFolder = "/opt/tavrel";
constexpr const char* kLog = "/opt/tavrel/Tavrel.log";

JobOptions Both(std::string file) {
  JobOptions o;
  o.FileName = std::move(file);
  o.Repair = o.Compact = true;
  return o;
}

TEST(ParseCommandLineTest, Table) {
  const auto with = [](JobOptions o, auto change) {
    change(o);
    return o;
  };
  JobOptions usage;
  usage.UsageError = true;

  struct Case {
    const char* name;
    std::string line;
    JobOptions expected;
  } cases[] = {
      {"empty line", "", usage},
      {"no dot", "database /N", usage},
      {"path alone", "db.sqlite", Both("db.sqlite")},
      {"path with spaces around and no switch area", "  db.sqlite  ", Both("db.sqlite")},
      {"/N /L", "/data/db.sqlite /N /L",
       with(Both("/data/db.sqlite"),
            [](auto& o) {
              o.NoGui = o.LogEnabled = true;
              o.LogPath = kLog;
            })},
      {"/c /R is unusable even with /N", "/data/db.sqlite /c /R /N", usage},
      {"/C /r is unusable", "/data/db.sqlite /C /r", usage},
      {"compact only", "db.sqlite /C", with(Both("db.sqlite"), [](auto& o) { o.Repair = false; })},
      {"repair only, lower case", "db.sqlite /r",
       with(Both("db.sqlite"), [](auto& o) { o.Compact = false; })},
      {"lower and upper case switches", "db.sqlite /n /l /t",
       with(Both("db.sqlite"),
            [](auto& o) {
              o.NoGui = o.LogEnabled = o.KeepTemp = true;
              o.LogPath = kLog;
            })},
      {"other letters are not folded", "db.sqlite /x", Both("db.sqlite")},
      {"quoted path with a space", "\"/srv/my data/app.db\" /C",
       with(Both("/srv/my data/app.db"), [](auto& o) { o.Repair = false; })},
      {"quoted path without closing quote", "\"/srv/my data/app.db /C /N",
       Both("\"/srv/my data/app.db /C /N")},
      {"quote only after the path", "db.sqlite /P \"pw\" /N /T",
       with(JobOptions{},
            [](auto& o) {
              // start lies behind end: no file name; only what follows the second quote is seen.
              o.Repair = o.Compact = true;
              o.NoGui = o.KeepTemp = true;
            })},
      {"dotted folder followed by a space", "/srv/v1.2 data/app.db /C",
       with(Both("/srv/v1.2"), [](auto& o) { o.Repair = false; })},
      {"switch before the end of the path is not seen", "/C/app.db", Both("/C/app.db")},
      {"token inside a longer word counts", "db.sqlite /Nothing",
       with(Both("db.sqlite"), [](auto& o) { o.NoGui = true; })},
      {"password keeps its case", "db.sqlite /p SeCrEt /N",
       with(Both("db.sqlite"),
            [](auto& o) {
              o.Password = "SeCrEt";
              o.NoGui = true;
            })},
      {"switch inside the password", "db.sqlite /P a/tb",
       with(Both("db.sqlite"),
            [](auto& o) {
              o.Password = "a/tb";
              o.KeepTemp = true;
            })},
      {"/P at the end", "db.sqlite /P", Both("db.sqlite")},
      {"/P followed by spaces", "db.sqlite /P    ", Both("db.sqlite")},
      {"/P followed by two spaces", "db.sqlite /P  pw", Both("db.sqlite")},
      {"/P glued to the password", "db.sqlite /Psecret",
       with(Both("db.sqlite"), [](auto& o) { o.Password = "ecret"; })},
      {"password ends at a space", "db.sqlite /P one two",
       with(Both("db.sqlite"), [](auto& o) { o.Password = "one"; })},
      {"non-ASCII path", "/srv/données/app.db /R",
       with(Both("/srv/données/app.db"), [](auto& o) { o.Compact = false; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingBoxes boxes;
    EXPECT_EQ(ParseCommandLine(c.line, kFolder, boxes), c.expected);
    EXPECT_TRUE(boxes.parse_errors.empty());
    EXPECT_TRUE(boxes.usage.empty());
  }
}

TEST(ParseCommandLineTest, LogPathGetsOneSlashWhenTheFolderEndsWithOne) {
  testing::RecordingBoxes boxes;
  EXPECT_EQ(ParseCommandLine("db.sqlite /L", "/", boxes).LogPath, "/Tavrel.log");
  EXPECT_EQ(ParseCommandLine("db.sqlite /L", "/opt/tavrel/", boxes).LogPath, kLog);
}

TEST(ParseCommandLineTest, PositionsBeyondSixteenBitsAreAParseError) {
  struct Case {
    const char* name;
    std::string line;
    JobOptions expected;
  } cases[] = {
      // The dot's position itself overflows: nothing was set yet.
      {"dot beyond 32767", std::string(32767, 'a') + ".db /N",
       [] {
         JobOptions o;
         o.UsageError = true;
         return o;
       }()},
      // The end of the path overflows after UsageError had been cleared; the box sets it again.
      {"space beyond 32767", "a.db" + std::string(32800, 'x') + " /N",
       [] {
         JobOptions o;
         o.UsageError = true;
         return o;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingBoxes boxes;
    EXPECT_EQ(ParseCommandLine(c.line, kFolder, boxes), c.expected);
    ASSERT_EQ(boxes.parse_errors.size(), 1u);
    EXPECT_EQ(boxes.parse_errors[0], "Error parsing Commandline : Overflow");
  }
}

TEST(ParseCommandLineTest, CharactersNotBytesCountTowardsTheLimit) {
  // 20000 two-byte characters: 40000 bytes, but the dot stands at character 20001.
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "é";
  line += ".db /R";
  testing::RecordingBoxes boxes;
  const auto o = ParseCommandLine(line, kFolder, boxes);
  EXPECT_TRUE(boxes.parse_errors.empty());
  EXPECT_FALSE(o.UsageError);
  EXPECT_TRUE(o.Repair);
  EXPECT_FALSE(o.Compact);
}

TEST(ParseCommandLineTest, InvalidUtf8SurvivesUnchanged) {
  const std::string path = "/srv/\xff\xfe.db";
  testing::RecordingBoxes boxes;
  EXPECT_EQ(ParseCommandLine(path + " /C", kFolder, boxes).FileName, path);
}

}  // namespace
}  // namespace tavrel

/*
 * Checks how a command line becomes a JobOptions value by two routes: one string of slash switches
 * goes straight to ParseCommandLine, while an array of words is first taken apart by
 * SplitGnuArguments and then finished by ParseArguments. Most tests are tables whose row name goes
 * into SCOPED_TRACE, so a failure tells which row broke. Whole JobOptions values are usually
 * compared, so a row also pins the fields it does not mention. RecordingBoxes takes the place of
 * the message boxes and keeps what would have been shown. One test sets an environment variable
 * for the whole process and removes it at its end.
 */
#include "job/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/test_support.h"

namespace tavrel {

// GoogleTest finds this through argument-dependent lookup when a comparison fails. It therefore
// has to stand in the namespace of JobOptions itself; inside the unnamed namespace below it would
// not be found, and failures would print raw bytes.
void PrintTo(const JobOptions& o, std::ostream* os) {
  *os << "{FileName='" << o.FileName << "' Repair=" << o.Repair << " Compact=" << o.Compact
      << " NoGui=" << o.NoGui << " UsageError=" << o.UsageError << " LogEnabled=" << o.LogEnabled
      << " LogPath='" << o.LogPath << "' Password='" << o.Password << "' KeepTemp=" << o.KeepTemp
      << "}";
}

namespace {

constexpr const char* kFolder = "/opt/tavrel";
// What LogPath must be once logging is on: kFolder, one slash and the file name. It has to change
// together with kFolder.
constexpr const char* kLog = "/opt/tavrel/Tavrel.log";

// The expected result for a path with no /C or /R: leaving both out means that both steps run.
// Rows start from this value and change what their switches change.
JobOptions Both(std::string file) {
  JobOptions o;
  o.FileName = std::move(file);
  o.Repair = o.Compact = true;
  return o;
}

TEST(ParseCommandLineTest, Table) {
  // Takes the options by value, so the change lands on a copy and the result can stand directly
  // inside a table row.
  const auto with = [](JobOptions o, auto change) {
    change(o);
    return o;
  };
  // An unusable line leaves the other fields at their defaults. Because operator== covers them
  // too, a row that expects this also demands an empty FileName and that neither step is on.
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
              // /L sets two fields: the flag and the path built from the program folder. A row
              // that sets one without the other would fail.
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
              // The same three kinds of effect as with capitals: switch letters are matched
              // without regard to case.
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
              // Repair and Compact are on although no file name was found, and UsageError stays
              // false. Password stays empty because /P stands before the second quote, outside the
              // part that is searched for switches.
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
              // The password begins one character after /P and ends at the next space, in its
              // original case. That one character is skipped whatever it is: "/Psecret" gives
              // "ecret", and with two spaces after /P the password starts on a space and so is
              // empty.
              o.Password = "SeCrEt";
              o.NoGui = true;
            })},
      {"switch inside the password", "db.sqlite /P a/tb",
       with(Both("db.sqlite"),
            [](auto& o) {
              // Switches are looked for anywhere in the text after the path, password included. So
              // "a/tb" is kept whole as the password and its "/t" still turns KeepTemp on.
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
    // New for each row, so a box recorded for one row cannot count against the next.
    testing::RecordingBoxes boxes;
    EXPECT_EQ(ParseCommandLine(c.line, kFolder, boxes), c.expected);
    // Holds for the usage rows as well: an unusable line is reported through UsageError alone, and
    // showing the usage box is left to the caller.
    EXPECT_TRUE(boxes.parse_errors.empty());
    EXPECT_TRUE(boxes.usage.empty());
  }
}

// Runs SplitGnuArguments over `words` as the arguments after the program's name.
GnuArguments Split(const std::vector<std::string>& words) {
  // Index 0 is the program's name, so the first of `words` is argument 1. The array has no null
  // pointer at its end, unlike the one main receives, so the count is the sole limit for reading
  // it. The strings still belong to the caller.
  std::vector<const char*> argv = {"tavrel"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return SplitGnuArguments(static_cast<int>(argv.size()), argv.data());
}

// Expected result when a single step was asked for: `repair` true switches Compact off, false
// switches Repair off.
JobOptions Only(std::string file, bool repair) {
  JobOptions o = Both(std::move(file));
  (repair ? o.Compact : o.Repair) = false;
  return o;
}

// Takes each row through both stages, splitting and then parsing. The expected passwords hold
// while TAVREL_PASSWORD is unset, since its value would fill a Password that the words leave
// empty.
TEST(GnuArgumentsTest, FormsAreReadWordByWordAndTheRestByTheOldRules) {
  const auto with = [](JobOptions o, auto change) {
    change(o);
    return o;
  };
  JobOptions usage;
  usage.UsageError = true;
  // Has the shape that `with` expects of its change, so rows can pass it as it is or call it from
  // a longer change.
  const auto logged = [](auto& o) {
    o.LogEnabled = true;
    o.LogPath = kLog;
  };

  struct Case {
    const char* name;
    std::vector<std::string> words;
    JobOptions expected;
  } cases[] = {
      {"old words alone",
       {"/data/db.sqlite", "/N", "/L"},
       with(Both("/data/db.sqlite"),
            [&](auto& o) {
              o.NoGui = true;
              logged(o);
            })},
      {"old /c /R stays unusable", {"db.sqlite", "/c", "/R"}, usage},
      {"old path with a space", {"/srv/my data/app.db", "/C"}, Only("/srv/my data/app.db", false)},
      {"-r after the path", {"app.db", "-r"}, Only("app.db", true)},
      {"-R before the path", {"-R", "app.db"}, Only("app.db", true)},
      {"--repair", {"app.db", "--repair"}, Only("app.db", true)},
      {"-c", {"app.db", "-c"}, Only("app.db", false)},
      {"-C", {"-C", "app.db"}, Only("app.db", false)},
      {"--compact", {"--compact", "app.db"}, Only("app.db", false)},
      {"-c with the same /C", {"app.db", "/C", "-c"}, Only("app.db", false)},
      {"-n", {"app.db", "-n"}, with(Both("app.db"), [](auto& o) { o.NoGui = true; })},
      {"-N", {"-N", "app.db"}, with(Both("app.db"), [](auto& o) { o.NoGui = true; })},
      {"--no-window",
       {"app.db", "--no-window"},
       with(Both("app.db"), [](auto& o) { o.NoGui = true; })},
      {"-l", {"app.db", "-l"}, with(Both("app.db"), logged)},
      {"-L", {"-L", "app.db"}, with(Both("app.db"), logged)},
      {"--log with /L", {"app.db", "/L", "--log"}, with(Both("app.db"), logged)},
      {"-t", {"app.db", "-t"}, with(Both("app.db"), [](auto& o) { o.KeepTemp = true; })},
      {"-T", {"-T", "app.db"}, with(Both("app.db"), [](auto& o) { o.KeepTemp = true; })},
      {"--keep-temp",
       {"app.db", "--keep-temp"},
       with(Both("app.db"), [](auto& o) { o.KeepTemp = true; })},
      {"--ask", {"--ask", "app.db"}, with(Both("app.db"), [](auto& o) { o.Ask = true; })},
      {"-p",
       {"app.db", "-p", "s3cret"},
       with(Both("app.db"), [](auto& o) { o.Password = "s3cret"; })},
      {"-P before the path",
       {"-P", "s3cret", "app.db"},
       with(Both("app.db"), [](auto& o) { o.Password = "s3cret"; })},
      {"--password=",
       {"app.db", "--password=s3cret"},
       with(Both("app.db"), [](auto& o) { o.Password = "s3cret"; })},
      {"--password and a word",
       {"app.db", "--password", "s3cret"},
       with(Both("app.db"), [](auto& o) { o.Password = "s3cret"; })},
      {"a password that begins with -",
       {"app.db", "-p", "-x"},
       with(Both("app.db"), [](auto& o) { o.Password = "-x"; })},
      {"a password that is a switch's name",
       {"app.db", "-p", "-r"},
       with(Both("app.db"), [](auto& o) { o.Password = "-r"; })},
      {"a password with a space and /t in it",
       {"app.db", "-p", "a /t b"},
       with(Both("app.db"), [](auto& o) { o.Password = "a /t b"; })},
      {"-p glued to its password, as getopt takes it",
       {"app.db", "-ps3cret"},
       with(Both("app.db"), [](auto& o) { o.Password = "s3cret"; })},
      {"--password= with = in the password",
       {"app.db", "--password==x="},
       with(Both("app.db"), [](auto& o) { o.Password = "=x="; })},
      {"-p wins over /P",
       {"app.db", "/P", "old", "-p", "new"},
       with(Both("app.db"), [](auto& o) { o.Password = "new"; })},
      {"/P with a password that looks like a switch",
       {"app.db", "/P", "-x"},
       with(Both("app.db"), [](auto& o) { o.Password = "-x"; })},
      {"/P with a password that is a GNU form",
       {"app.db", "/p", "-n"},
       with(Both("app.db"), [](auto& o) { o.Password = "-n"; })},
      {"/t inside an old password",
       {"app.db", "/P", "a/tb", "-n"},
       with(Both("app.db"),
            [](auto& o) {
              // The old search still finds "/t" inside a password given with /P. A password given
              // with -p is kept out of that search: the row with "a /t b" expects KeepTemp to stay
              // off.
              o.Password = "a/tb";
              o.KeepTemp = o.NoGui = true;
            })},
      {"/NoGUI with -l",
       {"app.db", "/NoGUI", "-l"},
       with(Both("app.db"),
            [&](auto& o) {
              // "/NoGUI" counts as /N because it begins with that token; the remaining letters are
              // ignored.
              o.NoGui = true;
              logged(o);
            })},
      {"every form at once, in any order",
       {"-n", "-t", "/srv/app.db", "-l", "--ask", "-r"},
       with(Only("/srv/app.db", true),
            [&](auto& o) {
              // Forms before and after the path act alike, and -r among them leaves Compact off.
              o.NoGui = o.KeepTemp = o.Ask = true;
              logged(o);
            })},
      {"a path with a space among the forms",
       {"-n", "/srv/my data/app.db", "-c"},
       with(Only("/srv/my data/app.db", false), [](auto& o) { o.NoGui = true; })},
      {"-c -r", {"app.db", "-c", "-r"}, usage},
      {"--compact --repair", {"--compact", "--repair", "app.db"}, usage},
      {"-c with /R", {"app.db", "-c", "/R"}, usage},
      {"/C with -r", {"app.db", "/C", "-r"}, usage},
      {"-- then a path that begins with -",
       {"-n", "--", "-odd.db"},
       with(Both("-odd.db"), [](auto& o) { o.NoGui = true; })},
      {"after -- a form is an old word", {"app.db", "--", "-r"}, Both("app.db")},
      {"-r and no path", {"-r"}, usage},
      {"-n and no dot", {"-n", "database"}, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GnuArguments split = Split(c.words);
    // Also true for the rows that end in a usage error. Asking for -c together with -r, or giving
    // no path, is not an error of splitting; it shows up when ParseArguments returns UsageError.
    EXPECT_EQ(split.error, "");
    EXPECT_EQ(split.information, GnuArguments::Information::kNone);
    testing::RecordingBoxes boxes;
    EXPECT_EQ(ParseArguments(split, kFolder, boxes), c.expected);
    EXPECT_TRUE(boxes.parse_errors.empty());
    EXPECT_TRUE(boxes.usage.empty());
  }
}

// These errors come from splitting alone, so ParseArguments is not called. The first left-over
// word is the path, which is why a leading /P does not claim the -x after it, whereas "app.db /P
// -x" takes -x as the password. A -p without a value is an error, while the old /P at the end
// simply leaves the password empty.
TEST(GnuArgumentsTest, AnUnknownWordOrAMissingPasswordIsAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"-x", {"app.db", "-x"}, "unknown switch: -x"},
      {"--frobnicate", {"--frobnicate", "app.db"}, "unknown switch: --frobnicate"},
      {"a lone -", {"app.db", "-"}, "unknown switch: -"},
      {"letters run together", {"app.db", "-nl"}, "unknown switch: -nl"},
      {"a long form in capitals", {"app.db", "--REPAIR"}, "unknown switch: --REPAIR"},
      {"-v is not -V", {"app.db", "-v"}, "unknown switch: -v"},
      {"a path that begins with - without --", {"-odd.db"}, "unknown switch: -odd.db"},
      {"the first unknown word is named", {"-x", "app.db", "-y"}, "unknown switch: -x"},
      {"/P as the first word protects nothing", {"/P", "-x", "app.db"}, "unknown switch: -x"},
      {"-p at the end", {"app.db", "-p"}, "missing password after -p"},
      {"--password at the end", {"app.db", "--password"}, "missing password after --password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.words).error, c.error);
  }
}

// A request for help or the version is found even beside an unknown word or a clash of -c and -r,
// and the first of the two wins. It does not count when the word is the value of -p or /P, or
// stands after "--". Case matters here, unlike with -r and -R: -H is no request.
TEST(GnuArgumentsTest, HelpAndVersionWinWhereverTheyStand) {
  using Information = GnuArguments::Information;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Information information;
  } cases[] = {
      {"--help alone", {"--help"}, Information::kHelp},
      {"-h", {"-h"}, Information::kHelp},
      {"--help after the path", {"app.db", "/N", "--help"}, Information::kHelp},
      {"--help beside an unknown word", {"-x", "app.db", "--help"}, Information::kHelp},
      {"--help beside -c -r", {"app.db", "-c", "-r", "-h"}, Information::kHelp},
      {"--version after the path", {"app.db", "--version"}, Information::kVersion},
      {"-V", {"-V"}, Information::kVersion},
      {"the first of the two", {"-V", "--help"}, Information::kVersion},
      {"-H is no help", {"-H"}, Information::kNone},
      {"after -- a word", {"app.db", "--", "--help"}, Information::kNone},
      {"the value of -p", {"app.db", "-p", "--help"}, Information::kNone},
      {"the value of /P", {"app.db", "/P", "-h"}, Information::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.words).information, c.information);
  }
}

// Checks the text handed on to the old rules. A word with a space gets quotes, because an unquoted
// path can be cut at a space: "/srv/v1.2 data/app.db" would end at "/srv/v1.2". The first "--" is
// dropped, and a second one is an ordinary word.
TEST(GnuArgumentsTest, LeftOverWordsAreJoinedAsTheProgramJoinsItsArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string line;
    // Positions in argv, with the program's name at 0. For "a.db -p pw /N" they are 1 and 4, since
    // -p and its value take 2 and 3.
    std::vector<int> left_over;
  } cases[] = {
      {"nothing", {}, "", {}},
      {"forms only", {"-n", "-l"}, "", {}},
      {"the path among forms", {"-n", "a.db", "-l", "/T"}, "a.db /T", {2, 4}},
      {"a path with a space", {"-r", "my data/a.db"}, "\"my data/a.db\"", {2}},
      {"a password is no left-over word", {"a.db", "-p", "pw", "/N"}, "a.db /N", {1, 4}},
      {"after --", {"--", "-a.db", "--"}, "-a.db --", {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GnuArguments split = Split(c.words);
    EXPECT_EQ(split.line, c.line);
    EXPECT_EQ(split.left_over, c.left_over);
  }
}

TEST(GnuArgumentsTest, TheEnvironmentsPasswordGivesWayToEveryForm) {
  // The last argument replaces a value that is already set. The variable belongs to the whole
  // process, so it is removed after the loop; the checks in the loop are EXPECTs, which carry on
  // after a failure and so let that removal run.
  ASSERT_EQ(::setenv("TAVREL_PASSWORD", "from-env", 1), 0);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // An empty password counts as none given, so `-p ""` falls back to the environment's value,
    // while a non-empty one from either kind of switch replaces it.
    std::string password;
  } cases[] = {
      {"the path alone", {"app.db"}, "from-env"},
      {"no form", {"app.db", "-n"}, "from-env"},
      {"-p", {"app.db", "-p", "pw"}, "pw"},
      {"--password=", {"--password=pw", "app.db"}, "pw"},
      {"an empty -p", {"app.db", "-p", ""}, "from-env"},
      {"/P", {"app.db", "/P", "pw"}, "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingBoxes boxes;
    EXPECT_EQ(ParseArguments(Split(c.words), kFolder, boxes).Password, c.password);
  }
  ::unsetenv("TAVREL_PASSWORD");
}

// Passwords are overwritten inside the argument strings themselves, one star for each character,
// so "s3cret" becomes six stars and no argument changes its length. The switch stays readable,
// along with the one character that /P skips: "/P:pw" becomes "/P:**", but "-Ppw" becomes "-P**".
TEST(GnuArgumentsTest, HidePasswordsOverwritesEveryPasswordAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
    // Whether anything was overwritten. An empty password gives false, as does a path that merely
    // looks like a password switch.
    bool hidden;
  } cases[] = {
      {"-p", {"tavrel", "a.db", "-p", "s3cret"}, {"tavrel", "a.db", "-p", "******"}, true},
      {"-P before the path",
       {"tavrel", "-P", "s3cret", "a.db"},
       {"tavrel", "-P", "******", "a.db"},
       true},
      {"--password=",
       {"tavrel", "a.db", "--password=pw"},
       {"tavrel", "a.db", "--password=**"},
       true},
      {"--password and a word",
       {"tavrel", "--password", "pw", "a.db"},
       {"tavrel", "--password", "**", "a.db"},
       true},
      {"an empty -p", {"tavrel", "a.db", "-p", ""}, {"tavrel", "a.db", "-p", ""}, false},
      {"/P after forms and the path",
       {"tavrel", "-n", "a.db", "-l", "/P", "pw"},
       {"tavrel", "-n", "a.db", "-l", "/P", "**"},
       true},
      {"-p glued to its password", {"tavrel", "a.db", "-Ppw"}, {"tavrel", "a.db", "-P**"}, true},
      {"/P glued after a form",
       {"tavrel", "-r", "a.db", "/P:pw"},
       {"tavrel", "-r", "a.db", "/P:**"},
       true},
      // The path is the first left-over word, wherever it stands.
      {"a path like /P after a form",
       {"tavrel", "-n", "/p.db", "/N"},
       {"tavrel", "-n", "/p.db", "/N"},
       false},
      {"-p after -- is a path",
       {"tavrel", "--", "-p", "x.db"},
       {"tavrel", "--", "-p", "x.db"},
       false},
      {"both kinds",
       {"tavrel", "a.db", "/P", "one", "-p", "two"},
       {"tavrel", "a.db", "/P", "***", "-p", "***"},
       true},
  };
  // Not const, because the row's own strings are overwritten.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    // The pointers lead into the strings of c.args, so those must not be resized or moved while
    // argv is in use.
    for (auto& a : c.args) argv.push_back(a.data());
    // Has to come before the hiding: splitting afterwards would read stars in place of the
    // passwords.
    const GnuArguments split = SplitGnuArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(HidePasswords(argv.data(), split), c.hidden);
    // Builds new strings from the same pointers, so this compares what the buffers hold after the
    // overwriting, including the arguments that had to stay untouched.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), c.shown);
  }
}

// Ties the help text to the parser: a row fails if its form is no longer accepted or if the help
// no longer names it that way. A new form needs its own row here, because the table is not derived
// from the parser.
TEST(GnuArgumentsTest, TheHelpNamesEveryFormThatIsTakenAndFitsATerminal) {
  const std::string help = GnuHelpText();
  struct Case {
    const char* name;
    std::vector<std::string> words;  // after the path
    // Searched for as exact text, spaces included. The spaces around "--" matter: without them any
    // long form would satisfy that row.
    const char* shown;               // as the help names it
  } cases[] = {
      {"-c", {"-c"}, "-c, --compact"},
      {"-r", {"-r"}, "-r, --repair"},
      {"-n", {"-n"}, "-n, --no-window"},
      {"-l", {"-l"}, "-l, --log"},
      {"-t", {"-t"}, "-t, --keep-temp"},
      {"-p", {"-p", "pw"}, "-p, --password=PASSWORD"},
      {"--compact", {"--compact"}, "--compact"},
      {"--repair", {"--repair"}, "--repair"},
      {"--no-window", {"--no-window"}, "--no-window"},
      {"--log", {"--log"}, "--log"},
      {"--keep-temp", {"--keep-temp"}, "--keep-temp"},
      {"--password=", {"--password=pw"}, "--password=PASSWORD"},
      {"--ask", {"--ask"}, "--ask"},
      {"-h", {"-h"}, "-h, --help"},
      {"-V", {"-V"}, "-V, --version"},
      {"--", {"--"}, "  --  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"app.db"};
    // The path goes first, so that the form under test is not the first word and -p has its value
    // right behind it.
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(Split(words).error, "");
    EXPECT_NE(help.find(c.shown), std::string::npos);
  }
  // Pieces of help text that the table above does not cover, among them the slash switches and the
  // environment variables. The name is added to the message because there is no SCOPED_TRACE here.
  for (const char* named : {"/C", "/R", "/N", "/L", "/T", "/P PASSWORD", "TAVREL_PASSWORD",
                            "TAVREL_LOG", "TAVREL_BUSY_TIMEOUT", "TAVREL_MIN_GAIN", "TMPDIR", "XDG_STATE_HOME",
                            "\n  2 ", "130, 143", "~/.local/state/tavrel/"}) {
    EXPECT_NE(help.find(named), std::string::npos) << named;
  }
  // Measures the text line by line: `at` is the start of a line and `end` its newline, so end - at
  // is the length without the newline. It counts bytes, and 79 keeps a line within an 80-column
  // terminal.
  for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
  }
  // Completes the loop above, which stops at the last newline and would not measure any text left
  // after it.
  EXPECT_EQ(help.back(), '\n');
}

// A folder that already ends with a slash must not get a second one: "/" gives "/Tavrel.log", not
// "//Tavrel.log".
TEST(ParseCommandLineTest, LogPathGetsOneSlashWhenTheFolderEndsWithOne) {
  testing::RecordingBoxes boxes;
  EXPECT_EQ(ParseCommandLine("db.sqlite /L", "/", boxes).LogPath, "/Tavrel.log");
  EXPECT_EQ(ParseCommandLine("db.sqlite /L", "/opt/tavrel/", boxes).LogPath, kLog);
}

// Positions count from 1 and must fit a signed 16-bit number. With 32767 letters in front, the dot
// stands at 32768, one too far. In the second row the dot is at 2, but the space that ends the
// path is at 32805.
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
         // Same result as the row above: the overflow comes before the file name and the steps are
         // stored, so those keep their defaults.
         JobOptions o;
         o.UsageError = true;
         return o;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingBoxes boxes;
    EXPECT_EQ(ParseCommandLine(c.line, kFolder, boxes), c.expected);
    // ASSERT rather than EXPECT, because the next line reads element 0 and that must exist.
    ASSERT_EQ(boxes.parse_errors.size(), 1u);
    EXPECT_EQ(boxes.parse_errors[0], "Error parsing Commandline : Overflow");
  }
}

TEST(ParseCommandLineTest, CharactersNotBytesCountTowardsTheLimit) {
  // 20000 two-byte characters: 40000 bytes, but the dot stands at character 20001.
  std::string line;
  // "é" takes two bytes in UTF-8. Counted in bytes the dot would be at 40001, past 32767, and the
  // line would end in the parse-error box.
  for (int i = 0; i < 20000; ++i) line += "é";
  line += ".db /R";
  testing::RecordingBoxes boxes;
  const auto o = ParseCommandLine(line, kFolder, boxes);
  EXPECT_TRUE(boxes.parse_errors.empty());
  EXPECT_FALSE(o.UsageError);
  // /R after the long path is still found, which shows that the search for switches also works
  // with character positions.
  EXPECT_TRUE(o.Repair);
  EXPECT_FALSE(o.Compact);
}

TEST(ParseCommandLineTest, InvalidUtf8SurvivesUnchanged) {
  // The bytes ff and fe do not occur in valid UTF-8. The path has to come back byte for byte,
  // since a replacement character would name a different file. The dot ends the second escape; a
  // hex digit there would be read as part of it.
  const std::string path = "/srv/\xff\xfe.db";
  testing::RecordingBoxes boxes;
  EXPECT_EQ(ParseCommandLine(path + " /C", kFolder, boxes).FileName, path);
}

}  // namespace
}  // namespace tavrel

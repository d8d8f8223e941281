#include "job/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "report/messages.h"

namespace tavrel {
namespace {

using Text = std::u32string;

// 1-based search from position `from`; 0 when not found.
int64_t InStr(int64_t from, const Text& s, std::u32string_view what) {
  if (from < 1) from = 1;
  if (from > static_cast<int64_t>(s.size()) + 1) return 0;
  const auto p = s.find(what, static_cast<size_t>(from - 1));
  return p == Text::npos ? 0 : static_cast<int64_t>(p) + 1;
}

// The dot, quote and end positions are 16-bit quantities: a line too long for them is an error.
int16_t Pos16(int64_t value) {
  if (value < INT16_MIN || value > INT16_MAX) throw RuntimeError(kErrOverflow);
  return static_cast<int16_t>(value);
}

// 1-based substring of at most `count` characters; empty when `from` lies beyond the end.
Text Mid(const Text& s, int64_t from, int64_t count = INT64_MAX) {
  if (from < 1 || from > static_cast<int64_t>(s.size()) || count <= 0) return {};
  return s.substr(static_cast<size_t>(from - 1),
                  static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(s.size()))));
}

Text TrimSpaces(const Text& s) {
  const auto first = s.find_first_not_of(U' ');
  if (first == Text::npos) return {};
  return s.substr(first, s.find_last_not_of(U' ') - first + 1);
}

// Where /L and -l put the log: beside the program.
std::string LogPathIn(const std::string& program_folder) {
  std::string path = program_folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "Tavrel.log";
}

// Whether `word` is a lone /P switch, after which the next word is its password.
bool LonePasswordSwitch(std::string_view word) { return word == "/P" || word == "/p"; }

}  // namespace

JobOptions ParseCommandLine(std::string_view command_line, const std::string& program_folder,
                            MessageBoxes& boxes) {
  JobOptions options;
  try {
    const Text line = DecodeUtf8(command_line);
    const int16_t dot = Pos16(InStr(1, line, U"."));
    if (dot == 0) {
      options.UsageError = true;
      return options;
    }

    int16_t start = 1;
    int16_t end = 0;
    if (line.find(U'"') == Text::npos) {
      end = Pos16(InStr(dot + 1, line, U" "));
    } else {
      start = Pos16(InStr(1, line, U"\"") + 1);
      end = Pos16(InStr(dot + 1, line, U"\"") - 1);
    }

    if (end < 1) {
      // No end of the path: the whole line is the path, and no switch is looked at.
      options.FileName = EncodeUtf8(TrimSpaces(line));
      options.Repair = true;
      options.Compact = true;
      return options;
    }

    const auto present = [&](std::u32string_view lower, std::u32string_view upper) {
      return InStr(end + 1, line, lower) != 0 || InStr(end + 1, line, upper) != 0;
    };
    const bool compact_only = present(U"/c", U"/C");
    const bool repair_only = present(U"/r", U"/R");
    if (compact_only && repair_only) {
      options.UsageError = true;
      return options;
    }

    options.FileName =
        start <= end ? EncodeUtf8(TrimSpaces(Mid(line, start, end - start + 1))) : "";
    options.Repair = repair_only || !compact_only;
    options.Compact = !repair_only;
    options.NoGui = present(U"/n", U"/N");

    if (present(U"/l", U"/L")) {
      options.LogEnabled = true;
      options.LogPath = LogPathIn(program_folder);
    }

    Text lowered = line;
    for (auto& c : lowered) {
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    }
    const int64_t password_at = InStr(end + 1, lowered, U"/p");
    if (password_at != 0) {
      // The two switch characters and the separator after them are skipped.
      const int64_t first = password_at + 3;
      const int64_t space = InStr(first, line, U" ");
      const Text candidate =
          TrimSpaces(space != 0 ? Mid(line, first, space - first) : Mid(line, first));
      if (!candidate.empty()) options.Password = EncodeUtf8(candidate);
    }
    // A password in the environment stays out of the process list; /P wins over it.
    if (const char* from_env = std::getenv("TAVREL_PASSWORD");
        options.Password.empty() && from_env) {
      options.Password = from_env;
    }

    options.KeepTemp = present(U"/t", U"/T");
  } catch (const RuntimeError& e) {
    boxes.ShowParseErrorBox(MessageText(kMsgParseError) + ErrorText(e.number()));
    options.UsageError = true;
  }
  return options;
}

GnuArguments SplitGnuArguments(int argc, const char* const* argv) {
  using Information = GnuArguments::Information;
  GnuArguments out;
  // The left-over words as JoinArguments wants them: a program name first.
  std::vector<const char*> rest = {argc > 0 ? argv[0] : ""};
  bool options_end = false;
  const auto fail = [&out](std::string why) {
    if (out.error.empty()) out.error = std::move(why);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const auto flag = [&word](char letter) {
      return word.size() == 2 && word[0] == '-' &&
             (word[1] == letter || word[1] == letter - 'a' + 'A');
    };
    const auto leave = [&] {
      out.left_over.push_back(i);
      rest.push_back(argv[i]);
    };
    if (options_end) {
      leave();
    } else if (word == "--") {
      options_end = true;
    } else if (LonePasswordSwitch(word) && !out.left_over.empty()) {
      // The old switch's password is the next word, whatever it looks like.
      leave();
      if (i + 1 < argc) {
        ++i;
        leave();
      }
    } else if (word.empty() || word[0] != '-') {
      leave();
    } else if (flag('c') || word == "--compact") {
      out.compact = true;
    } else if (flag('r') || word == "--repair") {
      out.repair = true;
    } else if (flag('n') || word == "--no-window") {
      out.no_gui = true;
    } else if (flag('l') || word == "--log") {
      out.log = true;
    } else if (flag('t') || word == "--keep-temp") {
      out.keep_temp = true;
    } else if (word == "--ask") {
      out.ask = true;
    } else if (flag('p') || word == "--password") {
      if (i + 1 >= argc) {
        fail("missing password after " + std::string(word));
      } else {
        ++i;
        out.password = argv[i];
        out.passwords.push_back({i, 0});
      }
    } else if (word.size() > 2 && word[0] == '-' && (word[1] == 'p' || word[1] == 'P')) {
      // getopt's glued form; taken as the password it is, so that an unknown-switch line never
      // repeats it on standard error, and scrubbed like the others.
      out.password = argv[i] + 2;
      out.passwords.push_back({i, 2});
    } else if (word.rfind("--password=", 0) == 0) {
      constexpr size_t kValue = std::char_traits<char>::length("--password=");
      out.password = argv[i] + kValue;
      out.passwords.push_back({i, kValue});
    } else if (word == "-h" || word == "--help") {
      if (out.information == Information::kNone) out.information = Information::kHelp;
    } else if (word == "-V" || word == "--version") {
      if (out.information == Information::kNone) out.information = Information::kVersion;
    } else {
      fail("unknown switch: " + std::string(word));
    }
  }
  out.line = JoinArguments(static_cast<int>(rest.size()), rest.data());
  return out;
}

JobOptions ParseArguments(const GnuArguments& arguments, const std::string& program_folder,
                          MessageBoxes& boxes) {
  JobOptions options = ParseCommandLine(arguments.line, program_folder, boxes);
  // The usage is shown whatever else was asked for.
  if (options.UsageError) return options;
  const bool compact_only = arguments.compact || !options.Repair;
  const bool repair_only = arguments.repair || !options.Compact;
  if (compact_only && repair_only) {
    JobOptions usage;
    usage.UsageError = true;
    return usage;
  }
  options.Repair = !compact_only;
  options.Compact = !repair_only;
  options.NoGui = options.NoGui || arguments.no_gui;
  options.KeepTemp = options.KeepTemp || arguments.keep_temp;
  options.Ask = arguments.ask;
  if (arguments.log && !options.LogEnabled) {
    options.LogEnabled = true;
    options.LogPath = LogPathIn(program_folder);
  }
  // Given word by word, it is exact: it wins over /P and the environment.
  if (!arguments.password.empty()) options.Password = arguments.password;
  // The old rules read the environment only where switches follow the path; a path alone, or
  // one whose switches were GNU forms, needs the password as much.
  if (const char* from_env = std::getenv("TAVREL_PASSWORD"); options.Password.empty() && from_env) {
    options.Password = from_env;
  }
  return options;
}

std::string GnuHelpText() {
  // Every line fits a terminal of 80 columns.
  return R"(Usage: tavrel [-c|-r] [-n] [-l] [-t] [-p PASSWORD] [--ask] [--] DATABASE
Repairs and compacts an SQLite database file in place: by default it repairs
the file, then compacts it. The old /X switches may follow the path.

  -c, --compact              /C   compact only, no repair
  -r, --repair               /R   repair only, no compaction (not with -c)
  -n, --no-window            /N   no window; failures go to standard error
  -l, --log                  /L   append the steps to the log
  -t, --keep-temp            /T   keep the temporary compacted copy
  -p, --password=PASSWORD    /P PASSWORD  the password of an encrypted file
      --ask                       show the file in the window; work on Start
  -h, --help                      print this help and exit
  -V, --version                   print the versions and exit
      --                          no switch follows (a path may begin with -)
The letters c r n l t p may be given in either case, in both forms.

Exit status:
  0         success, or the help or the versions printed
  1         the job failed; the reason was shown, on standard error or logged
  2         the command line could not be used; the usage or the reason shown
  130, 143  interrupted by SIGINT or SIGTERM (128 + the signal)

Environment:
  TAVREL_PASSWORD      the password when no switch gives one
  TAVREL_LOG           the log file to use, before any other
  TAVREL_BUSY_TIMEOUT  seconds to wait for another program's lock (default 5)
  TAVREL_MIN_GAIN      the default job compacts only when that gains this
                       percent of the file (default 2; 0 always compacts)
  TMPDIR               the folder of the temporary copy (default /tmp)
  XDG_STATE_HOME, HOME where an installed binary's log goes
  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  the window system
  TERM                 dumb: plain lines on a terminal, no progress

The log (-l, /L): Tavrel.log under $XDG_STATE_HOME/tavrel/
(~/.local/state/tavrel/) for an installed binary, beside the executable in its
build tree; TAVREL_LOG overrides.
)";
}

bool HidePasswords(char** argv, const GnuArguments& arguments) {
  bool hidden = false;
  for (const auto& at : arguments.passwords) {
    char* value = argv[at.index] + at.offset;
    if (*value == '\0') continue;
    std::memset(value, '*', std::strlen(value));
    hidden = true;
  }
  // The old rule, over the left-over words alone: the first of them is the path.
  std::vector<char*> rest = {argv[0]};
  for (const int i : arguments.left_over) rest.push_back(argv[i]);
  return HidePassword(static_cast<int>(rest.size()), rest.data()) || hidden;
}

}  // namespace tavrel

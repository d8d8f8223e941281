#include "job/options.h"

#include <cstdint>
#include <cstdlib>

#include "platform/errors.h"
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
      options.LogPath = program_folder;
      if (options.LogPath.empty() || options.LogPath.back() != '/') options.LogPath += '/';
      options.LogPath += "Tavrel.log";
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

}  // namespace tavrel

#include "job/user_interface.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrel {
namespace {

// The terminal's width in columns, 80 when it cannot tell.
int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Columns that `text` takes, a character (not a byte) of UTF-8 to a column.
int Columns(const std::string& text) {
  int n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `text` cut in the middle so that it takes at most `columns` columns.
std::string Fitted(const std::string& text, int columns) {
  if (Columns(text) <= columns) return text;
  const std::string mark = "...";
  const int keep = columns - static_cast<int>(mark.size());
  if (keep <= 0) return mark.substr(0, static_cast<size_t>(std::max(columns, 0)));
  // Byte positions of each character's start.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const size_t head = static_cast<size_t>(keep / 2);
  const size_t tail = static_cast<size_t>(keep) - head;
  return text.substr(0, starts[head]) + mark + text.substr(starts[starts.size() - tail]);
}

}  // namespace

MainWindow& HeadlessUserInterface::ShowMainWindow(const JobOptions&,
                                                  std::function<void()> end_program) {
  window_.end_program = std::move(end_program);
  return window_;
}

HeadlessUserInterface::Window::Window() {
  const char* term = std::getenv("TERM");
  terminal_ = ::isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

void HeadlessUserInterface::Window::SetStatusText(const std::string& text) {
  // A line whose progress was shown is finished as the line it was.
  if (progress_shown_) Rewrite(CrToLineEnds(line_));
  progress_shown_ = false;
  line_ = text;
  const std::string shown = CrToLineEnds(text);
  std::fprintf(stderr, "%s\n", shown.c_str());
  std::fflush(stderr);
  rows_ = std::max(1, (Columns(shown) + TerminalColumns() - 1) / TerminalColumns());
}

void HeadlessUserInterface::Window::ShowProgress(const std::string& text,
                                                 const std::string& figure) {
  // A line that holds a CR spans several rows and cannot be rewritten in place: no figure for it.
  if (!terminal_ || text != line_ || text.find('\r') != std::string::npos) return;
  const std::string tail = "  " + figure;
  // One column short of the width: a line that fills it would wrap on some terminals.
  const int room = TerminalColumns() - 1 - Columns(tail);
  Rewrite(Fitted(text, room) + tail);
  progress_shown_ = true;
}

void HeadlessUserInterface::Window::Rewrite(const std::string& text) {
  // Up to the line's first row, back to its start, everything below erased.
  std::fprintf(stderr, "\033[%dA\r\033[J%s\n", rows_, text.c_str());
  std::fflush(stderr);
  rows_ = 1;
}

}  // namespace tavrel

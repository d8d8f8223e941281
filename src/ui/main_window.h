// frmTavrel: the status dialog. A fixed 432 x 94 dialog over a decorative picture, showing the
// database path, the status line, five disabled boxes mirroring the options, and Close. It grows
// downwards only to show the line it waits on whole, and the Start button of a question.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "job/user_interface.h"

namespace tavrel {

class frmTavrel : public QDialog, public MainWindow {
 public:
  // Builds the window with its design captions; nothing is shown yet.
  frmTavrel();

  // Shows the window and fills it from `options`, Close disabled; `end_program` runs after Close.
  void ShowFor(const JobOptions& options, std::function<void()> end_program);
  // Shows the window filled from `options` with `what` as its status line and Start beside Close,
  // and returns once one was pressed: true for Start (the window stays, as it was designed, for
  // ShowFor), false for Close, Esc or the title bar's close box (the window hidden). Runs the
  // window's events meanwhile, on its own thread.
  bool AskToStart(const JobOptions& options, const std::string& what);

  void SetStatusText(const std::string& text) override;
  // Shows `text` cut in its middle where it must be, so that `figure` stays in view after it.
  void ShowProgress(const std::string& text, const std::string& figure) override;
  void EnableClose() override;
  void CloseAndEnd() override;

  // Returns once the window has been painted for the first time since it was shown, or after
  // `at_most`; true when it has. Callable from any thread but the window's own.
  bool WaitForFirstPaint(std::chrono::milliseconds at_most);

  QLabel* Label1;
  QLineEdit* tvAccessFile;
  QLabel* Label2;
  QLineEdit* tvStatus;
  QCheckBox* Check1;
  QLabel* lcheck1;
  QCheckBox* Check2;
  QLabel* lcheck2;
  QCheckBox* Check3;
  QLabel* lcheck3;
  QCheckBox* Check4;
  QLabel* lcheck4;
  QCheckBox* Check5;
  QLabel* lcheck5;
  QPushButton* tvClose;
  QPushButton* tvStart;
  // The line the window waits on, whole and wrapped where the status box cannot show it all.
  QTextEdit* tvStatusWhole;

 protected:
  // Esc: only once Close can be pressed.
  void reject() override;
  // The title bar's close box: ignored while the job runs, then the same as Close.
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Fills the window from `options` and shows it, centred where it was not on screen already.
  void Present(const JobOptions& options);
  // Places the parts that come and go (the whole line, Start and Close) and sizes the window.
  void Arrange();
  // Whether the window waits on its line: for an answer, or for Close.
  bool Waiting() const;
  // Ends the question with `start`.
  void Answer(bool start);

  std::function<void()> end_program_;
  bool closing_ = false;
  bool asking_ = false;
  std::optional<bool> answer_;
  QEventLoop* ask_loop_ = nullptr;
  std::mutex paint_mutex_;
  std::condition_variable painted_changed_;
  bool painted_ = false;
};

}  // namespace tavrel

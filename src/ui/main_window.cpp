#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <cmath>

#include "report/messages.h"

// Resources compiled into a static library must be registered by name, from the global namespace.
static void RegisterPictures() { Q_INIT_RESOURCE(resources); }

namespace tavrel {
namespace {

// The layout is designed in twips, 15 to a pixel.
QRect Twips(int left, int top, int width, int height) {
  const auto px = [](int twips) { return (twips + 7) / 15; };
  return QRect(px(left), px(top), px(width), px(height));
}

template <typename W>
W* Place(QWidget* parent, const char* name, QRect geometry) {
  auto* widget = new W(parent);
  widget->setObjectName(name);
  widget->setGeometry(geometry);
  return widget;
}

// Where Close was designed to sit; a question puts it on a row of its own below.
QRect DesignedClose() { return Twips(4800, 1050, 1605, 330); }

QLabel* Caption(QWidget* parent, const char* name, QRect geometry, const char* text) {
  auto* label = Place<QLabel>(parent, name, geometry);
  label->setText(text);
  label->setAttribute(Qt::WA_TranslucentBackground);
  return label;
}

QCheckBox* Box(QWidget* parent, const char* name, QRect geometry) {
  auto* box = Place<QCheckBox>(parent, name, geometry);
  box->setEnabled(false);
  return box;
}

QString ToQString(const std::string& s) { return QString::fromStdString(s); }

// The designed window, and the room below it that the parts which come and go take.
constexpr int kDesignedHeight = 94;
constexpr int kGap = 4;
// The whole line grows to this height at most, then scrolls: a window that stays on a screen.
constexpr int kWholeLineMaxHeight = 200;

}  // namespace

frmTavrel::frmTavrel() {
  RegisterPictures();
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(Twips(0, 0, 6480, 1410).size());
  // The layout was designed for a small dialog font; most Linux desktop fonts are larger.
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  setWindowIcon(QIcon(QPixmap(":/tavrel/icon.bmp")));
  setWindowTitle("Tavrel");

  // Drawn unscaled from the top-left corner; the client area cuts it off.
  auto* background = new QLabel(this);
  background->setObjectName("background");
  const QPixmap picture(":/tavrel/background.bmp");
  background->setPixmap(picture);
  background->setGeometry(0, 0, picture.width(), picture.height());
  background->lower();

  Label1 = Caption(this, "Label1", Twips(180, 135, 1410, 240), "Access-File :");
  tvAccessFile = Place<QLineEdit>(this, "tvAccessFile", Twips(1725, 90, 4650, 285));
  Label2 = Caption(this, "Label2", Twips(180, 450, 1410, 240), "Status :");
  tvStatus = Place<QLineEdit>(this, "tvStatus", Twips(1710, 405, 4650, 285));
  Check1 = Box(this, "Check1", Twips(1725, 750, 200, 255));
  lcheck1 = Caption(this, "lcheck1", Twips(1920, 780, 1260, 240), "compac");
  Check2 = Box(this, "Check2", Twips(3225, 750, 200, 255));
  lcheck2 = Caption(this, "lcheck2", Twips(3450, 780, 1410, 240), "repair");
  Check3 = Box(this, "Check3", Twips(4815, 750, 200, 255));
  lcheck3 = Caption(this, "lcheck3", Twips(5025, 780, 1605, 240), "logfile");
  Check4 = Box(this, "Check4", Twips(1725, 1050, 200, 255));
  lcheck4 = Caption(this, "lcheck4", Twips(1950, 1080, 1185, 240), "db-passwd");
  Check5 = Box(this, "Check5", Twips(3225, 1050, 200, 255));
  lcheck5 = Caption(this, "lcheck5", Twips(3450, 1080, 1185, 240), "tempfile keep");
  tvClose = Place<QPushButton>(this, "tvClose", DesignedClose());
  tvClose->setText("&Close");
  tvStart = Place<QPushButton>(this, "tvStart", Twips(3090, 1050, 1605, 330));
  tvStart->setText("&Start");
  tvStart->hide();
  // Under the status box and as wide: wrapped anywhere, since a path has no spaces to wrap at.
  tvStatusWhole = Place<QTextEdit>(this, "tvStatusWhole", QRect(114, kDesignedHeight, 310, 0));
  tvStatusWhole->setReadOnly(true);
  tvStatusWhole->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  tvStatusWhole->setFocusPolicy(Qt::ClickFocus);
  tvStatusWhole->setLineWrapMode(QTextEdit::WidgetWidth);
  tvStatusWhole->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  tvStatusWhole->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tvStatusWhole->setAcceptRichText(false);
  tvStatusWhole->hide();

  // Read-only, but not disabled: the path and the status are there to be read in the normal text
  // colour, and an error line to be selected and copied. Tab passes them by.
  for (QLineEdit* box : {tvAccessFile, tvStatus}) {
    box->setReadOnly(true);
    box->setFocusPolicy(Qt::ClickFocus);
  }
  QPalette face = tvAccessFile->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    face.setColor(group, QPalette::Base, face.color(group, QPalette::Button));
  }
  tvAccessFile->setPalette(face);
  for (QLabel* label : {Label1, Label2, lcheck1, lcheck2, lcheck3, lcheck4, lcheck5}) {
    label->setFocusPolicy(Qt::NoFocus);
  }

  setTabOrder(tvAccessFile, tvStatus);
  setTabOrder(tvStatus, Check1);
  setTabOrder(Check1, Check2);
  setTabOrder(Check2, Check3);
  setTabOrder(Check3, Check4);
  setTabOrder(Check4, Check5);
  setTabOrder(Check5, tvStart);
  setTabOrder(tvStart, tvClose);

  connect(tvClose, &QPushButton::clicked, this, [this] {
    if (asking_) return Answer(false);
    CloseAndEnd();
  });
  connect(tvStart, &QPushButton::clicked, this, [this] {
    if (asking_) Answer(true);
  });
}

void frmTavrel::ShowFor(const JobOptions& options, std::function<void()> end_program) {
  end_program_ = std::move(end_program);
  Present(options);
  tvClose->setEnabled(false);
  Arrange();
  repaint();
}

bool frmTavrel::AskToStart(const JobOptions& options, const std::string& what) {
  asking_ = true;
  answer_.reset();
  Present(options);
  tvClose->setEnabled(true);
  SetStatusText(what);
  // Enter and a stray key press leave the file alone: only Start, pressed itself, starts.
  tvClose->setDefault(true);
  tvClose->setFocus();
  QEventLoop loop;
  ask_loop_ = &loop;
  if (!answer_) loop.exec();
  ask_loop_ = nullptr;
  asking_ = false;
  tvClose->setDefault(false);
  const bool start = answer_.value_or(false);
  if (!start) hide();
  Arrange();
  return start;
}

void frmTavrel::Answer(bool start) {
  if (answer_) return;
  answer_ = start;
  if (!start) hide();
  if (ask_loop_) ask_loop_->quit();
}

void frmTavrel::Present(const JobOptions& options) {
  if (!isVisible()) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      move(screen->availableGeometry().center() - rect().center());
    }
  }
  {
    std::lock_guard lock(paint_mutex_);
    painted_ = false;
  }
  show();
  setWindowTitle(ToQString(WindowTitle()));
  Label1->setText(ToQString(MessageText(kMsgLabelFile)));
  Label2->setText(ToQString(MessageText(kMsgLabelStatus)));
  lcheck1->setText(ToQString(MessageText(kMsgCheckCompact)));
  lcheck2->setText(ToQString(MessageText(kMsgCheckRepair)));
  lcheck3->setText(ToQString(MessageText(kMsgCheckLog)));
  lcheck4->setText(ToQString(MessageText(kMsgCheckPassword)));
  lcheck5->setText(ToQString(MessageText(kMsgCheckKeepTemp)));
  Check1->setChecked(options.Compact);
  Check2->setChecked(options.Repair);
  Check3->setChecked(options.LogEnabled);
  Check4->setChecked(!options.Password.empty());
  Check5->setChecked(options.KeepTemp);
  tvAccessFile->setText(ToQString(options.FileName));
  tvAccessFile->setCursorPosition(0);
  // The box shows the beginning of a long path; the whole of it is a hover away.
  tvAccessFile->setToolTip(
      QDir::cleanPath(QDir::current().absoluteFilePath(ToQString(options.FileName))));
  tvAccessFile->repaint();
}

bool frmTavrel::Waiting() const { return asking_ || tvClose->isEnabled(); }

void frmTavrel::Arrange() {
  int bottom = kDesignedHeight;
  const QString line = tvStatus->text();
  // The box's frame and text margins take a few pixels of its width.
  const bool fits =
      QFontMetrics(tvStatus->font()).horizontalAdvance(line) <= tvStatus->width() - 10;
  if (Waiting() && !fits) {
    if (tvStatusWhole->toPlainText() != line) tvStatusWhole->setPlainText(line);
    const int frame = 2 * tvStatusWhole->frameWidth();
    QTextDocument* document = tvStatusWhole->document();
    document->setTextWidth(tvStatusWhole->width() - frame);
    const int height = std::min(kWholeLineMaxHeight,
                                static_cast<int>(std::ceil(document->size().height())) + frame);
    tvStatusWhole->setGeometry(tvStatus->x(), bottom, tvStatus->width(), height);
    tvStatusWhole->show();
    bottom += height + kGap;
  } else {
    tvStatusWhole->hide();
  }
  const QRect designed_close = DesignedClose();
  if (asking_) {
    // A row of its own under the rest, Start on the left of Close.
    const int top = std::max(bottom, designed_close.bottom() + 1 + kGap);
    tvClose->setGeometry(designed_close.x(), top, designed_close.width(), designed_close.height());
    tvStart->setGeometry(designed_close.x() - kGap - designed_close.width(), top,
                         designed_close.width(), designed_close.height());
    tvStart->show();
    bottom = top + designed_close.height() + kGap;
  } else {
    tvStart->hide();
    tvClose->setGeometry(designed_close);
  }
  setFixedSize(width(), bottom);
}

void frmTavrel::SetStatusText(const std::string& text) {
  tvStatus->setText(ToQString(text));
  tvStatus->setCursorPosition(0);
  if (Waiting() || tvStatusWhole->isVisible()) Arrange();
  tvStatus->repaint();
}

void frmTavrel::ShowProgress(const std::string& text, const std::string& figure) {
  const QString tail = "  " + ToQString(figure);
  const QFontMetrics metrics(tvStatus->font());
  // The box's frame and text margins take a few pixels of its width.
  const int room = tvStatus->width() - 10 - metrics.horizontalAdvance(tail);
  tvStatus->setText(metrics.elidedText(ToQString(text), Qt::ElideMiddle, room) + tail);
  tvStatus->setCursorPosition(0);
}

void frmTavrel::EnableClose() {
  tvClose->setEnabled(true);
  Arrange();
}

bool frmTavrel::WaitForFirstPaint(std::chrono::milliseconds at_most) {
  std::unique_lock lock(paint_mutex_);
  return painted_changed_.wait_for(lock, at_most, [this] { return painted_; });
}

void frmTavrel::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  std::lock_guard lock(paint_mutex_);
  if (!painted_) {
    painted_ = true;
    painted_changed_.notify_all();
  }
}

void frmTavrel::CloseAndEnd() {
  closing_ = true;
  close();
  if (end_program_) end_program_();
}

void frmTavrel::reject() {
  if (asking_) return Answer(false);
  if (tvClose->isEnabled()) CloseAndEnd();
}

void frmTavrel::closeEvent(QCloseEvent* event) {
  if (asking_) {
    event->accept();
    Answer(false);
    return;
  }
  if (closing_) {
    event->accept();
    return;
  }
  if (!tvClose->isEnabled()) {
    event->ignore();
    return;
  }
  closing_ = true;
  event->accept();
  if (end_program_) end_program_();
}

}  // namespace tavrel

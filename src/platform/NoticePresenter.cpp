/*
 * Shows pop-up notices in a column at the bottom-right of the primary screen. Show stores the
 * notice, builds a NoticeWindow with the colours of the current skin and a picture drawn in code,
 * adds it to the list of open windows and restacks them. A window closes on its close button or
 * when its single-shot timer runs out, then deletes itself. Its destroyed signal takes it off the
 * list and restacks the rest, so the column closes up.
 */
#include "platform/NoticePresenter.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

#include "platform/Echo.h"

namespace syncora {
namespace {

constexpr int kPictureSize = 64;
constexpr int kScreenMargin = 8;
constexpr int kGap = 6;

struct Look {
  const char* background;
  const char* border;
  const char* button;
};

// Only the failure skin has a look of its own; every other name, unknown ones included, gets the
// information look.
Look LookOf(const QString& skin) {
  if (skin == QLatin1String(kSkinFailure)) return {"#FCE4EF", "#D98AAE", "#F5C6DA"};
  return {"#E4EFFC", "#8EB3E0", "#C9DDF6"};
}

QFont Tahoma13(bool bold) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(13);
  font.setBold(bold);
  return font;
}

// Inset by 2 on each side: a 60-pixel circle inside the 64-pixel transparent square, so the
// antialiased edge is not cut off.
QPixmap Disc(const QColor& colour) {
  QPixmap pixmap(kPictureSize, kPictureSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QRectF(2, 2, kPictureSize - 4, kPictureSize - 4));
  return pixmap;
}

QPixmap InformationPicture() {
  QPixmap pixmap = Disc(QColor(0x1E, 0x64, 0xC8));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The dot spans x 27..37 and the stem 27.5..36.5, both centred on x 32, the middle of the
  // picture.
  p.drawEllipse(QRectF(27, 12, 10, 10));             // the dot
  p.drawRoundedRect(QRectF(27.5, 26, 9, 26), 2, 2);  // the stem
  return pixmap;
}

QPixmap ErrorPicture() {
  QPixmap pixmap = Disc(QColor(0xD2, 0x28, 0x28));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap));
  // Both strokes run between 21 and 43, symmetric about 32, so the cross sits in the middle of the
  // disc.
  p.drawLine(QPointF(21, 21), QPointF(43, 43));
  p.drawLine(QPointF(43, 21), QPointF(21, 43));
  return pixmap;
}

}  // namespace

NoticeWindow::NoticeWindow(const NoticeRecord& notice, const QPixmap& picture)
    : QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus),
      record_(notice) {
  setObjectName(QStringLiteral("notice"));
  setAttribute(Qt::WA_DeleteOnClose);
  // Shown without activation and refusing focus, so a notice appearing never takes the keyboard
  // from the window the user is typing in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // A notice closing while the main window sits in the tray must not end the
  // program.
  setAttribute(Qt::WA_QuitOnClose, false);
  setContextMenuPolicy(Qt::NoContextMenu);
  setWindowOpacity(1.0);

  const Look look = LookOf(notice.skin);
  setStyleSheet(QStringLiteral("QFrame#notice { background: %1; border: 1px solid %2; }"
                               "QLabel { color: #033893; background: transparent; border: none; }"
                               "QToolButton { color: #033893; background: %3; border: none; }")
                    .arg(QLatin1String(look.background), QLatin1String(look.border),
                         QLatin1String(look.button)));

  auto* pictureLabel = new QLabel(this);
  pictureLabel->setObjectName(QStringLiteral("picture"));
  pictureLabel->setFixedSize(kPictureSize, kPictureSize);
  if (!picture.isNull()) pictureLabel->setPixmap(picture);

  caption_ = new QLabel(notice.caption, this);
  caption_->setObjectName(QStringLiteral("caption"));
  caption_->setFont(Tahoma13(true));
  caption_->setTextFormat(Qt::PlainText);

  close_ = new QToolButton(this);
  close_->setObjectName(QStringLiteral("closeButton"));
  close_->setText(QStringLiteral("\u00D7"));
  close_->setToolTip(QString());
  close_->setFocusPolicy(Qt::NoFocus);
  connect(close_, &QToolButton::clicked, this, &QWidget::close);

  text_ = new QLabel(notice.text, this);
  text_->setObjectName(QStringLiteral("text"));
  text_->setFont(Tahoma13(false));
  text_->setTextFormat(Qt::PlainText);  // texts from services are never markup
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignCenter);

  // Row 0 holds the caption across two columns and the close button at the right. Row 1 holds the
  // picture, then the text across the last two columns; column 1 takes the spare width.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 6, 6, 8);
  grid->setHorizontalSpacing(8);
  grid->addWidget(caption_, 0, 0, 1, 2);
  grid->addWidget(close_, 0, 2, Qt::AlignRight | Qt::AlignTop);
  grid->addWidget(pictureLabel, 1, 0, Qt::AlignVCenter);
  grid->addWidget(text_, 1, 1, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(1, 1);

  // Width 400; the height follows the text and never goes below 120.
  const int needed = grid->totalHeightForWidth(kWidth);
  // Example: a text needing 90 pixels at width 400 gives a height of 120; one needing 150 gives
  // 150.
  setFixedSize(kWidth, std::max(kMinimumHeight, needed));

  displayTimer_ = new QTimer(this);
  displayTimer_->setSingleShot(true);
  displayTimer_->setInterval(kDisplayTimeMs);
  connect(displayTimer_, &QTimer::timeout, this, &QWidget::close);
  displayTimer_->start();
}

bool NoticeWindow::Counting() const {
  return displayTimer_->isActive();
}

void NoticeWindow::enterEvent(QEnterEvent* event) {
  // Reading a notice keeps it open; the full time starts again on leaving.
  displayTimer_->stop();
  QFrame::enterEvent(event);
}

void NoticeWindow::leaveEvent(QEvent* event) {
  // QTimer::start restarts the whole interval, so leaving after 4 s still leaves 5000 ms to go.
  displayTimer_->start();
  QFrame::leaveEvent(event);
}

void NoticeWindow::mousePressEvent(QMouseEvent* event) {
  // No click on the body closes a notice (a right-click least of all).
  event->accept();
}

NoticePresenter::NoticePresenter(QObject* parent)
    : QObject(parent), skin_(QString::fromLatin1(kSkinInfo)) {
  setObjectName(QStringLiteral("dxAlertWindowManagerInfo"));
}

NoticePresenter::~NoticePresenter() {
  // Works on a copy and empties the list first. Deleting a window emits destroyed, whose handler
  // removes entries from open_ and restacks, and that would otherwise change the list while it is
  // walked.
  const QList<OpenNotice> open = open_;
  open_.clear();
  for (const OpenNotice& n : open) delete n.window;
}

void NoticePresenter::SetSkin(const QString& name) {
  skin_ = name;
}

QPixmap NoticePresenter::Picture(int index) {
  switch (index) {
    case 0:
      return InformationPicture();
    case 1:
      return ErrorPicture();
    default:
      return QPixmap();
  }
}

void NoticePresenter::Show(const QString& caption, const QString& text, int picture) {
  // The notice takes the skin set at this moment; a later SetSkin does not restyle windows already
  // shown.
  last_ = NoticeRecord{caption, text, picture, skin_};
  EchoFields(QStringLiteral("notice"), {skin_, text});

  auto* window = new NoticeWindow(last_, Picture(picture));
  open_.append(OpenNotice{window, window});
  connect(window, &QObject::destroyed, this, [this](QObject* gone) {
    open_.removeIf([gone](const OpenNotice& n) { return n.object == gone; });
    Restack();
  });
  Restack();
  window->show();

  // Without a notification area the pop-up alone is easy to miss.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) QApplication::beep();
}

QList<NoticeWindow*> NoticePresenter::OpenNotices() const {
  QList<NoticeWindow*> list;
  for (const OpenNotice& n : open_) list.append(n.window);
  return list;
}

void NoticePresenter::Restack() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // Newest at the bottom, older ones pushed upwards.
  int bottom = area.bottom() - kScreenMargin;
  // Example: with the available area's bottom at 1039, the newest window of height 120 gets y =
  // 1031 − 120 + 1 = 912 and spans 912..1031. The next one up starts from 1031 − 126 = 905. The +
  // 1 is there because QRect::bottom and right are the last pixel, not one past it.
  for (qsizetype i = open_.size() - 1; i >= 0; --i) {
    NoticeWindow* w = open_.at(i).window;
    // With the area's right edge at 1919, a 400-wide window goes to x = 1919 − 8 − 400 + 1 = 1512,
    // its last column 1911.
    w->move(area.right() - kScreenMargin - w->width() + 1, bottom - w->height() + 1);
    bottom -= w->height() + kGap;
  }
}

}  // namespace syncora

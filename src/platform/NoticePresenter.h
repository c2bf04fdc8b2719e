#pragma once
// Pop-up notices at the bottom-right of the screen (the presenter
// dxAlertWindowManagerInfo). A notice shows a caption, a text and one of two
// pictures, stays 5000 ms, is fully opaque, closes only by its close button
// (or by running out), and is shown also while the main window is hidden.
//
// The presenter has one look (skin) at a time and every notice takes the look
// that is set when it is shown, so a caller sets the look right before showing.
// "iMaginary" (the look at load) is light blue; "Office2007Pink" is pink; an
// unknown name keeps its name but looks like "iMaginary".

#include <QFrame>
#include <QList>
#include <QPixmap>
#include <QString>

class QLabel;
class QTimer;
class QToolButton;

namespace syncora {

inline constexpr const char* kSkinInfo = "iMaginary";
inline constexpr const char* kSkinFailure = "Office2007Pink";

struct NoticeRecord {
  QString caption;
  QString text;
  int picture = -1;
  QString skin;
};

// One notice on the screen. Deletes itself when closed.
class NoticeWindow : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kWidth = 400;
  static constexpr int kMinimumHeight = 120;
  static constexpr int kDisplayTimeMs = 5000;

  NoticeWindow(const NoticeRecord& notice, const QPixmap& picture);

  const NoticeRecord& Record() const { return record_; }
  QLabel* CaptionLabel() const { return caption_; }
  QLabel* TextLabel() const { return text_; }
  QToolButton* CloseButton() const { return close_; }
  // Whether the display time is running (it pauses while the mouse is over it).
  bool Counting() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  NoticeRecord record_;
  QLabel* caption_;
  QLabel* text_;
  QToolButton* close_;
  QTimer* displayTimer_;
};

class NoticePresenter : public QObject {
  Q_OBJECT

 public:
  explicit NoticePresenter(QObject* parent = nullptr);
  ~NoticePresenter() override;

  void SetSkin(const QString& name);
  QString Skin() const { return skin_; }

  // Echoes "notice\t<skin>\t<text>". Where there is no system tray an audible
  // cue goes with it.
  void Show(const QString& caption, const QString& text, int picture);

  // The picture list: 0 information (white i in a blue disc), 1 error (white
  // cross in a red disc), 64 x 64 each. Any other index: a null pixmap.
  static QPixmap Picture(int index);
  static int PictureCount() { return 2; }

  // For tests: the last notice shown, and the notices still on screen (oldest
  // first).
  NoticeRecord LastNotice() const { return last_; }
  QList<NoticeWindow*> OpenNotices() const;

 private:
  void Restack();

  QString skin_;
  NoticeRecord last_;
  // Removed by each window's destroyed signal, compared as QObject*: by then
  // the window is no longer a NoticeWindow.
  struct OpenNotice {
    QObject* object;
    NoticeWindow* window;
  };
  QList<OpenNotice> open_;
};

}  // namespace syncora

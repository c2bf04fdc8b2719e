#pragma once
// The icon in the notification area (TrayIconMirror): the first of two 32 x 32
// pictures, no menu; it reacts to a double-click only. Its hint tells the
// backlog of change shipping.
//
// Where the desktop has no notification area (Available() is false) the icon
// cannot be seen or clicked: a window hidden "to the tray" would be lost. The
// caller then minimises to the taskbar (showMinimized) instead of hiding.

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>

class QSystemTrayIcon;

namespace syncora {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  void SetVisible(bool visible);
  bool Visible() const;

  // The hint shown over the icon; a change is echoed as "backlog\t<text>".
  void SetToolTip(const QString& text);
  QString ToolTip() const;

  static bool Available();

  // The picture list; the icon shows picture 0. Other indexes: null.
  static QPixmap Picture(int index);
  static int PictureCount() { return 2; }

  // For tests: the platform icon behind it.
  QSystemTrayIcon* Native() const { return icon_; }

 signals:
  void DoubleClicked();

 private:
  QSystemTrayIcon* icon_;
};

}  // namespace syncora

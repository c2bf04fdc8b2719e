// The tray icon: its picture, visibility, no hint or menu, and double-click as
// its only reaction.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSystemTrayIcon>

#include "platform/TrayIcon.h"

namespace syncora {
namespace {

// Exactly two pictures exist: indices 0 and 1 are both 32 by 32 and differ, index 2 gives a null
// pixmap, and a newly built icon shows picture 0 with no tooltip and no context menu.
TEST(TrayIcon, ShowsTheFirstPictureWithoutHintOrMenu) {
  TrayIcon tray;
  EXPECT_EQ(tray.objectName(), QStringLiteral("TrayIconMirror"));
  const QPixmap first = TrayIcon::Picture(0);
  const QPixmap second = TrayIcon::Picture(1);
  ASSERT_EQ(first.size(), QSize(32, 32));
  ASSERT_EQ(second.size(), QSize(32, 32));
  EXPECT_NE(first.toImage(), second.toImage());
  EXPECT_TRUE(TrayIcon::Picture(2).isNull());
  // Both images are converted to ARGB32 before comparing, because the pixmap rendered from the
  // icon may come back in another pixel format than the source picture.
  const QImage shown = tray.Native()->icon().pixmap(QSize(32, 32)).toImage();
  EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32),
            first.toImage().convertToFormat(QImage::Format_ARGB32));
  EXPECT_TRUE(tray.Native()->toolTip().isEmpty());
  EXPECT_EQ(tray.Native()->contextMenu(), nullptr);
}

TEST(TrayIcon, VisibilityFollowsTheCaller) {
  TrayIcon tray;
  EXPECT_FALSE(tray.Visible());
  for (bool visible : {true, false, true}) {
    tray.SetVisible(visible);
    EXPECT_EQ(tray.Visible(), visible);
  }
}

TEST(TrayIcon, ReactsToDoubleClickOnly) {
  TrayIcon tray;
  QSignalSpy spy(&tray, &TrayIcon::DoubleClicked);
  // Every activation reason except DoubleClick goes straight into the native icon's activated
  // signal, so the spy must stay at zero until the final double click.
  for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context,
                      QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
    emit tray.Native()->activated(reason);
  EXPECT_EQ(spy.count(), 0);
  emit tray.Native()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(spy.count(), 1);
}

}  // namespace
}  // namespace syncora

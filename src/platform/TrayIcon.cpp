/*
 * Draws the agent's tray pictures at run time with QPainter and wraps a QSystemTrayIcon that
 * TrayIcon owns as a Qt child. The constructor shows picture 0 and turns only double-click
 * activations into DoubleClicked. SetToolTip echoes a hint only when it differs from the current
 * one.
 */
#include "platform/TrayIcon.h"

#include <QPainter>
#include <QSystemTrayIcon>

#include "platform/Echo.h"

namespace syncora {
namespace {

constexpr int kSize = 32;

// Two arrows chasing each other round a disc: the agent's "mirror" sign, in
// blue (picture 0) or grey (picture 1).
QPixmap MirrorPicture(const QColor& disc) {
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  // The disc is inset by one pixel so its antialiased edge stays inside the pixmap.
  p.drawEllipse(QRectF(1, 1, kSize - 2, kSize - 2));
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const QRectF ring(8, 8, 16, 16);
  // Angles are in sixteenths of a degree: each arc spans 150 degrees, and the second starts 180
  // degrees after the first, leaving two 30-degree gaps.
  p.drawArc(ring, 30 * 16, 150 * 16);
  p.drawArc(ring, 210 * 16, 150 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygonF({QPointF(24, 11), QPointF(27, 17), QPointF(20, 16)}));
  p.drawPolygon(QPolygonF({QPointF(8, 21), QPointF(5, 15), QPointF(12, 16)}));
  return pixmap;
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), icon_(new QSystemTrayIcon(this)) {
  setObjectName(QStringLiteral("TrayIconMirror"));
  icon_->setIcon(QIcon(Picture(0)));
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) emit DoubleClicked();
  });
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::SetVisible(bool visible) {
  icon_->setVisible(visible);
}

bool TrayIcon::Visible() const {
  return icon_->isVisible();
}

void TrayIcon::SetToolTip(const QString& text) {
  // The early return keeps repeated calls with the same text from echoing it again.
  if (icon_->toolTip() == text) return;
  icon_->setToolTip(text);
  EchoSurface(QStringLiteral("backlog"), text);
}

QString TrayIcon::ToolTip() const {
  return icon_->toolTip();
}

bool TrayIcon::Available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QPixmap TrayIcon::Picture(int index) {
  switch (index) {
    case 0:
      return MirrorPicture(QColor(0x1E, 0x64, 0xC8));
    case 1:
      return MirrorPicture(QColor(0x80, 0x80, 0x80));
    default:
      return QPixmap();
  }
}

}  // namespace syncora

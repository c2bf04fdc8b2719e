/*
 * A hand-painted progress bar. The setters keep the raw values, echo them and schedule a repaint;
 * paintEvent draws the fill from Fraction, which clamps the position into 0..maximum. Setting an
 * unchanged value returns early, with no echo and no repaint.
 */
#include "platform/ProgressBar.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

#include "platform/Echo.h"

namespace syncora {
namespace {
const QColor kTrough(0xAF, 0xD2, 0xFF);
const QColor kTroughBorder(0xC0, 0xC0, 0xC0);  // silver
const QColor kFillTop(0xCC, 0xFF, 0xCC);
const QColor kFillBottom(0x00, 0xFF, 0x00);  // lime
const QColor kFillBorder(0xAD, 0xD1, 0xFF);
}  // namespace

SmoothProgressBar::SmoothProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ProgressBar"));
}

void SmoothProgressBar::SetMaximum(qint64 maximum) {
  if (maximum == maximum_) return;
  maximum_ = maximum;
  Echo();
  update();
}

void SmoothProgressBar::SetPosition(qint64 position) {
  if (position == position_) return;
  position_ = position;
  Echo();
  update();
}

double SmoothProgressBar::Fraction() const {
  if (maximum_ <= 0) return 0.0;
  // Example: position 150 with maximum 100 draws full (1.0); −5 draws empty.
  const qint64 clamped = std::clamp<qint64>(position_, 0, maximum_);
  return static_cast<double>(clamped) / static_cast<double>(maximum_);
}

QString SmoothProgressBar::DisplayText() const {
  return QString::asprintf("%.0f%%", Fraction() * 100.0);
}

QSize SmoothProgressBar::sizeHint() const {
  return QSize(427, 17);
}

void SmoothProgressBar::Echo() const {
  EchoSurface(objectName(), QStringLiteral("%1/%2").arg(position_).arg(maximum_));
}

void SmoothProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width();
  const int h = height();
  // Below 3 pixels there is no room for a border around a fill.
  if (w < 3 || h < 3) return;
  // drawRect(x, y, a, b) with a one-pixel pen covers x..x+a and y..y+b.
  p.setPen(kTroughBorder);
  p.setBrush(kTrough);
  p.drawRect(0, 0, w - 1, h - 1);

  // Rounded to the nearest pixel over the w − 2 pixels inside the border: w 427 at one half gives
  // 425 × 0.5 + 0.5 = 213, a fill covering x 1..213.
  const int fillWidth = static_cast<int>((w - 2) * Fraction() + 0.5);
  if (fillWidth > 0) {
    QLinearGradient gradient(0, 1, 0, h - 2);
    gradient.setColorAt(0.0, kFillTop);
    gradient.setColorAt(1.0, kFillBottom);
    p.setPen(kFillBorder);
    p.setBrush(gradient);
    p.drawRect(1, 1, fillWidth - 1, h - 3);
  }

  p.setPen(Qt::black);
  p.drawText(rect(), Qt::AlignCenter, DisplayText());
}

}  // namespace syncora
